// The real adapter list of the PC the Windows build runs on (GetAdaptersAddresses).

#include <gtest/gtest.h>

#include <algorithm>

#include "qbtest/temp_dir.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_shared.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

// Needs a machine with at least one adapter that holds an address. The limit of 8 is the cap that
// decode puts on the hardware address. The family queries check that the filter reached the system
// call.
TEST(SystemAdapters, every_family_reads_and_decodes) {
  const auto all = get_adapter_addresses(AddressFamily::Unspecified);
  ASSERT_TRUE(all) << "code " << all.error().code;
  ASSERT_FALSE(all->empty());
  bool any_address = false;
  for (const NetworkAdapter& a : *all) {
    EXPECT_LE(a.physical_address.size(), 8u);
    any_address = any_address || !a.unicast.empty();
  }
  EXPECT_TRUE(any_address);

  const auto v4 = get_adapter_addresses(AddressFamily::IPv4);
  ASSERT_TRUE(v4) << "code " << v4.error().code;
  for (const NetworkAdapter& a : *v4) {
    for (const UnicastAddress& u : a.unicast) EXPECT_TRUE(u.address.is_v4()) << ip_text(u.address);
  }
  const auto v6 = get_adapter_addresses(AddressFamily::IPv6);
  if (v6) {  // a PC without IPv6 answers with no data
    for (const NetworkAdapter& a : *v6) {
      for (const UnicastAddress& u : a.unicast) EXPECT_TRUE(u.address.is_v6()) << ip_text(u.address);
    }
  }
}

// The result depends on the machine, so a missing choice is accepted and a present one must be
// eligible.
TEST(SystemAdapters, the_host_choice_and_the_mac_come_from_the_real_list) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  const auto choice = host_ipv6_address(*host.shared);
  if (choice) {
    EXPECT_TRUE(is_eligible_ipv6(*choice));
  }
  EXPECT_TRUE(host.shared->ipv6_choice.lock()->last_scan);  // scanned once, whatever it found

  const auto all = get_adapter_addresses(AddressFamily::Unspecified);
  ASSERT_TRUE(all);
  for (const NetworkAdapter& a : *all) {
    // Looks for an adapter whose hardware address can be written as a MAC: six bytes, not all
    // zero, with an address to search by. If there is none, the loop ends without checking
    // anything.
    if (a.physical_address.size() != 6 || a.unicast.empty()) continue;
    if (std::all_of(a.physical_address.begin(), a.physical_address.end(), [](std::uint8_t b) { return b == 0; })) continue;
    const auto mac = mac_for_local_ip(*all, a.unicast.front().address);
    ASSERT_TRUE(mac);
    // Six pairs of hex digits and five separators: 12 + 5 = 17.
    EXPECT_EQ(mac->size(), 17u);
    break;
  }
}

}  // namespace
}  // namespace quorblend::host
