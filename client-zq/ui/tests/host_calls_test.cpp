/*
 * Sends the UI server's /__host requests over loopback HTTP and checks both the JSON replies and
 * what they do to the host's state. The fixture starts a server whose bus has no host yet;
 * run_host_stand_in then publishes a RunningHost made of shared state and a command channel. The
 * tests play the host's part themselves, reading that channel, the one-shot answers and the wake
 * signal. A test that needs a host must call run_host_stand_in first, because handle_ and
 * commands_ are empty until then.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qbtest/app_data_sandbox.hpp"
#include "loopback_client.hpp"
#include "loopback_ui_server.hpp"
#include "platform/files.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/state/paired_clients.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/host_service/running_host.hpp"
#include "zq/ui/ui_server.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
using qbtest::body_of;
using qbtest::get_request;
using qbtest::http_exchange;

// SetUp hands this to the server and call() sends it back as the token parameter, so both sides
// must keep using the same value.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

class HostCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_shared<UiBus>(ctx_.io().get_executor(), true);
    auto served = qbtest::serve_ui_on_loopback(ctx_.io(), bus_, kToken, pool_);
    port_ = served.port;
    server_ = std::move(served.task);
  }
  // The fixture's threads, bus and pool all still exist here, so the server task is told to stop
  // before anything it uses is destroyed.
  void TearDown() override { server_.cancel(); }

  // A running host with two paired clients.
  void run_host_stand_in() {
    // pin_rx ends with this function, so nobody reads PIN requests from the channel; tests place a
    // request in pending_prompt directly.
    auto [pin_tx, pin_rx] = host::make_channel<host::PinRequest>();
    auto [cmd_tx, cmd_rx] = host::make_channel<host::HostCommand>();
    host::HostConfig config;
    paired_path_ = qbtest::app_data_sandbox->path() / ("paired-" + std::to_string(++n_) + ".json");
    config.paired_path = paired_path_;
    config.apps_path = qbtest::app_data_sandbox->path() / "apps.json";
    auto shared = host::host_shared_new(host::HostIdentity{}, config, pin_tx, cmd_tx);
    {
      // The block ends the lock before the handle is published, so a server thread can take it for
      // the first request.
      auto clients = shared->paired_clients.lock();
      // Two devices: each has a certificate of its own.
      const std::uint8_t der[] = {0x30, 0x01, 0x00};
      const std::uint8_t other_der[] = {0x30, 0x01, 0x01};
      // The last argument comes back in the list as both "paired" and "seen": 100 for this client,
      // 200 for the next.
      host::upsert_paired_client(*clients, "AAA1", "Tableta", der, "", 100);
      // The plus sign makes requests write the id as id%2Bx, and the quotes in the name must come
      // back escaped in the JSON.
      host::upsert_paired_client(*clients, "id+x", "Móvil \"rojo\"", other_der, "", 200);
    }
    handle_ = std::make_shared<RunningHost>();
    handle_->shared = shared;
    handle_->commands = cmd_tx;
    // The test keeps the reading end, so it can see what a request queued and can also close the
    // channel by dropping it.
    commands_.emplace(std::move(cmd_rx));
    // From this point requests find a host; everything the handle needs is filled in before it is
    // published.
    bus_->host->running_host.publish(handle_);
  }

  // Sends a GET with the token added and returns the body alone, so the status is not checked. The
  // token joins with "?" or "&": "/__host" becomes "/__host?token=..." and "/__host/pin?code=123"
  // becomes "/__host/pin?code=123&token=...". A failed connection gives an empty string.
  std::string call(const std::string& target) {
    std::string t = target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + std::string(kToken);
    return body_of(http_exchange(port_, get_request(port_, t)));
  }

  // Starts a wait on the host's wake signal and gives it one second. The wait begins after call()
  // has returned, so a wake sent during the request has to be remembered until then.
  bool woken() {
    auto f = asio::co_spawn(ctx_.io(), bus_->host->wake.wait(), asio::use_future);
    return f.wait_for(1s) == std::future_status::ready;
  }

  // Cuts one client's rights out of the list as text: it finds the id, then the next "perms" after
  // it, and stops at the first closing brace. That works because the rights are flat true/false
  // values with no object inside. An unknown id gives an empty string.
  std::string perms_of(const std::string& id) {
    const std::string list = call("/__host/clients");
    const auto at = list.find("\"id\":\"" + id + "\"");
    if (at == std::string::npos) return {};
    const auto p = list.find("\"perms\":", at);
    return list.substr(p, list.find('}', p) - p + 1);
  }

  // Declared first and so destroyed last: the members below that use its executor are gone before
  // it is.
  qbtest::IoThreads ctx_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>();
  std::shared_ptr<UiBus> bus_;
  std::uint16_t port_ = 0;
  TaskHandle server_;
  std::shared_ptr<RunningHost> handle_;
  // Optional so that a test can drop the reader while handle_ still holds the sender.
  std::optional<host::Receiver<host::HostCommand>> commands_;
  std::filesystem::path paired_path_;
  int n_ = 0;
};

TEST_F(HostCallsTest, without_a_host_the_lists_are_empty_and_every_change_fails) {
  EXPECT_EQ(call("/__host"), "{\"on\":false}");
  EXPECT_EQ(call("/__host/clients"), "{\"clients\":[]}");
  EXPECT_EQ(call("/__host/pending"), "{\"waiting\":false}");
  for (const char* t : {"/__host/pin?code=1234", "/__host/perms?id=AAA1&watch=1", "/__host/forget?id=AAA1",
                        "/__host/trust?id=AAA1&on=1", "/__host/decide?id=AAA1&accept=1", "/__host/cancel"}) {
    EXPECT_EQ(call(t), "{\"ok\":false}") << t;
  }
  // The direct call follows the same rule as the HTTP ones: a null handle gives false.
  EXPECT_FALSE(forward_to_stream_host(nullptr, 5000, 60, 10));
}

TEST_F(HostCallsTest, lists_the_paired_clients_in_id_order_with_touch_following_mouse) {
  run_host_stand_in();
  // The extra text after "clients" still reaches the list, so this route matches by prefix. The
  // whole reply is compared, which fixes the key order too; a newly paired client is untrusted and
  // has every listed right except commands.
  EXPECT_EQ(call("/__host/clientsanything"),
            "{\"clients\":[{\"id\":\"AAA1\",\"name\":\"Tableta\",\"trusted\":false,\"paired\":100,\"seen\":100,"
            "\"perms\":{\"gamepad\":true,\"keyboard\":true,\"mouse\":true,\"touch\":true,\"clipboard\":true,"
            "\"launch\":true,\"commands\":false}},{\"id\":\"id+x\",\"name\":\"Móvil \\\"rojo\\\"\",\"trusted\":false,"
            "\"paired\":200,\"seen\":200,\"perms\":{\"gamepad\":true,\"keyboard\":true,\"mouse\":true,\"touch\":true,"
            "\"clipboard\":true,\"launch\":true,\"commands\":false}}]}");
}

TEST_F(HostCallsTest, a_pin_reaches_the_waiting_request_once_and_always_wakes_the_host) {
  run_host_stand_in();
  auto [reply_tx, reply_rx] = host::make_one_shot<host::PinAnswer>();
  *handle_->pending_prompt.lock() = host::PinRequest{"AAA1", "Tableta", std::move(reply_tx), "192.168.1.50", std::nullopt};

  // Three digits are too few and the five below too many; the wake is expected even though this
  // PIN is refused.
  EXPECT_EQ(call("/__host/pin?code=123"), "{\"ok\":false}");
  EXPECT_TRUE(woken());
  EXPECT_EQ(call("/__host/pin?code=12345"), "{\"ok\":false}");
  EXPECT_TRUE(pairing_prompt_pending(*handle_)) << "a malformed PIN leaves the request waiting";
  // The dash is dropped before the PIN is judged, so 12-34 arrives as 1234.
  EXPECT_EQ(call("/__host/pin?code=12-34"), "{\"ok\":true}");
  EXPECT_TRUE(woken());
  // No wait is needed, because the answer must already be there when the HTTP reply comes back.
  const auto typed = reply_rx.try_receive();
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->pin, "1234");
  EXPECT_FALSE(typed->replace);
  EXPECT_EQ(call("/__host/pin?code=1234"), "{\"ok\":false}") << "the request was used up";
  // The owner takes the prompt's offer to replace the paired device it names.
  auto [again_tx, again_rx] = host::make_one_shot<host::PinAnswer>();
  *handle_->pending_prompt.lock() = host::PinRequest{"AAA1", "Tableta", std::move(again_tx), "192.168.1.50",
                                                     host::ReplaceableClient{"AAA1", "Tableta"}};
  EXPECT_EQ(call("/__host/pin?code=4321&replace=1"), "{\"ok\":true}");
  const auto replacing = again_rx.try_receive();
  ASSERT_TRUE(replacing);
  EXPECT_EQ(replacing->pin, "4321");
  EXPECT_TRUE(replacing->replace);
}

// The owner dismisses a prompt: the waiting request gets no PIN (an empty answer, its refusal) at once.
TEST_F(HostCallsTest, a_dismissed_prompt_answers_its_request_as_refused) {
  run_host_stand_in();
  EXPECT_EQ(call("/__host/pin?no=1"), "{\"ok\":false}") << "nothing waits";
  auto [reply_tx, reply_rx] = host::make_one_shot<host::PinAnswer>();
  *handle_->pending_prompt.lock() = host::PinRequest{"AAA1", "Móvil del dueño", std::move(reply_tx), "192.168.1.66", std::nullopt};
  // A dismissal carries no code, yet it uses up the waiting request just as a PIN does.
  EXPECT_EQ(call("/__host/pin?no=1"), "{\"ok\":true}");
  EXPECT_TRUE(woken());
  const auto refused = reply_rx.try_receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->pin, "");
  EXPECT_FALSE(pairing_prompt_pending(*handle_));
  EXPECT_EQ(call("/__host/pin?code=1234"), "{\"ok\":false}") << "the request is gone";
}

TEST_F(HostCallsTest, rights_follow_watch_and_the_single_switches_and_are_written) {
  run_host_stand_in();
  // watch=1 turns every right off, and watch=0 below restores the set a new client gets, with
  // commands still off.
  EXPECT_EQ(call("/__host/perms?id=AAA1&watch=1"), "{\"ok\":true}");
  EXPECT_EQ(perms_of("AAA1"),
            "\"perms\":{\"gamepad\":false,\"keyboard\":false,\"mouse\":false,\"touch\":false,\"clipboard\":false,"
            "\"launch\":false,\"commands\":false}");
  EXPECT_EQ(call("/__host/perms?id=AAA1&watch=0"), "{\"ok\":true}");
  EXPECT_EQ(perms_of("AAA1"),
            "\"perms\":{\"gamepad\":true,\"keyboard\":true,\"mouse\":true,\"touch\":true,\"clipboard\":true,"
            "\"launch\":true,\"commands\":false}");
  // Touch has no switch in this request but goes off with the mouse.
  EXPECT_EQ(call("/__host/perms?id=AAA1&mouse=0"), "{\"ok\":true}");
  EXPECT_NE(perms_of("AAA1").find("\"mouse\":false,\"touch\":false"), std::string::npos);
  // Gamepad was already on, so "yes" only has to leave it on; commands was off, so "true" has to
  // turn it on.
  EXPECT_EQ(call("/__host/perms?id=AAA1&gamepad=yes&commands=true"), "{\"ok\":true}");
  EXPECT_NE(perms_of("AAA1").find("\"gamepad\":true"), std::string::npos);
  EXPECT_NE(perms_of("AAA1").find("\"commands\":true"), std::string::npos);
  // The file is read straight after the replies, so the list must be on disk by then.
  const auto stored = platform::read_file(paired_path_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("AAA1"), std::string::npos);
  EXPECT_EQ(call("/__host/perms?id=NOPE&watch=1"), "{\"ok\":false}");
  // The key is taken as it stands (uniqueids hold dashes, keys of a second device a "#"): the rights
  // change on that device alone.
  EXPECT_EQ(call("/__host/perms?id=id%2Bx&watch=1"), "{\"ok\":true}");
  EXPECT_NE(perms_of("id+x").find("\"gamepad\":false,\"keyboard\":false"), std::string::npos);
  EXPECT_NE(perms_of("AAA1").find("\"gamepad\":true"), std::string::npos);
  // Ids must match exactly: without its plus sign, idx names no device.
  EXPECT_EQ(call("/__host/perms?id=idx&watch=1"), "{\"ok\":false}");
}

TEST_F(HostCallsTest, trust_counts_only_on_1_and_forget_removes_and_wakes) {
  run_host_stand_in();
  // on=true is answered with ok but leaves the client untrusted, so ok alone does not mean that
  // trust was given.
  EXPECT_EQ(call("/__host/trust?id=id%2Bx&on=true"), "{\"ok\":true}");
  EXPECT_NE(call("/__host/clients").find("\"id\":\"id+x\",\"name\":\"Móvil \\\"rojo\\\"\",\"trusted\":false"),
            std::string::npos);
  EXPECT_EQ(call("/__host/trust?id=id%2Bx&on=1"), "{\"ok\":true}");
  // AAA1 was never trusted, so a match here can only come from id+x.
  EXPECT_NE(call("/__host/clients").find("\"trusted\":true"), std::string::npos);
  EXPECT_EQ(call("/__host/forget?id=id%2Bx"), "{\"ok\":true}");
  EXPECT_TRUE(woken());
  EXPECT_EQ(call("/__host/clients").find("id+x"), std::string::npos);
  // The client is already gone, so this fails, but the host is expected to be woken all the same.
  EXPECT_EQ(call("/__host/forget?id=id%2Bx"), "{\"ok\":false}");
  EXPECT_TRUE(woken());
}

TEST_F(HostCallsTest, a_decision_reaches_only_the_waiting_device) {
  run_host_stand_in();
  auto answer = host::begin_pending_pairing(*handle_->shared, "dev-1", "Móvil", "4821", "192.168.1.20", 1700000000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(call("/__host/pending"),
            "{\"waiting\":true,\"id\":\"dev-1\",\"name\":\"Móvil\",\"code\":\"4821\",\"from\":\"192.168.1.20\","
            "\"since\":1700000000,\"replaces\":\"\"}");
  // A decision for another id must leave the request unanswered and still waiting for dev-1.
  EXPECT_EQ(call("/__host/decide?id=dev-2&accept=1"), "{\"ok\":false}");
  EXPECT_EQ(answer->try_receive(), std::nullopt);
  EXPECT_EQ(call("/__host/decide?id=dev-1&accept=1"), "{\"ok\":true}");
  EXPECT_EQ(answer->try_receive(), std::optional<std::uint8_t>(host::kPairingLetIn));
  EXPECT_EQ(call("/__host/pending"), "{\"waiting\":false}");
  // A reinstalled device: the page names what it replaces, and may let it in beside that one instead.
  auto second = host::begin_pending_pairing(*handle_->shared, "dev-3", "Móvil", "1111", "192.168.1.20", 1700000001,
                                            "Móvil viejo");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(call("/__host/pending").find(",\"replaces\":\"Móvil viejo\"}"), std::string::npos);
  // Accepting with replace=0 gives kPairingLetInAsNew, while the plain accept=1 above gave
  // kPairingLetIn.
  EXPECT_EQ(call("/__host/decide?id=dev-3&accept=1&replace=0"), "{\"ok\":true}");
  EXPECT_EQ(second->try_receive(), std::optional<std::uint8_t>(host::kPairingLetInAsNew));
}

TEST_F(HostCallsTest, ending_the_session_and_the_phone_quality_wish_are_queued_for_the_host) {
  run_host_stand_in();
  EXPECT_EQ(call("/__host/cancel"), "{\"ok\":true}");
  auto first = commands_->try_receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<host::host_command::Cancel>(*first));
  // The three numbers must come out of the queue in the order given: 8000, 60 and 15 as first,
  // second and third.
  EXPECT_TRUE(forward_to_stream_host(handle_, 8000, 60, 15));
  auto second = commands_->try_receive();
  ASSERT_TRUE(second);
  const auto* tweak = std::get_if<host::host_command::StreamTweak>(&*second);
  ASSERT_TRUE(tweak);
  EXPECT_EQ(tweak->first, 8000u);
  EXPECT_EQ(tweak->second, 60u);
  EXPECT_EQ(tweak->third, 15);
  commands_.reset();  // the host stopped reading
  // The handle is still published, so this refusal comes from the closed channel and not from a
  // missing host.
  EXPECT_EQ(call("/__host/cancel"), "{\"ok\":false}");
}

}  // namespace
}  // namespace quorblend::zq
