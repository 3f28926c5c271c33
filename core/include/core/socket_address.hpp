#pragma once
// Full socket addresses as the stream code compares them: family, IP and port, and for IPv6 also the
// flow information and the scope id (asio's own equality leaves the flow information out).

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace quorblend::host {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;

std::uint32_t ipv6_flow_info(const UdpEndpoint& endpoint);

// Family, IP, port; for IPv6 also flow information and scope id.
bool same_socket_address(const UdpEndpoint& a, const UdpEndpoint& b);

// Same family and the same 4 or 16 bytes (an IPv4 address never equals an IPv4-mapped IPv6 one).
bool same_ip(const IpAddress& a, const IpAddress& b);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const UdpEndpoint& endpoint);

}  // namespace quorblend::host
