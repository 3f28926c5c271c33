// The pad session's USB relay: Windows' USB requests over the local USB/IP connection become link records
// to the phone, and the phone's completions go back to Windows as USB/IP replies. Each request is tracked
// (by the correlation its record gets) before the record goes out, and the table is let go before any
// link write, so a phone that stops reading blocks only the writer.

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"
#include "zq/core/log.hpp"
#include "usbip_protocol/stream_io.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;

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
    c.correlation = platform::get_le64(record, 17);
    c.status = static_cast<std::int32_t>(platform::get_le32(record, 41));
    const std::uint32_t n = platform::get_le32(record, 45);
    if (n > 0 && n <= record.size() - 49) c.data.assign(record.begin() + 49, record.begin() + 49 + n);
    return c;
  }
  if (record[0] == 0x13) {
    if (record.size() < 37) return std::nullopt;
    c.correlation = platform::get_le64(record, 17);
    const std::int32_t n = static_cast<std::int32_t>(platform::get_le32(record, 33));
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
    auto write = [&submit, &ps](link::LinkWriter& writer) -> asio::awaitable<link::IoResult<std::uint64_t>> {
      if (submit.ep == 0) {
        co_return co_await link::send_control_transfer(writer, platform::get_le64(submit.setup, 0), submit.out_data,
                                                       ps.token);
      }
      if (submit.direction == 1) {
        const auto block = link::build_transfer_block(static_cast<std::uint8_t>(submit.ep | 0x80), link::kTransferIn,
                                                      submit.transfer_buffer_length, {});
        co_return co_await link::send_link_record(writer, static_cast<std::uint8_t>(link::LinkRecordType::Transfer), 0,
                                                  ps.token, block);
      }
      co_return co_await link::send_transfer_record(writer, static_cast<std::uint8_t>(submit.ep), submit.out_data,
                                                    ps.token);
    };
    std::function<void(std::uint32_t)> on_tracked;
    if (submit.ep == 0 && submit.setup == kSetConfiguration1) {
      // Known before the record goes out: its completion may come back at once.
      on_tracked = [&ps](std::uint32_t link_seq) {
        std::lock_guard lock(ps.set_config_mutex);
        ps.set_config = {true, link_seq};
      };
    }
    auto sent = co_await send_tracked(ps, submit.seqnum, submit.direction, "", write, std::move(on_tracked));
    if (!sent) co_return std::unexpected(sent.error());
  }
}

asio::awaitable<RuntimeResult<std::uint32_t>> send_tracked(PadSession& ps, std::uint32_t usbip_seqnum,
                                                          std::uint32_t direction, std::string_view what,
                                                          TrackedWrite write, std::function<void(std::uint32_t)> on_tracked) {
  co_await ps.link_lock.lock();
  AsyncGuard writer_held(ps.link_lock);
  // Tracked before the record goes out (the answer may come back at once), and the table let go before
  // the write: a phone that stops reading blocks only this write, never the input task that completes
  // requests.
  const std::uint64_t correlation = next_record_correlation(ps.link_writer);
  const PendingUrb urb{correlation, usbip_seqnum, static_cast<std::uint32_t>(correlation), direction};
  {
    co_await ps.pending_lock.lock();
    AsyncGuard table_held(ps.pending_lock);
    if (auto duplicate = ps.pending.track(urb)) {
      co_return std::unexpected(failure("correlación" + (what.empty() ? std::string() : " (" + std::string(what) + ")") +
                                        ": " + seq_error_debug(*duplicate)));
    }
  }
  if (on_tracked) on_tracked(urb.link_seq);
  auto sent = co_await within(ps.frame_limit, write(ps.link_writer));
  if (!sent) co_return std::unexpected(failure(link_write_stalled_text(ps.frame_limit)));
  if (!*sent) co_return std::unexpected(failure(link::to_text(sent->error())));
  co_return urb.link_seq;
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
  if (urb->direction == 1 && completion->status >= 0) {
    {
      std::lock_guard lock(ps.latency_mutex);
      note_delivered_report(ps.latency, completion->correlation, latency_clock_us());
    }
    if (data.size() >= 4) ps.read_pad_input(data);
  }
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

}  // namespace quorblend::zq
