#pragma once
// The app lookups of launch and of the app assets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream_host/state/apps_store.hpp"

namespace quorblend::host {

struct HostShared;

// A copy of the visible app with this id; library ids refresh the library first.
std::optional<AppEntry> find_app_by_id(HostShared& shared, std::uint32_t app_id);

// A copy of the visible app with this id, its preparation list the global one followed by its own
// unless it opts out; none when no visible app has the id. Library ids refresh the library first.
// Takes the catalogue's lock itself.
std::optional<AppEntry> find_launch_app(HostShared& shared, std::uint32_t app_id);

struct BoxArt {
  std::vector<std::uint8_t> bytes;
  std::string_view content_type;  // "image/png" or "image/jpeg"
};

// How an app's target is started: nothing to start, a program started directly, or handed to the shell
// (URLs, documents, shortcuts and anything else).
enum class AppTargetKind : std::uint8_t { Empty = 0, Program = 1, Shell = 2 };

// scheme "://" rest, the scheme made of ASCII letters, digits, '+', '-' and '.', the rest not empty.
bool is_url_target(std::string_view text);
// Trimmed: empty, a URL (Shell), a path whose extension is exe, com, bat or cmd (Program), else Shell.
AppTargetKind classify_app_target(std::string_view target);

inline constexpr std::uint64_t kMaxBoxArtBytes = 2 * 1024 * 1024;

// A regular file of at most 2 MiB that starts with the PNG signature or with FF D8 FF.
std::optional<BoxArt> load_box_art(std::string_view image_path);

}  // namespace quorblend::host
