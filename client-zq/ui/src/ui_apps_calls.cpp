// The page's calls on the streaming host's app list: list, save and remove an app, and the preparation
// commands that run around every app.
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream_host/state/host_shared.hpp"
#include "ui_calls.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/core/text.hpp"
#include "zq/ui/ui_apps.hpp"
#include "zq/ui/ui_query.hpp"
#include "platform/folders.hpp"

namespace quorblend::zq {
namespace {

using host::AppCatalog;
using host::AppEntry;
using host::AppsErrorKind;
using host::PrepCmd;

// Answer to a change while no host is running; the two listing calls give an empty list instead.
constexpr std::string_view kHostOffReply = "{\"ok\":false,\"error\":\"host.error.bind\"}";

std::string apps_error_reply(AppsErrorKind kind) { return error_json(host::apps_error_key(kind)); }

// Exact and case-sensitive: "True", "yes" and the empty text of a missing parameter all read as
// false.
bool flag_value(std::string_view text) { return text == "1" || text == "true" || text == "on"; }

// Comparing sizes first spares the lowered copies for most unequal titles; "Chess" and "CHESS"
// count as the same.
bool same_title(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// The texts go through json_quote, which supplies the surrounding quotes too. `hdr` and
// `session_follows_app` are not sent to the page.
std::string app_object(const AppEntry& app) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\"id\":" + std::to_string(app.id);
  out += ",\"title\":" + json_quote(app.title);
  out += ",\"target\":" + json_quote(app.target);
  out += ",\"args\":" + json_quote(app.args);
  out += ",\"workingDir\":" + json_quote(app.working_dir);
  out += ",\"image\":" + json_quote(app.image);
  out += ",\"closeCmd\":" + json_quote(app.close_cmd);
  out += ",\"prep\":" + write_prep_list(app.prep);
  out += ",\"noGlobal\":";
  out += flag(app.no_global_prep);
  out += ",\"closeWithSession\":";
  out += flag(app.close_with_session);
  out += ",\"desktop\":";
  out += flag(app.id == host::kDesktopAppId);
  out += ",\"builtin\":";
  // The same condition as is_protected_id, so the page's "builtin" marks exactly the entries that
  // save_app and remove_app refuse; keep the two in step.
  out += flag(app.id == host::kDesktopAppId || app.id == host::kBigPictureAppId || host::is_library_app_id(app.id));
  out += "}";
  return out;
}

bool is_protected_id(std::uint32_t id) {
  return id == host::kDesktopAppId || id == host::kBigPictureAppId || host::is_library_app_id(id);
}

// A picture path: its file name has a PNG or JPEG extension (the dot not its first character) and it
// names an existing file.
bool valid_image_path(const std::string& text) {
  const std::filesystem::path path = platform::path_from_utf8(text);
  const std::string name = platform::path_to_utf8(path.filename());
  if (name.empty() || name == "..") return false;
  // The last dot decides: "a.b.JPG" passes as "jpg", while ".png" is refused because its only dot
  // is the first character.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  if (ext != "png" && ext != "jpg" && ext != "jpeg") return false;
  // With an error code, a path that cannot be examined makes exists return false instead of
  // throwing, so it is refused.
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

// Adds an app when the id is 0, otherwise replaces the stored one with that id, and returns the
// id. The catalog stays locked from the first check through the file write, so no other change can
// slip in between the duplicate check and the insertion. The checks run in a fixed order and the
// first failure is the one reported; nothing in the catalog changes before all of them pass.
std::expected<std::uint32_t, AppsErrorKind> save_app(host::HostShared& shared, AppEntry entry) {
  auto catalog = shared.app_catalog.lock();
  // A poisoned catalog is neither read nor changed; changes report it as SpawnFailed, listings as
  // an empty list.
  if (catalog.poisoned()) return std::unexpected(AppsErrorKind::SpawnFailed);
  entry = host::clean_app_entry(std::move(entry));
  // Checked after cleaning, so a title that cleaning leaves empty is refused as well.
  if (entry.title.empty()) return std::unexpected(AppsErrorKind::BadTitle);
  std::error_code ec;
  if (!entry.working_dir.empty() && !std::filesystem::is_directory(platform::path_from_utf8(entry.working_dir), ec)) {
    return std::unexpected(AppsErrorKind::BadPath);
  }
  if (!entry.image.empty() && !valid_image_path(entry.image)) return std::unexpected(AppsErrorKind::BadPath);
  if (is_protected_id(entry.id)) return std::unexpected(AppsErrorKind::Protected);

  AppCatalog& apps = *catalog;
  // An entry never clashes with itself: app 5 titled "Chess" may be saved again as "chess", but a
  // new app (id 0) with that title is a duplicate.
  const auto clashes = [&](const AppEntry& other) { return other.id != entry.id && same_title(other.title, entry.title); };
  bool duplicate = clashes(apps.desktop) || (apps.big_picture && clashes(*apps.big_picture));
  for (const AppEntry& app : apps.apps) duplicate = duplicate || clashes(app);
  if (duplicate) return std::unexpected(AppsErrorKind::DuplicateTitle);

  if (entry.id != 0) {
    // Replacing in place keeps the app's position in the list. An id that is not stored is an
    // error and never adds an app.
    auto it = std::find_if(apps.apps.begin(), apps.apps.end(), [&](const AppEntry& a) { return a.id == entry.id; });
    if (it == apps.apps.end()) return std::unexpected(AppsErrorKind::NotFound);
    *it = std::move(entry);
    (void)host::save_apps_store(apps);
    // `entry` has been moved from, so the id comes from the stored copy.
    return it->id;
  }
  // The limit applies to additions only; with a full list, existing apps can still be edited.
  if (apps.apps.size() >= host::kMaxStoredApps) return std::unexpected(AppsErrorKind::TooMany);
  const auto id = host::claim_app_id(apps);
  if (!id) return std::unexpected(AppsErrorKind::TooMany);
  entry.id = *id;
  apps.apps.push_back(std::move(entry));
  // A failed write leaves the change in memory, where clients already see it.
  (void)host::save_apps_store(apps);
  return *id;
}

std::expected<void, AppsErrorKind> remove_app(host::HostShared& shared, std::uint32_t id) {
  auto catalog = shared.app_catalog.lock();
  if (catalog.poisoned()) return std::unexpected(AppsErrorKind::SpawnFailed);
  if (is_protected_id(id)) return std::unexpected(AppsErrorKind::Protected);
  // The count of erased entries tells a removal from an unknown id, in which case the file is not
  // written.
  const std::size_t removed = std::erase_if(catalog->apps, [id](const AppEntry& a) { return a.id == id; });
  if (removed == 0) return std::unexpected(AppsErrorKind::NotFound);
  (void)host::save_apps_store(*catalog);
  return {};
}

std::expected<void, AppsErrorKind> save_global_prep(host::HostShared& shared, std::vector<PrepCmd> prep) {
  // Taken out of the locked block so that the log line is written after the catalog is released.
  // It counts the commands left after cleaning, not those sent.
  std::size_t kept = 0;
  {
    auto catalog = shared.app_catalog.lock();
    if (catalog.poisoned()) return std::unexpected(AppsErrorKind::SpawnFailed);
    // The new list replaces the old one whole, so an empty list clears the commands.
    catalog->global_prep = host::clean_prep_commands(std::move(prep));
    kept = catalog->global_prep.size();
    // Unlike in save_app and remove_app, a failed write is reported to the caller; the new
    // commands are in memory by then and stay there.
    if (!host::save_apps_store(*catalog)) return std::unexpected(AppsErrorKind::SpawnFailed);
  }
  log_message("host de streaming: " + std::to_string(kept) + " orden(es) para todas las aplicaciones");
  return {};
}

std::string apps_json(host::HostShared& shared) {
  auto catalog = shared.app_catalog.lock();
  if (catalog.poisoned()) return "{\"apps\":[]}";
  std::string out = "{\"apps\":[";
  // The desktop is written first without a comma. Since it is present in every list, each later
  // entry can put a comma before itself.
  out += app_object(catalog->desktop);
  const auto append = [&out](const AppEntry& app) {
    out += ',';
    out += app_object(app);
  };
  if (catalog->big_picture) append(*catalog->big_picture);
  for (const AppEntry& app : catalog->apps) append(app);
  out += "]}";
  return out;
}

std::string global_prep_json(host::HostShared& shared) {
  auto catalog = shared.app_catalog.lock();
  if (catalog.poisoned()) return "{\"prep\":[]}";
  return "{\"prep\":" + write_prep_list(catalog->global_prep) + "}";
}

AppEntry entry_from_query(std::string_view query) {
  AppEntry entry;
  // A missing or unreadable id becomes 0, which save_app takes as a new app.
  entry.id = parse_u32_decimal(query_text(query, "id")).value_or(0);
  entry.title = query_text(query, "title");
  entry.target = query_text(query, "target");
  entry.args = query_text(query, "args");
  entry.working_dir = query_text(query, "dir");
  entry.image = query_text(query, "image");
  entry.close_cmd = query_text(query, "closeCmd");
  entry.close_with_session = flag_value(query_text(query, "close"));
  entry.no_global_prep = flag_value(query_text(query, "noGlobal"));
  // A list that cannot be read counts as no commands and does not stop the save.
  entry.prep = read_prep_list(query_text(query, "prep")).value_or(std::vector<PrepCmd>{});
  // These two are fixed rather than read from the query, so editing an existing app sets them to
  // these values too.
  entry.hdr = false;
  entry.session_follows_app = true;
  return entry;
}

// The raw "prep" value, percent-decoded and nothing else; missing or unreadable: no pairs.
std::vector<PrepCmd> global_prep_from_query(std::string_view query) {
  const auto raw = query_piece_value(query, "prep=");
  if (!raw) return {};
  // percent_decode keeps control characters, which query_text removes. A raw one inside a JSON
  // string makes the whole list unreadable, which gives no pairs.
  return read_prep_list(percent_decode(*raw)).value_or(std::vector<PrepCmd>{});
}

// The duplicate-member check the JSON reader does not make: one set of names per open object.
struct DuplicateWatch {
  // A stack: the last element holds the names seen so far in the innermost open object.
  std::vector<std::vector<std::string>> names;
  // Once set it stays set; the verdict is read after parsing ends.
  bool duplicate = false;
};

}  // namespace

std::expected<std::vector<PrepCmd>, std::string> read_prep_list(std::string_view text) {
  DuplicateWatch watch;
  const nlohmann::json::parser_callback_t check = [&watch](int, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    // Each object gets its own names, so {"do":"a","undo":"b","x":{"do":"c"}} is accepted, while
    // {"do":"a","undo":"b","do":"c"} finds "do" already listed and sets the flag.
    if (event == E::object_start) watch.names.emplace_back();
    if (event == E::object_end && !watch.names.empty()) watch.names.pop_back();
    if (event == E::key && !watch.names.empty()) {
      const std::string name = value.get<std::string>();
      auto& seen = watch.names.back();
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) watch.duplicate = true;
      seen.push_back(name);
    }
    // Returning true keeps the value; a duplicate is only noted here and refused after the parse.
    return true;
  };
  // Without exceptions a syntax error yields a discarded value, tested on the next line together
  // with the duplicate flag.
  const nlohmann::json parsed = nlohmann::json::parse(text, check, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || watch.duplicate) return std::unexpected("not a preparation list");
  if (!parsed.is_array()) return std::unexpected("not an array");
  std::vector<PrepCmd> out;
  for (const auto& element : parsed) {
    if (element.is_object()) {
      const auto d = element.find("do");
      const auto u = element.find("undo");
      if (d == element.end() || u == element.end() || !d->is_string() || !u->is_string()) {
        // One bad element refuses the whole list; the pairs read before it are dropped.
        return std::unexpected("an element lacks do or undo");
      }
      out.push_back({d->get<std::string>(), u->get<std::string>()});
    } else if (element.is_array() && element.size() == 2 && element[0].is_string() && element[1].is_string()) {
      out.push_back({element[0].get<std::string>(), element[1].get<std::string>()});
    } else {
      return std::unexpected("an element is neither a pair nor an object");
    }
  }
  return out;
}

std::string write_prep_list(const std::vector<PrepCmd>& prep) {
  std::string out = "[";
  for (const PrepCmd& p : prep) {
    // A size above 1 means something already follows the opening bracket, so the comma goes only
    // between elements.
    if (out.size() > 1) out += ',';
    out += "{\"do\":" + json_quote(p.do_) + ",\"undo\":" + json_quote(p.undo) + "}";
  }
  return out + "]";
}

// Answers the app list routes. The host handle is taken once, so the call works with the same
// running host throughout, and holding it keeps that object alive while the coroutine waits for
// the pool. Listings are built right here under the catalog's lock; changes run as jobs on the
// blocking pool, each carrying its own copy of `shared`.
asio::awaitable<UiReply> apps_call(UiCall call) {
  const std::shared_ptr<RunningHost> handle = call.bus.host->running_host.current();
  switch (call.route) {
    case UiRoute::HostApps:
      if (!handle) co_return UiReply::json("{\"apps\":[]}");
      co_return UiReply::json(apps_json(*handle->shared));
    case UiRoute::HostAppsGlobal:
      if (!handle) co_return UiReply::json("{\"prep\":[]}");
      co_return UiReply::json(global_prep_json(*handle->shared));
    case UiRoute::HostAppsSave:
    case UiRoute::HostAppsRemove: {
      // Stands as the answer unless a host is running, in which case the job's result replaces it.
      std::string reply(kHostOffReply);
      if (handle) {
        // Folder and picture checks and the file write wait on the disk: the blocking pool does them.
        if (call.route == UiRoute::HostAppsSave) {
          // The query is read into the entry here, before the job is handed over. `mutable` lets
          // the job move its captured entry into save_app.
          auto save = [shared = handle->shared, entry = entry_from_query(call.query)]() mutable {
            const auto saved = save_app(*shared, std::move(entry));
            if (!saved) return apps_error_reply(saved.error());
            return "{\"ok\":true,\"id\":" + std::to_string(*saved) + "}";
          };
          reply = co_await on_blocking_pool(call.pool, std::move(save));
        } else {
          const std::uint32_t id = parse_u32_decimal(query_token(call.query, "id")).value_or(0);
          auto remove = [shared = handle->shared, id] {
            const auto removed = remove_app(*shared, id);
            if (!removed) return apps_error_reply(removed.error());
            return ok_json(true);
          };
          reply = co_await on_blocking_pool(call.pool, std::move(remove));
        }
      }
      // The host's loop publishes a fresh snapshot whatever came of it.
      call.bus.host->wake.signal();
      co_return UiReply::json(std::move(reply));
    }
    case UiRoute::HostAppsGlobalSave: {
      if (!handle) co_return UiReply::json(std::string(kHostOffReply));
      // As with an app's save, the query is parsed before the hand-over and the job owns the
      // result.
      auto save = [shared = handle->shared, prep = global_prep_from_query(call.query)]() mutable {
        const auto saved = save_global_prep(*shared, std::move(prep));
        if (!saved) return apps_error_reply(saved.error());
        return ok_json(true);
      };
      co_return UiReply::json(co_await on_blocking_pool(call.pool, std::move(save)));
    }
    default:
      co_return UiReply::json(ok_json(false));
  }
}

}  // namespace quorblend::zq
