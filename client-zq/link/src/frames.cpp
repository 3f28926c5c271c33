/*
 * Turns the byte stream of a phone link into frames and back. Each frame starts with two
 * little-endian 32-bit words: a nonzero first word is the content length of a record frame, while
 * a zero first word marks a control frame whose body length is the second word. Readers go through
 * next_link_frame, which handles clock ticks and pings itself and passes the rest to the caller.
 * The senders here build a record and hand it to write_framed, so what they send is always a
 * control frame. Those that go through send_link_record also draw a number from the writer's
 * shared sequence.
 */
#include "zq/link/frames.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zq/link/records.hpp"

namespace quorblend::zq::link {
namespace {

// Has no time limit of its own; read_link_frame supplies one. A header of 05 00 00 00 07 00 00 00
// yields a record frame with 5 content bytes and second word 7, while 00 00 00 00 05 00 00 00
// yields a control frame with a 5-byte body.
asio::awaitable<IoResult<LinkFrame>> read_frame_unbounded(AsyncLinkReader& reader) {
  std::uint8_t header[8];
  // Inside the header the end of the stream is a bare end-of-file error; inside the body it says
  // "early eof".
  if (auto got = co_await read_exact(reader, header, {}); !got) co_return std::unexpected(got.error());
  const std::uint32_t w0 = load_le<std::uint32_t>(header, 0);
  const std::uint32_t w1 = load_le<std::uint32_t>(header, 4);
  if (w0 != 0) {
    // Checked before the buffer is allocated, since the length comes from the peer and could ask
    // for almost 4 GB. A length of exactly kMaxBody passes.
    if (w0 > kMaxBody) {
      co_return std::unexpected(
          IoError::of(IoErrorKind::InvalidData, "record content " + std::to_string(w0) + " exceeds MAX_BODY"));
    }
    RecordFrame frame{Bytes(w0, 0), w1};
    if (auto got = co_await read_exact(reader, frame.content, kEarlyEof); !got) co_return std::unexpected(got.error());
    co_return LinkFrame(std::move(frame));
  }
  if (w1 > kMaxBody) {
    co_return std::unexpected(
        IoError::of(IoErrorKind::InvalidData, "control body " + std::to_string(w1) + " exceeds MAX_BODY"));
  }
  // When both words are zero the body is empty, so users of a control frame must test for that
  // before reading its type byte.
  ControlFrame frame{Bytes(w1, 0)};
  if (auto got = co_await read_exact(reader, frame.body, kEarlyEof); !got) co_return std::unexpected(got.error());
  co_return LinkFrame(std::move(frame));
}

}  // namespace

// The record must hold at least kRecordHeadLen bytes. Clearing the head first keeps old buffer
// contents out of the bytes that no field covers, 3 to 4 and 9 to 16. The payload behind the head
// is left alone.
void LinkRecordHead::write_to(std::span<std::uint8_t> record) const {
  std::fill_n(record.begin(), kRecordHeadLen, std::uint8_t{0});
  record[0] = type;
  store_le<std::uint16_t>(record, 1, timeout_ms);
  store_le<std::uint32_t>(record, 5, sequence);
  store_le<std::uint64_t>(record, 17, correlation);
  store_le<std::uint32_t>(record, 25, target);
  store_le<std::uint32_t>(record, 29, payload_len);
}

// Makes no length check: the last field ends at byte 33, so the caller must pass at least that
// many. payload_len is returned as read and is not compared with the size of the record.
LinkRecordHead LinkRecordHead::read_from(std::span<const std::uint8_t> record) {
  LinkRecordHead head;
  head.type = record[0];
  head.timeout_ms = load_le<std::uint16_t>(record, 1);
  head.sequence = load_le<std::uint32_t>(record, 5);
  head.correlation = load_le<std::uint64_t>(record, 17);
  head.target = load_le<std::uint32_t>(record, 25);
  head.payload_len = load_le<std::uint32_t>(record, 29);
  return head;
}

std::uint32_t LinkWriter::take_sequence() {
  const std::uint32_t s = next_sequence_;
  // Wraps past zero: after 0xFFFFFFFF the next number is 1, not 0.
  next_sequence_ = s == 0xFFFFFFFFu ? 1 : s + 1;
  return s;
}

std::string silence_error_text(std::chrono::milliseconds limit) {
  // The cast drops the fraction, so a limit of 2500 ms is reported as 2 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "servidor mudo " + std::to_string(seconds) + " s (sin su reloj de 1 Hz): enlace caído";
}

asio::awaitable<IoResult<LinkFrame>> read_link_frame(AsyncLinkReader& reader, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // Whichever finishes first cancels the other; index 1 means the timer won. The limit covers the
  // whole frame, header and body together. A read cancelled midway may already have consumed
  // bytes, so the stream can no longer be assumed to stand at a header.
  auto first = co_await (read_frame_unbounded(reader) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::unexpected(IoError::of(IoErrorKind::TimedOut, silence_error_text(limit)));
  co_return std::move(std::get<0>(first));
}

// The limit starts afresh for each frame read. Ticks and pings therefore count as signs of life,
// and a call may last far longer than the limit as long as they keep coming.
asio::awaitable<IoResult<LinkFrame>> next_link_frame(PhoneLink& link, std::chrono::milliseconds limit) {
  for (;;) {
    auto frame = co_await read_link_frame(*link.reader, limit);
    if (!frame) co_return frame;
    auto* control = std::get_if<ControlFrame>(&*frame);
    // Record frames and empty control frames go to the caller as they are; the empty test has to
    // precede the read of body[0].
    if (control == nullptr || control->body.empty()) co_return frame;
    const auto type = static_cast<LinkRecordType>(control->body[0]);
    if (type == LinkRecordType::ClockTick) continue;
    if (type == LinkRecordType::Ping) {
      // The answer is written from inside the read, so a failed write ends this call with the
      // write's error.
      if (auto sent = co_await send_pong(link.writer, control->body); !sent) co_return std::unexpected(sent.error());
      continue;
    }
    co_return frame;
  }
}

// Header and body are joined in one buffer and passed to a single write_all, then flushed. A
// 33-byte body becomes 41 bytes: four zeros, 21 00 00 00, then the body.
asio::awaitable<IoResult<void>> write_framed(LinkWriter& writer, std::span<const std::uint8_t> body) {
  Bytes frame(8 + body.size(), 0);
  store_le<std::uint32_t>(frame, 0, 0);
  store_le<std::uint32_t>(frame, 4, static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 8);
  if (auto written = co_await write_all(writer.stream(), frame); !written) co_return written;
  co_return co_await writer.stream().flush();
}

asio::awaitable<IoResult<void>> send_prepared_frame(LinkWriter& writer, std::span<const std::uint8_t> record) {
  co_return co_await write_framed(writer, record);
}

asio::awaitable<IoResult<std::uint64_t>> send_link_record(LinkWriter& writer, std::uint8_t type,
                                                          std::uint16_t timeout_ms, std::uint32_t target,
                                                          std::span<const std::uint8_t> payload) {
  // Taken before the write, so a send that fails still uses up its number.
  const std::uint32_t s = writer.take_sequence();
  LinkRecordHead head;
  head.type = type;
  head.timeout_ms = timeout_ms;
  head.sequence = s;
  // The tag is widened before the shift to fill the upper 32 bits, with the sequence in the lower
  // 32. The caller gets this value back only when the write succeeded.
  head.correlation = (std::uint64_t{kCorrelationTag} << 32) | s;
  head.target = target;
  head.payload_len = static_cast<std::uint32_t>(payload.size());
  Bytes record(kRecordHeadLen + payload.size(), 0);
  head.write_to(record);
  std::copy(payload.begin(), payload.end(), record.begin() + kRecordHeadLen);
  if (auto sent = co_await write_framed(writer, record); !sent) co_return std::unexpected(sent.error());
  co_return head.correlation;
}

asio::awaitable<IoResult<std::uint64_t>> send_control_transfer(LinkWriter& writer, std::uint64_t setup,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint32_t target) {
  // The setup value takes the first 8 payload bytes, so 4 bytes of data give a payload_len of 12.
  Bytes payload(8 + data.size(), 0);
  store_le<std::uint64_t>(payload, 0, setup);
  std::copy(data.begin(), data.end(), payload.begin() + 8);
  co_return co_await send_link_record(writer, static_cast<std::uint8_t>(LinkRecordType::ControlTransfer),
                                      kControlTransferTimeoutMs, target, payload);
}

asio::awaitable<IoResult<std::uint64_t>> send_transfer_record(LinkWriter& writer, std::uint8_t endpoint,
                                                              std::span<const std::uint8_t> data,
                                                              std::uint32_t target) {
  const Bytes payload = build_transfer_block(endpoint, kTransferOut, static_cast<std::uint32_t>(data.size()), data);
  co_return co_await send_link_record(writer, static_cast<std::uint8_t>(LinkRecordType::Transfer), 0, target,
                                      payload);
}

asio::awaitable<IoResult<void>> send_text_record(LinkWriter& writer, std::string_view text, std::uint32_t target,
                                                 std::uint32_t aux) {
  co_return co_await write_framed(writer, build_text_record(text, aux, target));
}

asio::awaitable<IoResult<void>> send_clock_record(LinkWriter& writer, std::uint64_t micros) {
  co_return co_await write_framed(writer, build_clock_record(micros));
}

asio::awaitable<IoResult<void>> send_pong(LinkWriter& writer, std::span<const std::uint8_t> ping) {
  co_return co_await write_framed(writer, build_pong(ping));
}

asio::awaitable<IoResult<void>> send_kind09_record(LinkWriter& writer) {
  co_return co_await write_framed(writer, make_head_record(static_cast<std::uint8_t>(LinkRecordType::Kind09), 0));
}

asio::awaitable<IoResult<void>> send_kind23_record(LinkWriter& writer, std::uint32_t target) {
  co_return co_await write_framed(writer,
                                  make_head_record(static_cast<std::uint8_t>(LinkRecordType::Kind23), target));
}

// Gives a record that is all head: payload length, sequence and correlation stay zero, and no
// sequence number is drawn.
Bytes make_head_record(std::uint8_t type, std::uint32_t target) {
  Bytes record(kRecordHeadLen, 0);
  record[0] = type;
  store_le<std::uint32_t>(record, 25, target);
  return record;
}

// The endpoint is widened to 4 bytes, byte 8 stays zero, and the length sits unaligned at 9, with
// data from 13. The length is written as given and not checked against data. Endpoint 2 with 3
// bytes of data gives a 16-byte block.
Bytes build_transfer_block(std::uint8_t endpoint, std::uint32_t flags, std::uint32_t length,
                           std::span<const std::uint8_t> data) {
  Bytes block(13 + data.size(), 0);
  store_le<std::uint32_t>(block, 0, endpoint);
  store_le<std::uint32_t>(block, 4, flags);
  store_le<std::uint32_t>(block, 9, length);
  std::copy(data.begin(), data.end(), block.begin() + 13);
  return block;
}

Bytes build_pong(std::span<const std::uint8_t> ping) {
  Bytes pong(kRecordHeadLen + 4, 0);
  pong[0] = static_cast<std::uint8_t>(LinkRecordType::Pong);
  store_le<std::uint32_t>(pong, 29, 4);
  // Echoes the first 4 payload bytes of the ping. A ping too short to have them still gets a full
  // pong, with zeros in their place.
  if (ping.size() >= kRecordHeadLen + 4) std::copy_n(ping.begin() + kRecordHeadLen, 4, pong.begin() + kRecordHeadLen);
  return pong;
}

Bytes build_clock_record(std::uint64_t micros) {
  Bytes record(kRecordHeadLen + 8, 0);
  record[0] = static_cast<std::uint8_t>(LinkRecordType::ClockProbe);
  store_le<std::uint32_t>(record, 29, 8);
  store_le<std::uint64_t>(record, kRecordHeadLen, micros);
  return record;
}

}  // namespace quorblend::zq::link
