// A program that holds Quorblend's quit window but does not quit when asked: the installer's bounded
// wait and its log line. Writes its argument (a file) once the window exists, then runs until killed.
//   stuck_program.exe READY_FILE
#include <windows.h>

#include <cstdio>

namespace {

LRESULT CALLBACK stubborn(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) return 0;  // asked to quit, and staying
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = stubborn;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"QuorblendTray";
  if (RegisterClassExW(&cls) == 0) return 1;
  if (CreateWindowExW(0, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, cls.hInstance, nullptr) == nullptr) {
    return 1;
  }
  if (FILE* ready = _wfopen(argv[1], L"w")) {
    std::fputs("ready\n", ready);
    std::fclose(ready);
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
