/*
 * Keeps a GipState up to date from either of two sources, raw GIP messages or a PadState, and
 * renders it as JSON or hex text. read_gip_message decodes by the type in the first byte and
 * returns whether anything worth showing changed, while update_gip_from_pad fills the same fields
 * without touching the raw bytes. The state has no lock here, so a caller that shares it between
 * threads must guard it.
 */
#include "stream_pads/gip_state.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/byte_order.hpp"

namespace quorblend::pads {
namespace {

// Indexed by bit number. The first two entries are null, so gip_button_names starts at bit 2;
// building a string_view from a null pointer would be undefined.
constexpr const char* kButtonNames[16] = {nullptr, nullptr, "menu", "view", "a",     "b",   "x",  "y",
                                          "up",    "down",  "left", "right", "lb",   "rb",  "l3", "r3"};

std::vector<std::uint8_t> head32(std::span<const std::uint8_t> m) {
  return {m.begin(), m.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(m.size(), 32))};
}

void append_axis(std::string& out, const char* key, double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\"%s\":%.3f,", key, value);
  out += buf;
}

std::string hex_pairs(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> gip_button_names(std::uint16_t buttons) {
  std::vector<std::string_view> names;
  for (int bit = 2; bit < 16; ++bit) {
    if (buttons & (1u << bit)) names.emplace_back(kButtonNames[bit]);
  }
  return names;
}

bool read_gip_message(GipState& s, std::span<const std::uint8_t> m) {
  // An empty message counts as type 0 and, like a known type that is too short, falls through to
  // the unrecognised messages at the end.
  const std::uint8_t type = m.empty() ? 0 : m[0];
  if (type == 0x02) {
    // An announcement also takes a live pad back to mode 1, and only the first in a row reports a
    // change.
    const bool changed = s.mode != 1;
    s.mode = 1;
    return changed;
  }
  if (type == 0x03 && m.size() > 4) {
    s.battery = static_cast<std::int8_t>(m[4] & 3);
    ++s.hb;
    return true;
  }
  if (type == 0x07 && m.size() > 4) {
    const bool guide = (m[4] & 1) != 0;
    const bool changed = guide != s.guide;
    s.guide = guide;
    return changed;
  }
  // The last axis ends at byte 17, so 18 bytes are required; the share bit in byte 18 is optional
  // and reads as released when absent.
  if (type == 0x20 && m.size() >= 18) {
    s.mode = 2;
    ++s.n;
    s.raw = head32(m);
    s.buttons = platform::get_le16(m, 4);
    s.left_trigger = platform::get_le16(m, 6);
    s.right_trigger = platform::get_le16(m, 8);
    s.lx = static_cast<std::int16_t>(platform::get_le16(m, 10));
    s.ly = static_cast<std::int16_t>(platform::get_le16(m, 12));
    s.rx = static_cast<std::int16_t>(platform::get_le16(m, 14));
    s.ry = static_cast<std::int16_t>(platform::get_le16(m, 16));
    s.share = m.size() > 18 && (m[18] & 1) != 0;
    return true;
  }
  // Only the latest unrecognised message is kept, up to 32 bytes, while the count covers them all.
  s.other = head32(m);
  ++s.others;
  return true;
}

std::uint16_t gip_buttons_from_pad(std::uint16_t b) {
  using namespace pad_button;
  std::uint16_t g = 0;
  const std::pair<std::uint16_t, std::uint16_t> map[] = {
      {kStart, gip_button::kMenu}, {kBack, gip_button::kView}, {kA, gip_button::kA},       {kB, gip_button::kB},
      {kX, gip_button::kX},        {kY, gip_button::kY},       {kUp, gip_button::kUp},     {kDown, gip_button::kDown},
      {kLeft, gip_button::kLeft},  {kRight, gip_button::kRight}, {kLb, gip_button::kLb},  {kRb, gip_button::kRb},
      {kL3, gip_button::kL3},      {kR3, gip_button::kR3}};
  // Bits without a pair are dropped. Guide and the touchpad click are among them, so
  // update_gip_from_pad carries those two as separate flags.
  for (const auto& [from, to] : map) {
    if (b & from) g |= to;
  }
  return g;
}

void update_gip_from_pad(GipState& s, const PadState& p) {
  s.mode = 2;
  ++s.n;
  s.buttons = gip_buttons_from_pad(p.buttons);
  // Widens 0..255 to 0..1023 with the fraction cut: 255 gives 1023 and 128 gives 513.
  s.left_trigger = static_cast<std::uint16_t>(p.left_trigger * 1023 / 255);
  s.right_trigger = static_cast<std::uint16_t>(p.right_trigger * 1023 / 255);
  s.lx = p.lx;
  s.ly = p.ly;
  s.rx = p.rx;
  s.ry = p.ry;
  s.share = (p.buttons & pad_button::kTouchpadClick) != 0;
  s.guide = (p.buttons & pad_button::kGuide) != 0;
}

// The comma depends on out being empty, so names must be gathered in a string of their own.
// Nothing is escaped, so a name must hold no quotes or backslashes.
void append_json_name(std::string& out, std::string_view name) {
  if (!out.empty()) out += ',';
  out += '"';
  out += name;
  out += '"';
}

std::string gip_state_json(const GipState& s) {
  static constexpr const char* kModes[] = {"mute", "announcing", "live"};
  // The clamp matters at -32768, which would otherwise come out slightly below -1.
  const auto axis = [](std::int16_t v) { return std::clamp(v / 32767.0, -1.0, 1.0); };
  const auto trigger = [](std::uint16_t v) { return std::min(v / 1023.0, 1.0); };
  std::string out = "{\"mode\":\"";
  // Limits the index to the last entry, so a mode above 2 also reads as live.
  out += kModes[std::min<std::uint8_t>(s.mode, 2)];
  out += "\",";
  append_axis(out, "lx", axis(s.lx));
  // Both y axes change sign here, so 32767 shows as -1.000; the "raw" array below keeps the stored
  // values.
  append_axis(out, "ly", -axis(s.ly));
  append_axis(out, "rx", axis(s.rx));
  append_axis(out, "ry", -axis(s.ry));
  append_axis(out, "lt", trigger(s.left_trigger));
  append_axis(out, "rt", trigger(s.right_trigger));
  out += "\"battery\":" + std::to_string(s.battery) + ",\"pressed\":[";
  std::string names;
  for (const std::string_view name : gip_button_names(s.buttons)) append_json_name(names, name);
  if (s.share) append_json_name(names, "share");
  if (s.guide) append_json_name(names, "guide");
  out += names + "],\"n\":" + std::to_string(s.n) + ",\"hb\":" + std::to_string(s.hb) +
         ",\"buttons\":" + std::to_string(s.buttons) + ",\"raw\":[" + std::to_string(s.lx) + "," + std::to_string(s.ly) +
         "," + std::to_string(s.rx) + "," + std::to_string(s.ry) + "," + std::to_string(s.left_trigger) + "," +
         std::to_string(s.right_trigger) + "],\"hex\":\"" + hex_pairs(s.raw) + "\"}";
  return out;
}

std::optional<std::string> gip_report_hex(const GipState& s) {
  if (s.other.empty()) return std::nullopt;
  return hex_pairs(s.other);
}

}  // namespace quorblend::pads
