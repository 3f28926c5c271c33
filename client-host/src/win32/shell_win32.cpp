// The Windows shell: the frameless main window with its aspect lock, the tray icon and menu on a hidden
// window of their own, the WebView2 web view, and the message loop that feeds the window loop.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <shlwapi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_host/bridge.hpp"
#include "client_host/gamepad_probe.hpp"
#include "client_host/shell.hpp"
#include "client_host/single_instance.hpp"
#include "client_host/web_page.hpp"
#include "client_host/webview_runtime.hpp"
#include "client_host/window_loop.hpp"
#include "platform/com_ptr.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/proc_address.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "dpi_win32.hpp"
#include "keep_aspect_win32.hpp"
#include "tray_notice_win32.hpp"
#include "webview2_api.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/messages.hpp"
#include "zq/ui/page.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::shell {

namespace {

using platform::ComPtr;
namespace wv2 = shell::wv2;

std::wstring wide(std::string_view utf8) { return std::wstring(platform::to_wide_nul(utf8).c_str()); }

[[noreturn]] void startup_panic(std::string_view what, DWORD code) {
  log_panic(std::string(what) + ": " + platform::system_error_message(code));
  end_process_now(101);
}

constexpr UINT kWakeMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
// Posted by the web view's process-failed handler.
constexpr UINT kRecreateMessage = WM_APP + 3;
// How long a runtime may take to hand over its environment and controller; one that never calls back
// must not keep the tray dead and the window missing.
constexpr std::chrono::seconds kRuntimeWait{30};
// New web views after a failed browser process, at most, before the page goes to the browser.
constexpr int kMaxWebViewRecreations = 3;
constexpr UINT kTrayIconId = 1;
constexpr std::array<UINT, 5> kMenuIds{1001, 1002, 1003, 1004, 1005};

// ---- The window's state shared with its procedures (the main thread only) ----------------------------
struct Shell {
  HWND main = nullptr;
  HWND tray = nullptr;
  HMENU menu = nullptr;
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  std::shared_ptr<UserEventQueue> queue;
  WindowLoop* loop = nullptr;
  ComPtr<wv2::ICoreWebView2Controller> controller;
  ComPtr<wv2::ICoreWebView2> webview;
  ComPtr<wv2::ICoreWebView2Environment> environment;
  HWND webview_window = nullptr;
  std::string page;
  std::uint16_t ui_port = 0;
  std::string ui_token;
  // The language of the Windows-facing texts (the message box).
  std::string language;
  int recreations = 0;
  // The message box that says why the page is in the browser.
  std::thread told_no_webview;
  ~Shell() {
    if (told_no_webview.joinable()) told_no_webview.join();
  }
};
Shell g_shell;

double window_scale(HWND window) {
  const UINT dpi = window_dpi(dpi_calls(), window);
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

PixelRect to_rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

void deliver(const LoopEvent& event, LoopOutcome* out = nullptr) {
  if (!g_shell.loop) return;
  const LoopOutcome o = g_shell.loop->on_event(event);
  if (o.exit) end_process_now(0);
  if (out) *out = o;
}

// Outer size for a client size, with the window's own styles.
SIZE outer_for_client(HWND window, std::uint32_t width, std::uint32_t height) {
  RECT r{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  (void)adjust_window_rect(dpi_calls(), r, static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)),
                           static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)), window_dpi(dpi_calls(), window));
  return {r.right - r.left, r.bottom - r.top};
}

class Win32ShellWindow : public ShellWindow {
 public:
  explicit Win32ShellWindow(HWND window) : window_(window) {}

  WindowReading read() override {
    WindowReading r;
    r.visible = ::IsWindowVisible(window_) != FALSE;
    r.maximised = ::IsZoomed(window_) != FALSE;
    r.minimised = ::IsIconic(window_) != FALSE;
    r.foreground = ::GetForegroundWindow() == window_;
    r.scale = window_scale(window_);
    RECT client{};
    ::GetClientRect(window_, &client);
    r.client_width = static_cast<std::uint32_t>(client.right - client.left);
    r.client_height = static_cast<std::uint32_t>(client.bottom - client.top);
    RECT outer{};
    ::GetWindowRect(window_, &outer);
    r.window = to_rect(outer);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &info)) r.monitor = to_rect(info.rcMonitor);
    RECT work{};
    if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) r.work_area = to_rect(work);
    return r;
  }
  bool is_visible() override { return ::IsWindowVisible(window_) != FALSE; }
  void set_visible(bool visible) override { ::ShowWindow(window_, visible ? SW_SHOW : SW_HIDE); }
  void set_minimised(bool minimised) override {
    if (minimised) {
      ::ShowWindow(window_, SW_MINIMIZE);
    } else if (::IsIconic(window_)) {
      ::ShowWindow(window_, SW_RESTORE);
    }
  }
  void set_maximised(bool maximised) override {
    if (maximised) {
      ::ShowWindow(window_, SW_MAXIMIZE);
    } else if (::IsZoomed(window_)) {
      ::ShowWindow(window_, SW_RESTORE);
    }
  }
  void set_client_size_logical(double width, double height) override {
    const double s = window_scale(window_);
    set_client_size_physical(round_to_u32(width * s), round_to_u32(height * s));
  }
  void set_client_size_physical(std::uint32_t width, std::uint32_t height) override {
    const SIZE outer = outer_for_client(window_, width, height);
    ::SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void set_outer_position(std::int32_t x, std::int32_t y) override {
    ::SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void start_drag() override {
    // The button is down on the page's title bar: hand the drag to Windows as if it were the caption.
    ::ReleaseCapture();
    ::SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  }
  bool set_foreground() override { return ::SetForegroundWindow(window_) != FALSE; }
  void tap_alt() override {
    // Windows lets a program take the foreground right after a key press of its own.
    INPUT keys[2]{};
    const WORD scan = static_cast<WORD>(::MapVirtualKeyW(VK_MENU, MAPVK_VK_TO_VSC));
    keys[0].type = INPUT_KEYBOARD;
    keys[0].ki.wVk = VK_LMENU;
    keys[0].ki.wScan = scan;
    keys[0].ki.dwFlags = KEYEVENTF_EXTENDEDKEY;
    keys[1] = keys[0];
    keys[1].ki.dwFlags = KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP;
    ::SendInput(2, keys, sizeof(INPUT));
  }
  void hide_now() override { ::ShowWindow(window_, SW_HIDE); }
  void show_webview_container(bool shown) override {
    if (g_shell.webview_window) ::ShowWindow(g_shell.webview_window, shown ? SW_SHOW : SW_HIDE);
  }
  void set_webview_visible(bool visible) override {
    if (g_shell.controller) (void)g_shell.controller->put_IsVisible(visible ? TRUE : FALSE);
  }
  // Revision 19 of the web view's interface carries the memory target; an older runtime has not got it
  // and keeps its own target.
  void set_webview_memory_low(bool low) override {
    if (!g_shell.webview) return;
    ComPtr<wv2::ICoreWebView2_19> revision;
    if (FAILED(g_shell.webview->QueryInterface(wv2::kIidCoreWebView2_19, revision.put_void())) ||
        !revision) {
      return;
    }
    (void)revision->put_MemoryUsageTargetLevel(low ? wv2::kMemoryUsageTargetLevelLow : wv2::kMemoryUsageTargetLevelNormal);
  }
  void run_page_script(std::string_view script) override;
  void set_tray_labels(const TrayLabels& labels) override {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::wstring text = wide(labels[i]);
      MENUITEMINFOW item{};
      item.cbSize = sizeof item;
      item.fMask = MIIM_STRING;
      item.dwTypeData = const_cast<wchar_t*>(text.c_str());
      ::SetMenuItemInfoW(g_shell.menu, kMenuIds[i], FALSE, &item);
    }
  }
  void show_tray_notice(std::string_view title, std::string_view text) override {
    (void)shell::show_tray_notice(g_shell.tray, kTrayIconId, title, text);
  }
  void set_autostart_checked(bool checked) override {
    ::CheckMenuItem(g_shell.menu, kMenuIds[static_cast<std::size_t>(TrayItem::Autostart)],
                    MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
  }
  void open_folder(const std::filesystem::path& folder) override {
    // Explorer by its full path in the Windows folder, the folder as its one argument.
    std::array<wchar_t, MAX_PATH> windir{};
    const UINT n = ::GetWindowsDirectoryW(windir.data(), static_cast<UINT>(windir.size()));
    if (n == 0 || n >= windir.size()) return;
    platform::ProcessStart start;
    start.program = std::filesystem::path(std::wstring(windir.data(), n)) / L"explorer.exe";
    start.command_line = platform::quote_windows_arg(platform::path_to_utf8(start.program)) + " " +
                         platform::quote_windows_arg(platform::path_to_utf8(folder));
    (void)platform::start_process(start);
  }

 private:
  HWND window_;
};

// ---- COM handlers ------------------------------------------------------------------------------------
// QueryInterface of an object of ours that implements one interface: IUnknown and that one; anything
// else is refused, as COM requires (a runtime asks for newer revisions it may use when offered).
template <class Interface>
HRESULT answer_query(Interface* self, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!IsEqualGUID(iid, wv2::kIidUnknown) && !IsEqualGUID(iid, Interface::kIid)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = self;
  self->AddRef();
  return S_OK;
}

template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return answer_query<Interface>(this, iid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> body_;
};

template <class Interface, class... Args, class F>
ComPtr<Interface> make_handler(F body) {
  return ComPtr<Interface>::adopt(new Handler<Interface, Args...>(std::function<HRESULT(Args...)>(std::move(body))));
}

void Win32ShellWindow::run_page_script(std::string_view script) {
  if (!g_shell.webview) return;
  auto done = make_handler<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
      [](HRESULT, LPCWSTR) { return S_OK; });
  (void)g_shell.webview->ExecuteScript(wide(script).c_str(), done.get());
}

void recreate_webview();

void fit_webview() {
  if (!g_shell.controller) return;
  RECT client{};
  ::GetClientRect(g_shell.main, &client);
  (void)g_shell.controller->put_Bounds(client);
}

// ---- The main window's procedures ----------------------------------------------------------------------
LRESULT CALLBACK main_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const double s = window_scale(window);
      const SIZE min = outer_for_client(window, round_to_u32(kMinInnerWidth * s), round_to_u32(kMinInnerHeight * s));
      info->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_SIZE:
      fit_webview();
      deliver(WindowResized{});
      return 0;
    case WM_MOVE:
      deliver(WindowMoved{});
      return 0;
    case WM_CLOSE:
      deliver(CloseRequested{});
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      const double scale = HIWORD(wparam) / 96.0;
      RECT frame{0, 0, 0, 0};
      (void)adjust_window_rect(dpi_calls(), frame, static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)),
                               static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)), HIWORD(wparam));
      const LONG frame_w = frame.right - frame.left;
      const LONG frame_h = frame.bottom - frame.top;
      DensityChanged event{scale, static_cast<std::uint32_t>(std::max<LONG>(0, suggested->right - suggested->left - frame_w)),
                           static_cast<std::uint32_t>(std::max<LONG>(0, suggested->bottom - suggested->top - frame_h))};
      LoopOutcome out;
      deliver(event, &out);
      LONG w = suggested->right - suggested->left;
      LONG h = suggested->bottom - suggested->top;
      if (out.client_size) {
        w = static_cast<LONG>(out.client_size->width) + frame_w;
        h = static_cast<LONG>(out.client_size->height) + frame_h;
      }
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kWakeMessage:
      return 0;
    case kRecreateMessage:
      recreate_webview();
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// ---- The tray --------------------------------------------------------------------------------------------
bool add_tray_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = g_shell.tray;
  data.uID = kTrayIconId;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = g_shell.icon;
  wcscpy_s(data.szTip, L"Quorblend");
  return ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

void open_tray_menu() {
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes properly only when its owner is the foreground window.
  ::SetForegroundWindow(g_shell.tray);
  ::TrackPopupMenuEx(g_shell.menu, TPM_RIGHTBUTTON, at.x, at.y, g_shell.tray, nullptr);
  ::PostMessageW(g_shell.tray, WM_NULL, 0, 0);
}

LRESULT CALLBACK tray_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kTrayMessage) {
    const UINT what = LOWORD(lparam);
    const std::optional<std::string> event = tray_message_event(what);
    if (event) (void)g_shell.queue->post(*event);
    if (what == WM_LBUTTONUP || what == WM_RBUTTONUP) open_tray_menu();
    return 0;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    std::array<std::uint32_t, 5> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kMenuIds[i];
    (void)g_shell.queue->post(menu_item_event(LOWORD(wparam), ids));
    return 0;
  }
  if (message == WM_CLOSE) {
    // The quit request (kQuitWindowClass): the window stays, the loop ends the program.
    (void)g_shell.queue->post(std::string(kQuitRequestEvent));
    return 0;
  }
  if (g_shell.taskbar_created != 0 && message == g_shell.taskbar_created) {
    // Explorer started again: the icon must be added anew.
    (void)add_tray_icon();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The tray picture: a 64 x 64 RGBA disc in the program's accent, drawn at start.
HICON make_tray_icon() {
  constexpr int kSize = 64;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = kSize;
  header.bV5Height = -kSize;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) return nullptr;
  auto* px = static_cast<std::uint32_t*>(bits);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double dx = x - 31.5;
      const double dy = y - 31.5;
      const double d = std::sqrt(dx * dx + dy * dy);
      std::uint32_t alpha = d < 30 ? 255 : (d < 31 ? static_cast<std::uint32_t>((31 - d) * 255) : 0);
      const bool ring = d > 12 && d < 20;
      const std::uint32_t rgb = ring ? 0x00FFFFFF : 0x003D7BFF;
      // Premultiplied, as the icon needs.
      const std::uint32_t r = ((rgb >> 16) & 0xFF) * alpha / 255;
      const std::uint32_t g = ((rgb >> 8) & 0xFF) * alpha / 255;
      const std::uint32_t b = (rgb & 0xFF) * alpha / 255;
      px[y * kSize + x] = (alpha << 24) | (r << 16) | (g << 8) | b;
    }
  }
  HBITMAP mask = ::CreateBitmap(kSize, kSize, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  if (mask) ::DeleteObject(mask);
  return icon;
}

void create_tray(const zq::UserConfig& config, const std::string& language, HINSTANCE instance) {
  g_shell.menu = ::CreatePopupMenu();
  if (g_shell.menu == nullptr) startup_panic("icono de bandeja", ::GetLastError());
  const TrayLabels labels = tray_labels(language);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (static_cast<TrayItem>(i) == TrayItem::Quit) ::AppendMenuW(g_shell.menu, MF_SEPARATOR, 0, nullptr);
    UINT flags = MF_STRING;
    if (static_cast<TrayItem>(i) == TrayItem::Autostart && config.start_with_windows) flags |= MF_CHECKED;
    ::AppendMenuW(g_shell.menu, flags, kMenuIds[i], wide(labels[i]).c_str());
  }
  g_shell.icon = make_tray_icon();
  if (g_shell.icon == nullptr) startup_panic("icono de bandeja", ::GetLastError());
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = tray_proc;
  cls.hInstance = instance;
  const std::wstring class_name = wide(kQuitWindowClass);
  cls.lpszClassName = class_name.c_str();
  ::RegisterClassExW(&cls);
  g_shell.tray = ::CreateWindowExW(0, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (g_shell.tray == nullptr) startup_panic("icono de bandeja", ::GetLastError());
  g_shell.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (!add_tray_icon()) startup_panic("icono de bandeja", ::GetLastError());
}

// ---- The web view ------------------------------------------------------------------------------------------
std::optional<std::wstring> user_data_folder() {
  const auto local = platform::env_var_exact("LOCALAPPDATA");
  if (!local) return std::nullopt;
  const auto folder = platform::path_from_utf8(*local) / "Quorblend" / "WebView2";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  return folder.wstring();
}

void answer_page_request(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR uri = nullptr;
  if (FAILED(request->get_Uri(&uri)) || uri == nullptr) return;
  const std::string text = platform::from_wide_lossy(platform::WideStringView(uri));
  ::CoTaskMemFree(uri);
  const PageResponse page = serve_page(text, g_shell.page, g_shell.ui_port);
  IStream* stream = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size()));
  if (stream == nullptr) return;
  auto owned = ComPtr<IStream>::adopt(stream);
  std::string header_text = "Content-Type: " + page.content_type + "\r\n" + page.security_headers;
  while (header_text.ends_with("\r\n")) header_text.resize(header_text.size() - 2);
  const std::wstring headers = wide(header_text);
  ComPtr<wv2::ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(g_shell.environment->CreateWebResourceResponse(owned.get(), page.status, L"OK", headers.c_str(),
                                                                response.put()))) {
    (void)args->put_Response(response.get());
  }
}

// The environment's options: the browser's arguments, its language (the user's Windows display
// language) and the oldest runtime whose interfaces the program was written against.
class EnvironmentOptions final : public wv2::ICoreWebView2EnvironmentOptions {
 public:
  EnvironmentOptions(std::wstring arguments, std::wstring language, std::wstring target_version)
      : arguments_(std::move(arguments)), language_(std::move(language)), target_version_(std::move(target_version)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer_query<wv2::ICoreWebView2EnvironmentOptions>(this, iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy_out(arguments_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return copy_in(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return copy_in(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return copy_in(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  // The reader frees what it gets with CoTaskMemFree.
  static HRESULT copy_out(const std::wstring& text, LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *value = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (*value == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*value, text.c_str(), bytes);
    return S_OK;
  }
  static HRESULT copy_in(std::wstring& text, LPCWSTR value) {
    text = value != nullptr ? value : L"";
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_;
};

// The user's Windows display language as a locale name ("en-US"); empty when Windows cannot say.
std::wstring windows_ui_locale_wide() {
  std::array<wchar_t, LOCALE_NAME_MAX_LENGTH> name{};
  const int n = ::LCIDToLocaleName(MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT), name.data(),
                                   static_cast<int>(name.size()), 0);
  return n > 1 ? std::wstring(name.data(), static_cast<std::size_t>(n - 1)) : std::wstring();
}

std::string browser_arguments() {
  return webview_browser_arguments(
#ifdef NDEBUG
      true
#else
      false
#endif
  );
}

ComPtr<wv2::ICoreWebView2EnvironmentOptions> make_environment_options() {
  const RuntimeVersion& v = kMinimumRuntimeVersion;
  const std::string target =
      std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
  return ComPtr<wv2::ICoreWebView2EnvironmentOptions>::adopt(
      new EnvironmentOptions(wide(browser_arguments()), windows_ui_locale_wide(), wide(target)));
}

void configure_webview(std::uint16_t ui_port) {
  ComPtr<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(g_shell.webview->get_Settings(settings.put())) && settings) {
#ifdef NDEBUG
    (void)settings->put_AreDevToolsEnabled(FALSE);
#else
    (void)settings->put_AreDevToolsEnabled(TRUE);
#endif
    (void)settings->put_IsZoomControlEnabled(FALSE);
    (void)settings->put_IsStatusBarEnabled(FALSE);
  }
  auto added = make_handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      [](HRESULT, LPCWSTR) { return S_OK; });
  (void)g_shell.webview->AddScriptToExecuteOnDocumentCreated(wide(startup_script(ui_port, g_shell.ui_token)).c_str(), added.get());
  wv2::EventRegistrationToken token{};
  auto on_message = make_handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                                 wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
      [](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        // forward_page_message: the text goes to the loop unchanged.
        LPWSTR text = nullptr;
        if (SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text != nullptr) {
          (void)g_shell.queue->post(platform::from_wide_lossy(platform::WideStringView(text)));
          ::CoTaskMemFree(text);
        }
        return S_OK;
      });
  (void)g_shell.webview->add_WebMessageReceived(on_message.get(), &token);
  // The browser process going takes the web view with it: a new one is made from the message loop, not
  // inside the runtime's own call.
  auto on_failed = make_handler<wv2::ICoreWebView2ProcessFailedEventHandler, wv2::ICoreWebView2*,
                                wv2::ICoreWebView2ProcessFailedEventArgs*>(
      [](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
        wv2::ProcessFailedKind kind = wv2::kProcessFailedBrowserExited;
        if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        zq::log_message("interfaz: falló un proceso de la vista web (tipo " + std::to_string(static_cast<int>(kind)) + ")");
        if (kind == wv2::kProcessFailedBrowserExited || kind == wv2::kProcessFailedRenderExited) {
          ::PostMessageW(g_shell.main, kRecreateMessage, 0, 0);
        }
        return S_OK;
      });
  (void)g_shell.webview->add_ProcessFailed(on_failed.get(), &token);
  // Before the navigation, so its first request is already ours.
  (void)g_shell.webview->AddWebResourceRequestedFilter(wide(kPageFilter).c_str(), wv2::kWebResourceContextAll);
  auto on_request = make_handler<wv2::ICoreWebView2WebResourceRequestedEventHandler, wv2::ICoreWebView2*,
                                 wv2::ICoreWebView2WebResourceRequestedEventArgs*>(
      [](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
        answer_page_request(args);
        return S_OK;
      });
  (void)g_shell.webview->add_WebResourceRequested(on_request.get(), &token);
  (void)g_shell.webview->Navigate(wide(kPageStartAddress).c_str());
}

// Loads a runtime DLL by its full path, its own folder searched for what it needs, never the current
// folder or the search path.
HMODULE load_runtime_dll(const std::filesystem::path& dll) {
  return ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Starts one candidate's environment: the handler is called later, from the message loop. A failure
// to start at all is its description.
std::optional<std::string> start_environment(const RuntimeCandidate& candidate, const std::optional<std::wstring>& data,
                                             wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const std::string name = platform::path_to_utf8(candidate.dll);
  HMODULE module = load_runtime_dll(candidate.dll);
  if (module == nullptr) return "no se pudo cargar " + name + ": " + platform::system_error_message(::GetLastError());
  const auto options = make_environment_options();
  HRESULT started = E_FAIL;
  if (candidate.kind == RuntimeKind::Loader) {
    auto create = platform::proc_address<wv2::CreateEnvironmentWithOptions>(module, "CreateCoreWebView2EnvironmentWithOptions");
    if (create == nullptr) return name + " no ofrece CreateCoreWebView2EnvironmentWithOptions";
    started = create(candidate.browser_folder.empty() ? nullptr : candidate.browser_folder.c_str(),
                     data ? data->c_str() : nullptr, options.get(), handler);
  } else {
    const std::string entry(kClientDllEntry);
    auto create = platform::proc_address<wv2::CreateEnvironmentInternal>(module, entry.c_str());
    if (create == nullptr) return name + " no ofrece " + entry;
    started = create(true, candidate.runtime_type, data ? data->c_str() : nullptr, options.get(), handler);
  }
  if (FAILED(started)) {
    return "no se pudo iniciar WebView2 (" + candidate.where +
           "): " + platform::system_error_message(static_cast<std::uint32_t>(started));
  }
  return std::nullopt;
}

// Runs the thread's messages until `done` or the deadline; false at the deadline (or at WM_QUIT, which
// is left for the main loop).
bool pump_until(const bool& done, std::chrono::steady_clock::time_point deadline) {
  while (!done) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (!done && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  return true;
}

// One candidate's start, shared with its handlers: a runtime that answers after the wait gave up finds
// it abandoned, and what it hands over then is let go.
struct WebViewAttempt {
  bool done = false;
  bool abandoned = false;
  std::optional<std::string> failure;
  void fail(std::string_view what, HRESULT hr) {
    failure = std::string(what) + ": " + platform::system_error_message(static_cast<std::uint32_t>(hr));
    done = true;
  }
};

// Creates the web view inside the main window with the first runtime that starts, pumping messages
// until it exists, every candidate failed or each one's wait ran out; the failure describes each.
std::optional<std::string> create_webview(std::uint16_t ui_port) {
  const auto exe = own_executable_path();
  const RuntimeLookup lookup =
      find_webview_runtime(system_runtime_lookup(), exe ? exe->parent_path() : std::filesystem::path(),
                           exe ? platform::path_to_utf8(exe->filename()) : std::string("quorblend.exe"));
  for (const auto& refused : lookup.refused) zq::log_message("interfaz: WebView2 descartado: " + refused);
  if (lookup.candidates.empty()) return std::string("no hay entorno de WebView2 instalado");

  // Read by the loader and the runtime: the browser's arguments and the black background while the page loads.
  (void)platform::set_env_var("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", browser_arguments());
  (void)platform::set_env_var("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", "FF000000");
  const auto data = user_data_folder();

  std::string failures;
  for (const auto& candidate : lookup.candidates) {
    const auto attempt = std::make_shared<WebViewAttempt>();
    auto on_controller = make_handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                      wv2::ICoreWebView2Controller*>([attempt, ui_port](HRESULT hr, wv2::ICoreWebView2Controller* c) {
      if (attempt->abandoned) {
        if (c != nullptr) (void)c->Close();
        return S_OK;
      }
      if (FAILED(hr) || c == nullptr) {
        attempt->fail("no se pudo crear la vista web", FAILED(hr) ? hr : E_FAIL);
        return S_OK;
      }
      c->AddRef();
      g_shell.controller = ComPtr<wv2::ICoreWebView2Controller>::adopt(c);
      if (FAILED(c->get_CoreWebView2(g_shell.webview.put())) || !g_shell.webview) {
        (void)c->Close();
        g_shell.controller = {};
        attempt->fail("la vista web no tiene página", E_FAIL);
        return S_OK;
      }
      g_shell.webview_window = ::GetWindow(g_shell.main, GW_CHILD);
      fit_webview();
      configure_webview(ui_port);
      attempt->done = true;
      return S_OK;
    });
    auto on_environment = make_handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                       wv2::ICoreWebView2Environment*>(
        [attempt, on_controller](HRESULT hr, wv2::ICoreWebView2Environment* env) {
          if (attempt->abandoned) return S_OK;
          if (FAILED(hr) || env == nullptr) {
            attempt->fail("no hay entorno de WebView2", FAILED(hr) ? hr : E_FAIL);
            return S_OK;
          }
          env->AddRef();
          g_shell.environment = ComPtr<wv2::ICoreWebView2Environment>::adopt(env);
          const HRESULT started = env->CreateCoreWebView2Controller(g_shell.main, on_controller.get());
          if (FAILED(started)) attempt->fail("no se pudo crear la vista web", started);
          return S_OK;
        });
    // The runtime may answer before the call returns: its failure then stands.
    if (auto not_started = start_environment(candidate, data, on_environment.get())) {
      attempt->failure = std::move(not_started);
    } else if (!pump_until(attempt->done, std::chrono::steady_clock::now() + kRuntimeWait)) {
      attempt->abandoned = true;
      attempt->failure = "WebView2 no respondió en " + std::to_string(kRuntimeWait.count()) + " s";
    }
    if (!attempt->failure && g_shell.webview) {
      zq::log_message("interfaz: vista web con " + candidate.where);
      return std::nullopt;
    }
    g_shell.webview = {};
    g_shell.controller = {};
    g_shell.environment = {};
    if (!failures.empty()) failures += "; ";
    failures += "[" + candidate.where + "] " + attempt->failure.value_or("la vista web no arrancó");
  }
  return failures;
}

// The page in the user's own browser: the key travels in the fragment, which the browser never sends.
void open_page_in_browser() {
  const std::string address = zq::page_address(g_shell.ui_port, g_shell.ui_token);
  const HINSTANCE opened =
      ::ShellExecuteW(nullptr, L"open", wide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(opened) <= 32) {
    zq::log_message("interfaz: no se pudo abrir el navegador (" +
                    std::to_string(static_cast<long long>(reinterpret_cast<INT_PTR>(opened))) + ")");
  }
}

// Says once why the page is in the browser, on a thread of its own so the tray keeps answering; the
// shell owns the thread.
void tell_no_webview() {
  if (g_shell.told_no_webview.joinable()) return;
  const std::wstring text = wide(zq::translate_key(g_shell.language, "win.noWebView"));
  g_shell.told_no_webview =
      std::thread([text] { ::MessageBoxW(nullptr, text.c_str(), L"Quorblend", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND); });
}

// No web view: the line on standard error and in the log, the message box, and the page in the browser
// unless the start is hidden.
void fall_back_to_browser(const std::string& failure, bool open_browser) {
  std::fprintf(stderr, "Error: %s\n", failure.c_str());
  std::fflush(stderr);
  zq::log_message("interfaz: no se pudo crear la vista web: " + failure + "; la página se abre en el navegador");
  tell_no_webview();
  if (open_browser) open_page_in_browser();
}

// After its browser process went: the old web view closed, a new one in its place with the window's
// visibility. A runtime that keeps failing is given up for the browser.
void recreate_webview() {
  if (g_shell.controller) (void)g_shell.controller->Close();
  g_shell.webview = {};
  g_shell.controller = {};
  g_shell.environment = {};
  g_shell.webview_window = nullptr;
  const bool visible = ::IsWindowVisible(g_shell.main) != FALSE;
  std::optional<std::string> failure;
  if (++g_shell.recreations > kMaxWebViewRecreations) {
    failure = "el navegador de la vista web falló " + std::to_string(g_shell.recreations) + " veces";
  } else {
    zq::log_message("interfaz: se crea de nuevo la vista web");
    failure = create_webview(g_shell.ui_port);
  }
  if (failure) {
    g_shell.webview = {};
    g_shell.controller = {};
    g_shell.environment = {};
    ::ShowWindow(g_shell.main, SW_HIDE);
    fall_back_to_browser(*failure, visible);
    return;
  }
  if (g_shell.controller) (void)g_shell.controller->put_IsVisible(visible ? TRUE : FALSE);
}

}  // namespace

void prefer_per_monitor_dpi() { (void)set_per_monitor_awareness(dpi_calls()); }

std::string windows_ui_locale() { return platform::from_wide_lossy(platform::WideStringView(windows_ui_locale_wide())); }

std::optional<RuntimeVersion> dll_file_version(const std::filesystem::path& file) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<std::byte> block(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD) {
    return std::nullopt;
  }
  return RuntimeVersion{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                        LOWORD(info->dwFileVersionLS)};
}

std::optional<std::filesystem::path> own_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

void run_system_reg(const std::vector<std::string>& args) {
  platform::ProcessStart start;
  // By its full path in System32: the program's own folder and the current folder come first in the
  // search path.
  start.program = platform::system_program("reg.exe");
  start.command_line = platform::quote_windows_arg(platform::path_to_utf8(start.program));
  for (const auto& a : args) {
    start.command_line.push_back(' ');
    start.command_line.append(platform::quote_windows_arg(a));
  }
  start.no_window = true;
  auto process = platform::start_process(start);
  if (process) (void)(*process)->wait_for(std::chrono::minutes(1));
}

int run_window_shell(const WindowShellStart& start) {
  // First of all: the web view needs a single-threaded apartment, and the game-input subscription
  // below would otherwise make this thread multithreaded for good.
  if (const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com)) {
    zq::log_message("interfaz: COM no se inició en un apartamento de un hilo: " +
                    platform::system_error_message(static_cast<std::uint32_t>(com)));
  }
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  g_shell.queue = std::make_shared<UserEventQueue>([] {
    if (g_shell.main) ::PostMessageW(g_shell.main, kWakeMessage, 0, 0);
  });
  install_window_hook(g_shell.queue);

  // The main window: no caption, no system border, resizable, invisible at first.
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = main_proc;
  cls.hInstance = instance;
  cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // The exe's own icon (resource 1) on the task bar and in Alt+Tab.
  cls.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  cls.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
  cls.lpszClassName = L"QuorblendWindow";
  if (::RegisterClassExW(&cls) == 0) startup_panic("ventana", ::GetLastError());
  const HMONITOR primary = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  const UINT dpi_x = monitor_dpi(dpi_calls(), primary);
  const double scale = dpi_x > 0 ? dpi_x / 96.0 : 1.0;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  PixelRect monitor{};
  if (::GetMonitorInfoW(primary, &info)) monitor = to_rect(info.rcMonitor);
  const InitialGeometry geometry = initial_window_geometry(monitor, scale);
  const LogicalSize inner = with_minimum_size(geometry);
  const DWORD style = WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU;
  RECT outer{0, 0, static_cast<LONG>(round_to_u32(inner.width * scale)), static_cast<LONG>(round_to_u32(inner.height * scale))};
  (void)adjust_window_rect(dpi_calls(), outer, style, 0, static_cast<UINT>(std::lround(scale * 96)));
  g_shell.main = ::CreateWindowExW(0, cls.lpszClassName, wide(kMainWindowTitle).c_str(), style,
                                   round_to_i32(geometry.left * scale), round_to_i32(geometry.top * scale),
                                   outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr, instance, nullptr);
  if (g_shell.main == nullptr) startup_panic("ventana", ::GetLastError());

  // What Windows made of the manifest and the start-up call: sharp text on every monitor or not.
  zq::log_message("ventana: " + dpi_awareness_text(dpi_calls()));
  subscribe_game_input();
  create_tray(start.config, start.language, instance);

  g_shell.ui_port = start.ui_port;
  g_shell.ui_token = start.ui_token;
  g_shell.language = start.language;
  // The web view's own copy carries the key; it is answered in-process and never leaves the program.
  g_shell.page = zq::build_page(start.ui_port, start.ui_token);
  // Without a web view the program stays in the tray and shows the page in the user's browser.
  const auto failure = create_webview(start.ui_port);
  if (failure) fall_back_to_browser(*failure, !start.hidden);

  Win32ShellWindow window(g_shell.main);
  LoopServices services;
  // Off the window thread: reg.exe may take its time.
  services.set_autostart = [queue = start.autostart](bool on) {
    if (queue) {
      queue->post(on);
    } else {
      set_autostart(on);
    }
  };
  services.install_update_at_exit = zq::install_update_at_exit;
  services.local_app_data = [] { return platform::env_var_exact("LOCALAPPDATA").transform(platform::path_from_utf8); };
  const bool hidden = start.hidden || failure.has_value();
  WindowLoop loop(window, std::move(services), hidden, std::nullopt);
  if (hidden) {
    loop.hide_window();
  } else {
    loop.show_window();
  }
  install_keep_aspect_proc(g_shell.main);
  loop.capture_first_placement();
  g_shell.loop = &loop;

  std::optional<std::chrono::milliseconds> wake;
  for (;;) {
    const DWORD timeout = wake ? static_cast<DWORD>(wake->count()) : INFINITE;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    for (auto& text : g_shell.queue->take_now()) {
      // An empty window is no way to the page: the tray's items and a second start open the browser.
      if (!g_shell.webview && (text == "tray-show" || text == "tray-settings")) {
        open_page_in_browser();
        continue;
      }
      deliver(UserEvent{std::move(text)});
    }
    deliver(MainEventsCleared{});
    LoopOutcome out;
    deliver(RedrawEventsCleared{}, &out);
    wake = out.wake_within;
  }
}

}  // namespace quorblend::shell
