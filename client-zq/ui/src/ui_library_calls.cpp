// The page's calls on the game library the host scans (stores, hidden games, box art) and the cover
// picture of the speaker test's music file.
#include <fstream>
#include <iterator>

#include "stream_audio/stage.hpp"
#include "stream_host/apps/app_list.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "stream_host/apps/game_library.hpp"
#include "stream_host/state/host_shared.hpp"
#include "ui_calls.hpp"
#include "ui_local_file.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/text.hpp"
#include "zq/ui/ui_query.hpp"
#include "platform/folders.hpp"

namespace quorblend::zq {
namespace {

using host::LauncherKind;

// The hide call starts with this as its answer and replaces it only when a host runs and the
// change has been tried.
constexpr std::string_view kHostOffReply = "{\"ok\":false,\"error\":\"host.error.bind\"}";
// Box art may be reused for 300 seconds, five minutes. A cover is not kept at all, so a new music
// file or picture shows at the next request.
constexpr std::string_view kArtCache = "max-age=300";
constexpr std::string_view kCoverCache = "no-store";

std::string flag(bool b) { return b ? "true" : "false"; }

// The page gets these names in the listing and sends them back to switch a store, so they must
// match what store_kind accepts. The last return serves a value outside the enum.
std::string_view store_text(LauncherKind kind) {
  switch (kind) {
    case LauncherKind::Steam: return "steam";
    case LauncherKind::Epic: return "epic";
    case LauncherKind::Gog: return "gog";
  }
  return "steam";
}

// Exact lower-case match: "Steam" or an empty text gives nullopt, and set_library_store then
// refuses before it takes the lock.
std::optional<LauncherKind> store_kind(std::string_view text) {
  if (text == "steam") return LauncherKind::Steam;
  if (text == "epic") return LauncherKind::Epic;
  if (text == "gog") return LauncherKind::Gog;
  return std::nullopt;
}

// Gives a reference into the settings passed in, so one mapping both reads the copy in
// library_json and writes the live switch in set_library_store. For the live settings, hold the
// catalog lock while using it.
bool& store_switch(host::LibrarySettings& library, LauncherKind kind) {
  switch (kind) {
    case LauncherKind::Epic: return library.epic;
    case LauncherKind::Gog: return library.gog;
    case LauncherKind::Steam: break;
  }
  return library.steam;
}

// Epic counts as installed when its manifests folder is found; the other stores are asked through
// launcher_installed.
bool store_installed(LauncherKind kind) {
  if (kind == LauncherKind::Epic) return host::find_epic_manifests_dir().has_value();
  return host::launcher_installed(kind);
}

std::string library_json(host::HostShared& shared, bool force) {
  // The scan takes the apps lock itself, only for its result; it may take long.
  host::refresh_game_library(shared, force);
  std::string games;
  host::LibrarySettings switches;
  {
    // The lock covers only the walk over the entries and the copy of the switches; the store
    // checks further down run after it is released.
    auto catalog = shared.app_catalog.lock();
    if (catalog.poisoned()) return "{\"games\":[]}";
    for (const auto& c : host::collect_library_candidates(*catalog)) {
      // Entries that no store scan brought in are left out. The lines below dereference the
      // origin, so this test has to come first.
      if (!c.entry->library_origin) continue;
      if (!games.empty()) games += ',';
      games += "{\"id\":" + std::to_string(c.entry->id) + ",\"title\":" + json_quote(c.entry->title) +
               ",\"store\":\"" + std::string(store_text(c.entry->library_origin->launcher)) +
               "\",\"lastPlayed\":" + std::to_string(c.entry->library_origin->last_played) +
               ",\"art\":" + flag(!c.entry->image.empty()) + ",\"hidden\":" + flag(c.hidden) +
               ",\"covered\":" + flag(c.covered) + "}";
    }
    // Copied out so that the store list can be built without the lock.
    switches = catalog->library;
  }
  std::string stores;
  // All three stores are listed in this fixed order, installed or not, each with its switch and
  // its installed state apart.
  for (const LauncherKind kind : {LauncherKind::Steam, LauncherKind::Epic, LauncherKind::Gog}) {
    if (!stores.empty()) stores += ',';
    stores += "{\"id\":\"" + std::string(store_text(kind)) + "\",\"on\":" + flag(store_switch(switches, kind)) +
              ",\"installed\":" + flag(store_installed(kind)) + "}";
  }
  return "{\"stores\":[" + stores + "],\"games\":[" + games + "]}";
}

// The switch, the reset of the scan mark and the save happen under one lock, so no other holder
// sees half of the change. True means the switch was set in memory; the save's result is not part
// of it.
bool set_library_store(host::HostShared& shared, std::string_view store, bool on) {
  const auto kind = store_kind(store);
  if (!kind) return false;
  auto catalog = shared.app_catalog.lock();
  if (catalog.poisoned()) return false;
  store_switch(catalog->library, *kind) = on;
  // The next listing scans again, even without being asked to.
  catalog->last_library_scan.reset();
  (void)host::save_apps_store(*catalog);
  return true;
}

std::string set_library_hidden(host::HostShared& shared, std::uint32_t id, bool hide) {
  auto catalog = shared.app_catalog.lock();
  if (catalog.poisoned()) return error_json(host::apps_error_key(host::AppsErrorKind::SpawnFailed));
  // Only the number is tested; nothing here looks the game up in the catalog.
  if (!host::is_library_app_id(id)) return error_json(host::apps_error_key(host::AppsErrorKind::NotFound));
  auto& hidden = catalog->library.hidden;
  // Erasing before adding keeps an id in the list at most once, however often the page repeats the
  // call. With 7 and 9 hidden, hiding 7 again gives 9, 7, and showing 7 leaves 9.
  std::erase(hidden, id);
  if (hide) hidden.push_back(id);
  (void)host::save_apps_store(*catalog);
  return ok_json(true);
}

// The type is copied into the reply but the cache text stays a view, so it must outlive the reply,
// as the two constants above do.
UiReply picture(std::vector<std::uint8_t> bytes, std::string_view type, std::string_view cache) {
  return {UiReply::Kind::Picture, std::string(bytes.begin(), bytes.end()), std::string(type), cache};
}

// Copies the image name under the lock and loads the picture after releasing it, so slow loading
// does not hold up other users of the catalog.
UiReply library_art(host::HostShared& shared, std::uint32_t id) {
  std::string image;
  {
    auto catalog = shared.app_catalog.lock();
    if (catalog.poisoned()) return {UiReply::Kind::NotFound, {}, {}, {}};
    // Kept apart from the image text, because a listed game may have an empty one.
    bool found = false;
    for (const auto& c : host::collect_library_candidates(*catalog)) {
      if (c.entry->id == id) {
        image = c.entry->image;
        found = true;
        break;
      }
    }
    if (!found) return {UiReply::Kind::NotFound, {}, {}, {}};
  }
  auto art = host::load_box_art(image);
  if (!art) return {UiReply::Kind::NotFound, {}, {}, {}};
  return picture(std::move(art->bytes), art->content_type, kArtCache);
}

// PNG or JPEG by their first bytes, whatever a tag or a file name claims.
std::optional<std::string_view> sniff_picture(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The size is tested first, since the comparison reads eight bytes and a shorter picture would
  // be read past its end.
  if (bytes.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), bytes.begin())) return "image/png";
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return "image/jpeg";
  return std::nullopt;
}

// The music file's cover: a picture beside it that the page names by its file name only, else the
// picture in its tags. The folder is always the music file's own, and a picture is at most 2 MiB.
UiReply cover(std::string_view music_text, std::string_view picture_text) {
  // Failures here answer with ok false as JSON, unlike library_art, which answers 404.
  const auto music = local_regular_file(music_text);
  if (!music) return UiReply::json(ok_json(false));
  if (!picture_text.empty()) {
    // Only the last part of the name is kept: "x/cover.JPG" becomes "cover.JPG" and is looked for
    // beside the music file. The extension is compared in lower case, so this one passes.
    const std::filesystem::path name = platform::path_from_utf8(picture_text).filename();
    const std::string ext = ascii_lower(platform::path_to_utf8(name.extension()));
    if (!name.empty() && name != ".." && (ext == ".png" || ext == ".jpg" || ext == ".jpeg")) {
      // A picture that does not load is no error yet; the tags are tried next.
      if (auto art = host::load_box_art(platform::path_to_utf8(music->parent_path() / name))) {
        return picture(std::move(art->bytes), art->content_type, kCoverCache);
      }
    }
  }
  auto tags = audio::read_id3_tags(*music);
  // A tag picture of exactly 2097152 bytes still passes.
  if (!tags || !tags->picture || tags->picture->bytes.size() > 2 * 1024 * 1024) return UiReply::json(ok_json(false));
  const auto type = sniff_picture(tags->picture->bytes);
  if (!type) return UiReply::json(ok_json(false));
  return picture(std::move(tags->picture->bytes), *type, kCoverCache);
}

// A missing piece and an empty one both give an empty text: as "img=" that goes straight to the
// tags, as "path=" it is refused.
std::string raw_decoded(std::string_view query, std::string_view prefix) {
  const auto raw = query_piece_value(query, prefix);
  return raw ? percent_decode(*raw) : std::string();
}

}  // namespace

// Accepts only an absolute path to an existing regular file. The text tests come before the first
// file system call, so a URL or a network share is turned down without being contacted.
std::optional<std::filesystem::path> local_regular_file(std::string_view text) {
  if (text.empty() || text.find("://") != std::string_view::npos) return std::nullopt;
  // Windows takes either slash as a separator, so all four pairs can begin a share name.
  if (text.starts_with("\\\\") || text.starts_with("//") || text.starts_with("\\/") || text.starts_with("/\\")) {
    return std::nullopt;
  }
  const std::filesystem::path path = platform::path_from_utf8(text);
  std::error_code ec;
  // With the error code, a failed lookup counts as no regular file instead of throwing.
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// The cover is answered before the host is looked up, so it works with no host running. The other
// routes need the host's shared state, and their jobs run on the blocking pool.
asio::awaitable<UiReply> library_call(UiCall call) {
  if (call.route == UiRoute::HostCover) {
    // The job owns its decoded texts, as it may run on another thread while this coroutine is
    // suspended.
    auto read = [music = raw_decoded(call.query, "path="), img = raw_decoded(call.query, "img=")] {
      return cover(music, img);
    };
    co_return co_await on_blocking_pool(call.pool, std::move(read));
  }
  const std::shared_ptr<RunningHost> handle = call.bus.host->running_host.current();
  // Each job captures this pointer by value, which keeps the state alive if the host stops while
  // the job runs.
  std::shared_ptr<host::HostShared> shared;
  if (handle) shared = handle->shared;
  switch (call.route) {
    case UiRoute::HostLibrary: {
      if (!shared) co_return UiReply::json("{\"games\":[]}");
      // Only "1" forces a new scan; "true" does not, unlike the two switches below.
      const bool force = query_token(call.query, "fresh") == "1";
      // Named, not a temporary in the await: GCC 12 destroys such a temporary's captures twice.
      auto list = [shared, force] { return library_json(*shared, force); };
      co_return UiReply::json(co_await on_blocking_pool(call.pool, std::move(list)));
    }
    case UiRoute::HostLibrarySet: {
      bool ok = false;
      if (shared) {
        const std::string store = query_token(call.query, "store");
        const std::string on = query_token(call.query, "on");
        // The captured bool takes the name of the text it is made from. Anything but "true" or
        // "1", a missing value included, means off.
        auto set = [shared, store, on = on == "true" || on == "1"] { return set_library_store(*shared, store, on); };
        ok = co_await on_blocking_pool(call.pool, std::move(set));
      }
      // Signalled after the change has finished, and also when it was refused or no host runs.
      call.bus.host->wake.signal();
      co_return UiReply::json(ok_json(ok));
    }
    case UiRoute::HostLibraryHide: {
      std::string reply(kHostOffReply);
      if (shared) {
        // A missing or unreadable id becomes 0 and goes through the same id test as any other.
        const std::uint32_t id = parse_u32_decimal(query_token(call.query, "id")).value_or(0);
        const std::string hidden = query_token(call.query, "hidden");
        auto set = [shared, id, hide = hidden == "true" || hidden == "1"] { return set_library_hidden(*shared, id, hide); };
        reply = co_await on_blocking_pool(call.pool, std::move(set));
      }
      call.bus.host->wake.signal();
      co_return UiReply::json(std::move(reply));
    }
    case UiRoute::HostLibraryArt: {
      if (!shared) co_return UiReply{UiReply::Kind::NotFound, {}, {}, {}};
      const std::uint32_t id = parse_u32_decimal(query_token(call.query, "id")).value_or(0);
      auto art = [shared, id] { return library_art(*shared, id); };
      co_return co_await on_blocking_pool(call.pool, std::move(art));
    }
    // A route outside this family gets ok false.
    default:
      co_return UiReply::json(ok_json(false));
  }
}

}  // namespace quorblend::zq
