/*
 * Records the instants of one monitor's vertical blanks for the holder of the returned clock.
 * spawn_vblank_clock() starts a detached thread that finds the output by its device name, then
 * waits for blank after blank and writes each instant to the shared state. The thread ends when
 * stop is set, a wait fails or no output matches.
 */
#include <windows.h>
#include <dxgi1_2.h>

#include <thread>

#include "platform/com_ptr.hpp"
#include "dxgi_walk.hpp"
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
  std::vector<win32::DxgiAdapterEntry> adapters;
  if (FAILED(win32::walk_dxgi(adapters))) return;
  ComPtr<IDXGIOutput> found;
  for (auto& adapter : adapters) {
    for (auto& out : adapter.outputs) {
      if (found || FAILED(out.desc_result)) continue;
      // The conversion below relies on a terminator within the 32 characters.
      out.desc.DeviceName[31] = 0;
      auto utf8 = platform::from_wide_nul(out.desc.DeviceName);
      if (utf8 && *utf8 == name) found = std::move(out.output);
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
    // The thread holds its own reference to the shared state, so it may outlive the clock.
    std::thread([name = output_name, shared = clock.shared] {
      platform::set_current_thread_name("quorblend-vblank");
      run_vblank_clock(name, shared);
    }).detach();
  } catch (const std::system_error&) {
  }
  return clock;
}

}  // namespace quorblend::capture
