#pragma once
// The phone's pads as virtual pads: on the first state report of a pad (index 0 to 3) a virtual Xbox
// 360 or DualShock 4 pad is plugged into the pad bus, its rumble goes back to the phone as status
// lines, and every report feeds it. A watchdog withdraws a pad whose phone fell silent for 4 s; a
// short Back press is Back, a long one (600 ms) Guide; while a streaming session carries the phone's
// own pad, the phone's virtual pad is withdrawn.
//
// `drive_phone_pad` runs on the caller's task (the session loop, the pad input task); it may block for
// up to about 2 s while a pad is plugged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "stream_pads/gip_state.hpp"
#include "stream_pads/pad_bus.hpp"
#include "stream_pads/pad_mouse.hpp"

namespace quorblend::zq {

struct UiBus;

// What drive_phone_pad uses of the runtime's handles.
struct PhonePadHandles {
  std::shared_ptr<UiBus> ui;                                   // none: no pad tester events
  std::shared_ptr<std::atomic<std::uint64_t>> activity_stamp;  // Unix seconds of the last pad activity
  const platform::SteadyClock* clock = nullptr;                // none: the system's
  pads::PadMouseClock mouse_clock;                             // the pad-as-mouse thread's clock
  std::chrono::milliseconds watchdog_period{500};              // tests shorten it
};

// A pad watchdog's stop: the slot's end sets it and wakes the watchdog's pause at once. A plain mutex
// and condition variable: the Windows build's library (g++ 12) waits for a stop callback to finish
// through its atomic wait, which can miss its wake-up and leave the slot's end waiting for ever.
struct PadWatchdogStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
};

struct PadSlot {
  explicit PadSlot(std::uint8_t index) : index(index) {}
  PadSlot(const PadSlot&) = delete;
  PadSlot& operator=(const PadSlot&) = delete;
  // Tears the slot down (drop_pad_slot).
  ~PadSlot();

  std::optional<std::chrono::nanoseconds> last_activity;
  std::optional<std::chrono::nanoseconds> last_ui_publish;
  std::optional<std::chrono::nanoseconds> back_since;
  bool back_became_guide = false;
  pads::GipState gip;
  pads::SharedPadTarget target = pads::make_shared_pad_target();
  std::shared_ptr<platform::Guarded<std::optional<std::chrono::nanoseconds>>> heartbeat =
      std::make_shared<platform::Guarded<std::optional<std::chrono::nanoseconds>>>();
  std::shared_ptr<PadWatchdogStop> watchdog;
  std::shared_ptr<pads::PadMouseShare> mouse;
  // The slot's threads: its end stops them and waits for them.
  std::unique_ptr<pads::PadMouseThread> mouse_thread;
  std::jthread watchdog_thread;
  bool present_failed = false;
  bool in_stream = false;
  std::uint8_t index = 0;
};

// Texts and status keys of a pad index.
std::string phone_pad_name(std::uint8_t index);          // "mando del móvil", "mando 2 del móvil", ...
std::string phone_pad_presence_key(std::uint8_t index);  // "pad.virtual", "pad.virtual.1", ...
std::string phone_pad_rumble_key(std::uint8_t index);    // "rumble", "rumble.1", ...
std::string phone_pad_kind_key(std::uint8_t index);      // "pad.type", "pad.type.1", ...

// One pad state report of the phone. The text, when there is one, is for the log; the caller then
// queues the presence line (`queue_presence_line`).
std::optional<std::string> drive_phone_pad(PadSlot& slot, const pads::PadState& state, PhonePadHandles& handles);
// Whether the slot holds a virtual pad now.
bool pad_slot_active(PadSlot& slot);
// "{presence key}=1" while the slot holds a pad, else "=0", queued for the phone.
void queue_presence_line(PadSlot& slot);
// Stops the slot's threads and withdraws its pad (neutral state first).
void drop_pad_slot(PadSlot& slot);

// Milliseconds from the process's start to the last phone pad report; 0 never.
std::atomic<std::uint64_t>& phone_pad_last_report_ms();
// The present reading on the same scale (at least 1).
std::uint64_t phone_pad_clock_ms();

// Rumble back to the phone: the line "{key}={large},{small}" on the outbox, changes only, with the
// one-time statistics line after 10 s.
struct PhoneRumbleForward {
  std::string key;
  std::optional<std::chrono::nanoseconds> first_change;
  std::uint32_t changes = 0;
  std::uint8_t last_large = 0, last_small = 0;
  bool logged = false;
  std::uint8_t max_large = 0, max_small = 0;
};
void forward_rumble_to_phone(PhoneRumbleForward& state, std::uint8_t large, std::uint8_t small,
                             std::chrono::nanoseconds now);

}  // namespace quorblend::zq
