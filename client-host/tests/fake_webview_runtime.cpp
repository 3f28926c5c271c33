// A stand-in for the WebView2 runtime's client DLL (EmbeddedBrowserWebView.dll), for the Wine tests of
// the program's web view. Its entry writes what it was called with to "<this DLL>.calls", one line per
// event, and then does what "<this DLL>.mode" says (one word; "fail" when the file is missing):
//   fail    answers the environment handler with "not implemented" before it returns, as a runtime that
//           cannot run on this PC would;
//   silent  never calls back, as a runtime that hangs;
//   serve   keeps the documented order: the environment's and then the controller's completed handler,
//           each later, on the calling thread from its message loop; records the settings, the start-up
//           script ("<dll>.script"), the resource filters and the navigation; then asks the program for
//           the navigated page and the background picture through its resource handler, as the browser
//           would, and writes the page it was answered with to "<dll>.page" and its headers to
//           "<dll>.headers";
//   crash   as serve, then the first browser process fails (ProcessFailed, browser exited) once the page
//           has been served; the next environment serves normally.
// The interfaces are the program's own declarations, whose table places the layout test holds.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <unknwn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "win32/webview2_api.hpp"

namespace wv2 = quorblend::shell::wv2;

namespace {

HMODULE self() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&self), &module);
  return module;
}

std::wstring beside_self(const wchar_t* suffix) {
  wchar_t path[MAX_PATH + 8]{};
  const DWORD n = ::GetModuleFileNameW(self(), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(path, n) + suffix;
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void write_file(const wchar_t* suffix, const std::string& bytes, const wchar_t* how) {
  if (FILE* f = _wfopen(beside_self(suffix).c_str(), how)) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

void record(const std::string& line) { write_file(L".calls", line + "\n", L"ab"); }

std::string mode() {
  std::string out = "fail";
  if (FILE* f = _wfopen(beside_self(L".mode").c_str(), L"rb")) {
    char buffer[32]{};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    out.assign(buffer, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  return out;
}

LPWSTR task_copy(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, text.c_str(), bytes);
  return out;
}

// ---- Work for later, on the thread that started the environment ----------------------------------------
constexpr UINT kRunTask = WM_APP + 41;
HWND g_tasks = nullptr;
DWORD g_thread = 0;

LRESULT CALLBACK tasks_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTask) {
    auto* task = reinterpret_cast<std::function<void()>*>(lparam);
    (*task)();
    delete task;
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void later(std::function<void()> task) {
  ::PostMessageW(g_tasks, kRunTask, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

std::string same_thread() { return ::GetCurrentThreadId() == g_thread ? "same" : "other"; }

// ---- COM objects ---------------------------------------------------------------------------------------
template <class I>
bool is_iid_of(REFIID iid) {
  if constexpr (requires { I::kIid; }) {
    return IsEqualGUID(iid, I::kIid) != FALSE;
  } else {
    return false;
  }
}

template <class I>
class Object : public I {
 public:
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, wv2::kIidUnknown) || is_iid_of<I>(iid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// A reference owned here.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* raw) : p(raw) {
    if (p) p->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p) {}
  Ref& operator=(const Ref& o) {
    Ref copy(o);
    std::swap(p, copy.p);
    return *this;
  }
  ~Ref() {
    if (p) p->Release();
  }
};

#define FAKE_SLOT(n) \
  HRESULT STDMETHODCALLTYPE unused_##n() override { return E_NOTIMPL; }

class Settings final : public Object<wv2::ICoreWebView2Settings> {
 public:
#define FAKE_FLAG(name)                                                     \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override {                  \
    if (v) *v = name##_;                                                    \
    return S_OK;                                                            \
  }                                                                         \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {                   \
    name##_ = v;                                                            \
    record("setting " #name "=" + std::to_string(v ? 1 : 0));               \
    return S_OK;                                                            \
  }
  FAKE_FLAG(IsScriptEnabled)
  FAKE_FLAG(IsWebMessageEnabled)
  FAKE_FLAG(AreDefaultScriptDialogsEnabled)
  FAKE_FLAG(IsStatusBarEnabled)
  FAKE_FLAG(AreDevToolsEnabled)
  FAKE_FLAG(AreDefaultContextMenusEnabled)
  FAKE_FLAG(AreHostObjectsAllowed)
  FAKE_FLAG(IsZoomControlEnabled)
#undef FAKE_FLAG

 private:
  BOOL IsScriptEnabled_ = TRUE, IsWebMessageEnabled_ = TRUE, AreDefaultScriptDialogsEnabled_ = TRUE,
       IsStatusBarEnabled_ = TRUE, AreDevToolsEnabled_ = TRUE, AreDefaultContextMenusEnabled_ = TRUE,
       AreHostObjectsAllowed_ = TRUE, IsZoomControlEnabled_ = TRUE;
};

class Response final : public Object<wv2::ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
      : content(content), status(status), reason(narrow(reason)), headers(narrow(headers)) {}
  Ref<IStream> content;
  int status;
  std::string reason;
  std::string headers;
};

class Request final : public Object<wv2::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    if (uri == nullptr) return E_POINTER;
    *uri = task_copy(uri_);
    return *uri ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::wstring uri_;
};

class RequestArgs final : public Object<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit RequestArgs(std::wstring uri) : request_(new Request(std::move(uri))) {}
  ~RequestArgs() override { request_->Release(); }
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** out) override {
    if (out == nullptr) return E_POINTER;
    request_->AddRef();
    *out = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(wv2::ICoreWebView2WebResourceResponse** out) override {
    if (out == nullptr) return E_POINTER;
    if (response.p) response.p->AddRef();
    *out = response.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* r) override {
    response = Ref<wv2::ICoreWebView2WebResourceResponse>(r);
    return S_OK;
  }
  Ref<wv2::ICoreWebView2WebResourceResponse> response;

 private:
  Request* request_;
};

class FailedArgs final : public Object<wv2::ICoreWebView2ProcessFailedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(wv2::ProcessFailedKind* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = wv2::kProcessFailedBrowserExited;
    return S_OK;
  }
};

std::string read_stream(IStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  char buffer[65536];
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    out.append(buffer, got);
    if (FAILED(hr) || got == 0) break;
  }
  return out;
}

class WebView final : public Object<wv2::ICoreWebView2> {
 public:
  WebView(bool crash) : crash_(crash), settings_(new Settings) {}
  ~WebView() override { settings_->Release(); }

  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** out) override {
    if (out == nullptr) return E_POINTER;
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::wstring address = uri ? uri : L"";
    record("navigate " + narrow(uri) + " filters=" + std::to_string(filters_.size()) + " thread=" + same_thread());
    Ref<WebView> keep(this);
    later([keep, address] {
      keep.p->serve(address, L".page", L".headers");
      keep.p->serve(L"http://kj.localhost/assets/__bg.jpg?x=1", nullptr, nullptr);
      if (keep.p->crash_) {
        record("process-failed browser-exited");
        auto* args = new FailedArgs;
        for (const auto& h : keep.p->failed_) h.p->Invoke(keep.p, args);
        args->Release();
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv2::ICoreWebView2ProcessFailedEventHandler* handler,
                                              wv2::EventRegistrationToken* token) override {
    failed_.emplace_back(handler);
    if (token) token->value = static_cast<__int64>(failed_.size());
    record("process-failed-handler");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    const std::string text = narrow(script);
    write_file(L".script", text, L"wb");
    record("script bytes=" + std::to_string(text.size()));
    Ref<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
    if (handler) later([h] { h.p->Invoke(S_OK, L"1"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, wv2::ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    record("execute " + narrow(script).substr(0, 60));
    Ref<wv2::ICoreWebView2ExecuteScriptCompletedHandler> h(handler);
    if (handler) later([h] { h.p->Invoke(S_OK, L"null"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   wv2::EventRegistrationToken* token) override {
    messages_.emplace_back(handler);
    if (token) token->value = static_cast<__int64>(messages_.size());
    record("message-handler");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv2::ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     wv2::EventRegistrationToken* token) override {
    requested_.emplace_back(handler);
    if (token) token->value = static_cast<__int64>(requested_.size());
    record("request-handler");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, wv2::WebResourceContext context) override {
    filters_.push_back(uri ? uri : L"");
    record("filter " + narrow(uri) + " context=" + std::to_string(static_cast<int>(context)));
    return S_OK;
  }

  FAKE_SLOT(get_Source)
  FAKE_SLOT(NavigateToString)
  FAKE_SLOT(add_NavigationStarting)
  FAKE_SLOT(remove_NavigationStarting)
  FAKE_SLOT(add_ContentLoading)
  FAKE_SLOT(remove_ContentLoading)
  FAKE_SLOT(add_SourceChanged)
  FAKE_SLOT(remove_SourceChanged)
  FAKE_SLOT(add_HistoryChanged)
  FAKE_SLOT(remove_HistoryChanged)
  FAKE_SLOT(add_NavigationCompleted)
  FAKE_SLOT(remove_NavigationCompleted)
  FAKE_SLOT(add_FrameNavigationStarting)
  FAKE_SLOT(remove_FrameNavigationStarting)
  FAKE_SLOT(add_FrameNavigationCompleted)
  FAKE_SLOT(remove_FrameNavigationCompleted)
  FAKE_SLOT(add_ScriptDialogOpening)
  FAKE_SLOT(remove_ScriptDialogOpening)
  FAKE_SLOT(add_PermissionRequested)
  FAKE_SLOT(remove_PermissionRequested)
  FAKE_SLOT(remove_ProcessFailed)
  FAKE_SLOT(RemoveScriptToExecuteOnDocumentCreated)
  FAKE_SLOT(CapturePreview)
  FAKE_SLOT(Reload)
  FAKE_SLOT(PostWebMessageAsJson)
  FAKE_SLOT(PostWebMessageAsString)
  FAKE_SLOT(remove_WebMessageReceived)
  FAKE_SLOT(CallDevToolsProtocolMethod)
  FAKE_SLOT(get_BrowserProcessId)
  FAKE_SLOT(get_CanGoBack)
  FAKE_SLOT(get_CanGoForward)
  FAKE_SLOT(GoBack)
  FAKE_SLOT(GoForward)
  FAKE_SLOT(GetDevToolsProtocolEventReceiver)
  FAKE_SLOT(Stop)
  FAKE_SLOT(add_NewWindowRequested)
  FAKE_SLOT(remove_NewWindowRequested)
  FAKE_SLOT(add_DocumentTitleChanged)
  FAKE_SLOT(remove_DocumentTitleChanged)
  FAKE_SLOT(get_DocumentTitle)
  FAKE_SLOT(AddHostObjectToScript)
  FAKE_SLOT(RemoveHostObjectFromScript)
  FAKE_SLOT(OpenDevToolsWindow)
  FAKE_SLOT(add_ContainsFullScreenElementChanged)
  FAKE_SLOT(remove_ContainsFullScreenElementChanged)
  FAKE_SLOT(get_ContainsFullScreenElement)
  FAKE_SLOT(remove_WebResourceRequested)
  FAKE_SLOT(RemoveWebResourceRequestedFilter)
  FAKE_SLOT(add_WindowCloseRequested)
  FAKE_SLOT(remove_WindowCloseRequested)

 private:
  // What the browser does with a request: only a filtered one reaches the program's handler.
  void serve(const std::wstring& uri, const wchar_t* body_file, const wchar_t* headers_file) {
    bool filtered = false;
    for (const auto& f : filters_) {
      const bool wildcard = !f.empty() && f.back() == L'*';
      if (wildcard ? uri.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0 : uri == f) filtered = true;
    }
    const std::string name = narrow(uri.c_str());
    if (!filtered || requested_.empty()) {
      record("request " + name + " not filtered");
      return;
    }
    auto* args = new RequestArgs(uri);
    for (const auto& h : requested_) h.p->Invoke(this, args);
    auto* response = static_cast<Response*>(args->response.p);
    if (response == nullptr) {
      record("request " + name + " unanswered");
    } else {
      const std::string body = read_stream(response->content.p);
      record("response " + name + " status=" + std::to_string(response->status) + " reason=" + response->reason +
             " bytes=" + std::to_string(body.size()) + " thread=" + same_thread());
      if (body_file) write_file(body_file, body, L"wb");
      if (headers_file) write_file(headers_file, response->headers, L"wb");
    }
    args->Release();
  }

  bool crash_;
  Settings* settings_;
  std::vector<std::wstring> filters_;
  std::vector<Ref<wv2::ICoreWebView2WebResourceRequestedEventHandler>> requested_;
  std::vector<Ref<wv2::ICoreWebView2WebMessageReceivedEventHandler>> messages_;
  std::vector<Ref<wv2::ICoreWebView2ProcessFailedEventHandler>> failed_;
};

class Controller final : public Object<wv2::ICoreWebView2Controller> {
 public:
  Controller(HWND parent, bool crash) : webview_(new WebView(crash)) {
    // The browser's own child window fills the parent.
    child_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
  }
  ~Controller() override {
    if (webview_) webview_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    if (v) *v = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible_ = v;
    record("visible=" + std::to_string(v ? 1 : 0));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    if (r) *r = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds_ = r;
    if (child_) ::MoveWindow(child_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("close");
    if (child_) ::DestroyWindow(child_);
    child_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** out) override {
    if (out == nullptr) return E_POINTER;
    webview_->AddRef();
    *out = webview_;
    return S_OK;
  }
  FAKE_SLOT(get_ZoomFactor)
  FAKE_SLOT(put_ZoomFactor)
  FAKE_SLOT(add_ZoomFactorChanged)
  FAKE_SLOT(remove_ZoomFactorChanged)
  FAKE_SLOT(SetBoundsAndZoomFactor)
  FAKE_SLOT(MoveFocus)
  FAKE_SLOT(add_MoveFocusRequested)
  FAKE_SLOT(remove_MoveFocusRequested)
  FAKE_SLOT(add_GotFocus)
  FAKE_SLOT(remove_GotFocus)
  FAKE_SLOT(add_LostFocus)
  FAKE_SLOT(remove_LostFocus)
  FAKE_SLOT(add_AcceleratorKeyPressed)
  FAKE_SLOT(remove_AcceleratorKeyPressed)
  FAKE_SLOT(get_ParentWindow)
  FAKE_SLOT(put_ParentWindow)
  FAKE_SLOT(NotifyParentWindowPositionChanged)

 private:
  WebView* webview_;
  HWND child_ = nullptr;
  BOOL visible_ = TRUE;
  RECT bounds_{};
};

class Environment final : public Object<wv2::ICoreWebView2Environment> {
 public:
  explicit Environment(bool crash) : crash_(crash) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    record("create-controller parent=" + std::to_string(::IsWindow(parent) ? 1 : 0) + " thread=" + same_thread());
    if (handler == nullptr) return E_POINTER;
    Ref<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
    const bool crash = crash_;
    later([h, parent, crash] {
      record("controller-completed thread=" + same_thread());
      auto* controller = new Controller(parent, crash);
      h.p->Invoke(S_OK, controller);
      controller->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      wv2::ICoreWebView2WebResourceResponse** out) override {
    if (out == nullptr) return E_POINTER;
    *out = new Response(content, status, reason, headers);
    return S_OK;
  }

 private:
  bool crash_;
};

// What the program's objects answer: its own interface and IUnknown, nothing else.
std::string query_answers(IUnknown* object, REFIID own, REFIID foreign) {
  void* out = nullptr;
  const HRESULT mine = object->QueryInterface(own, &out);
  if (SUCCEEDED(mine) && out) static_cast<IUnknown*>(out)->Release();
  out = reinterpret_cast<void*>(1);
  const HRESULT other = object->QueryInterface(foreign, &out);
  if (SUCCEEDED(other) && out) static_cast<IUnknown*>(out)->Release();
  return std::string(SUCCEEDED(mine) ? "own=ok" : "own=refused") +
         (other == E_NOINTERFACE && out == nullptr ? " foreign=refused" : " foreign=accepted");
}

std::string option_text(wv2::ICoreWebView2EnvironmentOptions* options,
                        HRESULT (STDMETHODCALLTYPE wv2::ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
  LPWSTR text = nullptr;
  if (FAILED((options->*get)(&text))) return "(failed)";
  std::string out = narrow(text);
  ::CoTaskMemFree(text);
  return out;
}

int g_environments = 0;

}  // namespace

// The program's handler: called through the program's own declaration.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, wv2::ICoreWebView2EnvironmentOptions* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  char line[1024];
  std::snprintf(line, sizeof line, "check=%d type=%d options=%d handler=%d data=%s", check_running_instance ? 1 : 0,
                runtime_type, options != nullptr ? 1 : 0, handler != nullptr ? 1 : 0,
                user_data_folder ? narrow(user_data_folder).c_str() : "(none)");
  record(line);
  if (options != nullptr) {
    record("options " + query_answers(options, wv2::ICoreWebView2EnvironmentOptions::kIid, wv2::ICoreWebView2::kIid) +
           " target=" + option_text(options, &wv2::ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion) +
           " language=" + option_text(options, &wv2::ICoreWebView2EnvironmentOptions::get_Language) +
           " arguments=" + option_text(options, &wv2::ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments));
  }
  if (handler == nullptr) return E_POINTER;
  record("handler " + query_answers(handler, wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid,
                                    wv2::ICoreWebView2Environment::kIid));
  APTTYPE apartment{};
  APTTYPEQUALIFIER qualifier{};
  const bool sta = SUCCEEDED(::CoGetApartmentType(&apartment, &qualifier)) &&
                   (apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA);
  record(std::string("apartment=") + (sta ? "sta" : "other"));

  const std::string how = mode();
  if (how == "silent") {
    record("silent");
    return S_OK;
  }
  if (how != "serve" && how != "crash") {
    (void)handler->Invoke(E_NOTIMPL, nullptr);
    return S_OK;
  }
  if (g_tasks == nullptr) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = tasks_proc;
    cls.hInstance = self();
    cls.lpszClassName = L"QuorblendFakeRuntimeTasks";
    ::RegisterClassW(&cls);
    g_tasks = ::CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self(), nullptr);
    g_thread = ::GetCurrentThreadId();
  }
  const bool crash = how == "crash" && g_environments == 0;
  ++g_environments;
  Ref<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
  later([h, crash] {
    record("environment-completed thread=" + same_thread());
    auto* environment = new Environment(crash);
    h.p->Invoke(S_OK, environment);
    environment->Release();
  });
  return S_OK;
}
