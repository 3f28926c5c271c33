// The pad session's input task: everything the phone sends during the pad session (completions, pings,
// vibration requests, latency, panel lines, the rest handed to the session), read without ever waiting on
// a link write; and the output task that writes what the reading side queued.

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"
#include "zq/core/log.hpp"
#include "platform/clock.hpp"
#include "stream_pads/gip_state.hpp"
#include "stream_pads/pad_mouse.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "core/hex.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;

// Decodes one pad message into `gip`, then feeds the activity stamp, the page, the log and the pad
// mouse from it. A message that does not decode changes none of these. `data` is taken by mutable
// reference because the last step may blank the controls in the caller's buffer.
void PadSession::read_pad_input(std::vector<std::uint8_t>& data) {
  if (!pads::read_gip_message(gip, data)) return;
  // -32768 has no positive 16-bit counterpart, so it is reported as 32767, the same as full travel
  // the other way.
  const auto magnitude = [](std::int16_t v) { return v == -32768 ? 32767 : std::abs(static_cast<int>(v)); };
  // The limits are strict: a trigger at 120 or an axis at 6000 does not count as activity, 121 or
  // 6001 does.
  if (gip.buttons != 0 || gip.left_trigger > 120 || gip.right_trigger > 120 || magnitude(gip.lx) > 6000 ||
      magnitude(gip.ly) > 6000 || magnitude(gip.rx) > 6000 || magnitude(gip.ry) > 6000) {
    pad_activity_stamp()->store(host::unix_now_secs());
  }
  const auto now = clock->now();
  // This has to run before `last_buttons` is updated below, or a button change would look like an
  // ordinary report and could be dropped. With the page out of view the limiter is not asked, so
  // its drop count covers only viewed time.
  if (ui_on_view().load() && limits.admit_event(now, gip.buttons != last_buttons)) {
    publish_pad_event(bus, pads::gip_state_json(gip));
  }
  if (!first_report_logged && !gip.raw.empty()) {
    first_report_logged = true;
    pads::GipState shown;
    // The raw bytes go into a scratch state so that the formatter for uninterpreted reports can
    // print this one as well.
    shown.other = gip.raw;
    log_message("mando: primer informe de entrada, " + std::to_string(gip.raw.size()) +
                " bytes: " + pads::gip_report_hex(shown).value_or(""));
  }
  if (gip.buttons != last_buttons) {
    last_buttons = gip.buttons;
    // A full release does not reach the limiter, so it neither gets a line nor prolongs a burst.
    // An empty result means no line; a value of 0 means a line with nothing folded before it.
    const std::optional<std::uint64_t> folded = gip.buttons != 0 ? limits.admit_button_line(now) : std::nullopt;
    if (folded) {
      char word[8];
      std::snprintf(word, sizeof word, "%04X", static_cast<unsigned>(gip.buttons));
      std::string names;
      for (const std::string_view name : pads::gip_button_names(gip.buttons)) {
        names += (names.empty() ? "" : "+") + std::string(name);
      }
      if (names.empty()) names = "ninguno con nombre conocido";
      log_message("mando: botones 0x" + std::string(word) + " (" + names + ")" + (gip.share ? " +COMPARTIR" : "") +
                  (*folded ? " (y " + std::to_string(*folded) + " cambios antes, sin línea propia)" : ""));
    }
  }
  // `others` is compared with the last value seen, so an uninterpreted report is logged once and
  // not again with each later message.
  if (gip.others != last_other_count) {
    last_other_count = gip.others;
    if (auto hex = pads::gip_report_hex(gip)) {
      log_message("mando: informe SIN INTERPRETAR (nº " + std::to_string(gip.others) + "): " + *hex);
    }
  }
  // Stored before the blanking below, so the pad mouse works from the real controls. The trigger
  // is capped at 1023 and divided by 4 to fit a byte: 512 becomes 128 and 1023 becomes 255.
  pads::store_latest_pad_state(*mouse, pads::PadMouseInput{gip.buttons, gip.lx, gip.ly, gip.rx, gip.ry,
                                                           static_cast<std::uint8_t>(std::min<std::uint16_t>(gip.right_trigger, 1023) >> 2),
                                                           gip.share});
  // While the pad acts as a mouse, bytes 4 to 17 are zeroed and the first four are kept, so
  // whoever uses the buffer next sees controls at rest. The size check keeps the fill inside the
  // buffer.
  if (mouse->mode_on.load() && data.size() >= 18 && data[0] == 0x20) std::fill(data.begin() + 4, data.begin() + 18, 0);
}

// ---- Everything the phone sends during the pad session -----------------------------------------------

asio::awaitable<RuntimeResult<void>> pad_input_task(PadSession& ps) {
  for (;;) {
    // The reading side never waits for the writer: what it has to send is queued for the output task.
    while (auto record = pop_phone_outbox()) (void)ps.link_out.send(std::move(*record));
    auto frame = co_await link::read_link_frame(ps.link_reader, ps.frame_limit);
    // The end of the link is returned as a success, which start_pad_session turns into
    // PadSessionEnd::Server and not into an error.
    if (!frame) {
      // Stopped by the pad session: nothing to say.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) log_message("servidor: " + link::to_text(frame.error()));
      co_return RuntimeResult<void>{};
    }
    if (auto* record = std::get_if<link::RecordFrame>(&*frame)) {
      if (record->tag == link::kPadRecordTag) {
        if (auto pad = link::decode_pad_record(record->content)) devices_event(bus_of(ps), *pad);
      }
      continue;
    }
    const auto& body = std::get<link::ControlFrame>(*frame).body;
    // An empty body has no type byte, so it must be skipped before body[0] is read.
    if (body.empty()) continue;
    switch (static_cast<link::LinkRecordType>(body[0])) {
      case link::LinkRecordType::ClockTick:
        break;
      case link::LinkRecordType::Ping: {
        (void)ps.link_out.send(link::build_pong(body));
        if (ps.on_ping) ps.on_ping();
        break;
      }
      case link::LinkRecordType::ControlTransferAnswer:
      case link::LinkRecordType::TransferAnswer: {
        // Three outcomes: an error ends the session with that error, false ends it without one,
        // and true goes on to the next frame.
        auto done = co_await complete_pending_urb(ps, body);
        if (!done) co_return std::unexpected(done.error());
        if (!*done) co_return RuntimeResult<void>{};
        break;
      }
      case link::LinkRecordType::PadInput:
        if (auto request = parse_haptic_request(body)) {
          (void)ps.haptic_work.send(*request);
        } else {
          log_message("0x41 malformado del servidor: se ignora");
        }
        break;
      case link::LinkRecordType::ClockAnswer:
        // 49 is 33 + 16: the two 8-byte clock values fill bytes 33 to 48.
        if (body.size() >= 49) {
          std::lock_guard lock(ps.latency_mutex);
          (void)update_clock_offset(ps.latency, std::span(body).subspan<33, 16>(), latency_clock_us());
        }
        break;
      case link::LinkRecordType::LatencyEcho:
        if (body.size() >= 49) {
          // latency_task reads and resets the same state, so each access takes this mutex.
          std::lock_guard lock(ps.latency_mutex);
          record_latency_sample(ps.latency, platform::get_le64(body, 33), platform::get_le64(body, 41), latency_clock_us());
        }
        break;
      case link::LinkRecordType::TextFromPhone:
        if (auto text = link::parse_text_record(body)) {
          (void)send_link_line(panel_line_slot(), PanelLineFromPhone{text->text, platform::get_le32(body, 33)});
        }
        break;
      default:
        if (ps.on_other) co_await ps.on_other(body);
        break;
    }
  }
}

// A button change is admitted even inside the interval, and it restarts the interval for the
// reports that follow.
bool PadInputLimits::admit_event(std::chrono::nanoseconds now, bool buttons_changed) {
  if (!buttons_changed && last_event && now - *last_event < kPadEventInterval) {
    ++events_dropped;
    return false;
  }
  last_event = now;
  return true;
}

// Returns how many changes were folded since the last admitted line. One change, three more in
// quick succession and another after a quiet interval give 0, empty three times, then 3.
// `lines_folded` is not reset here, as the session's closing log line needs the total.
std::optional<std::uint64_t> PadInputLimits::admit_button_line(std::chrono::nanoseconds now) {
  if (last_button_line && now - *last_button_line < kButtonLineInterval) {
    ++changes_folded;
    ++lines_folded;
    last_button_line = now;  // a burst lasts while its changes keep coming
    return std::nullopt;
  }
  last_button_line = now;
  return std::exchange(changes_folded, 0);
}

std::string link_write_stalled_text(std::chrono::milliseconds limit) {
  // The cast drops fractions, so a limit of 2500 ms reads as 2 s.
  return "el móvil no lee: una escritura lleva " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s parada";
}

// Writes the queued frames one by one, in order. It runs against pad_input_task, and whichever
// returns first ends both, so a failure returned here stops the reading as well. A closed queue is
// a normal end.
asio::awaitable<RuntimeResult<void>> link_output_task(PadSession& ps) {
  for (;;) {
    auto [ec, frame] = co_await ps.link_out_rx.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !frame) co_return RuntimeResult<void>{};
    co_await ps.link_lock.lock();
    AsyncGuard held(ps.link_lock);
    // The outer result is empty when the time limit ran out; the inner one tells whether the write
    // itself succeeded. They are checked in that order, since the inner one exists only if the
    // write finished in time.
    auto sent = co_await within(ps.frame_limit, link::send_prepared_frame(ps.link_writer, *frame));
    if (!sent) {
      log_message("servidor: " + link_write_stalled_text(ps.frame_limit));
      co_return std::unexpected(failure(link_write_stalled_text(ps.frame_limit)));
    }
    if (!*sent) co_return std::unexpected(failure(link::to_text(sent->error())));
  }
}

std::vector<std::string> close_input_window(PhoneInputWindow& window, std::chrono::nanoseconds now, bool pad_mouse_on) {
  std::vector<std::string> lines;
  // Until five seconds have passed the counters are left alone and go on adding up.
  if (now - window.since < std::chrono::seconds(5)) return lines;
  if (window.late != 0 || window.unreadable != 0) {
    lines.push_back("entrada del móvil (0x50): " + std::to_string(window.received) + " recibidos · " +
                    std::to_string(window.applied) + " aplicados · " + std::to_string(window.late) +
                    " con retraso de más de 250 ms (se aplican igual) · " + std::to_string(window.unreadable) +
                    " ilegibles");
  }
  if (window.moves != 0 && pad_mouse_on) {
    lines.push_back("entrada del móvil: " + std::to_string(window.moves) + " movimientos de puntero (" +
                    std::to_string(window.move_px) + " px) en 5 s MIENTRAS el mando hace de ratón: se suman al stick");
  }
  // The window restarts even when no line was produced, so quiet counts do not leak into the next
  // one.
  window = PhoneInputWindow{now};
  return lines;
}

UiBus& bus_of(PadSession& ps) { return ps.bus; }

}  // namespace quorblend::zq
