// "/applist" and "/appasset".
#include "stream_host/apps/app_list.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/nvhttp.hpp"

namespace quorblend::host {

// The client's certificate picks the parental profile, and apps the profile does not allow are
// left out of the list. A client with no certificate, or with one that no paired client holds, has
// no profile and gets every visible app.
NvReply write_app_list(HostShared& shared, const Certificate& certificate) {
  const bool hdr = decide_hdr_announcement(shared).announces();
  std::optional<Profile> profile;
  if (auto found = find_paired_client_by_cert(shared, certificate)) {
    profile = parental_profile_for(shared.parental, found->first);
  }
  refresh_game_library(shared, false);
  std::string body;
  {
    // The lock covers the whole loop, since the entries are used through pointers. A poisoned
    // catalog still gives an OK reply, with no apps in it.
    auto catalog = shared.app_catalog.lock();
    if (!catalog.poisoned()) {
      for (const AppEntry* app : visible_apps(*catalog)) {
        if (profile && !profile_allows_app(*profile, app->id)) continue;
        // The client now knows the desktop by this title.
        if (app == &catalog->desktop) keep_desktop_title(*catalog);
        body += "<App><IsHdrSupported>";
        body += hdr ? "1" : "0";
        body += "</IsHdrSupported><AppTitle>";
        append_escaped_xml(body, app->title);
        body += "</AppTitle><ID>" + std::to_string(app->id) + "</ID></App>";
      }
    }
  }
  return append_raw_xml(ok_reply(), body);
}

NvReply app_asset_handler(HostShared& shared, const std::map<std::string, std::string>& query) {
  const auto it = query.find("appid");
  // A missing id, an unreadable one, an unknown app and absent art all end in the same not-found
  // reply.
  if (it == query.end() || it->second.empty()) return NvReply::NotFound{};
  // A bare number with an optional '+'; blanks are not part of it here.
  if (it->second.front() == ' ' || it->second.back() == ' ') return NvReply::NotFound{};
  auto id = parse_u32_text(it->second);
  if (!id) return NvReply::NotFound{};
  auto app = find_app_by_id(shared, *id);
  if (!app) return NvReply::NotFound{};
  auto art = load_box_art(app->image);
  if (!art) return NvReply::NotFound{};
  return NvReply::Raw{std::move(art->bytes), art->content_type};
}

}  // namespace quorblend::host
