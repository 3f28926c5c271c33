#pragma once
// The session runtime on a thread of its own, for the session tests: its command and event channels,
// the port report, the events seen so far and the waits for them, and one-shot RTSP requests to its
// listener. A fixture derives from it, fills the runtime's services and stops the runtime in its
// TearDown, before the services it handed over go away.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qbtest/wait.hpp"

#include "../rtsp_test_client.hpp"
#include "stream_host/transport/control_cipher.hpp"
#include "stream_host/session/session.hpp"

namespace quorblend::host::test {

// The control key of the tests' launches.
inline constexpr ControlKey kTestControlKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A launch by the paired client "client-1" from 127.0.0.1, of `app` at the given mode, sealed with the
// tests' control key, the PC's sound left playing.
inline LaunchRequest client_launch(const AppEntry& app, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  LaunchRequest r;
  r.uniqueid = "client-1";
  r.paired_id = "client-1";
  r.client_ip = boost::asio::ip::make_address("127.0.0.1");
  r.app_id = app.id;
  r.app = app;
  r.rikey = kTestControlKey;
  r.rikeyid = 11;
  r.width = width;
  r.height = height;
  r.fps = fps;
  r.local_audio_play_mode = true;
  return r;
}

class SessionHarness {
 public:
  SessionHarness() = default;
  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;
  virtual ~SessionHarness() { stop_runtime(); }

  // Runs session_run(args) with the harness's command and event channels and port report; with
  // `wait_ports`, true once the runtime reported its ports (within 5 s).
  bool start_runtime(SessionRunArgs args, bool wait_ports = true) {
    auto [ctx, crx] = make_channel<HostCommand>();
    auto [etx, erx] = make_channel<SessionEvent>();
    auto [rtx, rrx] = make_channel<PortReport>();
    commands = std::move(ctx);
    events = std::move(erx);
    args.port_report = std::move(rtx);
    args.commands = std::move(crx);
    args.events = std::move(etx);
    boost::asio::co_spawn(io, session_run(std::move(args)), [this](std::exception_ptr, std::expected<void, StreamError> r) {
      result = std::move(r);
      finished = true;
    });
    runner = std::thread([this] { io.run(); });
    if (!wait_ports) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = rrx.try_receive()) {
        ports = *r;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Asks the runtime to stop, waits for it (at most `limit`), then ends its thread.
  void stop_runtime(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!runner.joinable()) return;
    commands.send(host_command::Stop{});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    io.stop();
    runner.join();
  }

  void drain() {
    if (!events) return;
    while (auto e = events->try_receive()) seen.push_back(std::move(*e));
  }

  // The first event of the kind (that `pred` accepts) among all seen so far, waited for.
  template <class T>
  std::optional<T> wait_for(std::chrono::milliseconds limit = {}, std::function<bool(const T&)> pred = {}) {
    const auto deadline = std::chrono::steady_clock::now() + (limit.count() > 0 ? limit : wait_limit);
    std::size_t from = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      for (; from < seen.size(); ++from) {
        if (const T* t = std::get_if<T>(&seen[from]); t && (!pred || pred(*t))) return *t;
      }
      idle(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

  bool logged(std::string_view needle) {
    drain();
    return std::any_of(seen.begin(), seen.end(), [&](const SessionEvent& e) {
      const auto* l = std::get_if<session_event::Log>(&e);
      return l && l->text.find(needle) != std::string::npos;
    });
  }

  bool wait_log(std::string_view needle, std::chrono::milliseconds limit = {}) {
    const auto deadline = std::chrono::steady_clock::now() + (limit.count() > 0 ? limit : wait_limit);
    while (std::chrono::steady_clock::now() < deadline) {
      if (logged(needle)) return true;
      idle(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string rtsp(const std::string& method, const std::string& uri, const std::string& body = "") {
    std::string req = method + " " + uri + " RTSP/1.0\r\nCSeq: 1\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return rtsp_test::rtsp_exchange(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ports.rtsp), req);
  }

  static std::string header(const std::string& reply, const std::string& name) {
    const auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
  }

  boost::asio::io_context io;
  Sender<HostCommand> commands;
  std::optional<SessionEventReceiver> events;
  PortReport ports;
  std::thread runner;
  std::atomic<bool> finished{false};
  std::optional<std::expected<void, StreamError>> result;
  std::vector<SessionEvent> seen;
  // How long a wait lasts when the call gives no limit: only a guard against a hung run.
  std::chrono::milliseconds wait_limit{qbtest::kHangGuard};

 protected:
  // What a wait does between two looks at the events: sleeps; a fixture with a client to keep
  // alive serves it instead.
  virtual void idle(std::chrono::milliseconds for_ms) { std::this_thread::sleep_for(for_ms); }
};

}  // namespace quorblend::host::test
