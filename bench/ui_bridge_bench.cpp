// The UI bridge's hot paths: "pad" events at the pad's report rate through the hub to the open pages,
// the host snapshot the loop rebuilds on every change, and one page call over loopback.

#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/environment.hpp"
#include "zq/core/config.hpp"
#include "zq/ui/page.hpp"
#include "zq/bus/ui_bus.hpp"
#include "zq/ui/ui_server.hpp"
#include "zq/core/ui_settings.hpp"

#include <cstring>
#include <filesystem>

namespace {

namespace asio = boost::asio;
using quorblend::zq::UiBroadcast;
using quorblend::zq::UiEvent;

const std::string kPadBody =
    "{\"mode\":\"xinput\",\"lx\":0.125,\"ly\":-0.500,\"rx\":0.000,\"ry\":0.000,\"lt\":0.000,\"rt\":1.000,"
    "\"battery\":80,\"pressed\":[\"a\"],\"n\":123456,\"hb\":1,\"buttons\":4096,\"raw\":\"00\",\"hex\":\"00\"}";

// One send and its receipt by each of `subscribers` pages.
void BM_HubSendToPages(benchmark::State& state) {
  asio::io_context io;
  UiBroadcast hub;
  std::vector<UiBroadcast::Subscription> pages;
  for (int i = 0; i < state.range(0); ++i) pages.push_back(hub.subscribe(io.get_executor()));
  for (auto _ : state) {
    hub.send(UiEvent{"pad", kPadBody});
    for (auto& page : pages) {
      auto got = asio::co_spawn(io, page.receive(), asio::use_future);
      io.restart();
      io.run();
      benchmark::DoNotOptimize(got.get());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HubSendToPages)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

// The page as the server builds it per request (it keeps no copy), beside a plain copy of the finished
// page as the anchor: what the five passes of search and replace cost over moving the bytes once.
void BM_BuildPage(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = quorblend::zq::build_page(7580, "00112233445566778899aabbccddeeff");
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildPage);

void BM_CopyFinishedPage(benchmark::State& state) {
  const std::string page = quorblend::zq::build_page(7580, "00112233445566778899aabbccddeeff");
  for (auto _ : state) {
    std::string copy(page.size(), '\0');
    std::memcpy(copy.data(), page.data(), page.size());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_CopyFinishedPage);

void BM_ScriptBundle(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string bundle = quorblend::zq::build_script_bundle(7580);
    bytes = bundle.size();
    benchmark::DoNotOptimize(bundle);
  }
  state.counters["bundle_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScriptBundle);

// config.ini in a folder of the benchmark's own.
void use_own_app_data() {
  static const bool done = [] {
    const auto dir = std::filesystem::temp_directory_path() / "qb-ui-bridge-bench";
    std::filesystem::create_directories(dir);
    quorblend::platform::set_env_var("LOCALAPPDATA", dir.string());
    return true;
  }();
  (void)done;
}

// What "/config/set" does with the file (the one serialised update: read, change, write whole), beside
// the read alone that "/config" does as the anchor.
void BM_ConfigReadModifyWrite(benchmark::State& state) {
  use_own_app_data();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(quorblend::zq::update_user_config(
        [flip](quorblend::zq::UserConfig& c) { return quorblend::zq::apply_ui_setting(c, "notifications", flip ? "1" : "0"); }));
  }
}
BENCHMARK(BM_ConfigReadModifyWrite);

void BM_ConfigRead(benchmark::State& state) {
  use_own_app_data();
  for (auto _ : state) benchmark::DoNotOptimize(quorblend::zq::settings_json(quorblend::zq::load_user_config()));
}
BENCHMARK(BM_ConfigRead);

// A send with no page open (the common case while the window is hidden).
void BM_HubSendNobody(benchmark::State& state) {
  UiBroadcast hub;
  for (auto _ : state) benchmark::DoNotOptimize(hub.send(UiEvent{"pad", kPadBody}));
}
BENCHMARK(BM_HubSendNobody);

void BM_HostSnapshotJson(benchmark::State& state) {
  quorblend::zq::HostView view;
  view.on = true;
  view.address = "192.168.1.10:7577";
  view.hostname = "Sala de juegos";
  view.clients = 3;
  quorblend::zq::HostView::Session s;
  s.client = "Tableta";
  s.phase = "streaming";
  s.codec = "HEVC";
  s.first_frame_ms = 180;
  view.session = s;
  for (auto _ : state) benchmark::DoNotOptimize(quorblend::zq::host_snapshot_json(view));
}
BENCHMARK(BM_HostSnapshotJson);

// One call over loopback: connect, head, caller checks, reply, close. "/__host" is the anchor for the
// page itself and for "/app.js".
void BM_HostStateCall(benchmark::State& state) {
  static const char* const kTargets[] = {"/__host", "/", "/app.js"};
  asio::io_context server_io;
  auto guard = asio::make_work_guard(server_io);
  std::thread runner([&] { server_io.run(); });
  auto bus = std::make_shared<quorblend::zq::UiBus>(server_io.get_executor(), true);
  quorblend::zq::publish_host_event(*bus, "{\"on\":false}");
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  quorblend::zq::UiServerOptions options;
  options.port = port;
  options.token = quorblend::zq::new_ui_token();
  const std::string request = std::string("GET ") + kTargets[state.range(0)] + "?token=" + options.token +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  auto server = quorblend::zq::TaskHandle::spawn(server_io.get_executor(),
                                                 quorblend::zq::serve_ui(bus, std::move(acceptor), std::move(options)));
  asio::io_context io;
  for (auto _ : state) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    benchmark::DoNotOptimize(reply);
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
  }
  server.cancel();
  guard.reset();
  server_io.stop();
  runner.join();
}
BENCHMARK(BM_HostStateCall)->UseRealTime()->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
