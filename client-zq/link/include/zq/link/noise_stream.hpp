#pragma once
// The link's byte stream. During the handshake each Noise message travels in the clear behind a
// two-byte big-endian length; afterwards every byte travels inside Noise transport messages framed the
// same way. `NoiseStream` turns the TCP connection and the transport ciphers into a read half and a
// write half that the frame layer uses like any byte stream, without seeing message boundaries.
//
// Threading: the halves and the socket belong to one executor (one io_context thread or one strand).
// The read half and the write half may be used by two coroutines at the same time; each half serves
// one caller at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zq/link/link_error.hpp"
#include "zq/link/noise.hpp"
#include "zq/link/wire.hpp"

namespace quorblend::zq::link {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

inline constexpr std::size_t kMaxNoiseMessage = 65535;
inline constexpr std::size_t kMaxNoisePlaintext = kMaxNoiseMessage - kNoiseTagLen;  // 65519

// The reading side of a link byte stream (encrypted or plain TCP).
class AsyncLinkReader {
 public:
  virtual ~AsyncLinkReader() = default;
  // Fills part of `into`; zero bytes read means the stream ended.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
};

// The writing side of a link byte stream.
class AsyncLinkWriter {
 public:
  virtual ~AsyncLinkWriter() = default;
  // Takes some of the bytes; gives how many.
  virtual asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes) = 0;
  // Writes the first non-empty piece as write_some does.
  virtual asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> pieces);
  virtual bool is_write_vectored() const { return false; }
  // Hands everything queued to the connection.
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Ends the sending direction (a half close).
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
};

// Write-all: repeats write_some until every byte is taken; a write that takes nothing is WriteZero.
asio::awaitable<IoResult<void>> write_all(AsyncLinkWriter& writer, std::span<const std::uint8_t> bytes);

// Reads exactly into.size() bytes; an early end of stream is UnexpectedEof with `eof_message` (empty:
// the kind's own description).
asio::awaitable<IoResult<void>> read_exact(AsyncLinkReader& reader, std::span<std::uint8_t> into,
                                           std::string eof_message);

// One handshake message: two bytes length (big-endian), then that many bytes. An early end is Io
// "early eof".
asio::awaitable<LinkResult<Bytes>> read_noise_message(Tcp::socket& socket);
// More than 65535 bytes is TooLarge and writes nothing.
asio::awaitable<LinkResult<void>> write_noise_message(Tcp::socket& socket, std::span<const std::uint8_t> message);

class NoiseStream;

class NoiseReadHalf final : public AsyncLinkReader {
 public:
  explicit NoiseReadHalf(std::shared_ptr<NoiseStream> stream) : stream_(std::move(stream)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override;

 private:
  std::shared_ptr<NoiseStream> stream_;
};

class NoiseWriteHalf final : public AsyncLinkWriter {
 public:
  explicit NoiseWriteHalf(std::shared_ptr<NoiseStream> stream) : stream_(std::move(stream)) {}
  // At most 65519 bytes go into one transport message per call.
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<IoResult<void>> shutdown() override;

 private:
  std::shared_ptr<NoiseStream> stream_;
};

// Runs once, right after the first transport message from the peer has been decrypted; an error text
// ends the read with that text. The handshake uses it for a pin that needs proof of the pre-shared key.
using FirstMessageAction = std::function<std::optional<std::string>()>;

class NoiseStream : public std::enable_shared_from_this<NoiseStream> {
 public:
  struct Halves {
    std::unique_ptr<NoiseReadHalf> reader;
    std::unique_ptr<NoiseWriteHalf> writer;
  };

  // Takes the connection and the transport ciphers; the connection closes when both halves are gone.
  static Halves open(Tcp::socket socket, NoiseTransport transport, FirstMessageAction on_first_message = {});

  NoiseStream(Tcp::socket socket, NoiseTransport transport, FirstMessageAction on_first_message);

 private:
  friend class NoiseReadHalf;
  friend class NoiseWriteHalf;

  asio::awaitable<IoResult<void>> drain();
  void send_without_waiting();

  Tcp::socket socket_;
  // Guards the state below for each step; never held across a wait on the socket.
  std::mutex lock_;
  NoiseTransport transport_;

  // Write side: framed ciphertext not yet taken by TCP.
  Bytes out_;
  std::size_t out_pos_ = 0;

  // Read side: the two-byte header, then the body of the announced length.
  std::uint8_t header_[2] = {0, 0};
  std::size_t header_have_ = 0;
  bool in_body_ = false;
  Bytes body_;
  std::size_t body_have_ = 0;
  Bytes plain_;
  std::size_t plain_pos_ = 0;
  FirstMessageAction on_first_message_;
};

// The plain path, for a link without encryption: the two halves of a TCP connection.
struct PlainHalves {
  std::unique_ptr<AsyncLinkReader> reader;
  std::unique_ptr<AsyncLinkWriter> writer;
};
PlainHalves split_plain_tcp(Tcp::socket socket);

}  // namespace quorblend::zq::link
