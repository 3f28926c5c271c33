#include "core/socket_address.hpp"

#include <cstring>

namespace quorblend::host {

std::uint32_t ipv6_flow_info(const UdpEndpoint& endpoint) {
  if (!endpoint.address().is_v6()) return 0;
  // sin6_flowinfo sits at offset 4 of sockaddr_in6 on every platform, in network byte order.
  std::uint8_t raw[4];
  std::memcpy(raw, reinterpret_cast<const std::uint8_t*>(endpoint.data()) + 4, sizeof raw);
  return (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
}

bool same_socket_address(const UdpEndpoint& a, const UdpEndpoint& b) {
  if (a.address().is_v4() != b.address().is_v4()) return false;
  if (a.port() != b.port()) return false;
  if (a.address().is_v4()) return a.address().to_v4() == b.address().to_v4();
  // address_v6 equality covers the bytes and the scope id.
  return a.address().to_v6() == b.address().to_v6() && ipv6_flow_info(a) == ipv6_flow_info(b);
}

bool same_ip(const IpAddress& a, const IpAddress& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

std::string endpoint_text(const UdpEndpoint& endpoint) {
  // Appended piece by piece: mingw's g++ 12 warns falsely (-Wrestrict) on chained operator+ here.
  const auto& ip = endpoint.address();
  std::string out;
  if (ip.is_v6()) out.push_back('[');
  out.append(ip.to_string());
  if (ip.is_v6()) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(endpoint.port()));
  return out;
}

}  // namespace quorblend::host
