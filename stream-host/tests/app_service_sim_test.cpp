// The app service on the simulated PC: programs from its process table, the command interpreter's
// lines run by /bin/sh, the launchers' folders made here.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/folders.hpp"
#include "platform/sim/processes_control.hpp"
#include "platform/sim/registry_control.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"
#include "stream_host/apps/app_service.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

namespace fs = std::filesystem;
namespace psim = platform::sim;
using namespace std::chrono_literals;

// Empties the channel without blocking and returns the log texts in arrival order. Events of other
// kinds are taken out and dropped, so a later call can't find them.
std::vector<std::string> drain(SessionEventReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_receive()) {
    if (auto* log = std::get_if<session_event::Log>(&*e)) out.push_back(log->text);
  }
  return out;
}

// Waits (in real time, bounded by the hang guard) until a line containing `part` arrived; every line seen is kept.
bool wait_for_line(SessionEventReceiver& rx, std::vector<std::string>& seen, std::string_view part) {
  // The limit runs on the real steady clock, not on the fixture's manual one, because lines from
  // another thread arrive in real time.
  const auto until = std::chrono::steady_clock::now() + qbtest::kHangGuard;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& l : drain(rx)) seen.push_back(std::move(l));
    // The search starts again at the first kept line, so a line that an earlier call already put
    // into `seen` still counts as arrived.
    for (const auto& l : seen) {
      if (l.find(part) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Fixture with a simulated PC, a manual clock and an event channel. The process table and registry
// are shared by the whole test program, so both are reset before and after each test; otherwise
// the programs or start records of one test would show up in the next.
class Apps : public ::testing::Test {
 protected:
  Apps() {
    psim::reset_processes();
    psim::registry_clear();
    psim::set_process_clock(&clock_);
    auto [tx, rx] = make_channel<SessionEvent>();
    events_ = std::move(tx);
    rx_.emplace(std::move(rx));
  }
  ~Apps() override {
    // The simulation holds a plain pointer to clock_, so it must let go here, before the members
    // are destroyed.
    psim::set_process_clock(nullptr);
    psim::reset_processes();
    psim::registry_clear();
  }

  // With advancing_sleep the service's sleeps move clock_ forward instead of waiting, so a wait of
  // many seconds passes in an instant. With false the service keeps its default sleep and clock_
  // moves only when the test advances it.
  AppServiceOptions options(bool advancing_sleep = true) {
    AppServiceOptions o;
    o.clock = &clock_;
    if (advancing_sleep) {
      o.sleep = [this](std::chrono::nanoseconds d) {
        clock_.advance(d);
        // Looked up at every sleep rather than when the options are built, so a test may set the
        // hook after it has created the service. It runs on whichever thread sleeps, after the
        // clock has moved.
        if (on_sleep_) on_sleep_();
        std::this_thread::yield();
      };
    }
    // Keeps the wait for a process that refuses to end short.
    o.timings.terminate_wait = 200ms;
    return o;
  }

  // Creates a real folder several levels below the temporary root, laid out like a Steam library,
  // and returns its path as UTF-8.
  std::string game_dir(const std::string& name) {
    const fs::path d = dir_ / "steamapps" / "common" / name;
    fs::create_directories(d);
    return platform::path_to_utf8(d);
  }

  // The blanks around the image are deliberate: launches through this helper also rely on the
  // target being trimmed. The title "Juego" is what the expected log lines quote.
  AppEntry program(const std::string& image, std::string args = {}) {
    AppEntry e;
    e.id = 2;
    e.title = "Juego";
    e.target = "  " + image + " ";
    e.args = args;
    return e;
  }

  // The key goes into both the URL and the library record. With the default "10", a RunningAppID
  // of 10 in the registry means this game, and the folder is where its processes are looked for.
  AppEntry library_game(const std::string& folder, LauncherKind launcher = LauncherKind::Steam, std::string key = "10") {
    AppEntry e;
    e.id = 1100000010;
    e.title = "Biblioteca";
    e.target = "steam://rungameid/" + key;
    e.session_follows_app = false;
    LibraryGame g;
    g.key = key;
    g.name = e.title;
    g.install_dir = platform::path_from_utf8(folder);
    g.target = e.target;
    g.launcher = launcher;
    g.id = e.id;
    e.library_origin = g;
    return e;
  }

  qbtest::TempDir dir_;
  // Stands still unless a test advances it or an advancing sleep does.
  platform::ManualSteadyClock clock_;
  std::function<void()> on_sleep_;
  SessionEventSender events_;
  // Optional because make_channel hands out both ends together, so the receiver is put in place in
  // the constructor body.
  std::optional<SessionEventReceiver> rx_;
};

TEST_F(Apps, a_direct_start_quotes_the_program_and_keeps_the_arguments_raw) {
  const std::string exe = platform::path_to_utf8(dir_ / "Program Files" / "Game" / "game.exe");
  fs::create_directories(dir_ / "Program Files" / "Game");
  psim::define_program(exe, {});
  HostAppService apps(nullptr, options());
  auto launched = apps.launch_app(program(exe, "  -x \"a b\" c\\\"d  "));
  ASSERT_TRUE(launched) << launched.error().detail;
  const auto starts = psim::starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, exe);
  // The program is quoted because its path has a space. The arguments lose only their outer
  // blanks; the inner quotes and the backslash pass unchanged, and splitting the line yields c"d
  // as the last argument.
  EXPECT_EQ(starts[0].command_line, "\"" + exe + "\" -x \"a b\" c\\\"d");
  EXPECT_EQ(platform::split_windows_command_line(starts[0].command_line),
            (std::vector<std::string>{exe, "-x", "a b", "c\"d"}));
  EXPECT_EQ(starts[0].working_dir, platform::path_to_utf8(dir_ / "Program Files" / "Game"));
  EXPECT_FALSE(starts[0].no_window);
  EXPECT_TRUE(apps.has_job(*launched));
  EXPECT_TRUE(launched->follows_session);

  // A working folder that does not exist leaves the host's own.
  AppEntry moved = program(exe);
  moved.working_dir = platform::path_to_utf8(dir_ / "nowhere");
  ASSERT_TRUE(apps.launch_app(moved));
  EXPECT_EQ(psim::starts().back().working_dir, std::nullopt);

  // This path was neither defined as a program nor created on disk, so the start itself fails and
  // the error must carry a detail text.
  auto missing = apps.launch_app(program(platform::path_to_utf8(dir_ / "missing.exe")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppsErrorKind::SpawnFailed);
  EXPECT_FALSE(missing.error().detail.empty());
  // Blanks only: nothing to start, and no failure.
  auto nothing = apps.launch_app(program("   "));
  ASSERT_TRUE(nothing);
  // A handle of 0 marks a launch that succeeded without starting a process.
  EXPECT_EQ(nothing->handle, 0u);
}

// The launcher runs for 1 s and its child for 60 s. At 2 s only the child is left; at 62 s it has
// ended too, even if it began when the launcher exited, since 1 + 60 = 61.
TEST_F(Apps, a_launcher_that_starts_the_game_and_exits_runs_while_its_job_lives) {
  psim::SimProgram launcher;
  launcher.run_for = 1s;
  launcher.children = {"C:\\Games\\Real\\real.exe"};
  psim::define_program("C:\\Games\\Real\\launcher.exe", launcher);
  psim::SimProgram real;
  real.run_for = 60s;
  psim::define_program("C:\\Games\\Real\\real.exe", real);
  HostAppService apps(nullptr, options());
  auto launched = apps.launch_app(program("C:\\Games\\Real\\launcher.exe"));
  ASSERT_TRUE(launched);
  EXPECT_TRUE(apps.is_app_running(*launched));
  clock_.advance(2s);
  EXPECT_TRUE(apps.is_app_running(*launched));  // the launcher ended, its child lives in the job
  clock_.advance(60s);
  EXPECT_FALSE(apps.is_app_running(*launched));

  // Without a job the program alone counts.
  psim::fail_job_creation(true);
  auto alone = apps.launch_app(program("C:\\Games\\Real\\launcher.exe"));
  ASSERT_TRUE(alone);
  EXPECT_FALSE(apps.has_job(*alone));
  clock_.advance(2s);
  // The launcher ended at 1 s and no job ties its child to it, so the app counts as ended although
  // real.exe has a run time of 60 s.
  EXPECT_FALSE(apps.is_app_running(*alone));
}

TEST_F(Apps, shell_targets_go_through_rundll32_and_are_not_watched) {
  HostAppService apps(nullptr, options());
  // The address ends in .exe on purpose: the scheme must win over the extension, or the service
  // would try to start it as a program.
  AppEntry url = program("https://example.org/play.exe");
  auto launched = apps.launch_app(url);
  ASSERT_TRUE(launched);
  const auto start = psim::starts().back();
  EXPECT_EQ(start.program, platform::path_to_utf8(platform::system_program("rundll32.exe")));
  EXPECT_EQ(psim::opened_urls(), std::vector<std::string>{"https://example.org/play.exe"});
  EXPECT_FALSE(launched->follows_session);
  clock_.advance(1h);
  // There is no process of the app to watch, so no amount of time turns it into an ended one; the
  // window calls below likewise find nothing to act on.
  EXPECT_TRUE(apps.is_app_running(*launched));
  EXPECT_EQ(apps.close_app_windows(*launched), 0u);
  EXPECT_EQ(apps.move_app_windows_to_display(*launched, DesktopRect{0, 0, 1920, 1080}), std::make_pair(0u, 0u));
}

TEST_F(Apps, library_games_are_watched_by_folder_registry_and_the_ninety_seconds) {
  const std::string foo = game_dir("Foo");
  game_dir("Foobar");
  HostAppService apps(nullptr, options());
  auto launched = apps.launch_app(library_game(foo));
  ASSERT_TRUE(launched);
  EXPECT_FALSE(apps.has_job(*launched));
  EXPECT_TRUE(apps.is_app_running(*launched));
  // One second past the ninety for which a game without any process found still counts as running.
  clock_.advance(91s);
  EXPECT_FALSE(apps.is_app_running(*launched));
  // Steam says it runs: that counts, a RunningAppID of 0 never does.
  platform::sim::registry_set_dword(platform::RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "RunningAppID", 10);
  EXPECT_TRUE(apps.is_app_running(*launched));
  platform::sim::registry_set_dword(platform::RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "RunningAppID", 0);
  // The ninety seconds are long over, so once the registry stops naming the game nothing else
  // keeps it running.
  EXPECT_FALSE(apps.is_app_running(*launched));
  // A process in Foobar is not Foo's; one in Foo (other case, other slashes) is.
  psim::start_outside(platform::path_to_utf8(fs::path(foo).parent_path() / "Foobar" / "x.exe"));
  // Foobar starts with the same letters as Foo, so the folder comparison has to end at a path
  // separator.
  EXPECT_FALSE(apps.is_app_running(*launched));
  std::string upper = foo + "/BIN/GAME.EXE";
  for (char& c : upper) c = c == '/' ? '\\' : c;
  const auto pid = psim::start_outside(upper);
  EXPECT_TRUE(apps.is_app_running(*launched));
  // The trailing slash makes no difference, and the process in Foobar is again left out.
  EXPECT_EQ(find_processes_in_folder(foo + "/"), std::vector<std::uint32_t>{pid});
  psim::start_outside("C:\\x.exe");
  // C:\x.exe does lie under this root, yet a drive root, a bare drive and a relative path all
  // yield nothing; otherwise a bad install folder would claim unrelated processes.
  EXPECT_TRUE(find_processes_in_folder("C:\\").empty());
  EXPECT_TRUE(find_processes_in_folder("C:").empty());
  EXPECT_TRUE(find_processes_in_folder("relative").empty());
  // Once asked to close, the game ends as soon as none of its processes is found.
  auto fresh = apps.launch_app(library_game(game_dir("Late")));
  ASSERT_TRUE(fresh);
  // The clock has not moved since the launch, so without this call the ninety seconds would still
  // report the game as running.
  apps.terminate_app(*fresh);
  EXPECT_FALSE(apps.is_app_running(*fresh));
}

TEST_F(Apps, windows_are_moved_unless_their_centre_is_on_the_display) {
  psim::SimProgram windows;
  windows.windows = 3;
  psim::define_program("C:\\Games\\W\\w.exe", windows);
  HostAppService apps(nullptr, options());
  auto launched = apps.launch_app(program("C:\\Games\\W\\w.exe"));
  ASSERT_TRUE(launched);
  const auto ids = psim::windows_of(launched->process_id);
  ASSERT_EQ(ids.size(), 3u);
  psim::set_window_rect(ids[0], {100, 100, 900, 700}, false);       // centre (500, 400): inside
  // The display covers x from 0 up to but not including 1920, and (1520 + 2320) / 2 is exactly
  // 1920, so this window counts as outside.
  psim::set_window_rect(ids[1], {1520, 100, 2320, 700}, false);     // centre x 1920: on the right edge line
  psim::set_window_rect(ids[2], {-3000, 0, 1000, 2000}, true);      // wider than the display, maximised
  const auto [moved, already] = apps.move_app_windows_to_display(*launched, DesktopRect{0, 0, 1920, 1080});
  EXPECT_EQ(moved, 2u);
  EXPECT_EQ(already, 1u);
  const auto moves = psim::window_moves();
  ASSERT_EQ(moves.size(), 2u);
  // The 800 x 600 window keeps its size and is centred: (1920 - 800) / 2 = 560 and (1080 - 600) /
  // 2 = 240.
  EXPECT_EQ(moves[0].x, 560);
  EXPECT_EQ(moves[0].y, 240);
  // The third window is 4000 x 2000 with its centre at x -1000, so it is moved and cut down to the
  // size of the display.
  EXPECT_EQ(moves[1].width, 1920u);
  EXPECT_EQ(moves[1].height, 1080u);
  EXPECT_TRUE(platform::is_window_maximised(ids[2]));  // shown maximised again
}

TEST_F(Apps, commands_run_through_the_interpreter_with_codes_and_limits) {
  const fs::path out = dir_ / "out.txt";
  const std::string o = platform::path_to_utf8(out);
  // Two blanks inside the quotes show whether the line is passed on whole: if the quotes were
  // lost, the shell would join the words with a single blank.
  const auto ok = run_command_with_timeout("echo \"a  b\" > '" + o + "'; exit 3", 15);
  EXPECT_EQ(ok.kind, CommandOutcome::Kind::Exited);
  EXPECT_EQ(ok.text(), "código 3");
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "a  b");  // the quotes reached the interpreter as written
  EXPECT_EQ(run_command_with_timeout("exit 255", 15).code, 255);
  const auto start = std::chrono::steady_clock::now();
  const auto cut = run_command_with_timeout("sleep 5", 1);
  EXPECT_EQ(cut.kind, CommandOutcome::Kind::TimedOut);
  EXPECT_EQ(cut.text(), "no terminó en 1 s, se cortó");
  // Well under the 5 s of the sleep, which shows the command was ended at its limit of 1 s and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // With /S the interpreter strips just the first and last quote after /C, so quotes inside a
  // command survive; /D keeps AutoRun commands from running first.
  EXPECT_EQ(psim::starts().back().command_line,
            platform::quote_windows_arg(platform::path_to_utf8(platform::system_program("cmd.exe"))) +
                " /D /S /C \"sleep 5\"");
  EXPECT_TRUE(psim::starts().back().no_window);
  psim::fail_next_start(2);
  const auto failed = run_command_with_timeout("true", 15);
  EXPECT_EQ(failed.kind, CommandOutcome::Kind::NotStarted);
  EXPECT_EQ(failed.text().rfind("no arrancó: ", 0), 0u);
}

TEST_F(Apps, undo_commands_run_last_first_and_each_is_reported) {
  const std::string log = platform::path_to_utf8(dir_ / "undo.txt");
  // Each pair is a command and its undo. The middle one has no undo half and is skipped, and the
  // exit code 1 of the last must not stop the first, so the file reads 3, then 1, with two lines
  // reported.
  std::vector<PrepCmd> prep{{"", "echo 1 >> '" + log + "'"}, {"x", ""}, {"", "echo 3 >> '" + log + "'; exit 1"}};
  HostAppService apps(nullptr, options(false));
  apps.run_undo_commands("Juego", prep, events_);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "3\n1\n");
  const auto lines = drain(*rx_);
  ASSERT_EQ(lines.size(), 2u);
  // The elapsed milliseconds differ from run to run, so only the text before and after them is
  // compared.
  EXPECT_EQ(lines[0].rfind("al cerrar «Juego»: «echo 3 >> '" + log + "'; exit 1» → código 1 (", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms)"));
  // A list without undo halves starts no thread; one with them reports from its own.
  apps.spawn_undo_thread("Nada", {{"a", ""}}, events_);
  apps.spawn_undo_thread("Juego", {{"", "true"}}, events_);
  // The undo runs on its own thread and may report after the call returns, so a plain drain could
  // come too early.
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_for_line(*rx_, seen, "al cerrar «Juego»: «true» → código 0"));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.find("Nada") != std::string::npos; }), 0);
}

// Walks through the end reasons on one service and one running-app slot. The steps build on each
// other: the slot keeps its state until a launch request or a session end changes it, and each
// drain clears the lines for the next check.
TEST_F(Apps, session_end_decides_the_apps_fate) {
  qbtest::TempDir host_dir;
  auto host = qbtest::make_test_host(host_dir.path());
  HostAppService apps(host.shared, options(false));
  auto running = [&] { return host.shared->running_app.lock()->state; };
  auto launch_request = [&] {
    LaunchRequest r;
    set_running_app(*host.shared, r);
  };
  psim::SimProgram windowed;
  windowed.windows = 2;
  windowed.close_takes = 3s;
  psim::define_program("C:\\Games\\A\\a.exe", windowed);

  // The client left, the entry keeps the app: it stays open and resumable.
  launch_request();
  std::optional<LaunchedApp> app = *apps.launch_app(program("C:\\Games\\A\\a.exe"));
  apps.close_app_at_session_end(SessionEndReason::ClientLeft, app, clock_.now(), events_);
  // The optional is the caller's hold on the app: still filled means there is something left to
  // resume or watch, empty means the service is done with it.
  EXPECT_TRUE(app);
  EXPECT_EQ(running(), RunningAppState::Running);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"«Juego» sigue abierto en el PC: se puede reanudar"});

  // The entry asks to close it with the session: its windows are asked, 10 s, the slot is closing.
  AppEntry closing = program("C:\\Games\\A\\a.exe");
  closing.close_with_session = true;
  app = *apps.launch_app(closing);
  const Instant before = clock_.now();
  apps.close_app_at_session_end(SessionEndReason::ClientTimedOut, app, clock_.now(), events_);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->close_deadline);
  EXPECT_EQ(*app->close_deadline, before + 10s);
  EXPECT_EQ(running(), RunningAppState::Closing);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"cerrar «Juego» (su entrada pide cerrarlo al terminar): pedido a 2 "
                                                  "ventana(s); 10 s para guardar y salir"});
  // Matches close_takes: the windows were asked at this clock's present time, so after 3 s the
  // program has ended by itself, well before the deadline of 10 s.
  clock_.advance(3s);
  EXPECT_FALSE(apps.is_app_running(*app));

  // Replaced never clears the slot; Cancelled with an app that ended does.
  app = *apps.launch_app(program("C:\\Games\\A\\a.exe"));
  apps.close_app_at_session_end(SessionEndReason::Replaced, app, clock_.now(), events_);
  // Still Closing from the step before, as no launch request came in between; the new launch owns
  // the slot, so a replaced session must leave it alone.
  EXPECT_EQ(running(), RunningAppState::Closing);
  // Ends the app first so that the Cancelled call meets one that is no longer running.
  apps.terminate_app(*app);
  apps.close_app_at_session_end(SessionEndReason::Cancelled, app, clock_.now(), events_);
  EXPECT_FALSE(app);
  EXPECT_EQ(running(), RunningAppState::Empty);

  // A URL-opened app without a close command cannot be closed from here; its undo runs.
  launch_request();
  AppEntry url = program("steam://open/bigpicture");
  url.prep = {{"", "true"}};
  app = *apps.launch_app(url);
  apps.close_app_at_session_end(SessionEndReason::Quit, app, clock_.now(), events_);
  EXPECT_FALSE(app);
  EXPECT_EQ(running(), RunningAppState::Empty);
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_for_line(*rx_, seen, "al cerrar «Juego»: «true» → código 0"));
  // Being the first line since the last drain, it also shows that the Replaced and Cancelled ends
  // above logged nothing.
  EXPECT_EQ(seen.front(), "«Juego»: lo abrió el sistema y no se puede cerrar desde aquí (lo pidió el aparato); se le "
                          "puede poner una orden al cerrar");

  // A parental end terminates at once; an app without windows or command is ended at a quit.
  psim::define_program("C:\\Games\\B\\b.exe", {});
  app = *apps.launch_app(program("C:\\Games\\B\\b.exe"));
  apps.close_app_at_session_end(SessionEndReason::ParentalTime, app, clock_.now(), events_);
  EXPECT_FALSE(app);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"control parental: «Juego» cerrado al acabar la gracia"});
  app = *apps.launch_app(program("C:\\Games\\B\\b.exe"));
  const auto pid = app->process_id;
  // Without a window nobody can be asked to save, so the app is ended during the call and no
  // deadline of 10 s is set.
  apps.close_app_at_session_end(SessionEndReason::Quit, app, clock_.now(), events_);
  EXPECT_FALSE(psim::process_alive(pid));
  EXPECT_FALSE(app);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"cerrar «Juego» (lo pidió el aparato): no tiene ventanas a las que "
                                                  "pedírselo, se cierra ya"});
}

// A game whose folder is too broad to end its processes by force: the lines say it stays open.
TEST_F(Apps, an_app_that_could_not_be_ended_is_not_reported_closed) {
  HostAppService apps(nullptr, options());
  const std::string broad = "C:\\Games";
  // Started outside the service and found only through its folder. C:\Games is enough to see the
  // game as running but too broad to end what lies in it, so the process must survive both calls.
  const auto pid = psim::start_outside("C:\\Games\\Foo\\foo.exe");
  std::optional<LaunchedApp> app = *apps.launch_app(library_game(broad));
  ASSERT_TRUE(apps.is_app_running(*app));
  apps.close_app_at_session_end(SessionEndReason::ParentalTime, app, clock_.now(), events_);
  EXPECT_TRUE(psim::process_alive(pid));
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"control parental: «Biblioteca» no se pudo cerrar al acabar la gracia (la "
                                                  "carpeta del juego es demasiado amplia para cerrar sus procesos a la "
                                                  "fuerza); sigue abierto"});
  app = *apps.launch_app(library_game(broad));
  apps.close_app_at_session_end(SessionEndReason::Quit, app, clock_.now(), events_);
  EXPECT_TRUE(psim::process_alive(pid));
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"cerrar «Biblioteca» (lo pidió el aparato): no tiene ventanas a las que "
                                                  "pedírselo y no se pudo cerrar (la carpeta del juego es demasiado amplia "
                                                  "para cerrar sus procesos a la fuerza); sigue abierto"});
}

// A program at a drive's root works in that root, not in the drive's current folder.
TEST_F(Apps, a_program_at_a_drive_root_works_in_the_root) {
  psim::define_program("C:\\x.exe", {});
  HostAppService apps(nullptr, options());
  ASSERT_TRUE(apps.launch_app(program("C:\\x.exe")));
  EXPECT_EQ(psim::starts().back().asked_working_dir, "C:\\");
}

TEST_F(Apps, close_commands_start_by_their_quoting_rules) {
  psim::define_program("C:\\Games\\A\\a.exe", {});
  psim::SimProgram windowed;
  windowed.windows = 1;
  // Keeps the program alive through the close request, so its window is still there to be asked
  // after the close command has started.
  windowed.ignores_close = true;
  psim::define_program("C:\\Games\\W\\w.exe", windowed);
  psim::define_program("C:\\Program Files\\Tool\\close.exe", {});
  HostAppService apps(nullptr, options(false));
  AppEntry e = program("C:\\Games\\W\\w.exe");
  // The outer blanks and the double blank after the program are there to be normalised in the
  // started line, while the log quotes the command exactly as entered.
  e.close_cmd = " \"C:\\Program Files\\Tool\\close.exe\"  --all \"x y\" ";
  std::optional<LaunchedApp> app = *apps.launch_app(e);
  apps.close_app_at_session_end(SessionEndReason::Quit, app, clock_.now(), events_);
  const auto start = psim::starts().back();
  EXPECT_EQ(start.program, "C:\\Program Files\\Tool\\close.exe");
  EXPECT_EQ(start.command_line, "\"C:\\Program Files\\Tool\\close.exe\" --all \"x y\"");
  auto lines = drain(*rx_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "cerrar «Juego» (lo pidió el aparato): orden al cerrar lanzada (" + e.close_cmd + ")");
  EXPECT_EQ(lines[1], "cerrar «Juego» (lo pidió el aparato): pedido a 1 ventana(s); 10 s para guardar y salir");
  // A bare program name is looked for in the system folder only.
  e.close_cmd = "taskkill /IM w.exe";
  app = *apps.launch_app(e);
  apps.close_app_at_session_end(SessionEndReason::Quit, app, clock_.now(), events_);
  lines = drain(*rx_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("cerrar «Juego» (lo pidió el aparato): la orden al cerrar no arrancó: ", 0), 0u) << lines[0];
  // A start that fails is recorded as well, which lets the test see that the bare name was
  // resolved to the system folder.
  EXPECT_EQ(psim::starts().back().program, platform::path_to_utf8(platform::system_program("taskkill.exe")));
}

TEST_F(Apps, a_process_that_refuses_to_end_is_reported_not_waited_for) {
  psim::SimProgram stuck;
  stuck.refuses_terminate = true;
  psim::define_program("C:\\Games\\S\\s.exe", stuck);
  HostAppService apps(nullptr, options(false));
  std::optional<LaunchedApp> app = *apps.launch_app(program("C:\\Games\\S\\s.exe"));
  const auto start = std::chrono::steady_clock::now();
  apps.terminate_app(*app);
  // Measured in real time: the terminate wait of 200 ms set in options() bounds the call, and the
  // app is then truthfully still reported as running.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(apps.is_app_running(*app));
}

TEST_F(Apps, a_library_game_quit_before_it_showed_up_is_closed_when_it_does) {
  const std::string folder = game_dir("Slow");
  psim::SimProgram game;
  game.windows = 1;
  game.ignores_close = true;
  const std::string exe = folder + "/slow.exe";
  psim::define_program(exe, game);
  qbtest::TempDir host_dir;
  auto host = qbtest::make_test_host(host_dir.path());
  HostAppService apps(host.shared, options());
  std::optional<LaunchedApp> app = *apps.launch_app(library_game(folder));
  // Leaves 90 - 30.5 = 59.5 s in which the game may still appear, logged as 59 whole seconds.
  clock_.advance(30500ms);
  // The game appears a few rounds into the wait, ignores its close request, and is ended after 10 s.
  int rounds = 0;
  on_sleep_ = [&] {
    // Compares with 4 exactly so the game is started once, however many sleeps follow. The hook is
    // set before the close call because the waiting begins there.
    if (++rounds == 4) psim::start_outside(exe);
  };
  apps.close_app_at_session_end(SessionEndReason::Quit, app, clock_.now(), events_);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_line(*rx_, seen, "se cierra a la fuerza"));
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "cierre diferido: «Biblioteca» aún no se ha abierto; si aparece en los próximos 59 s, se cierra"),
            seen.end());
  EXPECT_EQ(seen.back(), "cierre diferido: «Biblioteca» apareció a los 32 s y no se cerró en 10 s: se cierra a la fuerza (1 proceso(s))");
  // Checked as soon as the line is seen, so the processes have to be ended before that line is
  // sent.
  EXPECT_TRUE(psim::alive_with_image(exe).empty());
  // Shows that the window was asked to close before force was used.
  EXPECT_FALSE(psim::close_posts().empty());
}

TEST_F(Apps, a_deferred_close_ends_when_the_game_never_comes_or_another_app_is_launched) {
  const std::string folder = game_dir("Never");
  // The job carries the number 3 and compares it with this shared counter; they match as long as
  // nothing else has been launched.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(3);
  DeferredCloseJob job{folder, clock_.now(), "Nunca", 5s, 10s, counter, 3, events_};
  // Called directly on this thread, so its lines are complete on return. The advancing sleeps use
  // up the 5 s in which the game could appear.
  run_deferred_close(job, options());
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"cierre diferido: «Nunca» no llegó a abrirse"});
  // The first sleep raises the counter from 3 to 4, which no longer matches the job's 3, so the
  // wait is given up.
  on_sleep_ = [&] { counter->fetch_add(1); };
  run_deferred_close(job, options());
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"cierre diferido de «Nunca» cancelado: se ha abierto otra cosa"});
  // A folder that is too broad is never ended wholesale.
  EXPECT_FALSE(install_dir_may_be_ended("C:\\Games"));
  // A drive root, a single folder below it and a relative path are refused; C:\Games\Foo, two
  // levels down, is the shallowest path accepted here.
  EXPECT_FALSE(install_dir_may_be_ended("C:\\"));
  EXPECT_FALSE(install_dir_may_be_ended("Games\\Foo"));
  EXPECT_TRUE(install_dir_may_be_ended("C:\\Games\\Foo"));
  EXPECT_TRUE(install_dir_may_be_ended(fs::path(folder)));
}

}  // namespace
}  // namespace quorblend::host
