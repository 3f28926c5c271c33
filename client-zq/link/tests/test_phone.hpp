#pragma once
// A test phone server in C++ for the tests that must also run on Windows and for the benchmarks: it
// listens on 127.0.0.1, sends its id, reads the mode byte, answers a status byte and plays the Noise
// responder with this program's own Noise code. Interop with an independent Noise implementation is
// the Python phone server's job (phone_server.py).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zq/link/noise_stream.hpp"
#include "zq/link/wire.hpp"

namespace linktest {

struct TestPhoneConfig {
  std::string server_id = "movil-ana";
  quorblend::zq::link::Key32 static_private{};
  std::uint8_t status = 0;
  std::string pairing_code;  // the phone's code, used when the PC asks for mode 1
};

struct TestPhoneSession {
  std::optional<std::uint8_t> mode;  // none: the PC hung up before the mode byte
  bool got_message3 = false;
  bool message3_ok = false;
  std::optional<quorblend::zq::link::Key32> client_static;
  // The phone's side of the link once the handshake is through.
  std::optional<quorblend::zq::link::NoiseStream::Halves> link;
};

class TestPhone {
 public:
  TestPhone(boost::asio::io_context& io, TestPhoneConfig config);
  std::uint16_t port() const { return port_; }
  const TestPhoneConfig& config() const { return config_; }
  quorblend::zq::link::Key32 static_public() const;

  // Serves one connection up to the end of the handshake.
  boost::asio::awaitable<TestPhoneSession> serve_one();

 private:
  TestPhoneConfig config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace linktest
