// One session with one phone server: connect, announce, then listen to what the phone offers and sends
// (its pads, its name, pointer and keyboard, microphone, clipboard, stream wishes) until a device change
// ends it or the link fails. When the phone offers the pad selected in the page, the PC asks for its
// descriptors.

#include <cstdlib>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <thread>

#include "platform/clock.hpp"
#include "pad_session.hpp"
#include "runtime_internal.hpp"
#include "core/hex.hpp"
#include "stream_audio/render.hpp"
#include "stream_input/cursor.hpp"
#include "stream_input/injector.hpp"
#include "stream_input/key_repeat.hpp"
#include "zq/core/log.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "zq/pads/phone_pad.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/pads/usbip_attach.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/core/text.hpp"
#include "zq/host_service/running_host.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::zq {
namespace {

using namespace asio::experimental::awaitable_operators;

// Limits the growth of the pad speed table. Once it is full, pads already listed still get their
// speed updated, but new ids are not added.
constexpr std::size_t kMaxSpeedRows = 32;

// What one session keeps for the phone's input; dropping it stops key repeat, withdraws the phone's
// virtual pads (neutral state first) and closes the microphone.
struct PhoneInputState {
  audio::PhoneMicState mic;
  input::PhoneInputGate gate;
  std::array<std::unique_ptr<PadSlot>, 4> pads = new_pad_slots();
  // Left at its defaults on construction; server_session fills it before any frame is read.
  PhonePadHandles pad_handles;
  std::unique_ptr<input::KeyRepeat> key_repeat;
  // Cleared again when a pad session starts, so the log tells once for input before the pad and
  // once for each attach.
  bool input_logged = false;
  // Stays set for the whole session, so an unencrypted link is logged once and not for every
  // event.
  bool refusal_logged = false;
  PhoneInputWindow window;  // counted while a pad session reads the phone

  PhoneInputState() = default;
  // A copy would run the teardown twice. Deleting the copy also leaves no move, so Session has to
  // be built in place and its address stays valid for the coroutines that hold it by reference.
  PhoneInputState(const PhoneInputState&) = delete;
  PhoneInputState& operator=(const PhoneInputState&) = delete;
  ~PhoneInputState() {
    gate = {};
    if (key_repeat) key_repeat->stop();
    for (auto& slot : pads) slot.reset();
    if (mic.is_open()) audio::close_phone_mic(mic);
  }
};

// The state that the steps of one session hand on to each other by reference. It lives in
// server_session's coroutine frame, so it ends, and its input state is torn down, on every way out
// of that coroutine.
struct Session {
  std::string address;
  RuntimeHandles handles;
  // Replaced as a whole by relink, so a reference to its reader or writer must not be kept past
  // the pad session that uses it.
  ConnectedLink link;
  SelectedPad selected;
  // Labels already shown to the user, kept so that a repeated offer is not logged again.
  std::vector<std::string> offers;
  PhoneInputState input;
  // Empty until offer_loop finds the selected pad; relink overwrites it with the new offer. The
  // descriptor request, the page's details and the claim dereference it and must come after.
  std::optional<link::PadRecord> chosen;
  std::string pc_name;
  bool pad_attached = false;  // a pad session runs: its input task reads the phone

  UiBus& bus() { return *handles.bus; }
  // An injector given in the handles takes precedence over the system's own.
  input::Injector& injector() { return handles.injector ? *handles.injector : input::system_injector(); }
};

// The body must hold at least 34 bytes; both callers ask for 37 before calling.
void note_pad_speed(std::span<const std::uint8_t> body) {
  const std::uint8_t speed = body[33];
  // The speed is filed under the ids last noted from a pad record, not under ids read from this
  // body. Without such ids it is dropped.
  const AttachedPadIds ids = attached_pad_ids();
  if (!ids.present) return;
  pad_kind_table().slot().with([&](std::vector<PadKindEntry>& rows) {
    for (auto& row : rows) {
      // A pad reported again overwrites its own row, so one id pair never takes two.
      if (row.vendor_id == ids.vendor_id && row.product_id == ids.product_id) {
        row.kind = speed;
        return;
      }
    }
    if (rows.size() < kMaxSpeedRows) rows.push_back({ids.vendor_id, ids.product_id, speed});
  });
}

// A click from the phone while the pad is attached: once Windows had time to change the pointer, the
// phone's panel learns whether a text field is under it. On the runtime's pool, whose stop waits for it
// (without a pool, here).
void start_keyboard_check(BlockingPool* pool) {
  // The task captures nothing from the session, so it may still be waiting when the session is
  // gone.
  auto check = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    send_keyboard_check(panel_line_slot());
  };
  if (pool) {
    pool->post(check);
  } else {
    check();
  }
}

// Sends one phone event down a single path: stream wish, encoder wish, clipboard, pad, and last
// pointer or keyboard. Each of the first four returns when it has handled its kind, so only the
// rest reaches the conversion, the gate and the injector. The raw body is passed along for a byte
// that the parsed event does not give.
asio::awaitable<void> dispatch_input(Session& s, const link::PhoneInputEvent& event, std::span<const std::uint8_t> body) {
  if (const auto* request = std::get_if<link::input::StreamRequest>(&event.input)) {
    const bool delivered = forward_to_stream_host(s.bus().host->running_host.current(), request->kbps, request->fps,
                                                  request->repair_percent);
    // The reason is used for the log only. It needs a body of at least 48 bytes; a shorter one
    // logs 0.
    const unsigned reason = body.size() > 47 ? body[47] : 0;
    log_message("calidad adaptativa: el móvil pide " + std::to_string(request->kbps) + " kbps · " +
                std::to_string(request->fps) + " fps" +
                (request->repair_percent ? " · " + std::to_string(request->repair_percent) + " % de reparación" : "") +
                " (motivo " + std::to_string(reason) + ")" + (delivered ? "" : " — sin sesión de vídeo"));
    co_return;
  }
  // This call both recognises the encoder wish and forwards it, so it must not be repeated for the
  // same event.
  if (describe_encoder_request(event, s.bus())) co_return;
  if (std::holds_alternative<link::input::ClipboardText>(event.input) ||
      std::holds_alternative<link::input::ClipboardRequest>(event.input)) {
    ClipboardContext context;
    // The exchange runs on unencrypted links too, and is told which kind of link it has.
    context.trusted_link = s.link.encrypted;
    // Read afresh for each clipboard event, without the 2 s copy used for pointer and keyboard.
    context.serve_pc_text = load_user_config().phone_clipboard;
    // Event and context are copied into the task because it may run on a pool thread.
    auto run = [event, context] { return clipboard_exchange(event, context); };
    // The clipboard may be busy for a while: never on the runtime's own workers.
    if (s.handles.blocking) (void)co_await s.handles.blocking->run(run);
    else (void)run();
    co_return;
  }
  if (const auto* pad = std::get_if<link::input::Pad>(&event.input)) {
    co_await drive_pad_slot(s.input.pads, s.input.pad_handles, *pad, s.handles.blocking.get());
    co_return;
  }
  // Conversion comes before the encryption check, so the refusal is logged only for input that the
  // settings and rights would have let through.
  auto converted = convert_phone_input(event, phone_input_allowance());
  if (!converted) co_return;
  if (!s.link.encrypted) {
    if (!s.input.refusal_logged) {
      s.input.refusal_logged = true;
      log_message("entrada del móvil: el enlace no va cifrado; no se inyecta puntero ni teclado");
    }
    co_return;
  }
  // Counted before the gate decides, so an event that turns out late is in both counts.
  s.input.window.applied++;
  if (const auto* move = std::get_if<input::RelativeMove>(&converted->event)) {
    s.input.window.moves++;
    // Adds the horizontal and vertical distances, not the diagonal: a move of -3, 4 adds 7.
    // Widening to 64 bits first keeps the absolute value of the lowest 32-bit number
    // representable.
    s.input.window.move_px += static_cast<std::uint64_t>(std::abs(std::int64_t{move->dx})) +
                              static_cast<std::uint64_t>(std::abs(std::int64_t{move->dy}));
  }
  if (const auto* key = std::get_if<input::KeyByVirtualKey>(&converted->event)) {
    if (s.input.key_repeat) {
      // Presses and releases are both noted, with the time, since the repeat has to stop when the
      // key comes up.
      input::note_key_for_repeat(s.input.key_repeat->state(), key->virtual_key, key->down,
                                 platform::system_steady_clock().now());
    }
  }
  if (!s.input.input_logged) {
    s.input.input_logged = true;
    log_message(s.pad_attached ? "entrada del móvil: puntero y teclado por el enlace"
                               : "entrada del móvil: puntero y teclado por el enlace (sin mando adjuntado)");
  }
  // An event the gate does not admit counts as late. The flush runs either way and injects
  // whatever the gate holds.
  if (!input::admit_input_event(s.input.gate, converted->event, converted->sequence)) s.input.window.late++;
  flush_pending_input(s.input.gate, s.injector());
  // Only a left press with a pad attached starts the check. It comes after the flush because
  // before it the click may still sit in the gate's queue, and the 60 ms are meant to follow the
  // click.
  if (const auto* button = std::get_if<input::MouseButton>(&converted->event);
      s.pad_attached && button && button->down && button->button == input::MouseButtonId::Left) {
    start_keyboard_check(s.handles.blocking.get());
  }
}

// A 757-size record: the phone's own name.
void take_device_name(Session& s, const link::RecordFrame& frame) {
  if (auto decoded = link::decode_device_name_record(frame.content)) {
    merge_known_device(decoded->device_name);
    // From here on publish_meta shows this name instead of the address. A name that cannot be read
    // is only logged and the session goes on.
    s.link.name = decoded->device_name;
  } else {
    log_message("puente: el aparato mandó su nombre (" + std::to_string(frame.content.size()) +
                " B) pero no se pudo leer");
  }
}

// The frame loop of the offer phase; ends with the chosen device, or an error.
asio::awaitable<RuntimeResult<void>> offer_loop(Session& s) {
  for (;;) {
    // The outbox is emptied once before each frame is awaited, so a record queued during the wait
    // goes out after the next frame has come in.
    while (auto record = pop_phone_outbox()) {
      if (auto sent = co_await link::send_prepared_frame(s.link.link.writer, *record); !sent) {
        co_return std::unexpected(failure(link::to_text(sent.error())));
      }
    }
    auto frame = co_await link::next_link_frame(s.link.link, s.handles.frame_limit);
    if (!frame) co_return std::unexpected(failure(link::to_text(frame.error())));
    if (auto* control = std::get_if<link::ControlFrame>(&*frame)) {
      const auto& body = control->body;
      // The microphone gets the first look at every control body, even an empty one; the type byte
      // is read only after the check for emptiness.
      if (audio::handle_phone_mic_packet(body, s.input.mic)) continue;
      if (body.empty()) continue;
      const auto type = static_cast<link::LinkRecordType>(body[0]);
      if (type == link::LinkRecordType::InputEvent) {
        // An input record that does not parse is skipped without ending the session.
        if (auto event = link::parse_input_record(body)) co_await dispatch_input(s, *event, body);
      } else if (type == link::LinkRecordType::PadKind && body.size() >= 37) {
        note_pad_speed(body);
      }
      continue;
    }
    auto& record = std::get<link::RecordFrame>(*frame);
    if (record.tag == link::kPadRecordTag) {
      auto pad = link::decode_pad_record(record.content);
      // An unreadable pad record ends the session, unlike an unreadable name or input record.
      if (!pad) co_return std::unexpected(failure("registro de dispositivo ilegible"));
      // Noted for every offered pad, selected or not, because note_pad_speed files a reported
      // speed under these ids.
      set_attached_pad_ids(pad->vendor_id, pad->product_id);
      // Only the two ids are compared, so of two pads with equal ids the one offered first is
      // taken.
      if (pad->vendor_id == s.selected.vendor_id && pad->product_id == s.selected.product_id) {
        s.chosen = std::move(*pad);
        co_return RuntimeResult<void>{};
      }
      devices_event(s.bus(), *pad);
      const std::string label = pad->meta_text + " " + pad->pad_name + " (" + usb_id_text(pad->vendor_id) + ":" +
                                usb_id_text(pad->product_id) + ")";
      // A pad offered again has already refreshed the device list above, but adds no second log
      // line or status.
      if (std::find(s.offers.begin(), s.offers.end(), label) != s.offers.end()) continue;
      log_message("el servidor ofrece: " + label);
      s.offers.push_back(label);
      std::string joined;
      for (const auto& o : s.offers) joined += (joined.empty() ? "" : ", ") + o;
      const std::string id = usb_id_text(s.selected.vendor_id) + ":" + usb_id_text(s.selected.product_id);
      send_status(s.bus(), "main.bst.offers", {{"list", joined}, {"id", id}},
                  "Conectado con el servidor. Ofrece: " + joined + ". Esperando el dispositivo elegido (" + id + ")…",
                  true);
    } else if (record.tag == link::kDeviceNameRecordTag) {
      take_device_name(s, record);
    }
  }
}

// The selected device was offered: its descriptors are asked for and awaited.
asio::awaitable<RuntimeResult<link::RecordFrame>> request_descriptors(Session& s) {
  const link::PadRecord& pad = *s.chosen;
  // offer_loop returns before it announces the selected pad to the page, so that is done here.
  devices_event(s.bus(), pad);
  const std::uint32_t token = pad.pad_handle;
  log_message("dispositivo: " + pad.meta_text + " " + pad.pad_name + " (token " + platform::hex_number(token) + ")");
  // The token is the handle the phone gave with its offer; the same value is used later for the
  // claim.
  if (auto sent = co_await link::write_framed(s.link.link.writer, link::make_head_record(0x19, token)); !sent) {
    co_return std::unexpected(failure(link::to_text(sent.error())));
  }
  // Everything but the descriptor dump is read and dropped, including input and microphone
  // records. The time limit applies to each frame, not to the whole wait.
  for (;;) {
    auto frame = co_await link::next_link_frame(s.link.link, s.handles.frame_limit);
    if (!frame) co_return std::unexpected(failure(link::to_text(frame.error())));
    if (auto* record = std::get_if<link::RecordFrame>(&*frame); record && record->tag == link::kDescriptorDumpTag) {
      co_return std::move(*record);
    }
  }
}

// The JSON is put together by hand, so each text goes through json_quote: names come from the
// phone and may hold quotes or backslashes. A pad without a name is shown as "Mando", and a phone
// without one by its address.
void publish_meta(Session& s) {
  const link::PadRecord& pad = *s.chosen;
  const std::string name = pad.pad_name.empty() ? std::string("Mando") : pad.pad_name;
  const std::string meta = pad.meta_text + " · " + usb_id_text(s.selected.vendor_id) + ":" + usb_id_text(s.selected.product_id);
  const std::string server = s.link.name.empty() ? s.address : s.link.name;
  publish_meta_event(s.bus(), "{\"name\":" + json_quote(name) + ",\"meta\":" + json_quote(meta) +
                                   ",\"server\":" + json_quote(server) + "}");
}

// Used after the driver released the pad; the first attach starts after 300 ms.
constexpr std::chrono::milliseconds kReattachDelay{3000};

// The phone's microphone, open but without a record for 2 s or more, is closed.
void close_silent_mic(audio::PhoneMicState& mic) {
  if (!mic.is_open()) return;
  const auto last = mic.last_record_time();
  // A microphone with no record time yet is left open. With the last record 1.9 s ago it stays
  // open, and at 2 s it is closed.
  if (!last || std::chrono::steady_clock::now() - *last < std::chrono::seconds(2)) return;
  // The counts are taken before closing, while the open state still holds them.
  const std::uint64_t lost = mic.lost_frames(), late = mic.late_frames();
  audio::close_phone_mic(mic);
  log_message("micrófono del móvil: cerrado por silencio (" + std::to_string(lost) + " tramas perdidas, " +
              std::to_string(late) + " descartadas por retraso)");
}

// Control records during the pad session that are not the pad's own: input, microphone, pad speed.
asio::awaitable<void> other_record(Session& s, std::span<const std::uint8_t> body, bool mouse_mode_on) {
  if (audio::handle_phone_mic_packet(body, s.input.mic)) co_return;
  const auto type = static_cast<link::LinkRecordType>(body[0]);
  if (type == link::LinkRecordType::InputEvent) {
    // Counted before parsing, so the total includes the records that turn out unreadable.
    s.input.window.received++;
    if (auto event = link::parse_input_record(body)) {
      co_await dispatch_input(s, *event, body);
    } else {
      s.input.window.unreadable++;
    }
    // The counting window is examined after each input record, with the current time, and whatever
    // lines it returns are logged.
    for (const auto& line : close_input_window(s.input.window, platform::system_steady_clock().now(), mouse_mode_on))
      log_message(line);
  } else if (type == link::LinkRecordType::PadKind && body.size() >= 37) {
    note_pad_speed(body);
  }
}

// The claim: 0x23 with the token, answered by a 0x07 grant of the same token.
asio::awaitable<RuntimeResult<void>> claim(Session& s, std::uint32_t token) {
  if (auto sent = co_await link::send_kind23_record(s.link.link.writer, token); !sent) {
    co_return std::unexpected(failure(link::to_text(sent.error())));
  }
  for (;;) {
    auto frame = co_await link::next_link_frame(s.link.link, s.handles.frame_limit);
    if (!frame) co_return std::unexpected(failure(link::to_text(frame.error())));
    const auto* control = std::get_if<link::ControlFrame>(&*frame);
    // Records and control frames of other types that arrive before the grant are dropped.
    if (control == nullptr || control->body.empty() || control->body[0] != 0x07) continue;
    const auto& body = control->body;
    // The granted token is little-endian in bytes 25 to 28: 78 56 34 12 reads as 0x12345678. A
    // body under 29 bytes counts as token 0, which fails against a nonzero token.
    const std::uint32_t grant = body.size() >= 29 ? static_cast<std::uint32_t>(body[25]) | body[26] << 8 |
                                                        body[27] << 16 | static_cast<std::uint32_t>(body[28]) << 24
                                                  : 0;
    if (grant != token) {
      co_return std::unexpected(failure("el grant devolvió " + platform::hex_number(grant) + " en vez del token " + platform::hex_number(token)));
    }
    co_return RuntimeResult<void>{};
  }
}

// After Windows let go of the pad, the next import comes with a new link: connect, announce, and wait
// for the selected pad to be offered again.
asio::awaitable<RuntimeResult<void>> relink(Session& s) {
  auto connected = co_await connect_server(s.address, s.pc_name, s.handles);
  if (!connected) co_return std::unexpected(connected.error());
  // The old link is destroyed by this assignment, and the phone's name is the new connection's
  // until a name record replaces it.
  s.link = std::move(*connected);
  if (auto sent = co_await link::send_kind09_record(s.link.link.writer); !sent) {
    co_return std::unexpected(failure(link::to_text(sent.error())));
  }
  for (;;) {
    auto frame = co_await link::next_link_frame(s.link.link, s.handles.frame_limit);
    if (!frame) co_return std::unexpected(failure(link::to_text(frame.error())));
    auto* record = std::get_if<link::RecordFrame>(&*frame);
    // Control frames are skipped here, so pointer, keyboard and microphone do nothing until the
    // pad is back.
    if (record == nullptr) continue;
    if (record->tag == link::kDeviceNameRecordTag) {
      take_device_name(s, *record);
    } else if (record->tag == link::kPadRecordTag) {
      auto pad = link::decode_pad_record(record->content);
      if (!pad) co_return std::unexpected(failure("registro de dispositivo ilegible"));
      set_attached_pad_ids(pad->vendor_id, pad->product_id);
      if (pad->vendor_id == s.selected.vendor_id && pad->product_id == s.selected.product_id) {
        // The new offer may carry a different handle, so the record is replaced and the caller
        // reads the token from it afterwards.
        s.chosen = std::move(*pad);
        co_return RuntimeResult<void>{};
      }
    }
  }
}

}  // namespace

PadSessionRuns::PadSessionRuns() { link_session_active().store(true); }

PadSessionRuns::~PadSessionRuns() {
  // The end time is stored before the flag is cleared, so a reader that sees no session running
  // finds the time of this one and not of an earlier one.
  link_session_ended_at().store(host::unix_now_secs());
  link_session_active().store(false);
}

namespace {

// Clears both flags on every way out of server_session, including an exception or a cancelled
// wait.
struct LinkedFlag {
  ~LinkedFlag() {
    phone_linked().store(false);
    link_encrypted().store(false);
  }
};

}  // namespace

// Success means that a device change ended the session and the caller may connect again; every
// failure of the link, the export or the claim comes back as an error. The address and the PC's
// name are references held across waits, so the caller must keep them alive until the coroutine
// ends.
asio::awaitable<RuntimeResult<void>> server_session(const std::string& address, const std::string& pc_name,
                                                    RuntimeHandles handles, std::uint16_t usbip_port) {
  UiBus& bus = *handles.bus;
  send_status(bus, "main.bst.connecting", {}, "Conectando con el servidor…", false);
  auto connected = co_await connect_server(address, pc_name, handles);
  if (!connected) co_return std::unexpected(connected.error());

  // Built before the flags are set, so nothing can leave them standing.
  LinkedFlag linked_flag;
  phone_linked().store(true);
  link_encrypted().store(connected->encrypted);
  log_message("conectado con " + address);
  send_status(bus, "main.bst.connected", {{"server", address}},
              "Conectado con el servidor " + address + ". Esperando al mando…", true);
  if (auto sent = co_await link::send_kind09_record(connected->link.writer); !sent) {
    co_return std::unexpected(failure(link::to_text(sent.error())));
  }

  // The list still holds what an earlier server offered.
  clear_offered_devices();
  Session s{address, handles, std::move(*connected), current_selected_pad(), {}, {}, {}, pc_name, false};
  s.input.pad_handles = phone_pad_handles(handles);
  // Taken once and used for every later wait, so that a change asked for between two steps is
  // measured against the same mark.
  const std::uint32_t captured = link_wake().current();
  // Records queued before this session are dropped instead of being sent over the new link.
  clear_phone_outbox();
  s.input.key_repeat = input::start_key_repeat();

  // Both run together and the first to finish cancels the other: index 0 is the device change,
  // index 1 the outcome of the offers.
  auto offered = co_await (wait_device_change(captured) || offer_loop(s));
  if (offered.index() == 0) {
    log_message("cambio de dispositivo pedido: se reconecta");
    co_return RuntimeResult<void>{};
  }
  if (auto& result = std::get<1>(offered); !result) co_return std::unexpected(result.error());

  auto dump = co_await request_descriptors(s);
  if (!dump) co_return std::unexpected(dump.error());
  // The device is prepared once and serves every import of this session, also after a relink.
  auto device = prepare_export(dump->content, s.selected.vendor_id, s.selected.product_id);
  if (!device) co_return std::unexpected(device.error());
  publish_meta(s);
  send_status(bus, "main.bst.padReady", {}, "Mando disponible. Adjuntándolo en Windows…", true);

  auto opened = co_await open_export(usbip_port, handles.bus, handles.blocking, handles.usbip_listener);
  if (!opened) co_return std::unexpected(opened.error());
  UsbipExport& server = *opened;
  // The first import uses the link on which the pad was offered. Each later one needs a new link,
  // which relink makes before the claim.
  bool link_consumed = false;
  // One round is an import, a claim, a pad session and a release. The loop goes on only when the
  // driver let go of the pad; all other ends return.
  for (;;) {
    auto imported = co_await serve_export(server, *device, captured);
    if (!imported) co_return std::unexpected(imported.error());
    if (!*imported) co_return RuntimeResult<void>{};  // a device change: detached and reported
    if (link_consumed) {
      if (auto relinked = co_await relink(s); !relinked) co_return std::unexpected(relinked.error());
    }
    // Read inside the loop because relink may have replaced the record.
    const std::uint32_t token = s.chosen->pad_handle;
    if (auto granted = co_await claim(s, token); !granted) co_return std::unexpected(granted.error().within("claim"));
    publish_status_event(bus, "{\"text\":\"\",\"online\":true}");
    // Held in an optional so that it can end right after the pad session, before the closing
    // writes and the detach, while an exception or a drop still clears it.
    std::optional<PadSessionRuns> runs(std::in_place);

    auto executor = co_await asio::this_coro::executor;
    PadSession ps(executor, *s.link.link.reader, s.link.link.writer, std::move(**imported), bus, token);
    ps.frame_limit = handles.frame_limit;
    ps.clock = handles.clock;
    ps.mouse_thread = spawn_link_pad_mouse(panel_line_slot());
    ps.mouse = ps.mouse_thread->share();
    // The callback keeps its own share of the mouse state instead of reaching into the pad
    // session.
    auto mouse_share = ps.mouse;
    ps.on_other = [&s, mouse_share](std::span<const std::uint8_t> body) -> asio::awaitable<void> {
      co_await other_record(s, body, mouse_share && mouse_share->mode_on.load());
    };
    // Each pad session counts its input from zero, starting now.
    s.input.window = PhoneInputWindow{platform::system_steady_clock().now()};
    // The silent microphone is looked for on the ping callback, because a phone that sends no more
    // records would trigger no check of its own.
    ps.on_ping = [&s] { close_silent_mic(s.input.mic); };
    // While set, a left click starts the keyboard check and the input log line leaves out the note
    // about no pad.
    s.pad_attached = true;
    s.input.input_logged = false;
    auto end = co_await start_pad_session(ps, captured);
    s.pad_attached = false;
    link_consumed = true;
    log_message("adjunto terminado: " + pad_session_end_text(end));
    runs.reset();
    // Checked before any further wait, since after a cancellation the writes and the detach below
    // could not run to their end.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      // Dropped by the caller: any wait from here ends at once as cancelled (the second 0x23, the
      // detach), so the page learns now that the link is gone, and the export's guard detaches the pad as
      // the session's state goes.
      send_status(bus, "main.bst.serverGone", {}, "Servidor desconectado. Reintentando…", false);
      co_return std::unexpected(failure("sesión con el servidor terminada"));
    }
    {
      // The lock keeps this record from landing in the middle of another one written on the same
      // link.
      co_await ps.link_lock.lock();
      AsyncGuard held(ps.link_lock);
      // Bounded like every pad-session write: a phone that stopped reading must not hold the session here.
      (void)co_await within(ps.frame_limit, link::send_kind23_record(s.link.link.writer, token));
    }
    // A pad session that failed with an error is treated like a lost server. The pad is detached
    // before the error is returned.
    if (!end || *end == PadSessionEnd::Server) {
      send_status(bus, "main.bst.serverGone", {}, "Servidor desconectado. Reintentando…", false);
      co_await give_up_export(server);
      co_return std::unexpected(failure("sesión con el servidor terminada"));
    }
    // The detach comes before the status, so the page hears of the switch once the old pad has
    // been given up.
    if (*end == PadSessionEnd::Switch) {
      co_await give_up_export(server);
      send_status(bus, "main.bst.switching", {}, "Cambiando de dispositivo…", true);
      co_return RuntimeResult<void>{};
    }
    send_status(bus, "main.bst.released", {}, "Mando liberado por el driver. Volviendo a adjuntarlo…", true);
    // Windows already let go: nothing to detach.
    server.attached->exchange(0);
    // Cleared by hand because this path skips give_up_export, which would detach a port that is no
    // longer attached.
    usbip_attached().store(false);
    // Only schedules the attach; the import it brings is taken by serve_export at the top of the
    // loop.
    server.start_attach(kReattachDelay);
  }
}

}  // namespace quorblend::zq
