// A stand-in for the WebView2 runtime's client DLL (EmbeddedBrowserWebView.dll), for the Wine test that
// the program finds a runtime folder named by the registry: its entry writes what it was called with to
// "<this DLL>.calls" and answers the environment handler with "not implemented" before it returns, as a
// runtime that cannot run on this PC would.
#include <windows.h>
// After windows.h:
#include <unknwn.h>

#include <cstdio>
#include <string>

// Outside the anonymous namespace: GCC takes a class there to have no implementations but the ones in
// this file (none), and turns the call through it into a jump to nowhere.
struct EnvironmentHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, IUnknown* environment) = 0;
};

namespace {

HMODULE self() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&self), &module);
  return module;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    EnvironmentHandler* handler) {
  wchar_t path[MAX_PATH + 8]{};
  const DWORD n = ::GetModuleFileNameW(self(), path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    const std::wstring file = std::wstring(path, n) + L".calls";
    if (FILE* f = _wfopen(file.c_str(), L"ab")) {
      std::fprintf(f, "check=%d type=%d options=%d handler=%d data=%ls\n", check_running_instance ? 1 : 0,
                   runtime_type, options != nullptr ? 1 : 0, handler != nullptr ? 1 : 0,
                   user_data_folder ? user_data_folder : L"(none)");
      std::fclose(f);
    }
  }
  if (handler == nullptr) return E_POINTER;
  (void)handler->Invoke(E_NOTIMPL, nullptr);
  return S_OK;
}
