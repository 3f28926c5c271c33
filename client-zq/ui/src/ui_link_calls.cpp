// The page's calls about the owner's phone and its pad: the known phones and the choice of one, the
// pad device, the vibration tester (through the link's pad session, else Windows' own game pad), the
// link's pairing code, the pinned phones, and a free note for the log.
#include <cstdio>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ui_calls.hpp"
#include "zq/runtime/runtime.hpp"
#include "zq/link/key_store.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/slots.hpp"
#include "zq/core/text.hpp"
#include "zq/ui/ui_query.hpp"

namespace quorblend::zq {
namespace {

constexpr std::size_t kNoteChars = 300;
using HapticsAnswer = std::expected<std::string, std::string>;

std::shared_ptr<const PhoneLinkCalls> link_calls_of(UiBus& bus) { return bus.link_calls.copy().value_or(nullptr); }

// Without the phone-link runtime: no phone is known, and the choice is what the slot holds.
std::string devices_reply(UiBus& bus) {
  if (auto calls = link_calls_of(bus); calls && calls->devices_json) return calls->devices_json();
  const DeviceChoice choice = current_device_choice();
  return std::string("{\"off\":") + (choice.kind == DeviceChoice::Kind::Off ? "true" : "false") +
         ",\"pinned\":" + (choice.kind == DeviceChoice::Kind::Address ? "true" : "false") + ",\"items\":[]}";
}

std::string decoded_piece(std::string_view query, std::string_view prefix) {
  const auto raw = query_piece_value(query, prefix);
  if (!raw) return {};
  return percent_decode(*raw);
}

// A dotted IPv4 address or a bracketed IPv6 address, a colon and a port.
bool is_ip_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return false;
  const std::string_view port = text.substr(colon + 1);
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    (void)asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
  }
  // Only digits and dots: the address reader would take other spellings the phone link cannot use.
  if (host.find_first_not_of("0123456789.") != std::string_view::npos) return false;
  (void)asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

std::string hex4(std::uint16_t v) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(v));
  return text;
}

// Sends one request to the pad session and waits for its answer.
// The outer failure is the session's ("el adjunto terminó", "sin respuesta del puente"), the inner one
// the pad's own answer.
asio::awaitable<std::expected<HapticsAnswer, std::string>> ask_pad_session(const HapticsSender& sender,
                                                                         std::string motor, std::string pattern,
                                                                         std::uint8_t kind,
                                                                         std::array<std::uint8_t, 4> levels) {
  auto [reply, answer] = host::make_one_shot<HapticsAnswer>();
  HapticsRequest request{std::move(motor), std::move(pattern), std::move(reply), kind, levels};
  if (!sender.send(std::move(request))) co_return std::unexpected(std::string("el adjunto terminó"));
  boost::system::error_code ec;
  auto got = co_await answer.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !got) co_return std::unexpected(std::string("sin respuesta del puente"));
  co_return std::move(*got);
}

// The Windows game-pad test, on the blocking pool; a job that fails gives its failure as the text.
asio::awaitable<std::optional<std::string>> windows_pad_test(const std::shared_ptr<BlockingPool>& pool,
                                                            std::shared_ptr<const GamepadTestHookSlot::Hook> hook,
                                                            std::string motor, std::string pattern) {
  try {
    // Named, not a temporary in the await: GCC 12 destroys such a temporary's captures twice.
    auto test = [hook, motor, pattern] { return (*hook)(motor, pattern); };
    co_return co_await on_blocking_pool(pool, std::move(test));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

}  // namespace

asio::awaitable<UiReply> link_call(UiCall call) {
  UiBus& bus = call.bus;
  const std::string_view q = call.query;
  switch (call.route) {
    case UiRoute::Links:
      co_return UiReply::json(devices_reply(bus));
    case UiRoute::Link: {
      auto calls = link_calls_of(bus);
      if (query_token(q, "off") == "1") {
        if (calls && calls->disconnect_by_user) calls->disconnect_by_user();
        co_return UiReply::json(devices_reply(bus));
      }
      const std::string addr = decoded_piece(q, "addr=");
      if (!is_ip_socket_address(addr)) co_return UiReply::json(error_json("dirección no válida"));
      if (calls && calls->choose_device) {
        calls->choose_device(addr);
      } else {
        change_server_address(addr);
      }
      co_return UiReply::json(devices_reply(bus));
    }
    case UiRoute::Select: {
      const auto vid = query_hex_u16(q, "vid");
      const auto pid = query_hex_u16(q, "pid");
      if (!vid || !pid) co_return UiReply::json(error_json("vid/pid no válidos"));
      if (auto calls = link_calls_of(bus); calls && calls->select_pad_device) calls->select_pad_device(*vid, *pid);
      log_message("interfaz: seleccionado el dispositivo " + hex4(*vid) + ":" + hex4(*pid));
      co_return UiReply::json(ok_json(true));
    }
    case UiRoute::Haptics: {
      if (bus.haptics_slot.clone()) co_return UiReply::json("{\"available\":true,\"via\":\"puente\"}");
      auto hook = gamepad_test_hook_slot().current();
      if (!hook || !*hook) co_return UiReply::json("{\"available\":false,\"reason\":\"sin mando adjunto\"}");
      const auto failure = co_await windows_pad_test(call.pool, hook, "probe", "");
      if (!failure) co_return UiReply::json("{\"available\":true,\"via\":\"windows\"}");
      co_return UiReply::json("{\"available\":false,\"reason\":" + json_quote(*failure) + "}");
    }
    case UiRoute::Vibrate: {
      const std::string motor = query_token(q, "motor");
      const std::string pattern = query_token(q, "pattern");
      if (auto sender = bus.haptics_slot.clone()) {
        const auto answer = co_await ask_pad_session(*sender, motor, pattern, HapticsRequest::Pattern, {});
        if (!answer) co_return UiReply::json(error_json(answer.error()));
        if (!*answer) co_return UiReply::json(error_json(answer->error()));
        co_return UiReply::json("{\"ok\":true,\"via\":\"puente\",\"info\":" + json_quote(**answer) + "}");
      }
      auto hook = gamepad_test_hook_slot().current();
      if (!hook || !*hook) co_return UiReply::json(error_json("sin salida háptica"));
      log_message("háptica (Windows): motor " + motor + ", patrón " + pattern);
      const auto failure = co_await windows_pad_test(call.pool, hook, motor, pattern);
      if (!failure) co_return UiReply::json("{\"ok\":true,\"via\":\"windows\"}");
      log_message("háptica (Windows): falló: " + *failure);
      co_return UiReply::json(error_json(*failure));
    }
    case UiRoute::Rumble: {
      auto sender = bus.haptics_slot.clone();
      if (!sender) co_return UiReply::json(error_json("sin mando adjunto"));
      const std::array<std::uint8_t, 4> levels = {
          static_cast<std::uint8_t>(query_percent(q, "lt")), static_cast<std::uint8_t>(query_percent(q, "rt")),
          static_cast<std::uint8_t>(query_percent(q, "lm")), static_cast<std::uint8_t>(query_percent(q, "rm"))};
      const auto answer = co_await ask_pad_session(*sender, {}, {}, HapticsRequest::Levels, levels);
      if (!answer) co_return UiReply::json(error_json(answer.error()));
      if (!*answer) co_return UiReply::json(error_json(answer->error()));
      co_return UiReply::json(ok_json(true));
    }
    case UiRoute::Note: {
      log_message("nota: " + strip_control_chars(decoded_piece(q, "t="), kNoteChars));
      co_return UiReply::json(ok_json(true));
    }
    case UiRoute::Pair: {
      const std::string code = query_token(q, "code");
      if (code.size() != kPairingCodeLength || code.find_first_not_of("0123456789") != std::string::npos) {
        co_return UiReply::json(error_json("6 dígitos"));
      }
      // The phone-link runtime takes it at its next pairing handshake.
      (void)set_pairing_code(pairing_code_slot(), code);
      publish_pairing_done(bus);
      co_return UiReply::json(ok_json(true));
    }
    case UiRoute::PhoneApprove: {
      // The owner approved the phone the page showed: exactly that id and that fingerprint are pinned.
      // The phone's id is its own text (dashes, spaces, any letters): compared whole, never trimmed to a token.
      const std::string id = query_text(q, "id");
      const std::string fingerprint = query_token(q, "fp");
      if (id.empty() || fingerprint.empty()) co_return UiReply::json(error_json("falta el aparato o su huella"));
      auto approve = [&bus, id, fingerprint] { return approve_phone(bus, id, fingerprint); };
      const bool approved = co_await on_blocking_pool(call.pool, std::move(approve));
      co_return UiReply::json(approved ? ok_json(true) : error_json("ningún aparato espera con esa huella"));
    }
    case UiRoute::Peers: {
      auto load = [handle = bus.link_store] {
        link::load_or_create_link_store(handle);
        std::lock_guard lock(handle->lock);
        std::string out = "{\"peers\":[";
        if (handle->store) {
          bool first = true;
          for (const auto& [id, peer] : handle->store->peers) {
            if (!first) out += ',';
            first = false;
            out += "{\"id\":" + json_quote(id) + ",\"label\":" + json_quote(peer.label) + "}";
          }
        }
        return out + "]}";
      };
      co_return UiReply::json(co_await on_blocking_pool(call.pool, std::move(load)));
    }
    case UiRoute::PeersForget: {
      auto forget = [handle = bus.link_store, id = query_token(q, "id")] {
        link::load_or_create_link_store(handle);
        std::lock_guard lock(handle->lock);
        const auto saved = link::forget_peer_if_loaded(handle->store ? &*handle->store : nullptr, id);
        return saved.value_or(false);
      };
      co_return UiReply::json(ok_json(co_await on_blocking_pool(call.pool, std::move(forget))));
    }
    default:
      co_return UiReply::json(ok_json(false));
  }
}

}  // namespace quorblend::zq
