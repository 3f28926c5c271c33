#pragma once
// A shared host record with a real identity over a folder of its own, for the route tests: the
// receiving ends of its channels are kept for the test, and routes run to their end on a local
// io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "qbtest/temp_dir.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "control_test_support.hpp"

namespace qbtest {

namespace host = quorblend::host;

struct NvhttpHost {
  qbtest::TempDir dir;
  std::shared_ptr<host::HostShared> shared;
  std::optional<host::Receiver<host::PinRequest>> pin_requests;
  std::optional<host::Receiver<host::HostCommand>> host_commands;
  std::optional<host::Receiver<host::HostEvent>> host_events;
  host::NvhttpOptions options;

  explicit NvhttpHost(const std::function<void(host::HostConfig&)>& adjust = {}) {
    host::HostConfig config;
    config.hostname = "Sala";
    config.desktop_title = "Escritorio";
    config.local_ip = boost::asio::ip::make_address("192.168.1.20");
    config.mac = "aa:bb:cc:dd:ee:ff";
    config.qb_caps = 0x21;
    config.paired_path = dir.path() / "paired.json";
    config.apps_path = dir.path() / "apps.json";
    config.ipv6 = false;
    if (adjust) adjust(config);
    auto [pin_tx, pin_rx] = host::make_channel<host::PinRequest>();
    auto [cmd_tx, cmd_rx] = host::make_channel<host::HostCommand>();
    auto [event_tx, event_rx] = host::make_channel<host::HostEvent>();
    pin_requests = std::move(pin_rx);
    host_commands = std::move(cmd_rx);
    host_events = std::move(event_rx);
    // No session runtime answers the commands here, so a launch answer does not wait for an app start.
    options.launch_start_wait = std::chrono::milliseconds(0);
    host::HostIdentity identity = test_identity(0);
    identity.unique_id = "5D2E8C41-7A0B-93F6-C1D8-24E6A9B3F075";  // fixed, for the golden replies
    shared = host::host_shared_new(std::move(identity), std::move(config), std::move(pin_tx), std::move(cmd_tx));
    shared->host_events.lock()->emplace(std::move(event_tx));
  }

  // Stores a client as paired, optionally trusted.
  void pair(const std::string& uniqueid, const host::HostIdentity& client, bool trusted = false,
            std::string device_key = {}, std::string name = "Móvil") {
    {
      auto clients = shared->paired_clients.lock();
      const std::string key =
          host::upsert_paired_client(*clients, uniqueid, name, client.cert_der, device_key, 1'700'000'000);
      clients->by_unique_id[key].trusted = trusted;
    }
    host::save_paired_clients(*shared);
  }

  host::NvReply route(const std::optional<std::vector<std::uint8_t>>& cert, std::string_view target,
                      std::optional<std::string> client_ip = std::string("192.168.1.50")) {
    auto request = host::parse_http_request("GET " + std::string(target) + " HTTP/1.1");
    if (client_ip) request->client_ip = boost::asio::ip::make_address(*client_ip);
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, host::route_nvhttp_request(cert, shared, *request, options),
                                        boost::asio::use_future);
    io.run();
    return future.get();
  }

  std::vector<host::HostEvent> events() {
    std::vector<host::HostEvent> out;
    while (auto e = host_events->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (auto* n = std::get_if<host::host_event::Note>(&e)) out.push_back(n->text);
    }
    return out;
  }
};

inline std::optional<std::vector<std::uint8_t>> cert_of(const host::HostIdentity& id) { return id.cert_der; }

// The body of an XML reply as it goes out, without the prolog.
inline std::string xml_text(const host::NvReply& reply) {
  auto rendered = host::render_reply(reply);
  std::string text(rendered.body.begin(), rendered.body.end());
  const std::string prolog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  if (text.starts_with(prolog)) text.erase(0, prolog.size());
  return text;
}

inline std::uint16_t status_of(const host::NvReply& reply) {
  const auto* x = reply.xml();
  return x ? x->status_code : 0;
}

}  // namespace qbtest

namespace qbtest {

// A route running on another thread, for the pairing waits.
inline std::future<host::NvReply> start_route(IoThreads& io, NvhttpHost& h,
                                              const std::optional<std::vector<std::uint8_t>>& cert,
                                              std::string_view target,
                                              std::string client_ip = "192.168.1.50") {
  auto request = host::parse_http_request("GET " + std::string(target) + " HTTP/1.1");
  request->client_ip = boost::asio::ip::make_address(client_ip);
  return boost::asio::co_spawn(
      io.io(),
      [shared = h.shared, request = std::move(*request), cert, options = h.options]() -> boost::asio::awaitable<host::NvReply> {
        co_return co_await host::route_nvhttp_request(cert, shared, request, options);
      },
      boost::asio::use_future);
}

}  // namespace qbtest
