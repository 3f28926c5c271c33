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

#undef QB_WV2_SLOT

}  // namespace quorblend::shell::wv2
