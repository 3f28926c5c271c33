// The phone's pointer and keyboard events on their way into Windows: what the owner's settings and the
// streaming client's rights let through, the conversion into the injector's events, and the phone's
// encoder wish for a running stream.

#include <mutex>

#include "stream_host/session/session_services.hpp"
#include "stream_input/injector.hpp"
#include "zq/host_service/host_service.hpp"
#include "runtime_internal.hpp"
#include "zq/core/log.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/runtime/runtime.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

// One copy for the whole process, shared by all callers, so the mutex guards every field. An empty
// read_at means never read, or reset. The two true defaults are never handed out, because the
// first call reads the settings before using them.
struct AllowanceCache {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> read_at;
  bool mouse = true;
  bool keyboard = true;
};

AllowanceCache& allowance_cache() {
  static AllowanceCache cache;
  return cache;
}

}  // namespace

InputAllowance phone_input_allowance() {
  AllowanceCache& cache = allowance_cache();
  std::lock_guard lock(cache.mutex);
  // The steady clock keeps the 2 s age right when the PC's wall clock is set forward or back.
  const auto now = std::chrono::steady_clock::now();
  // The file is read at most every 2 s, however many events arrive.
  if (!cache.read_at || now - *cache.read_at >= 2s) {
    // The settings are loaded with the lock held, so callers arriving together wait for one read
    // instead of each doing their own. The time is stamped last: if loading throws, the next call
    // tries again.
    const UserConfig config = load_user_config();
    cache.mouse = config.host_input_mouse;
    cache.keyboard = config.host_input_keyboard;
    cache.read_at = now;
  }
  const std::uint8_t mode = host::streaming_input_scope();
  const std::optional<host::Permissions> permissions = host::streaming_client_permissions();
  // These two scopes refuse pointer and keyboard whatever the owner's settings and the client's
  // rights say.
  if (mode == 0 || mode == 1) return {false, false};
  InputAllowance out{cache.mouse, cache.keyboard};
  // The client's rights can only narrow the owner's settings: mouse on in the settings and off in
  // the rights gives no pointer, and a setting that is off stays off. With no permissions the
  // settings decide alone.
  if (permissions) {
    out.pointer = out.pointer && permissions->mouse;
    out.keyboard = out.keyboard && permissions->keyboard;
  }
  return out;
}

// Makes the next phone_input_allowance call read the settings at once, instead of answering from a
// copy up to 2 s old.
void reset_input_allowance_cache() {
  AllowanceCache& cache = allowance_cache();
  std::lock_guard lock(cache.mutex);
  cache.read_at.reset();
}

// Nothing comes back both for input that is not allowed and for kinds that have no injector event
// here; dispatch_input drops either without telling them apart.
std::optional<ConvertedInput> convert_phone_input(const link::PhoneInputEvent& event, InputAllowance allowance) {
  // The sequence number travels with the converted event because the input gate needs it when the
  // event is admitted.
  auto make = [&](input::InputEvent e) { return ConvertedInput{e, event.value, event.input_seq}; };
  if (const auto* m = std::get_if<link::input::PointerMove>(&event.input)) {
    if (!allowance.pointer) return std::nullopt;
    return make(input::RelativeMove{m->dx, m->dy});
  }
  if (const auto* b = std::get_if<link::input::MouseButton>(&event.input)) {
    // The phone counts buttons from 1 and the injector's ids from 0, so 1 becomes 0 and 5 becomes
    // 4. The range is checked first, since 0 would turn into -1 in the cast.
    if (!allowance.pointer || b->button < 1 || b->button > 5) return std::nullopt;
    return make(input::MouseButton{static_cast<input::MouseButtonId>(b->button - 1), b->pressed});
  }
  if (const auto* w = std::get_if<link::input::Wheel>(&event.input)) {
    if (!allowance.pointer) return std::nullopt;
    return make(input::Wheel{w->vertical, w->horizontal});
  }
  if (const auto* k = std::get_if<link::input::Key>(&event.input)) {
    if (!allowance.keyboard) return std::nullopt;
    return make(input::KeyByVirtualKey{k->pressed, k->virtual_key});
  }
  if (const auto* a = std::get_if<link::input::PointerAbsolute>(&event.input)) {
    if (!allowance.pointer) return std::nullopt;
    return make(input::NormalisedMove{a->x, a->y});
  }
  return std::nullopt;
}

// Injects what the gate has gathered, in queue order, with the pending relative move appended
// last. A pending move of 0, 0 makes no event, yet its flag is cleared all the same.
void flush_pending_input(input::PhoneInputGate& gate, input::Injector& injector) {
  if (gate.move_pending && (gate.pending_dx != 0 || gate.pending_dy != 0)) {
    gate.queue.push_back(input::RelativeMove{gate.pending_dx, gate.pending_dy});
  }
  gate.move_pending = false;
  gate.pending_dx = gate.pending_dy = 0;
  std::vector<input::InputEvent> taken;
  // The swap empties the gate before anything is injected, so no event can be sent twice.
  taken.swap(gate.queue);
  for (const auto& e : taken) injector.inject_input(e);
}

// The first pad keeps the bare key and the others get a suffix: "pad" with index 2 gives "pad.2".
std::string pad_status_key(std::string_view base, std::uint8_t index) {
  if (index == 0) return std::string(base);
  return std::string(base) + "." + std::to_string(index);
}

// True means the event was an encoder request, delivered or not, and the caller must stop there.
// With no running host, or a refused send, only the log line tells the difference.
bool describe_encoder_request(const link::PhoneInputEvent& event, UiBus& bus) {
  const auto* tuning = std::get_if<link::input::EncoderTuning>(&event.input);
  if (!tuning) return false;
  bool delivered = false;
  if (auto host = bus.host->running_host.current()) {
    encode::EncoderTuning t;
    t.preset = tuning->preset;
    t.two_pass = tuning->passes;
    t.aq = tuning->adaptive_quantisation;
    t.vbv_percent = tuning->vbv_percent;
    t.min_qp = tuning->min_qp;
    delivered = host->commands.send(host::HostCommand{host::host_command::EncoderTuningRequest{t}});
  }
  std::vector<std::string> parts;
  // Zero fields are left out of the log but were sent to the host as they are. Preset 4, zone
  // value 2 and the rest 0 reads "preset P4 · reparto por zonas sí · sin suelo"; the last part is
  // always present, so the text is never empty.
  if (tuning->preset) parts.push_back("preset P" + std::to_string(tuning->preset));
  if (tuning->passes) parts.push_back("pasadas " + std::to_string(tuning->passes));
  if (tuning->adaptive_quantisation) {
    parts.push_back(std::string("reparto por zonas ") + (tuning->adaptive_quantisation == 2 ? "sí" : "no"));
  }
  if (tuning->vbv_percent) parts.push_back("holgura " + std::to_string(tuning->vbv_percent) + " %");
  parts.push_back(tuning->min_qp ? "suelo " + std::to_string(tuning->min_qp) : std::string("sin suelo"));
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " · ") + p;
  log_message("codificador: el móvil pide " + joined + (delivered ? "" : " — sin sesión de vídeo"));
  return true;
}

// Fills every slot, which drive_pad_slot relies on: it dereferences the slot without a null check.
PadSlots new_pad_slots() {
  PadSlots slots;
  for (std::uint8_t i = 0; i < slots.size(); ++i) slots[i] = std::make_unique<PadSlot>(i);
  return slots;
}

PhonePadHandles phone_pad_handles(const RuntimeHandles& handles) {
  PhonePadHandles out;
  out.ui = handles.bus;
  out.activity_stamp = pad_activity_stamp();
  return out;
}

asio::awaitable<void> drive_pad_slot(PadSlots& slots, PhonePadHandles& handles, const link::input::Pad& pad,
                                     BlockingPool* blocking) {
  // The slot number comes from the phone, so it is checked before it indexes the array; a number
  // of 4 or more is dropped.
  if (pad.slot >= slots.size()) co_return;
  PadSlot& slot = *slots[pad.slot];
  const pads::PadState state{pad.state.buttons, pad.state.left_trigger, pad.state.right_trigger,
                             pad.state.left_x,  pad.state.left_y,       pad.state.right_x,
                             pad.state.right_y};
  std::optional<std::string> text;
  // Plugging a pad can take the bus a couple of seconds: never on the runtime's workers. Feeding a
  // plugged pad is one short request and stays here.
  if (blocking && !slot.present_failed && !pad_slot_active(slot)) {
    // The state is copied into the task, but the slot and the handles are captured by reference
    // and must outlive it.
    auto drive = [&slot, state, &handles] { return drive_phone_pad(slot, state, handles); };
    text = co_await blocking->run(drive);
  } else {
    text = drive_phone_pad(slot, state, handles);
  }
  // No text means there is nothing to report, so the presence line is not queued either.
  if (!text) co_return;
  log_message(*text);
  queue_presence_line(slot);
}

}  // namespace quorblend::zq
