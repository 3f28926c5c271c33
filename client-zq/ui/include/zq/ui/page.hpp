#pragma once
// The page the window and the loopback UI server show: one self-contained HTML document put together
// from the assets built into the program (the program's own texts in the page's languages are in
// zq/bus/messages.hpp).

#include <cstdint>
#include <string>
#include <string_view>

namespace quorblend::zq {

// The finished page for the UI port: the template with the four scripts inlined (message table,
// translation module, transport, main script), the font styles, the gamepad drawing, the version and the
// port filled in, and the given token where the page's head says "__UITOKEN__" (the scripts hold neither,
// so their text never changes). Only the web view's in-process answer carries the token; the loopback
// server's page is built without one and the page then takes its key from the address's fragment
// ("#t=..."). A fresh text per call; no shared state.
std::string build_page(std::uint16_t ui_port, std::string_view token = {});

// The fragment that hands a browser the key: the UI server's address followed by this and the token.
inline constexpr std::string_view kPageKeyFragment = "#t=";
// The address that opens the page with its key: "http://127.0.0.1:{port}/#t={token}" (no fragment when
// the token is empty). The fragment never reaches the server, so only who is handed the address has it.
std::string page_address(std::uint16_t ui_port, std::string_view token);

// The page's content policy for the UI port: its own inline scripts and style elements named by their
// SHA-256 hashes (computed when the program is built; no other inline script or style element runs),
// style attributes, fonts and pictures as data, pictures and calls to the UI server, nothing framed and
// no frame around it.
std::string page_content_policy(std::uint16_t ui_port);
// The policy of every other answer: nothing loads from it, nobody frames it.
inline constexpr std::string_view kBareContentPolicy = "default-src 'none'; frame-ancestors 'none'";
// The header lines every answer carries (CR LF after each): the policy and the older frame refusal.
std::string security_header_lines(std::string_view content_policy);

// The script bundle of "/app.js": the transport and the main script. Any site can load it as a script,
// so it never carries the token; outside the page the transport takes the server from the bundle's own
// address.
std::string build_script_bundle(std::uint16_t ui_port);

// The background picture's bytes (a JPEG).
std::string_view background_picture();

// The font styles as built into the program: the page's @font-face rules, each font inlined as a data URI.
std::string_view font_styles();

}  // namespace quorblend::zq
