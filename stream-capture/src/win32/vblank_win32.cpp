#include <windows.h>
#include <dxgi1_2.h>

#include <thread>

#include "platform/com_ptr.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "stream_capture/vblank.hpp"

namespace quorblend::capture {
namespace {

using platform::ComPtr;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void run_vblank_clock(const std::string& name, const std::shared_ptr<VblankShared>& shared) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), factory.put_void()))) return;
  ComPtr<IDXGIOutput> found;
  for (UINT a = 0; !found; ++a) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(a, adapter.put())) || !adapter) break;
    for (UINT o = 0;; ++o) {
      ComPtr<IDXGIOutput> out;
      if (FAILED(adapter->EnumOutputs(o, out.put())) || !out) break;
      DXGI_OUTPUT_DESC d{};
      if (FAILED(out->GetDesc(&d))) continue;
      d.DeviceName[31] = 0;
      auto utf8 = platform::from_wide_nul(d.DeviceName);
      if (utf8 && *utf8 == name) {
        found = std::move(out);
        break;
      }
    }
  }
  if (!found) return;
  while (!shared->stop) {
    if (FAILED(found->WaitForVBlank())) break;
    shared->record(now_ns());
  }
}

}  // namespace

void set_sim_vblank_period(std::chrono::nanoseconds) {}

VblankClock spawn_vblank_clock(const std::string& output_name) {
  VblankClock clock;
  clock.output_name = output_name;
  try {
    std::thread([name = output_name, shared = clock.shared] {
      platform::set_current_thread_name("quorblend-vblank");
      run_vblank_clock(name, shared);
    }).detach();
  } catch (const std::system_error&) {
  }
  return clock;
}

}  // namespace quorblend::capture
