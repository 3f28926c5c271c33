/*
 * Gives the shell its DPI figures through functions looked up at run time, with an older call or a
 * fixed text where one is missing. find_dpi_calls fills a table of pointers, dpi_calls keeps this
 * process's table, and the other functions take the table as an argument, so a table with gaps can
 * be passed to exercise the fall-backs. Awareness must be set before the first window is made,
 * since later figures depend on it.
 */
#include "dpi_win32.hpp"

#include "platform/proc_address.hpp"

namespace quorblend::shell {

namespace {

// MDT_EFFECTIVE_DPI of shellscalingapi.h.
constexpr int kEffectiveDpi = 0;

// The last resort of window_dpi and monitor_dpi. It never gives 0: 96, the DPI of 100 % scale,
// stands in when Windows gives no usable figure.
UINT screen_dpi() {
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return 96;
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

template <class Fn>
Fn find(const DpiLookup& lookup, const wchar_t* module, const char* name) {
  // The pointer's type is taken on trust from the caller, so Fn must match the named function's
  // real signature and calling convention.
  return reinterpret_cast<Fn>(lookup(module, name));
}

}  // namespace

DpiCalls find_dpi_calls(const DpiLookup& lookup) {
  DpiCalls calls;
  calls.set_process_awareness_context =
      find<DpiAwarenessContextFn>(lookup, L"user32.dll", "SetProcessDpiAwarenessContext");
  calls.dpi_for_window = find<DpiForWindowFn>(lookup, L"user32.dll", "GetDpiForWindow");
  calls.adjust_window_rect_for_dpi = find<AdjustForDpiFn>(lookup, L"user32.dll", "AdjustWindowRectExForDpi");
  calls.thread_awareness_context = find<ThreadAwarenessFn>(lookup, L"user32.dll", "GetThreadDpiAwarenessContext");
  calls.contexts_equal = find<ContextsEqualFn>(lookup, L"user32.dll", "AreDpiAwarenessContextsEqual");
  calls.awareness_from_context =
      find<AwarenessFromContextFn>(lookup, L"user32.dll", "GetAwarenessFromDpiAwarenessContext");
  calls.dpi_for_monitor = find<DpiForMonitorFn>(lookup, L"shcore.dll", "GetDpiForMonitor");
  return calls;
}

DpiCalls find_dpi_calls() {
  return find_dpi_calls([](const wchar_t* module, const char* name) -> void* {
    // This takes no reference to the module. One loaded below is never freed, because the pointers
    // found in it are kept for the life of the process.
    HMODULE handle = ::GetModuleHandleW(module);
    // shcore is not loaded by anything else before the window exists; System32's own copy only.
    if (handle == nullptr) handle = ::LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return platform::proc_address<void*>(handle, name);
  });
}

const DpiCalls& dpi_calls() {
  static const DpiCalls calls = find_dpi_calls();
  return calls;
}

bool set_per_monitor_awareness(const DpiCalls& calls) {
  if (calls.set_process_awareness_context == nullptr) return false;
  return calls.set_process_awareness_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != FALSE;
}

UINT window_dpi(const DpiCalls& calls, HWND window) {
  if (calls.dpi_for_window != nullptr) {
    // GetDpiForWindow gives 0 for an invalid window, which falls through to the screen's figure.
    if (const UINT dpi = calls.dpi_for_window(window); dpi > 0) return dpi;
  }
  return screen_dpi();
}

bool adjust_window_rect(const DpiCalls& calls, RECT& rect, DWORD style, DWORD ex_style, UINT dpi) {
  if (calls.adjust_window_rect_for_dpi != nullptr) {
    // The rectangle goes in as the client area and comes out as the outer one. FALSE says the
    // window has no menu bar. An empty rectangle thus yields the frame's thickness alone, as
    // WM_DPICHANGED uses it.
    return calls.adjust_window_rect_for_dpi(&rect, style, FALSE, ex_style, dpi) != FALSE;
  }
  return ::AdjustWindowRectEx(&rect, style, FALSE, ex_style) != FALSE;
}

UINT monitor_dpi(const DpiCalls& calls, HMONITOR monitor) {
  UINT x = 0;
  UINT y = 0;
  // Windows gives the same value for both axes, so x alone is returned.
  if (calls.dpi_for_monitor != nullptr && SUCCEEDED(calls.dpi_for_monitor(monitor, kEffectiveDpi, &x, &y)) && x > 0) {
    return x;
  }
  return screen_dpi();
}

std::string dpi_awareness_text(const DpiCalls& calls) {
  if (calls.thread_awareness_context == nullptr || calls.awareness_from_context == nullptr) {
    return "DPI del sistema (Windows sin DPI por monitor)";
  }
  const DPI_AWARENESS_CONTEXT awareness = calls.thread_awareness_context();
  // Version 2 is asked for first: its awareness level is also "per monitor", so the test of the
  // level below could not tell the two apart.
  if (calls.contexts_equal != nullptr &&
      calls.contexts_equal(awareness, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != FALSE) {
    return "DPI por monitor (v2)";
  }
  const DPI_AWARENESS level = calls.awareness_from_context(awareness);
  if (level == DPI_AWARENESS_PER_MONITOR_AWARE) return "DPI por monitor";
  // The number is the enumeration's value: a system-aware thread, level 1, reads "DPI 1, no por
  // monitor".
  return "DPI " + std::to_string(static_cast<int>(level)) + ", no por monitor";
}

}  // namespace quorblend::shell
