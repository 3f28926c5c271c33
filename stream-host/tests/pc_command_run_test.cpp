/*
 * Checks how run_pc_command turns a command into an outcome, for lines written by the owner and
 * for the builtin lock, display-off and Steam restart. The plain tests use ScriptedPc: its
 * options() supplies callbacks that record what was asked and move a manual clock, so a 15 s
 * timeout costs no real time. The fixture tests, built only off Windows, run against the simulated
 * processes, registry and PC actions. That simulated state outlives a single test, so the fixture
 * resets it before each one.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/apps/pc_command_run.hpp"
#ifndef _WIN32
#include "platform/sim/processes_control.hpp"
#include "platform/sim/registry_control.hpp"
#include "stream_host/apps/sim/pc_actions.hpp"
#endif

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;

CommandOutcome code(std::int32_t c) { return CommandOutcome{CommandOutcome::Kind::Exited, c, 0, {}}; }

// A process that has already ended.
struct EndedProcess final : platform::Process {
  std::uint32_t id() const override { return 1; }
  platform::Result<std::optional<std::int32_t>> exit_code() override { return std::optional<std::int32_t>(0); }
  platform::Result<void> terminate(std::uint32_t) override { return {}; }
  // Returns at once and leaves the scripted clock alone, so only checks and pauses can spend time.
  bool wait_for(std::chrono::milliseconds) override { return true; }
};

// A command interpreter on a hand-driven clock: every line is recorded with its limit, and the Steam
// check answers "running" until the clock passes the moment Steam closes.
struct ScriptedPc {
  platform::ManualSteadyClock clock;
  // A moment on the clock above, not a delay: set it as clock.now() plus an offset.
  std::optional<std::chrono::nanoseconds> steam_closes_at;  // none: Steam does not run at all
  std::chrono::nanoseconds check_takes{0};
  CommandOutcome other_lines = code(0);
  std::vector<std::pair<std::string, std::uint32_t>> lines;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> started;  // command lines of the processes started directly
  std::optional<std::filesystem::path> steam = std::filesystem::path("C:\\Steam\\steam.exe");

  // The callbacks capture this, so the ScriptedPc must outlive the options and must not be copied
  // or moved in between. Fields changed after this call still take effect, because they are read
  // when a callback runs.
  PcCommandRunOptions options() {
    PcCommandRunOptions o;
    o.clock = &clock;
    o.run_line = [this](const std::string& line, std::uint32_t limit_s) {
      lines.emplace_back(line, limit_s);
      if (line != steam_running_check()) return other_lines;
      // Time passes before the answer is worked out: a check that takes 2 s and begins 1 s before
      // Steam closes answers "not running".
      clock.advance(check_takes);
      // The comparison is strict, so Steam is already gone at the closing moment itself: closing
      // at 3 s, the check at 2.5 s gives code 0 and the one at 3.0 s gives code 1.
      const bool runs = steam_closes_at && clock.now() < *steam_closes_at;
      return runs ? code(0) : code(1);
    };
    o.steam_exe = [this] { return steam; };
    o.start_process = [this](const platform::ProcessStart& s) -> platform::Result<std::unique_ptr<platform::Process>> {
      started.push_back(s.command_line);
      return std::make_unique<EndedProcess>();
    };
    o.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      // With check_takes at zero this is the one thing that moves time during a restart; without
      // it the wait for Steam would never reach its limit.
      clock.advance(d);
    };
    return o;
  }
};

// The empty optional, where builtin() puts its kind, marks a command whose text is to be run.
PcCommand user(std::string cmd, std::uint32_t timeout_s) {
  return PcCommand{"mine", "Mía", std::move(cmd), std::nullopt, timeout_s};
}
PcCommand builtin(BuiltinCommand kind, std::uint32_t timeout_s) {
  return PcCommand{std::string(builtin_command_name(kind)), "", "", kind, timeout_s};
}

// Limits are held within 1 to 120 s: 0 rises to 1 and 500 falls to 120. The interpreter answers 7
// rather than 0 so that a dropped exit code would show.
TEST(PcCommandRun, user_lines_go_to_the_interpreter_with_the_clamped_limit) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 1}, {15, 15}, {120, 120}, {500, 120}};
  for (const auto& [given, limit] : cases) {
    ScriptedPc pc;
    pc.other_lines = code(7);
    const CommandOutcome out = run_pc_command(user("echo hola", given), pc.options());
    EXPECT_EQ(out.code, 7);
    ASSERT_EQ(pc.lines.size(), 1u);
    EXPECT_EQ(pc.lines[0], (std::pair<std::string, std::uint32_t>{"echo hola", limit})) << given;
  }
}

// A restart checks once, asks for the shutdown only if Steam runs, then checks again every 500 ms
// and starts Steam when it is gone. Closing after 3 s gives 1 + 7 checks with 6 pauses between the
// seven; never closing within 15 s gives 1 + 31, and Steam is not started again.
TEST(PcCommandRun, steam_restart_cases) {
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> closes_after;  // none: Steam is not running
    std::uint32_t limit_s;
    CommandOutcome::Kind kind;
    std::size_t checks;
    std::vector<std::string> started;
  };
  const std::string steam = "C:\\Steam\\steam.exe";  // quoted only when it needs it
  const Case cases[] = {
      {"not running: started at once", std::nullopt, 45, CommandOutcome::Kind::Exited, 1, {steam}},
      // Checks at 0 (before the shutdown), then 0, 0.5, ... 3.0 s: the last one finds it gone.
      {"closes after 3 s", 3s, 45, CommandOutcome::Kind::Exited, 8, {steam + " -shutdown", steam}},
      // Checks at 0, 0, 0.5 ... 15.0 s: the one at 15 s still sees it and the limit has passed.
      {"never closes", 1000s, 15, CommandOutcome::Kind::TimedOut, 32, {steam + " -shutdown"}},
  };
  for (const Case& c : cases) {
    ScriptedPc pc;
    if (c.closes_after) pc.steam_closes_at = pc.clock.now() + *c.closes_after;
    const CommandOutcome out = run_pc_command(builtin(BuiltinCommand::SteamRestart, c.limit_s), pc.options());
    EXPECT_EQ(out.kind, c.kind) << c.what;
    if (c.kind == CommandOutcome::Kind::TimedOut) {
      // The text includes the limit, so this literal fits only the 15 s case; a timed-out case
      // with another limit needs its own text.
      EXPECT_EQ(out.text(), "no terminó en 15 s, se cortó");
    }
    EXPECT_EQ(pc.lines.size(), c.checks) << c.what;
    EXPECT_EQ(pc.started, c.started) << c.what;
    for (const auto& [line, limit] : pc.lines) {
      EXPECT_EQ(line, steam_running_check()) << c.what;  // the shutdown never goes through the interpreter
      // Each check has its own 10 s limit, whatever limit the command was given.
      EXPECT_EQ(limit, 10u);
    }
    for (auto p : pc.pauses) EXPECT_EQ(p, 500ms);
  }
}

// The check's two programs are the system's, named by full path (the interpreter would otherwise look
// in its current folder first).
TEST(PcCommandRun, the_steam_check_names_its_programs_by_their_system_paths) {
  const auto system = [](std::string_view exe) { return platform::path_to_utf8(platform::system_program(exe)); };
  std::string bare = steam_running_check();
  // This also drops any quotes around the filter, so the test fixes the words and their order but
  // not the quoting.
  std::erase(bare, '"');  // quoted or not, as the path needs
  EXPECT_EQ(bare, system("tasklist.exe") + " /FI IMAGENAME eq steam.exe /NH | " + system("find.exe") + " /I steam.exe >nul");
}

// A missing installation is found before any check is run, which is why no line reaches the
// interpreter.
TEST(PcCommandRun, steam_restart_without_steam_is_not_started) {
  ScriptedPc pc;
  pc.steam.reset();
  const CommandOutcome out = run_pc_command(builtin(BuiltinCommand::SteamRestart, 45), pc.options());
  EXPECT_EQ(out.kind, CommandOutcome::Kind::NotStarted);
  EXPECT_EQ(out.error, "Steam no está instalado");
  EXPECT_TRUE(pc.lines.empty());
}

#ifndef _WIN32
namespace psim = platform::sim;

class SimPcCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    psim::reset_processes();
    psim::registry_clear();
    sim::reset_pc_actions();
  }
  void TearDown() override {
    psim::reset_processes();
    psim::registry_clear();
  }
  qbtest::TempDir dir;
};

// Neither 0 nor 500 as a limit changes the result. Of the three runs, the record holds one lock
// and one display-off: the refused lock is reported as NotStarted and not counted.
TEST_F(SimPcCommands, lock_and_display_off_ignore_the_limit_and_report_failures) {
  ScriptedPc pc;
  EXPECT_EQ(run_pc_command(builtin(BuiltinCommand::Lock, 0), pc.options()).code, 0);
  EXPECT_EQ(run_pc_command(builtin(BuiltinCommand::DisplayOff, 500), pc.options()).code, 0);
  sim::fail_next_lock("Acceso denegado. (5)");
  const CommandOutcome refused = run_pc_command(builtin(BuiltinCommand::Lock, 15), pc.options());
  EXPECT_EQ(refused.kind, CommandOutcome::Kind::NotStarted);
  EXPECT_EQ(refused.text(), "no arrancó: Acceso denegado. (5)");
  EXPECT_EQ(sim::pc_actions_record().locks, 1u);
  EXPECT_EQ(sim::pc_actions_record().monitor_offs, 1u);
  EXPECT_TRUE(pc.lines.empty());
}

TEST_F(SimPcCommands, find_steam_exe_wants_an_existing_regular_file) {
  const std::string key = "Software\\Valve\\Steam";
  // SetUp cleared the registry, so this covers the value being absent altogether.
  EXPECT_FALSE(find_steam_exe());
  const auto exe = dir / "steam.exe";
  qbtest::write_all(exe, "MZ");
  // Only whether the second text is empty matters. The first row shows that spaces around the
  // stored path are trimmed before the file is looked for.
  const std::string cases[][2] = {
      {"  " + platform::path_to_utf8(exe) + " ", "found"},
      {platform::path_to_utf8(dir / "gone.exe"), ""},
      {platform::path_to_utf8(dir.path()), ""},  // a folder
      {"   ", ""},
  };
  for (const auto& [value, found] : cases) {
    psim::registry_set_text(platform::RegistryRoot::CurrentUser, key, "SteamExe", value);
    const auto got = find_steam_exe();
    EXPECT_EQ(got.has_value(), !found.empty()) << value;
    if (got) {
      EXPECT_EQ(*got, exe);
    }
  }
}

TEST_F(SimPcCommands, steam_is_shut_down_by_its_own_switch_and_started_directly) {
  // The space makes quotes necessary, and the percent sign is a character a Windows interpreter
  // could treat as the start of a variable; both must reach the process unchanged.
  const auto exe = dir / "Steam Folder 100%" / "steam.exe";
  qbtest::write_all(exe, "MZ");
  psim::SimProgram steam;
  steam.run_for = 0ms;
  psim::define_program(platform::path_to_utf8(exe), steam);
  psim::registry_set_text(platform::RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamExe",
                          platform::path_to_utf8(exe));
  ScriptedPc pc;
  pc.steam = std::nullopt;
  PcCommandRunOptions o = pc.options();
  o.steam_exe = [] { return find_steam_exe(); };
  // An empty callback leaves the start to the platform's own process code, so the simulation
  // records it instead of pc.started.
  o.start_process = {};
  pc.steam_closes_at = pc.clock.now() + 1s;
  const CommandOutcome out = run_pc_command(builtin(BuiltinCommand::SteamRestart, 45), o);
  EXPECT_EQ(out.code, 0) << out.text();
  const auto starts = psim::starts();
  ASSERT_EQ(starts.size(), 2u);
  const std::string quoted = "\"" + platform::path_to_utf8(exe) + "\"";
  EXPECT_EQ(starts[0].command_line, quoted + " -shutdown");
  EXPECT_EQ(starts[1].command_line, quoted);
}

// No options are passed here, so the lines really run and real time passes. The limit of 0 becomes
// 1 s, which cuts the 30 s sleep short.
TEST_F(SimPcCommands, owner_lines_run_on_the_interpreter_and_are_cut_at_their_limit) {
  const auto out_file = dir / "salida.txt";
  const CommandOutcome ok = run_pc_command(user("printf 'a b' > '" + platform::path_to_utf8(out_file) + "'; exit 4", 5));
  EXPECT_EQ(ok.kind, CommandOutcome::Kind::Exited);
  EXPECT_EQ(ok.code, 4);
  EXPECT_EQ(qbtest::read_all(out_file), "a b");
  const CommandOutcome cut = run_pc_command(user("sleep 30", 0));
  EXPECT_EQ(cut.kind, CommandOutcome::Kind::TimedOut);
  EXPECT_EQ(cut.limit_s, 1u);
}
#endif

}  // namespace
}  // namespace quorblend::host
