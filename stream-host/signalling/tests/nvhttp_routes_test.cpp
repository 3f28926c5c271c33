/*
 * Exercises the host's HTTP route table from query text to XML reply, without opening a socket.
 * Requests go through h_.route with a client certificate or none, and the replies are compared
 * with literal XML or golden files. What a route leaves behind is then read from the shared host
 * state, the command queue, the notes or the paired-clients file. Much of that state lives across
 * the requests of one test, so their order matters: a launch occupies the running-app slot until
 * it is cleared, and a pairing request can be answered once. The plain TEST cases call the
 * parental decision and the text readers directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/folders.hpp"
#include "platform/sim/control.hpp"
#include "stream_host/state/parental_time.hpp"
#include "platform/files.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/pc/sim/display_pc.hpp"
#include "support/nvhttp_test_host.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using qbtest::status_of;
using qbtest::xml_text;

// Sixteen bytes as 32 hex digits. The launch test checks that the last decoded byte is 0xFF, which
// shows the key is read to its end.
constexpr const char* kRikey = "00112233445566778899AABBCCDDEEFF";

// Replies are compared with the files beside the tests; QB_WRITE_GOLDEN=1 writes them anew.
std::string golden(std::string_view name, const std::string& got = {}) {
  // A golden file that does not exist reads as an empty string, so the comparison with a real
  // reply fails instead of being skipped.
  const auto path = std::filesystem::path(QB_NVHTTP_GOLDEN) / std::string(name);
  // The stream is a temporary that closes at the end of this statement, so the read below sees the
  // complete new file. With the variable set, a comparison therefore holds by construction and
  // proves nothing. Binary mode keeps the bytes equal on both sides.
  if (std::getenv("QB_WRITE_GOLDEN") != nullptr && !got.empty()) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two monitors, the first primary with HDR on, and the virtual display driver's settings file with
// its catalogue of sizes.
sim::DisplayPcState two_displays(const std::filesystem::path& vdd_folder) {
  // The ampersand and the quotes in the monitor names are there to be escaped when a reply carries
  // them in XML.
  auto pc = sim::pc_with_monitors(
      {{"Dell & Co", sim::sim_mode(2560, 1440, 144),
        {sim::sim_mode(1920, 1080, 60), sim::sim_mode(2560, 1440, 144), sim::sim_mode(1920, 1080, 144),
         sim::sim_mode(1280, 720, 60)},
        true},
       {"TV \"Sala\"", sim::sim_mode(3840, 2160, 60), {}, false}},
      false);
  pc.monitors[0].hdr_enabled = true;
  // The catalogue file written below holds 1280x720 twice, so a reader of it meets a duplicate
  // size.
  pc.vdd_folder = quorblend::platform::path_to_utf8(vdd_folder);
  (void)quorblend::platform::replace_file(vdd_folder / "vdd_settings.xml", std::string_view("<vdd_settings/>"));
  (void)quorblend::platform::replace_file(vdd_folder / "quorblend-resoluciones.txt",
                                         std::string_view("1280x720\n2400x1080\n1280x720\n"));
  return pc;
}

// Fixture with two paired phones: phone-a is trusted and has a device key, phone-b is neither. The
// simulated display PC is global state, so the constructor sets it and the destructor puts an
// empty one back; otherwise the next test would inherit these monitors.
class Routes : public ::testing::Test {
 protected:
  Routes() {
    sim::set_display_pc(two_displays(vdd_.path()));
    h_.pair("phone-a", qbtest::test_identity(1), /*trusted=*/true, "device-key-a1", "Móvil de Ana");
    h_.pair("phone-b", qbtest::test_identity(2), /*trusted=*/false, "", "Tablet & Co");
    // The lambda reads now_ at each call rather than copying it, so a test moves the host's local
    // time just by assigning now_.
    h_.options.local_now = [this] { return now_; };
    // The title of the second command has outer spaces, an accent and quotes, which makes it a
    // case for trimming and escaping.
    h_.shared->pc_commands.lock()->commands = {{"lock", "", "", BuiltinCommand::Lock, 15},
                                               {"music", " Música \"alta\" ", "cmd", std::nullopt, 15}};
  }
  ~Routes() override { sim::set_display_pc({}); }

  qbtest::TempDir vdd_;
  qbtest::NvhttpHost h_{[](HostConfig& c) {
    c.ten_bit_encoder = true;
    c.codec_modes = 0x10101;
    c.av1_ten_bit = true;
    c.public_address = "host.example.org";
    c.video_encoder = BackendKind::Nvenc;
    c.rendezvous = Choice{Choice::Kind::Own, "relay.example.org", 7590};
  }};
  // A certificate is what identifies the caller in these tests: trusted_ acts as phone-a and
  // untrusted_ as phone-b. Passing std::nullopt instead stands for a client that presented none.
  const std::optional<std::vector<std::uint8_t>> trusted_ = qbtest::cert_of(qbtest::test_identity(1));
  const std::optional<std::vector<std::uint8_t>> untrusted_ = qbtest::cert_of(qbtest::test_identity(2));
  LocalNow now_ = local_now_at(1'704'110'400, 3600);  // Monday 2024-01-01 13:00 local
};

// Pins how paths are matched and in which order a request is refused. Matching is exact: a
// trailing slash, another letter case or a percent-encoded letter gives 404, while a query string
// does not disturb it.
TEST_F(Routes, router_table) {
  struct Case {
    const char* target;
    bool certified;
    std::uint16_t status;
  };
  // Without a certificate, a known route answers 401 and an unknown one 404. The prefix
  // "/parental/" counts as known even when the rest is not, so "/parental/nothing" gives 401, but
  // "/parentalx" lies outside it and gives 404.
  const Case cases[] = {
      {"/nothing", false, 404},        {"/serverinfo/", false, 404},  {"/ServerInfo", false, 404},
      {"/serve%72info", false, 404},   {"/serverinfo?x=1", false, 200}, {"/launch", false, 401},
      {"/resume", false, 401},         {"/applist", false, 401},      {"/appasset?appid=1", false, 401},
      {"/cancel", false, 401},         {"/pending", false, 401},      {"/decide", false, 401},
      {"/unpair?uniqueid=x", false, 401}, {"/parental/nothing", false, 401}, {"/parentalx", false, 404},
      {"/parental/ask", false, 401},
  };
  for (const Case& c : cases) {
    const NvReply reply = h_.route(c.certified ? trusted_ : std::nullopt, c.target);
    EXPECT_EQ(status_of(reply), c.status) << c.target;
  }
  EXPECT_EQ(xml_text(h_.route(std::nullopt, "/launch")),
            "<root status_code=\"401\" status_message=\"The client is not authorized. Certificate verification "
            "failed.\"></root>");
  EXPECT_EQ(xml_text(h_.route(std::nullopt, "/nothing")), "<root status_code=\"404\" status_message=\"Not Found\"></root>");
  // The same unknown parental path gives 401 without a certificate, 403 to an untrusted client and
  // 404 to a trusted one. Trust is thus settled before the rest of the path is looked up.
  EXPECT_EQ(status_of(h_.route(untrusted_, "/parental/nothing")), 403);
  EXPECT_EQ(status_of(h_.route(trusted_, "/parental/nothing")), 404);
}

TEST_F(Routes, serverinfo_matches_golden_replies) {
  // A live session of phone-b, and an app running.
  {
    // The inner block ends the lock's life before any route runs, since the routes work on this
    // same shared state.
    auto status = h_.shared->stream_snapshot.lock();
    status->active = true;
    status->client = "0123456789ABCDEF";
    // This is 400 seconds before the fixture's now_ of 1704110400.
    status->session_start_unix = 1'704'110'000;
    status->bitrate_kbps = 20000;
    status->frame_rate = 60;
    // The angle brackets here, like the backslashes in the display name below, are characters the
    // XML reply has to carry correctly.
    status->host_audio = "altavoces <PC>";
    status->display = "\\\\.\\display2";
  }
  LaunchRequest running;
  running.app_id = 1;
  set_running_app(*h_.shared, running);
  h_.shared->paired_clients.lock()->by_unique_id["phone-a"].permissions.commands = true;
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> cert;
    const char* target;
  };
  // Host state is the same for the three rows, so differences between their replies come from who
  // asks. The first names an unknown uniqueid with phone-a's device key, the second names phone-a
  // but proves nothing, and the third has phone-a's certificate with a uniqueid that matches no
  // record.
  const Case cases[] = {
      {"serverinfo_unpaired.xml", std::nullopt, "/serverinfo?uniqueid=stranger&quorbid=device-key-a1"},
      {"serverinfo_uniqueid_only.xml", std::nullopt, "/serverinfo?uniqueid=phone-a&quorbid=device-key-a1"},
      {"serverinfo_certified.xml", trusted_, "/serverinfo?uniqueid=whatever"},
  };
  for (const Case& c : cases) {
    const std::string got = xml_text(h_.route(c.cert, c.target));
    EXPECT_EQ(got, golden(c.name, got)) << c.name << "\n" << got;
  }
}

TEST_F(Routes, serverinfo_hides_a_stale_session_and_shows_a_closing_app) {
  {
    auto status = h_.shared->stream_snapshot.lock();
    status->active = true;
    // Backdated on the steady clock: 1500 ms without activity is enough for the session to be
    // reported as inactive although active is still true.
    status->last_activity = platform::system_steady_clock().now() - 1500ms;
    status->session_start_unix = 99;
    status->client = "ABC";
    status->bitrate_kbps = 7;
  }
  LaunchRequest running;
  running.app_id = 7;
  set_running_app(*h_.shared, running);
  // Moves the app on from running. The reply must still name it as the current game and call the
  // host busy, because the slot is not free yet.
  advance_running_app_state(*h_.shared);
  const std::string got = xml_text(h_.route(std::nullopt, "/serverinfo"));
  // A stale session loses its start time and its peer, here 99 and "ABC", but the bitrate of 7 is
  // still reported.
  EXPECT_NE(got.find("<QbSession active=\"0\" since=\"0\" peer=\"\"/><QbBitrateKbps>7</QbBitrateKbps>"), std::string::npos);
  EXPECT_NE(got.find("<currentgame>7</currentgame><state>QUORBLEND_SERVER_BUSY</state>"), std::string::npos);
}

TEST_F(Routes, launch_hands_the_request_to_the_session) {
  // The mode has a frame rate of 0 and a surplus fourth part, and neither is refused. The display
  // name arrives as " TV " and must come out trimmed.
  const std::string target = std::string("/launch?uniqueid=phone-a&appid=1&mode=1280x720x0x9&rikey=") + kRikey +
                             "&rikeyid=7&sops=1&hdrMode=0&x-qb-display=%20TV%20";
  const NvReply reply = h_.route(trusted_, target, "192.168.1.50");
  EXPECT_EQ(xml_text(reply), golden("launch.xml", xml_text(reply)));
  // The route answers the client and also queues a command. Taking it off the queue here leaves
  // the queue empty, so the receive after the resume cannot pick up this launch by mistake.
  auto sent = h_.host_commands->try_receive();
  ASSERT_TRUE(sent);
  const auto* launch = std::get_if<host_command::Launch>(&*sent);
  ASSERT_NE(launch, nullptr);
  const LaunchRequest& r = launch->request;
  EXPECT_EQ(r.uniqueid, "phone-a");
  EXPECT_EQ(r.paired_id, "phone-a");
  EXPECT_EQ(r.width, 1280u);
  EXPECT_EQ(r.height, 720u);
  EXPECT_EQ(r.fps, 1u) << "a frame rate of 0 becomes 1";
  EXPECT_EQ(r.rikeyid, 7u);
  // The query has no surroundAudioInfo, so this is the default that a launch fills in.
  EXPECT_EQ(r.surround_audio_info, 196610u);
  EXPECT_TRUE(r.sops);
  EXPECT_FALSE(r.hdr_mode);
  EXPECT_EQ(r.display, "TV");
  EXPECT_EQ(r.rikey[15], 0xFF);
  ASSERT_TRUE(r.app);
  EXPECT_EQ(r.app->title, "Escritorio");
  // The counter goes from 0 to 1 with the accepted launch.
  EXPECT_EQ(h_.shared->launch_generation->load(), 1u);
  // The first launch now holds the slot, so the same request sent again is refused with 400 and a
  // gamesession of 0.
  EXPECT_EQ(xml_text(h_.route(trusted_, target)),
            "<root status_code=\"400\" status_message=\"An app is already running on this host\"><gamesession>0</gamesession></root>");

  // Resume without "mode" keeps the running size; with the channel it reaches the session again.
  const NvReply resumed = h_.route(trusted_, std::string("/resume?uniqueid=phone-a&rikey=") + kRikey);
  EXPECT_EQ(xml_text(resumed), golden("resume.xml", xml_text(resumed)));
  auto again = h_.host_commands->try_receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<host_command::Launch>(*again).request.width, 1280u);
  // The resume query has no sops either, so the value must have come from the running launch, as
  // the width of 1280 did.
  EXPECT_TRUE(std::get<host_command::Launch>(*again).request.sops);
}

// Covers the rules for key, mode and ids one at a time. The key must be 32 hex digits: 30, 34 and
// a final G are refused, yet outer spaces are trimmed first. A mode needs three parts within its
// limits, a control character in uniqueid is refused, and a launch that names no app gets 404
// rather than 400.
TEST_F(Routes, launch_parameters_are_checked) {
  struct Case {
    std::string query;
    std::uint16_t status;
  };
  const std::string key = std::string("&rikey=") + kRikey;
  const Case cases[] = {
      {"appid=1&mode=1280x720" + key, 400},
      {"appid=1&mode=1920x1080x60", 400},
      {"appid=1&rikey=" + std::string(30, 'A'), 400},
      {"appid=1&rikey=" + std::string(34, 'A'), 400},
      {"appid=1&rikey=" + std::string(31, 'A') + "G", 400},
      {"appid=1&mode=100x100x60" + key, 400},
      {"appid=1&mode=1920x1080x1001" + key, 400},
      {"appid=1&mode=8000x1080x60" + key, 400},
      {"appid=1&uniqueid=%01" + key, 400},
      {"mode=1920x1080x60" + key, 404},
      {"appid=1&rikey=%20" + std::string(kRikey) + "%20", 200},
  };
  for (const Case& c : cases) {
    // Keeps the rows independent. A launch wrongly let through would leave an app running, and the
    // next rows would then get their 400 for that reason and pass without testing anything.
    clear_running_app(*h_.shared);
    EXPECT_EQ(status_of(h_.route(trusted_, "/launch?" + c.query)), c.status) << c.query;
  }
}

TEST_F(Routes, every_number_of_a_launch_is_read_whole_or_refused_by_name) {
  const std::string key = std::string("&rikey=") + kRikey;
  // The key id in both of the forms clients write it, and its boundaries.
  const std::pair<std::string, std::uint32_t> key_ids[] = {
      {"-1639002488", 0x9E4ECE88u}, {"1639002488", 1639002488u}, {"-1", 0xFFFFFFFFu},
      {"-2147483648", 0x80000000u}, {"2147483647", 0x7FFFFFFFu}, {"4294967295", 0xFFFFFFFFu},
      {"0", 0u},
  };
  for (const auto& [text, want] : key_ids) {
    clear_running_app(*h_.shared);
    // Empties the queue so that the command received below belongs to this row's launch.
    while (h_.host_commands->try_receive()) {
    }
    ASSERT_EQ(status_of(h_.route(trusted_, "/launch?appid=1&rikeyid=" + text + key)), 200) << text;
    auto sent = h_.host_commands->try_receive();
    ASSERT_TRUE(sent) << text;
    EXPECT_EQ(std::get<host_command::Launch>(*sent).request.rikeyid, want) << text;
  }
  // Each unreadable number is refused with its name, on launch and on resume alike.
  const std::pair<std::string, std::string> bad[] = {
      {"rikeyid=-2147483649", "rikeyid"}, {"rikeyid=4294967296", "rikeyid"}, {"rikeyid=%2B5", "rikeyid"},
      {"rikeyid=", "rikeyid"},            {"rikeyid=%205", "rikeyid"},       {"rikeyid=0x10", "rikeyid"},
      {"appid=-1", "appid"},              {"appid=%2B1", "appid"},           {"appid=4294967296", "appid"},
      {"surroundAudioInfo=x", "surroundAudioInfo"},   {"surroundAudioInfo=-196610", "surroundAudioInfo"},
      {"x-qb-display-mode=%2B1", "x-qb-display-mode"}, {"sops=2", "sops"},  {"hdrMode=true", "hdrMode"},
      {"localAudioPlayMode=-1", "localAudioPlayMode"}, {"x-qb-key-flags=%2B1", "x-qb-key-flags"},
  };
  for (const auto& [query, name] : bad) {
    // On launch, the appid rows send the parameter twice, first a good 1 and then the bad value.
    // The refusal shows that the first one does not hide the second.
    for (const char* route : {"/launch?appid=1&", "/resume?"}) {
      // With no app running, the resume must still be refused for its parameter, by name.
      clear_running_app(*h_.shared);
      const std::string target = route + query + key;
      const std::string reply = xml_text(h_.route(trusted_, target));
      // The second character tells "/launch" from "/resume", and each route reports its failure in
      // its own element.
      const char* element = route[1] == 'l' ? "gamesession" : "resume";
      EXPECT_EQ(reply, "<root status_code=\"400\" status_message=\"Invalid launch parameter " + name + "\"><" +
                           element + ">0</" + element + "></root>")
          << target;
    }
  }
  clear_running_app(*h_.shared);
  // The last frame rate is 4294967296 + 60, which would pass as 60 if it wrapped to 32 bits.
  for (const char* mode : {"mode=%2B1280x720x60", "mode=1280x-720x60", "mode=1280x720x4294967356"}) {
    EXPECT_EQ(status_of(h_.route(trusted_, "/launch?appid=1&" + std::string(mode) + key)), 400) << mode;
  }
}

TEST_F(Routes, launch_without_a_session_runtime_leaves_the_slot_empty) {
  // Dropping the receiving end leaves nobody to take the launch command. The route must answer 503
  // and give the slot back, or later launches would be told that an app is already running.
  h_.host_commands.reset();
  const NvReply reply = h_.route(trusted_, std::string("/launch?appid=1&rikey=") + kRikey);
  EXPECT_EQ(status_of(reply), 503);
  EXPECT_EQ(h_.shared->running_app.lock()->state, RunningAppState::Empty);
}

// Takes the refusals in turn: the device's own launch right, a host in use by another device, then
// the parental profile. Each has its own element in the reply, and two of the reasons are checked
// again in the notes at the end.
TEST_F(Routes, rights_and_parental_limits_stop_a_launch) {
  {
    auto clients = h_.shared->paired_clients.lock();
    clients->by_unique_id["phone-b"].permissions.launch = false;
  }
  const std::string key = std::string("&rikey=") + kRikey;
  EXPECT_EQ(xml_text(h_.route(untrusted_, "/launch?appid=5" + key)),
            "<root status_code=\"403\" status_message=\"This device may not launch apps\"><QbPermissionBlock "
            "what=\"launch\"/><gamesession>0</gamesession></root>");
  EXPECT_EQ(status_of(h_.route(untrusted_, "/launch?appid=1" + key)), 200) << "the desktop stays allowed";
  // Its own live stream is not "another device".
  {
    auto status = h_.shared->stream_snapshot.lock();
    status->active = true;
    // The live session is recognised by the short fingerprint of its certificate, so setting that
    // string decides whose stream it is.
    status->client = short_fingerprint(*untrusted_);
  }
  EXPECT_EQ(status_of(h_.route(untrusted_, "/resume?x=1" + key)), 200);
  h_.shared->stream_snapshot.lock()->client = short_fingerprint(*trusted_);
  EXPECT_EQ(xml_text(h_.route(untrusted_, "/resume?x=1" + key)),
            "<root status_code=\"403\" status_message=\"Another device is using this host\"><QbPermissionBlock "
            "what=\"busy\"/><resume>0</resume></root>");

  // A profile with windows on Monday 18:00-20:00 only, asked on Monday at 13:00 local.
  Profile profile;
  // Times are minutes of the day and bit 0 of the mask is Monday, so this is Monday from minute
  // 1080 to minute 1200.
  profile.windows = {Slot{0x01, 18 * 60, 20 * 60}};
  put_parental_profile(h_.shared->parental, "phone-a", profile);
  // The desktop launch made by phone-b above still occupies the slot.
  clear_running_app(*h_.shared);
  // The app rule is tested before the hours: it is also outside the window, yet the reason is
  // app_not_allowed. No later time would help, so next is 0. A profile without an app list blocks
  // app 1, the desktop.
  EXPECT_EQ(xml_text(h_.route(trusted_, "/launch?appid=1" + key)),
            "<root status_code=\"403\" status_message=\"Parental controls: this app is not allowed\"><QbParentalBlock "
            "reason=\"app_not_allowed\" next=\"0\"/><gamesession>0</gamesession></root>");
  profile.apps = std::vector<std::uint32_t>{1};
  put_parental_profile(h_.shared->parental, "phone-a", profile);
  // With the app allowed, the window decides. It is 13:00 local and opens at 18:00, so next is
  // 1704110400 + 5 * 3600 = 1704128400.
  EXPECT_EQ(xml_text(h_.route(trusted_, "/launch?appid=1" + key)),
            "<root status_code=\"403\" status_message=\"Parental controls: not allowed at this time\"><QbParentalBlock "
            "reason=\"outside_window\" next=\"1704128400\"/><gamesession>0</gamesession></root>");
  const auto notes = h_.notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "control parental: lanzamiento parado (outside_window)"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "permisos: lanzar parado para este aparato (launch)"), notes.end());
}

// Calls the decision itself with the profile, the local time, the seconds used today, the extra
// seconds left and the app id, so no host state is involved.
TEST(ParentalBlock, windows_day_limits_and_extensions) {
  Profile p;
  p.apps = std::vector<std::uint32_t>{1, 5};
  p.windows = {Slot{0x01, 18 * 60, 20 * 60}};
  const LocalNow monday_2000 = local_now_at(1'704'139'200, 0);  // Monday 2024-01-01 20:00 UTC
  // The end of a window is exclusive: at 20:00 sharp the app is already blocked, and the next
  // opening is a week minus two hours away.
  auto b = decide_parental_block(p, monday_2000, 0, 0, 5);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, ParentalBlockKind::OutsideWindow);
  EXPECT_EQ(b->next, 1'704'139'200u + 7 * 86400 - 2 * 3600) << "next Monday 18:00";
  const LocalNow monday_1759 = local_now_at(1'704'131'940, 0);
  EXPECT_EQ(decide_parental_block(p, monday_1759, 0, 0, 5)->next, 1'704'132'000u);
  EXPECT_FALSE(decide_parental_block(p, monday_2000, 0, 60, 5)) << "extra time lifts the window";
  // Extra time lifts the window but not the app list, and app 2 is not in it.
  EXPECT_EQ(decide_parental_block(p, monday_2000, 0, 60, 2)->kind, ParentalBlockKind::AppNotAllowed);

  // This profile has no app list and still lets app 5 through below. A missing list therefore
  // blocks the desktop but not other apps.
  Profile day;
  day.day_min = 60;
  const LocalNow noon = local_now_at(1'704'110'400, 3600);
  // A limit of 60 minutes is used up at exactly 3600 seconds; with 3599 there is still no block.
  auto used_up = decide_parental_block(day, noon, 3600, 0, 5);
  ASSERT_TRUE(used_up);
  EXPECT_EQ(used_up->kind, ParentalBlockKind::NoTimeToday);
  // Midnight UTC after that Monday is 1704153600, and local time runs an hour ahead, so local
  // midnight falls 3600 seconds earlier.
  EXPECT_EQ(used_up->next, 1'704'150'000u) << "the coming local midnight";
  EXPECT_FALSE(decide_parental_block(day, noon, 3599, 0, 5));
}

// Covers the catalogue as XML and the box art as raw bytes. The title of app 7 holds the
// characters that XML must escape, and apps 8 and 9 point at images that exist on disk but must
// not be served.
TEST_F(Routes, app_list_and_assets) {
  qbtest::TempDir art;
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
  {
    std::ofstream(art / "box.png", std::ios::binary) << png;
    std::ofstream(art / "box.gif", std::ios::binary) << "GIF89a";
    // Starts like a JPEG but is 3 bytes over 2 MiB, so its size is what keeps it from being
    // served.
    std::ofstream(art / "big.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF", 3) << std::string(2 * 1024 * 1024, 'x');
  }
  {
    auto catalog = h_.shared->app_catalog.lock();
    AppEntry game;
    game.id = 7;
    game.title = "Juego <de> Tom & Jerry's";
    game.image = platform::path_to_utf8(art / "box.png");
    AppEntry other = game;
    other.id = 8;
    other.title = "Otro";
    other.image = platform::path_to_utf8(art / "box.gif");
    AppEntry big = game;
    big.id = 9;
    big.title = "Grande";
    big.image = platform::path_to_utf8(art / "big.jpg");
    catalog->apps = {game, other, big};
  }
  const std::string list = xml_text(h_.route(trusted_, "/applist"));
  EXPECT_EQ(list, golden("applist.xml", list));
  // A profile without an app list hides the desktop.
  put_parental_profile(h_.shared->parental, "phone-b", Profile{});
  const std::string limited = xml_text(h_.route(untrusted_, "/applist"));
  EXPECT_EQ(limited.find("<ID>1</ID>"), std::string::npos);
  EXPECT_NE(limited.find("<ID>7</ID>"), std::string::npos);

  // The id arrives as "+7" and is accepted here, unlike on launch, where "+1" is refused.
  const NvReply asset = h_.route(trusted_, "/appasset?appid=%2B7");
  const auto* raw = std::get_if<NvReply::Raw>(&asset.value);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->content_type, "image/png");
  EXPECT_EQ(std::string(raw->bytes.begin(), raw->bytes.end()), png);
  // Bad ids, a missing id, the GIF, the oversized file and the desktop all end in the same
  // NotFound, with no XML error to tell them apart.
  for (const char* q : {"appid=7a", "appid=-7", "appid=4294967296", "appid=", "x=1", "appid=8", "appid=9", "appid=1"}) {
    EXPECT_TRUE(std::holds_alternative<NvReply::NotFound>(h_.route(trusted_, std::string("/appasset?") + q).value)) << q;
  }
}

TEST_F(Routes, pending_decide_cancel_and_unpair) {
  EXPECT_EQ(xml_text(h_.route(trusted_, "/pending")), "<root status_code=\"200\"><waiting>0</waiting></root>");
  EXPECT_EQ(status_of(h_.route(untrusted_, "/pending")), 403);
  // Returns the end on which the waiting phone hears the decision. Reading /pending does not use
  // the request up: it is still there for the /decide calls below.
  auto answer = begin_pending_pairing(*h_.shared, "knock", "A & B", "012345", "192.168.1.9", 1234);
  ASSERT_TRUE(answer);
  EXPECT_EQ(xml_text(h_.route(trusted_, "/pending")),
            "<root status_code=\"200\"><waiting>1</waiting><uniqueid>knock</uniqueid><devicename>A &amp; "
            "B</devicename><code>012345</code><from>192.168.1.9</from><since>1234</since></root>");
  EXPECT_EQ(status_of(h_.route(untrusted_, "/decide?uniqueid=knock&accept=1")), 403);
  EXPECT_EQ(status_of(h_.route(trusted_, "/decide?accept=1")), 400);
  // The uniqueid must be that of the waiting request, so a late answer cannot let in a different
  // device that knocked since.
  EXPECT_EQ(xml_text(h_.route(trusted_, "/decide?uniqueid=other&accept=1")),
            "<root status_code=\"409\" status_message=\"That request is no longer waiting\"><decided>0</decided></root>");
  EXPECT_EQ(status_of(h_.route(trusted_, "/decide?uniqueid=knock&accept=1")), 200);
  // The first answer consumed the request, so the same answer again gets 409. Just one byte has to
  // be on the channel afterwards.
  EXPECT_EQ(status_of(h_.route(trusted_, "/decide?uniqueid=knock&accept=1")), 409);
  auto byte = answer->try_receive();
  ASSERT_TRUE(byte);
  EXPECT_EQ(*byte, kPairingLetIn);

  LaunchRequest running;
  running.app_id = 3;
  set_running_app(*h_.shared, running);
  // An untrusted device may cancel the app. The slot goes to Closing rather than Empty, and the
  // session gets a command to act on.
  EXPECT_EQ(xml_text(h_.route(untrusted_, "/cancel")), "<root status_code=\"200\"><cancel>1</cancel></root>");
  EXPECT_EQ(h_.shared->running_app.lock()->state, RunningAppState::Closing);
  EXPECT_TRUE(h_.host_commands->try_receive());

  // A client removes its own record; another's only when it is trusted.
  EXPECT_EQ(xml_text(h_.route(untrusted_, "/unpair?uniqueid=phone-a")),
            "<root status_code=\"403\" status_message=\"This device may not unpair other devices\"><paired>0</paired></root>");
  EXPECT_EQ(status_of(h_.route(trusted_, "/unpair")), 400);
  // The length is checked before the lookup: 161 characters give 400, not the 404 of an unknown
  // id.
  EXPECT_EQ(xml_text(h_.route(trusted_, "/unpair?uniqueid=" + std::string(161, 'u'))),
            "<root status_code=\"400\" status_message=\"Invalid uniqueid\"></root>");
  EXPECT_EQ(status_of(h_.route(trusted_, "/decide?uniqueid=%0A")), 400);
  EXPECT_EQ(xml_text(h_.route(trusted_, "/unpair?uniqueid=nobody")),
            "<root status_code=\"404\" status_message=\"Not paired\"><paired>0</paired></root>");
  // A paired value of 0 is the success answer here, as the 200 status shows.
  EXPECT_EQ(xml_text(h_.route(untrusted_, "/unpair?uniqueid=phone-b")), "<root status_code=\"200\"><paired>0</paired></root>");
  EXPECT_FALSE(is_client_paired(*h_.shared, "phone-b"));
  // Reads the store back from disk, because a record removed in memory alone would return when the
  // file is next loaded.
  EXPECT_EQ([&] { std::ifstream in(h_.shared->config.paired_path); return std::string(std::istreambuf_iterator<char>(in), {}); }().find("phone-b"), std::string::npos);

  // A store file that cannot be written is an error, and the client stays paired.
  h_.pair("phone-c", qbtest::test_identity(3));
  // Putting a directory where the file was makes the write fail. The file has to go first, since a
  // directory cannot be created over it.
  std::filesystem::remove(h_.shared->config.paired_path);
  std::filesystem::create_directory(h_.shared->config.paired_path);
  EXPECT_EQ(status_of(h_.route(trusted_, "/unpair?uniqueid=phone-c")), 500);
  EXPECT_TRUE(is_client_paired(*h_.shared, "phone-c"));
}

// Pins the grammar of the parental query values. In a day mask Monday is bit 0, so 1-5 is 0x1F and
// 6,7 is 0x60; times become minutes, so 08:00 is 480. Empty pieces between semicolons are skipped.
TEST(ParentalQuery, readers) {
  const auto windows = parse_time_windows(" 1-5 08:00-20:00;6,7 10:00-22:00 ; ");
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0], (Slot{0x1F, 480, 1200}));
  EXPECT_EQ((*windows)[1], (Slot{0x60, 600, 1320}));
  struct WindowCase {
    const char* text;
    std::optional<Slot> slot;
  };
  // A window cannot run past midnight: 20:00-08:00 is refused, and 24:00, minute 1440, is the
  // latest end. One-digit hours and a plus sign are accepted, but an empty day in the list, a
  // missing minute part or a missing space is not.
  const WindowCase window_cases[] = {
      {"1 20:00-08:00", std::nullopt}, {"1 08:00-24:00", Slot{1, 480, 1440}}, {"1 08:00-24:30", std::nullopt},
      {"8 08:00-09:00", std::nullopt}, {"5-3 08:00-09:00", std::nullopt},     {"1 +8:00-9:05", Slot{1, 480, 545}},
      {"1,,2 08:00-09:00", std::nullopt}, {"1 8-9", std::nullopt},          {"108:00-09:00", std::nullopt},
      {"1 08:60-09:00", std::nullopt}, {"1 08:00-09:00-10:00", std::nullopt},
  };
  for (const auto& c : window_cases) EXPECT_EQ(parse_time_window(c.text), c.slot) << c.text;
  EXPECT_EQ(parse_time_windows(""), std::vector<Slot>{});
  // One bad window rejects the whole text, so a profile never ends up with just the readable part
  // of its hours.
  EXPECT_FALSE(parse_time_windows("1 08:00-09:00;bad"));

  struct AppsCase {
    const char* text;
    std::optional<std::vector<std::uint32_t>> ids;
  };
  // Empty items are skipped here, unlike in the day list, and duplicates are kept: "+5,5" gives 5
  // twice.
  const AppsCase app_cases[] = {
      {"1, 3,,7", std::vector<std::uint32_t>{1, 3, 7}}, {"", std::vector<std::uint32_t>{}},
      {"+5,5", std::vector<std::uint32_t>{5, 5}},        {"x", std::nullopt},
      {"4294967296", std::nullopt},                      {"-1", std::nullopt},
  };
  for (const auto& c : app_cases) EXPECT_EQ(parse_app_ids(c.text), c.ids) << c.text;

  struct ScopeCase {
    const char* text;
    std::optional<InputScope> scope;
  };
  // A missing scope means the pad alone. Words are case-sensitive, and pad and touch may be joined
  // by a space or a plus.
  const ScopeCase scope_cases[] = {{"", InputScope::Pad},         {" pad ", InputScope::Pad},
                                   {"pad touch", InputScope::PadTouch}, {"pad+touch", InputScope::PadTouch},
                                   {"all", InputScope::All},      {"Pad", std::nullopt}, {"none", std::nullopt}};
  for (const auto& c : scope_cases) EXPECT_EQ(parse_input_scope(c.text), c.scope) << c.text;

  // Minutes over a day are lowered to 1440 instead of being refused.
  EXPECT_EQ(query_minutes("2000"), 1440u);
  EXPECT_EQ(query_minutes(" +30 "), 30u);
  for (const char* bad : {"", "+", "-", "-5", "1e3", "99999999999"}) EXPECT_FALSE(parse_u32_text(bad)) << bad;
  // Runs of days are joined and gaps are listed: 0x0D has bits 0, 2 and 3, which gives "1,3-4".
  // The hour is plain division and does not wrap, so minute 1500 prints as 25:00.
  EXPECT_EQ(format_parental_windows({{0x1F, 960, 1200}, {0x0D, 0, 90}, {0x60, 600, 1440}, {0x41, 1500, 1510}}),
            "1-5 16:00-20:00;1,3-4 00:00-01:30;6-7 10:00-24:00;1,7 25:00-25:10");
}

// Follows one profile through its life: set, listed, asked about, granted more time, cleared. The
// steps build on each other, and the trusted phone does the managing while the limited tablet can
// only ask.
TEST_F(Routes, parental_set_list_ask_requests_and_grant) {
  // A limited child's tablet and the parent's trusted phone.
  EXPECT_EQ(status_of(h_.route(trusted_, "/parental/set?uniqueid=unknown")), 404);
  EXPECT_EQ(xml_text(h_.route(trusted_, "/parental/set?uniqueid=phone-b&sessionMin=")),
            "<root status_code=\"400\" status_message=\"Bad sessionMin\"></root>");
  // A refused set must store nothing, so a bad value cannot leave a half-made profile.
  EXPECT_FALSE(parental_profile_for(h_.shared->parental, "phone-b"));
  // In the query a plus stands for a space, which is how the windows value gets the space its
  // reader requires.
  EXPECT_EQ(xml_text(h_.route(trusted_, "/parental/set?uniqueid=phone-b&sessionMin=2000&dayMin=90&windows=1-5+08:00-20:00&apps=1,7&input=pad+touch&name=%20Luc%C3%ADa%20")),
            "<root status_code=\"200\"><done>1</done></root>");
  const auto profile = parental_profile_for(h_.shared->parental, "phone-b");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->session_min, 1440u);
  EXPECT_EQ(profile->input, InputScope::PadTouch);
  EXPECT_EQ(profile->name, "Lucía");
  // The id *new* names no paired device but is accepted; its note below speaks of new devices.
  EXPECT_EQ(status_of(h_.route(trusted_, "/parental/set?uniqueid=*new*&dayMin=30")), 200);
  const std::string parental = xml_text(h_.route(trusted_, "/parental"));
  EXPECT_EQ(parental, golden("parental_list.xml", parental));

  // The child asks for more time; a second ask within 60 s is refused.
  platform::sim::pin_clock(platform::kFiletimeUnixEpoch + 1'704'110'400ULL * 10'000'000ULL, 60);
  EXPECT_EQ(xml_text(h_.route(untrusted_, "/parental/ask?minutes=500")), "<root status_code=\"200\"><asked>1</asked></root>");
  EXPECT_EQ(xml_text(h_.route(untrusted_, "/parental/ask?minutes=20")),
            "<root status_code=\"429\" status_message=\"Asked too recently\"><asked>0</asked></root>");
  // Exactly 60 seconds after the first ask, which is already enough for another.
  platform::sim::pin_clock(platform::kFiletimeUnixEpoch + 1'704'110'460ULL * 10'000'000ULL, 60);
  EXPECT_EQ(status_of(h_.route(untrusted_, "/parental/ask?minutes=0")), 200);
  // The pinned clock is global, so it is released as soon as the asks are done.
  platform::sim::pin_clock(std::nullopt, std::nullopt);
  EXPECT_EQ(status_of(h_.route(trusted_, "/parental/ask")), 400) << "no profile, no asking";

  now_ = local_now_at(1'704'110'500, 3600);
  // The second ask replaced the first: since is its time, and its 0 minutes were raised to 1.
  EXPECT_EQ(xml_text(h_.route(trusted_, "/parental/requests")),
            "<root status_code=\"200\"><request uniqueid=\"phone-b\" name=\"Lucía\" minutes=\"1\" "
            "since=\"1704110460\"/></root>");
  EXPECT_EQ(xml_text(h_.route(trusted_, "/parental/grant?uniqueid=phone-b&accept=1&minutes=45")),
            "<root status_code=\"200\"><done>1</done></root>");
  // The grant counts from now_, and 45 minutes are 2700 seconds, all still left at that same
  // instant.
  EXPECT_EQ(extension_seconds_left(h_.shared->parental, "phone-b", 1'704'110'500), 2700u);
  EXPECT_EQ(xml_text(h_.route(trusted_, "/parental/grant?uniqueid=phone-b&accept=1")),
            "<root status_code=\"409\" status_message=\"That request is no longer waiting\"><done>0</done></root>");
  EXPECT_EQ(status_of(h_.route(untrusted_, "/parental/grant?uniqueid=phone-b&accept=1")), 403);
  EXPECT_EQ(status_of(h_.route(std::nullopt, "/parental/requests")), 401);

  const auto notes = h_.notes();
  // Setting and granting name the device as it was paired, while asking uses the name in the
  // profile. The notes also keep the minutes as typed, 500 and 0.
  for (const char* expected : {"control parental: límites puestos a «Tablet & Co»",
                               "control parental: límites puestos a «aparatos nuevos»",
                               "control parental: «Lucía» pide 500 min más", "control parental: «Lucía» pide 0 min más",
                               "control parental: 45 min más para «Tablet & Co»"}) {
    EXPECT_NE(std::find(notes.begin(), notes.end(), expected), notes.end()) << expected;
  }
  EXPECT_EQ(status_of(h_.route(trusted_, "/parental/clear?uniqueid=phone-b")), 200);
  EXPECT_FALSE(parental_profile_for(h_.shared->parental, "phone-b"));
  // A negative number of days is not refused. The match must start right after the root tag, so
  // the list begins with today according to now_, which has no entries, and goes back in time.
  EXPECT_EQ(xml_text(h_.route(trusted_, "/parental/report?days=-3")).find("<day date=\"2024-01-01\"></day><day date=\"2023-12-31\">"),
            std::string("<root status_code=\"200\">").size());
}

}  // namespace
}  // namespace quorblend::host
