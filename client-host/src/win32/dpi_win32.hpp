#pragma once
// The DPI calls of Windows 8.1 (shcore's GetDpiForMonitor), 10 1607 (GetDpiForWindow,
// AdjustWindowRectExForDpi, the awareness contexts) and 10 1703 (SetProcessDpiAwarenessContext), found
// at run time: an exe that imports them does not load at all on an older Windows, where the manifest's
// own fall-backs then never matter. Each call has the older system's answer when its function is missing.

#include <windows.h>

#include <functional>
#include <string>

namespace quorblend::shell {

using DpiAwarenessContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
using DpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
using ThreadAwarenessFn = DPI_AWARENESS_CONTEXT(WINAPI*)();
using ContextsEqualFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
using AwarenessFromContextFn = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
// shcore's, with MONITOR_DPI_TYPE as its int.
using DpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

// The functions this Windows has; null where it has not.
struct DpiCalls {
  DpiAwarenessContextFn set_process_awareness_context = nullptr;
  DpiForWindowFn dpi_for_window = nullptr;
  AdjustForDpiFn adjust_window_rect_for_dpi = nullptr;
  ThreadAwarenessFn thread_awareness_context = nullptr;
  ContextsEqualFn contexts_equal = nullptr;
  AwarenessFromContextFn awareness_from_context = nullptr;
  DpiForMonitorFn dpi_for_monitor = nullptr;
};

// Finds one function: the module's file name ("user32.dll", "shcore.dll") and the function's name.
using DpiLookup = std::function<void*(const wchar_t* module, const char* name)>;
// The look-up of this process: user32 is loaded already; shcore is loaded from System32 only.
DpiCalls find_dpi_calls(const DpiLookup& lookup);
DpiCalls find_dpi_calls();
// This process's, found once.
const DpiCalls& dpi_calls();

// Per-monitor (v2) awareness for the process, before any window exists; false where it is not offered
// or was set already (by the manifest), which the caller ignores.
bool set_per_monitor_awareness(const DpiCalls& calls);
// The window's DPI; without the call, the screen's (the whole desktop has one DPI there).
UINT window_dpi(const DpiCalls& calls, HWND window);
// AdjustWindowRectExForDpi; without it AdjustWindowRectEx, which uses the system DPI.
bool adjust_window_rect(const DpiCalls& calls, RECT& rect, DWORD style, DWORD ex_style, UINT dpi);
// The monitor's effective DPI; the screen's without shcore.
UINT monitor_dpi(const DpiCalls& calls, HMONITOR monitor);
// For the log: what Windows made of the manifest and the start-up call, after "ventana: ".
std::string dpi_awareness_text(const DpiCalls& calls);

}  // namespace quorblend::shell
