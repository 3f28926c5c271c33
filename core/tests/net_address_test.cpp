/*
 * Checks the address code from text to verdict: strict parsing, the compressed IPv6 form, whether
 * an address is local, and the text that describes a client. The range table holds values on both
 * sides of the edges, since an error of one there would turn an outside client into a local one.
 */
#include <gtest/gtest.h>

#include "core/net_address.hpp"

namespace quorblend::host {
namespace {

// IPv4 is tried first, then IPv6. The text must be valid as one of them, because the second result
// is dereferenced without a check.
IpAddress ip(const char* text) {
  if (auto v4 = parse_ipv4_text(text)) return *v4;
  return *parse_ipv6_text(text);
}

TEST(HomeNetwork, tells_local_from_outside_addresses) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.1", true},      {"127.0.0.5", true},       {"169.254.1.1", true},   {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.168.1.20", true},   {"172.32.0.1", false},   {"8.8.8.8", false},
      {"100.64.0.1", false},   {"::1", true},             {"fc00::1", true},       {"fdab::5", true},
      {"fe80::1", true},       {"febf::1", true},         {"fec0::1", false},      {"2001:db8::1", false},
      {"::ffff:192.168.0.2", true}, {"::ffff:8.8.8.8", false}, {"::", false},
      // The edges of each range, and the forms that only look local.
      {"172.15.255.255", false}, {"172.32.0.0", false}, {"169.253.0.1", false}, {"169.255.0.1", false},
      {"127.255.255.255", true}, {"9.255.255.255", false}, {"11.0.0.0", false}, {"192.167.255.255", false},
      {"192.169.0.0", false},  {"0.0.0.0", false},        {"255.255.255.255", false}, {"224.0.0.251", false},
      {"100.127.255.255", false}, {"::ffff:192.168.1.5", true}, {"::ffff:203.0.113.9", false},
      {"::ffff:172.31.0.1", true}, {"::192.168.1.5", false}, {"::10.0.0.1", false}, {"fd12::1", true},
      {"fbff::1", false},      {"fe00::1", false},         {"fe7f::1", false},      {"ff02::1", false},
      {"::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_network_address(ip(c.address)), c.local) << c.address;
}

TEST(ClientLocation, names_the_address_and_where_it_is) {
  EXPECT_EQ(describe_client_location(std::nullopt), "?");
  EXPECT_EQ(describe_client_location(SocketAddress{ip("192.168.1.20"), 50000}), "192.168.1.20:50000 \u00B7 casa");
  // IPv6 goes in brackets so that the port's colon can't be read as part of the address.
  EXPECT_EQ(describe_client_location(SocketAddress{ip("2a00:1450::5"), 443}), "[2a00:1450::5]:443 \u00B7 de fuera");
  EXPECT_EQ(describe_client_location(SocketAddress{ip("::ffff:10.0.0.9"), 1}), "[::ffff:10.0.0.9]:1 \u00B7 casa");
  // A peer the meeting point relayed is outside whatever address it was given.
  EXPECT_EQ(describe_client_location(SocketAddress{ip("192.168.1.20"), 5}, true), "192.168.1.20:5 \u00B7 de fuera");
}

TEST(AddressText, reads_strictly_and_writes_the_compressed_form) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not compressed
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},                 // the longer run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // the first of two equal runs
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"12345::", nullptr},
      {"fe80::1%3", nullptr},
      {"1.2.3.4::", nullptr},
      {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ipv6_text(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(ipv6_text(*parsed), c.canonical) << c.text;
  }
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.x", "", "1..2.3"}) {
    EXPECT_FALSE(parse_ipv4_text(bad)) << bad;
  }
  // A lone 0 is a valid octet; a leading zero, as in 01 above, is refused.
  EXPECT_EQ(parse_ipv4_text("0.10.200.255")->to_string(), "0.10.200.255");
}

}  // namespace
}  // namespace quorblend::host
