// "/parental" and the paths under it: a trusted device reads and changes the limits; a limited
// device asks for more time with "/parental/ask".
#include <charconv>

#include "platform/text.hpp"
#include "stream_host/apps/app_list.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/state/parental_time.hpp"

namespace quorblend::host {
namespace {

constexpr std::string_view kCannotChange = "This device cannot change parental controls";
constexpr std::string_view kNewDevicesName = "aparatos nuevos";

// Reads a whole decimal number or gives nothing. std::from_chars takes no leading plus sign, so
// one is dropped first; "+30" gives 30, while "++30" and "-5" fail. Spaces are not skipped here,
// so callers trim where they want to allow them.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The pointer test refuses trailing text such as "12a", where from_chars would report success
  // after the digits. A value too large for T comes back as an error code, so it is refused and
  // does not wrap.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns a copy, so the name stays valid after the lock is released. A poisoned store and an
// unknown id both give an empty string; callers cannot tell them apart.
std::string paired_device_name(HostShared& shared, std::string_view uniqueid) {
  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return {};
  const auto it = clients->by_unique_id.find(std::string(uniqueid));
  return it == clients->by_unique_id.end() ? std::string() : it->second.device_name;
}

// The template key for new devices gets a fixed label and no lookup among the paired clients.
std::string notice_name(HostShared& shared, std::string_view key) {
  return key == kNewClientTemplateKey ? std::string(kNewDevicesName) : paired_device_name(shared, key);
}

// Each word is one that parse_input_scope reads back to the same scope, so a listed value can be
// sent to "/parental/set" unchanged. Keep the two in step. The final return covers a value outside
// the enumerators.
std::string_view input_word(InputScope scope) {
  switch (scope) {
    case InputScope::Pad: return "pad";
    case InputScope::PadTouch: return "pad+touch";
    case InputScope::All: return "all";
  }
  return "pad";
}

std::string attr(std::string_view text) { return escape_xml_text(text); }

NvReply::Xml done(bool ok) { return element_digit(ok_reply(), "done", ok ? 1 : 0); }

// Changes only the fields present in the query. The profile is a local copy until
// put_parental_profile, so a bad value in any field returns early and leaves the stored limits as
// they were, even if earlier fields parsed well.
NvReply set_route(HostShared& shared, const HttpRequest& request) {
  const std::string* key = request.query_value("uniqueid");
  if (key == nullptr) return error_reply(400, "Missing uniqueid");
  if (!is_acceptable_client_key(*key)) return error_reply(400, "Invalid uniqueid");
  // The template key is let through because it stands for no paired device; any other key must
  // belong to one.
  if (*key != kNewClientTemplateKey && !is_client_paired(shared, *key)) return error_reply(404, "Unknown device");
  // A device without limits starts from a default Profile, so a first call may send just one
  // field.
  Profile profile = parental_profile_for(shared.parental, *key).value_or(Profile{});
  if (const std::string* v = request.query_value("sessionMin")) {
    auto m = query_minutes(*v);
    if (!m) return error_reply(400, "Bad sessionMin");
    profile.session_min = *m;
  }
  if (const std::string* v = request.query_value("dayMin")) {
    auto m = query_minutes(*v);
    if (!m) return error_reply(400, "Bad dayMin");
    profile.day_min = *m;
  }
  // An empty value parses to an empty list, not an error, so it replaces the stored windows with
  // none. The same holds for "apps" below.
  if (const std::string* v = request.query_value("windows")) {
    auto w = parse_time_windows(*v);
    if (!w) return error_reply(400, "Bad windows");
    profile.windows = std::move(*w);
  }
  if (const std::string* v = request.query_value("apps")) {
    auto a = parse_app_ids(*v);
    if (!a) return error_reply(400, "Bad apps");
    profile.apps = std::move(*a);
  }
  if (const std::string* v = request.query_value("input")) {
    auto scope = parse_input_scope(*v);
    if (!scope) return error_reply(400, "Bad input");
    profile.input = *scope;
  }
  // A blank name is stored as empty, which makes the listing and the ask route fall back to the
  // paired device's name.
  if (const std::string* v = request.query_value("name")) profile.name = platform::take_chars(trim_white_space(*v), 40);
  put_parental_profile(shared.parental, *key, std::move(profile));
  post_host_event(shared, host_event::Note{"control parental: límites puestos a «" + notice_name(shared, *key) + "»"});
  return done(true);
}

// Does not ask for the key to be paired, so limits left behind by a removed device can still be
// cleared. Repeating the call is harmless: it answers done=1 each time, but posts a note only when
// a profile was really removed.
NvReply clear_route(HostShared& shared, const HttpRequest& request) {
  const std::string* key = request.query_value("uniqueid");
  if (key == nullptr) return error_reply(400, "Missing uniqueid");
  if (!is_acceptable_client_key(*key)) return error_reply(400, "Invalid uniqueid");
  if (remove_parental_profile(shared.parental, *key)) {
    post_host_event(shared, host_event::Note{"control parental: sin límites para «" + notice_name(shared, *key) + "»"});
  }
  return done(true);
}

NvReply grant_route(HostShared& shared, const HttpRequest& request, const LocalNow& now) {
  const std::string* key = request.query_value("uniqueid");
  if (key == nullptr) return error_reply(400, "Missing uniqueid");
  if (!is_acceptable_client_key(*key)) return error_reply(400, "Invalid uniqueid");
  const bool admit = request.query_flag("accept");
  std::optional<std::uint32_t> minutes;
  // A missing or unreadable number leaves this empty, and answer_time_request receives it that way
  // instead of the call being refused.
  if (const std::string* v = request.query_value("minutes")) minutes = parse_u32_text(*v);
  const TimeAnswer answer =
      answer_time_request(shared.parental, *key, admit, minutes, static_cast<std::uint64_t>(now.unix_seconds));
  if (!answer.found) return element_digit(error_reply(409, "That request is no longer waiting"), "done", 0);
  const std::string name = paired_device_name(shared, *key);
  // The note reports the time in the answer, not the number in the query: 900 granted seconds read
  // as 15 minutes. Division drops a part minute.
  post_host_event(shared, host_event::Note{admit ? "control parental: " + std::to_string(answer.granted_seconds / 60) +
                                                       " min más para «" + name + "»"
                                                 : "control parental: no a «" + name + "»"});
  return done(true);
}

// Lists the template first, then the paired devices, each with its profile or as a bare device
// element when it has no limits. The walk goes over paired clients, so a profile whose device is
// no longer paired does not appear.
NvReply list_route(HostShared& shared, const LocalNow& now) {
  std::string body = "<QbParental can=\"time,windows,apps,report,multi\"/>";
  const auto profiles = snapshot_parental_profiles(shared.parental);
  if (auto it = profiles.find(std::string(kNewClientTemplateKey)); it != profiles.end()) {
    body += write_parental_profiles(shared, kNewClientTemplateKey, "", it->second, now);
  }
  std::vector<std::pair<std::string, std::string>> clients;
  {
    // The list is copied in its own scope so that the lock is gone before write_parental_profiles
    // takes other locks. With a poisoned store the copy stays empty and the template can still be
    // listed.
    auto store = shared.paired_clients.lock();
    if (!store.poisoned()) clients = list_paired_clients(*store);
  }
  for (const auto& [uniqueid, name] : clients) {
    if (auto it = profiles.find(uniqueid); it != profiles.end()) {
      body += write_parental_profiles(shared, uniqueid, name, it->second, now);
    } else {
      body += "<device uniqueid=\"" + attr(uniqueid) + "\" name=\"" + attr(name) + "\"/>";
    }
  }
  return append_raw_xml(ok_reply(), body);
}

NvReply report_route(HostShared& shared, const HttpRequest& request, const LocalNow& now) {
  std::uint64_t days = 7;
  // Both a missing and an unreadable "days" mean 7.
  if (const std::string* v = request.query_value("days")) days = parse_u64_text(*v).value_or(7);
  std::map<std::string, std::string> names;
  {
    auto store = shared.paired_clients.lock();
    if (!store.poisoned()) {
      // Names are gathered once, before the report is built. Usage by a device that is no longer
      // paired is still reported, with an empty name.
      for (const auto& [uniqueid, name] : list_paired_clients(*store)) names[uniqueid] = name;
    }
  }
  std::string body;
  for (const DayUsage& day : usage_report_for_days(shared.parental, days, now)) {
    body += "<day date=\"" + day.date + "\">";
    for (const UsageEntry& e : day.entries) {
      const auto name = names.find(e.client_key);
      body += "<use uniqueid=\"" + attr(e.client_key) + "\" name=\"" +
              attr(name == names.end() ? std::string() : name->second) + "\" app=\"" + attr(e.app) + "\" seconds=\"" +
              std::to_string(e.seconds) + "\"/>";
    }
    body += "</day>";
  }
  return append_raw_xml(ok_reply(), body);
}

NvReply requests_route(HostShared& shared, const LocalNow& now) {
  std::string body;
  for (const PendingTimeRequest& r :
       list_pending_time_requests(shared.parental, static_cast<std::uint64_t>(now.unix_seconds))) {
    body += "<request uniqueid=\"" + attr(r.client_key) + "\" name=\"" + attr(r.name) + "\" minutes=\"" +
            std::to_string(r.minutes) + "\" since=\"" + std::to_string(r.created) + "\"/>";
  }
  return append_raw_xml(ok_reply(), body);
}

}  // namespace

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  return parse_unsigned<std::uint32_t>(trim_white_space(text));
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  return parse_unsigned<std::uint64_t>(trim_white_space(text));
}

// A number above 1440, the minutes in a day, is lowered to it and not refused: "2000" gives 1440.
// Text that is no number, or does not fit 32 bits, gives nothing.
std::optional<std::uint32_t> query_minutes(std::string_view text) {
  auto m = parse_u32_text(text);
  if (!m) return std::nullopt;
  return std::min<std::uint32_t>(*m, 1440);
}

// Gives minutes since midnight: "7:05" becomes 7 * 60 + 5 = 425. "24:00" is accepted as 1440 so
// that a window can run to the end of the day, but "24:01" is not.
std::optional<std::uint16_t> parse_clock_time(std::string_view text) {
  text = trim_white_space(text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hours_text = text.substr(0, colon);
  const std::string_view minutes_text = text.substr(colon + 1);
  auto hours = parse_unsigned<std::uint32_t>(hours_text);
  // Minutes are digits only; the one '+' the rule allows belongs to the hours.
  if (minutes_text.empty() || minutes_text.front() == '+') return std::nullopt;
  auto minutes = parse_unsigned<std::uint32_t>(minutes_text);
  if (!hours || !minutes || *hours > 24 || *minutes > 59 || (*hours == 24 && *minutes != 0)) return std::nullopt;
  return static_cast<std::uint16_t>(*hours * 60 + *minutes);
}

// Reads days, a space, then two times. "1-5 15:30-20:00" gives day bits 31, from 930 and to 1200.
// The first space ends the day part, so the day list itself cannot hold spaces, and the caller
// must trim the text beforehand.
std::optional<Slot> parse_time_window(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view days_part = text.substr(0, space);
  const std::string_view time_part = trim_white_space(text.substr(space + 1));
  const std::size_t dash = time_part.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // parse_clock_time trims its input, so spaces around the dash are accepted.
  auto from = parse_clock_time(time_part.substr(0, dash));
  auto to = parse_clock_time(time_part.substr(dash + 1));
  if (!from || !to) return std::nullopt;
  std::uint8_t days = 0;
  std::string_view rest = days_part;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // An empty item refuses the window, so "1,,3" and a trailing comma fail, unlike the app list,
    // which skips empty pieces.
    if (item.empty()) return std::nullopt;
    const std::size_t range = item.find('-');
    const auto day = [](std::string_view t) -> std::optional<std::uint32_t> {
      t = trim_white_space(t);
      if (t.empty() || t.front() == '+') return std::nullopt;
      auto v = parse_unsigned<std::uint32_t>(t);
      if (!v || *v < 1 || *v > 7) return std::nullopt;
      return v;
    };
    auto first = day(item.substr(0, range));
    // A single day is a range of one, with its last day equal to its first. A reversed range such
    // as "5-2" is refused by the next test.
    auto last = range == std::string_view::npos ? first : day(item.substr(range + 1));
    if (!first || !last || *first > *last) return std::nullopt;
    // Day d sets bit d - 1, so "1-3,6" gives 1 + 2 + 4 + 32 = 39. A day named twice sets the same
    // bit again and changes nothing.
    for (std::uint32_t d = *first; d <= *last; ++d) days |= static_cast<std::uint8_t>(1u << (d - 1));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A window cannot cross midnight, since its end must be later than its start. A night has to be
  // sent as two windows, such as "5 22:00-24:00;6 0:00-2:00".
  if (days == 0 || *from >= *to) return std::nullopt;
  return Slot{days, *from, *to};
}

// Splits on semicolons and skips empty pieces, so a trailing semicolon is fine. One bad window
// refuses the whole text, which keeps set_route from storing part of a schedule.
std::optional<std::vector<Slot>> parse_time_windows(std::string_view text) {
  text = trim_white_space(text);
  std::vector<Slot> out;
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    const std::string_view piece = trim_white_space(text.substr(0, semi));
    if (!piece.empty()) {
      auto window = parse_time_window(piece);
      if (!window) return std::nullopt;
      out.push_back(*window);
    }
    if (semi == std::string_view::npos) break;
    text = text.substr(semi + 1);
  }
  return out;
}

// Empty pieces are skipped, so "12, ,7," gives 12 and 7. Order and duplicates are kept, and one
// bad id refuses the list.
std::optional<std::vector<std::uint32_t>> parse_app_ids(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty()) {
      auto id = parse_unsigned<std::uint32_t>(piece);
      if (!id) return std::nullopt;
      out.push_back(*id);
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

std::optional<InputScope> parse_input_scope(std::string_view text) {
  text = trim_white_space(text);
  // Empty text counts as "pad", the narrowest word, rather than as an error.
  if (text.empty() || text == "pad") return InputScope::Pad;
  // A plus sign in a query string is commonly decoded as a space, so both spellings mean the same
  // scope.
  if (text == "pad+touch" || text == "pad touch") return InputScope::PadTouch;
  if (text == "all") return InputScope::All;
  return std::nullopt;
}

// Admits trusted certificates only: no certificate gives 401, an untrusted one or a poisoned store
// gives 403. The handlers below do not check trust again, so a new route must be dispatched after
// this gate.
NvReply parental_routes(HostShared& shared, const HttpRequest& request, const Certificate& certificate,
                        const NvhttpOptions& options) {
  if (!certificate) return error_reply(401, kNotAuthorizedMessage);
  {
    // The lock must end with this scope, because handlers below lock paired_clients again.
    auto clients = shared.paired_clients.lock();
    if (clients.poisoned() || !is_trusted_certificate(*clients, *certificate)) return error_reply(403, kCannotChange);
  }
  // The clock is read once, so everything in one reply is worked out from the same moment.
  const LocalNow now = options.local_now();
  const std::string& path = request.path;
  if (path == "/parental") return list_route(shared, now);
  if (path == "/parental/set") return set_route(shared, request);
  if (path == "/parental/clear") return clear_route(shared, request);
  if (path == "/parental/grant") return grant_route(shared, request, now);
  if (path == "/parental/report") return report_route(shared, request, now);
  if (path == "/parental/requests") return requests_route(shared, now);
  return error_reply(404, "Not Found");
}

// Finds the asking device by its certificate and takes no uniqueid from the query, so a device
// asks only for itself. The device needs to be paired and to have a profile, but not to be
// trusted.
NvReply parental_ask_route(HostShared& shared, const HttpRequest& request, const Certificate& certificate) {
  auto client = find_paired_client_by_cert(shared, certificate);
  if (!client) return error_reply(401, kNotAuthorizedMessage);
  auto profile = parental_profile_for(shared.parental, client->first);
  if (!profile) return error_reply(400, "This device has no parental limits");
  std::uint32_t minutes = 15;
  if (const std::string* v = request.query_value("minutes")) minutes = parse_u32_text(*v).value_or(15);
  const std::string name = profile->name.empty() ? client->second : profile->name;
  const std::uint64_t now = unix_now_secs();
  // Has to come before queueing: an ask refused as too recent returns here and adds no request to
  // the list.
  if (!record_time_ask(shared.parental, client->first, now)) {
    return element_digit(error_reply(429, "Asked too recently"), "asked", 0);
  }
  // The queued amount is held between 1 and 240, so "0" waits as 1 and "500" as 240.
  queue_time_request(shared.parental, PendingTimeRequest{client->first, name, now, std::clamp<std::uint32_t>(minutes, 1, 240)});
  post_host_event(shared, host_event::Note{"control parental: «" + name + "» pide " + std::to_string(minutes) + " min más"});
  return element_digit(ok_reply(), "asked", 1);
}

// Builds one profile element. The apps attribute holds the visible catalog apps that the profile
// allows, not its stored ids, so an id whose app is gone is left out. Each lock is held just long
// enough to copy what is needed.
std::string write_parental_profiles(HostShared& shared, std::string_view client_key, std::string_view fallback_name,
                                    const Profile& profile, const LocalNow& now) {
  // Done before the catalog is locked, so the ids below come from the list as it stands after this
  // call.
  refresh_game_library(shared, false);
  std::string apps;
  {
    auto catalog = shared.app_catalog.lock();
    if (!catalog.poisoned()) {
      for (const AppEntry* app : visible_apps(*catalog)) {
        if (!profile_allows_app(profile, app->id)) continue;
        if (!apps.empty()) apps.push_back(',');
        apps += std::to_string(app->id);
      }
    }
  }
  std::optional<ActiveLimits> active;
  {
    auto limits = shared.parental.active_limits.lock();
    // The limits in force may belong to another client, so they are copied only when the key
    // matches. Otherwise playingS and app are left out of the element altogether.
    if (!limits.poisoned() && *limits && (*limits)->client_key == client_key) active = **limits;
  }
  std::string out = "<profile uniqueid=\"";
  append_escaped_xml(out, client_key);
  out += "\" name=\"";
  append_escaped_xml(out, profile.name.empty() ? fallback_name : std::string_view(profile.name));
  out += "\" sessionMin=\"" + std::to_string(profile.session_min) + "\" dayMin=\"" + std::to_string(profile.day_min) +
         "\" windows=\"";
  append_escaped_xml(out, format_parental_windows(profile.windows));
  out += "\" apps=\"" + apps + "\" input=\"" + std::string(input_word(profile.input)) + "\" usedTodayS=\"" +
         std::to_string(seconds_used_on_day(shared.parental, client_key, now)) + "\"";
  if (active) {
    out += " playingS=\"" + std::to_string(active->played) + "\" app=\"";
    append_escaped_xml(out, active->app);
    out += "\"";
  }
  out += "/>";
  return out;
}

}  // namespace quorblend::host
