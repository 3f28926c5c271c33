#pragma once
// Opening the encrypted link to the phone server. Per connection: TCP to the server, its id (one
// handshake frame), the PC's mode byte, the server's status byte, then Noise XX (or XXpsk3 with the
// pairing code) with the PC as initiator, a pin for a newly recognised server, and the login and
// hello over the new `NoiseStream`.
//
// Wire, in order: A server -> PC frame: server id; B PC -> server raw byte: mode; C server -> PC raw
// byte: status (0 goes on); D, E, F: Noise messages 1 to 3, each as a frame.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "zq/link/frames.hpp"
#include "zq/link/key_store.hpp"
#include "zq/link/link_error.hpp"
#include "zq/link/login.hpp"

namespace quorblend::zq::link {

enum class HandshakeMode : std::uint8_t {
  PairingCode = 1,       // nothing pinned, a code typed: XXpsk3 with the code's key
  Pinned = 2,            // the server's static key must be the pinned one
  HomeFirstContact = 3,  // nothing pinned, no code, server on the home network: trusted on first contact
};

// Fixed texts that the phone side uses too: 16 characters that name the link and its version (the
// prologue is this text and the mode byte), and 24 characters that name the pairing key.
inline constexpr std::string_view kLinkPrologueText = "quorblend-link/1";
inline constexpr std::string_view kPairingLabel = "quorblend-pairing-psk-v1";
inline constexpr std::size_t kHandshakeBufferLen = 1024;

Bytes link_prologue(HandshakeMode mode);

// HKDF-SHA-256 with salt = the server id, input = the code, info = the pairing label; 32 bytes.
Key32 derive_pairing_psk(std::string_view pairing_code, std::string_view server_id);

// IPv4 (also mapped into IPv6) in 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, or IPv6 ::1 or
// fc00::/7. IPv6 link-local (fe80::/10) counts as outside.
bool is_home_network_address(const boost::asio::ip::address& address);

struct Connected {
  PhoneLink link;
};
struct LanFirst {};
struct IdentityChanged {
  std::string server_id;
  bool home_network = false;
  Key32 presented_static{};  // the key the server proved instead of the pinned one
};
// A first contact that the owner has not approved yet: the handshake stopped before message 3, so the
// server never saw our identity, and nothing was pinned.
struct ApprovalNeeded {
  std::string server_id;
  bool home_network = false;
  Key32 presented_static{};
};
struct Failed {
  LinkError error;
};
using HandshakeOutcome = std::variant<Connected, LanFirst, IdentityChanged, Failed, ApprovalNeeded>;

struct HandshakeRequest {
  LinkStoreHandle store;                    // loaded just before by the runtime
  std::string host;                         // also the label of a new pin
  std::uint16_t port = 0;                   // the link port: the one after the configured phone port
  std::optional<std::string> pairing_code;  // typed by the user for this attempt
  std::string app_name{kAppName};
  std::string pc_name;
  HelloServices hello;
  // The home-network judgement of the connected peer; tests on loopback replace it.
  std::function<bool(const boost::asio::ip::address&)> is_home_network = is_home_network_address;
  // Whether a server met for the first time on the home network, without a code, is pinned at once.
  // Off (the default: a caller that does not ask never pins an unknown server), such a contact ends in
  // ApprovalNeeded and waits for the owner.
  bool pin_first_contact = false;
};

// One connection attempt. It sets no time limit of its own: a caller that needs one cancels it; the
// connection closes with it.
asio::awaitable<HandshakeOutcome> noise_handshake(HandshakeRequest request);

}  // namespace quorblend::zq::link
