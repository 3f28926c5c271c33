#pragma once
// The one test that tells a client at home from one outside the home network. Stand-in until the
// discovery module's own lands; the rule is that module's.

#include <boost/asio/ip/address.hpp>

namespace quorblend::host {

// IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10; an IPv4-mapped
// IPv6 address by the IPv4 rule.
bool is_local_network_address(const boost::asio::ip::address& address);

}  // namespace quorblend::host
