// Parental ticks, PC-command jobs, limits and permissions, app preparation and audio routing, each
// against the simulated PC.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/files.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/state/parental_time.hpp"
#include "stream_host/media/audio_stream.hpp"
#include "stream_host/session/session_state.hpp"
#include "core/wire.hpp"
#include "stream_host_sim/sim_pc.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs the session's policy steps against a simulated PC and checks what they log, send and store.
// SetUp wires one session to the PC's services, an event channel and a control peer; a test then
// fills the PC's tables, calls a step and reads the outcome. Log lines come back through
// take_logs, control messages through notices, and both drain their source, so a second read shows
// just what is new. Time moves by hand through tick, except for PC commands, which finish in real
// time. The routing fixture adds a record file for the audio output on top of the same session.
struct PolicyFixture : ::testing::Test {
  // Must stay declared before pc, which is built from it; members are initialised in declaration
  // order.
  platform::ManualSteadyClock clock{std::chrono::seconds(5000)};
  sim::SimPc pc{clock};
  asio::io_context io;
  std::optional<SessionEventReceiver> events;
  SessionContext ctx;
  std::unique_ptr<SessionState> s = std::make_unique<SessionState>();
  std::vector<std::string> logs;
  std::vector<session_event::Error> errors;

  void SetUp() override {
    auto [tx, rx] = make_channel<SessionEvent>();
    events = std::move(rx);
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide.
    auto bound = bind_udp_once(io.get_executor(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    ctx.services = pc.services();
    ctx.events = std::move(tx);
    ctx.control_socket = std::make_shared<DualUdpSocket>(std::move(*bound));
    // The simulated PC's profiles, permissions, usage, carry-over and extensions are looked up
    // under this key, so the tests fill the "kid" entries.
    s->client_key = "kid";
    s->enet = EnetHost{UdpEndpoint(asio::ip::make_address("127.0.0.1"), 9), new_enet_peer(1, clock.now()), {}, {}};
    // Parental time is not counted while the peer is down, so the session has to start out
    // connected.
    s->enet.peer.state = EnetState::Connected;
    s->extension = true;
    AppEntry app;
    app.id = 3;
    app.title = "Juego";
    s->app = app;
    // The date gives the usage key 2026-03-02 asserted below. Starting at noon leaves twelve hours
    // before midnight, which matters because tick adds seconds without rolling over to the next
    // day.
    pc.local_now = LocalNow{1'700'000'000, 4, 2026, 3, 2, 12 * 3600, 1};
  }

  // Empties the event channel and returns the log lines since the last call. Errors met on the way
  // are put in errors, which is filled nowhere else and is not cleared here, so a test must call
  // this before it looks at errors.
  std::vector<std::string> take_logs() {
    while (auto e = events->try_receive()) {
      if (auto* l = std::get_if<session_event::Log>(&*e)) logs.push_back(l->text);
      if (auto* err = std::get_if<session_event::Error>(&*e)) errors.push_back(*err);
    }
    // Hands the lines over and leaves logs empty for the next call.
    return std::exchange(logs, {});
  }

  // The control messages the session sent (plain: no cipher in these tests), oldest first.
  std::vector<Bytes> sent_messages() {
    std::vector<Bytes> out;
    // Drops the first 10 bytes of each queued datagram, so what remains starts at the message
    // type. A datagram shorter than that would give an invalid range.
    for (const auto& r : s->enet.peer.sent) out.emplace_back(r.datagram.begin() + 10, r.datagram.end());
    s->enet.peer.sent.clear();
    return out;
  }

  // Picks the client notices out of the sent messages as (code, value) pairs: type in bytes 0-1,
  // code in byte 4, little-endian value in bytes 5-8. Other messages are dropped for good, since
  // sent_messages has already cleared the queue.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> notices() {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    for (const auto& m : sent_messages()) {
      if (m.size() == 9 && wire::le16(m, 0) == control_type::kClientNotice) out.emplace_back(m[4], wire::le32(m, 5));
    }
    return out;
  }

  // One slow tick's parental step, one second later on both clocks.
  std::optional<SessionEndReason> tick() {
    clock.advance(1s);
    {
      // The inner scope gives the mutex back before parental_step, which works on this same PC
      // through ctx.
      std::lock_guard lock(pc.mutex);
      pc.local_now.unix_seconds += 1;
      pc.local_now.second_of_day += 1;
    }
    return parental_step(*s, ctx, std::nullopt, clock.now());
  }

  // Stores the profile, applies it and throws away the opening log line, so that tests see just
  // what the ticks produce. A failed assertion here leaves this helper but not the calling test.
  void limit(Profile p) {
    pc.profiles["kid"] = std::move(p);
    apply_session_limits(*s, *ctx.services.host, ctx.events, clock.now());
    ASSERT_TRUE(s->limits.has_value());
    take_logs();
  }
};

TEST_F(PolicyFixture, thirty_minute_session_warns_at_15_5_1_then_grace_then_ends) {
  Profile p;
  // 30 minutes are 1800 s, so the marks at 900, 300 and 60 s left fall on seconds 900, 1500 and
  // 1740. The grace opens at 1800 and runs out 60 s later, at 1860.
  p.session_min = 30;
  limit(p);
  std::vector<std::pair<int, std::string>> lines;
  std::optional<SessionEndReason> end;
  int second = 0;
  // The cap stops the loop if the session never ends; the expected end at 1860 lies well inside
  // it.
  while (!end && second < 2000) {
    ++second;
    end = tick();
    for (auto& l : take_logs()) lines.emplace_back(second, l);
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (std::pair<int, std::string>{900, "control parental: quedan 15 min"}));
  EXPECT_EQ(lines[1], (std::pair<int, std::string>{1500, "control parental: quedan 5 min"}));
  EXPECT_EQ(lines[2], (std::pair<int, std::string>{1740, "control parental: quedan 1 min"}));
  EXPECT_EQ(lines[3], (std::pair<int, std::string>{1800, "control parental: se acabó el tiempo; 60 s para guardar"}));
  EXPECT_EQ(lines[4], (std::pair<int, std::string>{1860, "control parental: fin de la gracia, se cierra"}));
  EXPECT_EQ(end, SessionEndReason::ParentalTime);
  std::lock_guard lock(pc.mutex);
  // The 60 s of grace count as played time too: 1800 + 60.
  EXPECT_EQ(pc.usage["2026-03-02"]["kid"]["Juego"], 1860u);
  ASSERT_TRUE(pc.active_limits.has_value());
  EXPECT_EQ(pc.active_limits->played, 1860u);
}

TEST_F(PolicyFixture, notices_follow_the_warnings) {
  Profile p;
  p.session_min = 30;
  limit(p);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> all;
  // Stops after the grace opens at 1800 and before the end at 1860, so the list finishes with the
  // grace notice.
  for (int i = 0; i < 1805; ++i) {
    tick();
    for (auto n : notices()) all.push_back(n);
  }
  // Code 1 carries the seconds left at each mark, code 2 the length of the grace.
  EXPECT_EQ(all, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{1, 900}, {1, 300}, {1, 60}, {2, 60}}));
}

TEST_F(PolicyFixture, time_only_counts_while_the_control_peer_is_connected) {
  Profile p;
  p.session_min = 30;
  limit(p);
  // Both clocks keep moving while the peer is down, yet none of these ten seconds may be charged
  // once it is back.
  s->enet.peer.state = EnetState::Down;
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(s->limits->played, 0u);
  s->enet.peer.state = EnetState::Connected;
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(s->limits->played, 10u);
}

TEST_F(PolicyFixture, session_starting_with_200_seconds_left_warns_once) {
  Profile p;
  p.day_min = 10;
  {
    std::lock_guard lock(pc.mutex);
    // Time spent in another app counts towards the day's limit: 600 s allowed less 400 used leaves
    // 200.
    pc.usage["2026-03-02"]["kid"]["Otro"] = 400;
  }
  limit(p);
  tick();
  // After one tick 199 s are left, already under the 15 and 5 minute marks, but a single warning
  // covers both. The minutes are rounded up, so 199 s reads as 4.
  EXPECT_EQ(take_logs(), std::vector<std::string>{"control parental: quedan 4 min"});
  // Down to 169 s, still above the 1 minute mark, so nothing more is said.
  for (int i = 0; i < 30; ++i) tick();
  EXPECT_TRUE(take_logs().empty());
}

TEST_F(PolicyFixture, extra_time_during_the_grace_stops_it_and_rearms_the_warnings) {
  Profile p;
  p.session_min = 1;
  limit(p);
  // The limit is 60 s, so the 61st tick is inside the grace.
  for (int i = 0; i < 61; ++i) tick();
  ASSERT_TRUE(s->limits->grace.has_value());
  take_logs();
  // Called just to throw away the notices sent so far.
  notices();
  {
    std::lock_guard lock(pc.mutex);
    pc.grant_notices.emplace_back("kid", 600);
    // An extension is stored as the unix time at which it ends. The extra second makes up for the
    // one tick adds before the step looks, so exactly 600 s are left.
    pc.extensions["kid"] = pc.local_now.unix_seconds + 1 + 600;
  }
  EXPECT_FALSE(tick().has_value());
  EXPECT_EQ(take_logs(), std::vector<std::string>{"control parental: 10 min más concedidos; se para el cierre"});
  // Code 3 carries the seconds granted.
  EXPECT_EQ(notices(), (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{3, 600}}));
  EXPECT_FALSE(s->limits->grace.has_value());
  // Lifted above the 5 and 1 minute marks (not above 15): those two warn again as the time falls.
  std::vector<std::string> lines;
  // From 600 s left, the marks come after 300 and 540 ticks and the new grace on the 600th, the
  // last this loop allows.
  for (int i = 0; i < 600 && lines.size() < 3; ++i) {
    tick();
    for (auto& l : take_logs()) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"control parental: quedan 5 min", "control parental: quedan 1 min",
                                             "control parental: se acabó el tiempo; 60 s para guardar"}));
}

TEST(ParentalSecondsLeft, window_table) {
  Profile p;
  // Bit 0 of the mask is weekday 1, and the times are minutes of the day: 18:00-20:00 and
  // 19:00-21:00, overlapping for an hour.
  p.windows = {Slot{0x01, 18 * 60, 20 * 60}, Slot{0x01, 19 * 60, 21 * 60}};
  struct Case {
    std::uint32_t second_of_day;
    int weekday;
    std::uint64_t left;
  };
  // The result is the longest time left among the windows open now, not the length of the joined
  // span. At 19:30 the windows have 1800 and 5400 s left, giving 5400; at 18:00 just the first is
  // open, giving 7200 and not three hours. A window includes its start but not its end, so 21:00
  // gives 0.
  for (const Case c : {Case{19 * 3600 + 1800, 1, 5400}, Case{20 * 3600 + 1800, 1, 1800}, Case{21 * 3600, 1, 0},
                       Case{19 * 3600, 2, 0}, Case{18 * 3600, 1, 2 * 3600}}) {
    LocalNow now;
    now.second_of_day = c.second_of_day;
    now.weekday = c.weekday;
    const auto left = parental_seconds_left(p, 0, now, 0, 0);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->first, c.left) << c.second_of_day;
    EXPECT_EQ(left->second, GraceKind::Window);
  }
  Profile mixed;
  mixed.session_min = 60;
  mixed.day_min = 30;
  LocalNow now;
  EXPECT_EQ(parental_seconds_left(mixed, 0, now, 600, 0)->first, 1200u);  // the day's 20 minutes win
  EXPECT_EQ(parental_seconds_left(mixed, 0, now, 600, 5000)->first, 5000u);  // extension lifts it
  // A profile without limits has no countdown at all, even with an extension running.
  EXPECT_FALSE(parental_seconds_left(Profile{}, 0, now, 0, 5000).has_value());
}

TEST(TimeLeftWarning, marks_warn_once_while_falling) {
  // The caller keeps one flag per mark, so a mark already announced stays quiet on later calls.
  bool f15 = false, f5 = false, f1 = false;
  struct Step {
    std::uint64_t left;
    bool warn;
  };
  // A mark is reached at its exact value, so 900 warns. Rising to 400 rearms the 5 and 1 minute
  // marks but not the 15, which is why 299 warns again. After 1000 rearms them all, 200 passes two
  // marks with one warning.
  for (const Step st : {Step{1000, false}, Step{900, true}, Step{899, false}, Step{300, true}, Step{200, false},
                        Step{60, true}, Step{10, false}, Step{400, false}, Step{299, true}, Step{1000, false},
                        Step{200, true}}) {
    EXPECT_EQ(time_left_warning(st.left, f15, f5, f1), st.warn) << st.left;
  }
}

TEST(ParentalTime, usage_keeps_90_dates_and_carry_over_lasts_600_seconds) {
  qbtest::TempDir dir;
  ParentalControl parental(dir / "parental.json", Store{});
  for (int d = 1; d <= 91; ++d) {
    LocalNow now;
    now.year = 2026;
    // Months of 28 days keep each date valid: day 1 is 2026-01-01, day 29 is 2026-02-01 and day 91
    // is 2026-04-07.
    now.month = 1 + (d - 1) / 28;
    now.day = 1 + (d - 1) % 28;
    add_parental_usage(parental, "kid", "Juego", now, 10);
  }
  {
    // Held in its own scope, so the store is unlocked again before the parental functions below
    // use it.
    auto store = parental.store.lock();
    EXPECT_EQ(store->usage.size(), 90u);
    // The 91st date pushed out the oldest one, 2026-01-01.
    EXPECT_EQ(store->usage.begin()->first, "2026-01-02");
  }
  LocalNow today;
  today.year = 2026;
  today.month = 5;
  today.day = 7;
  add_parental_usage(parental, "kid", "A", today, 5);
  add_parental_usage(parental, "kid", "B", today, 7);
  // The day's total adds up the apps: 5 + 7.
  EXPECT_EQ(seconds_used_on_day(parental, "kid", today), 12u);
  store_session_carry_over(parental, "kid", 10'000, 1500);
  // Stored at 10000, the played time is still handed on 599 s later and has lapsed at 600.
  EXPECT_EQ(carried_over_seconds(parental, "kid", 10'599), 1500u);
  EXPECT_FALSE(carried_over_seconds(parental, "kid", 10'600).has_value());
  parental.grant_notices.lock()->push_back({"kid", 600});
  parental.grant_notices.lock()->push_back({"kid", 120});
  // Notices come out oldest first, one per call, and each is removed as it is taken.
  EXPECT_EQ(take_grant_notice(parental, "kid"), 600u);
  EXPECT_EQ(take_grant_notice(parental, "kid"), 120u);
  EXPECT_FALSE(take_grant_notice(parental, "kid").has_value());
  parental.extensions.lock()->insert_or_assign("kid", 2000);
  // The stored value is an end time: 2000 - 1500 leaves 500, and at the end itself the answer is
  // 0.
  EXPECT_EQ(extension_seconds_left(parental, "kid", 1500), 500u);
  EXPECT_EQ(extension_seconds_left(parental, "kid", 2000), 0u);
  save_usage_if_due(parental, 100);
  EXPECT_TRUE(std::filesystem::exists(dir / "parental.json"));
  // Removing the file makes a later save visible. The save at 100 blocks the one at 159, 59 s on,
  // and a full 60 s have passed at 160.
  std::filesystem::remove(dir / "parental.json");
  save_usage_if_due(parental, 159);
  EXPECT_FALSE(std::filesystem::exists(dir / "parental.json"));
  save_usage_if_due(parental, 160);
  EXPECT_TRUE(std::filesystem::exists(dir / "parental.json"));
}

TEST(ParentalWindowsText, examples) {
  EXPECT_EQ(format_parental_windows(std::vector<Slot>{{0x1F, 960, 1200}}), "1-5 16:00-20:00");
  // 0x0D has bits 0, 2 and 3 set, so days 1, 3 and 4; neighbouring days are joined into a range.
  EXPECT_EQ(format_parental_windows(std::vector<Slot>{{0x0D, 0, 90}}), "1,3-4 00:00-01:30");
  // Minutes are written as they stand, without wrapping at midnight: 1440 is 24:00 and 1500 is
  // 25:00.
  EXPECT_EQ(format_parental_windows(std::vector<Slot>{{0x60, 600, 1440}, {0x41, 1500, 1501}}),
            "6-7 10:00-24:00;1,7 25:00-25:01");
  // An empty day mask leaves the day part empty but keeps the space in front of the hours.
  EXPECT_EQ(format_parental_windows(std::vector<Slot>{{0x00, 0, 60}}), " 00:00-01:00");
}

TEST_F(PolicyFixture, limits_attach_carry_over_and_lift) {
  {
    std::lock_guard lock(pc.mutex);
    // The last session ended 540 s ago, inside the 600 s limit, so its 1500 s (25 min) count as
    // already played in this one.
    pc.carry_over["kid"] = {pc.local_now.unix_seconds - 540, 1500};
  }
  Profile p;
  p.session_min = 60;
  p.input = InputScope::Pad;
  p.windows = {Slot{0x1F, 960, 1200}};
  pc.profiles["kid"] = p;
  apply_session_limits(*s, pc, ctx.events, clock.now());
  EXPECT_EQ(take_logs(), std::vector<std::string>{"control parental: sesión con límites (seguido 60 min, al día 0 min, "
                                                  "franjas «1-5 16:00-20:00», entrada pad; sigue la sesión anterior, 25 min ya)"});
  EXPECT_EQ(s->limits->played, 1500u);
  // The pad scope leaves just the third flag on.
  EXPECT_EQ(s->input.effective, (InputFlags{0, 0, 1, 0}));
  // This getter takes no session: the scope is shared state that applying limits must set and
  // lifting them must put back, to 0 and 255 here.
  EXPECT_EQ(streaming_input_scope(), 0);
  // Applying the same profile again must stay silent.
  apply_session_limits(*s, pc, ctx.events, clock.now());
  EXPECT_TRUE(take_logs().empty());
  pc.profiles.erase("kid");
  apply_session_limits(*s, pc, ctx.events, clock.now());
  EXPECT_EQ(take_logs(), std::vector<std::string>{"control parental: límites quitados a mitad de sesión"});
  EXPECT_FALSE(s->limits.has_value());
  EXPECT_EQ(streaming_input_scope(), 255);
  // Lifting the limits gives back all four kinds of input, not just the time.
  EXPECT_EQ(s->input.effective, (InputFlags{1, 1, 1, 1}));
}

TEST_F(PolicyFixture, permission_lines) {
  // Just the last permission, commands, is granted. It does not count for the log line, which
  // still says the client may only watch.
  Permissions only_commands{false, false, false, false, false, false, true};
  pc.permissions["kid"] = only_commands;
  // Clears state kept outside the fixture, so that a value left by another test cannot affect this
  // one.
  set_streaming_client_permissions(std::nullopt);
  refresh_session_permissions(*s, pc, ctx.events);
  EXPECT_EQ(take_logs(), std::vector<std::string>{"permisos de este aparato: solo mirar"});
  // Nothing has changed since the last refresh, so no line is logged.
  refresh_session_permissions(*s, pc, ctx.events);
  EXPECT_TRUE(take_logs().empty());
  Permissions some;
  some.keyboard = false;
  pc.permissions["kid"] = some;
  refresh_session_permissions(*s, pc, ctx.events);
  EXPECT_EQ(take_logs(), std::vector<std::string>{"permisos de este aparato: mando sí · teclado no · ratón sí · toque sí · "
                                                  "portapapeles sí · abrir apps sí"});
  // Refusing the keyboard clears the second flag and leaves the other three on.
  EXPECT_EQ(s->input.effective, (InputFlags{1, 0, 1, 1}));
}

TEST_F(PolicyFixture, pc_command_requests_table) {
  Permissions allowed;
  allowed.commands = true;
  pc.permissions["kid"] = allowed;
  pc.commands = {PcCommand{"steam-restart", "Reiniciar Steam", "x", std::nullopt, 45},
                 PcCommand{"lock", "Bloquear", "y", std::nullopt, 15}};
  pc.command_results["steam-restart"] = CommandOutcome{CommandOutcome::Kind::Exited, 3, 0, {}};
  pc.command_results["lock"] = CommandOutcome{CommandOutcome::Kind::NotStarted, 0, 0, "acceso denegado"};
  // Keeps the first command running long enough for the second request to find it still busy.
  pc.command_delay = 100ms;

  s->requested_command_id = "nope";
  take_pc_command_request(*s, ctx);
  EXPECT_EQ(take_logs(), std::vector<std::string>{"órdenes del PC: «nope» no existe en este PC; no se ejecuta"});

  s->requested_command_id = "steam-restart";
  take_pc_command_request(*s, ctx);
  s->requested_command_id = "lock";
  take_pc_command_request(*s, ctx);
  EXPECT_EQ(take_logs(), (std::vector<std::string>{"órdenes del PC: el aparato lanza «Reiniciar Steam»",
                                                   "órdenes del PC: «lock» descartada, «Reiniciar Steam» aún está en marcha"}));
  // The job runs in real time, so this really sleeps; the manual clock does not move. The loop
  // ends once collect_pc_command has seen the result and emptied pc_job.
  while (s->pc_job) {
    std::this_thread::sleep_for(10ms);
    collect_pc_command(*s, ctx, clock.now());
  }
  EXPECT_EQ(take_logs(), std::vector<std::string>{"órdenes del PC: «Reiniciar Steam» → código 3"});
  // Code 6 reports a command's result, here its exit code 3.
  EXPECT_EQ(notices(), (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{6, 3}}));

  s->requested_command_id = "lock";
  take_pc_command_request(*s, ctx);
  while (s->pc_job) {
    std::this_thread::sleep_for(10ms);
    collect_pc_command(*s, ctx, clock.now());
  }
  const auto lines = take_logs();
  // The launch line comes first in this batch, so the result is the last one.
  EXPECT_EQ(lines.back(), "órdenes del PC: «Bloquear» → no arrancó: acceso denegado");
  // A command that did not start has no exit code; 0xFFFFFFFF is sent in its place.
  EXPECT_EQ(notices(), (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{6, 0xFFFFFFFF}}));

  // Having a profile at all, even one without limits, takes away the right to run commands,
  // although the stored permission still allows them.
  pc.profiles["kid"] = Profile{};
  s->requested_command_id = "lock";
  take_pc_command_request(*s, ctx);
  EXPECT_EQ(take_logs(), std::vector<std::string>{"órdenes del PC: el aparato pidió «lock» y no tiene permiso; no se ejecuta"});
  std::lock_guard lock(pc.mutex);
  // The unknown, the busy and the refused requests never reached the PC.
  EXPECT_EQ(pc.commands_run, (std::vector<std::string>{"steam-restart", "lock"}));
}

// Audio routing ------------------------------------------------------------------------------------

struct RoutingFixture : PolicyFixture {
  // A fresh directory for each test, so no record of the audio output exists at the start.
  qbtest::TempDir dir;
  std::filesystem::path record() const { return dir / "audio-default.txt"; }

  // Routes the sound as a client announce would. It may be called again within a test, and then
  // meets the guard, the record and the default output left by the first call.
  AudioRouting route(std::uint32_t channels, bool keep_playing) {
    s->launch.local_audio_play_mode = keep_playing;
    return route_session_audio(*s, ctx.events, pc, pc.cfg, channels, record());
  }
  std::string record_text() const {
    auto r = platform::read_file(record());
    // Tells a missing record apart from an empty one.
    return r ? *r : std::string("<none>");
  }
};

TEST_F(RoutingFixture, stereo_client_keeping_the_pc_sound_changes_nothing) {
  // Each endpoint gives its id, its name, its channel count and whether it is the default output.
  pc.endpoints = {{"spk", "Altavoces", 2, true}, {"cable", "CABLE Input (VB-Audio)", 2, false}};
  const auto r = route(2, true);
  EXPECT_EQ(r.state, "playing");
  EXPECT_FALSE(r.capture_endpoint.has_value());
  EXPECT_TRUE(pc.default_switches.empty());
  EXPECT_TRUE(take_logs().empty());
}

TEST_F(RoutingFixture, surround_on_a_stereo_pc_mounts_and_switches_to_the_sink) {
  pc.endpoints = {{"spk", "Altavoces", 2, true}, {"cable", "CABLE Input (VB-Audio)", 2, false}};
  // The client lets the PC keep its sound, but 6 channels cannot be captured from a 2-channel
  // output, so the sink is used and the PC falls silent anyway.
  const auto r = route(6, true);
  EXPECT_EQ(r.state, "muted");
  EXPECT_EQ(r.capture_endpoint, "cable");
  // The pair is channels and bits per sample; 16 bits worked, so no other depth was tried.
  EXPECT_EQ(pc.format_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6, 16}}));
  EXPECT_EQ(pc.default_switches, std::vector<std::string>{"cable"});
  // Keeps the output to go back to, next to the sink that replaced it.
  EXPECT_EQ(record_text(), "sink=cable\nprev=spk\n");
  const auto lines = take_logs();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("audio: el aparato pide 6 canales y la salida del PC solo tiene 2 montados"));
  EXPECT_EQ(lines[1], "audio: «CABLE Input (VB-Audio)» montado en 6 canales (48 kHz) para esta sesión");
  EXPECT_TRUE(lines[2].starts_with("audio: el PC queda en silencio — su salida pasa a «CABLE Input (VB-Audio)»"));
  // The end gives the output back, once, and removes the record.
  s->audio_guard->restore();
  s->audio_guard->restore();
  EXPECT_EQ(pc.default_switches, (std::vector<std::string>{"cable", "spk"}));
  EXPECT_EQ(record_text(), "<none>");
}

TEST_F(RoutingFixture, sink_patterns_are_tried_in_order) {
  pc.endpoints = {{"vb", "VB-Audio Point", 2, false}, {"spk", "Altavoces", 2, true}, {"steam", "Steam Streaming Speakers", 2, false}};
  // The order of the name patterns decides, not that of the endpoints: the VB-Audio device is
  // listed first, yet the Steam speakers win.
  EXPECT_EQ(route(2, false).capture_endpoint, "steam");
}

TEST_F(RoutingFixture, no_sink_table) {
  pc.endpoints = {{"spk", "Altavoces", 2, true}};
  auto r = route(2, false);
  EXPECT_EQ(r.state, "no_device");
  EXPECT_EQ(take_logs(), std::vector<std::string>{"audio: el móvil pidió silenciar el PC, pero no hay ningún dispositivo "
                                                  "de sonido virtual instalado donde mandarlo; el sonido sigue saliendo "
                                                  "por los altavoces"});
  // Without a sink the client still gets the 8 channels it asked for, filled from the PC's 2.
  r = route(8, true);
  EXPECT_EQ(r.state, "no_device");
  const auto lines = take_logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("llegarán 8 canales rellenados a partir de 2"));
}

TEST_F(RoutingFixture, six_channel_pc_needs_no_sink) {
  pc.endpoints = {{"spk", "Altavoces 5.1", 6, true}, {"cable", "CABLE Input", 2, false}};
  // The default output already has the 6 channels asked for and may keep playing, so nothing is
  // mounted.
  EXPECT_EQ(route(6, true).state, "playing");
  EXPECT_TRUE(pc.format_calls.empty());
}

TEST_F(RoutingFixture, sink_already_default_takes_over_the_record_of_an_earlier_start) {
  pc.endpoints = {{"spk", "Altavoces", 2, true}, {"cable", "CABLE Input", 2, false}};
  route(2, false);
  ASSERT_TRUE(s->audio_guard.has_value());
  // A second announce in the same session: the sink is the default now and the record names it.
  const auto r = route(2, false);
  EXPECT_EQ(r.state, "muted");
  EXPECT_TRUE(take_logs().back().find("venía puesto de una sesión anterior") != std::string::npos);
  // The second announce neither switched again nor let the first guard give the output back.
  EXPECT_EQ(pc.default_switches, std::vector<std::string>{"cable"});
  // Destroying the guard restores the output just as calling restore does, using the previous one
  // read from the record.
  s->audio_guard.reset();
  EXPECT_EQ(pc.default_switches, (std::vector<std::string>{"cable", "spk"}));
  EXPECT_EQ(record_text(), "<none>");
}

TEST_F(RoutingFixture, sink_already_default_without_a_record_makes_no_guard) {
  // The sink is already the default and no record says what came before it, so there is no output
  // to go back to and no guard is made.
  pc.endpoints = {{"cable", "CABLE Input", 2, true}};
  EXPECT_EQ(route(2, false).state, "muted");
  EXPECT_FALSE(s->audio_guard.has_value());
}

TEST_F(RoutingFixture, failed_mount_and_failed_switch) {
  pc.endpoints = {{"spk", "Altavoces", 2, true}, {"cable", "CABLE Input", 2, false}};
  // Both sample depths are refused, hence the two mount attempts counted below.
  pc.format_fails_bits = {16, 24};
  pc.default_switch_failure = std::pair<std::string_view, std::string>{"audio.error.system", "audio.error.system (0x80070005)"};
  const auto r = route(6, true);
  EXPECT_EQ(r.state, "muted");
  EXPECT_EQ(pc.format_calls.size(), 2u);
  // This call also fills errors, so it has to come before the checks on them.
  const auto lines = take_logs();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("audio: OJO — no se pudo montar"); }));
  // The default output was never changed, so there is nothing to undo: no guard is kept and no
  // record is left behind.
  EXPECT_FALSE(s->audio_guard.has_value());
  EXPECT_EQ(record_text(), "<none>");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].key, "audio.error.system");
  EXPECT_EQ(errors[0].detail, "virtual sink: audio.error.system (0x80070005)");
}

TEST_F(RoutingFixture, stream_audio_off_only_logs) {
  // With audio streaming off, even a request for 6 channels with the PC silenced leaves the output
  // alone.
  pc.cfg.stream_audio = false;
  pc.endpoints = {{"cable", "CABLE Input", 2, false}};
  const auto r = route(6, false);
  EXPECT_EQ(r.state, "playing");
  EXPECT_TRUE(pc.default_switches.empty());
}

TEST(AudioChannels, map_table) {
  // Mono, stereo, 5.1 and 7.1 pass through, and the other counts tried fall back to stereo: 7
  // becomes 2, not 6, and so does 0.
  for (auto [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {1, 1}, {2, 2}, {6, 6}, {8, 8}, {0, 2}, {3, 2}, {4, 2}, {5, 2}, {7, 2}, {9, 2}}) {
    EXPECT_EQ(audio_stream_channels(in), out) << in;
  }
}

}  // namespace
}  // namespace quorblend::host
