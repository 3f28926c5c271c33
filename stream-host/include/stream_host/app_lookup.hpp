#pragma once
// The app lookups of launch and of the app assets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream_host/apps_store.hpp"

namespace quorblend::host {

struct HostShared;

// A copy of the visible app with this id, its preparation list the global one followed by its own
// unless it opts out; none when no visible app has the id. Library ids refresh the library first.
// Takes the catalogue's lock itself.
std::optional<AppEntry> find_launch_app(HostShared& shared, std::uint32_t app_id);

struct BoxArt {
  std::vector<std::uint8_t> bytes;
  std::string_view content_type;  // "image/png" or "image/jpeg"
};

inline constexpr std::uint64_t kMaxBoxArtBytes = 2 * 1024 * 1024;

// A regular file of at most 2 MiB that starts with the PNG signature or with FF D8 FF.
std::optional<BoxArt> load_box_art(std::string_view image_path);

}  // namespace quorblend::host
