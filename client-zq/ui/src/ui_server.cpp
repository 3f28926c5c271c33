/*
 * Serves the program's page and its calls over HTTP on the loopback address, one request per
 * connection. ui_server binds the port and hands the listener to serve_ui, which gives each
 * accepted socket a strand and a coroutine of its own. That coroutine reads the head, finds the
 * route, checks the caller and only then acts, either directly or through route_call. The
 * connections share the bus, the options and a table that limits how many are open. Event streams
 * stay open and relay what is published on the bus.
 */
#include "zq/ui/ui_server.hpp"
#include "zq/updater/updater.hpp"

#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/private_file.hpp"
#include "ui_calls.hpp"
#include "ui_host_calls.hpp"
#include "zq/ui/page.hpp"
#include "zq/core/log.hpp"
#include "zq/ui/ui_query.hpp"
#include "zq/core/ui_settings.hpp"
#include "zq/bus/slots.hpp"
#include "zq/core/text.hpp"

namespace quorblend::zq {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// "/stream" and "/stream?a=1" match the route "/stream", "/streams" does not.
bool exact_or_query(std::string_view target, std::string_view route) {
  return target == route || (target.starts_with(route) && target.size() > route.size() && target[route.size()] == '?');
}

// The comparison takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. An empty expected value matches nothing, and the lengths must
// agree because both buffers are read for the same count.
bool same_secret(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A status line and the header lines every answer carries: no other page may frame it, and nothing but
// the page loads anything from it.
std::string status_head(std::string_view status, std::string_view content_policy = kBareContentPolicy) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  out += security_header_lines(content_policy);
  return out;
}

// Names the one accepted origin instead of a wildcard. Vary tells caches that the answer depends
// on who asked. Without an Origin header there is nothing to add.
std::string cors_lines(const UiCallerVerdict& verdict) {
  if (!verdict.allow_origin) return {};
  return "Access-Control-Allow-Origin: " + *verdict.allow_origin + "\r\nVary: Origin\r\n";
}

std::string json_reply(const UiCallerVerdict& verdict, std::string_view body) {
  std::string out = status_head("200 OK") + "Content-Type: application/json\r\n";
  out += cors_lines(verdict);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// A 204 has no body, so no Content-Length is sent.
std::string preflight_reply(const UiCallerVerdict& verdict) {
  std::string out = status_head("204 No Content");
  out += cors_lines(verdict);
  out += "Access-Control-Allow-Methods: GET\r\nConnection: close\r\n\r\n";
  return out;
}

// The content policy is built for the port, so this must be the port the page was reached on.
std::string page_reply(std::string_view page, std::uint16_t ui_port) {
  std::string out = status_head("200 OK", page_content_policy(ui_port));
  out += "Content-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(page.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += page;
  return out;
}

// The length is written by hand: "forbidden" and its line break are 10 bytes. Change both
// together.
std::string forbidden_reply() {
  return status_head("403 Forbidden") +
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\nConnection: close\r\n\r\nforbidden\n";
}
// As above, with 12 bytes for "bad request" and its line break.
std::string bad_request_reply() {
  return status_head("400 Bad Request") +
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\nConnection: close\r\n\r\nbad request\n";
}

// Reports a failed write as false instead of throwing. The bytes are not copied, so the caller
// must keep them alive until the await returns.
asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The blank line ends the event. The data is written as one line, so it must hold no line break:
// the event stream format would read what follows as another field.
asio::awaitable<bool> write_sse_event(beast::tcp_stream& stream, std::string_view name, std::string_view data) {
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += data;
  frame += "\n\n";
  co_return co_await write_all(stream, frame);
}

// The kept bodies first, then every event, until the page goes away or the hub closes.
asio::awaitable<void> pump_ui_events(UiBus& bus, beast::tcp_stream& stream, UiBroadcast::Subscription& events) {
  const std::pair<std::string_view, platform::Guarded<std::optional<std::string>>*> kept[] = {
      {"info", &bus.last_info},     {"devices", &bus.last_devices}, {"meta", &bus.last_meta},
      {"status", &bus.last_status}, {"host", &bus.host->last_host},
  };
  for (const auto& [name, slot] : kept) {
    // A copy is sent, so the slot can be replaced while the write waits for a slow page. Slots
    // that are unset or empty are skipped.
    auto body = slot->copy();
    if (!body || !*body) continue;
    if (!co_await write_sse_event(stream, name, **body)) co_return;
  }
  for (;;) {
    // While nothing is published the coroutine rests here, so a page that has gone away is noticed
    // at the next write that fails.
    auto received = co_await events.receive();
    if (std::holds_alternative<UiBroadcast::Closed>(received)) co_return;
    if (auto* event = std::get_if<UiEvent>(&received)) {
      if (!co_await write_sse_event(stream, event->name, event->data)) co_return;
    }
    // A page that fell behind just goes on with the oldest event still held.
  }
}

asio::awaitable<void> serve_event_stream(std::shared_ptr<UiBus> bus, beast::tcp_stream& stream,
                                         const UiCallerVerdict& verdict) {
  std::string head = status_head("200 OK") + "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  head += cors_lines(verdict);
  head += "Connection: keep-alive\r\n\r\n";
  if (!co_await write_all(stream, head)) co_return;
  // Subscribed before the kept bodies are copied: an event published in between is waiting in the
  // subscription instead of being lost. The page may then see the same state twice.
  auto events = bus->events.subscribe(co_await asio::this_coro::executor);
  page_counters().open_streams.fetch_add(1);
  // Lowers the count however the stream ends, also when an exception leaves the coroutine.
  struct Lower {
    ~Lower() { page_counters().open_streams.fetch_sub(1); }
  } lower;
  co_await pump_ui_events(*bus, stream, events);
}

// Any local process may ask for the page, so it never carries the key.
std::string page_for(const UiServerOptions& options, std::uint16_t local_port) {
  if (options.page) return options.page(local_port);
  return build_page(local_port);
}

// Turns the answer of a call into the full HTTP text. The bare form of the empty answer leaves out
// the cross-origin lines, which the other empty answer carries.
std::string format_reply(const UiCallerVerdict& verdict, const UiReply& reply) {
  switch (reply.kind) {
    case UiReply::Kind::Json:
      return json_reply(verdict, reply.body);
    case UiReply::Kind::NoContent:
      return status_head("204 No Content") + cors_lines(verdict) + "Connection: close\r\n\r\n";
    case UiReply::Kind::NoContentBare:
      return status_head("204 No Content") + "Connection: close\r\n\r\n";
    case UiReply::Kind::Text:
      return status_head("200 OK") + "Content-Type: text/plain; charset=utf-8\r\n" + cors_lines(verdict) +
             "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    case UiReply::Kind::Picture:
      return status_head("200 OK") + "Content-Type: " + reply.content_type + "\r\nContent-Length: " +
             std::to_string(reply.body.size()) + "\r\nCache-Control: " + std::string(reply.cache_control) +
             "\r\n\r\n" + reply.body;
    case UiReply::Kind::NotFound:
      return status_head("404 Not Found") + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  }
  // Only a value outside the listed kinds gets here; it is answered as JSON.
  return json_reply(verdict, reply.body);
}

// Checks the text of the query, then passes the call to the group of handlers that owns the route.
// The call holds views into the target and a reference to the bus, so the caller must keep both
// until the reply is ready.
asio::awaitable<UiReply> route_call(UiBus& bus, UiRoute route, std::string_view target, std::uint16_t local_port,
                                    const std::shared_ptr<BlockingPool>& pool) {
  const UiCall call{bus, route, target, query_of(target), local_port, pool};
  // An outside caller's text is stored as sent or not at all: a call whose query does not decode to
  // UTF-8 is refused with the settings' own refusal, instead of going on with U+FFFD in its place and
  // answering that it worked. /config/set refuses it in its setting's check and answers with the
  // settings it kept.
  if (route != UiRoute::ConfigSet && !query_decodes_to_utf8(call.query)) {
    co_return UiReply::json(error_json(setting_refusal::kBadText));
  }
  switch (route) {
    case UiRoute::Links:
    case UiRoute::Link:
    case UiRoute::Select:
    case UiRoute::Haptics:
    case UiRoute::Vibrate:
    case UiRoute::Rumble:
    case UiRoute::Note:
    case UiRoute::Pair:
    case UiRoute::PhoneApprove:
    case UiRoute::Peers:
    case UiRoute::PeersForget:
      co_return co_await link_call(call);
    case UiRoute::Diag:
    case UiRoute::Config:
    case UiRoute::ConfigSet:
    case UiRoute::UiState:
    case UiRoute::JsErr:
    case UiRoute::JsOk:
    case UiRoute::Err:
      co_return co_await settings_call(call);
    case UiRoute::HostCommands:
    case UiRoute::HostAudioDevices:
    case UiRoute::HostDisplays:
    case UiRoute::HostGpus:
      co_return co_await pc_call(call);
    case UiRoute::HostSpeakers:
    case UiRoute::HostTone:
    case UiRoute::HostStage:
    case UiRoute::HostTags:
      co_return co_await stage_call(call);
    case UiRoute::HostApps:
    case UiRoute::HostAppsSave:
    case UiRoute::HostAppsRemove:
    case UiRoute::HostAppsGlobal:
    case UiRoute::HostAppsGlobalSave:
      co_return co_await apps_call(call);
    case UiRoute::HostLibrary:
    case UiRoute::HostLibrarySet:
    case UiRoute::HostLibraryHide:
    case UiRoute::HostLibraryArt:
    case UiRoute::HostCover:
      co_return co_await library_call(call);
    // What is left goes to the host calls, whose answer is already JSON text. A new route without
    // a case of its own ends up here.
    default:
      co_return UiReply::json(co_await host_call(bus, route, target, pool));
  }
}

// Serves one request from head to shutdown. The shared pointer keeps the stream alive for the
// whole coroutine, since the connection table holds only a weak one.
asio::awaitable<void> serve_ui_connection(std::shared_ptr<UiBus> bus, std::shared_ptr<beast::tcp_stream> owned,
                                          std::shared_ptr<const UiServerOptions> options,
                                          std::function<void()> on_head) {
  beast::tcp_stream& stream = *owned;
  boost::system::error_code ec;
  const auto local = stream.socket().local_endpoint(ec);
  if (ec) co_return;
  // The port the caller actually reached; the caller check and the page are built on it.
  const std::uint16_t local_port = local.port();

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kUiHeadLimitBytes));
  // Limits the wait for a complete head, so a silent caller does not hold a place in the table for
  // good.
  stream.expires_after(kUiHeadTimeLimit);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A caller that went quiet or away gets nothing; one that sent something unreadable is told so.
    if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
        ec != asio::error::connection_reset) {
      stream.expires_after(kUiHeadTimeLimit);
      co_await write_all(stream, bad_request_reply());
    }
    co_return;
  }
  // The head's deadline must be lifted, or it would cut off event streams and slow calls. From
  // on_head on, the connection counts as busy and is no longer closed to make room.
  stream.expires_never();
  on_head();

  const auto& req = parser.get();
  UiRequestHead head;
  head.target = std::string(req.target());
  // Every Host and Origin field is collected, because check_ui_caller refuses a request that
  // repeats either.
  for (const auto& field : req) {
    if (field.name() == http::field::host) head.hosts.emplace_back(field.value());
    if (field.name() == http::field::origin) head.origins.emplace_back(field.value());
  }
  const UiRoute route = route_ui_target(head.target);
  const UiCallerVerdict verdict = check_ui_caller(head, route, local_port, options->token);
  // Checked before the method and the route are acted on, so a preflight passes the same check,
  // token included.
  if (!verdict.allowed) {
    co_await write_all(stream, forbidden_reply());
    co_return;
  }

  // A preflight is answered as such: the route's action runs only for the request that follows it.
  if (req.method() == http::verb::options) {
    co_await write_all(stream, preflight_reply(verdict));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }

  switch (route) {
    case UiRoute::Page: {
      co_await write_all(stream, page_reply(page_for(*options, local_port), local_port));
      break;
    }
    case UiRoute::AppScript: {
      page_counters().appjs_requested.fetch_add(1);
      // The bundle is built anew for each request, with the port of this connection.
      const std::string bundle = build_script_bundle(local_port);
      std::string out = status_head("200 OK") + "Content-Type: application/javascript; charset=utf-8\r\nContent-Length: ";
      out += std::to_string(bundle.size());
      out += "\r\nConnection: close\r\n\r\n";
      out += bundle;
      co_await write_all(stream, out);
      break;
    }
    case UiRoute::Background: {
      const std::string_view picture = background_picture();
      std::string out = status_head("200 OK") + "Content-Type: image/jpeg\r\nCache-Control: max-age=86400\r\nContent-Length: ";
      out += std::to_string(picture.size());
      out += "\r\nConnection: close\r\n\r\n";
      out += picture;
      co_await write_all(stream, out);
      break;
    }
    case UiRoute::Stream:
      co_await serve_event_stream(bus, stream, verdict);
      break;
    case UiRoute::Activate:
      // Copied out of its slot and called outside the slot's lock.
      if (auto hook = window_hook_slot().current(); hook && *hook) (*hook)();
      co_await write_all(stream, json_reply(verdict, "{\"ok\":true}"));
      break;
    case UiRoute::Update: {
      // Installing asks the update service again and hashes the installer: never on a runtime worker.
      // The job refers to the frame's own values: GCC destroys a by-value capture in a co_await twice.
      auto executor = co_await asio::this_coro::executor;
      const std::string target = head.target;
      const auto blocking = options->blocking;
      std::string body;
      if (blocking) {
        // The references stay valid because this coroutine is suspended, with its locals intact,
        // until the job has finished.
        body = co_await blocking->run([&target, &executor, &blocking] { return update_call(target, executor, blocking); });
      } else {
        // Without a blocking pool the call runs right here and holds up this thread until it is
        // done.
        body = update_call(target, executor, blocking);
      }
      co_await write_all(stream, json_reply(verdict, body));
      break;
    }
    default: {
      const UiReply reply = co_await route_call(*bus, route, head.target, local_port, options->blocking);
      co_await write_all(stream, format_reply(verdict, reply));
      break;
    }
  }
  // Tells the peer that nothing more comes. The error is ignored, as the peer may already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// The open connections, oldest first, so a full table closes the oldest that has not yet sent its head.
class UiConnections {
 public:
  // The id, not the position, names a connection, since entries before it can vanish at any time.
  struct Entry {
    std::uint64_t id = 0;
    bool idle = true;  // no complete head yet
    std::function<void()> close;
  };

  // New entries go to the back, which keeps the table sorted by age. The returned id is never 0.
  std::uint64_t add(std::function<void()> close) {
    std::lock_guard lock(mutex_);
    entries_.push_back({next_id_, true, std::move(close)});
    return next_id_++;
  }
  // An id that is no longer in the table is ignored: the connection may have been closed for room
  // just before its head was complete.
  void busy(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e.id == id) e.idle = false;
    }
  }
  // Also called for connections that make_room has already taken out, and then does nothing.
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }
  // Makes room for one more under `cap`: closes the oldest idle connections. False when every open
  // connection is busy and the table is full.
  bool make_room(std::size_t cap) {
    std::vector<std::function<void()>> to_close;
    bool room = true;
    {
      std::lock_guard lock(mutex_);
      std::size_t open = entries_.size();
      for (auto it = entries_.begin(); open >= cap && it != entries_.end();) {
        if (!it->idle) {
          ++it;
          continue;
        }
        // The entry leaves the table at once, so the count is right for the newcomer even though
        // the socket itself closes a little later.
        to_close.push_back(std::move(it->close));
        it = entries_.erase(it);
        --open;
      }
      room = open < cap;
    }
    // The close functions run after the lock is released, so none of them can wait on this table's
    // own mutex.
    for (auto& close : to_close) close();
    return room;
  }

 private:
  // Connections run on different strands, perhaps on several threads, so each access to the
  // entries and the next id takes this lock.
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

void log_server_end(const boost::system::error_code& ec) {
  log_message("interfaz: el servidor local terminó: " + ec.message());
}

}  // namespace

// Gives 16 random bytes as 32 lowercase hex digits. These need no percent-encoding, which matters
// because check_ui_caller compares the token as it stands in the query.
std::string new_ui_token() {
  unsigned char bytes[16];
  // If the library's generator fails, every byte is drawn again from the system's random device.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: 0xAF becomes "af".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Takes the first rule that matches. "/__host/pin" passes by the rule for "/__host", which allows
// only a '?' after it, and reaches its own. Prefix rules also accept longer paths, so
// "/config/set" must stand before "/config".
UiRoute route_ui_target(std::string_view target) {
  struct Rule {
    std::string_view route;
    enum Match { Exact, ExactOrQuery, Prefix } match;
    UiRoute kind;
  };
  // A route that begins another one comes after it, so the longer one is tried first.
  static constexpr Rule kRules[] = {
      {"/app.js", Rule::Prefix, UiRoute::AppScript},
      {"/__bg", Rule::Exact, UiRoute::Background},
      // The page's event stream carries the token in its query, so "/stream" takes one.
      {"/stream", Rule::ExactOrQuery, UiRoute::Stream},
      {"/links", Rule::Prefix, UiRoute::Links},
      {"/link", Rule::Prefix, UiRoute::Link},
      {"/select", Rule::Prefix, UiRoute::Select},
      {"/haptics", Rule::Prefix, UiRoute::Haptics},
      {"/vibrate", Rule::Prefix, UiRoute::Vibrate},
      {"/rumble", Rule::Prefix, UiRoute::Rumble},
      {"/note", Rule::Prefix, UiRoute::Note},
      {"/__pair", Rule::Prefix, UiRoute::Pair},
      {"/__approve", Rule::Prefix, UiRoute::PhoneApprove},
      {"/__peers/forget", Rule::Prefix, UiRoute::PeersForget},
      {"/__peers", Rule::ExactOrQuery, UiRoute::Peers},
      {"/__activate", Rule::Exact, UiRoute::Activate},
      // The report needs the token, so it takes a query.
      {"/__diag", Rule::ExactOrQuery, UiRoute::Diag},
      {"/__update", Rule::ExactOrQuery, UiRoute::Update},
      {"/config/set", Rule::Prefix, UiRoute::ConfigSet},
      {"/config", Rule::Prefix, UiRoute::Config},
      {"/uistate", Rule::Prefix, UiRoute::UiState},
      {"/__jserr", Rule::Prefix, UiRoute::JsErr},
      {"/__jsok", Rule::Prefix, UiRoute::JsOk},
      {"/__err", Rule::Prefix, UiRoute::Err},
      {"/__host", Rule::ExactOrQuery, UiRoute::HostState},
      {"/__host/pin", Rule::ExactOrQuery, UiRoute::HostPin},
      {"/__host/clients", Rule::Prefix, UiRoute::HostClients},
      {"/__host/forget", Rule::Prefix, UiRoute::HostForget},
      {"/__host/cancel", Rule::Prefix, UiRoute::HostCancel},
      {"/__host/pending", Rule::Prefix, UiRoute::HostPending},
      {"/__host/decide", Rule::Prefix, UiRoute::HostDecide},
      {"/__host/trust", Rule::Prefix, UiRoute::HostTrust},
      {"/__host/perms", Rule::Prefix, UiRoute::HostPerms},
      {"/__host/commands", Rule::Prefix, UiRoute::HostCommands},
      {"/__host/audio-devices", Rule::Prefix, UiRoute::HostAudioDevices},
      {"/__host/displays", Rule::Prefix, UiRoute::HostDisplays},
      {"/__host/gpus", Rule::Prefix, UiRoute::HostGpus},
      {"/__host/speakers", Rule::Prefix, UiRoute::HostSpeakers},
      {"/__host/tone", Rule::Prefix, UiRoute::HostTone},
      {"/__host/stage", Rule::Prefix, UiRoute::HostStage},
      {"/__host/tags", Rule::Prefix, UiRoute::HostTags},
      {"/__host/apps/global/save", Rule::Prefix, UiRoute::HostAppsGlobalSave},
      {"/__host/apps/global", Rule::Prefix, UiRoute::HostAppsGlobal},
      {"/__host/apps/save", Rule::Prefix, UiRoute::HostAppsSave},
      {"/__host/apps/remove", Rule::Prefix, UiRoute::HostAppsRemove},
      {"/__host/apps", Rule::Prefix, UiRoute::HostApps},
      {"/__host/library/set", Rule::Prefix, UiRoute::HostLibrarySet},
      {"/__host/library/hide", Rule::Prefix, UiRoute::HostLibraryHide},
      {"/__host/library/art", Rule::Prefix, UiRoute::HostLibraryArt},
      {"/__host/library", Rule::Prefix, UiRoute::HostLibrary},
      {"/__host/cover", Rule::Prefix, UiRoute::HostCover},
  };
  for (const auto& rule : kRules) {
    const bool hit = rule.match == Rule::Exact    ? target == rule.route
                     : rule.match == Rule::Prefix ? target.starts_with(rule.route)
                                                  : exact_or_query(target, rule.route);
    if (hit) return rule.kind;
  }
  // A target without a rule gets the page, not an error. That includes "/__bg?x", because the
  // picture's rule is exact.
  return UiRoute::Page;
}

// Lists the routes that are open without a token, so a route added later needs one unless it is
// named here. Activate is open because activation_request sends none.
bool route_needs_token(UiRoute route) {
  return route != UiRoute::Page && route != UiRoute::AppScript && route != UiRoute::Background &&
         route != UiRoute::Activate;
}

// The verdict starts as refused and each early return leaves it so; only a request that passes
// every step is allowed. Host is checked first, then Origin, then the token.
UiCallerVerdict check_ui_caller(const UiRequestHead& head, UiRoute route, std::uint16_t local_port,
                                std::string_view token) {
  UiCallerVerdict verdict;
  const std::string port = std::to_string(local_port);
  // Host names this server, so a page of some other site that the browser was tricked into resolving to
  // 127.0.0.1 (DNS rebinding) is told apart by the name it still sends.
  if (head.hosts.size() != 1) return verdict;
  const std::string host = ascii_lower(head.hosts.front());
  // The port is part of the comparison, so a Host without one is refused. Lowercasing accepts
  // "LocalHost", as host names ignore case.
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return verdict;

  if (head.origins.size() > 1) return verdict;
  // A request without Origin goes on, since browsers omit it on plain navigation and local tools
  // need not send it. The token check still applies.
  if (head.origins.size() == 1) {
    const std::string& origin = head.origins.front();
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port && origin != kWebViewOrigin) {
      return verdict;
    }
    // Kept for the cross-origin lines of the reply. It can be set on a verdict that is refused
    // later; the refusal does not use it.
    verdict.allow_origin = origin;
  }

  if (route_needs_token(route)) {
    // The first token parameter decides; a second one is not tried.
    const auto given = query_piece_value(query_of(head.target), std::string(kUiTokenParameter) + "=");
    if (!given || !same_secret(*given, token)) return verdict;
  }
  verdict.allowed = true;
  return verdict;
}

// The Host line carries the port because check_ui_caller would refuse the request without it.
std::string activation_request(std::uint16_t port) {
  return "GET /__activate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

std::size_t ui_connection_cap(std::optional<std::size_t> file_limit) {
  if (!file_limit) return kUiMaxConnections;
  // A limit below the reserve gives 0 instead of wrapping round to a huge number, and the clamp
  // then raises it to the minimum.
  const std::size_t left = *file_limit > kUiFileReserve ? *file_limit - kUiFileReserve : 0;
  return std::clamp(left, kUiMinConnections, kUiMaxConnections);
}

// Accepts connections until the acceptor closes or the wait is cancelled. Options and table are
// shared, because connections may still be running after this loop has ended.
asio::awaitable<void> serve_ui(std::shared_ptr<UiBus> bus, tcp::acceptor acceptor, UiServerOptions options) {
  auto shared_options = std::make_shared<const UiServerOptions>(std::move(options));
  auto connections = std::make_shared<UiConnections>();
  const auto executor = co_await asio::this_coro::executor;
  // Failed accepts since the last one that worked: a full file table also keeps the log file from
  // opening, so the count is logged again once a connection (and so a file) can be had.
  std::uint64_t failed_accepts = 0;
  std::string last_failure;
  for (;;) {
    boost::system::error_code ec;
    // Each socket gets a strand of its own, so the handlers of one connection never overlap while
    // different connections can run side by side.
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(executor),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Cancellation is passed on as an exception, so the caller sees that the server was stopped
      // and did not end by itself.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (!acceptor.is_open()) {
        log_server_end(ec);
        co_return;
      }
      // Only the first failure of a row is logged; the later ones are just counted.
      if (failed_accepts++ == 0) {
        last_failure = ec.message();
        log_message("interfaz: no se pudo aceptar una conexión (" + last_failure + "); se sigue escuchando");
      }
      // Without this pause a lasting failure, such as a full file table, would make the loop spin.
      asio::steady_timer pause(executor, kUiAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      continue;
    }
    if (failed_accepts > 0) {
      log_message("interfaz: se vuelve a aceptar conexiones tras " + std::to_string(failed_accepts) +
                  " intentos fallidos (" + last_failure + ")");
      failed_accepts = 0;
    }
    // Room is made before the newcomer is added, so the table never grows past the cap.
    if (!connections->make_room(shared_options->max_connections)) {
      // Every open connection is serving a call or an event stream: the newcomer waits for none.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Taken before the socket is moved into the stream, as the moved-from socket should not be
    // asked.
    auto connection_executor = socket.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // The table holds a weak pointer, so it does not keep a finished connection's socket open.
    const std::uint64_t id = connections->add([connection_executor, weak = std::weak_ptr(stream)] {
      // Closed on the connection's own strand, where its reads run.
      asio::post(connection_executor, [weak] {
        if (auto s = weak.lock()) {
          boost::system::error_code ignored;
          s->socket().close(ignored);
        }
      });
    });
    // The completion handler runs after a normal end and after an exception alike, so the entry is
    // always removed. Both lambdas share ownership of the table, which therefore outlives every
    // connection.
    asio::co_spawn(connection_executor,
                   serve_ui_connection(bus, stream, shared_options, [connections, id] { connections->busy(id); }),
                   [connections, id](std::exception_ptr) {
                     // A connection ends quietly whatever happened to it.
                     connections->remove(id);
                   });
  }
}

// Opens the port, announces the address and then serves. If any step up to listening fails, it
// logs the reason and returns without printing an address or writing the token file.
asio::awaitable<void> ui_server(std::shared_ptr<UiBus> bus, UiServerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  // Bound to loopback only, so other machines cannot connect.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Windows lets a second listener take a port bound without exclusive use; the UI port decides which
  // copy of the program runs, so it must stay ours alone.
#ifdef _WIN32
  if (!ec) {
    using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    // Must be set before bind to have an effect. Each step here runs only if the one before it
    // worked, so ec keeps the first error.
    acceptor.set_option(exclusive(true), ec);
  }
#else
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log_server_end(ec);
    co_return;
  }
  // The address with its key, as the tray opens the browser: only who started the program sees it.
  std::printf("interfaz en %s\n", page_address(options.port, options.token).c_str());
  // Output to a pipe or file is buffered, so without the flush a reader might not see the address
  // while the server runs.
  std::fflush(stdout);
  // Written once the port is listening, so a tool that reads the new token can already connect. A
  // failure is logged and the server goes on.
  if (options.token_file) {
    if (auto written = platform::replace_private_file(*options.token_file, options.token); !written) {
      log_message("interfaz: no se pudo guardar la clave de acceso para herramientas locales (" +
                  platform::to_text(written.error()) + ")");
    }
  }
  // The options are moved last, after the port, token and file name have been used.
  co_await serve_ui(std::move(bus), std::move(acceptor), std::move(options));
}

}  // namespace quorblend::zq
