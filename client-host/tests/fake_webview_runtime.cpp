// A stand-in for the WebView2 runtime's client DLL (EmbeddedBrowserWebView.dll), for the Wine tests of
// the program's web view. Its entry writes what it was called with to "<this DLL>.calls", one line per
// event, and then does what "<this DLL>.mode" says (a word; "fail" when the file is missing):
//   fail     answers the environment handler with "not implemented" before it returns, as a runtime that
//            cannot run on this PC would;
//   silent   never calls back, as a runtime that hangs;
//   serve    keeps the documented order: the environment's and then the controller's completed handler,
//            each later, on the calling thread from its message loop; records the settings, the start-up
//            script ("<dll>.script"), the resource filters and the navigation; then asks the program for
//            the navigated page and the background picture through its resource handler, as the browser
//            would, and writes the page it was answered with to "<dll>.page" and its headers to
//            "<dll>.headers";
//   crash N  as serve, then the browser process of each of the first N environments (1 when N is not
//            given) fails (ProcessFailed, browser exited) once its page has been served; later
//            environments serve normally;
//   message  as serve, then the page posts a value that is not a text and then the text "close", each
//            raised later on the same thread, only while the settings let the page post.
// The web view is revision 19 (the memory target), as the runtime of this DLL's version is. Every call
// of an interface method must come from the thread the entry was called on; every object handed out is
// counted (see Object below), so a test reads from the calls file whether each one was released once.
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
#include <utility>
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

// The mode file: a word, and for "crash" how many browser processes fail (1 when not given).
struct Mode {
  std::string word = "fail";
  int count = 1;
};

Mode mode() {
  Mode out;
  if (FILE* f = _wfopen(beside_self(L".mode").c_str(), L"rb")) {
    char buffer[32]{};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    char word[32]{};
    int count = 1;
    const int got = std::sscanf(std::string(buffer, n).c_str(), "%31s %d", word, &count);
    if (got >= 1) out.word = word;
    if (got == 2 && count > 0) out.count = count;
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
// Every object handed out is counted: "made <kind>#<n> gen=<g>" when it is made, "released <kind>#<n>" when
// its last reference goes. A released object keeps its memory, so that a Release too many or a call on it
// afterwards is written down ("over-release <kind>#<n>", "use-after-release <kind>#<n> <what>") instead of
// corrupting the program under test. The generation is the number of environments started so far.
int g_environments = 0;
int g_objects = 0;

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
  explicit Object(const char* kind) : name_(std::string(kind) + "#" + std::to_string(++g_objects)) {
    record("made " + name_ + " gen=" + std::to_string(g_environments));
  }
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (const HRESULT hr = check("QueryInterface", false); FAILED(hr)) {
      *out = nullptr;
      return hr;
    }
    if (IsEqualGUID(iid, wv2::kIidUnknown) || is_iid_of<I>(iid) || answers(iid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    if (FAILED(check("AddRef", false))) return 0;
    return ++refs_;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    if (refs_ == 0) {
      record("over-release " + name_);
      return 0;
    }
    const ULONG left = --refs_;
    if (left == 0) {
      record("released " + name_);
      let_go();
    }
    return left;
  }

 protected:
  // A further interface this object answers for, besides its own and IUnknown.
  virtual bool answers(REFIID) { return false; }
  // The last reference went: what the object holds goes with it.
  virtual void let_go() {}
  // Whether a call may go on: S_OK while the object is referenced and, for a method of its interface,
  // when the call comes from the thread the runtime was started on, as every such call must.
  HRESULT check(const char* what, bool on_thread = true) {
    if (refs_ == 0) {
      record("use-after-release " + name_ + " " + what);
      return E_UNEXPECTED;
    }
    if (on_thread && g_thread != 0 && ::GetCurrentThreadId() != g_thread) {
      record("wrong-thread " + name_ + " " + what);
      return RPC_E_WRONG_THREAD;
    }
    return S_OK;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::atomic<ULONG> refs_{1};
};

// The guard at the top of a method the program calls: a call on a released object or from another
// thread fails as the runtime's would.
#define FAKE_CALL(what)                                           \
  do {                                                            \
    if (const HRESULT hr_ = this->check(what); FAILED(hr_)) return hr_; \
  } while (0)

// A reference owned here.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* raw) : p(raw) {
    if (p) p->AddRef();
  }
  // Takes over the reference a new object is made with.
  static Ref adopt(T* raw) {
    Ref r;
    r.p = raw;
    return r;
  }
  Ref(const Ref& o) : Ref(o.p) {}
  Ref& operator=(const Ref& o) {
    Ref copy(o);
    std::swap(p, copy.p);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (T* old = std::exchange(p, nullptr)) old->Release();
  }
};

#define FAKE_SLOT(n) \
  HRESULT STDMETHODCALLTYPE unused_##n() override { return E_NOTIMPL; }

class Settings final : public Object<wv2::ICoreWebView2Settings> {
 public:
  Settings() : Object("Settings") {}
#define FAKE_FLAG(name)                                                     \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override {                  \
    FAKE_CALL("get_" #name);                                                \
    if (v) *v = name##_;                                                    \
    return S_OK;                                                            \
  }                                                                         \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {                   \
    FAKE_CALL("put_" #name);                                                \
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
  bool web_messages() const { return IsWebMessageEnabled_ != FALSE; }

 private:
  BOOL IsScriptEnabled_ = TRUE, IsWebMessageEnabled_ = TRUE, AreDefaultScriptDialogsEnabled_ = TRUE,
       IsStatusBarEnabled_ = TRUE, AreDevToolsEnabled_ = TRUE, AreDefaultContextMenusEnabled_ = TRUE,
       AreHostObjectsAllowed_ = TRUE, IsZoomControlEnabled_ = TRUE;
};

class Response final : public Object<wv2::ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
      : Object("Response"), content(content), status(status), reason(narrow(reason)), headers(narrow(headers)) {}
  Ref<IStream> content;
  int status;
  std::string reason;
  std::string headers;

 private:
  void let_go() override { content.reset(); }
};

class Request final : public Object<wv2::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : Object("Request"), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    FAKE_CALL("get_Uri");
    if (uri == nullptr) return E_POINTER;
    *uri = task_copy(uri_);
    return *uri ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::wstring uri_;
};

class RequestArgs final : public Object<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit RequestArgs(std::wstring uri)
      : Object("RequestArgs"), request_(Ref<Request>::adopt(new Request(std::move(uri)))) {}
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** out) override {
    FAKE_CALL("get_Request");
    if (out == nullptr) return E_POINTER;
    request_.p->AddRef();
    *out = request_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(wv2::ICoreWebView2WebResourceResponse** out) override {
    FAKE_CALL("get_Response");
    if (out == nullptr) return E_POINTER;
    if (response.p) response.p->AddRef();
    *out = response.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* r) override {
    FAKE_CALL("put_Response");
    response = Ref<wv2::ICoreWebView2WebResourceResponse>(r);
    return S_OK;
  }
  Ref<wv2::ICoreWebView2WebResourceResponse> response;

 private:
  void let_go() override {
    response.reset();
    request_.reset();
  }
  Ref<Request> request_;
};

class FailedArgs final : public Object<wv2::ICoreWebView2ProcessFailedEventArgs> {
 public:
  FailedArgs() : Object("FailedArgs") {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(wv2::ProcessFailedKind* kind) override {
    FAKE_CALL("get_ProcessFailedKind");
    if (kind == nullptr) return E_POINTER;
    *kind = wv2::kProcessFailedBrowserExited;
    return S_OK;
  }
};

// What the page posted with window.chrome.webview.postMessage: a text, or any other value as its JSON.
class MessageArgs final : public Object<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json, bool is_text, std::wstring text)
      : Object("MessageArgs"), source_(std::move(source)), json_(std::move(json)), is_text_(is_text), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    FAKE_CALL("get_Source");
    if (source == nullptr) return E_POINTER;
    *source = task_copy(source_);
    return *source ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    FAKE_CALL("get_WebMessageAsJson");
    if (json == nullptr) return E_POINTER;
    *json = task_copy(json_);
    return *json ? S_OK : E_OUTOFMEMORY;
  }
  // A message that is not a text is refused with E_INVALIDARG, as the runtime's is.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    FAKE_CALL("TryGetWebMessageAsString");
    if (text == nullptr) return E_POINTER;
    if (!is_text_) {
      *text = nullptr;
      record("message-read " + name() + " refused");
      return E_INVALIDARG;
    }
    *text = task_copy(text_);
    record("message-read " + name() + " text=" + narrow(text_.c_str()));
    return *text ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::wstring source_, json_;
  bool is_text_;
  std::wstring text_;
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

// What the browser of one environment does once its page is served.
struct Behaviour {
  bool crash = false;     // its browser process then fails
  bool messages = false;  // its page then posts a value that is not a text and the text "close"
};

// The web view at revision 19 (runtime 120.0.2210 has it): every revision's methods in their slots.
class WebView final : public Object<wv2::ICoreWebView2_19> {
 public:
  explicit WebView(Behaviour behaviour)
      : Object("WebView"), behaviour_(behaviour), settings_(Ref<Settings>::adopt(new Settings)) {}

  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** out) override {
    FAKE_CALL("get_Settings");
    if (out == nullptr) return E_POINTER;
    settings_.p->AddRef();
    *out = settings_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    FAKE_CALL("Navigate");
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    const std::wstring address = uri ? uri : L"";
    record("navigate " + narrow(uri) + " filters=" + std::to_string(filters_.size()) + " thread=" + same_thread());
    Ref<WebView> keep(this);
    later([keep, address] {
      if (keep.p->closed_) return;
      keep.p->serve(address, L".page", L".headers");
      keep.p->serve(L"http://kj.localhost/assets/__bg.jpg?x=1", nullptr, nullptr);
      if (keep.p->behaviour_.messages) keep.p->post_messages();
      if (keep.p->behaviour_.crash) {
        record("process-failed browser-exited");
        auto args = Ref<FailedArgs>::adopt(new FailedArgs);
        for (const auto& h : std::vector(keep.p->failed_)) h.p->Invoke(keep.p, args.p);
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv2::ICoreWebView2ProcessFailedEventHandler* handler,
                                              wv2::EventRegistrationToken* token) override {
    FAKE_CALL("add_ProcessFailed");
    if (handler == nullptr) return E_POINTER;
    failed_.emplace_back(handler);
    if (token) token->value = static_cast<__int64>(failed_.size());
    record("process-failed-handler");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    FAKE_CALL("AddScriptToExecuteOnDocumentCreated");
    const std::string text = narrow(script);
    write_file(L".script", text, L"wb");
    record("script bytes=" + std::to_string(text.size()));
    Ref<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
    if (handler) later([h] { h.p->Invoke(S_OK, L"1"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, wv2::ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    FAKE_CALL("ExecuteScript");
    record("execute " + narrow(script).substr(0, 60));
    Ref<wv2::ICoreWebView2ExecuteScriptCompletedHandler> h(handler);
    if (handler) later([h] { h.p->Invoke(S_OK, L"null"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   wv2::EventRegistrationToken* token) override {
    FAKE_CALL("add_WebMessageReceived");
    if (handler == nullptr) return E_POINTER;
    messages_.emplace_back(handler);
    if (token) token->value = static_cast<__int64>(messages_.size());
    record("message-handler");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv2::ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     wv2::EventRegistrationToken* token) override {
    FAKE_CALL("add_WebResourceRequested");
    if (handler == nullptr) return E_POINTER;
    requested_.emplace_back(handler);
    if (token) token->value = static_cast<__int64>(requested_.size());
    record("request-handler");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, wv2::WebResourceContext context) override {
    FAKE_CALL("AddWebResourceRequestedFilter");
    filters_.push_back(uri ? uri : L"");
    record("filter " + narrow(uri) + " context=" + std::to_string(static_cast<int>(context)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(wv2::MemoryUsageTargetLevel* level) override {
    FAKE_CALL("get_MemoryUsageTargetLevel");
    if (level == nullptr) return E_POINTER;
    *level = memory_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(wv2::MemoryUsageTargetLevel level) override {
    FAKE_CALL("put_MemoryUsageTargetLevel");
    if (level != wv2::kMemoryUsageTargetLevelNormal && level != wv2::kMemoryUsageTargetLevelLow) return E_INVALIDARG;
    memory_ = level;
    record(std::string("memory-target ") + (level == wv2::kMemoryUsageTargetLevelLow ? "low" : "normal") +
           " thread=" + same_thread());
    return S_OK;
  }

  // The controller closed it: its handlers are let go and no event is raised any more.
  void close_down() {
    closed_ = true;
    requested_.clear();
    messages_.clear();
    failed_.clear();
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
  // Revisions 2 to 18.
  FAKE_SLOT(add_WebResourceResponseReceived)
  FAKE_SLOT(remove_WebResourceResponseReceived)
  FAKE_SLOT(NavigateWithWebResourceRequest)
  FAKE_SLOT(add_DOMContentLoaded)
  FAKE_SLOT(remove_DOMContentLoaded)
  FAKE_SLOT(get_CookieManager)
  FAKE_SLOT(get_Environment)
  FAKE_SLOT(TrySuspend)
  FAKE_SLOT(Resume)
  FAKE_SLOT(get_IsSuspended)
  FAKE_SLOT(SetVirtualHostNameToFolderMapping)
  FAKE_SLOT(ClearVirtualHostNameToFolderMapping)
  FAKE_SLOT(add_FrameCreated)
  FAKE_SLOT(remove_FrameCreated)
  FAKE_SLOT(add_DownloadStarting)
  FAKE_SLOT(remove_DownloadStarting)
  FAKE_SLOT(add_ClientCertificateRequested)
  FAKE_SLOT(remove_ClientCertificateRequested)
  FAKE_SLOT(OpenTaskManagerWindow)
  FAKE_SLOT(PrintToPdf)
  FAKE_SLOT(add_IsMutedChanged)
  FAKE_SLOT(remove_IsMutedChanged)
  FAKE_SLOT(get_IsMuted)
  FAKE_SLOT(put_IsMuted)
  FAKE_SLOT(add_IsDocumentPlayingAudioChanged)
  FAKE_SLOT(remove_IsDocumentPlayingAudioChanged)
  FAKE_SLOT(get_IsDocumentPlayingAudio)
  FAKE_SLOT(add_IsDefaultDownloadDialogOpenChanged)
  FAKE_SLOT(remove_IsDefaultDownloadDialogOpenChanged)
  FAKE_SLOT(get_IsDefaultDownloadDialogOpen)
  FAKE_SLOT(OpenDefaultDownloadDialog)
  FAKE_SLOT(CloseDefaultDownloadDialog)
  FAKE_SLOT(get_DefaultDownloadDialogCornerAlignment)
  FAKE_SLOT(put_DefaultDownloadDialogCornerAlignment)
  FAKE_SLOT(get_DefaultDownloadDialogMargin)
  FAKE_SLOT(put_DefaultDownloadDialogMargin)
  FAKE_SLOT(add_BasicAuthenticationRequested)
  FAKE_SLOT(remove_BasicAuthenticationRequested)
  FAKE_SLOT(CallDevToolsProtocolMethodForSession)
  FAKE_SLOT(add_ContextMenuRequested)
  FAKE_SLOT(remove_ContextMenuRequested)
  FAKE_SLOT(add_StatusBarTextChanged)
  FAKE_SLOT(remove_StatusBarTextChanged)
  FAKE_SLOT(get_StatusBarText)
  FAKE_SLOT(get_Profile)
  FAKE_SLOT(add_ServerCertificateErrorDetected)
  FAKE_SLOT(remove_ServerCertificateErrorDetected)
  FAKE_SLOT(ClearServerCertificateErrorActions)
  FAKE_SLOT(add_FaviconChanged)
  FAKE_SLOT(remove_FaviconChanged)
  FAKE_SLOT(get_FaviconUri)
  FAKE_SLOT(GetFavicon)
  FAKE_SLOT(Print)
  FAKE_SLOT(ShowPrintUI)
  FAKE_SLOT(PrintToPdfStream)
  FAKE_SLOT(PostSharedBufferToScript)
  FAKE_SLOT(add_LaunchingExternalUriScheme)
  FAKE_SLOT(remove_LaunchingExternalUriScheme)

 private:
  bool answers(REFIID iid) override { return IsEqualGUID(iid, wv2::kIidCoreWebView2_19) != FALSE; }
  void let_go() override {
    close_down();
    settings_.reset();
  }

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
    auto args = Ref<RequestArgs>::adopt(new RequestArgs(uri));
    for (const auto& h : std::vector(requested_)) h.p->Invoke(this, args.p);
    auto* response = static_cast<Response*>(args.p->response.p);
    if (response == nullptr) {
      record("request " + name + " unanswered");
    } else {
      const std::string body = read_stream(response->content.p);
      record("response " + name + " status=" + std::to_string(response->status) + " reason=" + response->reason +
             " bytes=" + std::to_string(body.size()) + " thread=" + same_thread());
      if (body_file) write_file(body_file, body, L"wb");
      if (headers_file) write_file(headers_file, response->headers, L"wb");
    }
  }

  // The page's script posting, each message raised later from the thread's message loop, only while
  // the page may post at all.
  void post_messages() {
    if (!settings_.p->web_messages()) {
      record("messages off");
      return;
    }
    Ref<WebView> keep(this);
    later([keep] { keep.p->raise_message(L"{\"kind\":\"not-text\"}", false, L""); });
    later([keep] { keep.p->raise_message(L"\"close\"", true, L"close"); });
  }
  void raise_message(const std::wstring& json, bool is_text, const std::wstring& text) {
    if (closed_) return;
    auto args = Ref<MessageArgs>::adopt(new MessageArgs(L"http://kj.localhost/", json, is_text, text));
    record("message " + narrow(json.c_str()) + " thread=" + same_thread());
    for (const auto& h : std::vector(messages_)) h.p->Invoke(this, args.p);
  }

  Behaviour behaviour_;
  bool closed_ = false;
  wv2::MemoryUsageTargetLevel memory_ = wv2::kMemoryUsageTargetLevelNormal;
  Ref<Settings> settings_;
  std::vector<std::wstring> filters_;
  std::vector<Ref<wv2::ICoreWebView2WebResourceRequestedEventHandler>> requested_;
  std::vector<Ref<wv2::ICoreWebView2WebMessageReceivedEventHandler>> messages_;
  std::vector<Ref<wv2::ICoreWebView2ProcessFailedEventHandler>> failed_;
};

class Controller final : public Object<wv2::ICoreWebView2Controller> {
 public:
  Controller(HWND parent, Behaviour behaviour)
      : Object("Controller"), webview_(Ref<WebView>::adopt(new WebView(behaviour))) {
    // The browser's own child window fills the parent.
    child_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    FAKE_CALL("get_IsVisible");
    if (v) *v = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    FAKE_CALL("put_IsVisible");
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    visible_ = v;
    record("visible=" + std::to_string(v ? 1 : 0));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    FAKE_CALL("get_Bounds");
    if (r) *r = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    FAKE_CALL("put_Bounds");
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    bounds_ = r;
    if (child_) ::MoveWindow(child_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    FAKE_CALL("Close");
    record("close");
    close_down();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** out) override {
    FAKE_CALL("get_CoreWebView2");
    if (out == nullptr) return E_POINTER;
    if (!webview_.p) {
      *out = nullptr;
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    webview_.p->AddRef();
    *out = webview_.p;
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
  void close_down() {
    if (closed_) return;
    closed_ = true;
    if (webview_.p) webview_.p->close_down();
    if (child_) ::DestroyWindow(child_);
    child_ = nullptr;
  }
  void let_go() override {
    close_down();
    webview_.reset();
  }
  Ref<WebView> webview_;
  HWND child_ = nullptr;
  bool closed_ = false;
  BOOL visible_ = TRUE;
  RECT bounds_{};
};

class Environment final : public Object<wv2::ICoreWebView2Environment> {
 public:
  explicit Environment(Behaviour behaviour) : Object("Environment"), behaviour_(behaviour) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    FAKE_CALL("CreateCoreWebView2Controller");
    record("create-controller parent=" + std::to_string(::IsWindow(parent) ? 1 : 0) + " thread=" + same_thread());
    if (handler == nullptr) return E_POINTER;
    Ref<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
    const Behaviour behaviour = behaviour_;
    later([h, parent, behaviour] {
      record("controller-completed thread=" + same_thread());
      auto controller = Ref<Controller>::adopt(new Controller(parent, behaviour));
      h.p->Invoke(S_OK, controller.p);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      wv2::ICoreWebView2WebResourceResponse** out) override {
    FAKE_CALL("CreateWebResourceResponse");
    if (out == nullptr) return E_POINTER;
    *out = new Response(content, status, reason, headers);
    return S_OK;
  }

 private:
  Behaviour behaviour_;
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

  const Mode how = mode();
  if (how.word == "silent") {
    record("silent");
    return S_OK;
  }
  if (how.word != "serve" && how.word != "crash" && how.word != "message") {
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
  Behaviour behaviour;
  behaviour.crash = how.word == "crash" && g_environments < how.count;
  behaviour.messages = how.word == "message";
  ++g_environments;
  Ref<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
  later([h, behaviour] {
    record("environment-completed thread=" + same_thread());
    auto environment = Ref<Environment>::adopt(new Environment(behaviour));
    h.p->Invoke(S_OK, environment.p);
  });
  return S_OK;
}
