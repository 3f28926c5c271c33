/*
 * Checks the names and the mDNS request with which the host announces itself. The label and the
 * instance name are cleaned by different rules, and build_mdns_request joins the label with the
 * ports, the id and the addresses.
 */
#include <gtest/gtest.h>

#include "zq/host_service/host_service.hpp"

namespace quorblend::zq {
namespace {

TEST(AnnouncementNames, label_and_instance_name_from_the_pc_and_the_host_name) {
  struct Case {
    std::optional<std::string> physical;
    std::string hostname;
    std::string label;
    std::string instance;
  };
  // The label prefers the PC name and falls back to the host name when nothing usable is left. It
  // stops at the first dot, drops spaces and outer hyphens, and both names end at 63 characters.
  // The instance name keeps spaces and turns dots into hyphens.
  const Case cases[] = {
      {"SALA-PC", "Sala de juegos", "SALA-PC", "Sala de juegos"},
      {std::nullopt, "Sala.de juegos", "Sala", "Sala-de juegos"},
      {"  ", "Juegos.PC", "Juegos", "Juegos-PC"},
      {"ñññ", "Quorblend", "Quorblend", "Quorblend"},
      {"--pc--.casa.local", "x", "pc", "x"},
      {std::nullopt, " \t\x01 ", "Quorblend", "Quorblend"},
      {std::string(70, 'a'), std::string(70, 'b'), std::string(63, 'a'), std::string(63, 'b')},
      {std::nullopt, "Sala\x7f\xc2\x85 grande", "Salagrande", "Sala grande"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mdns_host_label(c.physical, c.hostname), c.label) << c.hostname;
    EXPECT_EQ(mdns_instance_name(c.hostname), c.instance) << c.hostname;
  }
}

TEST(AnnouncementRequest, carries_both_addresses_only_with_a_global_ipv6_address_and_ipv6_listeners) {
  host::HostConfig config;
  config.hostname = "Sala";
  config.local_ip = boost::asio::ip::make_address("192.168.1.10");
  host::Ipv6Choice v6;
  v6.address = boost::asio::ip::make_address_v6("2a01::1").to_bytes();
  // The space and the control character are dropped from the id, giving "ABCD-12".
  auto with = build_mdns_request(config, "AB CD\x01-12", true, v6, std::string("SALA-PC"));
  EXPECT_EQ(with.name, "Sala");
  EXPECT_EQ(with.host, "SALA-PC.local");
  EXPECT_EQ(with.port, 7577);
  EXPECT_EQ(with.txt, (std::vector<std::pair<std::string, std::string>>{
                          {"qbhost", "1"}, {"uid", "ABCD-12"}, {"https", "7578"}, {"qbv", "1"}}));
  EXPECT_TRUE(with.has_addresses);
  EXPECT_EQ(with.ipv4, (std::array<std::uint8_t, 4>{192, 168, 1, 10}));
  EXPECT_FALSE(build_mdns_request(config, "u", false, v6, std::nullopt).has_addresses);
  EXPECT_FALSE(build_mdns_request(config, "u", true, std::nullopt, std::nullopt).has_addresses);
  // An IPv6 local address leaves no IPv4 address to pair with the global one.
  config.local_ip = boost::asio::ip::make_address("fd00::5");
  EXPECT_FALSE(build_mdns_request(config, "u", true, v6, std::nullopt).has_addresses);
}

}  // namespace
}  // namespace quorblend::zq
