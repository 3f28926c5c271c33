/*
 * Plays the phone's end of one link connection over loopback TCP, up to a finished Noise
 * handshake. The acceptor listens from construction on, so a client may connect before serve_one
 * runs. Each step of serve_one needs the one before it, and a failed step returns the session as
 * filled so far; its fields tell the test how far the client came. On success the socket moves
 * into the returned link.
 */
#include "test_phone.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "crypto.hpp"
#include "zq/link/handshake.hpp"
#include "zq/link/noise.hpp"

namespace linktest {

using namespace quorblend::zq::link;
namespace asio = boost::asio;

TestPhone::TestPhone(asio::io_context& io, TestPhoneConfig config)
    : config_(std::move(config)), acceptor_(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Port 0 lets the system pick a free port, which is read back here for clients.
  port_ = acceptor_.local_endpoint().port();
}

Key32 TestPhone::static_public() const { return crypto::x25519_public(config_.static_private).value(); }

asio::awaitable<TestPhoneSession> TestPhone::serve_one() {
  // Errors come back as values, not exceptions, so a hang-up ends the session quietly.
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  TestPhoneSession session;
  auto [accept_ec, socket] = co_await acceptor_.async_accept(kTuple);
  if (accept_ec) co_return session;
  socket.set_option(Tcp::no_delay(true));
  if (!co_await write_noise_message(socket, as_bytes(config_.server_id))) co_return session;
  std::uint8_t mode = 0;
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), kTuple); ec) co_return session;
  session.mode = mode;
  const std::uint8_t status = config_.status;
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&status, 1), kTuple); ec || status != 0) {
    co_return session;
  }
  const bool psk = mode == static_cast<std::uint8_t>(HandshakeMode::PairingCode);
  const Bytes prologue = link_prologue(static_cast<HandshakeMode>(mode));
  auto noise = NoiseHandshake::create({psk ? kNoiseXXpsk3 : kNoiseXX, NoiseRole::Responder, config_.static_private,
                                       prologue,
                                       psk ? std::optional(derive_pairing_psk(config_.pairing_code, config_.server_id))
                                           : std::nullopt});
  if (!noise) co_return session;
  std::array<std::uint8_t, 1024> buf{}, payload{};
  auto m1 = co_await read_noise_message(socket);
  if (!m1 || !noise->read_message(*m1, payload)) co_return session;
  auto m2 = noise->write_message({}, buf);
  if (!m2 || !co_await write_noise_message(socket, std::span(buf).first(*m2))) co_return session;
  auto m3 = co_await read_noise_message(socket);
  if (!m3) co_return session;
  // Set before the message is checked: a wrong code leaves this true and message3_ok false, unlike
  // a client that hung up earlier.
  session.got_message3 = true;
  if (!noise->read_message(*m3, payload)) co_return session;  // a wrong code: hang up
  session.message3_ok = true;
  session.client_static = noise->remote_static();
  auto transport = noise->into_transport();
  if (!transport) co_return session;
  session.link = NoiseStream::open(std::move(socket), std::move(*transport));
  co_return session;
}

}  // namespace linktest
