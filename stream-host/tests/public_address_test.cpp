// The public-address echo against the test meeting point's UDP side, the reply checks, and the choice
// of the meeting point's endpoint.

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "qbtest/wait.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/signalling/public_address.hpp"
#include "stream_host/signalling/rendezvous.hpp"
#include "support/nvhttp_test_host.hpp"
#include "support/test_meeting_point.hpp"
#include "platform/log.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;

// Counts matching lines, not matches within a line. The log tail is shared by the whole process,
// so counts mean something only after start() has cleared it.
std::size_t count_logged(std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : platform::log_tail().lines()) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Sets the variable for one test and removes it after.
struct EnvFor {
  explicit EnvFor(std::optional<std::string> value) {
    platform::set_env_var("QUORBLEND_RENDEZVOUS", value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  // Removes the variable instead of putting back an earlier value, so one set outside the test run
  // does not survive the first use.
  ~EnvFor() { platform::set_env_var("QUORBLEND_RENDEZVOUS", std::nullopt); }
};

// Lays out 8 magic bytes, 8 nonce bytes, the family and then address bytes counting up from 81, so
// an IPv4 reply carries 81.82.83.84. The rest, up to total, is zeros; a total below what was
// written would cut the reply instead.
std::vector<std::uint8_t> reply_of(std::array<std::uint8_t, 8> nonce, std::uint8_t family, std::size_t address_bytes,
                                   std::size_t total) {
  std::vector<std::uint8_t> r;
  r.reserve(64);
  for (const std::uint8_t b : kEchoMagic) r.push_back(b);
  for (const std::uint8_t b : nonce) r.push_back(b);
  r.push_back(family);
  for (std::size_t i = 0; i < address_bytes; ++i) r.push_back(static_cast<std::uint8_t>(81 + i));
  r.resize(total, 0);
  return r;
}

// An IPv4 address ends at byte 21 (8 + 8 + 1 + 4), yet 23 bytes are the least accepted; for IPv6
// it ends at 33 and 35 are needed. Longer replies pass, as the 64-byte one shows.
TEST(EchoReply, lengths_families_magic_and_nonce) {
  const std::array<std::uint8_t, 8> nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const auto v4 = reply_of(nonce, 4, 4, 23);
  EXPECT_EQ(read_echo_reply(v4, nonce), IpAddress(boost::asio::ip::make_address("81.82.83.84")));
  EXPECT_FALSE(read_echo_reply(reply_of(nonce, 4, 4, 22), nonce));
  EXPECT_TRUE(read_echo_reply(reply_of(nonce, 6, 16, 35), nonce));
  // The same counting bytes in hexadecimal: 81 is 51 and the sixteenth, 96, is 60.
  EXPECT_EQ(ip_text(*read_echo_reply(reply_of(nonce, 6, 16, 64), nonce)), "5152:5354:5556:5758:595a:5b5c:5d5e:5f60");
  EXPECT_FALSE(read_echo_reply(reply_of(nonce, 6, 16, 34), nonce));
  EXPECT_FALSE(read_echo_reply(reply_of(nonce, 5, 4, 40), nonce));
  EXPECT_FALSE(read_echo_reply(reply_of(nonce, 4, 0, 18), nonce));
  auto other_nonce = v4;
  // Index 15 is the last nonce byte, after the 8 of the magic; a single flipped bit must be enough
  // to refuse the reply.
  other_nonce[15] ^= 1;
  EXPECT_FALSE(read_echo_reply(other_nonce, nonce));
  auto other_magic = v4;
  other_magic[7] = '2';
  EXPECT_FALSE(read_echo_reply(other_magic, nonce));
  const auto request = echo_request(nonce);
  EXPECT_EQ(std::string(request.begin(), request.begin() + 8), "QBECHO01");
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), request.begin() + 8));
}

// A usable value in the environment wins over the settings, and the settings win over the default.
// A configuration that names no meeting point of its own still yields the default endpoint, not an
// empty one.
TEST(RendezvousEndpoint, environment_then_settings_then_the_default) {
  HostConfig own;
  own.rendezvous = Choice::own("encuentro.example", 7000);
  HostConfig quorblend;
  quorblend.rendezvous = Choice::quorblend();
  HostConfig off;
  const RendezvousEndpoint fallback{std::string(kDefaultRendezvousHost), 7590};
  {
    EnvFor env(std::nullopt);
    EXPECT_EQ(rendezvous_endpoint(own), (RendezvousEndpoint{"encuentro.example", 7000}));
    EXPECT_EQ(rendezvous_endpoint(quorblend), fallback);
    EXPECT_EQ(rendezvous_endpoint(off), fallback);
  }
  {
    EnvFor env("127.0.0.1:9000");
    EXPECT_EQ(rendezvous_endpoint(own), (RendezvousEndpoint{"127.0.0.1", 9000}));
    EXPECT_EQ(rendezvous_endpoint(off), (RendezvousEndpoint{"127.0.0.1", 9000}));
  }
  {
    // The brackets only separate the IPv6 address from the port; they are not kept in the host.
    EnvFor env("[::1]:9001");
    EXPECT_EQ(rendezvous_endpoint(off), (RendezvousEndpoint{"::1", 9001}));
  }
  {
    // "off" and the default's word pick the default endpoint, not the settings.
    EnvFor env("off");
    EXPECT_EQ(rendezvous_endpoint(own), fallback);
  }
  {
    // A value that cannot be read counts as absent, so the settings apply again, unlike "off",
    // which skips them.
    EnvFor env("-bad-:x");
    EXPECT_EQ(rendezvous_endpoint(own), (RendezvousEndpoint{"encuentro.example", 7000}));
  }
}

class PublicAddressTest : public ::testing::Test {
 protected:
  // The meeting point starts first because its port is known only then, and the variable must name
  // it before a pass runs. With the variable set, echoes go to it whatever endpoint the settings
  // hold.
  void start(qbtest::TestMeetingPoint::Options options, Choice choice = Choice::off(), std::string in_settings = {}) {
    platform::log_tail().slot().lock()->clear();
    mp_ = qbtest::TestMeetingPoint::start(io_.io(), std::move(options));
    // On a second start() in one test, emplace destroys the old EnvFor first, so its removal
    // cannot wipe the value set here.
    env_.emplace(mp_->endpoint_text());
    host_.emplace([&](HostConfig& c) {
      c.rendezvous = std::move(choice);
      c.public_address = std::move(in_settings);
    });
  }
  void TearDown() override {
    if (mp_) mp_->stop();
  }
  PublicAddressTimings quick() {
    PublicAddressTimings t;
    t.receive_timeout = 300ms;
    t.pass_interval = 50ms;
    return t;
  }

  // Declared first so that it is destroyed last: the meeting point runs on these threads.
  qbtest::IoThreads io_{1};
  std::shared_ptr<qbtest::TestMeetingPoint> mp_;
  std::optional<EnvFor> env_;
  std::optional<qbtest::NvhttpHost> host_;
};

// The second pass sees the same address and logs nothing new; the two echo requests show that it
// did ask again.
TEST_F(PublicAddressTest, the_echo_gives_the_public_address_logged_once) {
  qbtest::TestMeetingPoint::Options options;
  options.echo_address = boost::asio::ip::make_address("81.2.3.4");
  start(options);
  EXPECT_TRUE(public_address_pass(*host_->shared, false, quick()));
  EXPECT_TRUE(public_address_pass(*host_->shared, false, quick()));
  EXPECT_EQ(public_address(*host_->shared), "81.2.3.4");
  EXPECT_EQ(count_logged("red: la dirección pública de esta casa es 81.2.3.4 (los móviles emparejados la reciben solos "
                         "para poder entrar desde fuera)"),
            1u);
  EXPECT_EQ(mp_->echo_requests(), 2);
}

TEST_F(PublicAddressTest, with_an_address_in_the_settings_the_line_says_so) {
  qbtest::TestMeetingPoint::Options options;
  options.echo_address = boost::asio::ip::make_address("2a00:1450::5");
  start(options, Choice::off(), "casa.example");
  EXPECT_TRUE(public_address_pass(*host_->shared, true, quick()));
  EXPECT_EQ(count_logged("red: la dirección pública que se ve desde fuera es 2a00:1450::5 (los móviles reciben la "
                         "escrita en el PC)"),
            1u);
}

// A pass returns true because an answer came, even though the address is refused and nothing is
// stored.
TEST_F(PublicAddressTest, private_loopback_and_link_local_answers_are_not_kept) {
  for (const char* seen : {"192.168.1.9", "127.0.0.1", "169.254.3.4", "fe80::1"}) {
    qbtest::TestMeetingPoint::Options options;
    options.echo_address = boost::asio::ip::make_address(seen);
    start(options);
    EXPECT_TRUE(public_address_pass(*host_->shared, false, quick())) << seen;
    EXPECT_EQ(public_address(*host_->shared), "") << seen;
    EXPECT_EQ(count_logged(std::string("que no es una dirección pública; no se guarda")), 1u) << seen;
    // The next start() replaces mp_, and TearDown stops only the last one, so each is stopped
    // here.
    mp_->stop();
  }
}

// A pass without an answer must leave the address already known in place rather than clear it.
TEST_F(PublicAddressTest, no_answer_three_times_stores_nothing) {
  qbtest::TestMeetingPoint::Options options;
  options.echo = false;
  start(options);
  update_public_address(*host_->shared, "81.2.3.4");
  EXPECT_FALSE(public_address_pass(*host_->shared, false, quick()));
  EXPECT_EQ(public_address(*host_->shared), "81.2.3.4");
}

TEST_F(PublicAddressTest, with_the_meeting_point_on_no_datagram_is_sent) {
  start({}, Choice::own("127.0.0.1", 9));
  EXPECT_FALSE(public_address_pass(*host_->shared, false, quick()));
  // Gives a datagram sent by mistake time to arrive; the variable points at this meeting point, so
  // it would be counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mp_->echo_requests(), 0);
}

TEST_F(PublicAddressTest, the_thread_stores_the_address_and_ends_with_the_host_record) {
  qbtest::TestMeetingPoint::Options options;
  options.echo_address = boost::asio::ip::make_address("81.2.3.5");
  start(options);
  // The thread gets only a weak reference, so it does not keep the record alive and can notice
  // when it is gone.
  std::weak_ptr<HostShared> weak = host_->shared;
  const PublicAddressThread thread = start_public_address_thread(weak, false, quick());
  ASSERT_TRUE(thread);
  qbtest::wait_until([&] { return !public_address(*host_->shared).empty(); });
  EXPECT_EQ(public_address(*host_->shared), "81.2.3.5");
  // Without the record the thread stops asking.
  host_.reset();
  // Lets a pass already under way finish before the count is taken. The second wait would fit
  // several passes at 50 ms each, so an unchanged count means the asking has stopped.
  std::this_thread::sleep_for(300ms);
  const int asked = mp_->echo_requests();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mp_->echo_requests(), asked);
}

// A host start that stops drops its handle: the thread stops asking though the record still lives.
TEST_F(PublicAddressTest, dropping_the_handle_ends_the_thread_while_the_record_lives) {
  qbtest::TestMeetingPoint::Options options;
  options.echo_address = boost::asio::ip::make_address("81.2.3.5");
  start(options);
  PublicAddressThread thread = start_public_address_thread(host_->shared, false, quick());
  ASSERT_TRUE(thread);
  // Two requests show that the thread repeats its passes; after just one, a later silence would
  // prove nothing about stop().
  qbtest::wait_until([&] { return mp_->echo_requests() >= 2; });
  ASSERT_GE(mp_->echo_requests(), 2) << "passes come every 50 ms";
  thread.stop();
  EXPECT_FALSE(thread);
  std::this_thread::sleep_for(300ms);
  const int asked = mp_->echo_requests();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mp_->echo_requests(), asked);
  // The record is still there, so it was the handle that ended the thread and not the loss of the
  // host.
  ASSERT_TRUE(host_);
}

}  // namespace
}  // namespace quorblend::host
