/*
 * Carries link bytes over TCP, either as they are or inside Noise messages, each framed by a
 * two-byte big-endian length. The free functions move whole messages on a bare socket, while
 * NoiseStream::open takes socket and ciphers and returns a read half and a write half over one
 * shared stream. The reader collects a message, decrypts it and serves its plaintext in pieces;
 * the writer seals one message per call and may leave part of it queued for the next write or
 * flush. A mutex guards the shared buffers and ciphers and is not held across a co_await. Each
 * half expects one operation at a time.
 */
#include "zq/link/noise_stream.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorblend::zq::link {
namespace {

// Makes each await return the error code beside the byte count instead of throwing, so bytes that
// arrived together with an error can still be counted.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_eof(const boost::system::error_code& ec) { return ec == asio::error::eof; }

IoError early_eof() { return IoError::of(IoErrorKind::UnexpectedEof, kEarlyEof); }

class PlainReader final : public AsyncLinkReader {
 public:
  explicit PlainReader(std::shared_ptr<Tcp::socket> socket) : socket_(std::move(socket)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (into.empty()) co_return 0;
    auto [ec, n] = co_await socket_->async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    // A count of 0 for a non-empty buffer is how readers signal the end of the stream; read_exact
    // depends on it.
    if (is_eof(ec)) co_return 0;
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return n;
  }

 private:
  std::shared_ptr<Tcp::socket> socket_;
};

class PlainWriter final : public AsyncLinkWriter {
 public:
  explicit PlainWriter(std::shared_ptr<Tcp::socket> socket) : socket_(std::move(socket)) {}
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) co_return 0;
    auto [ec, n] = co_await socket_->async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return n;
  }
  // Nothing is buffered here, so there is nothing to push out.
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override {
    boost::system::error_code ec;
    // Closes the sending direction only; the reader that shares this socket can still receive.
    socket_->shutdown(Tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<Tcp::socket> socket_;
};

}  // namespace

// Writes from the first non-empty piece only and returns that count, which callers must treat as a
// partial write. For pieces of 0, 5 and 3 bytes it returns at most 5.
asio::awaitable<IoResult<std::size_t>> AsyncLinkWriter::write_vectored(
    std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto piece : pieces) {
    if (!piece.empty()) co_return co_await write_some(piece);
  }
  co_return 0;
}

asio::awaitable<IoResult<void>> write_all(AsyncLinkWriter& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await writer.write_some(bytes);
    if (!n) co_return std::unexpected(n.error());
    // A writer that accepts nothing would otherwise keep this loop running forever.
    if (*n == 0) co_return std::unexpected(IoError::of(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  co_return IoResult<void>{};
}

// An empty span succeeds without touching the reader. On an error, bytes already received stay in
// the caller's buffer, but their number is not reported.
asio::awaitable<IoResult<void>> read_exact(AsyncLinkReader& reader, std::span<std::uint8_t> into,
                                           std::string eof_message) {
  while (!into.empty()) {
    auto n = co_await reader.read_some(into);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(IoError::of(IoErrorKind::UnexpectedEof, std::move(eof_message)));
    into = into.subspan(*n);
  }
  co_return IoResult<void>{};
}

// The end of the stream is an error here even before the first header byte, unlike in
// NoiseReadHalf, where it reads as 0.
asio::awaitable<LinkResult<Bytes>> read_noise_message(Tcp::socket& socket) {
  std::uint8_t header[2];
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kTuple);
  if (is_eof(ec)) co_return std::unexpected(LinkError::io(early_eof()));
  if (ec) co_return std::unexpected(LinkError::io(IoError::from(ec)));
  // The 16-bit length bounds the allocation to 65535 bytes, whatever the peer sends.
  Bytes message(load_u16_be(header, 0), 0);
  if (!message.empty()) {
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(message), kTuple);
    if (is_eof(ec2)) co_return std::unexpected(LinkError::io(early_eof()));
    if (ec2) co_return std::unexpected(LinkError::io(IoError::from(ec2)));
  }
  co_return message;
}

asio::awaitable<LinkResult<void>> write_noise_message(Tcp::socket& socket, std::span<const std::uint8_t> message) {
  // Checked before the cast to 16 bits, which would silently cut a longer length.
  if (message.size() > kMaxNoiseMessage) co_return std::unexpected(LinkError::too_large());
  std::uint8_t header[2];
  store_u16_be(header, 0, static_cast<std::uint16_t>(message.size()));
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(header), kTuple);
  if (ec) co_return std::unexpected(LinkError::io(IoError::from(ec)));
  if (!message.empty()) {
    auto [ec2, n2] = co_await asio::async_write(socket, asio::buffer(message.data(), message.size()), kTuple);
    if (ec2) co_return std::unexpected(LinkError::io(IoError::from(ec2)));
  }
  co_return LinkResult<void>{};
}

NoiseStream::NoiseStream(Tcp::socket socket, NoiseTransport transport, FirstMessageAction on_first_message)
    : socket_(std::move(socket)), transport_(std::move(transport)), on_first_message_(std::move(on_first_message)) {
  // Synchronous sends then fail with would_block instead of waiting; asynchronous ones are unaffected.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

// Both halves own the stream jointly, so the socket stays open until the second one is destroyed.
NoiseStream::Halves NoiseStream::open(Tcp::socket socket, NoiseTransport transport,
                                      FirstMessageAction on_first_message) {
  auto stream = std::make_shared<NoiseStream>(std::move(socket), std::move(transport), std::move(on_first_message));
  return Halves{std::make_unique<NoiseReadHalf>(stream), std::make_unique<NoiseWriteHalf>(stream)};
}

// Progress through header and body is kept in the stream, not in this coroutine, so a call that
// ends early is resumed by the next one at the same byte.
asio::awaitable<IoResult<std::size_t>> NoiseReadHalf::read_some(std::span<std::uint8_t> into) {
  NoiseStream& s = *stream_;
  if (into.empty()) co_return 0;
  for (;;) {
    {
      std::lock_guard guard(s.lock_);
      if (s.plain_pos_ < s.plain_.size()) {
        // Never more than the rest of one message's plaintext per read.
        const std::size_t n = std::min(into.size(), s.plain_.size() - s.plain_pos_);
        std::copy_n(s.plain_.begin() + static_cast<std::ptrdiff_t>(s.plain_pos_), n, into.begin());
        s.plain_pos_ += n;
        co_return n;
      }
      s.plain_.clear();
      s.plain_pos_ = 0;
    }

    if (!s.in_body_) {
      auto [ec, n] = co_await s.socket_.async_read_some(
          asio::buffer(s.header_ + s.header_have_, 2 - s.header_have_), kTuple);
      std::lock_guard guard(s.lock_);
      // Added before the error is examined, so a header byte that came along with an error is not
      // lost.
      s.header_have_ += n;
      // The end of the stream inside a message is an end of stream too; the frame layer above turns it
      // into its own error.
      if (is_eof(ec)) co_return 0;
      if (ec) co_return std::unexpected(IoError::from(ec));
      if (n == 0) co_return 0;
      if (s.header_have_ < 2) continue;
      s.body_.assign(load_u16_be(s.header_, 0), 0);
      s.body_have_ = 0;
      s.header_have_ = 0;
      s.in_body_ = true;
    }

    // A zero-length body skips the socket and goes on to the size check below, which rejects it
    // for lacking a tag.
    if (s.body_have_ < s.body_.size()) {
      auto [ec, n] = co_await s.socket_.async_read_some(
          asio::buffer(s.body_.data() + s.body_have_, s.body_.size() - s.body_have_), kTuple);
      std::lock_guard guard(s.lock_);
      s.body_have_ += n;
      if (is_eof(ec)) co_return 0;
      if (ec) co_return std::unexpected(IoError::from(ec));
      if (n == 0) co_return 0;
      if (s.body_have_ < s.body_.size()) continue;
    }

    std::optional<std::string> action_error;
    {
      std::lock_guard guard(s.lock_);
      // Reset before decryption, so that after a failure too the next call starts at a header.
      s.in_body_ = false;
      Bytes body = std::move(s.body_);
      s.body_.clear();
      s.body_have_ = 0;
      CipherState& receive = s.transport_.receive;
      // The length test has to come first: the subtraction below would wrap for a body shorter
      // than the tag. With a 16-byte tag, a 48-byte body gives 32 bytes of plaintext.
      if (body.size() < kNoiseTagLen || !receive.has_key() || receive.nonce() == CipherState::kSpentNonce) {
        co_return std::unexpected(IoError::of(IoErrorKind::InvalidData, kDecryptFailed));
      }
      s.plain_.assign(body.size() - kNoiseTagLen, 0);
      if (!receive.open({}, body, s.plain_)) {
        s.plain_.clear();
        co_return std::unexpected(IoError::of(IoErrorKind::InvalidData, kDecryptFailed));
      }
      s.plain_pos_ = 0;
      if (s.on_first_message_) {
        FirstMessageAction action = std::move(s.on_first_message_);
        // A moved-from function object need not be empty, so this assignment is what limits the
        // action to one run. It runs after the first message has been authenticated and before any
        // of its plaintext is returned.
        s.on_first_message_ = nullptr;
        action_error = action();
      }
    }
    if (action_error) co_return std::unexpected(IoError::of(IoErrorKind::Other, std::move(*action_error)));
    // An empty plaintext is consumed and the next message read in the same step.
  }
}

// Sends what is left in out_ and then empties it. The span is used with the lock released, so out_
// must not be reassigned meanwhile; that holds with one writer at a time, since write_some refills
// it only after draining.
asio::awaitable<IoResult<void>> NoiseStream::drain() {
  for (;;) {
    std::span<const std::uint8_t> rest;
    {
      std::lock_guard guard(lock_);
      if (out_pos_ >= out_.size()) {
        out_.clear();
        out_pos_ = 0;
        co_return IoResult<void>{};
      }
      rest = std::span<const std::uint8_t>(out_).subspan(out_pos_);
    }
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(rest.data(), rest.size()), kTuple);
    if (ec) co_return std::unexpected(IoError::from(ec));
    if (n == 0) co_return std::unexpected(IoError::of(IoErrorKind::WriteZero, "failed to write whole buffer"));
    std::lock_guard guard(lock_);
    out_pos_ += n;
  }
}

// The caller holds the lock. It relies on the socket being non-blocking: when the send buffer is
// full it returns and leaves the rest to drain().
void NoiseStream::send_without_waiting() {
  while (out_pos_ < out_.size()) {
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_), ec);
    // A failure stays queued with its bytes: the next write or flush meets it and reports it.
    if (ec || n == 0) return;
    out_pos_ += n;
  }
}

asio::awaitable<IoResult<std::size_t>> NoiseWriteHalf::write_some(std::span<const std::uint8_t> bytes) {
  NoiseStream& s = *stream_;
  // The previous message must be gone before out_ is overwritten. This is also where a failure
  // left over from an earlier send is reported.
  if (auto drained = co_await s.drain(); !drained) co_return std::unexpected(drained.error());
  if (bytes.empty()) co_return 0;
  std::lock_guard guard(s.lock_);
  const std::size_t n = std::min(bytes.size(), kMaxNoisePlaintext);
  // Length prefix, ciphertext and tag share one buffer. Ten bytes with a 16-byte tag make 2 + 10 +
  // 16 = 28, and the prefix says 26 because it does not count itself.
  s.out_.assign(2 + n + kNoiseTagLen, 0);
  s.out_pos_ = 0;
  if (!s.transport_.send.seal({}, bytes.first(n), std::span(s.out_).subspan(2))) {
    // Without this, the next drain would send the unfinished buffer as if it were a message.
    s.out_.clear();
    co_return std::unexpected(IoError::of(IoErrorKind::Other, kEncryptFailed));
  }
  store_u16_be(s.out_, 0, static_cast<std::uint16_t>(n + kNoiseTagLen));
  s.send_without_waiting();
  // The count means accepted, not sent; callers that need the bytes on their way must flush.
  co_return n;
}

asio::awaitable<IoResult<void>> NoiseWriteHalf::flush() { co_return co_await stream_->drain(); }

// Does not drain, so flush has to come first when bytes may still be queued.
asio::awaitable<IoResult<void>> NoiseWriteHalf::shutdown() {
  std::lock_guard guard(stream_->lock_);
  boost::system::error_code ec;
  stream_->socket_.shutdown(Tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(IoError::from(ec));
  co_return IoResult<void>{};
}

PlainHalves split_plain_tcp(Tcp::socket socket) {
  auto shared = std::make_shared<Tcp::socket>(std::move(socket));
  return PlainHalves{std::make_unique<PlainReader>(shared), std::make_unique<PlainWriter>(shared)};
}

}  // namespace quorblend::zq::link
