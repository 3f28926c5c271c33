// The page's calls about the settings, the dashboard's panel for the phone, and the page's own health
// signals with the technical report built from them.
#include <limits>
#include <mutex>

#include "platform/guarded.hpp"
#include "stream_host/state/host_shared.hpp"
#include "ui_calls.hpp"
#include "zq/core/config.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "zq/bus/slots.hpp"
#include "zq/core/text.hpp"
#include "zq/ui/ui_apps.hpp"
#include "zq/ui/ui_query.hpp"
#include "zq/core/ui_settings.hpp"

namespace quorblend::zq {
namespace {

constexpr std::size_t kPageEventBytes = 4096;
constexpr std::size_t kUiStateChars = 512;
constexpr std::size_t kJsErrorChars = 400;

// What the web view's start-up script reported, one entry per line, oldest first.
platform::Guarded<std::string>& page_event_text() {
  static platform::Guarded<std::string> text;
  return text;
}

std::string decoded_value(std::string_view query, std::string_view prefix) {
  const auto raw = query_piece_value(query, prefix);
  return raw ? percent_decode(*raw) : std::string();
}

// The byte offset of the first character that starts at or after byte `n`.
std::size_t char_boundary_at_or_after(std::string_view text, std::size_t n) {
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return std::min(n, text.size());
}

// The query without its "token=" pieces: the page's beacons carry the token, which the report that
// shows their queries must not.
std::string without_token(std::string_view query) {
  std::string out;
  const std::string prefix = std::string(kUiTokenParameter) + "=";
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.starts_with(prefix)) {
      if (!out.empty()) out += '&';
      out += piece;
    }
    start = end + 1;
  }
  return out;
}

void record_page_event(std::string_view entry) {
  auto text = page_event_text().lock();
  if (text.poisoned()) return;
  *text += entry;
  *text += '\n';
  if (text->size() > kPageEventBytes) {
    const std::size_t cut = char_boundary_at_or_after(*text, text->size() - kPageEventBytes);
    text->erase(0, cut);
  }
}

std::string technical_report() {
  std::string events;
  if (auto copy = page_event_text().copy()) events = *copy;
  std::string log;
  for (const std::string& line : log_tail().lines()) {
    if (!log.empty()) log += '\n';
    log += line;
  }
  PageCounters& c = page_counters();
  return "init=" + std::to_string(c.init.load()) + " page=" + std::to_string(c.page.load()) +
         " appjs_pedido=" + std::to_string(c.appjs_requested.load()) +
         " clientes_stream=" + std::to_string(c.open_streams.load()) + "\n--- eventos ---\n" + events +
         "--- puente ---\n" + log + "\n";
}

std::shared_ptr<const PhoneLinkCalls> link_calls_of(UiBus& bus) { return bus.link_calls.copy().value_or(nullptr); }

struct SetOutcome {
  bool accepted = false;
  std::string_view refusal;  // the message key of a refused change
  UserConfig config;
};

// The follow-up of an accepted change: the part of the program that uses the setting learns of it.
void follow_setting(UiBus& bus, std::string_view key, const UserConfig& config) {
  HostControl& control = *bus.host;
  if (key == "server") {
    if (auto calls = link_calls_of(bus); calls && calls->choose_device) {
      calls->choose_device(config.server);
    } else {
      change_server_address(config.server);
    }
  } else if (key == "language") {
    if (auto handle = control.running_host.current()) apply_host_language(*handle->shared, config.language);
  } else if (key == "host_enabled") {
    control.enabled.store(config.host_enabled);
    control.wake.signal();
  } else if (key.starts_with("host_")) {
    control.restart_requested.store(true);
    control.wake.signal();
  }
}

}  // namespace

PageCounters& page_counters() {
  static PageCounters counters;
  return counters;
}

std::string error_json(std::string_view text) { return "{\"ok\":false,\"error\":" + json_quote(text) + "}"; }

asio::awaitable<UiReply> settings_call(UiCall call) {
  switch (call.route) {
    case UiRoute::Config: {
      auto read = [] { return settings_json(load_user_config()); };
      co_return UiReply::json(co_await on_blocking_pool(call.pool, std::move(read)));
    }
    case UiRoute::ConfigSet: {
      const std::string key = decoded_value(call.query, "key=");
      // The value's own bytes: what is not UTF-8 is refused by the setting's check, not stored repaired.
      const auto raw_value = query_piece_value(call.query, "value=");
      const std::string value = raw_value ? percent_decode_bytes(*raw_value) : std::string();
      auto change = [&key, &value] {
        SetOutcome out;
        // A failed write is not reported: the page sees the change it asked for, the follow-up runs.
        out.config = update_user_config([&](UserConfig& c) {
          const auto applied = try_ui_setting(c, key, value);
          if (!applied) out.refusal = applied.error();
          return out.accepted = applied.has_value();
        }).config;
        return out;
      };
      const SetOutcome outcome = co_await on_blocking_pool(call.pool, std::move(change));
      if (outcome.accepted) follow_setting(call.bus, key, outcome.config);
      if (outcome.accepted && key == "start_with_windows") {
        // Windows follows through reg.exe, which is waited for: on the blocking pool, never on a runtime
        // worker. The job refers to the frame's own values.
        const auto hook = autostart_hook_slot().current();
        const bool on = outcome.config.start_with_windows;
        if (hook && *hook) {
          auto follow = [&hook, on] { return (*hook)(on); };
          (void)co_await on_blocking_pool(call.pool, std::move(follow));
        }
      }
      const std::string error = outcome.accepted ? std::string() : ",\"error\":" + json_quote(outcome.refusal);
      co_return UiReply::json(std::string("{\"ok\":") + (outcome.accepted ? "true" : "false") + error +
                              ",\"config\":" + settings_json(outcome.config) + "}");
    }
    case UiRoute::UiState: {
      const std::string line = strip_control_chars(decoded_value(call.query, "s="), kUiStateChars);
      // The page's panel state goes where the pad session's vibration settings task listens.
      co_return UiReply::json(ok_json(send_link_line(panel_line_slot(), PanelLineLocal{line})));
    }
    case UiRoute::JsErr: {
      // Control characters go first, so a script error cannot forge lines of the log.
      const std::string message = strip_control_chars(decoded_value(call.query, "msg="), kJsErrorChars);
      if (!message.empty()) log_message("interfaz: ERROR de JavaScript — " + message);
      co_return UiReply::json(ok_json(true));
    }
    case UiRoute::JsOk:
      if (call.target.find("init") != std::string_view::npos) {
        page_counters().init.fetch_add(1);
      } else {
        page_counters().page.fetch_add(1);
      }
      co_return UiReply{UiReply::Kind::NoContentBare, {}, {}, {}};
    case UiRoute::Err: {
      if (call.target.find('?') != std::string_view::npos) {
        // The token is how the beacon got in; without it, a bare "?token=" is a target without a query.
        const std::string query = without_token(call.query);
        if (query.starts_with("init=")) {
          page_counters().init.fetch_add(1);
        } else if (!query.empty()) {
          record_page_event(query);
        }
      }
      co_return UiReply{UiReply::Kind::NoContent, {}, {}, {}};
    }
    case UiRoute::Diag:
      co_return UiReply{UiReply::Kind::Text, technical_report(), {}, {}};
    default:
      co_return UiReply::json(ok_json(false));
  }
}

}  // namespace quorblend::zq
