#pragma once
// The streaming clients' pads: the thread "mandos-streaming" turns each client controller that
// arrives (the session's PadEvents) into a virtual pad on the pad bus, feeds it, and sends the games'
// rumble and light back to the running session as host commands. When the streaming client is the
// owner's phone, the phone's own virtual pads are withdrawn first so the streaming pad takes their
// player.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/guarded.hpp"
#include "core/channel.hpp"
#include "stream_host/state/host_command.hpp"
#include "stream_host/session/input_decode.hpp"
#include "stream_pads/pad_bus.hpp"
#include "stream_pads/pad_mouse.hpp"

namespace quorblend::zq {

struct UiBus;

// Set while the program's window is on view; the pad tester's events go out only then.
std::atomic<bool>& ui_on_view();

// The phone's plugged pads, held weakly so that an entry keeps nothing alive.
struct PhonePadEntry {
  pads::WeakPadTarget target;
  std::weak_ptr<pads::PadMouseShare> mouse;
};
platform::Guarded<std::vector<PhonePadEntry>>& phone_pad_registry();

// Unix seconds of the last pad activity, written by the pads (the streaming host reads it).
std::shared_ptr<std::atomic<std::uint64_t>> pad_activity_stamp();

// Streaming pads plugged or being plugged.
std::atomic<std::uint64_t>& streaming_pad_count();

// True when a streaming session carries the phone's own pad: a streaming pad is live and the
// streaming client's address is the phone's (ports aside). A phone address that does not parse counts
// as another device.
bool phone_pad_in_stream();

struct StreamPadsContext {
  host::Receiver<host::PadEvent> events;
  host::Sender<host::HostCommand> commands;
  // None: no pad tester events. Held weakly: the thread can outlive the host that started it, and the
  // bus must go with the program's event loop, never last on this thread.
  std::weak_ptr<UiBus> ui;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_stamp;  // Unix seconds of the last pad activity
  pads::PadMouseClock mouse_clock;                           // the pad-as-mouse thread's clock
};

// The thread body: returns once the event channel is closed and drained, every pad withdrawn.
void run_stream_pads(StreamPadsContext context);

// Starts the thread "mandos-streaming"; false (and the reason) when it could not be made. The thread
// ends once the event channel is closed; the owner's end waits for that (at most `end_wait`, after
// which the thread is left to end by itself, with a log line).
struct StreamPadsThread {
  bool started = false;
  std::string error;
  std::thread thread;
  std::future<void> ended_future;
  std::chrono::milliseconds end_wait{5000};
  StreamPadsThread() = default;
  StreamPadsThread(StreamPadsThread&&) = default;
  StreamPadsThread& operator=(StreamPadsThread&&) = delete;
  ~StreamPadsThread();
};
StreamPadsThread start_stream_pads_thread(StreamPadsContext context);

}  // namespace quorblend::zq
