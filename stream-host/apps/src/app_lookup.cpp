/*
 * Finds an app by id and answers what an entry holds: whether its target is a URL or a program,
 * and whether its image can serve as box art. Both finders first refresh the library when the id
 * belongs to a library game, then lock the catalog and search the visible list, so hidden and
 * covered games are not found by id. They return copies, which stay valid once the lock is
 * released.
 */
#include "stream_host/apps/app_lookup.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "stream_host/apps/app_list.hpp"
#include "stream_host/state/host_shared.hpp"
#include "core/text.hpp"

namespace quorblend::host {

std::optional<AppEntry> find_app_by_id(HostShared& shared, std::uint32_t app_id) {
  if (is_library_app_id(app_id)) refresh_game_library(shared, false);
  // The refresh takes this same lock, so it has to be finished before this line.
  auto catalog = shared.app_catalog.lock();
  if (catalog.poisoned()) return std::nullopt;
  for (const AppEntry* app : visible_apps(*catalog)) {
    if (app->id == app_id) return *app;
  }
  return std::nullopt;
}

std::optional<AppEntry> find_launch_app(HostShared& shared, std::uint32_t app_id) {
  if (is_library_app_id(app_id)) refresh_game_library(shared, false);
  auto catalog = shared.app_catalog.lock();
  if (catalog.poisoned()) return std::nullopt;
  for (const AppEntry* app : visible_apps(*catalog)) {
    if (app->id != app_id) continue;
    AppEntry copy = *app;
    if (!copy.no_global_prep) {
      // Global commands go before the entry's own. Undo runs from back to front, so the entry's
      // undo commands come first and the global ones last.
      std::vector<PrepCmd> prep = catalog->global_prep;
      prep.insert(prep.end(), copy.prep.begin(), copy.prep.end());
      copy.prep = std::move(prep);
    }
    return copy;
  }
  return std::nullopt;
}

bool is_url_target(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep + 3 >= text.size()) return false;
  for (char c : text.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

AppTargetKind classify_app_target(std::string_view target) {
  const std::string_view t = trim_unicode(target);
  if (t.empty()) return AppTargetKind::Empty;
  if (is_url_target(t)) return AppTargetKind::Shell;
  const auto slash = t.find_last_of("\\/");
  const std::string_view last = slash == std::string_view::npos ? t : t.substr(slash + 1);
  const auto dot = last.rfind('.');
  // A leading dot starts no extension: ".exe" goes to Shell, as does "notepad", while
  // "C:\Games\run.BAT" is a Program.
  if (dot == std::string_view::npos || dot == 0 || last == "..") return AppTargetKind::Shell;
  const std::string ext = ascii_lower(last.substr(dot + 1));
  if (ext == "exe" || ext == "com" || ext == "bat" || ext == "cmd") return AppTargetKind::Program;
  return AppTargetKind::Shell;
}

std::optional<BoxArt> load_box_art(std::string_view image_path) {
  if (image_path.empty()) return std::nullopt;
  const std::filesystem::path path = platform::path_from_utf8(image_path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxBoxArtBytes) return std::nullopt;
  auto data = platform::read_file(path);
  // Checked again because the file may have grown since its size was read.
  if (!data || data->size() > kMaxBoxArtBytes) return std::nullopt;
  static constexpr std::array<unsigned char, 8> kPng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  BoxArt art;
  // The type comes from the first bytes, whatever the file's extension says.
  if (data->size() >= kPng.size() && std::equal(kPng.begin(), kPng.end(), bytes)) {
    art.content_type = "image/png";
  } else if (data->size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    art.content_type = "image/jpeg";
  } else {
    return std::nullopt;
  }
  art.bytes.assign(bytes, bytes + data->size());
  return art;
}

}  // namespace quorblend::host
