#pragma once
// The page's calls behind the UI server's route table, one family per source file. Each answers one
// request with a `UiReply`; the server writes the heads (and names the allowed origin).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "zq/bus/async.hpp"
#include "zq/bus/ui_bus.hpp"
#include "zq/ui/ui_server.hpp"

namespace quorblend::zq {

struct UiReply {
  enum class Kind {
    Json,         // 200, application/json
    NoContent,    // 204 with the allowed origin
    NoContentBare,  // 204 without any CORS field (the page's start beacon)
    Text,         // 200, text/plain
    Picture,      // 200 with `content_type` and `cache_control`, no Connection field
    NotFound,     // 404, empty
  };
  Kind kind = Kind::Json;
  std::string body;
  std::string content_type;
  std::string_view cache_control;

  static UiReply json(std::string body) { return {Kind::Json, std::move(body), {}, {}}; }
};

struct UiCall {
  UiBus& bus;
  UiRoute route;
  std::string_view target;
  std::string_view query;
  std::uint16_t local_port = 0;
  const std::shared_ptr<BlockingPool>& pool;
};

// Counters the technical report shows; changed by atomic adds only, never reset.
struct PageCounters {
  std::atomic<std::uint64_t> init{0};
  std::atomic<std::uint64_t> page{0};
  std::atomic<std::uint64_t> appjs_requested{0};
  std::atomic<std::int64_t> open_streams{0};
};
PageCounters& page_counters();

// Runs `fn` on the blocking pool (inline without one, as in tests of the routes alone).
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(const std::shared_ptr<BlockingPool>& pool, F fn) {
  if (pool) co_return co_await pool->run(std::move(fn));
  co_return fn();
}

inline std::string ok_json(bool ok) { return ok ? "{\"ok\":true}" : "{\"ok\":false}"; }
std::string error_json(std::string_view text);  // {"ok":false,"error":"<text>"}

asio::awaitable<UiReply> settings_call(UiCall call);
asio::awaitable<UiReply> link_call(UiCall call);
asio::awaitable<UiReply> pc_call(UiCall call);
asio::awaitable<UiReply> apps_call(UiCall call);
asio::awaitable<UiReply> library_call(UiCall call);
asio::awaitable<UiReply> stage_call(UiCall call);

}  // namespace quorblend::zq
