#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/proc_address.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace quorblend::platform {
namespace {

// SetThreadDescription is Windows 10 1607 and later; look it up so older systems (and older loaders)
// still start.
using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <class Fn>
Fn kernel32_proc(const char* name) {
  return proc_address<Fn>(::GetModuleHandleW(L"kernel32.dll"), name);
}

// The name as this thread set it, for a Windows without GetThreadDescription. Kept in a plain array:
// with mingw's thread model a thread-local object that has a destructor is destroyed after its storage
// was freed at the thread's end, so a std::string here freed its buffer a second time whenever a thread
// with a long name ended, corrupting the heap under whatever allocated next.
constexpr std::size_t kNameBytes = 64;
thread_local char t_name[kNameBytes];
thread_local std::size_t t_name_size = 0;

ThreadPriority from_win(int level) {
  if (level >= THREAD_PRIORITY_TIME_CRITICAL) return ThreadPriority::TimeCritical;
  if (level >= THREAD_PRIORITY_HIGHEST) return ThreadPriority::Highest;
  if (level >= THREAD_PRIORITY_ABOVE_NORMAL) return ThreadPriority::AboveNormal;
  return ThreadPriority::Normal;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  t_name_size = std::min(name.size(), kNameBytes);
  std::memcpy(t_name, name.data(), t_name_size);
  static const auto set_description = kernel32_proc<SetDescriptionFn>("SetThreadDescription");
  if (set_description != nullptr) {
    const WideString wide = to_wide_nul(name);
    set_description(::GetCurrentThread(), wide.c_str());
  }
}

std::optional<std::string> current_thread_name() {
  static const auto get_description = kernel32_proc<GetDescriptionFn>("GetThreadDescription");
  if (get_description != nullptr) {
    PWSTR desc = nullptr;
    if (SUCCEEDED(get_description(::GetCurrentThread(), &desc)) && desc != nullptr) {
      auto utf8 = from_wide_nul(desc);
      ::LocalFree(desc);
      if (utf8 && !utf8->empty()) return *utf8;
    }
  }
  if (t_name_size == 0) return std::nullopt;
  return std::string(t_name, t_name_size);
}

ThreadPriority raise_current_thread_priority() {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  return current_thread_priority();
}

ThreadPriority current_thread_priority() { return from_win(::GetThreadPriority(::GetCurrentThread())); }

}  // namespace quorblend::platform
