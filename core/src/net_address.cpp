/*
 * Converts addresses between text and asio's types, and sorts them into home or outside. Parsing
 * is left to the platform's readers, whose bytes are wrapped in asio's classes. For printing,
 * describe_client_location builds on socket_address_text, which picks the IPv4 or IPv6 form. The
 * locality test sends IPv4 and IPv4-mapped addresses through the same list of networks.
 */
#include "core/net_address.hpp"

#include <algorithm>

#include "platform/host_settings.hpp"

namespace quorblend::host {
namespace {

bool in_v4_net(const std::array<unsigned char, 4>& b, unsigned a0, unsigned a1, int prefix) {
  const std::uint32_t addr = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                             (std::uint32_t{b[2]} << 8) | b[3];
  const std::uint32_t net = (a0 << 24) | (a1 << 16);
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

bool is_local_v4(const boost::asio::ip::address_v4& v4) {
  const auto b = v4.to_bytes();
  return in_v4_net(b, 10, 0, 8) || in_v4_net(b, 127, 0, 8) || in_v4_net(b, 169, 254, 16) ||
         in_v4_net(b, 172, 16, 12) || in_v4_net(b, 192, 168, 16);
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_ipv4_text(std::string_view text) {
  const auto bytes = platform::parse_ipv4_text(text);
  if (!bytes) return std::nullopt;
  return boost::asio::ip::address_v4(*bytes);
}

std::optional<boost::asio::ip::address_v6> parse_ipv6_text(std::string_view text) {
  const auto bytes = platform::parse_ipv6_text(text);
  if (!bytes) return std::nullopt;
  return boost::asio::ip::address_v6(*bytes);
}

std::string ipv6_text(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  if (address.is_v4_mapped()) {
    return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) +
           "." + std::to_string(b[15]);
  }
  // The scope id is not among these bytes, so this text omits it; socket_address_text appends it
  // itself.
  std::array<std::uint8_t, 16> bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  return platform::format_ipv6_text(bytes);
}

std::string ip_text(const IpAddress& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  return ipv6_text(address.to_v6());
}

std::string socket_address_text(const SocketAddress& address) {
  // Appended piece by piece: g++ 12 warns falsely about chained temporaries here (-Wrestrict).
  std::string out;
  if (address.ip.is_v4()) {
    out.append(ip_text(address.ip));
  } else {
    const auto v6 = address.ip.to_v6();
    out.push_back('[');
    out.append(ipv6_text(v6));
    // The numeric scope goes inside the brackets, as in [fe80::1%3]:5000.
    if (v6.scope_id() != 0) out.append("%").append(std::to_string(v6.scope_id()));
    out.push_back(']');
  }
  out.push_back(':');
  out.append(std::to_string(address.port));
  return out;
}

bool is_local_network_address(const IpAddress& address) {
  if (address.is_v4()) return is_local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_local_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (v6.is_loopback()) return true;
  // The mask ignores the lowest bit, so a first byte of FC or FD matches.
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10
  return false;
}

std::string describe_client_location(const std::optional<SocketAddress>& address, bool relayed) {
  if (!address) return "?";
  return socket_address_text(*address) +
         (!relayed && is_local_network_address(address->ip) ? " \u00B7 casa" : " \u00B7 de fuera");
}

}  // namespace quorblend::host
