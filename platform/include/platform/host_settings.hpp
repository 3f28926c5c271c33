#pragma once
// Rules for the host settings that config.ini and the page share, so a value is judged by one rule
// everywhere: the meeting-point setting `Choice` with its text form, and the public-address setting.
// Pure functions, no locks, usable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorblend::platform {

inline constexpr std::uint16_t kDefaultRendezvousPort = 7590;

// The meeting point to use for reach from outside.
struct Choice {
  enum class Kind : std::uint8_t {
    Quorblend,  // the maker's meeting point
    Own,        // an own meeting point at host:port
    Off,        // none
  };

  Kind kind = Kind::Quorblend;
  // Own only: a host name, IPv4 text or IPv6 text without brackets, exactly as typed; port 1-65535.
  std::string host;
  std::uint16_t port = 0;

  static Choice quorblend() { return {}; }
  static Choice off() { return {Kind::Off, {}, 0}; }
  static Choice own(std::string host, std::uint16_t port) { return {Kind::Own, std::move(host), port}; }

  friend bool operator==(const Choice&, const Choice&) = default;
};

// "quorblend", "off", host:port, or [host]:port when the host holds a ':'.
std::string format_rendezvous_setting(const Choice& choice);

// The setting text read back: blank is the maker's; "off" and "quorblend" in any ASCII case; else an own
// host with an optional port (7590 when missing). Nothing for a text that names no meeting point.
std::optional<Choice> parse_rendezvous_setting(std::string_view text);

// For diagnostics: Quorblend, Off, or Own { host: "…", port: N }.
std::string debug_text(const Choice& choice);

// The public-address setting: a public IPv4 address in dotted decimal, a global IPv6 address in its
// compressed lower-case form, or a DNS name of two labels or more, lower-cased without a trailing dot.
// Nothing for private, reserved and documentation addresses and for anything that is no address or name.
std::optional<std::string> normalize_public_address(std::string_view text);

// Strict IP text readers shared by the rules above (no zone ids, no leading zeros in IPv4 parts).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_text(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text);

// The compressed lower-case text form of an IPv6 address (the longest run of two zero groups or more
// becomes "::", the first of equal runs).
std::string format_ipv6_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace quorblend::platform
