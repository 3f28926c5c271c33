// The handshake against the C++ test phone server, on both targets (under Wine with the real DPAPI
// behind the key store). The independent-peer versions of these cases are the interop tests.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "link_test_support.hpp"
#include "qbtest/wait.hpp"
#include "test_phone.hpp"
#include "zq/link/handshake.hpp"
#include "zq/link/records.hpp"

namespace {

using namespace quorblend::zq::link;
using namespace std::chrono_literals;
using linktest::StoreFolder;
using linktest::TestPhone;
using linktest::TestPhoneConfig;
using linktest::TestPhoneSession;

Key32 phone_key() {
  Key32 k{};
  k.fill(0x31);
  return k;
}

struct Attempt {
  // First, so that it outlives the sockets the outcome holds.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  HandshakeOutcome outcome = LanFirst{};
  TestPhoneSession phone;
  std::optional<IoResult<LinkFrame>> frame;  // the PC's first frame after a Connected outcome
  Bytes login;                               // what the phone read first
};

// After a Connected outcome: the phone's first records and the PC's first read. Kept out of line: g++ 12
// wrongly reports mismatched new and delete for the coroutine frame once it is inlined.
[[gnu::noinline]] asio::awaitable<bool> after_connect(Attempt& result) {
    auto* connected = std::get_if<Connected>(&result.outcome);
    if (connected == nullptr || !result.phone.link) co_return true;
    auto& phone_link = *result.phone.link;
    std::uint8_t header[8];
    if (!co_await read_exact(*phone_link.reader, header, {})) co_return true;
    result.login.assign(load_le<std::uint32_t>(header, 4), 0);
    (void)co_await read_exact(*phone_link.reader, result.login, {});
    LinkWriter phone_writer(std::move(phone_link.writer));
    (void)co_await write_framed(phone_writer, make_head_record(0x0B, 0));
    Bytes text = build_text_record("hola", 0, 0);
    text[0] = 0x47;
    (void)co_await write_framed(phone_writer, text);
    result.frame = co_await next_link_frame(connected->link);
    co_return true;
}

// One attempt; after a Connected outcome the phone reads the login, sends a tick and a text record, and
// the PC reads one frame. `pin_first` is the request's own choice for a first contact at home.
Attempt attempt(const LinkStoreHandle& store, TestPhoneConfig config, std::optional<std::string> code, bool home,
                bool pin_first = true) {
  Attempt result;
  asio::io_context& io = *result.io;
  TestPhone phone(io, std::move(config));
  bool phone_done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result.phone = co_await phone.serve_one();
    phone_done = true;
  }, asio::detached);
  HandshakeRequest request;
  request.store = store;
  request.host = "127.0.0.1";
  request.port = phone.port();
  request.pairing_code = std::move(code);
  request.pc_name = "PC";
  request.is_home_network = [home](const boost::asio::ip::address&) { return home; };
  if (pin_first) request.pin_first_contact = true;
  result.outcome = linktest::run_bounded(io, noise_handshake(std::move(request))).value_or(LanFirst{});
  io.restart();
  const auto give_up = std::chrono::steady_clock::now() + qbtest::kHangGuard;
  while (!phone_done && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
  linktest::run_bounded(io, after_connect(result));
  return result;
}

std::string failure_text(const HandshakeOutcome& outcome) {
  const auto* failed = std::get_if<Failed>(&outcome);
  return failed == nullptr ? "(no failure)" : debug_text(failed->error);
}

bool is_pinned(const LinkStoreHandle& store, const std::string& id) {
  std::lock_guard guard(store->lock);
  return pinned_static_for(store->store->peers, id).has_value();
}

TestPhoneConfig phone_config(std::uint8_t status = 0, std::string code = {}) {
  TestPhoneConfig config;
  config.static_private = phone_key();
  config.status = status;
  config.pairing_code = std::move(code);
  return config;
}

TEST(HandshakeLocalTest, a_request_left_at_its_defaults_never_pins_a_first_contact) {
  StoreFolder folder;
  auto store = load_or_create_link_store(make_link_store_handle());
  Attempt first = attempt(store, phone_config(), std::nullopt, true, false);
  EXPECT_TRUE(std::holds_alternative<ApprovalNeeded>(first.outcome)) << failure_text(first.outcome);
  EXPECT_FALSE(is_pinned(store, "movil-ana"));
}

TEST(HandshakeLocalTest, first_contact_at_home_then_the_pin_matches) {
  StoreFolder folder;
  auto store = load_or_create_link_store(make_link_store_handle());
  Attempt first = attempt(store, phone_config(), std::nullopt, true);
  ASSERT_TRUE(std::holds_alternative<Connected>(first.outcome)) << failure_text(first.outcome);
  EXPECT_EQ(first.phone.mode, 3);
  EXPECT_EQ(first.login, build_login_record(kAppName, "PC"));
  ASSERT_TRUE(first.frame && *first.frame);
  EXPECT_EQ(parse_text_record(std::get<ControlFrame>(**first.frame).body)->text, "hola");
  EXPECT_TRUE(is_pinned(store, "movil-ana"));
  EXPECT_EQ(key_to_hex(*first.phone.client_static), store->store->our_pub);

  // The next run of the program finds the pin on disk and uses mode 2, even from outside.
  auto reloaded = load_or_create_link_store(make_link_store_handle());
  Attempt second = attempt(reloaded, phone_config(), std::nullopt, false);
  EXPECT_TRUE(std::holds_alternative<Connected>(second.outcome)) << failure_text(second.outcome);
  EXPECT_EQ(second.phone.mode, 2);
}

TEST(HandshakeLocalTest, changed_key_and_refusals) {
  StoreFolder folder;
  auto store = load_or_create_link_store(make_link_store_handle());
  Key32 other{};
  other.fill(0x77);
  ASSERT_TRUE(pin_peer(*store->store, "movil-ana", other, "casa"));
  Attempt changed = attempt(store, phone_config(), std::nullopt, true);
  ASSERT_TRUE(std::holds_alternative<IdentityChanged>(changed.outcome)) << failure_text(changed.outcome);
  EXPECT_EQ(std::get<IdentityChanged>(changed.outcome).server_id, "movil-ana");
  EXPECT_FALSE(changed.phone.got_message3);

  ASSERT_TRUE(forget_peer_if_loaded(&*store->store, "movil-ana").value());
  Attempt refused = attempt(store, phone_config(3), std::nullopt, true);
  EXPECT_EQ(failure_text(refused.outcome), "Rejected(3)");
  Attempt outside = attempt(store, phone_config(), std::nullopt, false);
  EXPECT_TRUE(std::holds_alternative<LanFirst>(outside.outcome));
  EXPECT_FALSE(outside.phone.mode.has_value());
  EXPECT_FALSE(is_pinned(store, "movil-ana"));
}

TEST(HandshakeLocalTest, pairing_code_pins_only_when_the_phone_knew_it) {
  StoreFolder folder;
  auto store = load_or_create_link_store(make_link_store_handle());
  Attempt wrong = attempt(store, phone_config(0, "111111"), "222222", false);
  EXPECT_EQ(wrong.phone.mode, 1);
  EXPECT_TRUE(wrong.phone.got_message3);
  EXPECT_FALSE(wrong.phone.message3_ok);
  EXPECT_FALSE(is_pinned(store, "movil-ana"));

  Attempt right = attempt(store, phone_config(0, "111111"), "111111", false);
  ASSERT_TRUE(std::holds_alternative<Connected>(right.outcome)) << failure_text(right.outcome);
  ASSERT_TRUE(right.frame && *right.frame);
  EXPECT_TRUE(is_pinned(store, "movil-ana"));
}

}  // namespace
