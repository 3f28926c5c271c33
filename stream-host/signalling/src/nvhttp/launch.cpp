// "/launch" and "/resume": the request, the parental and rights checks, the running-app slot and the
// hand-over to the session runtime.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/decimal.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/state/parental_time.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kMissingParameter = "Missing a required launch parameter";

struct Mode {
  std::uint32_t width = 0, height = 0, fps = 0;
};

// "1920x1080x60" is cut at each 'x' into width, height and fps. The first two numbers need an 'x'
// after them; the third may end the text.
std::optional<Mode> parse_mode(std::string_view text) {
  Mode mode;
  std::uint32_t* fields[3] = {&mode.width, &mode.height, &mode.fps};
  for (int i = 0; i < 3; ++i) {
    const std::size_t x = text.find('x');
    if (x == std::string_view::npos && i < 2) return std::nullopt;
    auto value = platform::parse_decimal<std::uint32_t>(text.substr(0, x));
    if (!value) return std::nullopt;
    *fields[i] = *value;
    text = x == std::string_view::npos ? std::string_view{} : text.substr(x + 1);
  }
  return mode;
}

// The session, display and encoder code take these sizes as they come, so the range is checked here.
bool mode_in_range(const Mode& m) {
  return m.width >= 640 && m.width <= 7680 && m.height >= 480 && m.height <= 4320 && m.fps >= 1 && m.fps <= 1000;
}

// A number the client sent that cannot be read is refused by name: read as some default it would
// start a session the client cannot use (a wrong key id leaves every audio packet undecryptable).
std::string bad_parameter(std::string_view key) { return "Invalid launch parameter " + std::string(key); }

// An absent key gives the default; a present one must be a whole decimal u32.
std::optional<std::uint32_t> u32_field(const HttpRequest& request, std::string_view key, std::uint32_t fallback) {
  const std::string* v = request.query_value(key);
  if (v == nullptr) return fallback;
  return platform::parse_decimal<std::uint32_t>(*v);
}

// Clients write the key id as a signed 32-bit number (the key's id in their own signed type), so both
// that form and the unsigned one name the same 32 bits.
std::optional<std::uint32_t> key_id_field(const HttpRequest& request) {
  const std::string* v = request.query_value("rikeyid");
  if (v == nullptr) return 0;
  // "-1" and "4294967295" both give 0xFFFFFFFF: the first parses as signed, the second does not
  // fit there and parses as unsigned.
  if (auto signed_id = platform::parse_decimal<std::int32_t>(*v)) return static_cast<std::uint32_t>(*signed_id);
  return platform::parse_decimal<std::uint32_t>(*v);
}

// The switches are "0" or "1"; anything else is as unreadable as a bad number.
std::optional<bool> flag_field(const HttpRequest& request, std::string_view key) {
  const std::string* v = request.query_value(key);
  if (v == nullptr) return false;
  if (*v == "1") return true;
  if (*v == "0") return false;
  return std::nullopt;
}

// A refusal carries the same element that a success sets to 1, here as 0.
NvReply::Xml refused(NvReply::Xml reply, bool resume) {
  return element_digit(std::move(reply), resume ? "resume" : "gamesession", 0);
}

bool is_live(const StreamStatus& status) {
  const auto now = platform::system_steady_clock().now();
  // A stream with no activity time counts as live; one silent for more than a second does not, so
  // it no longer makes the host busy for others.
  return status.active && (!status.last_activity || now - *status.last_activity <= std::chrono::seconds(1));
}

}  // namespace

// These words go into the reply's XML and the host's event note. The return after the switch
// serves a value outside the enumerators.
std::string_view parental_block_reason(ParentalBlockKind kind) {
  switch (kind) {
    case ParentalBlockKind::OutsideWindow: return "outside_window";
    case ParentalBlockKind::NoTimeToday: return "no_time_today";
    case ParentalBlockKind::AppNotAllowed: return "app_not_allowed";
  }
  return "outside_window";
}

// Gives the Unix time of the nearest window start later than `at`, or nullopt when no slot begins
// within the days searched. Day 7 is included because today's only slot may have begun already,
// and its next start is then the same weekday a week on.
std::optional<std::uint64_t> next_window_start(const std::vector<Slot>& windows, const LocalNow& at) {
  const std::int64_t today = at.local_day_number();
  for (std::int64_t d = 0; d <= 7; ++d) {
    // Local midnight of day d as Unix time: day 20000 at an offset of 3600 s gives 20000 * 86400 -
    // 3600 = 1727996400. The floor of 0 keeps the later cast to unsigned valid.
    const std::int64_t begin = std::max<std::int64_t>(0, (today + d) * 86400 - at.utc_offset_seconds);
    // Weekdays run from 1 to 7 and wrap: weekday 7 with d = 1 gives (7 - 1 + 1) % 7 + 1 = 1. Bit 0
    // of a slot's days stands for weekday 1.
    const std::uint32_t weekday = static_cast<std::uint32_t>((at.weekday - 1 + d) % 7) + 1;
    std::optional<std::int64_t> best;
    for (const Slot& slot : windows) {
      if (!(slot.days & (1u << (weekday - 1)))) continue;
      const std::int64_t start = begin + std::int64_t{slot.from} * 60;
      // Slots need no order, as the earliest start of the day wins. Days are tried in turn, so the
      // first day with a start ends the search.
      if (start > at.unix_seconds && (!best || start < *best)) best = start;
    }
    if (best) return static_cast<std::uint64_t>(*best);
  }
  return std::nullopt;
}

// The order decides which reason is reported. The app list comes first and an extension does not
// lift it; extra time does lift both the windows and the daily limit. An empty window list means
// any hour, and a day_min of 0 means no daily limit.
std::optional<ParentalBlock> decide_parental_block(const Profile& profile, const LocalNow& now,
                                                   std::uint64_t seconds_used_today, std::uint64_t extension_left,
                                                   std::uint32_t app_id) {
  if (!profile_allows_app(profile, app_id)) return ParentalBlock{ParentalBlockKind::AppNotAllowed, 0};
  if (extension_left > 0) return std::nullopt;
  if (!profile.windows.empty()) {
    const std::uint32_t minute = now.second_of_day / 60;
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (now.weekday - 1));
    const bool inside = std::any_of(profile.windows.begin(), profile.windows.end(), [&](const Slot& s) {
      // The end minute is excluded: a slot from 960 to 1080 allows 16:00 up to 17:59.
      return (s.days & bit) && s.from <= minute && minute < s.to;
    });
    if (!inside) {
      return ParentalBlock{ParentalBlockKind::OutsideWindow, next_window_start(profile.windows, now).value_or(0)};
    }
  }
  // A day_min of 90 blocks once 5400 seconds are used.
  if (profile.day_min != 0 && seconds_used_today >= std::uint64_t{profile.day_min} * 60) {
    const std::int64_t midnight =
        std::max<std::int64_t>(0, (now.local_day_number() + 1) * 86400 - now.utc_offset_seconds);
    std::uint64_t next = static_cast<std::uint64_t>(midnight);
    if (!profile.windows.empty()) {
      if (auto start = next_window_start(profile.windows, local_now_at(midnight, now.utc_offset_seconds))) next = *start;
    }
    return ParentalBlock{ParentalBlockKind::NoTimeToday, next};
  }
  return std::nullopt;
}

namespace {

// The launch up to the hand-over to the session runtime; `started` then hears how the app's start went.
NvReply hand_over_launch(HostShared& shared, const HttpRequest& request, bool resume, const Certificate& certificate,
                         const NvhttpOptions& options, std::optional<OneShotReceiver<LaunchStart>>& started) {
  const HostConfig& config = shared.config;
  // 1. The session address.
  std::string session_url = "rtsp://" + ip_text(config.local_ip) + ":" + std::to_string(config.rtsp_port);
  // An IPv4-mapped address belongs to an IPv4 client, which keeps the IPv4 session address. So
  // does an IPv6 client when the host has no IPv6 address to offer.
  if (request.client_ip && request.client_ip->is_v6() && !request.client_ip->to_v6().is_v4_mapped()) {
    if (auto v6 = host_ipv6_address(shared)) {
      session_url = "rtsp://[" + ip_text(boost::asio::ip::address_v6(v6->address)) + "]:" +
                    std::to_string(config.rtsp_port);
    }
  }
  // 2-3. Mode and input key.
  const std::string* mode_text = request.query_value("mode");
  auto mode = parse_mode(mode_text != nullptr ? std::string_view(*mode_text) : std::string_view("1920x1080x60"));
  if (!mode) return refused(error_reply(400, kMissingParameter), resume);
  // An fps of 0 is raised before the range check, which would refuse it: "1280x720x0" runs at 1.
  if (mode->fps == 0) mode->fps = 1;
  if (!mode_in_range(*mode)) return refused(error_reply(400, "Launch parameter out of range"), resume);
  const std::string* rikey_text = request.query_value("rikey");
  auto rikey = rikey_text != nullptr ? hex_to_bytes(*rikey_text) : std::nullopt;
  // 16 bytes are 32 hex digits. The length must be settled here because the std::copy below checks
  // no bounds.
  if (!rikey || rikey->size() != 16) return refused(error_reply(400, kMissingParameter), resume);

  // 4. The rest of the request.
  LaunchRequest launch;
  if (const std::string* uid = request.query_value("uniqueid")) {
    if (!is_acceptable_uniqueid(*uid)) return refused(error_reply(400, "Invalid uniqueid"), resume);
    launch.uniqueid = *uid;
  }
  // The limits and rights below go by this id, taken from the certificate, and not by the uniqueid
  // the request states.
  if (auto found = find_paired_client_by_cert(shared, certificate)) launch.paired_id = found->first;
  if (const std::string* display = request.query_value("x-qb-display")) {
    const std::string_view d = trim_white_space(*display);
    if (!d.empty() && d.size() <= 64) launch.display = std::string(d);
  }
  std::copy(rikey->begin(), rikey->end(), launch.rikey.begin());
  const auto app_id = u32_field(request, "appid", 0);
  if (!app_id) return refused(error_reply(400, bad_parameter("appid")), resume);
  const auto key_id = key_id_field(request);
  if (!key_id) return refused(error_reply(400, bad_parameter("rikeyid")), resume);
  const auto surround = u32_field(request, "surroundAudioInfo", 196610);
  if (!surround) return refused(error_reply(400, bad_parameter("surroundAudioInfo")), resume);
  const auto display_mode = u32_field(request, "x-qb-display-mode", 0);
  if (!display_mode) return refused(error_reply(400, bad_parameter("x-qb-display-mode")), resume);
  launch.app_id = *app_id;
  launch.width = mode->width;
  launch.height = mode->height;
  launch.fps = mode->fps;
  launch.rikeyid = *key_id;
  launch.surround_audio_info = *surround;
  launch.display_mode = *display_mode;
  // Each `out` points at a field of launch, and the loop writes the parsed switch through it. An
  // absent switch is false; the first unreadable one refuses the launch by its name.
  for (auto [key, out] : {std::pair{"localAudioPlayMode", &launch.local_audio_play_mode},
                          std::pair{"hdrMode", &launch.hdr_mode}, std::pair{"sops", &launch.sops},
                          std::pair{"x-qb-key-flags", &launch.key_flags}}) {
    const auto on = flag_field(request, key);
    if (!on) return refused(error_reply(400, bad_parameter(key)), resume);
    *out = *on;
  }
  launch.client_ip = request.client_ip;
  launch.relayed = request.relayed;

  // 5. The app the parental check looks at.
  std::uint32_t check_app = launch.app_id;
  // A resume takes its app from the slot, so the parental check looks at that app and not at the
  // appid sent. The lock ends with this block because step 8 takes it again.
  if (resume) {
    auto slot = shared.running_app.lock();
    if (!slot.poisoned() && slot->state != RunningAppState::Empty && slot->request) check_app = slot->request->app_id;
  }

  // 6. Parental limits.
  if (auto profile = parental_profile_for(shared.parental, launch.paired_id)) {
    // One reading of the clock serves the used time, the extension and the decision, so all three
    // are for the same moment.
    const LocalNow now = options.local_now();
    const auto used = seconds_used_on_day(shared.parental, launch.paired_id, now);
    const auto extension = extension_seconds_left(shared.parental, launch.paired_id,
                                                  static_cast<std::uint64_t>(now.unix_seconds));
    if (auto block = decide_parental_block(*profile, now, used, extension, check_app)) {
      const std::string_view reason = parental_block_reason(block->kind);
      post_host_event(shared, host_event::Note{"control parental: lanzamiento parado (" + std::string(reason) + ")"});
      static constexpr std::string_view kMessages[] = {"Parental controls: not allowed at this time",
                                                       "Parental controls: no time left today",
                                                       "Parental controls: this app is not allowed"};
      // The array is indexed by the enum value, so its order must follow ParentalBlockKind.
      NvReply::Xml x = error_reply(403, kMessages[static_cast<int>(block->kind)]);
      x = append_raw_xml(std::move(x), "<QbParentalBlock reason=\"" + std::string(reason) + "\" next=\"" +
                                           std::to_string(block->next) + "\"/>");
      return refused(std::move(x), resume);
    }
  }

  // 7. Rights.
  const Permissions rights = client_permissions(shared, launch.paired_id);
  // Without the launch right a device may still resume, or launch app id 1, as long as no other
  // client's stream is live. Being busy is tested first and so is the reason given when both
  // apply.
  if (!rights.launch) {
    std::optional<std::string_view> reason;
    const StreamStatus status = current_stream_snapshot(shared);
    // The stream names its client by the fingerprint of its certificate, so that is what is compared.
    const std::string own = certificate ? short_fingerprint(*certificate) : std::string();
    if (is_live(status) && own != status.client) {
      reason = "busy";
    } else if (!resume && launch.app_id != 1) {
      reason = "launch";
    }
    if (reason) {
      post_host_event(shared, host_event::Note{"permisos: " + std::string(resume ? "reanudar" : "lanzar") +
                                               " parado para este aparato (" + std::string(*reason) + ")"});
      NvReply::Xml x = error_reply(403, *reason == "busy" ? "Another device is using this host"
                                                          : "This device may not launch apps");
      x = append_raw_xml(std::move(x), "<QbPermissionBlock what=\"" + std::string(*reason) + "\"/>");
      return refused(std::move(x), resume);
    }
  }

  // 8-11. The running-app slot, held through the lookup and the hand-over.
  auto slot = shared.running_app.lock();
  if (slot.poisoned()) return error_reply(500, kInternalErrorMessage);
  if (resume) {
    if (slot->state == RunningAppState::Empty || !slot->request) {
      return refused(error_reply(503, "No running app to resume"), true);
    }
    if (slot->state == RunningAppState::Closing) return refused(error_reply(503, "The running app is closing"), true);
    const LaunchRequest& running = *slot->request;
    // The slot's app replaces any appid in the request, and its stored app entry spares a second
    // lookup.
    launch.app_id = running.app_id;
    launch.app = running.app;
    // A mode, "sops" or display mode the request leaves out is taken from the running session. The
    // tests are on the raw query, since the parsed fields already hold defaults and cannot tell an
    // absent "sops" from "0". The key, HDR and audio fields are the new request's own.
    if (mode_text == nullptr) {
      launch.width = running.width;
      launch.height = running.height;
      launch.fps = running.fps;
    }
    if (request.query_value("sops") == nullptr) launch.sops = running.sops;
    if (request.query_value("x-qb-display-mode") == nullptr) launch.display_mode = running.display_mode;
    // The session runtime must be there to take it; a closed channel would leave a running app
    // that nothing streams.
    auto [started_tx, started_rx] = make_one_shot<LaunchStart>();
    // The command is built from launch and the slot is written only after the send works, so a
    // failed send leaves the running app's entry as it was.
    if (!shared.host_commands.send(host_command::Launch{launch, std::move(started_tx)})) {
      return refused(error_reply(503, "The streaming session is not available"), true);
    }
    // launch_handler waits for the app's start only when this receiver is set; refusals leave it
    // empty.
    started = std::move(started_rx);
    slot->request = std::move(launch);
    slot->state = RunningAppState::Running;
    NvReply::Xml x = element_text(ok_reply(), "sessionUrl0", session_url);
    return element_digit(std::move(x), "resume", 1);
  }
  // A closing app blocks a new launch as well: only Empty lets one in.
  if (slot->state != RunningAppState::Empty) {
    return refused(error_reply(400, "An app is already running on this host"), false);
  }
  // The slot stays locked during the lookup, so no other launch can claim it between the check
  // above and the write below.
  auto app = find_launch_app(shared, launch.app_id);
  if (!app) return refused(error_reply(404, "Unknown app"), false);
  launch.app = std::move(*app);
  auto [started_tx, started_rx] = make_one_shot<LaunchStart>();
  if (!shared.host_commands.send(host_command::Launch{launch, std::move(started_tx)})) {
    return refused(error_reply(503, "The streaming session is not available"), false);
  }
  started = std::move(started_rx);
  slot->request = std::move(launch);
  slot->state = RunningAppState::Running;
  // Counts new launches; a resume leaves it unchanged.
  shared.launch_generation->fetch_add(1);
  NvReply::Xml x = element_text(ok_reply(), "sessionUrl0", session_url);
  return element_digit(std::move(x), "gamesession", 1);
}

}  // namespace

asio::awaitable<NvReply> launch_handler(HostShared& shared, const HttpRequest& request, bool resume,
                                        const Certificate& certificate, const NvhttpOptions& options) {
  std::optional<OneShotReceiver<LaunchStart>> started;
  NvReply reply = hand_over_launch(shared, request, resume, certificate, options, started);
  if (!started) co_return reply;
  // The slot's lock went when hand_over_launch returned, so it is not held across this wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, options.launch_start_wait);
  auto heard = co_await (started->async_receive(kTuple) || timer.async_wait(kTuple));
  // Silence until the timer ends is not a failure: the client gets the success reply already
  // built.
  if (heard.index() != 0) co_return reply;
  const auto& [ec, outcome] = std::get<0>(heard);
  // A closed channel or an empty outcome also counts as no failure; only a stated failure replaces
  // the reply with a 500.
  if (ec || !outcome || !outcome->failure) co_return reply;
  // The client shows this message; the session it would have joined has ended already.
  co_return refused(error_reply(500, "The app could not be started (" + *outcome->failure + ")"), resume);
}

}  // namespace quorblend::host
