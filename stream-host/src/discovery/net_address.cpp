/*
 * Turns IPv4 and IPv6 text into Boost.Asio addresses and back, and tells whether a client sits on
 * the local network. The two parsers are strict and answer nullopt on malformed text; the IPv6 one
 * hands a dotted ending to the IPv4 one. In the other direction, describe_client_location builds
 * on socket_address_text, which formats IPv6 through ipv6_text, and on the range checks of
 * is_local_network_address. No state is kept between calls.
 */
#include "stream_host/net_address.hpp"

#include <vector>

namespace quorblend::host {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One group of 1-4 hexadecimal digits.
std::optional<std::uint16_t> parse_group(std::string_view g) {
  // Four digits at most keep the value within 16 bits ("ffff" is 65535), so the narrowing cast at
  // the end loses nothing.
  if (g.empty() || g.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : g) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(value);
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// parsers rely on this to reject doubled or stray separators. The parts are views into s and live
// no longer than its buffer.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Groups of one side of "::" (or of the whole text), the last one possibly a dotted IPv4 address.
bool parse_groups(std::string_view side, bool may_end_in_ipv4, std::vector<std::uint16_t>& out) {
  // An empty side is valid because "::" may open or close an address. Without this return, split
  // would yield one empty part and "::1" would be refused.
  if (side.empty()) return true;
  const auto parts = split(side, ':');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A dotted address may only be the very end of the whole text, hence the check for the last
    // part, and the caller's false for the side left of "::".
    if (i + 1 == parts.size() && may_end_in_ipv4 && parts[i].find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4_text(parts[i]);
      if (!v4) return false;
      const auto b = v4->to_bytes();
      out.push_back(static_cast<std::uint16_t>((b[0] << 8) | b[1]));
      out.push_back(static_cast<std::uint16_t>((b[2] << 8) | b[3]));
      continue;
    }
    const auto g = parse_group(parts[i]);
    if (!g) return false;
    out.push_back(*g);
  }
  return true;
}

bool in_v4_net(const std::array<unsigned char, 4>& b, unsigned a0, unsigned a1, int prefix) {
  const std::uint32_t addr = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                             (std::uint32_t{b[2]} << 8) | b[3];
  const std::uint32_t net = (a0 << 24) | (a1 << 16);
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

bool is_local_v4(const boost::asio::ip::address_v4& v4) {
  const auto b = v4.to_bytes();
  return in_v4_net(b, 10, 0, 8) || in_v4_net(b, 127, 0, 8) || in_v4_net(b, 169, 254, 16) ||
         in_v4_net(b, 172, 16, 12) || in_v4_net(b, 192, 168, 16);
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_ipv4_text(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  boost::asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view p = parts[i];
    // A leading zero is refused since some readers take "010" as octal 8; a lone "0" passes. Three
    // digits at most bound the value to 999 before the 255 check.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (const char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
  }
  return boost::asio::ip::address_v4(bytes);
}

std::optional<boost::asio::ip::address_v6> parse_ipv6_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  const auto gap = text.find("::");
  if (gap != std::string_view::npos) {
    // The search restarts one character after the first hit, so ":::" is refused as well as two
    // separate gaps.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view left = text.substr(0, gap);
    const std::string_view right = text.substr(gap + 2);
    if (!parse_groups(left, false, head) || !parse_groups(right, true, tail)) return std::nullopt;
    // At most seven written groups, so "::" always stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  }
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::vector<std::uint16_t> groups = head;
  // The zeros of the gap go between head and tail. For "fe80::1" head is grown from one group to
  // seven, then the single tail group makes eight. Without a gap tail is empty and head already
  // has eight.
  groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xFF);
  }
  return boost::asio::ip::address_v6(bytes);
}

// Writes lower-case hexadecimal without leading zeros and shortens the longest run of zero groups
// to "::". An IPv4-mapped address keeps its dotted form. The scope id is left out here;
// socket_address_text adds it.
std::string ipv6_text(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  if (address.is_v4_mapped()) {
    return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) +
           "." + std::to_string(b[15]);
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first of two equally long runs wins: 1:0:0:2:0:0:3:4 becomes
    // 1::2:0:0:3:4.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as "0", not shortened.
  if (best_len < 2) best_start = -1;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i makes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const std::uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g >> shift) & 0xF;
      // Leading zero digits are skipped until one has been written; the last digit is always
      // written, so 0x0db8 gives "db8" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kDigits[d]);
        started = true;
      }
    }
  }
  return out;
}

std::string ip_text(const IpAddress& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  return ipv6_text(address.to_v6());
}

// IPv6 goes in brackets so that the port's colon can't be read as part of the address, as in
// [fe80::1%3]:5000, where 3 is the numeric scope id. Scope 0 means none and is omitted.
std::string socket_address_text(const SocketAddress& address) {
  if (address.ip.is_v4()) return ip_text(address.ip) + ":" + std::to_string(address.port);
  const auto v6 = address.ip.to_v6();
  std::string out = "[" + ipv6_text(v6);
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  return out + "]:" + std::to_string(address.port);
}

bool is_local_network_address(const IpAddress& address) {
  if (address.is_v4()) return is_local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_local_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (v6.is_loopback()) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10
  return false;
}

std::string describe_client_location(const std::optional<SocketAddress>& address) {
  if (!address) return "?";
  return socket_address_text(*address) +
         (is_local_network_address(address->ip) ? " \u00B7 casa" : " \u00B7 de fuera");
}

}  // namespace quorblend::host
