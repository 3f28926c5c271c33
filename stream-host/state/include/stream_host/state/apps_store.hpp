#pragma once
// The app list the host offers: the owner's stored apps with their preparation commands and the
// game-library switches (the apps file, apps.json in the host data folder), plus the entries the
// host makes itself (the desktop, Steam Big Picture, the scanned library games). The in-memory
// catalogue is the master copy; the file is read once at host start and rewritten whole after every
// change, under the catalogue's lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream_host/state/store_file.hpp"

namespace quorblend::host {

struct HostConfig;

inline constexpr std::uint32_t kDesktopAppId = 1;
inline constexpr std::uint32_t kBigPictureAppId = 1000001;
inline constexpr std::uint32_t kFirstLibraryAppId = 1100000000;
inline constexpr std::uint32_t kLastLibraryAppId = 1399999999;
inline constexpr std::size_t kMaxStoredApps = 64;
inline constexpr std::size_t kMaxPrepCommands = 8;

// Ids a stored app may never use: 0, the desktop, Big Picture and the library range.
bool is_reserved_app_id(std::uint32_t id);
bool is_library_app_id(std::uint32_t id);

struct PrepCmd {
  std::string do_;   // "do": run before the app is launched
  std::string undo;  // run when the session ends
  friend bool operator==(const PrepCmd&, const PrepCmd&) = default;
};

enum class LauncherKind : std::uint8_t { Steam = 0, Epic = 1, Gog = 2 };

struct LibraryGame {
  std::string key;  // Steam app id in decimal, Epic AppName, GOG gameID
  std::string name;
  std::filesystem::path install_dir;
  std::string target;
  std::string args;
  std::string working_dir;
  std::optional<std::filesystem::path> box_art;
  std::uint64_t last_played = 0;  // Unix seconds
  std::uint32_t id = 0;
  LauncherKind launcher = LauncherKind::Steam;
  friend bool operator==(const LibraryGame&, const LibraryGame&) = default;
};

struct AppEntry {
  std::uint32_t id = 0;
  std::string title;
  bool hdr = false;
  std::string target;
  std::string args;
  std::string working_dir;
  bool session_follows_app = true;
  bool close_with_session = false;
  std::string image;
  std::string close_cmd;
  std::vector<PrepCmd> prep;
  bool no_global_prep = false;
  // Set only for entries made from a scanned game; never written to the file.
  std::optional<LibraryGame> library_origin;
  friend bool operator==(const AppEntry&, const AppEntry&) = default;
};

struct LibrarySettings {
  bool steam = true;
  bool epic = true;
  bool gog = true;
  std::vector<std::uint32_t> hidden;  // library ids not offered
  friend bool operator==(const LibrarySettings&, const LibrarySettings&) = default;
};

// The root of the apps file.
struct Stored {
  std::uint32_t next_id = 0;
  std::vector<AppEntry> apps;
  LibrarySettings library;
  std::vector<PrepCmd> global_prep;
  friend bool operator==(const Stored&, const Stored&) = default;
};

struct AppCatalog {
  AppEntry desktop;
  std::vector<AppEntry> library_games;
  LibrarySettings library;
  std::vector<AppEntry> apps;  // at most 64
  std::vector<PrepCmd> global_prep;
  std::optional<AppEntry> big_picture;
  std::optional<std::filesystem::path> path;
  // Clients find an app by its title: once a paired client has been shown the desktop entry, its title
  // stays (in "desktop-title.txt" beside the apps file) and a language change no longer renames it.
  bool desktop_title_kept = false;
  std::optional<std::chrono::nanoseconds> last_library_scan;  // a steady-clock reading
  std::uint32_t next_id = 2;
};

// Errors of the editing operations; the text is the page's message key.
enum class AppsErrorKind { NotFound, Protected, TooMany, BadTitle, DuplicateTitle, BadPath, SpawnFailed };
struct AppsError {
  AppsErrorKind kind = AppsErrorKind::SpawnFailed;
  std::string detail;  // SpawnFailed: why
};
std::string_view apps_error_key(AppsErrorKind kind);
std::string to_text(const AppsError& error);

// Unicode white space trimmed at both ends, then U+0000-U+001F and U+007F-U+009F dropped, then cut
// after `max_chars` code points. Not trimmed again.
std::string clean_app_text(std::string_view text, std::size_t max_chars);
// Each text cleaned to 2048, pairs left with two empty texts dropped, the first 8 kept.
std::vector<PrepCmd> clean_prep_commands(std::vector<PrepCmd> prep);
// Every text cleaned to its limit, the prep list cleaned; id, flags and library origin unchanged.
AppEntry clean_app_entry(AppEntry entry);

// The desktop entry with the given title (cleaned to 64 characters), and the Big Picture entry.
AppEntry make_desktop_entry(std::string_view title);
AppEntry make_big_picture_entry();

// The apps file's text as the reader takes it, or why it is unreadable.
std::expected<Stored, std::string> read_apps_file(std::string_view text);
// The file's text as it is written: pretty JSON, two-space indent, no final newline.
std::string write_apps_file(const Stored& stored);

// Builds the catalogue from the configuration (apps_path, desktop_title, steam_big_picture) and the
// apps file. Never fails; a file that cannot be used leaves the defaults and is set aside.
AppCatalog load_apps_store(const HostConfig& config, StoreLoad& load);

// Writes the stored part of the catalogue to its path (the caller holds the catalogue's lock).
// Without a path it writes nothing and succeeds.
std::expected<void, StoreError> save_apps_store(const AppCatalog& catalog);

// The id the next new app gets: the first id at or above next_id that is not reserved and can still
// be followed by another (so next_id never overflows). None when the id space is used up.
std::optional<std::uint32_t> next_free_app_id(const AppCatalog& catalog);
// A paired client is shown the desktop entry: its title is kept from now on. False when it was already.
bool keep_desktop_title(AppCatalog& catalog);
// The desktop entry in the language's title, unless a client has seen the one it has.
void retitle_desktop(AppCatalog& catalog, std::string_view title);
// Takes that id for a new app and moves next_id past it.
std::optional<std::uint32_t> claim_app_id(AppCatalog& catalog);

}  // namespace quorblend::host
