#pragma once
// A function of a loaded module by name, typed (Windows builds only): for calls that a Windows version
// may lack, so the program still starts where they are missing.

#include <windows.h>

namespace quorblend::platform {

// Null when the module or the name is missing.
template <class Fn>
Fn proc_address(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // Through void*: a cast from FARPROC straight to another function type draws -Wcast-function-type.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace quorblend::platform
