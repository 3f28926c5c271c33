/*
 * Feeds hand-made requests to apply_knock_rule and checks when a pinned phone that contacts the
 * host draws the link to itself. With the link down one valid request is enough; with it connected
 * the phone must insist while the current one is silent, and the new address is returned for
 * save_knock_switch to store. The rule works on process-wide state (server address, chosen device,
 * seen addresses, log), so the fixture resets all but the log before each test. Address parsing
 * and the pinned-phone lookup are tested at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "qbtest/app_data_sandbox.hpp"
#include "zq/core/config.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

// The defaults describe a request that the rule accepts: HTTPS with a paired certificate. The
// peer's port 50000 is just its source port and must not turn up in the link's address.
host::host_event::Request request_from(std::string_view ip, bool https = true, bool paired = true) {
  host::host_event::Request r;
  r.path = "/serverinfo";
  r.peer = host::SocketAddress{boost::asio::ip::make_address(std::string(ip)), 50000};
  r.status = 200;
  r.https = https;
  r.cert_presented = paired;
  r.cert_paired = paired;
  return r;
}

// Matches the end of each line, so whatever the log puts before the message does not matter.
int count_lines(const std::string& text) {
  int n = 0;
  for (const auto& l : log_tail().lines()) n += l.ends_with(text) ? 1 : 0;
  return n;
}

class KnockRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen_addresses().replace({});
    chosen_device_slot().store(DeviceChoice::none());
    set_server_address("192.168.1.100:7575");
    // The callbacks read the fixture's members when called, so a test can change connected_ or
    // last_pad_ms_ after SetUp.
    link_.is_pinned = [this](const host::IpAddress& ip) { return pinned_.contains(ip.to_string()); };
    link_.connected = [this] { return connected_; };
    // Fixed at 100 s and independent of clock_: advancing the manual clock does not make pad input
    // look older.
    link_.now_ms = [] { return std::uint64_t{100'000}; };
    link_.last_pad_input_ms = [this] { return last_pad_ms_; };
    log_message("prueba: " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }

  platform::ManualSteadyClock clock_;
  PhoneLinkState link_;
  // Looked up by exact text, so an IPv4-mapped address is not found here unless it has first been
  // reduced to plain IPv4.
  std::set<std::string> pinned_{"192.168.1.20", "192.168.1.30", "fd00::20"};
  bool connected_ = false;
  // Zero lies 100 s before now_ms, so by default no pad counts as in use.
  std::uint64_t last_pad_ms_ = 0;
};

TEST_F(KnockRuleTest, a_pinned_phone_knocking_while_the_link_is_down_gets_the_link_once) {
  const std::string line =
      "puente: 192.168.1.20:7575 está llamando a la puerta del host; se va a por él sin esperar a la rueda";
  // A changed value shows that the waiting link was woken, not only that its address was replaced.
  const auto wake_before = link_wake().current();
  apply_knock_rule(request_from("192.168.1.20"), clock_, link_);
  EXPECT_EQ(current_server_address(), "192.168.1.20:7575");
  EXPECT_NE(link_wake().current(), wake_before);
  clock_.advance(1s);
  apply_knock_rule(request_from("::ffff:192.168.1.20"), clock_, link_);  // the same phone, mapped
  EXPECT_EQ(count_lines(line), 1);
}

TEST_F(KnockRuleTest, the_configured_phone_port_is_kept) {
  set_server_address("192.168.1.100:7600");
  // The port comes from the current server address: 7600 is kept, and an IPv6 phone gets brackets
  // around its address.
  apply_knock_rule(request_from("192.168.1.20"), clock_, link_);
  EXPECT_EQ(current_server_address(), "192.168.1.20:7600");
  apply_knock_rule(request_from("fd00::20"), clock_, link_);
  EXPECT_EQ(current_server_address(), "[fd00::20]:7600");
}

TEST_F(KnockRuleTest, requests_that_prove_no_paired_client_or_come_from_elsewhere_change_nothing) {
  struct Case {
    const char* name;
    host::host_event::Request request;
  };
  auto no_peer = request_from("192.168.1.20");
  no_peer.peer.reset();
  auto relayed = request_from("192.168.1.20");  // the pinned phone's address, as a meeting point claims it
  relayed.relayed = true;
  // Each case breaks one condition of an otherwise acceptable request, and the link is down
  // throughout, so a single accepted one would change the address.
  const Case cases[] = {
      {"relayed through the meeting point", relayed},
      {"plain HTTP", request_from("192.168.1.20", false, false)},
      {"HTTPS with an unpaired certificate", request_from("192.168.1.20", true, false)},
      {"outside address", request_from("203.0.113.9")},
      {"phone the link never pinned", request_from("192.168.1.77")},
      {"no peer", no_peer},
  };
  for (const auto& c : cases) {
    apply_knock_rule(c.request, clock_, link_);
    EXPECT_EQ(current_server_address(), "192.168.1.100:7575") << c.name;
  }
  chosen_device_slot().store(DeviceChoice::off());
  apply_knock_rule(request_from("192.168.1.20"), clock_, link_);
  EXPECT_EQ(current_server_address(), "192.168.1.100:7575") << "the owner switched the link off";
  // The knocking phone is pinned and the link is down, but an explicit choice of another phone
  // wins.
  chosen_device_slot().store(DeviceChoice::device("192.168.1.30:7575"));
  apply_knock_rule(request_from("192.168.1.20"), clock_, link_);
  EXPECT_EQ(current_server_address(), "192.168.1.100:7575") << "the owner chose another phone";
}

TEST_F(KnockRuleTest, a_connected_link_moves_only_to_an_insistent_phone_while_the_current_one_is_silent) {
  connected_ = true;
  set_server_address("192.168.1.30:7575");
  // The current phone was heard 40 s ago.
  apply_knock_rule(request_from("192.168.1.30"), clock_, link_);
  clock_.advance(40s);
  // These calls come 0 to 4 s after the first one, which is not yet insistent enough.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(apply_knock_rule(request_from("192.168.1.20"), clock_, link_).save_as_chosen) << i;
    clock_.advance(1s);
  }
  // Now it has called for 5 s, then for 6 s with no gap over 10 s: the link moves.
  clock_.advance(1s);
  auto outcome = apply_knock_rule(request_from("192.168.1.20"), clock_, link_);
  ASSERT_TRUE(outcome.save_as_chosen);
  EXPECT_EQ(*outcome.save_as_chosen, "192.168.1.20:7575");
  EXPECT_EQ(count_lines("puente: 192.168.1.20:7575 insiste en llamar al host y 192.168.1.30:7575 lleva rato callado y "
                        "sin mando en uso; el puente se pasa a 192.168.1.20:7575 y lo guarda como elegido"),
            1);
  // The caller has to store the returned address; this puts it in the current address, the saved
  // config and the front of the saved list.
  save_knock_switch(*outcome.save_as_chosen);
  EXPECT_EQ(current_server_address(), "192.168.1.20:7575");
  const UserConfig saved = load_user_config();
  EXPECT_EQ(saved.server, "192.168.1.20:7575");
  EXPECT_EQ(saved.servers.front(), "192.168.1.20:7575");

  // No second switch within 30 s, even to another insistent pinned phone.
  apply_knock_rule(request_from("192.168.1.30"), clock_, link_);
  // 8 s is longer than the 6 s that sufficed above and still within the 10 s gap.
  clock_.advance(8s);
  EXPECT_FALSE(apply_knock_rule(request_from("192.168.1.30"), clock_, link_).save_as_chosen);
}

TEST_F(KnockRuleTest, a_pad_in_use_keeps_the_link_where_it_is) {
  connected_ = true;
  set_server_address("192.168.1.30:7575");
  last_pad_ms_ = 95'000;  // 5 s before now
  apply_knock_rule(request_from("192.168.1.20"), clock_, link_);
  // The two calls are 7 s apart, past the 6 s that moved the link in the test before.
  clock_.advance(7s);
  EXPECT_FALSE(apply_knock_rule(request_from("192.168.1.20"), clock_, link_).save_as_chosen);
}

TEST(SocketAddressText, reads_both_families) {
  EXPECT_EQ(parse_socket_address_text("192.168.1.20:7575")->port, 7575);
  EXPECT_EQ(parse_socket_address_text("[fd00::1]:1")->ip.to_string(), "fd00::1");
  // Without brackets the last colon of an IPv6 address cannot be told from the one before a port.
  // Names, ports above 65535 and a missing port are refused too.
  EXPECT_FALSE(parse_socket_address_text("fd00::1:7575"));
  EXPECT_FALSE(parse_socket_address_text("phone.local:7575"));
  EXPECT_FALSE(parse_socket_address_text("192.168.1.20:70000"));
  EXPECT_FALSE(parse_socket_address_text("192.168.1.20"));
}

}  // namespace
}  // namespace quorblend::zq

namespace quorblend::zq {
namespace {

TEST(PinnedPhones, a_phone_counts_as_pinned_by_the_address_it_was_first_recognised_at) {
  auto store = link::make_link_store_handle();
  const auto at = [](const char* ip) { return boost::asio::ip::make_address(ip); };
  // A handle whose store has not been loaded must answer no instead of failing.
  EXPECT_FALSE(phone_pinned_at(store, at("192.168.1.20"))) << "no store loaded yet";
  store->store = link::LinkStore{};
  store->store->peers["movil-1"] = link::PinnedPeer{std::string(64, 'a'), "192.168.1.20"};
  store->store->peers["movil-2"] = link::PinnedPeer{std::string(64, 'b'), "[fd00::20]"};
  // A peer recorded under a name stays in the store but matches none of the addresses tried here.
  store->store->peers["movil-3"] = link::PinnedPeer{std::string(64, 'c'), "telefono.local"};
  EXPECT_TRUE(phone_pinned_at(store, at("192.168.1.20")));
  // The mapped form must match the plain IPv4 text that was stored for movil-1.
  EXPECT_TRUE(phone_pinned_at(store, at("::ffff:192.168.1.20")));
  EXPECT_TRUE(phone_pinned_at(store, at("fd00::20")));
  EXPECT_FALSE(phone_pinned_at(store, at("192.168.1.21")));
}

}  // namespace
}  // namespace quorblend::zq
