/*
 * Checks how the host picks its addresses, using a simulated adapter list in place of the
 * system's. A scan normally costs two adapter calls, one for the size and one to fill, so the
 * tests count calls to tell a scan from a cached answer. A manual clock drives the one-minute
 * cache without waiting. The last tests cover relayed peers and the public address, including what
 * happens when the lock around the shared state is poisoned.
 */
#include <gtest/gtest.h>

#include "qbtest/temp_dir.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/state/sim/adapters.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

// make_address throws on bad text, so a typo in a table fails its test at once.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// The defaults describe a temporary address that is eligible if its text is: advertised prefix,
// random suffix, preferred state and time left. A test then names just what it changes.
UnicastAddress v6(const char* text, std::uint32_t valid, std::uint32_t prefix_origin = kPrefixOriginRouterAdvertisement,
                  std::uint32_t suffix_origin = kSuffixOriginRandom, std::uint32_t dad = kDadStatePreferred,
                  std::uint32_t preferred = 3600) {
  return UnicastAddress{ip(text), prefix_origin, suffix_origin, dad, valid, preferred};
}

NetworkAdapter adapter(std::vector<UnicastAddress> addresses, std::uint32_t if_type = kIfTypeEthernet,
                       std::uint32_t oper = kIfOperStatusUp, platform::Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}) {
  // The initializer follows the field order of the struct, status before type, while the
  // parameters come the other way round. Both are 32-bit integers, so a swap would compile
  // unnoticed.
  return NetworkAdapter{oper, if_type, std::move(mac), std::move(addresses)};
}

// Turns a choice into text so that an absent one can be compared as "none" in the same tables.
std::string chosen_text(const std::optional<Ipv6Choice>& c) {
  if (!c) return "none";
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(c->address.begin(), c->address.end(), b.begin());
  return ipv6_text(boost::asio::ip::address_v6(b));
}

// The simulated list, its script and its call log are shared by the whole process, so they are
// cleared on both sides of each test.
class HostAddresses : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_adapters(); }
  void TearDown() override { sim::reset_adapters(); }
};

// The first call has no buffer and learns the size. The second allocates 1024 bytes more than that
// but passes the plain size on. The IPv6 address is filtered out because the query asks for IPv4.
TEST_F(HostAddresses, the_adapter_list_is_asked_for_size_then_filled_with_room_to_spare) {
  sim::set_adapters({adapter({v6("2a00::1", 100), UnicastAddress{ip("192.168.1.5")}})});
  const auto list = get_adapter_addresses(AddressFamily::IPv4);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  ASSERT_EQ(list->front().unicast.size(), 1u);
  EXPECT_TRUE(list->front().unicast[0].address.is_v4());
  const auto calls = sim::adapter_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].buffer_bytes, 0u);
  const auto size = sim::adapter_list_size(AddressFamily::IPv4);
  EXPECT_EQ(calls[1].buffer_bytes, size + 1024u);
  EXPECT_EQ(calls[1].size_passed, size);
  EXPECT_EQ(calls[1].family, AddressFamily::IPv4);
}

// Each script entry decides one call: a number is returned as the result code, nullopt lets the
// simulation answer normally, and so do calls after the script ends. A round is a size query and a
// filling call, so one failure with 111 costs two more calls, 4 in all, and four rounds end at 8.
// Another code from the filling call, such as 8, stops at once.
TEST_F(HostAddresses, the_adapter_list_retries_a_growing_list_four_rounds_at_most) {
  struct Case {
    std::vector<std::optional<std::uint32_t>> script;
    bool ok;
    std::size_t calls;
    std::uint32_t code;
  };
  const Case cases[] = {
      {{std::nullopt, 111u}, true, 4, 0},                         // grew once between the two calls
      {{std::nullopt, 111u, std::nullopt, 111u, std::nullopt, 111u}, true, 8, 0},
      {{std::nullopt, 111u, std::nullopt, 111u, std::nullopt, 111u, std::nullopt, 111u}, false, 8, 111},
      {{5u}, false, 1, 5},                                       // the size query itself fails
      {{0u}, true, 2, 0},                                        // a size query may succeed too
      {{std::nullopt, 8u}, false, 2, 8},                         // the filling call fails
  };
  for (const auto& c : cases) {
    // Clears the call log too, so each case counts its own calls.
    sim::reset_adapters();
    sim::set_adapters({adapter({v6("2a00::1", 100)})});
    sim::script_adapter_results(c.script);
    const auto list = get_adapter_addresses(AddressFamily::Unspecified);
    EXPECT_EQ(list.has_value(), c.ok) << c.calls;
    EXPECT_EQ(sim::adapter_calls().size(), c.calls);
    if (!c.ok) {
      EXPECT_EQ(list.error().code, c.code);
    }
  }
}

// The second address of an adapter finds its MAC just as the first does. Bytes are written in
// lower case with two digits each, so 0x0D becomes 0d. A MAC of zeros, one that is not six bytes
// long, or an address no adapter holds gives no result.
TEST_F(HostAddresses, the_mac_comes_from_the_adapter_that_holds_the_local_address) {
  const AdapterList adapters{
      adapter({UnicastAddress{ip("10.0.0.2")}}, kIfTypeEthernet, kIfOperStatusUp, {1, 2, 3, 4, 5, 6}),
      adapter({UnicastAddress{ip("192.168.1.5")}, v6("2a00::5", 1)}, kIfTypeEthernet, kIfOperStatusUp,
              {0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0xF0}),
      adapter({UnicastAddress{ip("192.168.7.7")}}, kIfTypeEthernet, kIfOperStatusUp, {0, 0, 0, 0, 0, 0}),
      adapter({UnicastAddress{ip("192.168.8.8")}}, kIfTypeEthernet, kIfOperStatusUp, {1, 2, 3, 4}),
  };
  EXPECT_EQ(mac_for_local_ip(adapters, ip("192.168.1.5")), "aa:bb:cc:0d:0e:f0");
  EXPECT_EQ(mac_for_local_ip(adapters, ip("2a00::5")), "aa:bb:cc:0d:0e:f0");
  EXPECT_EQ(mac_for_local_ip(adapters, ip("192.168.7.7")), std::nullopt);
  EXPECT_EQ(mac_for_local_ip(adapters, ip("192.168.8.8")), std::nullopt);
  EXPECT_EQ(mac_for_local_ip(adapters, ip("172.16.0.1")), std::nullopt);
}

// Candidates are compared by origin rank first, then by longer valid lifetime, then by smaller
// address, and a full tie keeps the earlier one. So 2a00::8 with 10 seconds left beats 2a00::1
// with 99999, because its suffix comes from the link-layer address and is not random.
TEST_F(HostAddresses, ipv6_choice_picks_the_best_eligible_address) {
  struct Case {
    const char* what;
    AdapterList adapters;
    const char* chosen;
  };
  // Excluded entries mostly have a lifetime of 900, so they would win on lifetime if the filter
  // let them through. In the deprecated case, one address fails on a preferred lifetime of 0 and
  // the next on its state alone, which leaves the one with a single second.
  const Case cases[] = {
      {"temporary addresses only: the longest lifetime",
       {adapter({v6("2a00::3", 100), v6("2a00::2", 900), v6("2a00::1", 500)})}, "2a00::2"},
      {"DHCPv6 and manual with equal lifetimes: the smaller address",
       {adapter({v6("2a00::9", 300, kPrefixOriginDhcp), v6("2a00::4", 300, kPrefixOriginManual)})}, "2a00::4"},
      {"a better rank beats a longer lifetime",
       {adapter({v6("2a00::1", 99999), v6("2a00::8", 10, kPrefixOriginRouterAdvertisement, kSuffixOriginLinkLayerAddress)})},
       "2a00::8"},
      {"tunnel, loopback and down adapters never count",
       {adapter({v6("2a00::1", 900)}, kIfTypeTunnel), adapter({v6("2a00::2", 900)}, kIfTypeSoftwareLoopback),
        adapter({v6("2a00::3", 900)}, kIfTypeEthernet, 2), adapter({v6("2a00::9", 1)})},
       "2a00::9"},
      {"Teredo, 6to4, documentation and non-global addresses are never chosen",
       {adapter({v6("2001:0:4136:e378::1", 900), v6("2002:c000:204::1", 900), v6("2001:db8::1", 900),
                 v6("fe80::1", 900), v6("fd00::1", 900), v6("4000::1", 900)})},
       "none"},
      {"deprecated and not yet preferred addresses are not eligible",
       {adapter({v6("2a00::1", 900, 4, 5, kDadStatePreferred, 0), v6("2a00::2", 900, 4, 5, kDadStateDeprecated),
                 v6("2a00::3", 1)})},
       "2a00::3"},
      {"a full tie keeps the earlier candidate",
       {adapter({v6("2a00::7", 50, kPrefixOriginDhcp)}), adapter({v6("2a00::7", 50, kPrefixOriginManual)})}, "2a00::7"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen_text(choose_ipv6(ipv6_candidates(c.adapters), std::nullopt)), c.chosen) << c.what;
  // Both candidates print the same address, so the tie is repeated here to read the rank of the
  // chosen one.
  const auto tie = choose_ipv6(ipv6_candidates({adapter({v6("2a00::7", 50, kPrefixOriginDhcp)}),
                                                adapter({v6("2a00::7", 50, kPrefixOriginManual)})}),
                               std::nullopt);
  EXPECT_EQ(tie->origin_rank, 0);
}

// A choice is kept while its address is still listed, even when a better one appears, so the
// host's address does not jump around. The call count goes 2, 2, 4, 6 as scans happen at 0, 60 and
// 120 seconds.
TEST_F(HostAddresses, host_ipv6_address_keeps_its_choice_and_scans_once_a_minute) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  platform::ManualSteadyClock clock;
  sim::set_adapters({adapter({v6("2a00::5", 100)})});
  EXPECT_EQ(chosen_text(host_ipv6_address(*host.shared, clock)), "2a00::5");
  EXPECT_EQ(sim::adapter_calls().size(), 2u);

  // A better address shows up: within the minute nothing is scanned, after it the old one stays.
  sim::set_adapters({adapter({v6("2a00::1", 99999, kPrefixOriginDhcp), v6("2a00::5", 200)})});
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(chosen_text(host_ipv6_address(*host.shared, clock)), "2a00::5");
  EXPECT_EQ(sim::adapter_calls().size(), 2u);
  // Exactly 60 seconds after the last scan is already enough for a new one; 59 was not.
  clock.advance(std::chrono::seconds(1));
  const auto kept = host_ipv6_address(*host.shared, clock);
  EXPECT_EQ(chosen_text(kept), "2a00::5");
  EXPECT_EQ(kept->valid_lifetime, 200u);  // its current values
  EXPECT_EQ(sim::adapter_calls().size(), 4u);

  // It goes away: the best one is chosen at the next scan.
  sim::set_adapters({adapter({v6("2a00::1", 99999, kPrefixOriginDhcp)})});
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(chosen_text(host_ipv6_address(*host.shared, clock)), "2a00::1");

  // A clock that reads earlier than the last scan does not scan either.
  clock.advance(-std::chrono::seconds(600));
  EXPECT_EQ(chosen_text(host_ipv6_address(*host.shared, clock)), "2a00::1");
  EXPECT_EQ(sim::adapter_calls().size(), 6u);
}

// A failure also starts the minute, so a broken system call is not repeated on every lookup. It
// fails at the size query, which is why one call is counted instead of two.
TEST_F(HostAddresses, a_failed_scan_is_cached_like_any_answer) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  platform::ManualSteadyClock clock;
  sim::set_adapters({adapter({v6("2a00::5", 100)})});
  // Covers the first call alone; the scan a minute later gets the normal list.
  sim::script_adapter_results({5u});
  EXPECT_FALSE(host_ipv6_address(*host.shared, clock));
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(host_ipv6_address(*host.shared, clock));
  EXPECT_EQ(sim::adapter_calls().size(), 1u);
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(chosen_text(host_ipv6_address(*host.shared, clock)), "2a00::5");
}

// The setting is tested before the cache and the scan. The seeded choice shows both sides: it is
// not returned, and it is still there afterwards.
TEST_F(HostAddresses, ipv6_off_answers_none_and_leaves_the_cache) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path(), [](HostConfig& c) { c.ipv6 = false; });
  sim::set_adapters({adapter({v6("2a00::5", 100)})});
  host.shared->ipv6_choice.lock()->choice = Ipv6Choice{};
  EXPECT_FALSE(host_ipv6_address(*host.shared));
  EXPECT_TRUE(sim::adapter_calls().empty());
  EXPECT_TRUE(host.shared->ipv6_choice.lock()->choice);
}

// The clock never moves, so with a usable cache the second lookup would make no calls. Here both
// lookups scan, at two calls each, and still give the right address.
TEST_F(HostAddresses, a_poisoned_cache_scans_every_time_and_stores_nothing) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  platform::ManualSteadyClock clock;
  sim::set_adapters({adapter({v6("2a00::5", 100)})});
  qbtest::poison(host.shared->ipv6_choice);
  EXPECT_EQ(chosen_text(host_ipv6_address(*host.shared, clock)), "2a00::5");
  EXPECT_EQ(chosen_text(host_ipv6_address(*host.shared, clock)), "2a00::5");
  EXPECT_EQ(sim::adapter_calls().size(), 4u);
}

TEST_F(HostAddresses, relayed_loopback_peers_resolve_to_their_outside_client) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  HostShared& s = *host.shared;
  add_relayed_port(s, 40001, ip("81.2.3.4"), "call-a");
  add_relayed_port(s, 40002, ip("2a00::9"), "call-b");
  add_relayed_port(s, 40002, ip("2a00::10"), "call-c");  // replaces
  struct Case {
    std::optional<SocketAddress> peer;
    std::optional<SocketAddress> resolved;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {SocketAddress{ip("127.0.0.5"), 40001}, SocketAddress{ip("81.2.3.4"), 40001}},
      {SocketAddress{ip("::1"), 40002}, SocketAddress{ip("2a00::10"), 40002}},
      {SocketAddress{ip("127.0.0.1"), 40003}, SocketAddress{ip("127.0.0.1"), 40003}},
      {SocketAddress{ip("::ffff:127.0.0.1"), 40001}, SocketAddress{ip("::ffff:127.0.0.1"), 40001}},
      {SocketAddress{ip("192.168.1.9"), 40001}, SocketAddress{ip("192.168.1.9"), 40001}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_relayed_peer(s, c.peer), c.resolved);
  EXPECT_EQ(relayed_call(s, SocketAddress{ip("::1"), 40002}), "call-c");
  EXPECT_EQ(relayed_call(s, SocketAddress{ip("127.0.0.1"), 40003}), std::nullopt);
  EXPECT_EQ(relayed_call(s, SocketAddress{ip("192.168.1.9"), 40001}), std::nullopt) << "only loopback peers are relayed";
  remove_relayed_port(s, 40001);
  // Once the port is removed, the same peer is an ordinary loopback peer again.
  EXPECT_EQ(resolve_relayed_peer(s, SocketAddress{ip("127.0.0.5"), 40001}), (SocketAddress{ip("127.0.0.5"), 40001}));
  // With the port table poisoned, the lookup falls back to the peer as given, although 40002 was
  // still registered.
  qbtest::poison(s.relay_ports);
  EXPECT_EQ(resolve_relayed_peer(s, SocketAddress{ip("::1"), 40002}), (SocketAddress{ip("::1"), 40002}));
}

// The return value tells the caller whether anything changed, so repeating an address gives false.
TEST_F(HostAddresses, the_public_address_changes_only_when_it_differs) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  EXPECT_EQ(public_address(*host.shared), "");
  EXPECT_TRUE(update_public_address(*host.shared, "81.2.3.4"));
  EXPECT_FALSE(update_public_address(*host.shared, "81.2.3.4"));
  EXPECT_EQ(public_address(*host.shared), "81.2.3.4");
  // After poisoning, an update reports no change and a read gives the empty text, the same as
  // before any address was known.
  qbtest::poison(host.shared->current_public_address);
  EXPECT_FALSE(update_public_address(*host.shared, "81.2.3.5"));
  EXPECT_EQ(public_address(*host.shared), "");
}

}  // namespace
}  // namespace quorblend::host
