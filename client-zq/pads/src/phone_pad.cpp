/*
 * Turns the phone's state reports into a virtual pad: a report stamps the slot's heartbeat, plugs
 * a pad if the slot holds none, and feeds it. A watchdog thread reads that heartbeat and empties
 * the slot after a silence, so the next report plugs again. The pad sits in a shared cell that the
 * report path, the watchdog and the streaming thread empty by an exchange under its lock, so a pad
 * is released by just one of them. Presence, kind and rumble go back to the phone as key=value
 * lines.
 */
#include "zq/pads/phone_pad.hpp"

#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "core/hex.hpp"
#include "platform/threads.hpp"
#include "zq/core/config.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::zq {
namespace {

using pads::PadState;
namespace pb = pads::pad_button;

using Heartbeat = platform::Guarded<std::optional<std::chrono::nanoseconds>>;

// The scale starts at the first call, whose instant the static keeps for the later ones.
std::chrono::nanoseconds process_start_instant() {
  static const std::chrono::nanoseconds start = platform::system_steady_clock().now();
  return start;
}

std::chrono::nanoseconds now_of(const PhonePadHandles& h) {
  return h.clock ? h.clock->now() : platform::system_steady_clock().now();
}

std::string keyed(std::string_view base, std::uint8_t index) {
  return index == 0 ? std::string(base) : std::string(base) + "." + std::to_string(index);
}

// Leaves the cell empty under its lock, so a second taker gets nothing. The caller releases the
// pad after the lock is gone. A poisoned cell counts as empty.
std::optional<pads::PadTarget> take_target(const pads::SharedPadTarget& shared) {
  auto slot = shared->target.lock();
  if (slot.poisoned()) return std::nullopt;
  return std::exchange(*slot, std::nullopt);
}

// Checks the heartbeat once a period: with 500 ms and a limit of 4 s, a silent pad goes about 4 to
// 4.5 s after its last report. The cell is held weakly, so this thread does not keep it alive and
// returns once it is gone.
void run_pad_watchdog(std::shared_ptr<PadWatchdogStop> stop, std::weak_ptr<pads::SharedPadCell> target,
                      std::shared_ptr<Heartbeat> heartbeat, std::uint8_t index, const platform::SteadyClock* clock,
                      std::chrono::milliseconds period) {
  platform::set_current_thread_name("quorblend-pad-watchdog");
  for (;;) {
    {
      // A pause that the slot's end cuts short.
      std::unique_lock lock(stop->mutex);
      if (stop->wake.wait_for(lock, period, [&] { return stop->stopped; })) return;
    }
    std::optional<std::chrono::nanoseconds> last;
    {
      auto hb = heartbeat->lock();
      if (!hb.poisoned()) last = *hb;
    }
    if (!last) continue;
    const auto now = clock ? clock->now() : platform::system_steady_clock().now();
    if (now - *last < std::chrono::seconds(4)) continue;
    auto shared = target.lock();
    if (!shared) return;
    auto taken = take_target(shared);
    // The cell is already empty, from an earlier silence or because a stream took the pad. The
    // loop goes on, since a later report may fill it again.
    if (!taken) continue;
    pads::release_pad_target(std::move(*taken));
    platform::log_message(phone_pad_name(index) + ": sin señal; se retira de Windows (se vuelve a poner solo si reaparece)");
    queue_text_for_phone(phone_pad_presence_key(index) + "=0");
    // The pad that asked for the rumble is gone, so the phone's motors are set to zero here.
    queue_text_for_phone(phone_pad_rumble_key(index) + "=0,0");
  }
}

// Plugs the slot's pad; the presentation text, or the failure text with present_failed set.
std::string present(PadSlot& slot, PhonePadHandles& handles) {
  const bool ds4 = load_user_config().host_pad_kind == 1;
  auto plugged = pads::plug_pad_target(ds4);
  const std::string name = phone_pad_name(slot.index);
  if (!plugged) {
    // Stays set for the slot's life: drive_phone_pad then returns early, so a failed plug is not
    // tried again on each report.
    slot.present_failed = true;
    return name + ": no se ha podido presentar en Windows — " + plugged.error().text();
  }
  auto forward = std::make_shared<PhoneRumbleForward>();
  forward->key = phone_pad_rumble_key(slot.index);
  const platform::SteadyClock* clock = handles.clock;
  const bool rumble = pads::start_rumble_back(
      *plugged, pads::RumbleSink{[forward, clock](std::uint8_t large, std::uint8_t small) {
                                   forward_rumble_to_phone(*forward, large, small,
                                                           clock ? clock->now() : platform::system_steady_clock().now());
                                 },
                                 {}});
  {
    auto t = slot.target->target.lock();
    // An exchange, so that a pad still in the cell is released and not lost.
    if (!t.poisoned()) pads::release_pad_target_if_any(std::exchange(*t, std::move(*plugged)));
  }
  // Only pad 0 drives the mouse. Its thread is made anew when the share is gone or no longer
  // running, as when the streaming thread has stopped it.
  if (slot.index == 0 && (!slot.mouse || !slot.mouse->running.load())) {
    slot.mouse_thread = pads::spawn_pad_mouse("mando del móvil", handles.mouse_clock);
    slot.mouse = slot.mouse_thread->share();
  }
  {
    auto registry = phone_pad_registry().lock();
    if (!registry.poisoned()) {
      const pads::SharedPadCell* mine = slot.target.get();
      // Drops the entries whose cell has died and this slot's own earlier one, so a replug leaves
      // a single entry for the slot.
      std::erase_if(*registry, [mine](const PhonePadEntry& e) {
        auto t = e.target.lock();
        return !t || t.get() == mine;
      });
      registry->push_back(PhonePadEntry{slot.target, slot.index == 0 ? std::weak_ptr(slot.mouse)
                                                                     : std::weak_ptr<pads::PadMouseShare>()});
    }
  }
  // Started once for the slot, not once for each pad: the same thread watches the pads plugged
  // later.
  if (!slot.watchdog) {
    slot.watchdog = std::make_shared<PadWatchdogStop>();
    try {
      slot.watchdog_thread = std::jthread(run_pad_watchdog, slot.watchdog, std::weak_ptr(slot.target), slot.heartbeat,
                                          slot.index, handles.clock, handles.watchdog_period);
    } catch (const std::system_error&) {
      // The pad works without its watchdog.
    }
  }
  queue_text_for_phone(phone_pad_kind_key(slot.index) + "=" + (ds4 ? "playstation" : "xbox"));
  return name + ": presentado en Windows como mando de " + (ds4 ? "PlayStation" : "Xbox") + "; ya lo ven los juegos" +
         (rumble ? "" : " (sin vibración: el sistema no la deja escuchar)");
}

}  // namespace

std::string phone_pad_name(std::uint8_t index) {
  return index == 0 ? "mando del móvil" : "mando " + std::to_string(index + 1) + " del móvil";
}
std::string phone_pad_presence_key(std::uint8_t index) { return keyed("pad.virtual", index); }
std::string phone_pad_rumble_key(std::uint8_t index) { return keyed("rumble", index); }
std::string phone_pad_kind_key(std::uint8_t index) { return keyed("pad.type", index); }

std::atomic<std::uint64_t>& phone_pad_last_report_ms() {
  static std::atomic<std::uint64_t> ms{0};
  return ms;
}

bool pad_slot_active(PadSlot& slot) {
  auto t = slot.target->target.lock();
  return !t.poisoned() && t->has_value();
}

void queue_presence_line(PadSlot& slot) {
  queue_text_for_phone(phone_pad_presence_key(slot.index) + (pad_slot_active(slot) ? "=1" : "=0"));
}

std::uint64_t phone_pad_clock_ms() {
  const auto since = platform::system_steady_clock().now() - process_start_instant();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // 0 means "never" in phone_pad_last_report_ms, so a reading within the first millisecond becomes
  // 1.
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> drive_phone_pad(PadSlot& slot, const PadState& state, PhonePadHandles& handles) {
  // Stamped ahead of the early returns, so a report counts even when its pad could not be plugged
  // or a stream carries it.
  phone_pad_last_report_ms().exchange(phone_pad_clock_ms());
  if (slot.present_failed) return std::nullopt;
  const auto now = now_of(handles);
  {
    auto hb = slot.heartbeat->lock();
    // Refreshed before the plug below: after a silence the old stamp would let the watchdog
    // withdraw the new pad at once.
    if (!hb.poisoned()) *hb = now;
  }
  if (phone_pad_in_stream()) {
    // The withdrawal belongs to the first report under the stream; the following ones end here.
    if (slot.in_stream) return std::nullopt;
    slot.in_stream = true;
    auto taken = take_target(slot.target);
    const bool withdrew = taken.has_value();
    pads::release_pad_target_if_any(std::move(taken));
    if (auto m = std::exchange(slot.mouse, nullptr)) {
      // The neutral input replaces the last one, so no held stick or button is left in the share.
      pads::store_latest_pad_state(*m, pads::PadMouseInput{});
      pads::stop_pad_mouse(*m);
    }
    slot.mouse_thread.reset();
    queue_text_for_phone(phone_pad_presence_key(slot.index) + "=0");
    // The streaming thread may have emptied the cell first; the "=0" line has still gone out, but
    // there is nothing to log.
    if (!withdrew) return std::nullopt;
    return phone_pad_name(slot.index) +
           ": retirado de Windows mientras la transmisión lleva este mando (si no, habría dos mandos y el juego "
           "leería este, que va a saltos)";
  }
  if (std::exchange(slot.in_stream, false)) {
    platform::log_message(phone_pad_name(slot.index) + ": la transmisión ya no lleva el mando; vuelve a ir por el enlace");
  }
  std::optional<std::string> text;
  if (!pad_slot_active(slot)) {
    text = present(slot, handles);
    if (slot.present_failed) return text;
  }

  // Feeding.
  bool mouse_on = false;
  if (slot.mouse) {
    pads::store_latest_pad_state(*slot.mouse, pads::pad_mouse_input_from_state(state));
    mouse_on = slot.mouse->mode_on.load();
  }
  const bool back = state.buttons & pb::kBack;
  // Back is held out of the report until its length is known.
  std::uint16_t buttons = state.buttons & ~pb::kBack;
  bool tap = false;
  if (back) {
    if (!slot.back_since) {
      slot.back_since = now;
      slot.back_became_guide = false;
    }
    // Counted from the report that first showed Back: at 599 ms nothing is sent for it yet, at 600
    // ms Guide goes down and stays down until Back is let go.
    if (slot.back_became_guide || now - *slot.back_since >= std::chrono::milliseconds(600)) {
      slot.back_became_guide = true;
      buttons |= pb::kGuide;
    }
  } else if (slot.back_since) {
    // A release before the press became Guide is a short press.
    tap = !slot.back_became_guide;
    slot.back_since.reset();
    slot.back_became_guide = false;
  }
  {
    auto t = slot.target->target.lock();
    if (!t.poisoned() && *t) {
      if (mouse_on) {
        // In mouse mode the games see a pad at rest.
        pads::submit_pad_state(**t, PadState{});
      } else {
        PadState sent = state;
        sent.buttons = tap ? static_cast<std::uint16_t>(buttons | pb::kBack) : buttons;
        pads::submit_pad_state(**t, sent);
        // A short press is known only at its release, so Back goes out pressed and then released
        // in two reports.
        if (tap) {
          sent.buttons = buttons;
          pads::submit_pad_state(**t, sent);
        }
      }
    }
  }
  // Takes the phone's raw state: the pad tester and the activity test see Back as pressed and
  // ignore mouse mode.
  pads::update_gip_from_pad(slot.gip, state);
  const auto magnitude = [](std::int16_t v) { return v == -32768 ? 32767 : std::abs(static_cast<int>(v)); };
  const bool active = slot.gip.buttons != 0 || slot.gip.left_trigger > 120 || slot.gip.right_trigger > 120 ||
                      magnitude(state.lx) > 6000 || magnitude(state.ly) > 6000 || magnitude(state.rx) > 6000 ||
                      magnitude(state.ry) > 6000;
  // At most one stamp a second, however fast the reports come.
  if (active && (!slot.last_activity || now - *slot.last_activity >= std::chrono::seconds(1))) {
    slot.last_activity = now;
    if (handles.activity_stamp) handles.activity_stamp->store(host::unix_now_secs());
  }
  if (slot.index == 0 && ui_on_view().load() && handles.ui &&
      (!slot.last_ui_publish || now - *slot.last_ui_publish >= std::chrono::milliseconds(33))) {
    slot.last_ui_publish = now;
    publish_pad_event(*handles.ui, pads::gip_state_json(slot.gip));
  }
  return text;
}

// Only asks the threads to stop; the waiting happens when the slot's members are destroyed. A
// second call finds the cell empty and releases nothing.
void drop_pad_slot(PadSlot& slot) {
  if (slot.mouse) pads::stop_pad_mouse(*slot.mouse);
  if (slot.watchdog) {
    {
      // The flag changes under the mutex, so the watchdog cannot miss it between its test and its
      // wait.
      std::lock_guard lock(slot.watchdog->mutex);
      slot.watchdog->stopped = true;
    }
    slot.watchdog->wake.notify_all();
  }
  pads::release_pad_target_if_any(take_target(slot.target));
}

PadSlot::~PadSlot() { drop_pad_slot(*this); }

void forward_rumble_to_phone(PhoneRumbleForward& f, std::uint8_t large, std::uint8_t small, std::chrono::nanoseconds now) {
  // The state begins at 0,0, so a first request for no rumble sends nothing.
  if (large == f.last_large && small == f.last_small) return;
  f.last_large = large;
  f.last_small = small;
  queue_state_for_phone(make_text_record(f.key + "=" + std::to_string(large) + "," + std::to_string(small)));
  if (f.logged) return;
  f.max_large = std::max(f.max_large, large);
  f.max_small = std::max(f.max_small, small);
  ++f.changes;
  if (!f.first_change) f.first_change = now;
  // Tested on changes alone: the statistics come with the first change that is 10 s or more after
  // the first one. Later changes still go to the phone but are no longer counted.
  if (now - *f.first_change >= std::chrono::seconds(10)) {
    f.logged = true;
    platform::log_message("vibración: Windows la ha pedido " + std::to_string(f.changes) + " veces en 10 s; fuerza máxima " +
                          std::to_string(f.max_large) + "/255 (motor grande) y " + std::to_string(f.max_small) +
                          "/255 (pequeño). Todo se ha mandado al móvil.");
  }
}

}  // namespace quorblend::zq
