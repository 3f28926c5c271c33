#pragma once
// Link frames and record heads. Inside the link's byte stream the PC and the phone exchange frames of
// an 8-byte header (two little-endian u32, w0 and w1) and a body: a record frame (w0 = content length,
// w1 = tag) carries a compressed record, a control frame (w0 = 0, w1 = body length) one control record
// made of a 33-byte `LinkRecordHead` and its payload. The PC sends control frames only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zq/link/link_error.hpp"
#include "zq/link/noise_stream.hpp"
#include "zq/link/wire.hpp"

namespace quorblend::zq::link {

inline constexpr std::uint32_t kMaxBody = 16'777'216;  // the largest record content and control body
inline constexpr std::chrono::seconds kFrameSilenceLimit{10};

// Record frame tags sent by the phone; the tag of the first two is the record's inflated size.
inline constexpr std::uint32_t kPadRecordTag = 572;
inline constexpr std::uint32_t kDeviceNameRecordTag = 757;
inline constexpr std::uint32_t kDescriptorDumpTag = 65911;

struct RecordFrame {
  Bytes content;
  std::uint32_t tag = 0;
  bool operator==(const RecordFrame&) const = default;
};

struct ControlFrame {
  Bytes body;
  bool operator==(const ControlFrame&) const = default;
};

using LinkFrame = std::variant<RecordFrame, ControlFrame>;

enum class LinkRecordType : std::uint8_t {
  Login = 0x00,
  Kind09 = 0x09,
  ClockTick = 0x0B,
  Ping = 0x0C,
  ControlTransfer = 0x0D,
  ControlTransferAnswer = 0x0E,
  Pong = 0x0F,
  Transfer = 0x12,
  TransferAnswer = 0x13,
  DescriptorRequest = 0x19,
  Kind23 = 0x23,
  Hello = 0x40,
  PadInput = 0x41,
  ClockProbe = 0x43,
  ClockAnswer = 0x44,
  LatencyEcho = 0x46,
  TextFromPhone = 0x47,
  TextToPhone = 0x48,
  InputEvent = 0x50,
  MicAudio = 0x52,
  PadKind = 0x53,
};

inline constexpr std::size_t kRecordHeadLen = 33;
inline constexpr std::uint16_t kControlTransferTimeoutMs = 5000;
inline constexpr std::uint32_t kCorrelationTag = 0x54524C4B;

// The first 33 bytes of every control record; bytes not named are zero.
struct LinkRecordHead {
  std::uint8_t type = 0;           // a LinkRecordType value
  std::uint16_t timeout_ms = 0;    // at 1
  std::uint32_t sequence = 0;      // at 5
  std::uint64_t correlation = 0;   // at 17
  std::uint32_t target = 0;        // at 25
  std::uint32_t payload_len = 0;   // at 29

  void write_to(std::span<std::uint8_t> record) const;          // record.size() >= 33
  static LinkRecordHead read_from(std::span<const std::uint8_t> record);  // record.size() >= 33
};

// The writing side of one link and its record sequence counter (starts at 1, skips 0 when it wraps).
// One send at a time: tasks that share a link keep the writer behind an asynchronous lock.
class LinkWriter {
 public:
  explicit LinkWriter(std::unique_ptr<AsyncLinkWriter> stream) : stream_(std::move(stream)) {}

  AsyncLinkWriter& stream() { return *stream_; }
  std::uint32_t next_sequence() const { return next_sequence_; }
  // Hands out the current number and advances the counter.
  std::uint32_t take_sequence();
  void set_next_sequence_for_test(std::uint32_t next) { next_sequence_ = next; }

 private:
  std::unique_ptr<AsyncLinkWriter> stream_;
  std::uint32_t next_sequence_ = 1;
};

// A live link: its reading half and its writer.
struct PhoneLink {
  std::unique_ptr<AsyncLinkReader> reader;
  LinkWriter writer;
};

// One frame, within `limit` for the whole call (10 s: the phone's clock ticks once a second).
asio::awaitable<IoResult<LinkFrame>> read_link_frame(AsyncLinkReader& reader,
                                                     std::chrono::milliseconds limit = kFrameSilenceLimit);

// The next frame the runtime has to see: drops the phone's clock ticks and answers its pings.
asio::awaitable<IoResult<LinkFrame>> next_link_frame(PhoneLink& link,
                                                     std::chrono::milliseconds limit = kFrameSilenceLimit);

// "servidor mudo 10 s (sin su reloj de 1 Hz): enlace caído"
std::string silence_error_text(std::chrono::milliseconds limit);

// Senders: each writes exactly one control frame and flushes.
asio::awaitable<IoResult<void>> write_framed(LinkWriter& writer, std::span<const std::uint8_t> body);
asio::awaitable<IoResult<void>> send_prepared_frame(LinkWriter& writer, std::span<const std::uint8_t> record);
// Gives the correlation of the record sent: 0x54524C4B in the high half, the sequence in the low half.
asio::awaitable<IoResult<std::uint64_t>> send_link_record(LinkWriter& writer, std::uint8_t type,
                                                          std::uint16_t timeout_ms, std::uint32_t target,
                                                          std::span<const std::uint8_t> payload);
asio::awaitable<IoResult<std::uint64_t>> send_control_transfer(LinkWriter& writer, std::uint64_t setup,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint32_t target);
asio::awaitable<IoResult<std::uint64_t>> send_transfer_record(LinkWriter& writer, std::uint8_t endpoint,
                                                              std::span<const std::uint8_t> data,
                                                              std::uint32_t target);
asio::awaitable<IoResult<void>> send_text_record(LinkWriter& writer, std::string_view text, std::uint32_t target,
                                                 std::uint32_t aux);
asio::awaitable<IoResult<void>> send_clock_record(LinkWriter& writer, std::uint64_t micros);
asio::awaitable<IoResult<void>> send_pong(LinkWriter& writer, std::span<const std::uint8_t> ping);
asio::awaitable<IoResult<void>> send_kind09_record(LinkWriter& writer);
asio::awaitable<IoResult<void>> send_kind23_record(LinkWriter& writer, std::uint32_t target);

// Builders.
Bytes make_head_record(std::uint8_t type, std::uint32_t target);
inline constexpr std::uint32_t kTransferOut = 0x102;
inline constexpr std::uint32_t kTransferIn = 0x100;
Bytes build_transfer_block(std::uint8_t endpoint, std::uint32_t flags, std::uint32_t length,
                           std::span<const std::uint8_t> data);
Bytes build_pong(std::span<const std::uint8_t> ping);
Bytes build_clock_record(std::uint64_t micros);

}  // namespace quorblend::zq::link
