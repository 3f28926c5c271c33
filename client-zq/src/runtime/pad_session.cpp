// One pad session: Windows has imported the phone's pad over the local USB/IP connection and the phone
// granted it. Windows' USB requests travel to the phone as link records (the relay), the phone's
// completions come back as USB/IP replies (the pad input task, which reads everything else the phone
// sends as well), until Windows lets go of the pad, the link ends or the user asks for another device.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

#include "stream_pads/gip_state.hpp"
#include "stream_pads/pad_mouse.hpp"
#include "usbip_protocol/stream_io.hpp"
#include "zq/log.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "stream_host/hex.hpp"
#include "zq/text.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/phone_outbox.hpp"
#include "zq/slots.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Reads from byte 7 down to byte 0, so the first byte ends up lowest. There is no bounds check:
// the caller makes sure that at + 8 bytes exist.
std::uint64_t load_le64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
std::uint32_t load_le32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a byte of 0x80 or
  // more shifted by 24 would run into the sign bit.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The eight setup bytes of the USB request SET_CONFIGURATION with value 1. The relay compares the
// whole setup with them to recognise the moment Windows configures the pad.
constexpr std::array<std::uint8_t, 8> kSetConfiguration1{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
// Failed input completions in a row before the pad is released; complete_pending_urb counts them
// and one success starts the count again.
constexpr std::uint32_t kFailedInLimit = 90;

std::string seq_error_debug(std::uint32_t seqnum) { return "DuplicateSeqnum(" + std::to_string(seqnum) + ")"; }

// The correlation the next record this writer sends gets (under the writer's lock).
std::uint64_t next_record_correlation(const link::LinkWriter& writer) {
  // The tag fills the upper half and the sequence number the lower, so the lower 32 bits serve as
  // link_seq in the pending table. The value holds only while link_lock is kept until the record
  // is sent; otherwise another record could take the number.
  return (std::uint64_t{link::kCorrelationTag} << 32) | writer.next_sequence();
}

}  // namespace

// ---- The pending-request table ---------------------------------------------------------------------------

std::optional<std::uint32_t> PendingUrbTable::track(const PendingUrb& urb) {
  // A sequence number that is still pending is handed back and nothing is stored. Otherwise both
  // maps get an entry: by_link finds the request when the phone answers, and by_seqnum finds this
  // kind of duplicate.
  if (by_seqnum.contains(urb.usbip_seqnum)) return urb.usbip_seqnum;
  by_seqnum[urb.usbip_seqnum] = {urb.link_seq, urb.correlation};
  by_link[{urb.link_seq, urb.correlation}] = urb;
  return std::nullopt;
}

std::optional<PendingUrb> PendingUrbTable::complete(std::uint64_t correlation) {
  // The key is rebuilt from the correlation alone, as its lower half is link_seq. Both entries are
  // removed, so a second answer to the same request finds nothing.
  const auto it = by_link.find({static_cast<std::uint32_t>(correlation), correlation});
  if (it == by_link.end()) return std::nullopt;
  PendingUrb urb = it->second;
  by_link.erase(it);
  by_seqnum.erase(urb.usbip_seqnum);
  return urb;
}

// Gives numbers to requests made here rather than by Windows. They stay at or above
// kFirstSyntheticSeqnum, and complete_pending_urb relies on that bound to decide whether Windows
// gets the answer.
std::uint32_t next_synthetic_seqnum() {
  static std::atomic<std::uint32_t> counter{kFirstSyntheticSeqnum};
  const std::uint32_t got = counter.fetch_add(1);
  if (got >= kFirstSyntheticSeqnum) return got;
  // Reached when the counter has wrapped round to small numbers. This call takes the first
  // synthetic number itself, so the counter resumes one above it.
  counter.store(kFirstSyntheticSeqnum + 1);
  return kFirstSyntheticSeqnum;
}

// Reads the two completion layouts into one form. Another type, or a record shorter than its fixed
// part, gives nullopt, which the caller ignores without ending the session.
std::optional<Completion> decode_completion(std::span<const std::uint8_t> record) {
  if (record.empty()) return std::nullopt;
  Completion c;
  if (record[0] == 0x0E) {
    if (record.size() < 49) return std::nullopt;
    c.correlation = load_le64(record, 17);
    c.status = static_cast<std::int32_t>(load_le32(record, 41));
    const std::uint32_t n = load_le32(record, 45);
    // A length greater than the bytes that follow leaves data empty, while the status is still
    // delivered. The subtraction cannot wrap, as at least 49 bytes are present.
    if (n > 0 && n <= record.size() - 49) c.data.assign(record.begin() + 49, record.begin() + 49 + n);
    return c;
  }
  if (record[0] == 0x13) {
    if (record.size() < 37) return std::nullopt;
    c.correlation = load_le64(record, 17);
    // One signed field has two meanings here: -32 is a failure status, while 8 means success with
    // a count of 8.
    const std::int32_t n = static_cast<std::int32_t>(load_le32(record, 33));
    if (n < 0) {
      c.status = n;
      return c;
    }
    c.count = static_cast<std::uint32_t>(n);
    // The copy is limited to the bytes present, but count keeps the number the record stated,
    // because the reply to an output request reports that count.
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), record.size() - 37);
    c.data.assign(record.begin() + 37, record.begin() + 37 + static_cast<std::ptrdiff_t>(take));
    return c;
  }
  return std::nullopt;
}

// ---- Windows' requests to the phone ----------------------------------------------------------------

asio::awaitable<RuntimeResult<void>> relay_usbip_commands(PadSession& ps) {
  // Handles one command at a time. A closed connection ends it with success, which
  // start_pad_session reports as the driver's end; a malformed command or a failed write ends it
  // with an error.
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
      // Completions are written to this same socket by the input task, so the lock keeps one reply
      // from landing in the middle of another.
      co_await ps.usbip_lock.lock();
      AsyncGuard held(ps.usbip_lock);
      auto [ec, n] = co_await asio::async_write(ps.usbip, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(failure(ec.message()));
      continue;
    }
    const auto& submit = std::get<usbip::SubmitCommand>(*command);
    // Held from reading the next sequence number until the record is out, because the correlation
    // tracked below is a prediction of the number this record will get.
    co_await ps.link_lock.lock();
    AsyncGuard writer_held(ps.link_lock);
    // Tracked before the record goes out (the answer may come back at once), and the table let go
    // before the write: a phone that stops reading blocks only this write, never the input task that
    // completes requests.
    const std::uint64_t correlation = next_record_correlation(ps.link_writer);
    const PendingUrb urb{correlation, submit.seqnum, static_cast<std::uint32_t>(correlation), submit.direction};
    {
      co_await ps.pending_lock.lock();
      AsyncGuard table_held(ps.pending_lock);
      // Two live requests with one number could not be told apart when answered, so a duplicate
      // ends the session with an error.
      if (auto duplicate = ps.pending.track(urb)) {
        co_return std::unexpected(failure("correlación: " + seq_error_debug(*duplicate)));
      }
    }
    if (submit.ep == 0 && submit.setup == kSetConfiguration1) {
      std::lock_guard lock(ps.set_config_mutex);
      // Remembers which link record carries the request, so that complete_pending_urb can publish
      // its completion and driver_control_sequence can recognise it.
      ps.set_config = {true, urb.link_seq};
    }
    std::optional<link::IoResult<std::uint64_t>> sent;
    // Three forms of record: endpoint 0 carries the eight setup bytes as one little-endian number,
    // an input request carries a length and no data, and an output request carries its data.
    if (submit.ep == 0) {
      sent = co_await within(ps.frame_limit,
                             link::send_control_transfer(ps.link_writer, load_le64(submit.setup, 0), submit.out_data, ps.token));
    } else if (submit.direction == 1) {
      // Bit 7 marks the input direction in a USB endpoint address, so endpoint 2 is sent as 0x82.
      const auto block = link::build_transfer_block(static_cast<std::uint8_t>(submit.ep | 0x80), link::kTransferIn,
                                                    submit.transfer_buffer_length, {});
      sent = co_await within(ps.frame_limit, link::send_link_record(ps.link_writer,
                                                                    static_cast<std::uint8_t>(link::LinkRecordType::Transfer),
                                                                    0, ps.token, block));
    } else {
      sent = co_await within(ps.frame_limit, link::send_transfer_record(ps.link_writer, static_cast<std::uint8_t>(submit.ep),
                                                                        submit.out_data, ps.token));
    }
    // Two layers of failure: an empty outer value means that the time limit passed, and the inner
    // one holds the link's own error.
    if (!sent) co_return std::unexpected(failure(link_write_stalled_text(ps.frame_limit)));
    if (!*sent) co_return std::unexpected(failure(link::to_text(sent->error())));
  }
}

// ---- Vibration injected by the PC --------------------------------------------------------------------

asio::awaitable<std::optional<std::int32_t>> wait_transfer_completion(host::Receiver<std::uint64_t>& notices,
                                                                      std::uint32_t link_seq,
                                                                      std::chrono::milliseconds wait) {
  // Reads notices until one carries this record's number in its lower half; the status is in the
  // upper half, so an upper half of 0xFFFFFFE0 reads back as -32. Notices for other records are
  // dropped.
  auto matching = [&]() -> asio::awaitable<std::optional<std::int32_t>> {
    for (;;) {
      auto [ec, notice] = co_await notices.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !notice) co_return std::nullopt;
      if (static_cast<std::uint32_t>(*notice) == link_seq) co_return static_cast<std::int32_t>(*notice >> 32);
    }
  };
  // One timer covers the whole wait, so a stream of notices for other records does not extend it.
  // A timeout and a closed channel both give nullopt.
  asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
  auto raced = co_await (matching() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return std::nullopt;
}

// Sends an output transfer that Windows did not ask for and returns its link number for
// wait_transfer_completion. The caller must already be subscribed to the completions, or a quick
// answer could be missed.
asio::awaitable<RuntimeResult<std::uint32_t>> send_synthetic_transfer(PadSession& ps, std::span<const std::uint8_t> data) {
  co_await ps.link_lock.lock();
  AsyncGuard writer_held(ps.link_lock);
  const std::uint64_t correlation = next_record_correlation(ps.link_writer);
  // The synthetic number keeps the pad's answer from reaching Windows, and direction 0 marks the
  // transfer as output.
  const PendingUrb urb{correlation, next_synthetic_seqnum(), static_cast<std::uint32_t>(correlation), 0};
  {
    co_await ps.pending_lock.lock();
    AsyncGuard table_held(ps.pending_lock);
    if (auto duplicate = ps.pending.track(urb)) {
      co_return std::unexpected(failure("correlación (háptica): " + seq_error_debug(*duplicate)));
    }
  }
  auto sent = co_await within(ps.frame_limit, link::send_transfer_record(ps.link_writer, 1, data, ps.token));
  if (!sent) co_return std::unexpected(failure(link_write_stalled_text(ps.frame_limit)));
  if (!*sent) co_return std::unexpected(failure(link::to_text(sent->error())));
  co_return urb.link_seq;
}

std::optional<HapticRequest> parse_haptic_request(std::span<const std::uint8_t> r) {
  // The last field read is byte 47, so 48 bytes are the least that will do. The type byte is
  // checked too, though the input task has already sorted by it.
  if (r.size() < 48 || r[0] != 0x41) return std::nullopt;
  HapticRequest h;
  h.token = load_le32(r, 25);
  h.request = load_le32(r, 33);
  h.mask = r[37];
  for (std::size_t i = 0; i < 4; ++i) h.levels[i] = r[38 + i];
  // The two times are little-endian: bytes F4 01 give 0x01F4, which is 500 ms.
  h.on_ms = static_cast<std::uint16_t>(r[42] | r[43] << 8);
  h.off_ms = static_cast<std::uint16_t>(r[44] | r[45] << 8);
  h.repeat = r[46];
  h.mode = r[47];
  return h;
}

// The levels keep the order of the request and of kMotors: lt, rt, lm, rm. mask tells which of
// them the packet addresses.
std::array<std::uint8_t, 13> gip_rumble_packet(std::uint8_t sequence, std::uint8_t mask,
                                               const std::array<std::uint8_t, 4>& levels) {
  return {0x09, 0x00, sequence, 0x09, 0x00, mask, levels[0], levels[1], levels[2], levels[3], 0xFF, 0x00, 0xEB};
}

// Builds the answer to one step of a vibration request in a zero-filled record, so bytes not set
// here go out as 0. The multi-byte fields are written lowest byte first, the order load_le32
// reads.
std::vector<std::uint8_t> haptic_result_record(std::uint32_t token, std::uint32_t request, std::int32_t status,
                                               const std::array<std::uint8_t, 4>& levels, std::uint8_t step, bool last) {
  std::vector<std::uint8_t> r(48, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  r[0] = 0x42;
  put32(25, token);
  put32(29, 15);
  put32(33, request);
  put32(37, static_cast<std::uint32_t>(status));
  for (std::size_t i = 0; i < 4; ++i) r[41 + i] = levels[i];
  r[46] = step;
  r[47] = last ? 1 : 0;
  return r;
}

namespace {

std::string hex_u32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}
std::string hex_byte(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(v));
  return buf;
}

void publish_haptic(UiBus& bus, const std::array<std::uint8_t, 4>& l) {
  bus.events.send(UiEvent{"haptic", "{\"lt\":" + std::to_string(l[0]) + ",\"rt\":" + std::to_string(l[1]) +
                                        ",\"lm\":" + std::to_string(l[2]) + ",\"rm\":" + std::to_string(l[3]) + "}"});
}

asio::awaitable<void> send_haptic_result(PadSession& ps, std::uint32_t request, std::int32_t status,
                                         const std::array<std::uint8_t, 4>& levels, std::uint8_t step, bool last) {
  const auto record = haptic_result_record(ps.token, request, status, levels, step, last);
  co_await ps.link_lock.lock();
  AsyncGuard held(ps.link_lock);
  // A failed send is logged and not returned, so playing goes on even if the phone misses a
  // result.
  if (auto sent = co_await link::write_framed(ps.link_writer, record); !sent) {
    log_message("0x42 (#" + std::to_string(request) + ") no enviado: " + link::to_text(sent.error()));
  }
}

asio::awaitable<void> sleep_ms(std::uint32_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  // Without as_tuple a cancelled wait throws, which unwinds the task that is sleeping; this is how
  // a pause is cut short when the session ends.
  co_await t.async_wait(asio::use_awaitable);
}

// One packet and its completion: 0 done, -1 not sent, -2 refused by the pad, -3 no completion.
asio::awaitable<std::int32_t> play_step(PadSession& ps, host::Receiver<std::uint64_t>& notices, std::uint8_t mask,
                                        const std::array<std::uint8_t, 4>& levels, std::chrono::milliseconds wait,
                                        std::string* error, std::uint8_t* sequence = nullptr) {
  // The number goes up before use, so the first packet carries one more than the stored value, and
  // after 255 comes 0. A caller with its own stream of packets passes its own counter.
  const auto packet = gip_rumble_packet(++(sequence ? *sequence : ps.haptic_sequence), mask, levels);
  auto seq = co_await send_synthetic_transfer(ps, packet);
  if (!seq) {
    if (error) *error = seq.error().chain();
    co_return -1;
  }
  // Waiting for each completion before returning keeps steps strictly one after another, so a
  // pattern does not pile up on a slow link.
  auto status = co_await wait_transfer_completion(notices, *seq, wait);
  if (!status) co_return -3;
  if (*status < 0) {
    if (error) *error = "el mando rechazó el 0x09 (status " + std::to_string(*status) + ")";
    co_return -2;
  }
  // The page is told only after the pad accepted the packet, so it does not show a vibration that
  // was refused.
  publish_haptic(ps.bus, levels);
  co_return 0;
}

// Turns one request from the phone into steps, plays them in order and reports each one. It stops
// at the first step that fails.
asio::awaitable<void> play_haptic_request(PadSession& ps, host::Receiver<std::uint64_t>& notices, const HapticRequest& r) {
  const std::array<std::uint8_t, 4> none{};
  if (r.token != ps.token) {
    log_message("0x41 #" + std::to_string(r.request) + " para el token " + hex_u32(r.token) + ", pero el reclamado es " +
                hex_u32(ps.token) + ": sin camino");
    // A request for another token is answered at once with status -1, step 0 and the last flag, so
    // the sender is not left waiting.
    co_await send_haptic_result(ps, r.request, -1, none, 0, true);
    co_return;
  }
  const std::uint8_t mask = r.mask & 0x0F;
  log_message("vibración pedida por el servidor (#" + std::to_string(r.request) + ", modo " + std::to_string(r.mode) +
              ", máscara " + hex_byte(mask) + ", niveles [" + std::to_string(r.levels[0]) + ", " +
              std::to_string(r.levels[1]) + ", " + std::to_string(r.levels[2]) + ", " + std::to_string(r.levels[3]) + "])");
  std::vector<std::pair<std::array<std::uint8_t, 4>, std::uint32_t>> steps;
  // Mode 1 sets the levels once and leaves them. The other modes alternate on and off and finish
  // with an off step.
  if (r.mode == 1) {
    steps.push_back({r.levels, 0});
  } else {
    // With repeat 1, on 100 and off 50 the steps are on for 100 ms, off for 50, on for 100, off
    // with no pause: repeat + 1 rounds. The counter is wider than the 8-bit repeat, so the loop
    // also ends for 255.
    for (std::uint32_t j = 0; j <= r.repeat; ++j) {
      steps.push_back({r.levels, r.on_ms});
      steps.push_back({none, j == r.repeat ? 0u : r.off_ms});
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::int32_t status = co_await play_step(ps, notices, mask, steps[i].first, std::chrono::seconds(2), nullptr);
    const bool final_step = i + 1 == steps.size();
    // Step numbers start at 1. The last flag goes with the final step or with the first failure,
    // so a request that is played ends with one record carrying it.
    co_await send_haptic_result(ps, r.request, status, steps[i].first, static_cast<std::uint8_t>(i + 1),
                                status != 0 || final_step);
    if (status != 0) {
      log_message("háptica remota #" + std::to_string(r.request) + ": falló (status " + std::to_string(status) + ")");
      co_return;
    }
    if (steps[i].second > 0) co_await sleep_ms(steps[i].second);
  }
  log_message("háptica remota #" + std::to_string(r.request) + ": enviada");
}

struct Motor {
  std::string_view name;
  std::size_t level;
  std::uint8_t mask;
};
// Each row joins a name, the index into levels and the mask bit. The two run in opposite
// directions: index 0 goes with bit 0x08 and index 3 with 0x01.
constexpr Motor kMotors[] = {{"lt", 0, 0x08}, {"rt", 1, 0x04}, {"lm", 2, 0x02}, {"rm", 3, 0x01}};

// Pairs of intensity and milliseconds. No pattern ends with an off step, so both callers append
// {0, 0} before playing. "pulso" is four strokes of 100 ms with 100 ms gaps, 700 ms in all.
std::optional<std::vector<std::pair<std::uint8_t, std::uint32_t>>> pattern_steps(std::string_view name) {
  using Steps = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  if (name == "fuerte") return Steps{{100, 600}};
  if (name == "rafaga") return Steps{{100, 120}};
  if (name == "suave") return Steps{{35, 600}};
  if (name == "pulso") return Steps{{100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}};
  return std::nullopt;
}

void answer(HapticsRequest& command, std::expected<std::string, std::string> result) {
  (void)std::move(command.reply).send(std::move(result));
}

// Plays a named pattern on one motor for the page. Each way out answers the command once, because
// answer moves the reply channel out of it.
asio::awaitable<void> play_pattern(PadSession& ps, host::Receiver<std::uint64_t>& notices, HapticsRequest& command) {
  const Motor* motor = nullptr;
  for (const auto& m : kMotors) {
    if (m.name == command.motor) motor = &m;
  }
  if (!motor) {
    answer(command, std::unexpected("motor desconocido: " + command.motor));
    co_return;
  }
  auto steps = pattern_steps(command.pattern);
  if (!steps) {
    answer(command, std::unexpected("patrón desconocido: " + command.pattern));
    co_return;
  }
  // The closing zero step switches the motor off; its duration of 0 means no wait afterwards.
  steps->push_back({0, 0});
  std::optional<std::string> held;
  for (const auto& [intensity, duration] : *steps) {
    std::array<std::uint8_t, 4> levels{};
    levels[motor->level] = intensity;
    std::string error;
    const std::int32_t status = co_await play_step(ps, notices, motor->mask, levels, std::chrono::seconds(2), &error);
    // play_step leaves the text empty when no completion comes, so the reason is filled in here.
    if (status == -3) error = "sin completion del servidor en 2 s";
    if (status != 0) {
      held = error;
      break;
    }
    if (duration > 0) co_await sleep_ms(duration);
  }
  std::string outcome = "enviado";
  if (held) outcome = "falló: " + *held;
  log_message("háptica por el puente: motor " + command.motor + " (bit de máscara " + hex_byte(motor->mask) + "), patrón " +
              command.pattern + ": " + outcome);
  if (held) answer(command, std::unexpected(*held));
  else answer(command, "GIP 0x09, bit " + hex_byte(motor->mask));
}

}  // namespace

// ---- The vibration panel, kept in step with the phone's copy -----------------------------------------

std::optional<std::string> line_value(std::string_view line, std::string_view key) {
  // The first pair with the key wins if a line repeats it.
  for (const auto& [k, v] : line_pairs(line)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Reads "a=1; b = 2;c" as (a, 1) and (b, 2): spaces are trimmed and a part without '=' is skipped.
// Only the first '=' divides, so "k=x=y" has the value "x=y".
std::vector<std::pair<std::string, std::string>> line_pairs(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    const std::size_t semi = line.find(';');
    const std::string_view part = line.substr(0, semi);
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      out.emplace_back(std::string(platform::trim(part.substr(0, eq))), std::string(platform::trim(part.substr(eq + 1))));
    }
    if (semi == std::string_view::npos) break;
    // Taken only when a semicolon was found; the last part has already left the loop, since npos +
    // 1 would be 0 and the loop would not advance.
    line.remove_prefix(semi + 1);
  }
  return out;
}

namespace {

struct PanelState {
  std::string motor = "lm", mode = "off", via = "bridge";
  bool available = true, pad_mouse = false;
  // The whole state is sent each time, not just what changed, so the phone's copy is right again
  // after any single line it receives.
  std::string line() const {
    return "vibration.motor=" + motor + ";vibration.mode=" + mode + ";vibration.available=" + (available ? "1" : "0") +
           ";vibration.via=" + via + ";pad.mouse=" + (pad_mouse ? "1" : "0");
  }
};

asio::awaitable<void> send_panel_line(PadSession& ps, const std::string& text) {
  co_await ps.link_lock.lock();
  AsyncGuard held(ps.link_lock);
  (void)co_await link::send_text_record(ps.link_writer, text, ps.token, 0);
}

void publish_action(UiBus& bus, std::string_view key, std::string_view value) {
  bus.events.send(UiEvent{"action", "{\"" + std::string(key) + "\":" + json_quote(value) + "}"});
}

// Differs from line_value in also finding a key without '=', which lets "sticks.reset" arrive as a
// bare word. If there is no '=', find gives npos and the whole part is compared.
bool has_key(std::string_view line, std::string_view key) {
  while (true) {
    const std::size_t semi = line.find(';');
    std::string_view part = line.substr(0, semi);
    if (platform::trim(part.substr(0, part.find('='))) == key) return true;
    if (semi == std::string_view::npos) return false;
    line.remove_prefix(semi + 1);
  }
}

}  // namespace

// Keeps the panel state and mirrors it to the phone. Lines from this side are taken as they are
// and echoed; lines from the phone are checked against known names, acted on, passed to the page
// and answered. It ends when the line channel closes.
asio::awaitable<void> vibration_settings_task(PadSession& ps, host::Receiver<PanelLine> lines) {
  // Subscribed before anything is played, so the completion of the first packet cannot slip by.
  auto notices = ps.completions.subscribe();
  PanelState panel;
  // Patterns asked for by the phone's panel are numbered apart from those of haptics_task, which
  // uses the session's counter.
  std::uint8_t sequence = 0;
  co_await send_panel_line(ps, panel.line());
  for (;;) {
    auto [ec, line] = co_await lines.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !line) co_return;
    if (const auto* local = std::get_if<PanelLineLocal>(&*line)) {
      for (const auto& [k, v] : line_pairs(local->text)) {
        if (k == "vibration.motor") panel.motor = v;
        else if (k == "vibration.mode") panel.mode = v;
        else if (k == "vibration.via") panel.via = v;
        else if (k == "vibration.available") panel.available = v == "1";
        else if (k == "pad.mouse") panel.pad_mouse = v == "1";
      }
      co_await send_panel_line(ps, panel.line());
      continue;
    }
    const auto& from = std::get<PanelLineFromPhone>(*line);
    bool acted = false;
    // One line may hold several actions. The motor is handled before the pattern further down, so
    // "vibration.motor=lt;vibration.pattern=soft" plays on lt.
    if (auto motor = line_value(from.text, "vibration.motor"); motor && (*motor == "lt" || *motor == "lm" || *motor == "rm" || *motor == "rt")) {
      panel.motor = *motor;
      acted = true;
      publish_action(ps.bus, "motor", *motor);
    }
    if (auto mode = line_value(from.text, "vibration.mode"); mode && (*mode == "off" || *mode == "trig" || *mode == "main")) {
      panel.mode = *mode;
      acted = true;
      publish_action(ps.bus, "mode", *mode);
    }
    if (has_key(from.text, "sticks.reset")) {
      acted = true;
      ps.bus.events.send(UiEvent{"action", "{\"reset\":true}"});
    }
    if (auto asked = line_value(from.text, "vibration.pattern")) {
      // Translates the phone's names into those pattern_steps knows. Each right-hand name must
      // exist there, because its result is dereferenced below without a check.
      static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
          {"strong", "fuerte"}, {"burst", "rafaga"}, {"pulse", "pulso"}, {"soft", "suave"}};
      std::string_view name;
      for (const auto& [phone, ours] : kNames) {
        if (*asked == phone) name = ours;
      }
      if (!name.empty()) {
        acted = true;
        publish_action(ps.bus, "pattern", name);
        // Row 2 is "lm", the fallback for a motor name set by a local line that is not in the
        // table.
        const Motor* motor = &kMotors[2];
        for (const auto& m : kMotors) {
          if (m.name == panel.motor) motor = &m;
        }
        auto steps = *pattern_steps(name);
        steps.push_back({0, 0});
        for (std::size_t i = 0; i < steps.size(); ++i) {
          std::array<std::uint8_t, 4> levels{};
          levels[motor->level] = steps[i].first;
          const std::int32_t status =
              co_await play_step(ps, notices, motor->mask, levels, std::chrono::seconds(2), nullptr, &sequence);
          const bool stop = i + 1 == steps.size();
          // Each step is reported under the number of the phone's own request, with the last flag
          // on the final or failed step.
          co_await send_haptic_result(ps, from.request, status, levels, static_cast<std::uint8_t>(i + 1), status != 0 || stop);
          if (status != 0) break;
          if (steps[i].second > 0) co_await sleep_ms(steps[i].second);
        }
      }
    }
    std::string answer_line = panel.line();
    // A line in which nothing was recognised still gets the current state back, with the error
    // added at the end.
    if (!acted) answer_line += ";error=unknown-action";
    co_await send_panel_line(ps, answer_line);
  }
}

// Plays vibration work from the page and the phone one item at a time from a single queue, so two
// requests do not drive the motors at once.
asio::awaitable<void> haptics_task(PadSession& ps) {
  auto notices = ps.completions.subscribe();
  // Holds an item taken from the queue while looking ahead but belonging to the next turn. Playing
  // it before reading the queue again keeps the arrival order.
  std::optional<HapticWork> next;
  for (;;) {
    if (!next) {
      auto [ec, work] = co_await ps.haptic_work_rx.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !work) co_return;
      next = std::move(work);
    }
    HapticWork work = std::move(*next);
    next.reset();
    if (auto* request = std::get_if<HapticRequest>(&work)) {
      // A newer set-levels request replaces one that has not been played yet.
      while (request->mode == 1) {
        // try_receive does not wait: an empty queue means that the current request is the newest
        // one and is played.
        auto queued = ps.haptic_work_rx.try_receive();
        if (!queued) break;
        auto* newer = std::get_if<HapticRequest>(&*queued);
        if (!newer || newer->mode != 1) {
          next = std::move(queued);
          break;
        }
        // The replaced request is closed with status 1 and the last flag. With A and B both in
        // mode 1 and a pattern C behind them, A is answered here, B is played and C waits in next.
        co_await send_haptic_result(ps, request->request, 1, {}, 0, true);
        *request = *newer;
      }
      co_await play_haptic_request(ps, notices, *request);
      continue;
    }
    auto& command = std::get<HapticsRequest>(work);
    if (command.kind != HapticsRequest::Levels) {
      co_await play_pattern(ps, notices, command);
      continue;
    }
    bool pattern_behind = false;
    for (;;) {
      auto queued = ps.haptic_work_rx.try_receive();
      if (!queued) break;
      auto* newer = std::get_if<HapticsRequest>(&*queued);
      if (!newer || newer->kind != HapticsRequest::Levels) {
        // Only changes the wording of a missing completion further down. It is true when the item
        // behind is a page command of another kind, not a request from the phone.
        pattern_behind = newer != nullptr;
        next = std::move(queued);
        break;
      }
      // The older command gets its answer before it is overwritten, because the assignment below
      // drops its reply channel.
      answer(command, std::string("sustituido"));
      command = std::move(*newer);
    }
    std::string error;
    // Mask 0x0F addresses all four motors, so a level of 0 switches its motor off. The wait is 1 s
    // here, against 2 s for pattern steps.
    const std::int32_t status =
        co_await play_step(ps, notices, 0x0F, command.levels, std::chrono::seconds(1), &error);
    if (status == 0) answer(command, std::string("niveles"));
    else if (status == -3) answer(command, std::unexpected(std::string(pattern_behind ? "sin completion" : "sin completion del servidor en 1 s")));
    else answer(command, std::unexpected(error));
  }
}


// ---- Latency ------------------------------------------------------------------------------------------

std::uint64_t latency_clock_us() {
  // Microseconds since the first call, from a clock that does not jump when the system time is
  // set. The values mean something only within this process.
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Estimates PC clock minus phone clock, assuming that the phone stamped the echo halfway through
// the round trip. Sent 1000, phone 5000, now 1400: round trip 400, midpoint 1200, offset -3800.
// Call it with latency_mutex held.
std::uint64_t update_clock_offset(LatencyState& st, std::span<const std::uint8_t, 16> echo, std::uint64_t now) {
  const std::uint64_t sent = load_le64(echo, 0);
  const std::uint64_t phone = load_le64(echo, 8);
  // A send time later than now cannot be a real echo, and the unsigned subtraction below would
  // wrap.
  if (now < sent) return now;
  const std::uint64_t rtt = now - sent;
  const std::int64_t offset = static_cast<std::int64_t>(sent + rtt / 2) - static_cast<std::int64_t>(phone);
  // The estimate can be off by up to half the round trip, so the sample with the shortest trip is
  // kept. After a minute any sample replaces it, since the two clocks drift apart.
  if (st.clock_valid && now - st.clock_at <= 59'999'999 && rtt >= st.clock_rtt) return now;
  st.clock_valid = true;
  st.clock_at = now;
  st.clock_rtt = rtt;
  st.clock_offset = offset;
  return now;
}

void record_latency_sample(LatencyState& st, std::uint64_t key, std::uint64_t phone_time, std::uint64_t now) {
  // Without an offset the two clocks cannot be compared, so the sample is dropped.
  if (!st.clock_valid) return;
  // Searches from the newest delivery back. A report that has already left the 16-entry list gives
  // no sample.
  const auto it = std::find_if(st.delivered.rbegin(), st.delivered.rend(), [&](const auto& d) { return d.first == key; });
  if (it == st.delivered.rend()) return;
  // The offset moves the phone's time onto the PC clock. With offset -3800, phone time 5000 and
  // delivery at 1900, the latency is 1900 - 5000 + 3800 = 700 µs.
  const std::int64_t latency = static_cast<std::int64_t>(it->second) - static_cast<std::int64_t>(phone_time) - st.clock_offset;
  // An error in the offset can make a short latency negative; it counts as 0 instead of turning
  // into a huge unsigned number.
  const std::uint32_t clipped =
      latency <= 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(latency, std::numeric_limits<std::uint32_t>::max()));
  st.window.emplace_back(now, clipped);
  while (!st.window.empty() && now - st.window.front().first > 5'000'000) st.window.pop_front();
}

void note_delivered_report(LatencyState& st, std::uint64_t key, std::uint64_t now) {
  // Keeps the latest 16 deliveries, enough to match an echo that comes back soon, without letting
  // the list grow.
  if (st.delivered.size() >= 16) st.delivered.pop_front();
  st.delivered.emplace_back(key, now);
  // Stops at the largest value rather than wrapping to 0.
  if (st.delivered_count != std::numeric_limits<std::uint32_t>::max()) ++st.delivered_count;
}

std::optional<LatencyStats> latency_statistics(LatencyState& st, std::uint64_t now) {
  while (!st.window.empty() && now - st.window.front().first > 5'000'000) st.window.pop_front();
  // Leaves before size() - 1 below, which would wrap for an empty window.
  if (st.window.empty()) return std::nullopt;
  std::vector<std::uint32_t> sorted;
  for (const auto& w : st.window) sorted.push_back(w.second);
  std::sort(sorted.begin(), sorted.end());
  const double last = static_cast<double>(sorted.size() - 1);
  LatencyStats out;
  // The index is rounded to the nearest sample, with no interpolation. For five samples last is 4:
  // the median is index 2, and 0.95 * 4 = 3.8 gives index 4, the maximum.
  out.median = sorted[static_cast<std::size_t>(std::lround(0.5 * last))];
  out.p95 = sorted[static_cast<std::size_t>(std::lround(0.95 * last))];
  out.max = sorted.back();
  out.samples = sorted.size();
  return out;
}

std::vector<std::uint8_t> latency_report_record(std::uint32_t token, const LatencyStats& stats, std::uint64_t rtt,
                                                std::int64_t offset, std::uint32_t delivered) {
  std::vector<std::uint8_t> r(65, 0);
  const auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    // Lowest byte first, the given number of bytes. Higher bytes are cut off, so wider values are
    // limited before they get here.
    for (int i = 0; i < bytes; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  r[0] = 0x45;
  put(25, token, 4);
  put(29, 32, 4);
  // The window length in milliseconds. It must agree with the 5'000'000 µs used for trimming and
  // with windowMs in the page event.
  put(33, 5000, 2);
  put(35, std::min<std::size_t>(stats.samples, 65535), 2);
  put(37, stats.median, 4);
  put(41, stats.p95, 4);
  put(45, stats.max, 4);
  put(49, std::min<std::uint64_t>(rtt, std::numeric_limits<std::uint32_t>::max()), 4);
  // The signed offset travels as its two's-complement bits, so a negative one survives the
  // unsigned writer.
  put(53, static_cast<std::uint64_t>(offset), 8);
  put(61, delivered, 4);
  return r;
}

namespace {
std::string ms_one_decimal(std::uint64_t us_times_ten_div) {
  char buf[32];
  // Takes plain microseconds despite the parameter's name and prints milliseconds: 1234 becomes
  // "1.2".
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(us_times_ten_div) / 1000.0);
  return buf;
}
}  // namespace

asio::awaitable<void> latency_task(PadSession& ps) {
  // Sends the clock reading that update_clock_offset later finds in the echo. It gives false when
  // the link can no longer be written, and the task then ends.
  const auto probe = [&ps]() -> asio::awaitable<bool> {
    co_await ps.link_lock.lock();
    AsyncGuard held(ps.link_lock);
    co_return (co_await link::send_clock_record(ps.link_writer, latency_clock_us())).has_value();
  };
  // Eight probes 50 ms apart give the offset several round trips to choose from before the first
  // report.
  for (int i = 0; i < 8; ++i) {
    if (!co_await probe()) co_return;
    co_await sleep_ms(50);
  }
  for (std::uint32_t tick = 1;; ++tick) {
    co_await sleep_ms(1000);
    // After the opening burst a probe goes out every fifth pass, about every 5 s, so that a fresh
    // offset is at hand when the old one expires.
    if (tick % 5 == 0 && !co_await probe()) co_return;
    std::optional<LatencyStats> stats;
    std::uint64_t rtt = 0;
    std::int64_t offset = 0;
    std::uint32_t delivered = 0;
    {
      // The values are copied under the mutex and used after it is released, because a thread
      // mutex must not be held across a co_await.
      std::lock_guard lock(ps.latency_mutex);
      if (ps.latency.clock_valid) {
        rtt = ps.latency.clock_rtt;
        offset = ps.latency.clock_offset;
        // Reading the count also clears it, so each report carries the deliveries since the
        // previous reading.
        delivered = std::exchange(ps.latency.delivered_count, 0);
        stats = latency_statistics(ps.latency, latency_clock_us());
      }
    }
    if (!stats) continue;
    if (tick % 10 == 0) {
      // Half the round trip is the largest error of the midpoint estimate, hence the ± figure.
      log_message("mando: del aparato a Windows, mediana " + ms_one_decimal(stats->median) + " ms · p95 " +
                  ms_one_decimal(stats->p95) + " · máx " + ms_one_decimal(stats->max) + " (±" + ms_one_decimal(rtt / 2) +
                  " ms de incertidumbre del reloj; " + std::to_string(stats->samples) + " muestras en 5 s)");
    }
    {
      co_await ps.link_lock.lock();
      AsyncGuard held(ps.link_lock);
      if (!co_await link::write_framed(ps.link_writer, latency_report_record(ps.token, *stats, rtt, offset, delivered))) {
        co_return;
      }
    }
    if (ui_on_view().load()) {
      ps.bus.events.send(UiEvent{"latency", "{\"medianUs\":" + std::to_string(stats->median) +
                                                ",\"p95Us\":" + std::to_string(stats->p95) + ",\"maxUs\":" +
                                                std::to_string(stats->max) + ",\"rttMinUs\":" + std::to_string(rtt) +
                                                ",\"samples\":" + std::to_string(stats->samples) + ",\"windowMs\":5000}"});
    }
  }
}

// ---- The phone's completions to Windows -------------------------------------------------------------

asio::awaitable<RuntimeResult<bool>> complete_pending_urb(PadSession& ps, std::span<const std::uint8_t> record) {
  // Takes one completion from the phone to whoever asked for it. True means carry on, false means
  // let the pad go, and an error means that the connection to Windows broke.
  auto completion = decode_completion(record);
  if (!completion) co_return true;
  std::optional<PendingUrb> urb;
  {
    co_await ps.pending_lock.lock();
    AsyncGuard held(ps.pending_lock);
    // The entry is copied out and the table unlocked before any write, so a slow socket does not
    // block the tasks that add requests.
    urb = ps.pending.complete(completion->correlation);
  }
  if (!urb) co_return true;  // already answered, an earlier session's, or unknown
  // Packs the status into the upper half and the link number into the lower, the form
  // wait_transfer_completion and driver_control_sequence take apart.
  const std::uint64_t notice = static_cast<std::uint64_t>(static_cast<std::uint32_t>(completion->status)) << 32 | urb->link_seq;
  // Windows never issued this request, so the completion goes only to the waiting task and no
  // reply is written.
  if (urb->usbip_seqnum >= kFirstSyntheticSeqnum) {
    ps.completions.publish(notice);
    co_return true;
  }
  {
    std::lock_guard lock(ps.set_config_mutex);
    // Windows' own SET_CONFIGURATION is announced as well, to start the announce sequence, and
    // then still answered below like any other request.
    if (ps.set_config.present && ps.set_config.link_seq == urb->link_seq) ps.completions.publish(notice);
  }
  std::vector<std::uint8_t>& data = completion->data;
  if (urb->direction == 1 && completion->status >= 0) {
    {
      std::lock_guard lock(ps.latency_mutex);
      note_delivered_report(ps.latency, completion->correlation, latency_clock_us());
    }
    // Runs before the reply is built because it may change data: in mouse mode it blanks the
    // controls that Windows would otherwise see.
    if (data.size() >= 4) ps.read_pad_input(data);
  }
  std::array<std::uint8_t, usbip::kCommandHeaderBytes> head{};
  std::span<const std::uint8_t> body;
  // A failed request gets its status and no body, even if the phone sent data along with it.
  if (completion->status < 0) {
    head = usbip::ret_submit_header(urb->usbip_seqnum, completion->status, 0);
  } else if (urb->direction == 1) {
    head = usbip::ret_submit_header(urb->usbip_seqnum, 0, static_cast<std::uint32_t>(data.size()));
    body = data;
  } else {
    // For an output request, record type 0x13 states how many bytes were taken, while 0x0E has no
    // such count and reports 0.
    head = usbip::ret_submit_header(urb->usbip_seqnum, 0, record[0] == 0x13 ? completion->count : 0);
  }
  {
    co_await ps.usbip_lock.lock();
    AsyncGuard held(ps.usbip_lock);
    // Header and body go out in one write under the lock, since the receiver reads the body
    // straight after its header.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(ps.usbip, pieces, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(failure(ec.message()));
  }
  if (urb->direction == 1) {
    if (completion->status < 0) {
      // Only input requests count, and only an unbroken run of failures: a single success resets
      // the counter below. False ends the session without an error, so the caller can reconnect.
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
  // A message that does not parse as pad input leaves the data as it came and goes on to Windows
  // unchanged.
  if (!pads::read_gip_message(gip, data)) return;
  const auto magnitude = [](std::int16_t v) { return v == -32768 ? 32767 : std::abs(static_cast<int>(v)); };
  // A button, a trigger above 120 or a stick beyond 6000 counts as use. Smaller deflections do
  // not, so a stick resting slightly off centre does not keep refreshing the stamp.
  if (gip.buttons != 0 || gip.left_trigger > 120 || gip.right_trigger > 120 || magnitude(gip.lx) > 6000 ||
      magnitude(gip.ly) > 6000 || magnitude(gip.rx) > 6000 || magnitude(gip.ry) > 6000) {
    pad_activity_stamp()->store(host::unix_now_secs());
  }
  const auto now = platform::system_steady_clock().now();
  // Must come before last_buttons is updated, or the change would be invisible here. While the
  // page is hidden admit_event is not called, so those reports are not counted as dropped.
  if (ui_on_view().load() && limits.admit_event(now, gip.buttons != last_buttons)) {
    publish_pad_event(bus, pads::gip_state_json(gip));
  }
  if (!first_report_logged && !gip.raw.empty()) {
    first_report_logged = true;
    pads::GipState shown;
    shown.other = gip.raw;
    log_message("mando: primer informe de entrada, " + std::to_string(gip.raw.size()) +
                " bytes: " + pads::gip_report_hex(shown).value_or(""));
  }
  if (gip.buttons != last_buttons) {
    last_buttons = gip.buttons;
    // Releasing all buttons updates last_buttons but asks for no line, so it neither logs nor
    // extends a burst.
    const std::optional<std::uint64_t> folded = gip.buttons != 0 ? limits.admit_button_line(now) : std::nullopt;
    if (folded) {
      char word[8];
      std::snprintf(word, sizeof word, "%04X", static_cast<unsigned>(gip.buttons));
      static constexpr const char* kNames[16] = {nullptr, nullptr, "menu", "view", "a",  "b",  "x",  "y",
                                                 "up",    "down",  "left", "right", "lb", "rb", "l3", "r3"};
      std::string names;
      // Starts at bit 2 because the first two have no name. Buttons 0x0030 set bits 4 and 5 and
      // print as "a+b".
      for (int bit = 2; bit < 16; ++bit) {
        if (gip.buttons & (1u << bit)) names += (names.empty() ? "" : "+") + std::string(kNames[bit]);
      }
      if (names.empty()) names = "ninguno con nombre conocido";
      log_message("mando: botones 0x" + std::string(word) + " (" + names + ")" + (gip.share ? " +COMPARTIR" : "") +
                  (*folded ? " (y " + std::to_string(*folded) + " cambios antes, sin línea propia)" : ""));
    }
  }
  // Comparing the counter logs a message that was not interpreted once, not again with each
  // ordinary report that follows.
  if (gip.others != last_other_count) {
    last_other_count = gip.others;
    if (auto hex = pads::gip_report_hex(gip)) {
      log_message("mando: informe SIN INTERPRETAR (nº " + std::to_string(gip.others) + "): " + *hex);
    }
  }
  // The real input is stored for the mouse before the report is blanked below. The trigger is
  // capped at 1023 and divided by four, so 1023 becomes 255 and fits a byte.
  pads::store_latest_pad_state(*mouse, pads::PadMouseInput{gip.buttons, gip.lx, gip.ly, gip.rx, gip.ry,
                                                           static_cast<std::uint8_t>(std::min<std::uint16_t>(gip.right_trigger, 1023) >> 2),
                                                           gip.share});
  // While the pad acts as a mouse, Windows still gets its report but with bytes 4 to 17 zeroed, so
  // the pad does not act twice. The size test keeps the fill inside the data.
  if (mouse->mode_on.load() && data.size() >= 18 && data[0] == 0x20) std::fill(data.begin() + 4, data.begin() + 18, 0);
}

// ---- Everything the phone sends during the pad session -----------------------------------------------

asio::awaitable<RuntimeResult<void>> pad_input_task(PadSession& ps) {
  // The one reader of the phone's link: it sorts each frame by type and passes it on. Replies go
  // through link_out, so a phone that does not read cannot hold up reading here.
  for (;;) {
    // The reading side never waits for the writer: what it has to send is queued for the output task.
    while (auto record = pop_phone_outbox()) (void)ps.link_out.send(std::move(*record));
    auto frame = co_await link::read_link_frame(ps.link_reader, ps.frame_limit);
    if (!frame) {
      // Stopped by the pad session: nothing to say.
      const auto state = co_await asio::this_coro::cancellation_state;
      // Only an end that nobody asked for is logged. Cancellation is the normal way to stop when
      // another part of the session ends first.
      if (state.cancelled() == asio::cancellation_type::none) log_message("servidor: " + link::to_text(frame.error()));
      co_return RuntimeResult<void>{};
    }
    // Frames with a tag feed the device list if they carry the pad tag and are skipped otherwise;
    // only control frames reach the switch below.
    if (auto* record = std::get_if<link::RecordFrame>(&*frame)) {
      if (record->tag == link::kPadRecordTag) {
        if (auto pad = link::decode_pad_record(record->content)) devices_event(bus_of(ps), *pad);
      }
      continue;
    }
    const auto& body = std::get<link::ControlFrame>(*frame).body;
    // The type is the first byte, so an empty body has nothing to sort by.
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
        auto done = co_await complete_pending_urb(ps, body);
        if (!done) co_return std::unexpected(done.error());
        // The pad is to be let go: a success here ends the reading side and with it the session,
        // reported as Server.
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
        // The echo takes bytes 33 to 48, so 49 are needed: the PC's send time first, then the
        // phone's clock.
        if (body.size() >= 49) {
          std::lock_guard lock(ps.latency_mutex);
          (void)update_clock_offset(ps.latency, std::span(body).subspan<33, 16>(), latency_clock_us());
        }
        break;
      case link::LinkRecordType::LatencyEcho:
        if (body.size() >= 49) {
          std::lock_guard lock(ps.latency_mutex);
          // Bytes 33 to 40 name the delivered report by its correlation and bytes 41 to 48 give
          // the phone's time for it.
          record_latency_sample(ps.latency, load_le64(body, 33), load_le64(body, 41), latency_clock_us());
        }
        break;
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

// A change of buttons passes at once, and the first report passes because there is no earlier one.
// Other reports must wait out the interval since the last one admitted.
bool PadInputLimits::admit_event(std::chrono::nanoseconds now, bool buttons_changed) {
  if (!buttons_changed && last_event && now - *last_event < kPadEventInterval) {
    ++events_dropped;
    return false;
  }
  last_event = now;
  return true;
}

// Returns how many changes were folded since the last line, or nullopt if this one is folded too.
// With three changes inside the interval after a line, the next admitted one returns 3.
// changes_folded starts over then, while lines_folded runs on for the session summary.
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
  // duration_cast cuts off fractions, so a limit of 5500 ms reads as 5 s.
  return "el móvil no lee: una escritura lleva " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s parada";
}

asio::awaitable<RuntimeResult<void>> link_output_task(PadSession& ps) {
  // Sends the frames queued by the reading side, in order and under the same lock as the other
  // writers. A closed queue ends it with success; a stalled or failed write ends it with an error,
  // which ends the session.
  for (;;) {
    auto [ec, frame] = co_await ps.link_out_rx.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !frame) co_return RuntimeResult<void>{};
    co_await ps.link_lock.lock();
    AsyncGuard held(ps.link_lock);
    auto sent = co_await within(ps.frame_limit, link::send_prepared_frame(ps.link_writer, *frame));
    if (!sent) {
      log_message("servidor: " + link_write_stalled_text(ps.frame_limit));
      co_return std::unexpected(failure(link_write_stalled_text(ps.frame_limit)));
    }
    if (!*sent) co_return std::unexpected(failure(link::to_text(sent->error())));
  }
}

// Ends a window of at least 5 s and returns the lines worth logging. An empty result means either
// that the window is still running or that there was nothing to report.
std::vector<std::string> close_input_window(PhoneInputWindow& window, std::chrono::nanoseconds now, bool pad_mouse_on) {
  std::vector<std::string> lines;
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
  // Reset even when no line was written, so each window counts only its own input.
  window = PhoneInputWindow{now};
  return lines;
}

UiBus& bus_of(PadSession& ps) { return ps.bus; }


// ---- The announce sequence after Windows configured the pad ------------------------------------------

bool announce_switch_on() { return platform::env_var("QUORBLEND_ANNOUNCE_KICK") == std::optional<std::string>("1"); }

namespace {

struct InjectedRequest {
  std::array<std::uint8_t, 8> setup;
  std::string_view name;
};
// Sent from top to bottom, each with its own wait. The bytes are standard USB setup packets with
// the length low byte first in the last two: 0x40 asks for 64 bytes and 0x12 for 18.
constexpr InjectedRequest kAnnounceSequence[] = {
    {{0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "SET_INTERFACE(1, alt 0)"},
    {{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}, "GET_DESCRIPTOR(dispositivo, 64)"},
    {{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, "GET_DESCRIPTOR(dispositivo, 18)"},
    {{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, "SET_CONFIGURATION(1)"},
    {{0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "SET_INTERFACE(1, alt 0)"},
};

}  // namespace

// Waits until Windows' own SET_CONFIGURATION has completed, then sends the announce requests one
// by one. The receiver must be subscribed before the relay starts, or that completion could pass
// unseen.
asio::awaitable<RuntimeResult<void>> driver_control_sequence(PadSession& ps, host::Receiver<std::uint64_t> notices) {
  for (;;) {
    auto [ec, notice] = co_await notices.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !notice) co_return RuntimeResult<void>{};
    bool matches = false;
    {
      std::lock_guard lock(ps.set_config_mutex);
      // set_config is filled in by the relay while this task waits, so it is read again for each
      // notice.
      matches = ps.set_config.present && ps.set_config.link_seq == static_cast<std::uint32_t>(*notice);
    }
    if (!matches) continue;
    log_message("puente: SET_CONFIGURATION del driver completado (status " +
                std::to_string(static_cast<std::int32_t>(*notice >> 32)) + "); arranca la secuencia de anuncio");
    break;
  }
  for (const auto& request : kAnnounceSequence) {
    std::uint32_t link_seq = 0;
    {
      co_await ps.pending_lock.lock();
      AsyncGuard table_held(ps.pending_lock);
      link::IoResult<std::uint64_t> sent = 0;
      {
        co_await ps.link_lock.lock();
        AsyncGuard writer_held(ps.link_lock);
        sent = co_await link::send_control_transfer(ps.link_writer, load_le64(request.setup, 0), {}, ps.token);
      }
      if (!sent) co_return std::unexpected(failure(link::to_text(sent.error())));
      link_seq = static_cast<std::uint32_t>(*sent);
      // Bit 7 of the first setup byte is the USB direction: 0x80 gives 1 for a read from the
      // device, 0x00 and 0x01 give 0.
      const PendingUrb urb{*sent, next_synthetic_seqnum(), link_seq, static_cast<std::uint32_t>(request.setup[0] >> 7)};
      if (auto duplicate = ps.pending.track(urb)) {
        co_return std::unexpected(failure("correlación (inyectada): " + seq_error_debug(*duplicate)));
      }
    }
    auto status = co_await wait_transfer_completion(notices, link_seq, std::chrono::seconds(5));
    // Silence ends the sequence but not the session. A refusal is only logged below, and the next
    // request is still sent.
    if (!status) {
      log_message("puente: " + std::string(request.name) + " inyectado → sin completion en 5 s; se abandona la secuencia");
      co_return RuntimeResult<void>{};
    }
    log_message("puente: " + std::string(request.name) + " inyectado → status " + std::to_string(*status));
  }
  co_return RuntimeResult<void>{};
}

// ---- The whole pad session ---------------------------------------------------------------------------

namespace {

// The page's commands join the phone's requests in one queue, in arrival order.
asio::awaitable<void> forward_haptic_commands(PadSession& ps, host::Receiver<HapticsRequest> commands) {
  for (;;) {
    auto [ec, command] = co_await commands.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !command) co_return;
    (void)ps.haptic_work.send(std::move(*command));
  }
}

// Vibration, latency and the panel: their ends never end the pad session.
asio::awaitable<void> announce_task(PadSession& ps, std::optional<host::Receiver<std::uint64_t>> notices) {
  // No receiver means that the announce switch was off when the session started.
  if (!notices) co_return;
  (void)co_await driver_control_sequence(ps, std::move(*notices));
}

asio::awaitable<void> pad_side_tasks(PadSession& ps, host::Receiver<HapticsRequest> commands,
                                     host::Receiver<PanelLine> lines,
                                     std::optional<host::Receiver<std::uint64_t>> announce) {
  // All five run side by side, and the line is passed only when each has ended.
  co_await (haptics_task(ps) && forward_haptic_commands(ps, std::move(commands)) && latency_task(ps) &&
            vibration_settings_task(ps, std::move(lines)) && announce_task(ps, std::move(announce)));
  // The caller races this coroutine against the relay and the link, and a plain return would win
  // that race and end the session. It therefore waits here until it is cancelled.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Sets up the channels, runs the parts until the first one finishes, takes the channels down again
// and names the end. captured is handed to wait_device_change, which watches for the user asking
// for another device.
asio::awaitable<RuntimeResult<PadSessionEnd>> start_pad_session(PadSession& ps, std::uint32_t captured) {
  ps.mouse->running.store(true);
  auto work = host::make_channel<HapticWork>();
  ps.haptic_work = work.first;
  ps.haptic_work_rx = std::move(work.second);
  auto out = host::make_channel<std::vector<std::uint8_t>>();
  ps.link_out = out.first;
  ps.link_out_rx = std::move(out.second);
  auto lines = host::make_channel<PanelLine>();
  // From here on, panel lines from outside reach this session through the slot; it is emptied
  // again when the session ends.
  set_vibration_settings_sender(panel_line_slot(), std::optional<host::Sender<PanelLine>>(lines.first));
  auto commands = host::make_channel<HapticsRequest>();
  set_haptics_sender(ps.bus.haptics_slot, std::optional<HapticsSender>(commands.first));
  // Only the slots hold the senders: emptying them closes the channels.
  lines.first = {};
  commands.first = {};
  // Read at the start of every pad session; subscribed before Windows' requests flow.
  std::optional<host::Receiver<std::uint64_t>> announce;
  // Subscribing here, before the relay runs, means that the completion of SET_CONFIGURATION cannot
  // come too early.
  if (announce_switch_on()) announce = ps.completions.subscribe();
  auto side = pad_side_tasks(ps, std::move(commands.second), std::move(lines.second), std::move(announce));
  // The reading side and its writer end the session the same way: the phone is gone (or stopped reading).
  auto reading = [&ps]() -> asio::awaitable<RuntimeResult<void>> {
    // Whichever of the two ends first stops the other, and its result counts for both.
    auto either = co_await (pad_input_task(ps) || link_output_task(ps));
    co_return either.index() == 0 ? std::move(std::get<0>(either)) : std::move(std::get<1>(either));
  };
  // The order fixes the indexes used in the switch below: 0 is Windows, 1 the phone, 2 a device
  // change, 3 the side tasks. The first to finish cancels the rest.
  auto ended = co_await (relay_usbip_commands(ps) || reading() || wait_device_change(captured) || std::move(side));
  // Emptied so that commands arriving after the end are not queued for a session that no longer
  // reads them.
  set_haptics_sender(ps.bus.haptics_slot, std::optional<HapticsSender>{});
  set_vibration_settings_sender(panel_line_slot(), std::optional<host::Sender<PanelLine>>{});
  ps.completions.close();
  ps.mouse->running.store(false);
  if (ps.limits.events_dropped != 0 || ps.limits.lines_folded != 0) {
    log_message("mando: " + std::to_string(ps.limits.events_dropped) +
                " informes no mostrados en la página (uno por fotograma como mucho) y " +
                std::to_string(ps.limits.lines_folded) + " cambios de botones sin línea propia en esta sesión");
  }
  boost::system::error_code ignored;
  // Tells Windows that no more replies will come. The error is ignored because the connection may
  // already be gone, which is one of the ways to get here.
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
    // Index 2 is the device change. The side tasks at index 3 do not finish on their own, so their
    // case needs no name.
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
  // Only reached if the enum holds a value outside its named ones.
  return "Ok(?)";
}

}  // namespace quorblend::zq
