/*
 * Consumes the streaming clients' pad events on one thread and keeps four slots of virtual pads
 * from them. An arrival plugs a pad and wires its rumble and light back as host commands; states,
 * motion, touch and battery feed the pad in the event's slot; a removal or the channel's end
 * withdraws it. The slots belong to that thread and need no lock. The phone's side meets it
 * through the guarded registry and the atomic count, which phone_pad_in_stream reads to decide
 * whether the phone's own pad must give way.
 */
#include "zq/pads/stream_pads.hpp"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "core/hex.hpp"
#include "platform/threads.hpp"
#include "stream_pads/gip_state.hpp"
#include "zq/core/config.hpp"
#include "zq/bus/slots.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::zq {
namespace {

using pads::PadKind;
using pads::PadState;
namespace pb = pads::pad_button;

// Both lie above the low 16 bits that a pad report carries, so the State handler turns them into
// other buttons.
constexpr std::uint32_t kTouchpadBit = 0x100000, kMiscBit = 0x200000;

// Never goes below zero: a plain subtraction at 0 would wrap to a huge count, and
// phone_pad_in_stream would take it for a live pad.
void count_down(std::atomic<std::uint64_t>& n) {
  std::uint64_t v = n.load();
  while (v > 0 && !n.compare_exchange_weak(v, v - 1)) {
  }
}

std::string pad_number(std::uint8_t index) { return std::to_string(index + 1); }

// A slot without a target is free. seen_extended keeps the extended buttons already logged, so
// each is announced once for a pad.
struct StreamSlot {
  std::optional<pads::PadTarget> target;
  PadKind kind = PadKind::None;
  std::uint32_t seen_extended = 0;
  bool back_presses_touchpad = false;
};

class StreamPads {
 public:
  explicit StreamPads(StreamPadsContext& ctx) : ctx_(ctx) {}

  void handle(const host::PadEvent& event) {
    std::visit([this](const auto& e) { on(e); }, event);
  }

  void finish() {
    // Nobody feeds the pad-as-mouse thread any more: it is stopped, not left running to the end of
    // the process.
    if (mouse_) pads::stop_pad_mouse(*mouse_);
    mouse_.reset();
    mouse_thread_.reset();
    for (StreamSlot& s : slots_) {
      pads::release_pad_target_if_any(std::exchange(s.target, std::nullopt));
      s.kind = PadKind::None;
    }
    // The thread's pads are all gone: none is being carried for the phone any more.
    streaming_pad_count().store(0);
  }

 private:
  // An index above 3 gives null, and the handlers drop such an event.
  StreamSlot* slot_for(std::uint8_t index) { return index < 4 ? &slots_[index] : nullptr; }

  void on(const host::pad_event::Arrival& a) {
    StreamSlot* s = slot_for(a.slot);
    // A slot that still holds a pad keeps it; a removal must come before another arrival counts.
    if (!s || s->target) return;
    const UserConfig user = load_user_config();
    bool ds4;
    if (a.type == 1) {
      ds4 = false;
    } else if (a.type == 2) {
      ds4 = true;
    } else {
      // Here the type settles nothing, so the capabilities do: 0x08, 0x10 or 0x20 gives a
      // DualShock 4. With 0x03 the mask leaves 0; type 0 then follows the user's setting, and the
      // others become an Xbox 360.
      ds4 = (a.capabilities & 0x38) != 0 || (a.type == 0 && user.host_pad_kind == 1);
    }
    // Only for a DualShock 4 that stands in for a device which is not declared PlayStation and
    // reports no touch panel.
    const bool back_touch = user.host_ds4_back_pad && ds4 && a.type != 2 && !(a.capabilities & 0x08);
    // Counted before the plug, because phone_pad_in_stream is false at zero. The phone's pads can
    // so leave first, and the phone's reports do not plug them again while this pad is being made.
    streaming_pad_count().fetch_add(1);
    if (phone_pad_in_stream()) withdraw_phone_pads();
    auto plugged = pads::plug_pad_target(ds4);
    if (!plugged) {
      // The pad never came to be, so its count is given back; otherwise the phone's pad could stay
      // withdrawn for nothing.
      count_down(streaming_pad_count());
      platform::log_message("mando del streaming " + pad_number(a.slot) + ": no se pudo presentar: " + plugged.error().text());
      return;
    }
    pads::RumbleSink sink;
    host::Sender<host::HostCommand> commands = ctx_.commands;
    const std::uint8_t index = a.slot;
    // Behind a pointer, so that copies of the sink compare against the same last value. It starts
    // at 0,0, so an initial zero request sends nothing.
    auto last = std::make_shared<std::pair<std::uint8_t, std::uint8_t>>(0, 0);
    sink.rumble = [commands, index, last](std::uint8_t large, std::uint8_t small) {
      if (*last == std::pair{large, small}) return;
      *last = {large, small};
      // Times 257 stretches a byte over 16 bits: 0 stays 0, 128 becomes 32896 and 255 becomes
      // 65535.
      commands.send(host::host_command::Rumble{index, static_cast<std::uint16_t>(large * 257),
                                               static_cast<std::uint16_t>(small * 257)});
    };
    if (ds4) {
      sink.light = [commands, index](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        commands.send(host::host_command::Led{index, r, g, b});
      };
    }
    const bool rumble_back = pads::start_rumble_back(*plugged, std::move(sink));
    static constexpr const char* kTypes[] = {"sin declarar", "Xbox", "PlayStation", "Nintendo", "Steam"};
    char caps[8];
    std::snprintf(caps, sizeof caps, "%02x", a.capabilities);
    std::string line = "mando del streaming " + pad_number(a.slot) + ": presentado como " +
                       (ds4 ? "DualShock 4" : "Xbox 360") + " (el aparato dice " + kTypes[a.type <= 4 ? a.type : 0] +
                       ", capacidades 0x" + caps + "); " +
                       (rumble_back ? "la vibración del juego vuelve al aparato" : "sin vibración: el sistema no deja escucharla");
    if (ds4) {
      std::vector<std::string> extras;
      if (a.capabilities & 0x30) extras.push_back("giroscopio/acelerómetro");
      if (a.capabilities & 0x08) extras.push_back("panel táctil");
      if (a.capabilities & 0x40) extras.push_back("batería");
      if (a.capabilities & 0x80) extras.push_back("luz");
      if (!extras.empty()) {
        line += "; con ";
        for (std::size_t i = 0; i < extras.size(); ++i) line += (i ? ", " : "") + extras[i];
        line += " del aparato";
      }
    }
    if (back_touch) line += "; Atrás pulsa también el panel del DualShock 4 (el mando no tiene panel)";
    platform::log_message(line);
    pads::release_pad_target_if_any(std::exchange(s->target, std::move(*plugged)));
    // Only slot 0 drives the mouse, and its thread lasts until that slot's removal or finish.
    if (a.slot == 0 && !mouse_) {
      mouse_thread_ = pads::spawn_pad_mouse("mando del streaming", ctx_.mouse_clock);
      mouse_ = mouse_thread_->share();
    }
    s->kind = ds4 ? PadKind::DualShock4 : PadKind::Xbox360;
    s->seen_extended = 0;
    s->back_presses_touchpad = back_touch;
  }

  // A slot without a pad still gets this far: its states count as activity, and those of slot 0
  // reach the pad tester. Only the submit at the end needs a target.
  void on(const host::pad_event::State& e) {
    StreamSlot* s = slot_for(e.slot);
    if (!s) return;
    const host::PadState& in = e.state;
    // The extended buttons not seen before: with 0x100000 seen and both pressed (0x300000),
    // 0x200000 is left.
    const std::uint32_t fresh = in.buttons & (kTouchpadBit | kMiscBit) & ~s->seen_extended;
    if (fresh) {
      s->seen_extended |= fresh;
      if (s->kind != PadKind::None) {
        const bool ds4 = s->kind == PadKind::DualShock4;
        std::vector<std::string> texts;
        if (fresh & kTouchpadBit) {
          texts.push_back(ds4 ? "el clic del panel táctil (TOUCHPAD) → clic del panel del DualShock 4"
                              : "el clic del panel táctil (TOUCHPAD) → Atrás (View) del Xbox 360, que no tiene panel");
        }
        if (fresh & kMiscBit) {
          texts.push_back(ds4 ? "«varios» (MISC, el Compartir de un mando de Xbox) → clic del panel del DualShock 4"
                              : "«varios» (MISC, el Compartir de un mando de Xbox) → Guía del Xbox 360, que no tiene Compartir");
        }
        // There is at least one text, since fresh is not zero and holds no other bits than the two
        // tested.
        std::string joined = texts[0];
        if (texts.size() > 1) joined += " y " + texts[1];
        platform::log_message("mando del streaming " + pad_number(e.slot) + ": llega por primera vez " + joined);
      }
    }
    const auto magnitude = [](std::int16_t v) { return v == -32768 ? 32767 : std::abs(static_cast<int>(v)); };
    const bool active = in.buttons != 0 || in.left_trigger > 29 || in.right_trigger > 29 || magnitude(in.left_x) > 6000 ||
                        magnitude(in.left_y) > 6000 || magnitude(in.right_x) > 6000 || magnitude(in.right_y) > 6000;
    const auto now = platform::system_steady_clock().now();
    // One stamp time serves the four slots, so several active pads together still store at most
    // once a second.
    if (active && (!last_stamp_ || now - *last_stamp_ >= std::chrono::seconds(1))) {
      if (ctx_.activity_stamp) ctx_.activity_stamp->store(host::unix_now_secs());
      last_stamp_ = now;
    }
    const auto low = static_cast<std::uint16_t>(in.buttons & 0xFFFF);
    const bool misc = in.buttons & kMiscBit;
    const bool touch = in.buttons & kTouchpadBit;
    if (e.slot == 0) {
      PadState plain{low, in.left_trigger, in.right_trigger, in.left_x, in.left_y, in.right_x, in.right_y};
      pads::update_gip_from_pad(gip_, plain);
      gip_.share = misc;
      // Counts each state of slot 0, also those not published, and goes on across removals.
      gip_.n = ++pad0_states_;
      if (ui_on_view().load() && (!last_publish_ || now - *last_publish_ >= std::chrono::milliseconds(33))) {
        if (const auto ui = ctx_.ui.lock()) {
          // Moved only when the bus is still there, so a missing bus does not use up the 33 ms
          // interval.
          last_publish_ = now;
          publish_pad_event(*ui, pads::gip_state_json(gip_));
        }
      }
      if (mouse_) {
        pads::store_latest_pad_state(*mouse_, pads::PadMouseInput{gip_.buttons, in.left_x, in.left_y, in.right_x,
                                                                  in.right_y, in.right_trigger,
                                                                  static_cast<std::uint8_t>(misc ? 1 : 0)});
        // The mode takes the whole state: the game gets a pad at rest, and the mapping below is
        // skipped.
        if (mouse_->mode_on.load()) {
          if (s->target) pads::submit_pad_state(*s->target, PadState{});
          return;
        }
      }
    }
    if (!s->target) return;
    std::uint16_t buttons = low;
    if (s->kind == PadKind::DualShock4) {
      const bool click = touch || misc || (s->back_presses_touchpad && (low & pb::kBack));
      // The click bit is rebuilt from its sources, so one arriving in the low 16 bits alone is
      // cleared. A Back that clicks the panel also stays pressed as Back.
      buttons = click ? (buttons | pb::kTouchpadClick) : (buttons & ~pb::kTouchpadClick);
    } else {
      // The Xbox 360 has no panel: the bit is cleared, and the two extended buttons become Guide
      // and Back.
      buttons &= ~pb::kTouchpadClick;
      if (misc) buttons |= pb::kGuide;
      if (touch) buttons |= pb::kBack;
    }
    pads::submit_pad_state(*s->target,
                           PadState{buttons, in.left_trigger, in.right_trigger, in.left_x, in.left_y, in.right_x, in.right_y});
  }

  void on(const host::pad_event::Removal& r) {
    StreamSlot* s = slot_for(r.slot);
    if (!s) return;
    if (r.slot == 0 && mouse_) {
      pads::stop_pad_mouse(*mouse_);
      mouse_.reset();
      mouse_thread_.reset();
    }
    if (s->target) {
      pads::release_pad_target(std::move(*std::exchange(s->target, std::nullopt)));
      // Lowered after the release, so the phone's reports cannot plug its pad while this one is
      // still on the bus.
      count_down(streaming_pad_count());
      platform::log_message("mando del streaming " + pad_number(r.slot) + ": retirado");
    }
    s->kind = PadKind::None;
    s->seen_extended = 0;
    s->back_presses_touchpad = false;
  }

  // Null without a DualShock 4 in the slot, so motion, touch and battery events for it do nothing.
  pads::Ds4Target* ds4_of(std::uint8_t index) {
    StreamSlot* s = slot_for(index);
    return s && s->target ? s->target->ds4() : nullptr;
  }

  void on(const host::pad_event::Motion& m) {
    if (pads::Ds4Target* d = ds4_of(m.slot)) {
      // Changes only the motion part of the pad's kept report, which is then sent whole.
      pads::scale_ds4_motion(d->report, m.sensor, m.x, m.y, m.z);
      (void)pads::submit_ds4_report(*d);
    }
  }

  void on(const host::pad_event::Touch& t) {
    if (pads::Ds4Target* d = ds4_of(t.slot)) {
      if (pads::track_ds4_touch(d->touch, d->report, t.event_type, t.pointer_id, t.x, t.y)) (void)pads::submit_ds4_report(*d);
    }
  }

  void on(const host::pad_event::Battery& b) {
    if (pads::Ds4Target* d = ds4_of(b.slot)) {
      const std::uint8_t old = d->report[pads::ds4_offset::kBattery];
      const std::uint8_t now = pads::ds4_battery_byte(b.state, b.percentage, old);
      d->report[pads::ds4_offset::kBattery] = now;
      // Clients may repeat the same level; an unchanged byte is not submitted.
      if (now != old) (void)pads::submit_ds4_report(*d);
    }
  }

  // Holds the registry's lock to the end, so present() cannot add an entry halfway. A pad is
  // exchanged out of its cell under the cell's lock, as take_target does, so the phone's side
  // cannot release it too. No presence line is queued here: the phone's next report does that in
  // drive_phone_pad.
  void withdraw_phone_pads() {
    auto registry = phone_pad_registry().lock();
    if (registry.poisoned()) return;
    std::vector<PhonePadEntry> entries = std::move(*registry);
    registry->clear();
    std::size_t withdrawn = 0;
    for (PhonePadEntry& e : entries) {
      if (auto m = e.mouse.lock()) {
        pads::store_latest_pad_state(*m, pads::PadMouseInput{});
        pads::stop_pad_mouse(*m);
      }
      if (auto t = e.target.lock()) {
        auto slot = t->target.lock();
        // Already withdrawn by its own side, so it is not counted.
        if (slot.poisoned() || !*slot) continue;
        std::optional<pads::PadTarget> taken = std::exchange(*slot, std::nullopt);
        pads::release_pad_target_if_any(std::move(taken));
        ++withdrawn;
      }
    }
    if (withdrawn > 0) {
      platform::log_message("mando del móvil: retirado de Windows ANTES de presentar el de la transmisión (" +
                            std::to_string(withdrawn) + "), para que este ocupe su mismo jugador");
    }
  }

  StreamPadsContext& ctx_;
  std::array<StreamSlot, 4> slots_;
  std::shared_ptr<pads::PadMouseShare> mouse_;
  std::unique_ptr<pads::PadMouseThread> mouse_thread_;  // its end waits for the thread
  pads::GipState gip_;
  std::uint64_t pad0_states_ = 0;
  std::optional<std::chrono::nanoseconds> last_stamp_, last_publish_;
};

}  // namespace

std::atomic<bool>& ui_on_view() {
  static std::atomic<bool> on{true};  // no window yet (or none, on the simulated PC): on view
  return on;
}

platform::Guarded<std::vector<PhonePadEntry>>& phone_pad_registry() {
  static platform::Guarded<std::vector<PhonePadEntry>> registry;
  return registry;
}

std::shared_ptr<std::atomic<std::uint64_t>> pad_activity_stamp() {
  static const auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  return stamp;
}

std::atomic<std::uint64_t>& streaming_pad_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

bool phone_pad_in_stream() {
  if (streaming_pad_count().load() == 0) return false;
  const std::optional<IpAddress> client = streaming_client_addr();
  // An unknown client is taken for the phone, so its pad gives way as long as a streaming pad is
  // live.
  if (!client) return true;
  // The phone's address as "host:port"; a bracketed IPv6 literal is accepted too.
  std::string phone = current_server_address();
  // The last colon starts the port, since an IPv6 literal has colons of its own. Without a colon
  // the answer is false.
  const std::size_t colon = phone.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = phone.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  IpAddress ip = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  // The same device may show up as plain IPv4 on one side and as IPv4 mapped into IPv6 on the
  // other; both are reduced to IPv4 before they are compared.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  IpAddress other = *client;
  if (other.is_v6() && other.to_v6().is_v4_mapped()) {
    other = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, other.to_v6());
  }
  if (ip.is_v4() != other.is_v4()) return false;
  return ip == other;
}

void run_stream_pads(StreamPadsContext context) {
  StreamPads pads(context);
  // The channel's receive is asynchronous; a small event loop of this thread's own waits on it.
  boost::asio::io_context io;
  bool open = true;
  while (open) {
    // Events already queued are handled first, without the cost of an asynchronous wait.
    if (auto ready = context.events.try_receive()) {
      pads.handle(*ready);
      continue;
    }
    std::optional<host::PadEvent> next;
    // Bound to io, so the handler runs inside the run() below, on this thread. That keeps its
    // references to next and open valid and needs no lock.
    context.events.async_receive(boost::asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<host::PadEvent> value) {
      if (ec || !value) {
        open = false;
      } else {
        next = std::move(value);
      }
    }));
    // A finished run() leaves the loop stopped; without the restart the next run() would return at
    // once and the receive would not complete.
    io.restart();
    io.run();
    if (next) pads.handle(*next);
  }
  pads.finish();
}

StreamPadsThread start_stream_pads_thread(StreamPadsContext context) {
  StreamPadsThread out;
  auto ended = std::make_shared<std::promise<void>>();
  auto finished = ended->get_future();
  try {
    out.thread = std::thread([ctx = std::move(context), ended]() mutable {
      platform::set_current_thread_name("mandos-streaming");
      run_stream_pads(std::move(ctx));
      // Set after every pad is withdrawn, so an owner that sees the future ready knows the bus is
      // clear of them.
      ended->set_value();
    });
  } catch (const std::system_error& e) {
    out.error = e.what();
    // The thread is not joinable here, so the destructor of this result does nothing.
    return out;
  }
  out.started = true;
  out.ended_future = std::move(finished);
  return out;
}

StreamPadsThread::~StreamPadsThread() {
  if (!thread.joinable()) return;
  if (ended_future.valid() && ended_future.wait_for(end_wait) == std::future_status::ready) {
    // The body has reached its end, so this join is short.
    thread.join();
    return;
  }
  platform::log_message("mando del streaming: su hilo no terminó a tiempo; se deja acabar solo");
  // Destroying a joinable std::thread ends the process, so a late one is let go. It owns its
  // context and its promise, and needs nothing from this object.
  thread.detach();
}

}  // namespace quorblend::zq
