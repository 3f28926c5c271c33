#pragma once
// The part of the WebView2 COM API the shell calls, declared from Microsoft's public API reference (the
// SDK's header is not part of the mingw-w64 toolchain). Each interface lists its methods in vtable
// order up to the last one called here; methods not called keep their slot with a placeholder so the
// order stays right. The loader, WebView2Loader.dll, is loaded at run time.

#include <windows.h>
#include <objidl.h>

namespace quorblend::shell::wv2 {

struct EventRegistrationToken {
  __int64 value;
};

enum WebResourceContext { kWebResourceContextAll = 0 };

#define QB_WV2_SLOT(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

struct ICoreWebView2Settings;
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
// Only passed back to the web view.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// Handlers (implemented by us): IUnknown and one Invoke.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
};
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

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

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  QB_WV2_SLOT(get_Source);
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
  QB_WV2_SLOT(add_ProcessFailed);
  QB_WV2_SLOT(remove_ProcessFailed);
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  QB_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  QB_WV2_SLOT(CapturePreview);
  QB_WV2_SLOT(Reload);
  QB_WV2_SLOT(PostWebMessageAsJson);
  QB_WV2_SLOT(PostWebMessageAsString);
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
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  QB_WV2_SLOT(remove_WebResourceRequested);
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
  QB_WV2_SLOT(RemoveWebResourceRequestedFilter);
  QB_WV2_SLOT(add_WindowCloseRequested);
  QB_WV2_SLOT(remove_WindowCloseRequested);
};

// The later revisions, each adding its methods after those of the one before. Only the memory target of
// revision 19 is called; the revisions in between hold their slots.
struct ICoreWebView2_2 : ICoreWebView2 {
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
  QB_WV2_SLOT(add_LaunchingExternalUriScheme);
  QB_WV2_SLOT(remove_LaunchingExternalUriScheme);
};

enum MemoryUsageTargetLevel { kMemoryUsageTargetLevelNormal = 0, kMemoryUsageTargetLevelLow = 1 };

// {6921F954-79B0-437F-A997-C85811897C68}
inline constexpr GUID kIidCoreWebView2_19 = {0x6921F954, 0x79B0, 0x437F, {0xA9, 0x97, 0xC8, 0x58, 0x11, 0x89, 0x7C, 0x68}};
struct ICoreWebView2_19 : ICoreWebView2_18 {
  virtual HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(MemoryUsageTargetLevel* level) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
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
  QB_WV2_SLOT(Close);
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
};

// WebView2Loader.dll's entry.
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The runtime's own client DLL's entry (EmbeddedBrowserWebView.dll), which the loader calls in turn.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

#undef QB_WV2_SLOT

}  // namespace quorblend::shell::wv2
