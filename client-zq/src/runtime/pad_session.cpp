// One pad session: Windows has imported the phone's pad over the local USB/IP connection and the phone
// granted it. Windows' USB requests travel to the phone as link records (the relay), the phone's
// completions come back as USB/IP replies (the pad input task, which reads everything else the phone
// sends as well), until Windows lets go of the pad, the link ends or the user asks for another device.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

#include "stream_pads/gip_state.hpp"
#include "stream_pads/pad_mouse.hpp"
#include "usbip_protocol/stream_io.hpp"
#include "zq/log.hpp"
#include "stream_host/hex.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/phone_outbox.hpp"
#include "zq/slots.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

std::uint64_t load_le64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
std::uint32_t load_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

constexpr std::array<std::uint8_t, 8> kSetConfiguration1{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::uint32_t kFailedInLimit = 90;

std::string seq_error_debug(std::uint32_t seqnum) { return "DuplicateSeqnum(" + std::to_string(seqnum) + ")"; }

}  // namespace

// ---- The pending-request table ---------------------------------------------------------------------------

std::optional<std::uint32_t> PendingUrbTable::track(const PendingUrb& urb) {
  if (by_seqnum.contains(urb.usbip_seqnum)) return urb.usbip_seqnum;
  by_seqnum[urb.usbip_seqnum] = {urb.link_seq, urb.correlation};
  by_link[{urb.link_seq, urb.correlation}] = urb;
  return std::nullopt;
}

std::optional<PendingUrb> PendingUrbTable::complete(std::uint64_t correlation) {
  const auto it = by_link.find({static_cast<std::uint32_t>(correlation), correlation});
  if (it == by_link.end()) return std::nullopt;
  PendingUrb urb = it->second;
  by_link.erase(it);
  by_seqnum.erase(urb.usbip_seqnum);
  return urb;
}

std::uint32_t next_synthetic_seqnum() {
  static std::atomic<std::uint32_t> counter{kFirstSyntheticSeqnum};
  const std::uint32_t got = counter.fetch_add(1);
  if (got >= kFirstSyntheticSeqnum) return got;
  counter.store(kFirstSyntheticSeqnum + 1);
  return kFirstSyntheticSeqnum;
}

std::optional<Completion> decode_completion(std::span<const std::uint8_t> record) {
  if (record.empty()) return std::nullopt;
  Completion c;
  if (record[0] == 0x0E) {
    if (record.size() < 49) return std::nullopt;
    c.correlation = load_le64(record, 17);
    c.status = static_cast<std::int32_t>(load_le32(record, 41));
    const std::uint32_t n = load_le32(record, 45);
    if (n > 0 && n <= record.size() - 49) c.data.assign(record.begin() + 49, record.begin() + 49 + n);
    return c;
  }
  if (record[0] == 0x13) {
    if (record.size() < 37) return std::nullopt;
    c.correlation = load_le64(record, 17);
    const std::int32_t n = static_cast<std::int32_t>(load_le32(record, 33));
    if (n < 0) {
      c.status = n;
      return c;
    }
    c.count = static_cast<std::uint32_t>(n);
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), record.size() - 37);
    c.data.assign(record.begin() + 37, record.begin() + 37 + static_cast<std::ptrdiff_t>(take));
    return c;
  }
  return std::nullopt;
}

// ---- Windows' requests to the phone ----------------------------------------------------------------

asio::awaitable<RuntimeResult<void>> relay_usbip_commands(PadSession& ps) {
  for (;;) {
    auto command = co_await usbip::read_command_header(ps.usbip);
    if (!command) {
      // Windows closed the connection (or it broke): the pad was let go. A malformed command is an error.
      if (std::holds_alternative<usbip::WireError>(command.error().error)) {
        co_return std::unexpected(failure(command.error().text()));
      }
      co_return RuntimeResult<void>{};
    }
    if (const auto* unlink = std::get_if<usbip::UnlinkCommand>(&*command)) {
      const auto reply = usbip::ret_unlink(unlink->seqnum);
      co_await ps.usbip_lock.lock();
      AsyncGuard held(ps.usbip_lock);
      auto [ec, n] = co_await asio::async_write(ps.usbip, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(failure(ec.message()));
      continue;
    }
    const auto& submit = std::get<usbip::SubmitCommand>(*command);
    co_await ps.pending_lock.lock();
    AsyncGuard table_held(ps.pending_lock);
    link::IoResult<std::uint64_t> sent = 0;
    {
      co_await ps.link_lock.lock();
      AsyncGuard writer_held(ps.link_lock);
      if (submit.ep == 0) {
        sent = co_await link::send_control_transfer(ps.link_writer, load_le64(submit.setup, 0), submit.out_data, ps.token);
      } else if (submit.direction == 1) {
        const auto block = link::build_transfer_block(static_cast<std::uint8_t>(submit.ep | 0x80), link::kTransferIn,
                                                      submit.transfer_buffer_length, {});
        sent = co_await link::send_link_record(ps.link_writer, static_cast<std::uint8_t>(link::LinkRecordType::Transfer), 0,
                                               ps.token, block);
      } else {
        sent = co_await link::send_transfer_record(ps.link_writer, static_cast<std::uint8_t>(submit.ep), submit.out_data,
                                                   ps.token);
      }
      if (!sent) co_return std::unexpected(failure(link::to_text(sent.error())));
      if (submit.ep == 0 && submit.setup == kSetConfiguration1) {
        std::lock_guard lock(ps.set_config_mutex);
        ps.set_config = {true, static_cast<std::uint32_t>(*sent)};
      }
    }
    const PendingUrb urb{*sent, submit.seqnum, static_cast<std::uint32_t>(*sent), submit.direction};
    if (auto duplicate = ps.pending.track(urb)) {
      co_return std::unexpected(failure("correlación: " + seq_error_debug(*duplicate)));
    }
  }
}

// ---- The phone's completions to Windows -------------------------------------------------------------

asio::awaitable<RuntimeResult<bool>> complete_pending_urb(PadSession& ps, std::span<const std::uint8_t> record) {
  auto completion = decode_completion(record);
  if (!completion) co_return true;
  std::optional<PendingUrb> urb;
  {
    co_await ps.pending_lock.lock();
    AsyncGuard held(ps.pending_lock);
    urb = ps.pending.complete(completion->correlation);
  }
  if (!urb) co_return true;  // already answered, an earlier session's, or unknown
  const std::uint64_t notice = static_cast<std::uint64_t>(static_cast<std::uint32_t>(completion->status)) << 32 | urb->link_seq;
  if (urb->usbip_seqnum >= kFirstSyntheticSeqnum) {
    ps.completions.publish(notice);
    co_return true;
  }
  {
    std::lock_guard lock(ps.set_config_mutex);
    if (ps.set_config.present && ps.set_config.link_seq == urb->link_seq) ps.completions.publish(notice);
  }
  std::vector<std::uint8_t>& data = completion->data;
  if (urb->direction == 1 && completion->status >= 0 && data.size() >= 4) ps.read_pad_input(data);
  std::array<std::uint8_t, usbip::kCommandHeaderBytes> head{};
  std::span<const std::uint8_t> body;
  if (completion->status < 0) {
    head = usbip::ret_submit_header(urb->usbip_seqnum, completion->status, 0);
  } else if (urb->direction == 1) {
    head = usbip::ret_submit_header(urb->usbip_seqnum, 0, static_cast<std::uint32_t>(data.size()));
    body = data;
  } else {
    head = usbip::ret_submit_header(urb->usbip_seqnum, 0, record[0] == 0x13 ? completion->count : 0);
  }
  {
    co_await ps.usbip_lock.lock();
    AsyncGuard held(ps.usbip_lock);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(ps.usbip, pieces, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(failure(ec.message()));
  }
  if (urb->direction == 1) {
    if (completion->status < 0) {
      if (++ps.failed_in >= kFailedInLimit) {
        log_message("servidor: " + std::to_string(ps.failed_in) + " entradas seguidas con error (status " +
                    std::to_string(completion->status) +
                    "); el mando parece dormido o ausente. Soltando para reconectar.");
        co_return false;
      }
    } else {
      ps.failed_in = 0;
    }
  }
  co_return true;
}

// The GIP input of the attached pad, on its way to Windows: the tester's view, the activity stamp, the
// log lines and the pad-as-mouse input.
void PadSession::read_pad_input(std::vector<std::uint8_t>& data) {
  if (!pads::read_gip_message(gip, data)) return;
  const auto magnitude = [](std::int16_t v) { return v == -32768 ? 32767 : std::abs(static_cast<int>(v)); };
  if (gip.buttons != 0 || gip.left_trigger > 120 || gip.right_trigger > 120 || magnitude(gip.lx) > 6000 ||
      magnitude(gip.ly) > 6000 || magnitude(gip.rx) > 6000 || magnitude(gip.ry) > 6000) {
    pad_activity_stamp()->store(host::unix_now_secs());
  }
  if (ui_on_view().load()) publish_pad_event(bus, pads::gip_state_json(gip));
  if (!first_report_logged && !gip.raw.empty()) {
    first_report_logged = true;
    pads::GipState shown;
    shown.other = gip.raw;
    log_message("mando: primer informe de entrada, " + std::to_string(gip.raw.size()) +
                " bytes: " + pads::gip_report_hex(shown).value_or(""));
  }
  if (gip.buttons != last_buttons) {
    last_buttons = gip.buttons;
    if (gip.buttons != 0) {
      char word[8];
      std::snprintf(word, sizeof word, "%04X", static_cast<unsigned>(gip.buttons));
      static constexpr const char* kNames[16] = {nullptr, nullptr, "menu", "view", "a",  "b",  "x",  "y",
                                                 "up",    "down",  "left", "right", "lb", "rb", "l3", "r3"};
      std::string names;
      for (int bit = 2; bit < 16; ++bit) {
        if (gip.buttons & (1u << bit)) names += (names.empty() ? "" : "+") + std::string(kNames[bit]);
      }
      if (names.empty()) names = "ninguno con nombre conocido";
      log_message("mando: botones 0x" + std::string(word) + " (" + names + ")" + (gip.share ? " +COMPARTIR" : ""));
    }
  }
  if (gip.others != last_other_count) {
    last_other_count = gip.others;
    if (auto hex = pads::gip_report_hex(gip)) {
      log_message("mando: informe SIN INTERPRETAR (nº " + std::to_string(gip.others) + "): " + *hex);
    }
  }
  pads::store_latest_pad_state(*mouse, pads::PadMouseInput{gip.buttons, gip.lx, gip.ly, gip.rx, gip.ry,
                                                           static_cast<std::uint8_t>(std::min<std::uint16_t>(gip.right_trigger, 1023) >> 2),
                                                           gip.share});
  if (mouse->mode_on.load() && data.size() >= 18 && data[0] == 0x20) std::fill(data.begin() + 4, data.begin() + 18, 0);
}

// ---- Everything the phone sends during the pad session -----------------------------------------------

asio::awaitable<RuntimeResult<void>> pad_input_task(PadSession& ps) {
  for (;;) {
    while (auto record = pop_phone_outbox()) {
      co_await ps.link_lock.lock();
      AsyncGuard held(ps.link_lock);
      (void)co_await link::send_prepared_frame(ps.link_writer, *record);
    }
    auto frame = co_await link::read_link_frame(ps.link_reader, ps.frame_limit);
    if (!frame) {
      log_message("servidor: " + link::to_text(frame.error()));
      co_return RuntimeResult<void>{};
    }
    if (auto* record = std::get_if<link::RecordFrame>(&*frame)) {
      if (record->tag == link::kPadRecordTag) {
        if (auto pad = link::decode_pad_record(record->content)) devices_event(bus_of(ps), *pad);
      }
      continue;
    }
    const auto& body = std::get<link::ControlFrame>(*frame).body;
    if (body.empty()) continue;
    switch (static_cast<link::LinkRecordType>(body[0])) {
      case link::LinkRecordType::ClockTick:
        break;
      case link::LinkRecordType::Ping: {
        co_await ps.link_lock.lock();
        AsyncGuard held(ps.link_lock);
        if (auto sent = co_await link::send_pong(ps.link_writer, body); !sent) {
          co_return std::unexpected(failure(link::to_text(sent.error())));
        }
        break;
      }
      case link::LinkRecordType::ControlTransferAnswer:
      case link::LinkRecordType::TransferAnswer: {
        auto done = co_await complete_pending_urb(ps, body);
        if (!done) co_return std::unexpected(done.error());
        if (!*done) co_return RuntimeResult<void>{};
        break;
      }
      case link::LinkRecordType::TextFromPhone:
        if (auto text = link::parse_text_record(body)) {
          (void)send_link_line(panel_line_slot(), PanelLineFromPhone{text->text, load_le32(body, 33)});
        }
        break;
      default:
        if (ps.on_other) co_await ps.on_other(body);
        break;
    }
  }
}

UiBus& bus_of(PadSession& ps) { return ps.bus; }

// ---- The whole pad session ---------------------------------------------------------------------------

asio::awaitable<RuntimeResult<PadSessionEnd>> start_pad_session(PadSession& ps, std::uint32_t captured) {
  ps.mouse->running.store(true);
  auto relay = [&ps]() -> asio::awaitable<RuntimeResult<void>> { co_return co_await relay_usbip_commands(ps); };
  auto input = [&ps]() -> asio::awaitable<RuntimeResult<void>> { co_return co_await pad_input_task(ps); };
  auto ended = co_await (relay() || input() || wait_device_change(captured));
  ps.mouse->running.store(false);
  boost::system::error_code ignored;
  ps.usbip.shutdown(tcp::socket::shutdown_send, ignored);
  switch (ended.index()) {
    case 0: {
      auto& r = std::get<0>(ended);
      if (!r) co_return std::unexpected(r.error());
      co_return PadSessionEnd::Driver;
    }
    case 1: {
      auto& r = std::get<1>(ended);
      if (!r) co_return std::unexpected(r.error());
      co_return PadSessionEnd::Server;
    }
    default:
      co_return PadSessionEnd::Switch;
  }
}

std::string pad_session_end_text(const RuntimeResult<PadSessionEnd>& end) {
  if (!end) return "Err(" + end.error().chain() + ")";
  switch (*end) {
    case PadSessionEnd::Driver: return "Ok(Driver)";
    case PadSessionEnd::Server: return "Ok(Server)";
    case PadSessionEnd::Switch: return "Ok(Switch)";
  }
  return "Ok(?)";
}

}  // namespace quorblend::zq
