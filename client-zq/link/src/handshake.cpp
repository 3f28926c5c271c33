#include "zq/link/handshake.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "crypto.hpp"

namespace quorblend::zq::link {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

HandshakeOutcome failed(LinkError error) { return Failed{std::move(error)}; }
HandshakeOutcome failed_handshake(std::string text) { return Failed{LinkError::handshake(std::move(text))}; }
HandshakeOutcome failed_io(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Failed{LinkError::io(IoError::of(IoErrorKind::UnexpectedEof, kEarlyEof))};
  return Failed{LinkError::io(IoError::from(ec))};
}

bool ipv4_home(const asio::ip::address_v4& v4) {
  const auto b = v4.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

constexpr std::string_view kPinFailed = "no se pudo fijar la estática: ";

// The pin of a server, under the store's lock; with no store the pin is skipped without error.
std::optional<std::string> pin_under_lock(const LinkStoreHandle& store, const std::string& server_id,
                                          const Key32& static_key, const std::string& label) {
  if (!store) return std::nullopt;
  std::lock_guard guard(store->lock);
  if (!store->store) return std::nullopt;
  if (auto pinned = pin_peer(*store->store, server_id, static_key, label); !pinned) {
    return std::string(kPinFailed) + pinned.error().text;
  }
  return std::nullopt;
}

}  // namespace

Bytes link_prologue(HandshakeMode mode) {
  Bytes prologue(kLinkPrologueText.begin(), kLinkPrologueText.end());
  prologue.push_back(static_cast<std::uint8_t>(mode));
  return prologue;
}

Key32 derive_pairing_psk(std::string_view pairing_code, std::string_view server_id) {
  return crypto::hkdf_sha256(as_bytes(server_id), as_bytes(pairing_code), as_bytes(kPairingLabel));
}

bool is_home_network_address(const asio::ip::address& address) {
  if (address.is_v4()) return ipv4_home(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ipv4_home(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_loopback()) return true;
  return (v6.to_bytes()[0] & 0xFE) == 0xFC;
}

asio::awaitable<HandshakeOutcome> noise_handshake(HandshakeRequest request) {
  auto executor = co_await asio::this_coro::executor;

  // 1, 2: connect (every resolved address in turn) and send small writes at once.
  Tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(request.host, std::to_string(request.port), kTuple);
  if (resolve_ec) co_return failed_io(resolve_ec);
  Tcp::socket socket(executor);
  auto [connect_ec, connected] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_ec) co_return failed_io(connect_ec);
  boost::system::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);

  // 3: is the peer on the home network?
  bool home = false;
  if (auto peer = socket.remote_endpoint(ignored); !ignored) {
    home = request.is_home_network ? request.is_home_network(peer.address()) : is_home_network_address(peer.address());
  }

  // 4: our static key.
  std::optional<Key32> our_static;
  if (request.store) {
    std::lock_guard guard(request.store->lock);
    if (request.store->store) our_static = key_from_hex(request.store->store->our_priv);
  }
  if (!our_static) co_return failed_handshake("sin estática de cliente");

  // 5 (A): the server id.
  auto id_message = co_await read_noise_message(socket);
  if (!id_message) co_return failed(id_message.error());
  if (id_message->empty() || id_message->size() > 64) co_return failed_handshake("server_id de longitud inválida");
  if (!is_valid_utf8(*id_message)) co_return failed_handshake("server_id no es ASCII");
  const std::string server_id(as_text(*id_message));

  // 6, 7: how the server is to be recognised. A pin wins over a code.
  std::optional<Key32> pinned;
  if (request.store) {
    std::lock_guard guard(request.store->lock);
    if (request.store->store) pinned = pinned_static_for(request.store->store->peers, server_id);
  }
  HandshakeMode mode;
  std::optional<Key32> psk;
  if (pinned) {
    mode = HandshakeMode::Pinned;
  } else if (request.pairing_code) {
    mode = HandshakeMode::PairingCode;
    psk = derive_pairing_psk(*request.pairing_code, server_id);
  } else if (home) {
    mode = HandshakeMode::HomeFirstContact;
  } else {
    co_return LanFirst{};
  }

  // 8: the initiator.
  const std::string_view protocol = mode == HandshakeMode::PairingCode ? kNoiseXXpsk3 : kNoiseXX;
  if (auto parsed = parse_noise_protocol(protocol); !parsed) co_return failed_handshake("params: " + parsed.error());
  const Bytes prologue = link_prologue(mode);
  auto noise = NoiseHandshake::create(NoiseConfig{protocol, NoiseRole::Initiator, *our_static, prologue, psk});
  crypto::wipe(*our_static);
  if (psk) crypto::wipe(*psk);
  if (!noise) co_return failed_handshake("init: " + noise.error());

  // 9, 10 (B, C): the mode byte and the server's answer.
  const std::uint8_t mode_byte = static_cast<std::uint8_t>(mode);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&mode_byte, 1), kTuple); ec) co_return failed_io(ec);
  std::uint8_t status = 0;
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&status, 1), kTuple); ec) co_return failed_io(ec);
  if (status != 0) co_return failed(LinkError::rejected(status));

  // 11 (D): -> e
  std::array<std::uint8_t, kHandshakeBufferLen> buffer{};
  std::array<std::uint8_t, kHandshakeBufferLen> payload{};
  auto m1 = noise->write_message({}, buffer);
  if (!m1) co_return failed_handshake("msg1: " + m1.error());
  if (auto sent = co_await write_noise_message(socket, std::span(buffer).first(*m1)); !sent) co_return failed(sent.error());

  // 12 (E): <- e, ee, s, es
  auto m2 = co_await read_noise_message(socket);
  if (!m2) co_return failed(m2.error());
  if (auto read = noise->read_message(*m2, payload); !read) co_return failed_handshake("msg2: " + read.error());
  const std::optional<Key32> server_static = noise->remote_static();
  if (!server_static) co_return failed_handshake("sin estática remota");
  if (mode == HandshakeMode::Pinned && *server_static != *pinned) {
    // Message 3 would prove our identity to a server that is not the pinned one: it is never sent.
    co_return IdentityChanged{server_id, home, *server_static};
  }
  if (mode == HandshakeMode::HomeFirstContact && !request.pin_first_contact) {
    co_return ApprovalNeeded{server_id, home, *server_static};
  }

  // 13 (F): -> s, se (and psk)
  auto m3 = noise->write_message({}, buffer);
  if (!m3) co_return failed_handshake("msg3: " + m3.error());
  if (auto sent = co_await write_noise_message(socket, std::span(buffer).first(*m3)); !sent) co_return failed(sent.error());

  // 14: transport mode.
  auto transport = noise->into_transport();
  if (!transport) co_return failed_handshake("transport: " + transport.error());

  // 15: a first contact at home is pinned now, before the login, so the pin stays if the login fails.
  if (mode == HandshakeMode::HomeFirstContact) {
    if (auto error = pin_under_lock(request.store, server_id, *server_static, request.host)) {
      co_return failed_handshake(std::move(*error));
    }
  }

  // 16, 18: the stream. With a pairing code the pre-shared key entered only with message 3, so only a
  // message the server encrypted afterwards proves that it knew the code: the pin waits for it.
  FirstMessageAction on_first_message;
  if (mode == HandshakeMode::PairingCode) {
    on_first_message = [store = request.store, server_id, key = *server_static, label = request.host]() {
      return pin_under_lock(store, server_id, key, label);
    };
  }
  auto halves = NoiseStream::open(std::move(socket), std::move(*transport), std::move(on_first_message));

  // 17: login and hello.
  auto link = co_await send_login_and_hello(std::move(halves.reader), std::move(halves.writer), request.app_name,
                                            request.pc_name, request.hello);
  if (!link) co_return failed_handshake("login ZQ cifrado: " + to_text(link.error()));
  co_return Connected{std::move(*link)};
}

}  // namespace quorblend::zq::link
