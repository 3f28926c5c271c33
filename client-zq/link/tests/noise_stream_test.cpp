// The encrypted byte stream over a real loopback connection, with the peer's side played by bare
// cipher states and raw socket reads and writes.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "link_test_support.hpp"
#include "zq/link/frames.hpp"
#include "zq/link/noise_stream.hpp"

namespace {

using namespace quorblend::zq::link;
using linktest::run_bounded;
using Socket = Tcp::socket;

// Drives the PC's reader and writer against a peer that seals and opens messages by hand, so both
// directions are checked on the wire format itself. The Fixture joins two loopback sockets and
// gives each side the mirrored keys and nonces. Coroutines run on its io_context through
// run_bounded, while the peer's socket calls block the same thread; the two sides therefore take
// turns. Later tests leave the Fixture out and check the unencrypted framing of handshake messages
// and the error texts.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Key32 key_of(std::uint8_t v) {
  Key32 k{};
  k.fill(v);
  return k;
}

// Port 0 lets the system pick a free port. Connecting before accepting works on one thread because
// the listening socket's queue completes the connection. The connecting socket is first in the
// pair, the accepted one second.
std::pair<Socket, Socket> tcp_pair(asio::io_context& io) {
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Socket client(io);
  client.connect(acceptor.local_endpoint());
  Socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// The PC's stream on one end; the other end is the peer's raw socket and its two ciphers.
struct Fixture {
  // Declared first, so it is destroyed last: the sockets and streams below need their io_context
  // to the end.
  asio::io_context io;
  NoiseStream::Halves pc;
  // Optional because a socket can't be constructed without an executor; the constructor fills it.
  std::optional<Socket> peer;
  // The keys are crossed: what the PC sends under key 1 the peer opens with key 1, and key 2
  // serves the other direction. The starting nonces are mirrored in the same way.
  CipherState peer_send{key_of(2)};
  CipherState peer_receive{key_of(1)};

  explicit Fixture(std::uint64_t pc_send_nonce = 0, std::uint64_t pc_receive_nonce = 0) {
    auto [a, b] = tcp_pair(io);
    NoiseTransport t{CipherState(key_of(1)), CipherState(key_of(2))};
    t.send.set_nonce(pc_send_nonce);
    t.receive.set_nonce(pc_receive_nonce);
    peer_send.set_nonce(pc_receive_nonce);
    peer_receive.set_nonce(pc_send_nonce);
    pc = NoiseStream::open(std::move(a), std::move(t));
    peer.emplace(std::move(b));
  }

  // Builds one wire message: a big-endian length, the ciphertext and a 16-byte tag. The length
  // doesn't count its own two bytes, so "abc" gives a length of 19 and 21 bytes in all. Sealing
  // advances the peer's nonce, so messages must be written in the order they were sealed.
  Bytes sealed_message(const Bytes& plain) {
    Bytes out(2 + plain.size() + 16);
    EXPECT_TRUE(peer_send.seal({}, plain, std::span(out).subspan(2)));
    store_u16_be(out, 0, static_cast<std::uint16_t>(plain.size() + 16));
    return out;
  }

  void peer_write(const Bytes& raw) { asio::write(*peer, asio::buffer(raw)); }

  // Reads from the PC's stream until `n` bytes or the end of the stream or an error.
  IoResult<Bytes> pc_read(std::size_t n) {
    // The lambda's captures live in a temporary that lasts until the end of this statement. That
    // is long enough, because run_bounded doesn't return before the coroutine ends or the bound is
    // reached.
    auto result = run_bounded(io, [&]() -> asio::awaitable<IoResult<Bytes>> {
      Bytes got;
      std::uint8_t buf[70000];
      while (got.size() < n) {
        // Asks for no more than is still missing, so bytes after the first `n` stay in the stream
        // for the next call.
        auto r = co_await pc.reader->read_some(std::span(buf, std::min(sizeof buf, n - got.size())));
        if (!r) co_return std::unexpected(r.error());
        // Zero bytes mean the end of the stream, so the caller gets what arrived, possibly
        // nothing, and no error.
        if (*r == 0) break;
        got.insert(got.end(), buf, buf + *r);
      }
      co_return got;
    }());
    io.restart();
    return result.value_or(std::unexpected(IoError::of(IoErrorKind::TimedOut, "test bound")));
  }
};

TEST(NoiseStreamTest, long_write_splits_into_messages_of_at_most_65519_plaintext_bytes) {
  Fixture f;
  Bytes data(100'000);
  // The values change from byte to byte, so lost or shifted data would show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto written = run_bounded(f.io, [&]() -> asio::awaitable<IoResult<void>> {
    auto all = co_await write_all(*f.pc.writer, data);
    if (!all) co_return all;
    co_return co_await f.pc.writer->flush();
  }());
  ASSERT_TRUE(written && *written);
  std::vector<std::size_t> lengths;
  Bytes plain;
  // These reads block the thread, so they come after the writing coroutine has finished.
  while (plain.size() < data.size()) {
    std::uint8_t header[2];
    asio::read(*f.peer, asio::buffer(header));
    Bytes body(load_u16_be(header, 0));
    asio::read(*f.peer, asio::buffer(body));
    lengths.push_back(body.size());
    Bytes opened(body.size() - 16);
    ASSERT_TRUE(f.peer_receive.open({}, body, opened));
    plain.insert(plain.end(), opened.begin(), opened.end());
  }
  // 100000 splits into 65519 + 34481 plaintext bytes. With the 16-byte tags that makes 65535, the
  // largest value of the length field, and 34497.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{65535, 34497}));
  EXPECT_EQ(plain, data);
}

TEST(NoiseStreamTest, empty_message_is_skipped_and_reads_stop_at_message_ends) {
  Fixture f;
  Bytes raw = f.sealed_message({});
  const Bytes second = f.sealed_message({'a', 'b', 'c'});
  const Bytes third = f.sealed_message({'d'});
  raw.insert(raw.end(), second.begin(), second.end());
  raw.insert(raw.end(), third.begin(), third.end());
  f.peer_write(raw);
  auto first = linktest::run_bounded(f.io, [&]() -> asio::awaitable<IoResult<std::size_t>> {
    // Room for 16 bytes, more than both texts together, so a result of 3 comes from the message's
    // end and not from the buffer.
    std::uint8_t buf[16];
    co_return co_await f.pc.reader->read_some(buf);
  }());
  f.io.restart();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 3u);  // never past the end of one message's plaintext
  auto rest = f.pc_read(1);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, Bytes{'d'});
}

TEST(NoiseStreamTest, short_or_tampered_messages_fail_decryption) {
  // Length fields 0 to 15 cannot hold a tag.
  for (std::size_t len = 0; len < 16; ++len) {
    SCOPED_TRACE(len);
    Fixture f;
    // The announced number of filler bytes really follows, so the reader isn't left waiting and
    // the failure is about the missing tag.
    Bytes raw(2 + len, 0x55);
    store_u16_be(raw, 0, static_cast<std::uint16_t>(len));
    f.peer_write(raw);
    auto got = f.pc_read(1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(got.error().message, "descifrado Noise falló");
  }
  // A flipped bit in any ciphertext or tag byte; the receiving nonce stays, so the genuine message
  // still opens afterwards.
  const Bytes plain = {'h', 'o', 'l', 'a'};
  // Starts behind the length field, because a changed length would alter the framing instead. The
  // four text bytes and the tag give 20 positions.
  for (std::size_t at = 2; at < 2 + plain.size() + 16; ++at) {
    SCOPED_TRACE(at);
    Fixture f;
    Bytes genuine = f.sealed_message(plain);
    Bytes tampered = genuine;
    tampered[at] ^= 0x10;
    f.peer_write(tampered);
    auto got = f.pc_read(1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "descifrado Noise falló");
    // This message was sealed under the same nonce as the tampered copy, so it opens only if the
    // failed attempt didn't use that nonce up.
    f.peer_write(genuine);
    auto again = f.pc_read(plain.size());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, plain);
  }
}

TEST(NoiseStreamTest, end_of_stream_inside_a_message_reads_as_end_of_stream) {
  const Bytes plain = {1, 2, 3, 4, 5, 6};
  // The stream is cut at three places: inside the length field, right after it, and after 8 of the
  // 22 bytes it announces.
  for (std::size_t keep : {std::size_t{1}, std::size_t{2}, std::size_t{10}}) {
    SCOPED_TRACE(keep);
    Fixture f;
    Bytes raw = f.sealed_message(plain);
    raw.resize(keep);
    f.peer_write(raw);
    // Closes only the sending direction, which gives the PC an end of stream where it would
    // otherwise wait for the rest.
    f.peer->shutdown(Socket::shutdown_send);
    auto got = f.pc_read(1);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
}

TEST(NoiseStreamTest, spent_nonces_refuse_to_send_and_to_receive) {
  {
    // Starts one below the spent value: the first write uses the last nonce allowed, and the
    // second must be refused.
    Fixture f(CipherState::kSpentNonce - 1, 0);
    auto sent = run_bounded(f.io, [&]() -> asio::awaitable<std::pair<bool, IoError>> {
      const Bytes one = {1};
      auto first = co_await f.pc.writer->write_some(one);
      auto second = co_await f.pc.writer->write_some(one);
      co_return std::pair{first.has_value(), second ? IoError{} : second.error()};
    }());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->first);
    EXPECT_EQ(sent->second.message, "cifrado Noise falló");
    EXPECT_EQ(sent->second.kind, IoErrorKind::Other);
  }
  {
    Fixture f(0, CipherState::kSpentNonce);
    // The Fixture gave the peer the same spent nonce, and with it the peer couldn't seal either.
    // One step back yields a real message, so the refusal comes from the PC's side.
    f.peer_send.set_nonce(CipherState::kSpentNonce - 1);  // a valid message under another nonce
    f.peer_write(f.sealed_message({7}));
    auto got = f.pc_read(1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "descifrado Noise falló");
  }
}

TEST(NoiseStreamTest, vectored_write_takes_the_first_non_empty_piece) {
  Fixture f;
  EXPECT_FALSE(f.pc.writer->is_write_vectored());
  // `a` is empty and must be passed over. The result of 10, not 30, shows that a call takes one
  // piece and leaves the others to the caller.
  const Bytes a, b(10, 0xB), c(20, 0xC);
  const std::span<const std::uint8_t> pieces[] = {a, b, c};
  auto n = run_bounded(f.io, f.pc.writer->write_vectored(pieces));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 10u);
}

TEST(NoiseStreamTest, reader_waiting_for_data_does_not_hold_up_the_writer) {
  Fixture f;
  bool read_done = false;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    std::uint8_t buf[8];
    (void)co_await f.pc.reader->read_some(buf);
    read_done = true;
  }, asio::detached);
  auto written = run_bounded(f.io, [&]() -> asio::awaitable<IoResult<void>> {
    const Bytes data = {1, 2, 3};
    auto all = co_await write_all(*f.pc.writer, data);
    if (!all) co_return all;
    co_return co_await f.pc.writer->flush();
  }(), std::chrono::milliseconds(2000));
  ASSERT_TRUE(written && *written);
  EXPECT_FALSE(read_done);
  Bytes header(2);
  asio::read(*f.peer, asio::buffer(header));
  // Three bytes of plaintext and a 16-byte tag.
  EXPECT_EQ(load_u16_be(header, 0), 19u);
}

// The frame reader's silence limit must be able to cancel a read that waits on the socket.
TEST(NoiseStreamTest, silent_peer_ends_a_frame_read_at_the_limit) {
  Fixture f;
  Bytes partial = f.sealed_message({0, 0, 0, 0, 5});  // the first five bytes of a frame header
  f.peer_write(partial);
  const auto started = std::chrono::steady_clock::now();
  // The outer bound of five seconds lies well above the one-second limit, so a TimedOut result
  // comes from the frame reader and not from the test's own guard.
  auto got = run_bounded(f.io, read_link_frame(*f.pc.reader, std::chrono::seconds(1)), std::chrono::seconds(5));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, IoErrorKind::TimedOut);
  // A little less than the full second, which leaves some tolerance in the time measurement.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(4));
}

// Handshake messages travel in the clear behind their length.
TEST(NoiseMessageFramingTest, limits_and_early_end) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  // The length field has 16 bits, so 65535 bytes is the most it can announce, and the second
  // buffer is one byte over.
  const Bytes largest(65535, 0x11), too_large(65536, 0x22);
  auto written = run_bounded(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto ok = co_await write_noise_message(a, largest);
    auto refused = co_await write_noise_message(a, too_large);
    co_return std::pair{ok.has_value(), !refused && refused.error().kind() == LinkError::Kind::TooLarge};
  }());
  io.restart();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->first);
  EXPECT_TRUE(written->second);
  a.shutdown(Socket::shutdown_send);
  Bytes all;
  boost::system::error_code ec;
  // Reads to the end of the stream, which the shutdown above makes possible. That end is reported
  // as an error, so the error_code overload is used; the other one would throw.
  asio::read(b, asio::dynamic_buffer(all), ec);
  EXPECT_EQ(all.size(), 65537u);  // nothing of the refused message

  // A stream that ends after the length field.
  auto [c, d] = tcp_pair(io);
  // Announces five bytes that never come. Unlike the encrypted stream, where a cut message reads
  // as a plain end, a handshake message must report an error here.
  const Bytes header = {0x00, 0x05};
  asio::write(d, asio::buffer(header));
  d.shutdown(Socket::shutdown_send);
  auto read = run_bounded(io, read_noise_message(c));
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(debug_text(read->error()), "Io(early eof)");
  EXPECT_EQ(read->error().io_error().kind, IoErrorKind::UnexpectedEof);
}

TEST(LinkErrorTest, debug_texts) {
  struct Case {
    LinkError error;
    std::string text;
  };
  // The handshake text is printed quoted, with quotes and line breaks escaped and accented letters
  // left as they are. An I/O error made without a message falls back to a text for its kind.
  const Case cases[] = {
      {LinkError::too_large(), "TooLarge"},
      {LinkError::static_mismatch(), "StaticMismatch"},
      {LinkError::rejected(2), "Rejected(2)"},
      {LinkError::rejected(255), "Rejected(255)"},
      {LinkError::handshake("msg2: \"x\"\n"), "Handshake(\"msg2: \\\"x\\\"\\n\")"},
      {LinkError::handshake("sin estática remota"), "Handshake(\"sin estática remota\")"},
      {LinkError::io(IoError::of(IoErrorKind::UnexpectedEof)), "Io(unexpected end of file)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.error), c.text);
}

}  // namespace
