#pragma once
// IP addresses as the host keeps, compares and prints them. The text readers are strict and the same
// on every system (the system's own parsers accept different forms on Windows and Linux).

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorblend::host {

using IpAddress = boost::asio::ip::address;

// An IP address with a port: a peer, a relay target, an event's client.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d" with four decimal numbers 0-255 and no leading zeros.
std::optional<boost::asio::ip::address_v4> parse_ipv4_text(std::string_view text);

// The standard textual forms: eight groups of 1-4 hexadecimal digits, one "::" for a run of zero
// groups, and an optional dotted IPv4 address as the last 32 bits. No zone suffix, no brackets.
std::optional<boost::asio::ip::address_v6> parse_ipv6_text(std::string_view text);

// Compressed lower-case form (the longest run of two or more zero groups becomes "::", the first one
// on a tie); an IPv4-mapped address ends in its dotted IPv4 form.
std::string ipv6_text(const boost::asio::ip::address_v6& address);
std::string ip_text(const IpAddress& address);

// "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port" when the scope id is set).
std::string socket_address_text(const SocketAddress& address);

// The one home-versus-outside address test: IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16;
// IPv6 ::1, fc00::/7, fe80::/10; an IPv4-mapped address by the IPv4 rule.
bool is_local_network_address(const IpAddress& address);

// "?" without an address; else the address text and " · casa" or " · de fuera" (always for a peer that
// came through the meeting point's relay).
std::string describe_client_location(const std::optional<SocketAddress>& address, bool relayed = false);

}  // namespace quorblend::host
