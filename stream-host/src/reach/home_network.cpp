/*
 * Decides whether an IPv4 or IPv6 address is private, loopback or link-local by testing its bytes.
 */
#include "stream_host/home_network.hpp"

namespace quorblend::host {

namespace {
bool local_v4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask accepts 16 to 31 as the second byte after 172.
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}
}  // namespace

bool is_local_network_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  // An IPv4 address wrapped in IPv6 follows the IPv4 rules.
  if (v6.is_v4_mapped()) return local_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (v6.is_loopback()) return true;
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace quorblend::host
