#pragma once
// The loopback UI server: the page's only way into the program. Every call is one request on
// 127.0.0.1 at the UI port answered with one JSON text; "/stream" carries the UI events as server-sent
// events until the page goes away.
//
// Callers are checked before anything is routed. The server makes a random 128-bit token per run; every
// route but the page, its static assets and "/__activate" requires it as the query parameter "token"
// (the page's event stream cannot send headers). A request whose Host is not the server's own loopback
// name and port, or whose Origin is present and not one of the page's own origins, is refused with 403.
// Replies name the allowed origin instead of allowing any. The page served here carries no token: the
// web view gets its own copy in-process, a browser the program opens gets the token in the address's
// fragment. Every answer refuses to be framed (a content policy with frame-ancestors 'none' and
// X-Frame-Options DENY). The head of a request is read to its end (at most 64 KiB, within 10 s).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/memory.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::zq {

inline constexpr std::size_t kUiHeadLimitBytes = 64 * 1024;
inline constexpr std::chrono::seconds kUiHeadTimeLimit{10};
// After a failed accept (a full file table, a reset before accept) the server waits this long and goes on.
inline constexpr std::chrono::milliseconds kUiAcceptPause{100};
inline constexpr std::string_view kUiTokenParameter = "token";
inline constexpr std::string_view kUiTokenFileName = "ui-token.txt";
// The page's origin inside the app's web view (its custom scheme is answered there).
inline constexpr std::string_view kWebViewOrigin = "http://kj.localhost";

// 32 lower-case hexadecimal digits from the system's random source.
std::string new_ui_token();

// The most connections the UI server keeps open, and what it leaves of the process's file limit to the
// rest of the program (the streaming host's listeners and clients, the phone link, logs and stores).
inline constexpr std::size_t kUiMaxConnections = 256;
inline constexpr std::size_t kUiFileReserve = 96;
inline constexpr std::size_t kUiMinConnections = 16;

// The connection cap for a process that may hold `file_limit` files: the limit less the reserve, within
// kUiMinConnections and kUiMaxConnections; the most when the system sets no limit. Kept below the limit,
// a flood of idle callers makes the server close the oldest of them instead of failing every accept.
std::size_t ui_connection_cap(std::optional<std::size_t> file_limit);

struct UiServerOptions {
  std::uint16_t port = 7580;
  std::string token;
  // Builds the page for a request that matches no route, given the UI port; it is served to any caller,
  // so it carries no token. Empty: the program's own page (`build_page` without a token).
  std::function<std::string(std::uint16_t port)> page;
  // Where the token is written (readable only by the user) once the server listens; nothing: not written.
  std::optional<std::filesystem::path> token_file;
  // Runs the calls' blocking work (writes of the paired-client store); none: inline.
  std::shared_ptr<BlockingPool> blocking;
  // Open connections at most; a new one first closes the oldest that has not sent its head yet, so
  // idle callers cannot use up the process's files. When all are busy the new one is closed.
  std::size_t max_connections = ui_connection_cap(platform::open_file_limit());
};

// What the server saw of a request's head.
struct UiRequestHead {
  std::string target;
  std::vector<std::string> hosts;    // every Host field, as sent
  std::vector<std::string> origins;  // every Origin field, as sent
};

enum class UiRoute {
  Page,  // any target that matches no route
  AppScript,
  Background,
  Stream,
  Activate,
  // The phone link and its pad.
  Links,
  Link,
  Select,
  Haptics,
  Vibrate,
  Rumble,
  Note,
  Pair,
  PhoneApprove,  // the owner approves the waiting phone's fingerprint
  Peers,
  PeersForget,
  // Settings, the dashboard's panel for the phone, and the page's health.
  Diag,
  Config,
  ConfigSet,
  UiState,
  JsErr,
  JsOk,
  Err,
  // The streaming host.
  HostState,
  HostPin,
  HostClients,
  HostPerms,
  HostForget,
  HostTrust,
  HostPending,
  HostDecide,
  HostCancel,
  HostCommands,
  HostAudioDevices,
  HostDisplays,
  HostGpus,
  HostSpeakers,
  HostTone,
  HostStage,
  HostTags,
  HostApps,
  HostAppsSave,
  HostAppsRemove,
  HostAppsGlobal,
  HostAppsGlobalSave,
  HostLibrary,
  HostLibrarySet,
  HostLibraryHide,
  HostLibraryArt,
  HostCover,
  Update,  // the updater's status, check and install
};

UiRoute route_ui_target(std::string_view target);

// Whether `route` needs the token: every route but the page, its script bundle, its background picture
// and "/__activate".
bool route_needs_token(UiRoute route);

struct UiCallerVerdict {
  bool allowed = false;
  // The origin to name in the reply's Access-Control-Allow-Origin, when the request carried one.
  std::optional<std::string> allow_origin;
};

// The caller checks: Host must be "127.0.0.1:<port>" or "localhost:<port>" (one field, letter case of the
// name ignored); an Origin, when present, must be the page's origin on this server or in the web view;
// the token must match when the route needs it. `local_port` is the port the connection reached.
UiCallerVerdict check_ui_caller(const UiRequestHead& head, UiRoute route, std::uint16_t local_port,
                                std::string_view token);

// Runs until the listener closes: binds 127.0.0.1 at the options' port, prints "interfaz en
// http://127.0.0.1:{port}/#t={token}" (the page's address with its key) on standard output, writes the
// token file, then serves every connection as its own task. A failed bind logs "interfaz: el servidor
// local terminó: " with the error; a failed accept is logged, waited out and accepting goes on. An
// OPTIONS request that passes the caller checks gets a preflight reply (204) and runs no route.
asio::awaitable<void> ui_server(std::shared_ptr<UiBus> bus, UiServerOptions options);

// The same on a listener already bound (tests bind port 0 and read the port back).
asio::awaitable<void> serve_ui(std::shared_ptr<UiBus> bus, asio::ip::tcp::acceptor acceptor, UiServerOptions options);

// Hand-over from a second copy of the program: the call that asks this one to show its window. The
// request names this server as its Host, so it passes the caller checks without the token.
std::string activation_request(std::uint16_t port);

}  // namespace quorblend::zq
