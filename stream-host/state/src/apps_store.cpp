/*
 * Turns the apps file into a cleaned in-memory catalog and back again. Loading parses the JSON
 * strictly into a `Stored`, then cleans and filters its entries into an `AppCatalog`; saving
 * copies the catalog's lists into a `Stored` and writes that. The desktop and Big Picture entries
 * are not in the apps file: they are built in code at load, and the desktop's title can come from
 * a small text file beside the store. New ids are drawn from the catalog's `next_id`, which
 * loading puts above the id of every kept app.
 */
#include "stream_host/state/apps_store.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"
#include "store_file_internal.hpp"
#include "stream_host/state/host_config.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace {

using json::RecordReader;
using json::Value;

// Reads one optional field into `out` when present; false when present with the wrong type.
bool read_text(const RecordReader& r, std::string_view name, std::string& out) {
  const Value* v = r.get(name);
  // An absent field is a success that leaves `out` alone, so the caller's struct default stands.
  // Only a present field of the wrong type fails.
  if (!v) return true;
  const std::string* s = json::as_string(*v);
  if (!s) return false;
  out = *s;
  return true;
}

bool read_flag(const RecordReader& r, std::string_view name, bool& out) {
  const Value* v = r.get(name);
  if (!v) return true;
  const auto b = json::as_bool(*v);
  if (!b) return false;
  out = *b;
  return true;
}

bool read_u32(const RecordReader& r, std::string_view name, std::uint32_t& out) {
  const Value* v = r.get(name);
  if (!v) return true;
  const auto n = json::as_u32(*v);
  if (!n) return false;
  out = *n;
  return true;
}

// Both halves are optional, so an object with neither still reads as an empty command;
// `clean_prep_commands` drops it later.
std::optional<PrepCmd> read_prep_command(const Value& v) {
  const auto r = RecordReader::open(v, {"do", "undo"});
  if (!r) return std::nullopt;
  PrepCmd cmd;
  if (!read_text(*r, "do", cmd.do_) || !read_text(*r, "undo", cmd.undo)) return std::nullopt;
  return cmd;
}

bool read_prep_list(const RecordReader& r, std::string_view name, std::vector<PrepCmd>& out) {
  const Value* v = r.get(name);
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const Value& item : v->items) {
    auto cmd = read_prep_command(item);
    // One bad item fails the whole list. Items already appended stay in `out`, so a caller must
    // discard its record on false, as the callers here do.
    if (!cmd) return false;
    out.push_back(std::move(*cmd));
  }
  return true;
}

std::optional<AppEntry> read_app_entry(const Value& v) {
  const auto r = RecordReader::open(v, {"id", "title", "hdr", "target", "args", "working_dir", "session_follows_app",
                                        "close_with_session", "image", "close_cmd", "prep", "no_global_prep"});
  // The title is the one field an entry must have; the others fall back to the defaults of
  // `AppEntry`. An empty title passes here and is dropped in `load_apps_store`.
  if (!r || !r->get("title")) return std::nullopt;
  AppEntry app;
  // The chain stops at the first field of the wrong type, leaving `app` half filled; it is
  // returned only when every read succeeded.
  const bool ok = read_u32(*r, "id", app.id) && read_text(*r, "title", app.title) && read_flag(*r, "hdr", app.hdr) &&
                  read_text(*r, "target", app.target) && read_text(*r, "args", app.args) &&
                  read_text(*r, "working_dir", app.working_dir) &&
                  read_flag(*r, "session_follows_app", app.session_follows_app) &&
                  read_flag(*r, "close_with_session", app.close_with_session) && read_text(*r, "image", app.image) &&
                  read_text(*r, "close_cmd", app.close_cmd) && read_prep_list(*r, "prep", app.prep) &&
                  read_flag(*r, "no_global_prep", app.no_global_prep);
  if (!ok) return std::nullopt;
  return app;
}

std::optional<LibrarySettings> read_library_settings(const Value& v) {
  const auto r = RecordReader::open(v, {"steam", "epic", "gog", "hidden"});
  if (!r) return std::nullopt;
  LibrarySettings lib;
  if (!read_flag(*r, "steam", lib.steam) || !read_flag(*r, "epic", lib.epic) || !read_flag(*r, "gog", lib.gog)) {
    return std::nullopt;
  }
  if (const Value* hidden = r->get("hidden")) {
    if (!hidden->is_array()) return std::nullopt;
    for (const Value& item : hidden->items) {
      // Checks only that each hidden id fits 32 bits. Whether it lies in the library range is
      // decided in `load_apps_store`, where a stray id is skipped instead of failing the file.
      const auto id = json::as_u32(item);
      if (!id) return std::nullopt;
      lib.hidden.push_back(*id);
    }
  }
  return lib;
}

nlohmann::ordered_json prep_json(const std::vector<PrepCmd>& prep) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : prep) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["do"] = p.do_;
    item["undo"] = p.undo;
    out.push_back(std::move(item));
  }
  return out;
}

// The control ranges U+0000 to U+001F and U+007F to U+009F, tested on decoded code points. A byte
// test would hit the continuation bytes of ordinary UTF-8 letters.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// Both ends of the range are library ids, which is why `next_free_app_id` resumes at the last one
// plus 1.
bool is_library_app_id(std::uint32_t id) { return id >= kFirstLibraryAppId && id <= kLastLibraryAppId; }

// Ids a stored app may not carry. `load_apps_store` drops entries that use one, so they cannot
// clash with the built-in entries or the library range.
bool is_reserved_app_id(std::uint32_t id) {
  return id == 0 || id == kDesktopAppId || id == kBigPictureAppId || is_library_app_id(id);
}

std::string_view apps_error_key(AppsErrorKind kind) {
  switch (kind) {
    case AppsErrorKind::NotFound: return "host.apps.error.notFound";
    case AppsErrorKind::Protected: return "host.apps.error.protected";
    case AppsErrorKind::TooMany: return "host.apps.error.tooMany";
    case AppsErrorKind::BadTitle: return "host.apps.error.badTitle";
    case AppsErrorKind::DuplicateTitle: return "host.apps.error.duplicateTitle";
    case AppsErrorKind::BadPath: return "host.apps.error.badPath";
    case AppsErrorKind::SpawnFailed: return "host.apps.error.spawn";
  }
  // Reached only for a value outside the enumerators; it shares the spawn key so the function
  // still returns a valid one.
  return "host.apps.error.spawn";
}

std::string to_text(const AppsError& error) {
  std::string out(apps_error_key(error.kind));
  if (!error.detail.empty()) out += ": " + error.detail;
  return out;
}

// Trims first, then copies code point by code point without the controls. The limit counts kept
// characters, not bytes: 64 three-byte characters make a 192-byte title, and a removed control
// uses up none of the limit. Cutting between code points never splits a UTF-8 sequence.
std::string clean_app_text(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = trim_unicode(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < trimmed.size() && kept < max_chars;) {
    const char32_t cp = next_code_point(trimmed, pos);
    if (is_control(cp)) continue;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

std::vector<PrepCmd> clean_prep_commands(std::vector<PrepCmd> prep) {
  std::vector<PrepCmd> out;
  for (auto& p : prep) {
    // Counts kept commands only, so blank ones ahead of a real one do not use up the limit.
    if (out.size() == kMaxPrepCommands) break;
    PrepCmd cleaned{clean_app_text(p.do_, 2048), clean_app_text(p.undo, 2048)};
    // One filled half is enough: a command with only an undo step is kept.
    if (cleaned.do_.empty() && cleaned.undo.empty()) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

// Cleans the text fields and the prep list; the id and the flags pass through unchanged, so the
// caller still has to check the id and an empty title.
AppEntry clean_app_entry(AppEntry entry) {
  entry.title = clean_app_text(entry.title, 64);
  entry.target = clean_app_text(entry.target, 1024);
  entry.args = clean_app_text(entry.args, 2048);
  entry.working_dir = clean_app_text(entry.working_dir, 1024);
  entry.image = clean_app_text(entry.image, 1024);
  entry.close_cmd = clean_app_text(entry.close_cmd, 2048);
  entry.prep = clean_prep_commands(std::move(entry.prep));
  return entry;
}

// The title can come out empty when the given one holds only blanks or controls; `load_apps_store`
// checks for that before it accepts a kept title.
AppEntry make_desktop_entry(std::string_view title) {
  AppEntry desktop;
  desktop.id = kDesktopAppId;
  desktop.title = clean_app_text(title, 64);
  desktop.session_follows_app = false;
  return desktop;
}

AppEntry make_big_picture_entry() {
  AppEntry bp;
  bp.id = kBigPictureAppId;
  bp.title = "Steam Big Picture";
  bp.target = "steam://open/bigpicture";
  bp.close_cmd = "steam://close/bigpicture";
  bp.session_follows_app = false;
  return bp;
}

// All or nothing: the first invalid part rejects the file, and the message becomes the reason
// recorded when `load_apps_store` sets it aside. Missing top-level fields are fine and keep the
// defaults of `Stored`.
std::expected<Stored, std::string> read_apps_file(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.value) return std::unexpected(std::move(parsed.error));
  const auto root = RecordReader::open(*parsed.value, {"next_id", "apps", "library", "global_prep"});
  if (!root) return std::unexpected(std::string("la raíz no es un objeto de apps válido"));
  Stored stored;
  if (!read_u32(*root, "next_id", stored.next_id)) return std::unexpected(std::string("next_id no válido"));
  if (const Value* apps = root->get("apps")) {
    if (!apps->is_array()) return std::unexpected(std::string("apps no es una lista"));
    for (std::size_t i = 0; i < apps->items.size(); ++i) {
      auto app = read_app_entry(apps->items[i]);
      // Entries are numbered from 1 in the message, so a fault at index 0 is reported as app 1.
      if (!app) return std::unexpected("la app " + std::to_string(i + 1) + " no es válida");
      stored.apps.push_back(std::move(*app));
    }
  }
  if (const Value* lib = root->get("library")) {
    auto settings = read_library_settings(*lib);
    if (!settings) return std::unexpected(std::string("library no es válido"));
    stored.library = std::move(*settings);
  }
  if (!read_prep_list(*root, "global_prep", stored.global_prep)) {
    return std::unexpected(std::string("global_prep no es válido"));
  }
  return stored;
}

// The ordered JSON type keeps the keys in the order they are set here. The names must match the
// lists given to `RecordReader::open`, or a saved value would not be read back.
std::string write_apps_file(const Stored& stored) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["next_id"] = stored.next_id;
  auto apps = nlohmann::ordered_json::array();
  for (const auto& a : stored.apps) {
    nlohmann::ordered_json app = nlohmann::ordered_json::object();
    app["id"] = a.id;
    app["title"] = a.title;
    app["hdr"] = a.hdr;
    app["target"] = a.target;
    app["args"] = a.args;
    app["working_dir"] = a.working_dir;
    app["session_follows_app"] = a.session_follows_app;
    app["close_with_session"] = a.close_with_session;
    app["image"] = a.image;
    app["close_cmd"] = a.close_cmd;
    app["prep"] = prep_json(a.prep);
    app["no_global_prep"] = a.no_global_prep;
    apps.push_back(std::move(app));
  }
  root["apps"] = std::move(apps);
  nlohmann::ordered_json library = nlohmann::ordered_json::object();
  library["steam"] = stored.library.steam;
  library["epic"] = stored.library.epic;
  library["gog"] = stored.library.gog;
  library["hidden"] = stored.library.hidden;
  root["library"] = std::move(library);
  root["global_prep"] = prep_json(stored.global_prep);
  // With the `replace` handler, invalid UTF-8 in a string is written as the replacement character;
  // the default handler would throw and the save would be lost.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::filesystem::path desktop_title_path(const std::filesystem::path& apps_path) {
  return apps_path.parent_path() / "desktop-title.txt";
}

}  // namespace

AppCatalog load_apps_store(const HostConfig& config, StoreLoad& load) {
  AppCatalog catalog;
  catalog.desktop = make_desktop_entry(config.desktop_title);
  catalog.path = config.apps_path;
  // With an empty apps path the title path would be a bare file name, resolved against the working
  // directory, so the lookup is skipped.
  if (!config.apps_path.empty()) {
    // The title file gets its own `StoreLoad`, so its outcome does not mix with the one the caller
    // receives for the apps file.
    StoreLoad title_load;
    if (auto kept = detail::read_store_file(desktop_title_path(config.apps_path), title_load)) {
      AppEntry desktop = make_desktop_entry(*kept);
      if (!desktop.title.empty()) {
        catalog.desktop = std::move(desktop);
        catalog.desktop_title_kept = true;
      }
    }
  }
  if (config.steam_big_picture) catalog.big_picture = make_big_picture_entry();

  auto text = detail::read_store_file(config.apps_path, load);
  // Without usable text the catalog goes back with its built-in entries and otherwise default
  // values.
  if (!text) return catalog;
  auto stored = read_apps_file(*text);
  if (!stored) {
    detail::set_store_aside(config.apps_path, std::move(stored.error()), load);
    return catalog;
  }

  // Starting at 1 makes the next id at least 2 even when no app is kept.
  std::uint32_t highest = 1;
  for (auto& raw : stored->apps) {
    AppEntry app = clean_app_entry(std::move(raw));
    // Bad entries are dropped one at a time from here on, unlike in `read_apps_file`, where a
    // wrong type rejects the whole file.
    if (is_reserved_app_id(app.id)) continue;
    // No id can follow the largest one, so a new app could never be numbered after it.
    if (app.id == std::numeric_limits<std::uint32_t>::max()) continue;
    if (app.title.empty()) continue;
    if (catalog.apps.size() >= kMaxStoredApps) continue;
    const bool taken = std::any_of(catalog.apps.begin(), catalog.apps.end(),
                                   [&](const AppEntry& kept) { return kept.id == app.id; });
    // Of several entries with the same id the first in the file wins.
    if (taken) continue;
    highest = std::max(highest, app.id);
    catalog.apps.push_back(std::move(app));
  }
  // Never trusts a stored counter that lags behind the apps: with `next_id` 5 and kept ids 7 and 9
  // the result is 10. The addition cannot overflow, because the largest id was dropped above.
  catalog.next_id = std::max(stored->next_id, highest + 1);
  for (const std::uint32_t id : stored->library.hidden) {
    if (is_library_app_id(id)) catalog.library.hidden.push_back(id);
  }
  catalog.library.steam = stored->library.steam;
  catalog.library.epic = stored->library.epic;
  catalog.library.gog = stored->library.gog;
  catalog.global_prep = clean_prep_commands(std::move(stored->global_prep));
  return catalog;
}

// A catalog without a path counts as saved. The built-in entries are left out because loading
// builds them again.
std::expected<void, StoreError> save_apps_store(const AppCatalog& catalog) {
  if (!catalog.path) return {};
  Stored stored;
  stored.next_id = catalog.next_id;
  stored.apps = catalog.apps;
  stored.library = catalog.library;
  stored.global_prep = catalog.global_prep;
  return detail::write_store_file(*catalog.path, write_apps_file(stored), json_temp_path(*catalog.path));
}

// Fixes the desktop's current title so that `retitle_desktop` no longer changes it, and writes it
// where `load_apps_store` looks for it. True only on the call that fixed it; a failed write does
// not change the result.
bool keep_desktop_title(AppCatalog& catalog) {
  if (catalog.desktop_title_kept) return false;
  catalog.desktop_title_kept = true;
  // Unsaved, it is kept while the host runs; the next start names it in the language again.
  if (catalog.path && !catalog.path->empty()) {
    const auto path = desktop_title_path(*catalog.path);
    (void)detail::write_store_file(path, catalog.desktop.title, path.string() + ".tmp");
  }
  return true;
}

// Rebuilds the entire entry, not just its title, so other fields return to the values of
// `make_desktop_entry`.
void retitle_desktop(AppCatalog& catalog, std::string_view title) {
  if (!catalog.desktop_title_kept) catalog.desktop = make_desktop_entry(title);
}

// Looks up an id without reserving it. It does not search the app list, but relies on `next_id`
// being above the ids in use.
std::optional<std::uint32_t> next_free_app_id(const AppCatalog& catalog) {
  std::uint32_t id = std::max<std::uint32_t>(catalog.next_id, 2);
  while (id < std::numeric_limits<std::uint32_t>::max()) {
    if (id == kBigPictureAppId) {
      ++id;
    } else if (is_library_app_id(id)) {
      // Jumps over the library range in one step instead of walking through it.
      id = kLastLibraryAppId + 1;
    } else {
      return id;
    }
  }
  // The largest 32-bit id is never handed out, which leaves room for the plus 1 in `claim_app_id`.
  return std::nullopt;
}

// Moves the counter past the id, so a later claim cannot return it again even if the app is
// removed. The change is in memory only until the catalog is saved; with no id left the counter
// stays as it was.
std::optional<std::uint32_t> claim_app_id(AppCatalog& catalog) {
  const auto id = next_free_app_id(catalog);
  if (id) catalog.next_id = *id + 1;
  return id;
}

}  // namespace quorblend::host
