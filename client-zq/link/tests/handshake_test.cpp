// The parts of the handshake that need no peer: the home-network judgement, the prologue and the
// pairing key. The handshake itself is tested against an independent Noise peer (interop tests).
#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "zq/link/handshake.hpp"

namespace {

using namespace quorblend::zq::link;

TEST(HomeNetworkTest, private_loopback_and_link_local_v4_are_home_v6_link_local_is_not) {
  struct Case {
    const char* address;
    bool home;
  };
  const Case cases[] = {
      {"10.1.2.3", true},         {"127.0.0.1", true},        {"169.254.9.9", true},   {"172.16.0.1", true},
      {"172.31.255.255", true},   {"192.168.1.20", true},     {"172.32.0.1", false},   {"172.15.0.1", false},
      {"192.169.0.1", false},     {"8.8.8.8", false},         {"100.64.0.1", false},   {"::1", true},
      {"fc00::1", true},          {"fdab::1", true},          {"fe80::1", false},      {"2001:db8::1", false},
      {"::ffff:192.168.1.20", true}, {"::ffff:8.8.8.8", false}, {"::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_home_network_address(boost::asio::ip::make_address(c.address)), c.home) << c.address;
  }
}

TEST(HandshakeValuesTest, prologue_and_pairing_key) {
  EXPECT_EQ(kLinkPrologueText.size(), 16u);
  EXPECT_EQ(kPairingLabel.size(), 24u);
  const Bytes prologue = link_prologue(HandshakeMode::HomeFirstContact);
  ASSERT_EQ(prologue.size(), 17u);
  EXPECT_EQ(prologue.back(), 3);
  EXPECT_EQ(std::string(prologue.begin(), prologue.end() - 1), kLinkPrologueText);
  // The key depends on both the code and the server id.
  EXPECT_EQ(derive_pairing_psk("123456", "movil"), derive_pairing_psk("123456", "movil"));
  EXPECT_NE(derive_pairing_psk("123456", "movil"), derive_pairing_psk("123457", "movil"));
  EXPECT_NE(derive_pairing_psk("123456", "movil"), derive_pairing_psk("123456", "movil2"));
}

}  // namespace
