// Link frames over in-memory streams: the reader's limits and errors, ticks and pings, the record head
// with its sequence and correlation, and the bytes of every sender.
#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "zq/link/frames.hpp"

namespace {

using namespace quorblend::zq::link;
using namespace std::chrono_literals;
using linktest::hex_of;
using linktest::RecordingWriter;
using linktest::run_bounded;
using linktest::ScriptedReader;

// Builds the two little-endian words that open each frame. A non-zero first word is the content
// length of a record frame and the second its tag; a zero first word marks a control frame, with
// its body length in the second.
Bytes frame_header(std::uint32_t w0, std::uint32_t w1) {
  Bytes h(8);
  store_le<std::uint32_t>(h, 0, w0);
  store_le<std::uint32_t>(h, 4, w1);
  return h;
}

Bytes control_frame(const Bytes& body) {
  Bytes f = frame_header(0, static_cast<std::uint32_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The length must be at least 1, since the type is written to byte 0.
Bytes record_of(std::uint8_t type, std::size_t length) {
  Bytes r(length, 0);
  r[0] = type;
  return r;
}

// Each read gets its own io_context and a time bound, so a reader that hangs gives a "test bound"
// error and a failed test rather than a stuck run.
IoResult<LinkFrame> read_one(ScriptedReader& reader, std::chrono::milliseconds limit = kFrameSilenceLimit) {
  asio::io_context io;
  auto got = run_bounded(io, read_link_frame(reader, limit));
  return got.value_or(std::unexpected(IoError::of(IoErrorKind::Other, "test bound")));
}

TEST(LinkFrameReaderTest, frames_up_to_max_body_and_the_errors_past_it) {
  {
    // A body of exactly kMaxBody, 16777216 bytes, must still pass; the cases below begin one byte
    // above it.
    ScriptedReader reader;
    reader.add(frame_header(kMaxBody, 572));
    reader.add(Bytes(kMaxBody, 0x5A));
    auto got = read_one(reader);
    ASSERT_TRUE(got);
    const auto& record = std::get<RecordFrame>(*got);
    EXPECT_EQ(record.tag, 572u);
    EXPECT_EQ(record.content.size(), kMaxBody);
  }
  struct Case {
    Bytes header;
    std::string message;
  };
  const Case cases[] = {
      {frame_header(kMaxBody + 1, 1), "record content 16777217 exceeds MAX_BODY"},
      {frame_header(0, kMaxBody + 1), "control body 16777217 exceeds MAX_BODY"},
      {frame_header(0xFFFFFFFF, 0), "record content 4294967295 exceeds MAX_BODY"},
  };
  // Only the header is supplied, so the expected message shows that the length is refused before
  // any of the body is read.
  for (const auto& c : cases) {
    ScriptedReader reader;
    reader.add(c.header);
    auto got = read_one(reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(LinkFrameReaderTest, end_of_stream_in_header_and_in_body) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  Bytes partial_body = frame_header(0, 10);
  // Leaves the 8 header bytes and 4 of the 10 body bytes that the header announces.
  partial_body.resize(12);
  // An end inside the header and one inside the body have different texts but the same error kind.
  // The last case covers a record frame, where the first two body cases would otherwise test
  // control frames alone.
  const Case cases[] = {
      {{}, "unexpected end of file"},
      {{0, 0, 0}, "unexpected end of file"},
      {partial_body, "early eof"},
      {frame_header(3, 9), "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_of(c.bytes));
    ScriptedReader reader;
    reader.add(c.bytes);
    auto got = read_one(reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(to_text(got.error()), c.text);
  }
  // A stream error is passed on as it is.
  ScriptedReader reader;
  reader.fail_after_chunks(IoError::of(IoErrorKind::InvalidData, kDecryptFailed));
  auto got = read_one(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "descifrado Noise falló");
}

TEST(LinkFrameReaderTest, frames_split_across_reads_and_empty_control_bodies) {
  ScriptedReader reader;
  const Bytes body = record_of(0x47, 40);
  const Bytes whole = control_frame(body);
  // Makes 48 reads, 8 for the header and 40 for the body, so both must be assembled across reads.
  for (std::uint8_t b : whole) reader.add({b});  // one byte per read
  auto got = read_one(reader);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ControlFrame>(*got).body, body);

  ScriptedReader empty;
  // A zero length in both words is a valid control frame with no body, not the end of the stream.
  empty.add(frame_header(0, 0));
  auto none = read_one(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<ControlFrame>(*none).body.empty());
}

// The whole frame must arrive within the limit (10 s on a link; 1 s here, the rule is the same).
TEST(LinkFrameReaderTest, silence_limit_covers_the_whole_frame) {
  {
    ScriptedReader reader;
    // Arrives whole after 700 ms, inside the 1 s limit.
    reader.add(control_frame(record_of(0x47, 39)), 700ms);
    EXPECT_TRUE(read_one(reader, 1s));
  }
  {
    ScriptedReader reader;
    Bytes frame = control_frame(record_of(0x47, 39));
    // Each wait is below the limit but together they take 1200 ms. A timer restarted at each read
    // would let this frame pass.
    reader.add(Bytes(frame.begin(), frame.begin() + 4), 600ms);
    reader.add(Bytes(frame.begin() + 4, frame.end()), 600ms);
    auto got = read_one(reader, 1s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(got.error().message, "servidor mudo 1 s (sin su reloj de 1 Hz): enlace caído");
  }
  EXPECT_EQ(silence_error_text(kFrameSilenceLimit), "servidor mudo 10 s (sin su reloj de 1 Hz): enlace caído");
}

// A link over in-memory streams. The writer stores the address of sent, so that member is declared
// before link and is destroyed after it.
struct LinkFixture {
  Bytes sent;
  ScriptedReader* reader = nullptr;
  RecordingWriter* writer = nullptr;
  PhoneLink link;

  // The default is large enough not to split the writes in these tests; a small value forces
  // partial writes, and 0 makes the writer accept nothing.
  explicit LinkFixture(std::size_t max_per_write = 1 << 30)
      : link{std::make_unique<ScriptedReader>(), LinkWriter(std::make_unique<RecordingWriter>(&sent, max_per_write))} {
    // The link owns both streams; these plain pointers only let a test script the reader and
    // inspect the writer while the link exists.
    reader = static_cast<ScriptedReader*>(link.reader.get());
    writer = static_cast<RecordingWriter*>(&link.writer.stream());
  }

  IoResult<LinkFrame> next() {
    asio::io_context io;
    auto got = run_bounded(io, next_link_frame(link));
    return got.value_or(std::unexpected(IoError::of(IoErrorKind::Other, "test bound")));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    asio::io_context io;
    // Throws when the time bound passes, so a stuck sender fails the test here.
    return run_bounded(io, std::move(task)).value();
  }
};

// One call to next() must work through ten ticks and two pings before it returns the text frame,
// so the pongs are written as a side effect of reading.
TEST(NextLinkFrameTest, drops_ticks_and_answers_pings) {
  LinkFixture f;
  for (int i = 0; i < 10; ++i) f.reader->add(control_frame(record_of(0x0B, 33)));
  f.reader->add(control_frame(record_of(0x0C, 33)));  // no echo bytes
  Bytes ping = record_of(0x0C, 40);
  // Seven bytes follow offset 33, but the pong takes only the first four, 33 to 36.
  for (std::uint8_t i = 33; i < 40; ++i) ping[i] = i;
  f.reader->add(control_frame(ping));
  const Bytes text = record_of(0x47, 39);
  f.reader->add(control_frame(text));
  f.reader->add(frame_header(0, 0));

  auto got = f.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ControlFrame>(*got).body, text);
  Bytes pong_zero = record_of(0x0F, 37);
  // Payload length: the pong is 33 bytes of head plus 4 echo bytes, 37 in all. A ping without echo
  // bytes gets four zeros.
  pong_zero[29] = 4;
  Bytes pong_echo = pong_zero;
  pong_echo[33] = 33, pong_echo[34] = 34, pong_echo[35] = 35, pong_echo[36] = 36;
  Bytes expected = control_frame(pong_zero);
  const Bytes second = control_frame(pong_echo);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(hex_of(f.sent), hex_of(expected));
  // One flush per pong; the ticks cause none.
  EXPECT_EQ(f.writer->flushes, 2);

  // An empty control body is handed over, not dropped or answered.
  auto empty = f.next();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<ControlFrame>(*empty).body.empty());
}

TEST(NextLinkFrameTest, failed_pong_ends_the_read) {
  LinkFixture f;
  f.writer->fail_with = IoError::of(IoErrorKind::Other, "roto");
  f.reader->add(control_frame(record_of(0x0C, 37)));
  // Queued behind the ping to show that the write error is returned instead of this readable
  // frame.
  f.reader->add(control_frame(record_of(0x47, 39)));
  auto got = f.next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "roto");
}

TEST(LinkRecordSendersTest, sequence_and_correlation) {
  LinkFixture f;
  const Bytes payload = {0xAA, 0xBB};
  auto correlation = f.run(send_link_record(f.link.writer, 0x12, 7, 0x01020304, payload));
  ASSERT_TRUE(correlation);
  // The high half is a fixed word and the low half the sequence, so the first record gives 1
  // there. In the little-endian dump below, the sequence bytes therefore come first.
  EXPECT_EQ(*correlation, 0x54524C4B00000001ull);
  EXPECT_EQ(hex_of(f.sent),
            "0000000023000000"                    // control frame, 35 bytes
            "12" "0700" "0000" "01000000"         // type, timeout_ms, reserved, sequence 1
            "0000000000000000"                    // reserved
            "010000004b4c5254"                    // correlation: the sequence, then 4B 4C 52 54
            "04030201" "02000000" "aabb");        // target, payload_len, payload
  EXPECT_EQ(f.link.writer.next_sequence(), 2u);

  // Starts at the last 32-bit value, where a plain increment would give 0; the sender must go on
  // to 1 instead.
  f.link.writer.set_next_sequence_for_test(0xFFFFFFFF);
  f.sent.clear();
  auto last = f.run(send_link_record(f.link.writer, 0x12, 0, 0, {}));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 0x54524C4BFFFFFFFFull);
  EXPECT_EQ(f.link.writer.next_sequence(), 1u);  // 0 is never used
  // Skips the 8-byte frame header to reach the record head.
  const auto head = LinkRecordHead::read_from(std::span(f.sent).subspan(8));
  EXPECT_EQ(head.sequence, 0xFFFFFFFFu);
  EXPECT_EQ(head.correlation, 0x54524C4BFFFFFFFFull);
}

TEST(LinkRecordSendersTest, record_layouts) {
  struct Case {
    const char* name;
    // The lambdas are coroutines that read their captures through the closure, so the closure must
    // outlive the task. The cases array does, because each task is finished inside the loop.
    std::function<asio::awaitable<bool>(LinkWriter&)> send;
    std::string record_hex;
  };
  const Bytes three = {1, 2, 3};
  const std::string zeros4 = "00000000", zeros8 = zeros4 + zeros4;
  // The length fields count what follows them. In the transfer record 0x10 is 16, a 13-byte block
  // head plus 3 data bytes; in the control transfer 0x0b is 11, the 8-byte value plus 3. The
  // timeout bytes 8813 there read as 0x1388, or 5000 ms.
  const Case cases[] = {
      {"transfer record, endpoint 2, 3 bytes",
       [&](LinkWriter& w) -> asio::awaitable<bool> { co_return (co_await send_transfer_record(w, 2, three, 9)).has_value(); },
       "12" "0000" "0000" "01000000" + zeros8 + "010000004b4c5254" "09000000" "10000000"
       "02000000" "02010000" "00" "03000000" "010203"},
      {"control transfer",
       [&](LinkWriter& w) -> asio::awaitable<bool> {
         co_return (co_await send_control_transfer(w, 0x0102030405060708ull, three, 0)).has_value();
       },
       "0d" "8813" "0000" "01000000" + zeros8 + "010000004b4c5254" + zeros4 + "0b000000" "0807060504030201" "010203"},
      {"clock probe",
       [&](LinkWriter& w) -> asio::awaitable<bool> { co_return (co_await send_clock_record(w, 0x1122334455667788ull)).has_value(); },
       "43" + std::string(56, '0') + "08000000" "8877665544332211"},
      {"kind 09", [&](LinkWriter& w) -> asio::awaitable<bool> { co_return (co_await send_kind09_record(w)).has_value(); },
       "09" + std::string(64, '0')},
      {"kind 23", [&](LinkWriter& w) -> asio::awaitable<bool> { co_return (co_await send_kind23_record(w, 0xCAFE)).has_value(); },
       "23" + std::string(48, '0') + "feca0000" + zeros4},
      {"text", [&](LinkWriter& w) -> asio::awaitable<bool> { co_return (co_await send_text_record(w, "hi", 5, 6)).has_value(); },
       "48" + std::string(48, '0') + "05000000" "08000000" "06000000" "0200" "6869"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At most three bytes are taken per write, so the senders have to continue after each partial
    // write without losing or repeating bytes.
    LinkFixture f(3);  // partial writes are repeated
    ASSERT_TRUE(f.run(c.send(f.link.writer)));
    ASSERT_GE(f.sent.size(), 8u);
    EXPECT_EQ(load_le<std::uint32_t>(f.sent, 0), 0u);
    EXPECT_EQ(load_le<std::uint32_t>(f.sent, 4), f.sent.size() - 8);
    EXPECT_EQ(hex_of(std::span(f.sent).subspan(8)), c.record_hex);
    // One flush for the whole record, however many writes it took.
    EXPECT_EQ(f.writer->flushes, 1);
  }
  EXPECT_EQ(hex_of(make_head_record(0x19, 0x11223344)), "19" + std::string(48, '0') + "44332211" + "00000000");
  // An inbound block carries the requested length, 64 or 0x40, although no data follows it.
  EXPECT_EQ(hex_of(build_transfer_block(0x81, kTransferIn, 64, {})), "81000000" "00010000" "00" "40000000");
}

TEST(LinkRecordSendersTest, a_writer_that_takes_nothing_is_a_write_zero_error) {
  // With a limit of 0 each write accepts nothing, which must end in an error rather than an
  // endless retry.
  LinkFixture f(0);
  auto sent = f.run(write_framed(f.link.writer, Bytes{1}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, IoErrorKind::WriteZero);
}

}  // namespace
