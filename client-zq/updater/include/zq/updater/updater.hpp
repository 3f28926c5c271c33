#pragma once
// The updater: asks the maker's update service about once an hour whether a newer version is offered,
// downloads the installer into the updates folder (resumable, proved by its SHA-256 and its Authenticode
// signature), and starts it when nobody uses the program, on quit or when the page asks.
//
// Every request is HTTPS with the certificate and the host name checked (the system's root store on
// Windows); a redirect must stay on HTTPS. Every request has an idle and a total time limit, so a stalled
// server cannot hold the window thread at quit or a page call. The blocking calls run on the blocking pool,
// the window thread at quit or the page call's own thread, never on a runtime worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorblend::zq {

class BlockingPool;

// "UpToDate" travels as this error text; callers recognise it and never show it.
inline constexpr std::string_view kUpToDateMarker = "__al_dia__";

// ---- HTTPS ------------------------------------------------------------------------------------------------
struct HttpsOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // No byte for this long ends the request.
  std::chrono::milliseconds idle_timeout{30'000};
  // The whole request, redirects included.
  std::chrono::milliseconds total_timeout{120'000};
  int max_redirects = 10;
  // Trust only this PEM file's certificates (tests); none: the system's roots.
  std::optional<std::filesystem::path> ca_file;
};

struct HttpsRequest {
  std::string url;
  std::optional<std::uint64_t> range_from;  // "Range: bytes=N-"
};

// Receives the reply's status before the body, then the body in pieces of at most 64 KiB; a false
// return ends the request with that text as the error.
struct HttpsSink {
  std::function<std::optional<std::string>(unsigned status)> on_status;
  std::function<std::optional<std::string>(std::string_view piece)> on_body;
};

// Follows redirects (HTTPS only); a status of 400 or more is an error. Error texts are Spanish.
std::expected<unsigned, std::string> https_get(const HttpsRequest& request, const HttpsOptions& options, HttpsSink& sink);

// ---- The offer ------------------------------------------------------------------------------------------
struct OfferedUpdate {
  std::string version;
  std::string filename;
  std::string url;
  std::string sha256;  // lower case
  std::optional<std::string> notes;
  std::uint64_t size = 0;
  bool mandatory = false;
};

struct ReadyUpdate {
  OfferedUpdate offer;
  std::filesystem::path path;
};

// The service's JSON reply: nothing when update_available is false; an error text for a reply that is
// no such JSON or an offer without version, filename, url or sha256.
std::expected<std::optional<OfferedUpdate>, std::string> parse_update_offer(std::string_view body);

// Dot-separated unsigned decimal parts, one optional "+"; an unreadable part counts as 0.
std::vector<std::uint64_t> version_parts(std::string_view version);
bool is_newer_version(std::string_view candidate, std::string_view current);

// The installer's own name: the last path component of the offer's filename, which must be letters,
// digits, ".", "_" or "-" and end in ".exe"; nothing otherwise.
std::optional<std::string> installer_file_name(std::string_view offered);

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// The pins the build was given (the QB_INSTALLER_SIGNER_KEYS list).
std::vector<std::string> built_in_signer_keys();

// ---- Settings and platform -----------------------------------------------------------------------------
struct UpdaterSettings {
  // The update service's address; none: config.ini's update_service, read anew for every request.
  std::optional<std::string> service_base;
  // Whose Authenticode signature an installer must carry.
  std::string maker = "Quorblend";
  // The signer certificate's public keys an installer may carry: SHA-256 of the DER SubjectPublicKeyInfo,
  // 64 lower-case hex digits each, fixed by the build (QB_INSTALLER_SIGNER_KEYS). None: no installer runs.
  std::vector<std::string> signer_keys = built_in_signer_keys();
  HttpsOptions https;
  // The updates folder; none: updates_dir().
  std::optional<std::filesystem::path> folder;
  // The task's wait before its first cycle and between cycles (tests shorten them).
  std::chrono::milliseconds first_cycle_delay{30'000};
  std::chrono::milliseconds cycle{60'000};
  // After the task has started an installer: how long the program waits for the installer to close it
  // (the installer starts the new version again only in place of a copy it closed) before it ends.
  std::chrono::milliseconds installer_close_wait{120'000};
};
UpdaterSettings& updater_settings();

// The installer's signature: valid up to a trusted root with revocation checked along the chain, by a
// certificate named as the maker whose public key is one of `signer_keys` (WinVerifyTrust on Windows;
// the simulated PC's checker in tests).
using SignatureCheck = std::function<std::expected<void, std::string>(
    const std::filesystem::path&, std::string_view maker, const std::vector<std::string>& signer_keys)>;
// Starts the installer file itself with its switches as arguments; false when it could not be started.
using InstallerStart = std::function<bool(const std::filesystem::path& installer, const std::vector<std::string>& args)>;
SignatureCheck& signature_check();
InstallerStart& installer_start();
std::expected<void, std::string> platform_signature_check(const std::filesystem::path& path, std::string_view maker,
                                                          const std::vector<std::string>& signer_keys);
// SHA-256 of a DER certificate's SubjectPublicKeyInfo in lower-case hex; none for an unreadable one.
std::optional<std::string> certificate_key_sha256(std::span<const std::uint8_t> der);
bool platform_installer_start(const std::filesystem::path& installer, const std::vector<std::string>& args);

// "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /LOG=<updates>\last-install.log".
std::vector<std::string> installer_arguments(const std::filesystem::path& updates_folder);

// %LOCALAPPDATA%\Quorblend\updates (".\Quorblend\updates" without the variable).
std::filesystem::path updates_dir();

// The base address the check asks: the setting without a trailing "/".
std::string update_service_base();

// This installation's identifier, 32 lower-case hex digits: read from install-id.txt beside the updates
// folder, made (RAND_bytes) and kept there the first time; empty when none can be made.
std::string install_identifier();

// ---- Check, download, install ----------------------------------------------------------------------------
std::expected<std::optional<OfferedUpdate>, std::string> fetch_update_offer(std::string_view install_id);
std::expected<std::filesystem::path, std::string> download_update(const OfferedUpdate& offer,
                                                                  const std::filesystem::path& folder);
// A ReadyUpdate, or an error text (kUpToDateMarker for nothing newer).
std::expected<ReadyUpdate, std::string> check_and_download(std::string_view install_id);

// ---- Shared state ------------------------------------------------------------------------------------------
struct UpdaterState {
  std::mutex mutex;  // guards the three values below
  std::optional<std::string> install_id;
  std::string error;
  std::optional<ReadyUpdate> ready;
  std::atomic<bool> checking{false};
  std::atomic<std::uint64_t> last_check{0};
};
UpdaterState& updater_state();

// Read by the install rule and "/__update", written by the phone-link runtime around each pad session: a
// phone-link session runs, and when the last one ended (Unix seconds, 0: never).
std::atomic<bool>& link_session_active();
std::atomic<std::uint64_t>& link_session_ended_at();
// True while a streaming session of the host runs: no install then either.
std::atomic<bool>& host_session_active();
// Written by the window loop.
std::atomic<bool>& updater_window_shown();

void write_update_state(std::string_view to_version);
// At the task's start: the line about the previous attempt, if a state file is there (deleted after).
std::optional<std::string> previous_attempt_line();

bool install_ready_update(std::string_view install_id);
void install_update_at_exit();

enum class CheckKind { UpToDate, Failed, Ready, Interrupted };
// Records an outcome in the shared state and the log, as the periodic and the page's checks both do.
void record_check_outcome(std::expected<ReadyUpdate, std::string> outcome, bool interrupted);

// ---- The page's calls -------------------------------------------------------------------------------------
std::string update_status_json();
// Starts a check unless one runs (compare-and-set before anything is spawned).
void request_update_check(boost::asio::any_io_executor executor, std::shared_ptr<BlockingPool> blocking);
// Nothing on success, else the refusal text.
std::optional<std::string> install_update_now();
// "/__update?op=..." answered as JSON.
std::string update_call(std::string_view target, boost::asio::any_io_executor executor, std::shared_ptr<BlockingPool> blocking);

// The long-lived task: the state file at start, then a cycle a minute. Ends only by ending the process.
boost::asio::awaitable<void> updater_task(std::shared_ptr<BlockingPool> blocking);

}  // namespace quorblend::zq
