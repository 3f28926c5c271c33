/*
 * Declares just enough of WebView2's binary interface to call the runtime without its SDK header.
 * The runtime creates the environment, controller and web view objects, while the shell implements
 * the completed and event handlers and the environment options. Control passes from an entry point
 * to the environment handler, then to the controller handler, whose controller gives the web view
 * through get_CoreWebView2. Calls go by vtable position, so the order and signature of the
 * declarations are the contract and the names are not. The revisions form one inheritance chain,
 * so an entry added or dropped in one shifts the slots of those after it.
 */
#pragma once
// The part of the WebView2 COM API the shell calls, declared from Microsoft's public API reference (the
// SDK's header is not part of the mingw-w64 toolchain). Each interface lists its methods in vtable
// order up to the last one called here; methods not called keep their slot with a placeholder so the
// order stays right. The loader, WebView2Loader.dll, is loaded at run time.
//
// The documented order of a start: CreateCoreWebView2EnvironmentWithOptions (or the runtime's own entry)
// on an STA thread; the environment's completed handler, later, on that thread from its message loop;
// CreateCoreWebView2Controller; the controller's completed handler, likewise. A resource filter has to
// be added before the navigation whose requests it should see. Each interface with an identifier
// carries it as `kIid`, the one QueryInterface is asked for.

#include <windows.h>
#include <objidl.h>

namespace quorblend::shell::wv2 {

// Filled in by an add_ method to identify that registration. The matching remove_ methods are
// placeholders here, so a token has no further use through these declarations.
struct EventRegistrationToken {
  __int64 value;
};

// Passed by value to AddWebResourceRequestedFilter; zero puts no restriction on the kind of
// resource, leaving the URI pattern to do the selecting.
enum WebResourceContext { kWebResourceContextAll = 0 };

// Each use takes exactly one vtable entry. The parameter list is empty whatever the real method
// takes, so a placeholder must never be called: under 32-bit stdcall the callee pops its
// arguments, and a mismatch would corrupt the stack. To use such a method, replace its placeholder
// in the same position with the full signature.
#define QB_WV2_SLOT(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The handler interfaces below take pointers to these types before their definitions appear; a
// pointer needs only the name.
struct ICoreWebView2Settings;
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
// Only passed back to the web view.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// Handlers (implemented by us): IUnknown and one Invoke.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
  static constexpr GUID kIid = {0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
  // Check result before touching environment, which is usable only on success. The pointer is lent
  // for the call under COM rules, so a handler that keeps it has to AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
  static constexpr GUID kIid = {0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
  // The same rule holds here: a controller kept after Invoke returns needs its own reference, or
  // it may be destroyed along with the web view it hosts.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // Each getter here hands back a string allocated for the caller, who releases it with
  // CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Fails when the page posted something other than a string, so the HRESULT has to be checked
  // before the text is read; get_WebMessageAsJson covers the other kinds.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // {57213F19-00E6-49FA-8E07-898EA01ECBD2}
  static constexpr GUID kIid = {0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
  // Both pointers are borrowed for the duration of the call; sender is the web view that raised
  // the event.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
// The list can stop after get_Uri because the runtime creates these objects and the shell only
// calls into them; entries past the last declared one are simply not reachable from here.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
};
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  // Returns a counted reference that the caller must release; the URI string read from it is freed
  // separately.
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  // Not needed to answer a request, but its entry keeps put_Response in the right position.
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  // Setting a response answers the request in place of the network; if none is set, the request
  // continues normally.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  // {AB00B74C-15F1-4646-80E8-E76341D25D71}
  static constexpr GUID kIid = {0xAB00B74C, 0x15F1, 0x4646, {0x80, 0xE8, 0xE7, 0x63, 0x41, 0xD2, 0x5D, 0x71}};
  // Raised only for requests that match a filter added with AddWebResourceRequestedFilter, so
  // registering this handler alone delivers nothing.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // {49511172-CC67-4BCA-9923-137112F4C4CC}
  static constexpr GUID kIid = {0x49511172, 0xCC67, 0x4BCA, {0x99, 0x23, 0x13, 0x71, 0x12, 0xF4, 0xC4, 0xCC}};
  // The script's value arrives encoded as JSON, so a string result keeps its quotes and escapes.
  // The text belongs to the runtime and must be copied if it is needed after the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // {B99369F3-9B11-47B5-BC6F-8E7895FCEA17}
  static constexpr GUID kIid = {0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
  // The id names the registered script for a later removal, a call that is only a placeholder in
  // this header.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

// What ended (COREWEBVIEW2_PROCESS_FAILED_KIND): the browser process takes every web view of its
// environment with it; a render process only the page.
enum ProcessFailedKind {
  // The numbers are fixed by the runtime, which writes them through get_ProcessFailedKind. Other
  // kinds exist beyond these three, so code that switches on the value needs a path for unlisted
  // ones.
  kProcessFailedBrowserExited = 0,
  kProcessFailedRenderExited = 1,
  kProcessFailedRenderUnresponsive = 2,
};
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;
};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  // {79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}
  static constexpr GUID kIid = {0x79E0AEA4, 0x990B, 0x42D9, {0xAA, 0x1D, 0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1}};
  // The kind has to be read from args during this call to choose between recreating the
  // environment and dealing with the page alone.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// The environment's options, implemented by us and read by the runtime while it starts; every text it
// gets is its own to free (CoTaskMemAlloc).
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // {2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5}
  static constexpr GUID kIid = {0x2FDE08A8, 0x1E9A, 0x4766, {0x8C, 0x05, 0x95, 0xA9, 0xCE, 0xB9, 0xD1, 0xC5}};
  // Here the shell supplies the object and the runtime does the calling, so every entry carries
  // its true signature. All eight methods, setters included, are pure virtual and must be defined
  // before the class can be instantiated.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  // BOOL is a 32-bit integer, not C++ bool; writing through a pointer of the wrong width would
  // leave part of the runtime's variable unset.
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// Getter and setter of each setting occupy neighbouring entries, getter first. Swapping a pair
// would make a setter pass its number where the runtime expects an address to write to.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
};

// IUnknown takes entries 0 to 2, so get_Settings is entry 3, the get_Source placeholder 4 and
// Navigate 5. Counting on this way, the interface ends at entry 60, which is where the next
// revision continues.
struct ICoreWebView2 : IUnknown {
  // {76ECEACB-0462-4D94-AC83-423A6793775E}
  static constexpr GUID kIid = {0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
  // The settings object comes back with a reference that the caller releases.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  QB_WV2_SLOT(get_Source);
  // Success means the navigation was started, not that the page has loaded. Filters and document
  // scripts meant for the first page therefore have to be in place beforehand.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  QB_WV2_SLOT(NavigateToString);
  QB_WV2_SLOT(add_NavigationStarting);
  QB_WV2_SLOT(remove_NavigationStarting);
  QB_WV2_SLOT(add_ContentLoading);
  QB_WV2_SLOT(remove_ContentLoading);
  QB_WV2_SLOT(add_SourceChanged);
  QB_WV2_SLOT(remove_SourceChanged);
  QB_WV2_SLOT(add_HistoryChanged);
  QB_WV2_SLOT(remove_HistoryChanged);
  QB_WV2_SLOT(add_NavigationCompleted);
  QB_WV2_SLOT(remove_NavigationCompleted);
  QB_WV2_SLOT(add_FrameNavigationStarting);
  QB_WV2_SLOT(remove_FrameNavigationStarting);
  QB_WV2_SLOT(add_FrameNavigationCompleted);
  QB_WV2_SLOT(remove_FrameNavigationCompleted);
  QB_WV2_SLOT(add_ScriptDialogOpening);
  QB_WV2_SLOT(remove_ScriptDialogOpening);
  QB_WV2_SLOT(add_PermissionRequested);
  QB_WV2_SLOT(remove_PermissionRequested);
  // Entry 25, after twenty-one consecutive or interleaved entries following get_Settings; the
  // placeholders above exist to bring it there.
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  QB_WV2_SLOT(remove_ProcessFailed);
  // Registration completes asynchronously through handler, and the script runs in documents
  // created afterwards, before their own scripts. A document that is already loaded is not
  // affected.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  QB_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  // Runs once in the current document, unlike the registration above; the return value reports
  // only whether the request was accepted, and the outcome comes through handler.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  QB_WV2_SLOT(CapturePreview);
  QB_WV2_SLOT(Reload);
  QB_WV2_SLOT(PostWebMessageAsJson);
  QB_WV2_SLOT(PostWebMessageAsString);
  // Messages reach the handler only while IsWebMessageEnabled is on in the settings.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  QB_WV2_SLOT(remove_WebMessageReceived);
  QB_WV2_SLOT(CallDevToolsProtocolMethod);
  QB_WV2_SLOT(get_BrowserProcessId);
  QB_WV2_SLOT(get_CanGoBack);
  QB_WV2_SLOT(get_CanGoForward);
  QB_WV2_SLOT(GoBack);
  QB_WV2_SLOT(GoForward);
  QB_WV2_SLOT(GetDevToolsProtocolEventReceiver);
  QB_WV2_SLOT(Stop);
  QB_WV2_SLOT(add_NewWindowRequested);
  QB_WV2_SLOT(remove_NewWindowRequested);
  QB_WV2_SLOT(add_DocumentTitleChanged);
  QB_WV2_SLOT(remove_DocumentTitleChanged);
  QB_WV2_SLOT(get_DocumentTitle);
  QB_WV2_SLOT(AddHostObjectToScript);
  QB_WV2_SLOT(RemoveHostObjectFromScript);
  QB_WV2_SLOT(OpenDevToolsWindow);
  QB_WV2_SLOT(add_ContainsFullScreenElementChanged);
  QB_WV2_SLOT(remove_ContainsFullScreenElementChanged);
  QB_WV2_SLOT(get_ContainsFullScreenElement);
  // Works together with the filter call below: this one says who is told, the filter says which
  // requests count.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  QB_WV2_SLOT(remove_WebResourceRequested);
  // The URI is a pattern in which * and ? are wildcards, matched against the full address of the
  // request.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
  // These last three entries follow the final method called on this interface, yet cannot be
  // dropped: the derived revisions start right after them, and without them every later method
  // would sit three entries too early.
  QB_WV2_SLOT(RemoveWebResourceRequestedFilter);
  QB_WV2_SLOT(add_WindowCloseRequested);
  QB_WV2_SLOT(remove_WindowCloseRequested);
};

// The later revisions, each adding its methods after those of the one before. Only the memory target of
// revision 19 is called; the revisions in between hold their slots.
struct ICoreWebView2_2 : ICoreWebView2 {
  // Continues at entry 61. Single inheritance appends these to the same vtable, so no second table
  // or pointer adjustment is involved.
  QB_WV2_SLOT(add_WebResourceResponseReceived);
  QB_WV2_SLOT(remove_WebResourceResponseReceived);
  QB_WV2_SLOT(NavigateWithWebResourceRequest);
  QB_WV2_SLOT(add_DOMContentLoaded);
  QB_WV2_SLOT(remove_DOMContentLoaded);
  QB_WV2_SLOT(get_CookieManager);
  QB_WV2_SLOT(get_Environment);
};
struct ICoreWebView2_3 : ICoreWebView2_2 {
  QB_WV2_SLOT(TrySuspend);
  QB_WV2_SLOT(Resume);
  QB_WV2_SLOT(get_IsSuspended);
  QB_WV2_SLOT(SetVirtualHostNameToFolderMapping);
  QB_WV2_SLOT(ClearVirtualHostNameToFolderMapping);
};
struct ICoreWebView2_4 : ICoreWebView2_3 {
  QB_WV2_SLOT(add_FrameCreated);
  QB_WV2_SLOT(remove_FrameCreated);
  QB_WV2_SLOT(add_DownloadStarting);
  QB_WV2_SLOT(remove_DownloadStarting);
};
struct ICoreWebView2_5 : ICoreWebView2_4 {
  QB_WV2_SLOT(add_ClientCertificateRequested);
  QB_WV2_SLOT(remove_ClientCertificateRequested);
};
struct ICoreWebView2_6 : ICoreWebView2_5 {
  // A revision with a single method still counts, since leaving it out would move everything from
  // revision 7 onwards up by one.
  QB_WV2_SLOT(OpenTaskManagerWindow);
};
struct ICoreWebView2_7 : ICoreWebView2_6 {
  QB_WV2_SLOT(PrintToPdf);
};
struct ICoreWebView2_8 : ICoreWebView2_7 {
  QB_WV2_SLOT(add_IsMutedChanged);
  QB_WV2_SLOT(remove_IsMutedChanged);
  QB_WV2_SLOT(get_IsMuted);
  QB_WV2_SLOT(put_IsMuted);
  QB_WV2_SLOT(add_IsDocumentPlayingAudioChanged);
  QB_WV2_SLOT(remove_IsDocumentPlayingAudioChanged);
  QB_WV2_SLOT(get_IsDocumentPlayingAudio);
};
struct ICoreWebView2_9 : ICoreWebView2_8 {
  // Nine entries, 88 to 96, the longest run added by one of the later revisions.
  QB_WV2_SLOT(add_IsDefaultDownloadDialogOpenChanged);
  QB_WV2_SLOT(remove_IsDefaultDownloadDialogOpenChanged);
  QB_WV2_SLOT(get_IsDefaultDownloadDialogOpen);
  QB_WV2_SLOT(OpenDefaultDownloadDialog);
  QB_WV2_SLOT(CloseDefaultDownloadDialog);
  QB_WV2_SLOT(get_DefaultDownloadDialogCornerAlignment);
  QB_WV2_SLOT(put_DefaultDownloadDialogCornerAlignment);
  QB_WV2_SLOT(get_DefaultDownloadDialogMargin);
  QB_WV2_SLOT(put_DefaultDownloadDialogMargin);
};
struct ICoreWebView2_10 : ICoreWebView2_9 {
  QB_WV2_SLOT(add_BasicAuthenticationRequested);
  QB_WV2_SLOT(remove_BasicAuthenticationRequested);
};
struct ICoreWebView2_11 : ICoreWebView2_10 {
  QB_WV2_SLOT(CallDevToolsProtocolMethodForSession);
  QB_WV2_SLOT(add_ContextMenuRequested);
  QB_WV2_SLOT(remove_ContextMenuRequested);
};
struct ICoreWebView2_12 : ICoreWebView2_11 {
  QB_WV2_SLOT(add_StatusBarTextChanged);
  QB_WV2_SLOT(remove_StatusBarTextChanged);
  QB_WV2_SLOT(get_StatusBarText);
};
struct ICoreWebView2_13 : ICoreWebView2_12 {
  // Entry 105; a quick checkpoint when comparing the chain with the API reference.
  QB_WV2_SLOT(get_Profile);
};
struct ICoreWebView2_14 : ICoreWebView2_13 {
  QB_WV2_SLOT(add_ServerCertificateErrorDetected);
  QB_WV2_SLOT(remove_ServerCertificateErrorDetected);
  QB_WV2_SLOT(ClearServerCertificateErrorActions);
};
struct ICoreWebView2_15 : ICoreWebView2_14 {
  QB_WV2_SLOT(add_FaviconChanged);
  QB_WV2_SLOT(remove_FaviconChanged);
  QB_WV2_SLOT(get_FaviconUri);
  QB_WV2_SLOT(GetFavicon);
};
struct ICoreWebView2_16 : ICoreWebView2_15 {
  QB_WV2_SLOT(Print);
  QB_WV2_SLOT(ShowPrintUI);
  QB_WV2_SLOT(PrintToPdfStream);
};
struct ICoreWebView2_17 : ICoreWebView2_16 {
  QB_WV2_SLOT(PostSharedBufferToScript);
};
struct ICoreWebView2_18 : ICoreWebView2_17 {
  // Entries 117 and 118, the last placeholders before the methods that are really called.
  QB_WV2_SLOT(add_LaunchingExternalUriScheme);
  QB_WV2_SLOT(remove_LaunchingExternalUriScheme);
};

// Low asks the browser to give up memory at the cost of speed, which suits a web view that is out
// of sight; normal restores the usual behaviour.
enum MemoryUsageTargetLevel { kMemoryUsageTargetLevelNormal = 0, kMemoryUsageTargetLevelLow = 1 };

// {6921F954-79B0-437F-A997-C85811897C68}
inline constexpr GUID kIidCoreWebView2_19 = {0x6921F954, 0x79B0, 0x437F, {0xA9, 0x97, 0xC8, 0x58, 0x11, 0x89, 0x7C, 0x68}};
// Obtain this through QueryInterface with the identifier above, not by casting an ICoreWebView2
// pointer. An older runtime answers that it has no such interface, so callers need to carry on
// without it. By the count of the chain its two methods are entries 119 and 120.
struct ICoreWebView2_19 : ICoreWebView2_18 {
  virtual HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(MemoryUsageTargetLevel* level) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) = 0;
};

// Holds the web view's place in the host window: visibility, bounds and lifetime are set here,
// content through the web view it returns.
struct ICoreWebView2Controller : IUnknown {
  // {4D00C0D1-9434-4EB6-8078-8697A560334F}
  static constexpr GUID kIid = {0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // Takes the rectangle by value, in the client coordinates of the parent window. The view does
  // not follow its parent's size by itself, so this is called again after a resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  // Seventeen placeholders, entries 7 to 23, which put Close at 24 and get_CoreWebView2 at 25.
  QB_WV2_SLOT(get_ZoomFactor);
  QB_WV2_SLOT(put_ZoomFactor);
  QB_WV2_SLOT(add_ZoomFactorChanged);
  QB_WV2_SLOT(remove_ZoomFactorChanged);
  QB_WV2_SLOT(SetBoundsAndZoomFactor);
  QB_WV2_SLOT(MoveFocus);
  QB_WV2_SLOT(add_MoveFocusRequested);
  QB_WV2_SLOT(remove_MoveFocusRequested);
  QB_WV2_SLOT(add_GotFocus);
  QB_WV2_SLOT(remove_GotFocus);
  QB_WV2_SLOT(add_LostFocus);
  QB_WV2_SLOT(remove_LostFocus);
  QB_WV2_SLOT(add_AcceleratorKeyPressed);
  QB_WV2_SLOT(remove_AcceleratorKeyPressed);
  QB_WV2_SLOT(get_ParentWindow);
  QB_WV2_SLOT(put_ParentWindow);
  QB_WV2_SLOT(NotifyParentWindowPositionChanged);
  // Shuts the web view down explicitly; releasing references is no substitute, because other
  // holders may still keep the object alive.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Adds a reference for the caller, separate from the one held on the controller.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // {B96D755E-0319-4E92-A296-23436F46A1FC}
  static constexpr GUID kIid = {0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
  // The returned HRESULT covers only the start of the work; the controller, or a later failure,
  // arrives at handler.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // Unlike the creation calls this one completes at once, and the response comes back with a
  // reference to release after it has been given to put_Response.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
};

// WebView2Loader.dll's entry.
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The runtime's own client DLL's entry (EmbeddedBrowserWebView.dll), which the loader calls in turn.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

#undef QB_WV2_SLOT

}  // namespace quorblend::shell::wv2
