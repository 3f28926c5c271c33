#pragma once
// What the web view shows: the answer to each request of the page's own origin, and the script that runs
// at the creation of every document before the page's scripts (error and policy beacons to the UI server,
// and the frozen `window.ipc` through which the page posts its window messages).

#include <cstdint>
#include <string>
#include <string_view>

namespace quorblend::shell {

// The web view navigates here; requests under it are answered in-process.
inline constexpr std::string_view kPageStartAddress = "http://kj.localhost/";
inline constexpr std::string_view kPageFilter = "http://kj.localhost/*";

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string_view body;
  // Header lines after the content type, each ending in CR LF: the content policy and the frame refusal.
  std::string security_headers;
};

// A path holding "__bg" anywhere gets the background picture; everything else gets the page, under the
// page's content policy for the UI port.
PageResponse serve_page(std::string_view uri, std::string_view page, std::string_view background_jpeg,
                        std::uint16_t ui_port);
// The same with the program's own background picture, the one the UI server gives at "/__bg".
PageResponse serve_page(std::string_view uri, std::string_view page, std::uint16_t ui_port);

// The document-creation script with the UI port and the UI server's token filled in; its beacons go
// out only from the page's own origin.
std::string startup_script(std::uint16_t ui_port, std::string_view ui_token);

// The additional browser arguments: the SmartScreen check stays at its default in release builds.
std::string webview_browser_arguments(bool release);

}  // namespace quorblend::shell
