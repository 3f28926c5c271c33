#pragma once
// The two ports fixed once per process at start-up: the UI port (the loopback UI server, the page and
// the single-instance rule) and the USB/IP port (the local USB/IP server of the virtual pads).

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorblend::shell {

inline constexpr std::uint16_t kDefaultUiPort = 7580;
inline constexpr std::uint16_t kDefaultUsbipPort = 3240;

// One optional '+' and decimal digits, 1 to 65535; nothing is trimmed. Port 0 is refused: it would make
// the system pick a port that neither the page nor a second copy of the program could know.
std::optional<std::uint16_t> read_port_value(std::string_view text);

// The variable's port; else the legacy variable's, with the warning "aviso: la variable <legacy> está
// obsoleta; renómbrala a <name>" in the log; else the default.
std::uint16_t port_from_env(std::string_view name, std::string_view legacy_name, std::uint16_t fallback);

std::uint16_t ui_port_from_env();     // QUORBLEND_UI_PORT, KJ_UI_PORT, 7580
std::uint16_t usbip_port_from_env();  // QUORBLEND_USBIP_PORT, KJ_USBIP_PORT, 3240

}  // namespace quorblend::shell
