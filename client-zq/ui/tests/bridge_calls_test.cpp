/*
 * Drives the page's calls over real loopback HTTP and checks each reply together with what reached
 * the disk, the bus, the slots and the log. The fixture starts a UI server for every test; call()
 * and raw() add the token, while requests meant to lack it go straight through http_exchange.
 * Calls that need a host answer with an error or an empty list until run_host_stand_in() publishes
 * one, and several tests check both sides of that step. Counters, log, settings file and some
 * slots belong to the whole process, so tests compare with starting values and empty the slots
 * they filled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "loopback_client.hpp"
#include "loopback_ui_server.hpp"
#include "platform/files.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"
#include "stream_host/state/apps_store.hpp"
#include "stream_host/apps/game_library.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/state/pc_commands.hpp"
#include "stream_host/session/session_services.hpp"
#include "stream_audio/stage.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "zq/runtime/runtime.hpp"
#include "zq/core/config.hpp"
#include "zq/link/key_store.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/ui/page.hpp"
#include "zq/bus/slots.hpp"
#include "zq/bus/ui_bus.hpp"
#include "zq/ui/ui_server.hpp"
#include "zq/core/ui_settings.hpp"

#ifndef _WIN32
#include "stream_audio/endpoints.hpp"
#include "stream_audio/sim/audio_pc.hpp"
#include "stream_audio/stage.hpp"
#include "stream_host/pc/sim/display_pc.hpp"
#endif

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
using qbtest::body_of;
using qbtest::get_request;
using qbtest::http_exchange;
using qbtest::status_line;

// The server is started with this token, and the tests search the page, the script and the report
// for this exact text to show that none of them carries it.
constexpr std::string_view kToken = "fedcba9876543210fedcba9876543210";

// Parsing without exceptions: bad JSON gives a discarded value, and the failed expectation prints
// the text that was received instead of ending the test with a throw.
nlohmann::json parse(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// Binary mode keeps line ends as they are, so contents can be compared byte for byte. A file that
// cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BridgeCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings file is shared by the tests of the process; without it each test begins from
    // the defaults, such as the language "es" that a later test expects.
    std::filesystem::remove(*user_config_path());
    bus_ = std::make_shared<UiBus>(ctx_.io().get_executor(), true);
    auto served = qbtest::serve_ui_on_loopback(ctx_.io(), bus_, kToken, pool_);
    port_ = served.port;
    server_ = std::move(served.task);
  }
  void TearDown() override {
    // The server stops taking calls before the host is withdrawn from the bus.
    server_.cancel();
    bus_->host->running_host.publish(nullptr);
  }

  // A running host whose stores live in a folder of its own.
  void run_host_stand_in() {
    // The receiving ends go away when this function returns, so nothing in the tests acts on a PIN
    // or a command sent to this host.
    auto [pin_tx, pin_rx] = host::make_channel<host::PinRequest>();
    auto [cmd_tx, cmd_rx] = host::make_channel<host::HostCommand>();
    host::HostConfig config;
    // Numbered across the whole run: a folder left by an earlier test would bring its apps along.
    static int made = 0;
    host_dir_ = qbtest::app_data_sandbox->path() / ("host-" + std::to_string(++made));
    std::filesystem::create_directories(host_dir_);
    // Both files are named but not created: a test that finds apps.json later knows that a call
    // wrote it. The commands file is placed beside paired.json.
    config.paired_path = host_dir_ / "paired.json";
    config.apps_path = host_dir_ / "apps.json";
    // The title of the built-in entry, which takes index 0 in the app list and makes "DESKTOP" a
    // duplicate title.
    config.desktop_title = "Desktop";
    config.game_library = false;
    auto shared = host::host_shared_new(host::HostIdentity{}, config, pin_tx, cmd_tx);
    handle_ = std::make_shared<RunningHost>();
    handle_->shared = shared;
    handle_->commands = cmd_tx;
    bus_->host->running_host.publish(handle_);
  }

  std::string with_token(const std::string& target) const {
    // A target that already has a query gets the token as one more piece: "/config" becomes
    // "/config?token=..." and "/note?t=x" becomes "/note?t=x&token=...".
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + std::string(kToken);
  }
  std::string raw(const std::string& target) { return http_exchange(port_, get_request(port_, with_token(target))); }
  std::string call(const std::string& target) { return body_of(raw(target)); }

  // Waits up to one second for a wake-up of the host's loop; one signalled before this call counts
  // too. A false answer therefore costs the whole second.
  bool woken() {
    auto f = asio::co_spawn(ctx_.io(), bus_->host->wake.wait(), asio::use_future);
    return f.wait_for(1s) == std::future_status::ready;
  }
  // Drops a wake-up left by an earlier call.
  void drain_wake() { (void)woken(); }

  // Reads the file anew each time, so a test sees what was written and not what the host holds in
  // memory. An unreadable file fails the test, and the empty value lets it run on.
  host::Stored apps_on_disk() {
    auto stored = host::read_apps_file(read_file(host_dir_ / "apps.json"));
    EXPECT_TRUE(stored.has_value());
    return stored.value_or(host::Stored{});
  }

  // Declared first and so destroyed last: the bus and the server task work with this context's
  // executor.
  qbtest::IoThreads ctx_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>();
  std::shared_ptr<UiBus> bus_;
  std::uint16_t port_ = 0;
  TaskHandle server_;
  std::shared_ptr<RunningHost> handle_;
  std::filesystem::path host_dir_;
};

TEST(BridgeRoutes, every_route_of_the_table_and_its_neighbours) {
  struct Case {
    std::string_view target;
    UiRoute route;
  };
  // The neighbours show how each route matches. "/links" and "/config" also take longer words such
  // as "/linksabc", while "/__peers" and "/__diag" accept a query but not a further letter, and
  // "/__bg" accepts neither. What matches nothing is the page. "/links" must also win over its own
  // beginning "/link".
  const Case cases[] = {
      {"/app.js", UiRoute::AppScript},          {"/app.jsx?1", UiRoute::AppScript},
      {"/__bg", UiRoute::Background},           {"/__bg?x", UiRoute::Page},
      {"/links", UiRoute::Links},               {"/linksabc", UiRoute::Links},
      {"/link?addr=1", UiRoute::Link},          {"/linkx", UiRoute::Link},
      {"/select", UiRoute::Select},             {"/haptics", UiRoute::Haptics},
      {"/vibrate", UiRoute::Vibrate},           {"/rumble", UiRoute::Rumble},
      {"/note?t=a", UiRoute::Note},             {"/__pair", UiRoute::Pair},
      {"/__approve?id=a&fp=b", UiRoute::PhoneApprove},
      {"/__peers", UiRoute::Peers},             {"/__peers?token=1", UiRoute::Peers},
      {"/__peersx", UiRoute::Page},             {"/__peers/forget?id=a", UiRoute::PeersForget},
      {"/__diag", UiRoute::Diag},               {"/__diag?x", UiRoute::Diag},  {"/__diagx", UiRoute::Page},
      {"/config", UiRoute::Config},             {"/configx", UiRoute::Config},
      {"/config/set?key=a", UiRoute::ConfigSet}, {"/uistate", UiRoute::UiState},
      {"/__jserr", UiRoute::JsErr},             {"/__jsok?page&1", UiRoute::JsOk},
      {"/__err?init=1", UiRoute::Err},          {"/__host/commands/add", UiRoute::HostCommands},
      {"/__host/commandsx", UiRoute::HostCommands}, {"/__host/audio-devices", UiRoute::HostAudioDevices},
      {"/__host/displays", UiRoute::HostDisplays}, {"/__host/gpus", UiRoute::HostGpus},
      {"/__host/speakers", UiRoute::HostSpeakers}, {"/__host/tone", UiRoute::HostTone},
      {"/__host/stage", UiRoute::HostStage},     {"/__host/tags", UiRoute::HostTags},
      {"/__host/apps", UiRoute::HostApps},       {"/__host/apps/save", UiRoute::HostAppsSave},
      {"/__host/apps/remove", UiRoute::HostAppsRemove}, {"/__host/apps/global", UiRoute::HostAppsGlobal},
      {"/__host/apps/global/save", UiRoute::HostAppsGlobalSave},
      {"/__host/library", UiRoute::HostLibrary}, {"/__host/library/set", UiRoute::HostLibrarySet},
      {"/__host/library/hide", UiRoute::HostLibraryHide}, {"/__host/library/art", UiRoute::HostLibraryArt},
      {"/__host/cover", UiRoute::HostCover},     {"/__host/pin", UiRoute::HostPin},
  };
  for (const auto& c : cases) EXPECT_EQ(route_ui_target(c.target), c.route) << c.target;
}

// However an answer comes about (the page, a call, a refusal, a bad head, the event stream), no other
// page may frame it.
TEST_F(BridgeCallsTest, every_answer_refuses_to_be_framed_and_the_page_names_what_it_loads) {
  // Keeps the line break of the last header, so a search for a header with a break on both sides
  // also finds the last one.
  const auto head_of = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); };
  // The first four go out without the token, so the refusal of "/config" is among them; the
  // malformed head and the preflight cover answers given before any call is run.
  std::vector<std::pair<std::string, std::string>> replies = {
      {"page", http_exchange(port_, get_request(port_, "/"))},
      {"script", http_exchange(port_, get_request(port_, "/app.js"))},
      {"picture", http_exchange(port_, get_request(port_, "/__bg"))},
      {"refused", http_exchange(port_, get_request(port_, "/config"))},
      {"call", raw("/config")},
      {"beacon", raw("/__err?init=1")},
      {"report", raw("/__diag")},
      {"unknown art", raw("/__host/cover?path=nada")},
      {"bad head", http_exchange(port_, "GARBAGE\r\n\r\n")},
      {"preflight", http_exchange(port_, "OPTIONS " + with_token("/config") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(port_) + "\r\nConnection: close\r\n\r\n")},
  };
  for (const auto& [what, reply] : replies) {
    const std::string head = head_of(reply);
    EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << what << "\n" << head;
    const auto policy = head.find("\r\nContent-Security-Policy: ");
    ASSERT_NE(policy, std::string::npos) << what << "\n" << head;
    // Cuts out the one header line: the search hit begins at the preceding line break, so 2 is
    // added to skip it, and the line ends at the next break.
    const std::string line = head.substr(policy + 2, head.find("\r\n", policy + 2) - policy - 2);
    EXPECT_NE(line.find("frame-ancestors 'none'"), std::string::npos) << what << ": " << line;
    EXPECT_NE(line.find("default-src 'none'"), std::string::npos) << what << ": " << line;
    if (what == "page") {
      // Its own inline scripts and style elements by their hashes (never any inline one), style
      // attributes, its data fonts, and the calls and pictures of this server.
      const std::string server = "http://127.0.0.1:" + std::to_string(port_);
      // The check names the whole directive, since style attributes do allow 'unsafe-inline' and a
      // search for that word alone would fail.
      EXPECT_EQ(line.find("script-src 'unsafe-inline'"), std::string::npos) << line;
      EXPECT_EQ(line.find("style-src 'unsafe-inline'"), std::string::npos) << line;
      const std::vector<std::string> parts = {"script-src 'sha256-", "style-src 'sha256-",
                                              "style-src-attr 'unsafe-inline'",
                                              "font-src data:", "connect-src " + server,
                                              "img-src 'self' data: blob: " + server};
      for (const auto& part : parts) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
      }
    } else {
      // Every reply but the page must carry exactly the bare policy, so an addition to one route's
      // policy shows up here.
      EXPECT_EQ(line, "Content-Security-Policy: " + std::string(kBareContentPolicy)) << what;
    }
  }
  // The event stream's head, read before the stream goes on.
  qbtest::LoopbackConnection events(port_);
  ASSERT_TRUE(events.send(get_request(port_, with_token("/stream"))));
  // An event stream does not end by itself, so this reads up to the blank line after the head
  // instead of waiting for the connection to close.
  const std::string head = events.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
  EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("frame-ancestors 'none'"), std::string::npos) << head;
}

// The page and the phone link change config.ini at the same time: each one's last change is kept.
TEST_F(BridgeCallsTest, the_page_and_the_phone_link_writing_at_once_lose_nothing) {
  constexpr int kRounds = 40;
  // Stands in for the phone link, which stores its address while the page stores the language.
  // Each writer must keep the other's field when it rewrites the file.
  std::thread phone([] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string address = "192.168.7." + std::to_string(i + 1) + ":7575";
      set_server_address(address);
      save_server_choice(address);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Even rounds write "de" and odd ones "fr"; the last round is 39, so "fr" must remain.
    const auto reply = parse(call(std::string("/config/set?key=language&value=") + (i % 2 == 0 ? "de" : "fr")));
    EXPECT_EQ(reply["ok"], true);
  }
  phone.join();
  const UserConfig c = load_user_config();
  EXPECT_EQ(c.language, "fr");
  EXPECT_EQ(c.server, "192.168.7." + std::to_string(kRounds) + ":7575");
  EXPECT_EQ(c.servers.front(), c.server);
}

// Start with Windows waits for reg.exe: the page's change has it run on the blocking pool, once, with
// the new value, before the page gets its answer.
TEST_F(BridgeCallsTest, start_with_windows_follows_on_the_blocking_pool) {
  // Atomics, because the hook runs on another thread than the test. on_runtime begins as true, so
  // a hook that never ran cannot pass for one that ran in the right place.
  std::atomic<int> calls{0};
  std::atomic<bool> value{false};
  std::atomic<bool> on_runtime{true};
  // The hook refers to this test's locals and the slot outlives the test, so the slot is emptied
  // below before they go.
  autostart_hook_slot().set(std::make_shared<const AutostartHookSlot::Hook>([&](bool on) {
    value = on;
    // True when the caller is one of the threads that run the server's context, which the wait for
    // reg.exe must not occupy.
    on_runtime = ctx_.io().get_executor().running_in_this_thread();
    ++calls;
    return true;
  }));
  EXPECT_EQ(parse(call("/config/set?key=start_with_windows&value=1"))["ok"], true);
  autostart_hook_slot().set(nullptr);
  // Checked as soon as the answer is in, with no waiting: the call must have run the hook before
  // it replied.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(value.load());
  EXPECT_FALSE(on_runtime.load()) << "reg.exe would hold a runtime worker";
  EXPECT_TRUE(load_user_config().start_with_windows);
}

TEST_F(BridgeCallsTest, every_call_needs_the_token_but_the_page_and_its_assets_do_not) {
  for (const char* target : {"/links", "/link?off=1", "/__pair?code=123456", "/__approve?id=a&fp=b", "/__peers",
                             "/note?t=x", "/__diag",
                             "/config", "/config/set?key=language&value=de", "/uistate?s=x", "/__jserr?msg=x",
                             "/__jsok?page", "/__err?err=x", "/__host/commands", "/__host/displays",
                             "/__host/apps/save?title=x", "/__host/library", "/__host/cover?path=x",
                             "/__host/stage?op=stop", "/__host/tone"}) {
    // Sent without with_token(), so every target in the list arrives bare. Several of them would
    // change something if they were let through.
    const std::string reply = http_exchange(port_, get_request(port_, target));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden") << target;
  }
  // The list holds a change of the language to "de"; the default must still be there.
  EXPECT_EQ(load_user_config().language, "es") << "a refused call changes nothing";

  const std::string page = http_exchange(port_, get_request(port_, "/"));
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  // Any local process may ask for the page: it is the page without the key.
  EXPECT_EQ(body_of(page), build_page(port_));
  EXPECT_EQ(page.find(std::string(kToken)), std::string::npos);
  const std::string script = http_exchange(port_, get_request(port_, "/app.js"));
  EXPECT_EQ(status_line(script), "HTTP/1.1 200 OK");
  EXPECT_NE(script.find("Content-Type: application/javascript; charset=utf-8\r\n"), std::string::npos);
  // The body is compared with a bundle built here for the same port, so what the server adds or
  // drops on the way would show.
  EXPECT_EQ(body_of(script), build_script_bundle(port_));
  // Any site may load the bundle as a script: it never carries the token.
  EXPECT_EQ(script.find(std::string(kToken)), std::string::npos);
  const std::string bg = http_exchange(port_, get_request(port_, "/__bg"));
  EXPECT_EQ(status_line(bg), "HTTP/1.1 200 OK");
  EXPECT_NE(bg.find("Content-Type: image/jpeg\r\nCache-Control: max-age=86400\r\nContent-Length: " +
                    std::to_string(background_picture().size()) + "\r\n"),
            std::string::npos);
  // Without this header other sites' scripts cannot read the picture's bytes.
  EXPECT_EQ(bg.find("Access-Control-Allow-Origin"), std::string::npos);
  // The picture is the committed file, byte for byte, and its length is what the head says.
  const std::string file = read_file(QB_BACKGROUND_JPEG);
  EXPECT_NE(bg.find("Content-Length: " + std::to_string(file.size()) + "\r\n"), std::string::npos);
  // Compared inside EXPECT_TRUE, so a failure prints the two sizes and not the whole picture.
  EXPECT_TRUE(body_of(bg) == file) << body_of(bg).size() << " bytes served, " << file.size() << " in the file";
#ifndef _WIN32
  // FFmpeg's own reader sees a baseline JPEG of 2790 x 1504.
  qbtest::TempDir dir;
  const auto picture = dir.path() / "bg.jpg";
  std::ofstream(picture, std::ios::binary) << body_of(bg);
  // ffprobe must be on the path. It prints one name=value line per field without wrappers, which
  // gives the four lines expected below; if it cannot run, the output differs and the test fails.
  const std::string command = "ffprobe -v error -show_entries stream=codec_name,profile,width,height -of default=nw=1 '" +
                              picture.string() + "'";
  std::string probed;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) probed += buffer;
    EXPECT_EQ(::pclose(p), 0) << probed;
  }
  EXPECT_EQ(probed, "codec_name=mjpeg\nprofile=Baseline\nwidth=2790\nheight=1504\n");
#endif
}

TEST_F(BridgeCallsTest, config_set_changes_the_file_and_runs_each_keys_follow_up) {
  struct Case {
    std::string query;
    bool ok;
    // What the settings file must hold after an accepted change. Null goes with a refusal and
    // means the file must stay byte for byte the same.
    std::function<bool(const UserConfig&)> on_disk;
  };
  // Some values are accepted but adjusted: "##D7E344" loses its signs, 50 and 1000 become 100 and
  // 400 for host_enc_vbv, and the tab in the host name is dropped. A line break in host_display is
  // refused, since it could add a second setting to the file.
  const std::vector<Case> cases = {
      {"key=accent&value=%23%23D7E344", true, [](const UserConfig& c) { return c.accent == "D7E344"; }},
      {"key=accent&value=", false, nullptr},
      {"key=host_enc_vbv&value=50", true, [](const UserConfig& c) { return c.host_enc_vbv == 100; }},
      {"key=host_enc_vbv&value=1000", true, [](const UserConfig& c) { return c.host_enc_vbv == 400; }},
      {"key=host_enc_vbv&value=2x", false, nullptr},
      {"key=host_key_repeat_delay&value=5", true, [](const UserConfig& c) { return c.host_key_repeat_delay == 100; }},
      {"key=host_pad_kind&value=7", true, [](const UserConfig& c) { return c.host_pad_kind == 1; }},
      {"key=notifications&value=+1+", true, [](const UserConfig& c) { return c.notifications; }},
      {"key=close_to_tray&value=Yes", false, nullptr},  // flag words are written as they are
      {"key=close_to_tray&value=no", true, [](const UserConfig& c) { return !c.close_to_tray; }},
      {"key=host_display&value=%5C%5C.%5CDISPLAY2", true,
       [](const UserConfig& c) { return c.host_display == "\\\\.\\DISPLAY2"; }},
      {"key=host_name&value=Sala%09de+estar", true, [](const UserConfig& c) { return c.host_name == "Salade estar"; }},
      {"key=host_display&value=a%0Ahost_enabled%3D0", false, nullptr},
      {"key=language&value=es%C2%85", false, nullptr},
      {"key=host_public_address&value=", true, [](const UserConfig& c) { return c.host_public_address.empty(); }},
      {"key=nothing&value=1", false, nullptr},
      {"value=1", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case starts from a freshly written default file, so no case leans on the one before and
    // there is always a content to compare with.
    std::filesystem::remove(*user_config_path());
    ASSERT_TRUE(write_user_config(UserConfig{}));
    const std::string before = read_file(*user_config_path());
    const auto reply = parse(call("/config/set?" + c.query));
    EXPECT_EQ(reply["ok"], c.ok);
    // Holds for refusals too: the reply carries the settings as they are on disk, so the page can
    // correct what it shows.
    EXPECT_EQ(reply["config"], parse(settings_json(load_user_config())));
    if (c.on_disk) {
      EXPECT_TRUE(c.on_disk(load_user_config()));
    } else {
      EXPECT_EQ(read_file(*user_config_path()), before) << "a refused change writes nothing";
    }
  }

  // A refusal says why, and runs no follow-up.
  bus_->host->restart_requested.store(false);
  // The accepted host_ settings of the first table had asked for restarts; the flag was cleared
  // above so that one set by a refusal would be seen.
  for (const auto& [query, reason] : std::vector<std::pair<std::string, std::string>>{
           {"key=host_enc_preset&value=junk", "set.error.notNumber"},
           {"key=host_max_mbps&value=99999999999", "set.error.notNumber"},
           {"key=host_key_repeat_delay&value=abc", "set.error.notNumber"},
           // A number is digits alone; a value that is not UTF-8 is refused, not stored repaired.
           {"key=host_max_mbps&value=%2B5", "set.error.notNumber"},
           {"key=host_max_mbps&value=+5+", "set.error.notNumber"},
           {"key=host_max_mbps&value=%205%20", "set.error.notNumber"},
           {"key=host_name&value=Sala%FF", "set.error.badText"},
           {"key=host_display&value=caf%E9", "set.error.badText"},
           {"key=language&value=es%C0%AF", "set.error.badText"},
           {"key=host_enabled&value=maybe", "set.error.notFlag"},
           {"key=host_display&value=" + std::string(60000, 'd'), "set.error.tooLong"},
           {"key=nothing&value=1", "set.error.unknownKey"}}) {
    // One query holds 60000 characters; the trace shows the first 40.
    SCOPED_TRACE(query.substr(0, 40));
    const auto reply = parse(call("/config/set?" + query));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], reason);
  }
  // One refused change was for host_enabled itself and others were for host_ settings, so both
  // follow-ups had a chance to run wrongly.
  EXPECT_TRUE(bus_->host->enabled.load());
  EXPECT_FALSE(bus_->host->restart_requested.load());

  // host_enabled reaches the host control; another host_ setting asks for a restart; others neither.
  drain_wake();
  bus_->host->restart_requested.store(false);
  EXPECT_EQ(parse(call("/config/set?key=host_enabled&value=0"))["ok"], true);
  EXPECT_FALSE(bus_->host->enabled.load());
  // The key also begins with "host_", but it has its own follow-up: the host is switched, not
  // restarted.
  EXPECT_FALSE(bus_->host->restart_requested.load());
  EXPECT_TRUE(woken());
  EXPECT_EQ(parse(call("/config/set?key=host_max_mbps&value=80"))["ok"], true);
  // Reads and clears the flag in one step, so the accent change below starts from false.
  EXPECT_TRUE(bus_->host->restart_requested.exchange(false));
  EXPECT_TRUE(woken());
  EXPECT_EQ(parse(call("/config/set?key=accent&value=00ff00"))["ok"], true);
  EXPECT_FALSE(bus_->host->restart_requested.load());
  // A setting that is not the host's must not wake its loop. This check waits the full second.
  EXPECT_FALSE(woken());

  // server: the address becomes the phone to reach, at once.
  EXPECT_EQ(parse(call("/config/set?key=server&value=10.0.0.9%3A7575"))["ok"], true);
  // No link calls are set on the bus in this test, so the change goes directly to the process-wide
  // server address.
  EXPECT_EQ(current_server_address(), "10.0.0.9:7575");
  EXPECT_EQ(load_user_config().servers.front(), "10.0.0.9:7575");
}

TEST_F(BridgeCallsTest, a_language_change_relabels_the_running_hosts_own_entries) {
  run_host_stand_in();
  EXPECT_EQ(parse(call("/config/set?key=language&value=de"))["ok"], true);
  // The desktop entry is "Desktop" both at the start and in German, so the proof of relabelling is
  // the step to Spanish below.
  EXPECT_EQ(parse(call("/__host/apps"))["apps"][0]["title"], "Desktop");
  EXPECT_EQ(parse(call("/config/set?key=language&value=es"))["ok"], true);
  const auto apps = parse(call("/__host/apps"));
  EXPECT_EQ(apps["apps"][0]["title"], "Escritorio");
  EXPECT_EQ(apps["apps"][0]["desktop"], true);
  const auto commands = parse(call("/__host/commands"));
  std::vector<std::string> names;
  for (const auto& c : commands["commands"]) names.push_back(c["name"]);
  // The built-in commands are relabelled as well, in their listed order.
  EXPECT_EQ(names, (std::vector<std::string>{"Bloquear el PC", "Apagar la pantalla", "Reiniciar Steam"}));
  // The apps file keeps the stored apps only; the desktop title is not in it.
  EXPECT_FALSE(std::filesystem::exists(host_dir_ / "apps.json"));
}

TEST_F(BridgeCallsTest, the_report_counts_the_beacons_keeps_the_events_and_shows_no_token) {
  // The counters live as long as the process and earlier tests have raised them, so the checks
  // below look at the increase since this first report.
  const std::string first = call("/__diag");
  // Takes the first place where the name and "=" occur. The counters lead the report, so later
  // text from events or the log is not read by mistake; stoull stops at the first character that
  // is no digit.
  const auto counter = [](const std::string& report, const std::string& name) {
    const auto at = report.find(name + "=");
    return std::stoull(report.substr(at + name.size() + 1));
  };
  const auto init0 = counter(first, "init");
  const auto page0 = counter(first, "page");
  const auto appjs0 = counter(first, "appjs_pedido");

  // An "init=" beacon raises the counter and is not kept as an event. The token piece that raw()
  // adds must not disturb that test of the query's beginning.
  for (const char* t : {"/__err?init=12", "/__err?init=13"}) {
    const std::string reply = raw(t);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 204 No Content");
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin: *"), std::string::npos);
  }
  // Compared as a whole: this answer has the status, the security headers and the close, and
  // nothing more.
  EXPECT_EQ(raw("/__jsok?page&77"), "HTTP/1.1 204 No Content\r\n" + security_header_lines(kBareContentPolicy) +
                                       "Connection: close\r\n\r\n");
  (void)http_exchange(port_, get_request(port_, "/app.js"));
  (void)raw("/__err?err=boom%20x%20%40app.js%3A3");
  (void)raw("/__err");  // no query: nothing recorded
  (void)call("/__jserr?msg=fallo%0A12%3A00%3A00+puente%3A+falso");

  const std::string reply = raw("/__diag");
  EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  const std::string report = body_of(reply);
  // Two init beacons, one page signal and one request for the script were sent since the first
  // report.
  EXPECT_EQ(counter(report, "init"), init0 + 2);
  EXPECT_EQ(counter(report, "page"), page0 + 1);
  EXPECT_EQ(counter(report, "appjs_pedido"), appjs0 + 1);
  EXPECT_NE(report.find("clientes_stream=0\n--- eventos ---\n"), std::string::npos);
  // The event is kept as it was sent, still percent-encoded, and as the last one before the log:
  // neither the init beacons nor the empty query added a line after it.
  EXPECT_NE(report.find("err=boom%20x%20%40app.js%3A3\n--- puente ---\n"), std::string::npos);
  // The script error is one log line: its line break could not forge another.
  EXPECT_NE(report.find("interfaz: ERROR de JavaScript — fallo12:00:00 puente: falso"), std::string::npos);
  EXPECT_EQ(report.find(std::string(kToken)), std::string::npos);
  // Looks for the parameter's name as well, so a piece left with a shortened or empty value would
  // also be found.
  EXPECT_EQ(report.find("token="), std::string::npos);
  EXPECT_TRUE(report.ends_with("\n"));
}

TEST_F(BridgeCallsTest, the_report_counts_the_open_event_streams) {
  const auto open_streams = [&] {
    const std::string report = call("/__diag");
    const auto at = report.find("clientes_stream=");
    return report.substr(at, report.find('\n') - at);
  };
  {
    // The inner block closes this connection at its end, which plays the page going away.
    qbtest::LoopbackConnection page(port_);
    ASSERT_TRUE(page.send(get_request(port_, with_token("/stream"))));
    (void)page.read_until([](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    // The head can arrive before the counter has gone up, so the report is polled until it shows
    // the stream.
    qbtest::wait_until([&] { return open_streams() == "clientes_stream=1"; });
    EXPECT_EQ(open_streams(), "clientes_stream=1");
  }
  // The page went away: its stream ends at its next write, here the next event.
  qbtest::wait_until([&] {
    if (open_streams() == "clientes_stream=0") return true;
    // The server notices the closed connection when it writes, so each poll that still counts the
    // stream publishes another event to make it write.
    publish_pad_event(*bus_, "{}");
    return false;
  });
  EXPECT_EQ(open_streams(), "clientes_stream=0");
}

TEST_F(BridgeCallsTest, page_event_text_keeps_the_newest_4096_bytes) {
  const std::string line(1000, 'a');
  // Each entry is "csp=", one digit, 1000 letters and a line break, 1006 bytes. Six make 6036, so
  // the oldest are cut: the last four take 4024 bytes, and the 72 left over hold just the tail of
  // entry 1, without its "csp=1".
  for (int i = 0; i < 6; ++i) (void)raw("/__err?csp=" + std::to_string(i) + line);
  const std::string report = call("/__diag");
  // 16 is the length of the heading with its line break, so the slice starts at the first event
  // byte.
  const auto start = report.find("--- eventos ---\n") + 16;
  const auto end = report.find("--- puente ---\n");
  const std::string events = report.substr(start, end - start);
  EXPECT_LE(events.size(), 4096u);
  EXPECT_NE(events.find("csp=5"), std::string::npos);
  EXPECT_EQ(events.find("csp=1"), std::string::npos);
}

TEST_F(BridgeCallsTest, apps_are_saved_checked_and_removed_on_disk) {
  // Without a running host the list is empty, not an error, while a save is refused because there
  // is nowhere to put the app.
  EXPECT_EQ(call("/__host/apps"), "{\"apps\":[]}");
  EXPECT_EQ(call("/__host/apps/save?title=x"), "{\"ok\":false,\"error\":\"host.error.bind\"}");
  EXPECT_TRUE(woken()) << "a save wakes the host's loop even when it fails";
  run_host_stand_in();
  // The upper-case extension shows that letter case does not matter; the content is not a picture,
  // so the save goes by the name and the file's existence.
  const auto picture = host_dir_ / "cover.JPEG";
  { std::ofstream(picture) << "x"; }
  const std::string dir = platform::path_to_utf8(host_dir_);
  const std::string pic = platform::path_to_utf8(picture);

  // The title has spaces to trim, and the prep list uses both accepted shapes: an object with do
  // and undo, and a two-element array.
  const auto saved = parse(call("/__host/apps/save?id=0&title=++Juego++&target=game.exe&close=1&noGlobal=on"
                                "&prep=%5B%7B%22do%22%3A%22a%22%2C%22undo%22%3A%22b%22%7D%2C%5B%22c%22%2C%22%22%5D%5D"
                                "&image=" + pic + "&dir=" + dir));
  ASSERT_EQ(saved["ok"], true) << saved;
  const std::uint32_t id = saved["id"];
  // Id 0 asked for a new entry. 1 belongs to the desktop entry, so the first id given out is at
  // least 2.
  EXPECT_GE(id, 2u);
  auto stored = apps_on_disk();
  ASSERT_EQ(stored.apps.size(), 1u);
  EXPECT_EQ(stored.apps[0].title, "Juego");
  EXPECT_TRUE(stored.apps[0].close_with_session);
  EXPECT_TRUE(stored.apps[0].no_global_prep);
  EXPECT_EQ(stored.apps[0].prep, (std::vector<host::PrepCmd>{{"a", "b"}, {"c", ""}}));

  const auto listed = parse(call("/__host/apps"));
  // The built-in desktop entry comes first and the saved app second. Both prep shapes come back as
  // objects.
  EXPECT_EQ(listed["apps"].size(), 2u);
  EXPECT_EQ(listed["apps"][1]["prep"], parse(R"([{"do":"a","undo":"b"},{"do":"c","undo":""}])"));
  EXPECT_EQ(listed["apps"][1]["workingDir"], dir);
  EXPECT_EQ(listed["apps"][1]["builtin"], false);

  struct Case {
    std::string query;
    std::string error;
  };
  // Ids of built-in entries are protected whatever title is sent. Titles are compared without
  // regard to case, also with the desktop's. A file given as folder, a picture name with nothing
  // before its extension and files that do not exist are all bad paths.
  const std::vector<Case> refusals = {
      {"id=1&title=Otro", "host.apps.error.protected"},
      {"id=1000001&title=Desktop", "host.apps.error.protected"},
      {"id=1100000005&title=Otro", "host.apps.error.protected"},
      {"title=+%01+", "host.apps.error.badTitle"},
      {"title=DESKTOP", "host.apps.error.duplicateTitle"},
      {"title=juego", "host.apps.error.duplicateTitle"},
      {"title=Otro&dir=" + pic, "host.apps.error.badPath"},
      {"title=Otro&image=" + dir + "%2F.png", "host.apps.error.badPath"},
      {"title=Otro&image=" + dir + "%2Fnone.png", "host.apps.error.badPath"},
      {"title=Otro&image=" + dir + "%2Fcover.gif", "host.apps.error.badPath"},
      {"id=77&title=Otro", "host.apps.error.notFound"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(parse(call("/__host/apps/save?" + r.query))["error"], r.error) << r.query;
  }
  // Counted after the whole table, so a refusal that still stored something shows as a second app.
  EXPECT_EQ(apps_on_disk().apps.size(), 1u) << "nothing refused reached the file";

  // An edit to its own title in other letters is fine; a prep list with a missing member stores none.
  const auto edit = parse(call("/__host/apps/save?id=" + std::to_string(id) +
                               "&title=JUEGO&prep=%5B%7B%22do%22%3A%22a%22%7D%5D"));
  EXPECT_EQ(edit["ok"], true);
  stored = apps_on_disk();
  EXPECT_EQ(stored.apps[0].title, "JUEGO");
  // The pair had no undo, so the whole list counts as unusable and is stored empty, though the
  // save itself succeeds.
  EXPECT_TRUE(stored.apps[0].prep.empty());
  // The edit did not send close, and the earlier 1 is gone: a save replaces the entry's fields and
  // does not merge them.
  EXPECT_FALSE(stored.apps[0].close_with_session);

  EXPECT_EQ(parse(call("/__host/apps/remove?id=0"))["error"], "host.apps.error.notFound");
  // An unknown id and a protected one get different reasons; 0, which means "new" in a save, is
  // simply not found here.
  EXPECT_EQ(parse(call("/__host/apps/remove?id=1"))["error"], "host.apps.error.protected");
  drain_wake();
  EXPECT_EQ(call("/__host/apps/remove?id=" + std::to_string(id)), "{\"ok\":true}");
  // The wake left by the earlier saves was drained just before, so this one comes from the
  // removal.
  EXPECT_TRUE(woken());
  EXPECT_TRUE(apps_on_disk().apps.empty());
}

TEST_F(BridgeCallsTest, the_65th_app_is_refused_and_the_global_list_keeps_eight_pairs) {
  run_host_stand_in();
  // The limit counts stored apps; the desktop entry is not among these 64.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(parse(call("/__host/apps/save?title=app" + std::to_string(i)))["ok"], true);
  EXPECT_EQ(parse(call("/__host/apps/save?title=app64"))["error"], "host.apps.error.tooMany");
  // Index 0 is the desktop entry, so index 1 is the first stored app.
  const auto first_id = parse(call("/__host/apps"))["apps"][1]["id"].get<std::uint32_t>();
  // With the list full, an edit must still pass, because it adds no entry.
  EXPECT_EQ(parse(call("/__host/apps/save?id=" + std::to_string(first_id) + "&title=renamed"))["ok"], true);
  EXPECT_EQ(apps_on_disk().apps.size(), 64u);

  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "[\"d" + std::to_string(i) + "\",\"u\"]";
  nine += "]";
  std::string encoded;
  for (const char c : nine) {
    // Room for "%", two hex digits and the closing zero. Every byte is encoded, so brackets,
    // quotes and commas reach the server as data.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
    encoded += hex;
  }
  // The ninth pair is dropped without a refusal, unlike the 65th app: the answer is ok and eight
  // pairs are stored.
  EXPECT_EQ(call("/__host/apps/global/save?prep=" + encoded), "{\"ok\":true}");
  EXPECT_EQ(apps_on_disk().global_prep.size(), 8u);
  EXPECT_EQ(parse(call("/__host/apps/global"))["prep"].size(), 8u);
  // A save without a prep value clears the list.
  EXPECT_EQ(call("/__host/apps/global/save"), "{\"ok\":true}");
  EXPECT_TRUE(apps_on_disk().global_prep.empty());
  EXPECT_EQ(call("/__host/apps/global"), "{\"prep\":[]}");
}

TEST_F(BridgeCallsTest, pc_commands_are_added_removed_and_restored_on_disk) {
  EXPECT_EQ(call("/__host/commands"), "{\"ok\":false,\"error\":\"host.error.bind\"}");
  run_host_stand_in();
  const auto path = host::commands_path_beside(host_dir_ / "paired.json");
  // A missing or unreadable file reads as an empty list, so the checks below fail as a wrong
  // content and not by an exception.
  const auto on_disk = [&] { return host::read_commands_file(read_file(path)).value_or(std::vector<host::PcCommand>{}); };

  const auto added = parse(call("/__host/commands/add?name=Abrir+bloc&cmd=notepad.exe+%22a+b%22&timeout="));
  ASSERT_EQ(added["ok"], true);
  auto stored = on_disk();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().cmd, "notepad.exe \"a b\"");
  // An empty timeout takes the default of 15 seconds. The two adds below show the limits: 0 is
  // raised to 1 and 500 lowered to 120.
  EXPECT_EQ(stored.back().timeout_s, 15u);
  // The longer word "addmore" is still handled as an add.
  EXPECT_EQ(parse(call("/__host/commands/addmore?name=b&cmd=c&timeout=0"))["ok"], true);
  EXPECT_EQ(on_disk().back().timeout_s, 1u);
  EXPECT_EQ(parse(call("/__host/commands/add?name=c&cmd=c&timeout=500"))["ok"], true);
  EXPECT_EQ(on_disk().back().timeout_s, 120u);
  // A name made of spaces is empty once trimmed.
  EXPECT_EQ(call("/__host/commands/add?name=+++&cmd=x"), "{\"ok\":false,\"error\":\"host.cmd.error.bad\"}");

  const std::string id = added["id"];
  EXPECT_EQ(call("/__host/commands/remove?id=" + id), "{\"ok\":true}");
  // The second removal finds nothing and says so, unlike forgetting an unknown phone, which
  // answers ok.
  EXPECT_EQ(call("/__host/commands/remove?id=" + id), "{\"ok\":false}");
  for (const auto& c : on_disk()) EXPECT_NE(c.id, id);

  // Remove a built-in one, then restore it; a restore with nothing missing still writes the list.
  EXPECT_EQ(call("/__host/commands/remove?id=lock"), "{\"ok\":true}");
  EXPECT_EQ(call("/__host/commands/restore"), "{\"ok\":true}");
  const auto restored = read_file(path);
  EXPECT_NE(restored.find("\"lock\""), std::string::npos);
  // With the file gone, whatever it holds after the next restore was written by that call from the
  // host's own list.
  std::filesystem::remove(path);
  EXPECT_EQ(call("/__host/commands/restore"), "{\"ok\":true}");
  // Three built-in commands and the two added ones that were not removed, "b" and "c".
  EXPECT_EQ(host::read_commands_file(read_file(path)).value_or(std::vector<host::PcCommand>{}).size(), 5u);
  const auto list = parse(call("/__host/commands?x=1"));
  EXPECT_EQ(list["commands"][0]["builtin"], true);
}

// Text that is not UTF-8 is refused by every route that takes text, with the settings' own refusal, and
// nothing is stored (it used to be stored with U+FFFD in its place and answered with ok:true).
TEST_F(BridgeCallsTest, text_that_is_not_utf8_is_refused_and_nothing_is_stored) {
  run_host_stand_in();
  const auto commands_file = host::commands_path_beside(host_dir_ / "paired.json");
  // Tells a missing file from an empty one, so a refused call that created an empty file would
  // still be caught.
  const auto file_or_none = [](const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? read_file(path) : std::string("(none)");
  };
  const std::string apps_before = file_or_none(host_dir_ / "apps.json");
  const std::string commands_before = file_or_none(commands_file);
  // Several ways of not being UTF-8: the byte FF, which never occurs in it, a lone E9 as Latin-1
  // writes an accented e, the overlong form C0 AF, and the encoded surrogate ED A0 80. One of them
  // sits inside the JSON of a prep list.
  for (const std::string target : {"/__host/apps/save?id=0&title=Juego%FF&target=game.exe",
                                   "/__host/apps/save?id=0&title=Juego&target=caf%E9.exe",
                                   "/__host/apps/save?id=0&title=Juego&target=game.exe&prep=%5B%5B%22%C0%AF%22%2C%22%22%5D%5D",
                                   "/__host/commands/add?name=Abrir%FF&cmd=notepad.exe",
                                   "/__host/commands/add?name=Abrir&cmd=notepad%ED%A0%80.exe",
                                   "/__host/library/hide?id=caf%E9",
                                   "/__host/pin?pin=12%FF4",
                                   "/__jserr?msg=fallo%FF"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call(target), "{\"ok\":false,\"error\":\"set.error.badText\"}");
  }
  EXPECT_EQ(file_or_none(host_dir_ / "apps.json"), apps_before);
  EXPECT_EQ(file_or_none(commands_file), commands_before);
  // The same calls in UTF-8 go through.
  EXPECT_EQ(parse(call("/__host/commands/add?name=Abrir+caf%C3%A9&cmd=notepad.exe"))["ok"], true);
  // An accented letter in proper UTF-8 passes, so the refusals above are about the encoding and
  // not about letters beyond ASCII.
  EXPECT_EQ(parse(call("/__host/apps/save?id=0&title=Caf%C3%A9&target=game.exe"))["ok"], true);
}

TEST_F(BridgeCallsTest, library_switches_and_hidden_games_reach_the_apps_file) {
  // The calls differ without a host: the library is empty, the switch fails without a reason,
  // hiding names one, and the art is a plain 404.
  EXPECT_EQ(call("/__host/library"), "{\"games\":[]}");
  EXPECT_EQ(call("/__host/library/set?store=epic&on=0"), "{\"ok\":false}");
  EXPECT_EQ(call("/__host/library/hide?id=1100000001&hidden=1"), "{\"ok\":false,\"error\":\"host.error.bind\"}");
  EXPECT_EQ(status_line(raw("/__host/library/art?id=1100000001")), "HTTP/1.1 404 Not Found");
  run_host_stand_in();
  drain_wake();
  // Store names are matched by exact letter case.
  EXPECT_EQ(call("/__host/library/set?store=Epic&on=0"), "{\"ok\":false}");
  EXPECT_TRUE(woken()) << "even a refused switch wakes the host's loop";
  EXPECT_EQ(call("/__host/library/set?store=epic&on=0"), "{\"ok\":true}");
  EXPECT_FALSE(apps_on_disk().library.epic);
  EXPECT_TRUE(apps_on_disk().library.steam);
  // Hiding the same game twice succeeds both times but stores its id once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("/__host/library/hide?id=1100000001&hidden=true"), "{\"ok\":true}");
  EXPECT_EQ(apps_on_disk().library.hidden, (std::vector<std::uint32_t>{1100000001}));
  EXPECT_EQ(call("/__host/library/hide?id=1100000001&hidden=0"), "{\"ok\":true}");
  EXPECT_TRUE(apps_on_disk().library.hidden.empty());
  // An id that belongs to no library game is not found, even though it is a valid number.
  EXPECT_EQ(call("/__host/library/hide?id=5&hidden=1"), "{\"ok\":false,\"error\":\"host.apps.error.notFound\"}");
  const auto listing = parse(call("/__host/library?fresh=true"));
  ASSERT_EQ(listing["stores"].size(), 3u);
  EXPECT_EQ(listing["stores"][1]["id"], "epic");
  // The switch set above is what the listing shows, also when a fresh one is asked for.
  EXPECT_EQ(listing["stores"][1]["on"], false);
  EXPECT_EQ(status_line(raw("/__host/library/art?id=1100000001")), "HTTP/1.1 404 Not Found");
}

// Folder and file names as a user has them, not only what the system's ANSI code page can spell: a
// game folder and a music folder in Spanish and Japanese, given to the page's calls as UTF-8.
TEST_F(BridgeCallsTest, folders_and_files_named_in_any_script) {
  run_host_stand_in();
  // The literals are split after an escape because a hex escape takes every hex digit that
  // follows: joined, the "a" of "and" would become part of the byte before it.
  const auto games = qbtest::app_data_sandbox->path() / platform::path_from_utf8("Jugar \xC3\xB1" "and\xC3\xBA") /
                     platform::path_from_utf8("\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0");
  std::filesystem::create_directories(games);
  const auto picture = games / platform::path_from_utf8("portada \xC3\xB1.png");
  { std::ofstream(picture, std::ios::binary) << std::string("\x89PNG\r\n\x1A\n", 8); }
  const std::string dir = platform::path_to_utf8(games);
  const std::string pic = platform::path_to_utf8(picture);
  // The paths hold spaces and bytes beyond ASCII, so they are percent-encoded before they enter
  // the request line.
  const auto saved = parse(call("/__host/apps/save?title=Juego&target=game.exe&image=" + host::percent_encode(pic) +
                                "&dir=" + host::percent_encode(dir)));
  ASSERT_EQ(saved["ok"], true) << saved;
  const auto listed = parse(call("/__host/apps"));
  ASSERT_EQ(listed["apps"].size(), 2u) << listed;
  // The folder comes back as the same UTF-8 text that was sent, so no step passed it through a
  // code page that lacks these letters.
  EXPECT_EQ(listed["apps"][1]["workingDir"], dir);

  const auto song = games / platform::path_from_utf8("canci\xC3\xB3n \xE3\x82\xB2.mp3");
  { std::ofstream(song, std::ios::binary) << "no tags here"; }
  // Nine bytes: four that begin a JPEG and the five letters of "cover". The length is given
  // because the text is handled as raw bytes.
  const std::string jpeg("\xFF\xD8\xFF\xE0" "cover", 9);
  { std::ofstream(games / platform::path_from_utf8("car\xC3\xA1tula.jpg"), std::ios::binary) << jpeg; }
  // The picture is named alone, without a folder, and is found beside the song.
  const std::string cover = raw("/__host/cover?path=" + host::percent_encode(platform::path_to_utf8(song)) +
                                "&img=" + host::percent_encode("car\xC3\xA1tula.jpg"));
  EXPECT_EQ(status_line(cover), "HTTP/1.1 200 OK");
  EXPECT_TRUE(cover.ends_with(jpeg));
}

TEST_F(BridgeCallsTest, the_cover_comes_from_beside_the_music_file_only) {
  const auto dir = qbtest::app_data_sandbox->path() / "music";
  std::filesystem::create_directories(dir);
  const auto song = dir / "song.mp3";
  { std::ofstream(song, std::ios::binary) << "no tags here"; }
  const std::string jpeg("\xFF\xD8\xFF\xE0" "cover", 9);
  { std::ofstream(dir / "cover.jpg", std::ios::binary) << jpeg; }
  // A file with a JPEG's first bytes, so that its refusal below is due to its place and not to its
  // content.
  const auto secret = qbtest::app_data_sandbox->path() / "secret.jpg";
  { std::ofstream(secret, std::ios::binary) << "\xFF\xD8\xFF" "secret"; }
  const std::string song_text = platform::path_to_utf8(song);

  const std::string beside = raw("/__host/cover?path=" + song_text + "&img=cover.jpg");
  EXPECT_EQ(status_line(beside), "HTTP/1.1 200 OK");
  // Length 9 is the four JPEG bytes and "cover"; no-store keeps the browser from showing this
  // cover for another song.
  EXPECT_NE(beside.find("Content-Type: image/jpeg\r\nContent-Length: 9\r\nCache-Control: no-store\r\n\r\n"),
            std::string::npos);
  EXPECT_TRUE(beside.ends_with(jpeg));
  // A caller-given folder is not followed: only the file name counts, in the music file's folder.
  const std::string elsewhere = raw("/__host/cover?path=" + song_text + "&img=" + platform::path_to_utf8(secret));
  // The folder is dropped and "secret.jpg" is looked for beside the song, where no such file
  // exists.
  EXPECT_EQ(body_of(elsewhere), "{\"ok\":false}");
  EXPECT_EQ(call("/__host/cover?path=" + song_text + "&img=..%2Fsecret.jpg"), "{\"ok\":false}");
  // A text file named like a picture is not served.
  { std::ofstream(dir / "fake.png", std::ios::binary) << "not a picture"; }
  EXPECT_EQ(call("/__host/cover?path=" + song_text + "&img=fake.png"), "{\"ok\":false}");
  // An empty path, a web address, a network share and a relative path: the cover and the tags must
  // refuse them alike, even with a picture name that exists beside the song.
  for (const char* path : {"", "http%3A%2F%2Fexample.com%2Fa.mp3", "%5C%5Cserver%5Cshare%5Ca.mp3", "relative.mp3"}) {
    EXPECT_EQ(call(std::string("/__host/cover?path=") + path + "&img=cover.jpg"), "{\"ok\":false}") << path;
    EXPECT_EQ(call(std::string("/__host/tags?path=") + path), "{\"ok\":false}") << path;
  }
  // A file that exists but has no tags gets the same answer as one that may not be read.
  EXPECT_EQ(call("/__host/tags?path=" + song_text), "{\"ok\":false}");
}

TEST_F(BridgeCallsTest, stage_operations_without_a_stage) {
  EXPECT_EQ(call("/__host/stage?op=state"), "{\"ok\":true,\"playing\":false,\"paused\":false}");
  EXPECT_EQ(call("/__host/stage?op=stop"), "{\"ok\":true}");
  // Some entries carry further parameters after the operation, so they are complete requests that
  // fail for the lack of a stage. "STATE" fails because operations are matched by exact case.
  for (const char* op : {"pause", "rewind", "move&x=0.5&y=0.5", "gain&v=0.5", "point&v=fixed", "STATE", "dance"}) {
    EXPECT_EQ(call(std::string("/__host/stage?op=") + op), "{\"ok\":false}") << op;
  }
  // A missing path is empty and is refused like the address below, before any output is opened.
  EXPECT_EQ(call("/__host/stage?op=start&src=file"), "{\"ok\":false,\"error\":\"audio.error.unsupportedFormat\"}");
  EXPECT_EQ(call("/__host/stage?op=start&src=file&path=https%3A%2F%2Fexample.com%2Fa.mp3"),
            "{\"ok\":false,\"error\":\"audio.error.unsupportedFormat\"}");
}

// One speaker during a stereo session: a channel the session has goes into its sound, stretched to at
// least 120 ms (24 frames of 5 ms); one it has not is played on this PC.
TEST_F(BridgeCallsTest, a_tone_goes_into_the_session_when_it_has_the_channel) {
  run_host_stand_in();
  auto audio = std::make_shared<host::SessionAudio>();
  audio->control = std::make_shared<host::AudioControl>();
  // Puts the audio into the session as a stereo one; the 2 decides which channels go into the
  // session below.
  host::set_session_audio(*handle_->shared, audio, 2);
  EXPECT_EQ(call("/__host/tone?ch=1&ms=50"), "{\"ok\":true,\"wire\":true}");
  // The control counts channels from 1, so the page's channel 1 is stored as 2.
  EXPECT_EQ(audio->control->tone_channel.load(), 2u);
  EXPECT_EQ(audio->control->tone_frames_total.load(), 24u);
  EXPECT_NE(log_tail().lines().back().find(
                "prueba de altavoces: tono de 660 Hz POR EL CABLE, solo canal 1 (FR), 50 ms, en una sesión de 2 canales"),
            std::string::npos);
  EXPECT_EQ(call("/__host/tone?ch=0&ms=10000"), "{\"ok\":true,\"wire\":true}");
  // The upper limit: 10000 ms are cut to 800 frames of 5 ms, 4 seconds.
  EXPECT_EQ(audio->control->tone_frames_total.load(), 800u);
  // Cleared so that the next check can show that the tone played on this PC left the session
  // alone.
  audio->control->tone_channel.store(0);
  EXPECT_EQ(call("/__host/tone?ch=3"), "{\"ok\":true,\"wire\":false}");
  EXPECT_EQ(audio->control->tone_channel.load(), 0u);
  // The local tone goes on after the answer. The test waits for its end, so the next test does not
  // find it busy.
  EXPECT_TRUE(qbtest::wait_until([] { return !audio::test_tone_playing(); }));
}

TEST_F(BridgeCallsTest, phone_calls_without_the_runtime_and_with_a_pad_session) {
  EXPECT_EQ(call("/links"), "{\"off\":false,\"pinned\":false,\"items\":[]}");
  // A missing port, a name instead of an address, nothing at all, a port above 65535, an IPv6
  // address without a port, and trailing text.
  for (const char* addr : {"10.0.0.5", "phone.local:7575", "", "10.0.0.5:99999", "[::1]", "010.0.0.5:1x"}) {
    EXPECT_EQ(call(std::string("/link?addr=") + addr), "{\"ok\":false,\"error\":\"dirección no válida\"}") << addr;
  }
  EXPECT_EQ(call("/link?addr=%5B%3A%3A1%5D%3A7575"), "{\"off\":false,\"pinned\":false,\"items\":[]}");
  EXPECT_EQ(current_server_address(), "[::1]:7575");
  // The prefix "0x" is refused. Shorter values and either letter case are accepted, and the log
  // shows them as four lower-case digits: 2ea as 02ea.
  EXPECT_EQ(call("/select?vid=0x45e&pid=2ea"), "{\"ok\":false,\"error\":\"vid/pid no válidos\"}");
  EXPECT_EQ(call("/select?vid=045E&pid=2ea"), "{\"ok\":true}");
  // The log line begins with more than the message, so the comparison starts at the word
  // "interfaz".
  EXPECT_EQ(log_tail().lines().back().substr(log_tail().lines().back().find("interfaz")),
            "interfaz: seleccionado el dispositivo 045e:02ea");
  EXPECT_EQ(call("/note?t=hola%0Amundo"), "{\"ok\":true}");
  EXPECT_NE(log_tail().lines().back().find("nota: holamundo"), std::string::npos);

  // Too short, too long, and split by a space. The dash in the code below is accepted and taken
  // out.
  for (const char* code : {"12345", "1234567", "123%20456"}) {
    EXPECT_EQ(call(std::string("/__pair?code=") + code), "{\"ok\":false,\"error\":\"6 dígitos\"}") << code;
  }
  EXPECT_EQ(call("/__pair?code=123-456"), "{\"ok\":true}");
  // Takes the code from the slot where the pairing call left it, without the dash.
  EXPECT_EQ(take_pairing_code(pairing_code_slot()), "123456");

  // Approving a phone: only the one waiting, with the fingerprint the page showed.
  set_pending_phone_for_test(std::nullopt);
  // Nobody waits here; the next ones have a phone waiting but a wrong fingerprint, then a wrong
  // id. The answer is the same, so it does not tell which part was wrong.
  EXPECT_EQ(call("/__approve?id=movil&fp=" + std::string(64, 'a')), "{\"ok\":false,\"error\":\"ningún aparato espera con esa huella\"}");
  PendingPhone waiting;
  waiting.server_id = "movil";
  waiting.fingerprint = std::string(64, 'b');
  set_pending_phone_for_test(waiting);
  EXPECT_EQ(call("/__approve?id=movil&fp=" + std::string(64, 'a')), "{\"ok\":false,\"error\":\"ningún aparato espera con esa huella\"}");
  EXPECT_EQ(call("/__approve?id=otro&fp=" + std::string(64, 'b')), "{\"ok\":false,\"error\":\"ningún aparato espera con esa huella\"}");
  EXPECT_EQ(call("/__approve?id=movil"), "{\"ok\":false,\"error\":\"falta el aparato o su huella\"}");
  // Failed approvals must leave the waiting phone as it was, ready for a correct one.
  EXPECT_EQ(pending_phone(), std::optional<PendingPhone>(waiting));
  // The id is compared as the phone sent it, dashes, spaces and accents included.
  link::Key32 phone_key{};
  phone_key.fill(0x5A);
  waiting.server_id = "móvil-ana 2";
  waiting.presented_static = phone_key;
  // The fingerprint is worked out from the key the phone presented, so the approval below has a
  // matching pair to work with.
  waiting.fingerprint = link::key_fingerprint(phone_key);
  set_pending_phone_for_test(waiting);
  EXPECT_EQ(call("/__approve?id=movilana2&fp=" + waiting.fingerprint), "{\"ok\":false,\"error\":\"ningún aparato espera con esa huella\"}");
  EXPECT_EQ(call("/__approve?id=m%C3%B3vil-ana%202&fp=" + waiting.fingerprint), "{\"ok\":true}");
  // A successful approval uses up the waiting phone.
  EXPECT_FALSE(pending_phone());
  set_pending_phone_for_test(std::nullopt);

  EXPECT_EQ(call("/haptics"), "{\"available\":false,\"reason\":\"sin mando adjunto\"}");
  EXPECT_EQ(call("/vibrate?motor=lm&pattern=pulse"), "{\"ok\":false,\"error\":\"sin salida háptica\"}");
  EXPECT_EQ(call("/rumble?lt=5"), "{\"ok\":false,\"error\":\"sin mando adjunto\"}");

  // A pad session that answers every request, and records the levels it was given.
  auto [tx, rx] = host::make_channel<HapticsRequest>();
  // With this sender in the slot the haptics calls find a pad session. It is taken out again at
  // the end, since the answers above are those of a bus without one.
  bus_->haptics_slot.set(tx);
  std::promise<std::array<std::uint8_t, 4>> levels;
  std::thread session([rx = std::move(rx), &levels]() mutable {
    // The three requests are one rumble and two vibrations. "/haptics" sends none, since it just
    // tells whether a session is there; a wrong count would leave the join below waiting.
    for (int handled = 0; handled < 3;) {
      // Does not block: an empty channel gives nothing, and the loop sleeps 2 ms before it looks
      // again.
      auto request = rx.try_receive();
      if (!request) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      ++handled;
      if (request->kind == HapticsRequest::Levels) {
        levels.set_value(request->levels);
        (void)std::move(request->reply).send(std::string("hecho"));
      } else if (request->pattern == "none") {
        // Dropped unanswered.
      } else {
        (void)std::move(request->reply).send(std::unexpected(std::string("motor ocupado")));
      }
    }
  });
  EXPECT_EQ(call("/haptics"), "{\"available\":true,\"via\":\"puente\"}");
  EXPECT_EQ(call("/rumble?lt=250&rt=-5&lm=50"), "{\"ok\":true}");
  // 250 is limited to 100, "-5" arrives as 5, and the fourth level, which was not sent, is 0. The
  // future also waits until the session has stored the levels.
  EXPECT_EQ(levels.get_future().get(), (std::array<std::uint8_t, 4>{100, 5, 50, 0}));
  EXPECT_EQ(call("/vibrate?motor=lm&pattern=pulse"), "{\"ok\":false,\"error\":\"motor ocupado\"}");
  // The session dropped this request with its reply, and the page is told that no answer came
  // instead of waiting for one.
  EXPECT_EQ(call("/vibrate?motor=lm&pattern=none"), "{\"ok\":false,\"error\":\"sin respuesta del puente\"}");
  session.join();
  bus_->haptics_slot.set(std::nullopt);
}

TEST_F(BridgeCallsTest, the_pinned_phone_list_is_made_on_first_use) {
  // Removed so that the list must be created by the call below, whatever earlier tests left.
  std::filesystem::remove(link::link_store_path());
  EXPECT_EQ(call("/__peers"), "{\"peers\":[]}");
  EXPECT_TRUE(std::filesystem::exists(link::link_store_path()));
  // Forgetting a phone that is not in the list counts as done.
  EXPECT_EQ(call("/__peers/forget?id=nobody"), "{\"ok\":true}");
}

TEST_F(BridgeCallsTest, uistate_goes_to_the_phone_link_when_one_is_up) {
  // No one listens in the slot yet, so the line has nowhere to go.
  EXPECT_EQ(call("/uistate?s=panel"), "{\"ok\":false}");
  auto [tx, rx] = host::make_channel<PanelLine>();
  panel_line_slot().set(tx);
  const std::string long_text(600, 'v');
  // The control character is dropped before the limit is applied, so it takes none of the 512
  // places and the line is 512 letters.
  EXPECT_EQ(call("/uistate?s=%01" + long_text), "{\"ok\":true}");
  const auto line = rx.try_receive();
  ASSERT_TRUE(line && std::holds_alternative<PanelLineLocal>(*line));
  EXPECT_EQ(std::get<PanelLineLocal>(*line).text, std::string(512, 'v'));
  // The slot belongs to the process; a sender left in it would change the first answer of this
  // test if it were run again.
  panel_line_slot().set(std::nullopt);
}

#ifndef _WIN32
// The simulated PC's sound outputs, screens and adapter, as the host's choice lists show them.
TEST_F(BridgeCallsTest, device_lists_of_the_simulated_pc) {
  auto& pc = audio::sim::sim_audio_pc();
  {
    // The simulated PC is shared with the threads that play sound, so it is changed under its
    // mutex.
    std::lock_guard lock(pc.mutex);
    pc.reset();
    pc.endpoints.push_back(audio::sim::tone_endpoint("{out-1}", "Altavoces \"sala\"", 6));
    auto broken = audio::sim::tone_endpoint("{out-2}", "HDMI", 2);
    // An output whose format cannot be read stays in the list with 0 channels.
    broken.mix_format_fails = true;
    pc.endpoints.push_back(broken);
    pc.defaults[audio::Direction::Render] = "{out-1}";
  }
  EXPECT_EQ(parse(call("/__host/audio-devices")),
            parse(R"({"devices":[{"id":"{out-1}","name":"Altavoces \"sala\"","default":true,"channels":6},)"
                  R"({"id":"{out-2}","name":"HDMI","default":false,"channels":0}]})"));
  // No output is chosen in the settings, so the count is that of the default one.
  EXPECT_EQ(call("/__host/speakers"), "{\"channels\":6}");
  {
    std::lock_guard lock(pc.mutex);
    pc.reset();
  }

  host::sim::set_display_pc(host::sim::pc_with_monitors(
      {{"Monitor A", host::sim::sim_mode(2560, 1440, 144), {}, false}, {"Monitor B", host::sim::sim_mode(1920, 1080, 60), {}, false}},
      true));
  const auto displays = parse(call("/__host/displays"));
  ASSERT_EQ(displays["displays"].size(), 2u) << displays;
  EXPECT_EQ(displays["displays"][0]["primary"], true);
  EXPECT_EQ(displays["displays"][0]["width"], 2560);
  EXPECT_EQ(displays["displays"][0]["refresh"], 144);
  EXPECT_EQ(displays["displays"][1]["primary"], false);
  // Screens that are switched off are listed apart, with two fields each. The loop also accepts an
  // empty list.
  for (const auto& off : displays["off"]) EXPECT_TRUE(off.contains("device") && off.size() == 2u);
  EXPECT_EQ(call("/__host/gpus"), "{\"gpus\":[{\"name\":\"Simulated GPU\",\"outputs\":1}]}");
}

// The stage on the simulated PC's default output: started, paused, moved, stopped.
TEST_F(BridgeCallsTest, a_stage_plays_until_stopped_and_takes_its_operations) {
  auto& pc = audio::sim::sim_audio_pc();
  {
    std::lock_guard lock(pc.mutex);
    pc.reset();
    pc.endpoints.push_back(audio::sim::tone_endpoint("{out-1}", "Altavoces", 2));
    pc.defaults[audio::Direction::Render] = "{out-1}";
  }
  // The start answers once the stage's thread is running and the stage is in its slot, so the
  // operations below find it at once.
  EXPECT_EQ(call("/__host/stage?op=start&src=sweep&gain=0.6"), "{\"ok\":true,\"paused\":false}");
  EXPECT_EQ(call("/__host/stage?op=pause&v=1"), "{\"ok\":true,\"paused\":true}");
  EXPECT_EQ(call("/__host/stage?op=pause&v=1"), "{\"ok\":true,\"paused\":true}");
  // Without a value the call toggles: paused before, playing after. The two calls above with v=1
  // gave the same state both times.
  EXPECT_EQ(call("/__host/stage?op=pause"), "{\"ok\":true,\"paused\":false}");
  // The stage was playing, so treating NaN as absent toggles it to paused; a plain comparison with
  // 0.5 would have given false.
  EXPECT_EQ(call("/__host/stage?op=pause&v=nan"), "{\"ok\":true,\"paused\":true}") << "NaN counts as no value";
  // The stage was paused by the call before, so this shows that a rewind also resumes it.
  EXPECT_EQ(call("/__host/stage?op=rewind"), "{\"ok\":true,\"paused\":false}");
  // A move needs both coordinates; with y missing nothing is changed. Values out of range pass
  // below because they are clamped, while infinity is refused.
  EXPECT_EQ(call("/__host/stage?op=move&x=1.7"), "{\"ok\":false}");
  EXPECT_EQ(call("/__host/stage?op=move&x=1.7&y=-2"), "{\"ok\":true}");
  EXPECT_EQ(call("/__host/stage?op=move&x=inf&y=0"), "{\"ok\":false}");
  EXPECT_EQ(call("/__host/stage?op=gain&v=0.6"), "{\"ok\":true}");
  EXPECT_EQ(call("/__host/stage?op=point&v=fixed"), "{\"ok\":true}");
  const auto state = parse(call("/__host/stage?op=state"));
  // Whether it still plays is left open; the check is that the state answers for a stage that is
  // there.
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(call("/__host/stage?op=stop"), "{\"ok\":true}");
  // The stop took the stage out of its slot, so the answer is the one for no stage at all.
  EXPECT_EQ(call("/__host/stage?op=state"), "{\"ok\":true,\"playing\":false,\"paused\":false}");
  // One speaker, no session: played on this PC; a second one while it plays (the output's clock held
  // still) is refused with the reason's message key.
  platform::ManualSteadyClock held{std::chrono::seconds(10)};
  {
    std::lock_guard lock(pc.mutex);
    // The output now follows this clock, so the 200 ms tone cannot end until the test moves it on.
    // That makes the busy answer below certain and not a matter of timing.
    pc.clock = &held;
  }
  EXPECT_EQ(call("/__host/tone?ch=1&ms=200"), "{\"ok\":true,\"wire\":false}");
  EXPECT_EQ(call("/__host/tone?ch=0&ms=200"), "{\"ok\":false,\"error\":\"host.room.toneBusy\"}");
  // The tone's own clock is held: it moves on only as fast as this wait moves it.
  EXPECT_TRUE(qbtest::wait_until([&] {
    if (!audio::test_tone_playing()) return true;
    // Each poll moves the tone on by 50 ms, so a tone of 200 ms ends after a few polls.
    held.advance(50ms);
    return false;
  }));
  {
    std::lock_guard lock(pc.mutex);
    pc.reset();
  }
}
#endif

}  // namespace
}  // namespace quorblend::zq
