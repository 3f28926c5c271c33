// A small program the Windows app tests start: "window" opens a visible window and ends with code 7 when
// asked to close; "stubborn" opens one that ignores WM_CLOSE; "sleep <ms> <code>" waits and exits;
// "spawn <ms>" starts "sleep <ms> 0" of itself and exits at once.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool g_stubborn = false;

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    if (g_stubborn) return 0;
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(7);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int run_window() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QbAppsTestChild";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"qb child", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) return 90;
  ShowWindow(hwnd, SW_SHOW);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "window" || mode == "stubborn") {
    g_stubborn = mode == "stubborn";
    return run_window();
  }
  if (mode == "sleep" && argc > 3) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return std::atoi(argv[3]);
  }
  if (mode == "spawn" && argc > 2) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + std::wstring(argv[2], argv[2] + std::strlen(argv[2])) + L" 0";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 91;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
  }
  return 2;
}
