// The pad session's vibration panel, kept in step with the phone's copy: local lines (the page, the
// pad-as-mouse mode, the keyboard check) and the phone's own lines with their answers.

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"
#include "zq/core/log.hpp"
#include "zq/core/text.hpp"
#include "zq/pads/link_pad_mouse.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;

// ---- The vibration panel, kept in step with the phone's copy -----------------------------------------

std::optional<std::string> line_value(std::string_view line, std::string_view key) {
  for (const auto& [k, v] : line_pairs(line)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Splits at each ";" and then at the first "=" of a part, so "a=1;b;c=x=y" gives (a, 1) and (c,
// x=y). Repeated keys are all kept, in line order; an empty line or a trailing ";" adds nothing.
std::vector<std::pair<std::string, std::string>> line_pairs(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    const std::size_t semi = line.find(';');
    const std::string_view part = line.substr(0, semi);
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      out.emplace_back(std::string(platform::trim(part.substr(0, eq))), std::string(platform::trim(part.substr(eq + 1))));
    }
    if (semi == std::string_view::npos) break;
    line.remove_prefix(semi + 1);
  }
  return out;
}

namespace {

// The PC's copy of the panel. Until a line changes it, line() gives
// "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge;pad.mouse=0".
struct PanelState {
  std::string motor = "lm", mode = "off", via = "bridge";
  bool available = true, pad_mouse = false;
  std::string line() const {
    return "vibration.motor=" + motor + ";vibration.mode=" + mode + ";vibration.available=" + (available ? "1" : "0") +
           ";vibration.via=" + via + ";pad.mouse=" + (pad_mouse ? "1" : "0");
  }
};

// Holds the lock send_tracked uses: a record slipped in between its correlation forecast and its
// write would take that sequence number. A failed send is dropped, and the caller carries on.
asio::awaitable<void> send_panel_line(PadSession& ps, const std::string& text) {
  co_await ps.link_lock.lock();
  AsyncGuard held(ps.link_lock);
  (void)co_await link::send_text_record(ps.link_writer, text, ps.token, 0);
}

// Only the value is quoted; the key goes in as it is, so it must need no JSON escaping.
void publish_action(UiBus& bus, std::string_view key, std::string_view value) {
  bus.events.send(UiEvent{"action", "{\"" + std::string(key) + "\":" + json_quote(value) + "}"});
}

// Unlike line_pairs, also finds a key that stands without "=", so both "sticks.reset" and
// "sticks.reset=1" count.
bool has_key(std::string_view line, std::string_view key) {
  while (true) {
    const std::size_t semi = line.find(';');
    std::string_view part = line.substr(0, semi);
    if (platform::trim(part.substr(0, part.find('='))) == key) return true;
    if (semi == std::string_view::npos) return false;
    line.remove_prefix(semi + 1);
  }
}

}  // namespace

asio::awaitable<void> vibration_settings_task(PadSession& ps, host::Receiver<PanelLine> lines) {
  // Subscribed once, before any packet is sent, so no step's completion can come too early to be
  // seen.
  auto notices = ps.completions.subscribe();
  PanelState panel;
  std::uint8_t sequence = 0;
  co_await send_panel_line(ps, panel.line());
  for (;;) {
    auto [ec, line] = co_await lines.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !line) co_return;
    if (const auto* local = std::get_if<PanelLineLocal>(&*line)) {
      // Local values are taken unchecked, and a repeated key's last value wins; the phone's lines
      // below are held to fixed names and their first value counts.
      for (const auto& [k, v] : line_pairs(local->text)) {
        if (k == "vibration.motor") panel.motor = v;
        else if (k == "vibration.mode") panel.mode = v;
        else if (k == "vibration.via") panel.via = v;
        else if (k == "vibration.available") panel.available = v == "1";
        else if (k == "pad.mouse") panel.pad_mouse = v == "1";
      }
      co_await send_panel_line(ps, panel.line());
      continue;
    }
    const auto& from = std::get<PanelLineFromPhone>(*line);
    // One recognised action is enough: a good mode beside an unknown motor is answered without the
    // error.
    bool acted = false;
    if (auto motor = line_value(from.text, "vibration.motor"); motor && (*motor == "lt" || *motor == "lm" || *motor == "rm" || *motor == "rt")) {
      panel.motor = *motor;
      acted = true;
      publish_action(ps.bus, "motor", *motor);
    }
    if (auto mode = line_value(from.text, "vibration.mode"); mode && (*mode == "off" || *mode == "trig" || *mode == "main")) {
      panel.mode = *mode;
      acted = true;
      publish_action(ps.bus, "mode", *mode);
    }
    if (has_key(from.text, "sticks.reset")) {
      acted = true;
      ps.bus.events.send(UiEvent{"action", "{\"reset\":true}"});
    }
    if (auto asked = line_value(from.text, "vibration.pattern")) {
      static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
          {"strong", "fuerte"}, {"burst", "rafaga"}, {"pulse", "pulso"}, {"soft", "suave"}};
      std::string_view name;
      for (const auto& [phone, ours] : kNames) {
        if (*asked == phone) name = ours;
      }
      if (!name.empty()) {
        acted = true;
        publish_action(ps.bus, "pattern", name);
        // Falls back to "lm", since a local line may have set a motor name that is not in the
        // table.
        const Motor* motor = &kMotors[2];
        for (const auto& m : kMotors) {
          if (m.name == panel.motor) motor = &m;
        }
        // Dereferenced unchecked, so pattern_steps must know every name on the right of kNames.
        auto steps = *pattern_steps(name);
        // A closing step at level 0 stops the motor; a pattern of three steps thus gets up to four
        // answers, numbered from 1.
        steps.push_back({0, 0});
        for (std::size_t i = 0; i < steps.size(); ++i) {
          std::array<std::uint8_t, 4> levels{};
          // With "rt" the level goes in slot 1 and the mask is 0x04; the other three levels stay
          // 0.
          levels[motor->level] = steps[i].first;
          // Played inside this loop, so further panel lines wait in the channel until the pattern
          // ends. The sequence number runs on from one pattern to the next.
          const std::int32_t status =
              co_await play_step(ps, notices, motor->mask, levels, std::chrono::seconds(2), nullptr, &sequence);
          const bool stop = i + 1 == steps.size();
          // A failed step is also marked as the last, because the loop ends there.
          co_await send_haptic_result(ps, from.request, status, levels, static_cast<std::uint8_t>(i + 1), status != 0 || stop);
          if (status != 0) break;
          if (steps[i].second > 0) co_await sleep_ms(steps[i].second);
        }
      }
    }
    // Built after the actions, so it carries the values just set, and it follows a pattern's step
    // answers.
    std::string answer_line = panel.line();
    if (!acted) answer_line += ";error=unknown-action";
    co_await send_panel_line(ps, answer_line);
  }
}

}  // namespace quorblend::zq
