/*
 * Reads and writes two settings: the rendezvous choice and a public address. Rendezvous text
 * becomes one of two keywords or a host with a port, and the formatter writes a parsed choice in a
 * form the parser reads back. A public address is tried as IPv4, then IPv6, then DNS name, and
 * comes out in one normal spelling. Text that fits no form gives nullopt.
 */
#include "platform/host_settings.hpp"

#include <vector>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "platform/text.hpp"

namespace quorblend::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives at least one part, and empty parts are kept: "a..b" yields an empty middle label, which
// valid_label then refuses. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A label of a host name: 1-63 ASCII letters, digits and '-', no '-' at either end.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

// A final dot leaves an empty last label and is refused here, while normalize_dns_name drops one
// first.
bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const auto label : split(host, '.')) {
    if (!valid_label(label)) return false;
  }
  return true;
}

// An optional '+' and decimal digits, 1-65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit, so value stays at or below 655359 and cannot wrap however long the
    // text is.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool in_v4(const std::array<std::uint8_t, 4>& a, std::uint8_t b0, std::uint8_t b1, int prefix) {
  const std::uint32_t addr = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

bool in_v4_24(const std::array<std::uint8_t, 4>& a, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  return a[0] == b0 && a[1] == b1 && a[2] == b2;
}

bool public_ipv4(const std::array<std::uint8_t, 4>& a) {
  if (a == std::array<std::uint8_t, 4>{0, 0, 0, 0} || a == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  if (in_v4(a, 10, 0, 8) || in_v4(a, 127, 0, 8) || in_v4(a, 169, 254, 16) || in_v4(a, 172, 16, 12) ||
      in_v4(a, 192, 168, 16) || in_v4(a, 224, 0, 4)) {
    return false;
  }
  // The three blocks reserved for documentation.
  if (in_v4_24(a, 192, 0, 2) || in_v4_24(a, 198, 51, 100) || in_v4_24(a, 203, 0, 113)) return false;
  return true;
}

bool public_ipv6(const std::array<std::uint8_t, 16>& a) {
  // The mask keeps the top three bits, so the first byte must lie between 0x20 and 0x3F.
  if ((a[0] & 0xE0) != 0x20) return false;         // outside 2000::/3
  if (a[0] == 0x20 && a[1] == 0x02) return false;  // 6to4
  if (a[0] == 0x20 && a[1] == 0x01) {
    const unsigned second = (unsigned{a[2]} << 8) | a[3];
    if (second == 0 || second == 0x0db8) return false;  // Teredo and documentation
  }
  return true;
}

std::optional<std::string> normalize_dns_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return std::nullopt;
  const auto labels = split(text, '.');
  // A single label such as "localhost" is not a public name.
  if (labels.size() < 2) return std::nullopt;
  for (const auto label : labels) {
    if (!valid_label(label)) return std::nullopt;
  }
  bool last_has_non_digit = false;
  for (const char c : labels.back()) last_has_non_digit |= !is_digit(c);
  if (!last_has_non_digit) return std::nullopt;
  return ascii_lower(text);
}

}  // namespace

// Dotted decimal only, four parts without leading zeros: short forms such as "127.1" are refused.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_text(std::string_view text) {
  const auto parsed = boost::urls::parse_ipv4_address(text);
  if (!parsed) return std::nullopt;
  return parsed->to_bytes();
}

// Hex groups with at most one "::", the last 32 bits possibly dotted; no zone and no brackets.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text) {
  const auto parsed = boost::urls::parse_ipv6_address(text);
  if (!parsed) return std::nullopt;
  return parsed->to_bytes();
}

// Writes lower-case groups without leading zeros and shortens the longest run of zero groups:
// 2001:db9:0:0:1:0:0:1 becomes 2001:db9::1:0:0:1.
std::string format_ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as "0", not as "::".
  if (best_len < 2) best_start = -1;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment adds the last step past the run.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    const unsigned g = groups[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (g >> shift) & 0xF;
      // The last digit is written even when zero, so an empty group still shows "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

std::string format_rendezvous_setting(const Choice& choice) {
  switch (choice.kind) {
    case Choice::Kind::Quorblend: return "quorblend";
    case Choice::Kind::Off: return "off";
    case Choice::Kind::Own: break;
  }
  // A colon in the host means IPv6; the brackets keep it apart from the port.
  std::string out = choice.host.find(':') != std::string::npos ? "[" + choice.host + "]" : choice.host;
  // The port is written even when it is the default, so a host called "off" is stored as "off:"
  // and a number and does not read back as the keyword.
  out += ':';
  out += std::to_string(choice.port);
  return out;
}

std::optional<Choice> parse_rendezvous_setting(std::string_view text) {
  text = trim(text);
  // Empty or blank text is a valid setting, unlike malformed text, which gives nullopt.
  if (text.empty()) return Choice::quorblend();
  const std::string lower = ascii_lower(text);
  if (lower == "off") return Choice::off();
  if (lower == "quorblend") return Choice::quorblend();

  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto host = text.substr(1, close - 1);
    // Only checked: the host is kept as it was typed, not rewritten in the normal form.
    if (!parse_ipv6_text(host)) return std::nullopt;
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return Choice::own(std::string(host), kDefaultRendezvousPort);
    if (rest.front() != ':') return std::nullopt;
    const auto port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    return Choice::own(std::string(host), *port);
  }

  std::string_view host = text;
  std::uint16_t port = kDefaultRendezvousPort;
  // An IPv6 address without brackets fails further down: "fe80::1" splits into host "fe80:" and
  // port 1, and the colon left in the host is no label character.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const auto parsed = parse_port(text.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  // Dotted IPv4 passes here too, since labels may be all digits.
  if (!valid_host_name(host)) return std::nullopt;
  return Choice::own(std::string(host), port);
}

std::string debug_text(const Choice& choice) {
  switch (choice.kind) {
    case Choice::Kind::Quorblend: return "Quorblend";
    case Choice::Kind::Off: return "Off";
    case Choice::Kind::Own: break;
  }
  return "Own { host: " + json_quote(choice.host) + ", port: " + std::to_string(choice.port) + " }";
}

std::optional<std::string> normalize_public_address(std::string_view text) {
  text = trim(text);
  if (const auto v4 = parse_ipv4_text(text)) {
    // An address that parses but is not public ends here and is not tried as a name.
    if (!public_ipv4(*v4)) return std::nullopt;
    return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
           std::to_string((*v4)[3]);
  }
  if (const auto v6 = parse_ipv6_text(text)) {
    if (!public_ipv6(*v6)) return std::nullopt;
    return format_ipv6_text(*v6);
  }
  return normalize_dns_name(text);
}

}  // namespace quorblend::platform
