/*
 * Checks how a host is announced over mDNS: registered, renamed, refused, left unanswered and
 * withdrawn. Outside Windows the tests script a simulated registrar, call announce_mdns or
 * withdraw_mdns, and then read the announced and withdrawn lists. The simulator's state outlives a
 * single test, so the fixture resets it before and after and waits for it to be idle before
 * comparing instance counts. On Windows the name and error text tests are joined by one that uses
 * the system service and accepts either outcome.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "stream_host/signalling/mdns.hpp"
#ifndef _WIN32
#include "stream_host/signalling/sim/mdns_registrar.hpp"
#endif

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
// Makes the call itself fail with the code, unlike an answer with a failing status, where the
// failure arrives with the completion.
sim::MdnsAnswer refuse(std::uint32_t code) {
  sim::MdnsAnswer a;
  a.kind = sim::MdnsAnswer::Kind::RefuseAtOnce;
  a.code = code;
  return a;
}
// Leaves the request pending until the test calls complete_pending_mdns.
sim::MdnsAnswer never() {
  sim::MdnsAnswer a;
  a.kind = sim::MdnsAnswer::Kind::Never;
  return a;
}
#endif

// The addresses are filled in whatever the flag says; has_addresses alone decides whether they are
// announced.
MdnsRegistration request(std::string name, bool addresses) {
  MdnsRegistration r;
  r.name = std::move(name);
  r.host = "SALA-PC.local";
  r.txt = {{"qbhost", "1"}, {"uid", "0123abcd"}, {"https", "7578"}, {"qbv", "1"}};
  r.uid = "0123abcd";
  r.port = 7577;
  r.has_addresses = addresses;
  r.ipv4 = {192, 168, 1, 10};
  r.ipv6 = {0x2a, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return r;
}

TEST(MdnsNames, the_service_type_is_cut_only_after_a_dot_from_a_longer_name) {
  struct Case {
    std::optional<std::string> completed;
    std::string expected;
  };
  // The suffix goes only when a dot and some text stand before it, so the bare type and
  // Sala_nvstream._tcp.local come back whole. Without a completed name, the requested Pedido is
  // used.
  const Case cases[] = {
      {"Sala._nvstream._tcp.local", "Sala"},
      {"Sala (2)._nvstream._tcp.local", "Sala (2)"},
      {"_nvstream._tcp.local", "_nvstream._tcp.local"},
      {"Sala_nvstream._tcp.local", "Sala_nvstream._tcp.local"},
      {"Otra cosa", "Otra cosa"},
      {std::nullopt, "Pedido"},
  };
  for (const auto& c : cases) EXPECT_EQ(registered_instance_name(c.completed, "Pedido"), c.expected);
}

TEST(MdnsErrors, texts_are_the_page_keys) {
  // Only a rejection shows its code, in parentheses after the key.
  EXPECT_EQ(mdns_error_text({MdnsError::Kind::Unsupported, 0}), "host.mdns.error.unsupported");
  EXPECT_EQ(mdns_error_text({MdnsError::Kind::Rejected, 87}), "host.mdns.error.rejected (87)");
  EXPECT_EQ(mdns_error_text({MdnsError::Kind::NoAnswer, 0}), "host.mdns.error.noAnswer");
}

#ifndef _WIN32

class MdnsRegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset_mdns_registrar();
    // Taken as a baseline, so that TearDown measures only what this test left behind.
    live_before_ = sim::mdns_live_instances();
  }
  void TearDown() override {
    // Work may still be outstanding when the test body ends, so the count is compared only after
    // the registrar is idle. If the wait fails, ASSERT returns before the reset below, and the
    // next SetUp does it instead.
    ASSERT_TRUE(sim::wait_mdns_idle());
    EXPECT_EQ(sim::mdns_live_instances(), live_before_) << "an instance was not freed";
    sim::reset_mdns_registrar();
  }
  std::size_t live_before_ = 0;
};

TEST_F(MdnsRegistrarTest, announces_the_request_and_withdraws_it) {
  auto reg = announce_mdns(request("Sala de juegos", true));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(reg.has_value()) << mdns_error_text(reg.error());
  EXPECT_EQ(reg->registered_name, "Sala de juegos");
  auto announced = sim::mdns_announced();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].instance_name, "Sala de juegos._nvstream._tcp.local");
  EXPECT_EQ(announced[0].host_name, "SALA-PC.local");
  EXPECT_EQ(announced[0].port, 7577);
  // The TXT records do not depend on the name, so a fresh request under another name supplies the
  // expected value.
  EXPECT_EQ(announced[0].txt, request("x", true).txt);
  ASSERT_TRUE(announced[0].ipv4 && announced[0].ipv6);
  EXPECT_EQ(*announced[0].ipv4, (std::array<std::uint8_t, 4>{192, 168, 1, 10}));

  ASSERT_TRUE(withdraw_mdns(*reg).has_value());
  // Withdrawing gives up the instance, and a registration without one is what the second
  // withdrawal below is handed.
  EXPECT_FALSE(reg->instance);
  EXPECT_TRUE(sim::mdns_announced().empty());
  EXPECT_EQ(sim::mdns_withdrawn(), std::vector<std::string>{"Sala de juegos._nvstream._tcp.local"});
  // A second withdrawal has nothing to do and calls nothing.
  const auto calls = sim::mdns_calls_started();
  EXPECT_TRUE(withdraw_mdns(*reg).has_value());
  EXPECT_EQ(sim::mdns_calls_started(), calls);
}

TEST_F(MdnsRegistrarTest, a_host_without_both_addresses_announces_none) {
  auto reg = announce_mdns(request("Sala", false));
  ASSERT_TRUE(reg.has_value());
  auto announced = sim::mdns_announced();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_FALSE(announced[0].ipv4);
  EXPECT_FALSE(announced[0].ipv6);
  ASSERT_TRUE(withdraw_mdns(*reg).has_value());
}

TEST_F(MdnsRegistrarTest, a_name_another_service_holds_is_renamed_by_the_system) {
  auto first = announce_mdns(request("Sala", false));
  ASSERT_TRUE(first.has_value());
  // The first result must still be alive here: the clash exists only while it holds the name Sala.
  auto second = announce_mdns(request("Sala", false));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->registered_name, "Sala (2)");
  // name keeps what was requested while registered_name holds what the system chose, so a
  // difference between them reveals a rename.
  EXPECT_NE(second->registered_name, second->name);
  // Dropping a registration withdraws it.
  first = std::unexpected(MdnsError{});
  // Overwriting a result with an error destroys the registration it held, which is why two
  // withdrawals are recorded without a call to withdraw_mdns.
  second = std::unexpected(MdnsError{});
  EXPECT_TRUE(sim::mdns_announced().empty());
  EXPECT_EQ(sim::mdns_withdrawn().size(), 2u);
}

TEST_F(MdnsRegistrarTest, refusals_and_failed_answers_give_their_codes_and_leave_nothing) {
  sim::script_mdns_register(refuse(87));
  auto refused = announce_mdns(request("Sala", true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (MdnsError{MdnsError::Kind::Rejected, 87}));

  sim::script_mdns_register(refuse(0));  // 0 is no "pending" either
  EXPECT_EQ(announce_mdns(request("Sala", true)).error(), (MdnsError{MdnsError::Kind::Rejected, 0}));

  // The kind keeps its default here: the call is accepted and the failure comes as the
  // completion's status. It is still reported as Rejected, with 1460 as the code.
  sim::MdnsAnswer failed;
  failed.status = 1460;
  sim::script_mdns_register(failed);
  EXPECT_EQ(announce_mdns(request("Sala", true)).error(), (MdnsError{MdnsError::Kind::Rejected, 1460}));

  // A failure to construct the instance is reported as Unsupported with code 0, not as a
  // rejection.
  sim::fail_next_mdns_construct();
  EXPECT_EQ(announce_mdns(request("Sala", true)).error(), (MdnsError{MdnsError::Kind::Unsupported, 0}));
  EXPECT_TRUE(sim::mdns_announced().empty());
}

TEST_F(MdnsRegistrarTest, a_completion_without_a_name_keeps_the_requested_one) {
  sim::MdnsAnswer nameless;
  // A success that carries no name takes the same fallback as the nullopt row in the names test.
  nameless.completed_without_name = true;
  sim::script_mdns_register(nameless);
  auto reg = announce_mdns(request("Sala", false));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->registered_name, "Sala");
}

TEST_F(MdnsRegistrarTest, a_registration_answered_after_the_wait_is_withdrawn_at_once) {
  sim::script_mdns_register(never());
  const auto start = std::chrono::steady_clock::now();
  auto late = announce_mdns(request("Sala", true));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), (MdnsError{MdnsError::Kind::NoAnswer, 0}));
  // announce_mdns blocks until its wait runs out, so this test takes at least 4.9 seconds. The
  // upper bound leaves room for a slow machine.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);

  // Status 0 is a late success. The caller already has NoAnswer and holds no registration to
  // withdraw, so the withdrawal has to come from the completion itself, or the service would stay
  // announced with no owner.
  sim::complete_pending_mdns(0);
  ASSERT_TRUE(sim::wait_mdns_idle());
  EXPECT_TRUE(sim::mdns_announced().empty());
  EXPECT_EQ(sim::mdns_withdrawn(), std::vector<std::string>{"Sala._nvstream._tcp.local"});
}

TEST_F(MdnsRegistrarTest, a_withdrawal_that_is_refused_reports_it) {
  auto reg = announce_mdns(request("Sala", false));
  ASSERT_TRUE(reg.has_value());
  // Scripted after the announcement, so that only the withdrawal is refused.
  sim::script_mdns_deregister(refuse(5));
  auto out = withdraw_mdns(*reg);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(mdns_error_text(out.error()), "host.mdns.error.rejected (5)");
  // The instance is given up even on a refusal, so calling withdraw_mdns again would not repeat
  // the attempt.
  EXPECT_FALSE(reg->instance);
  // The refused withdrawal leaves the service registered on the simulated PC, as the system would.
  EXPECT_EQ(sim::mdns_announced().size(), 1u);
  // TearDown resets too, but only after comparing the instance count; this reset comes before that
  // comparison.
  sim::reset_mdns_registrar();
}

#else

// Under Wine the DNS-SD service may be missing or unimplemented: either outcome must be a clean one.
TEST(MdnsWindows, an_announcement_either_registers_and_withdraws_or_fails_cleanly) {
  auto reg = announce_mdns(request("Quorblend prueba", false));
  if (reg) {
    std::printf("registrado como \"%s\"\n", reg->registered_name.c_str());
    EXPECT_TRUE(withdraw_mdns(*reg).has_value());
  } else {
    // Both branches can pass, so the printed line is what tells which outcome occurred.
    std::printf("no se pudo anunciar: %s\n", mdns_error_text(reg.error()).c_str());
    EXPECT_FALSE(mdns_error_text(reg.error()).empty());
  }
}

#endif

}  // namespace
}  // namespace quorblend::host
