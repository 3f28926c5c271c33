// The session runtime with the real app service on the simulated PC: launches, the session following
// its app, preparation and undo commands, closing and the forced end.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fixture.hpp"
#include "platform/folders.hpp"
#include "platform/sim/processes_control.hpp"
#include "platform/sim/registry_control.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "stream_host/apps/app_service.hpp"
#include "stream_host/session/session.hpp"
#include "stream_host_sim/sim_pc.hpp"
#include "support/nvhttp_test_host.hpp"
#include "support/session_harness.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace psim = platform::sim;
using namespace std::chrono_literals;

// The fixture keeps the clock ahead of the simulated PC because the PC is built on a reference to
// it. The app service stays unset until start(), which builds it with the options and running-app
// record of that test.
struct AppSession : ::testing::Test, test::SessionHarness {
  platform::ManualSteadyClock clock{std::chrono::seconds(1000)};
  sim::SimPc pc{clock};
  std::optional<HostAppService> apps;
  qbtest::TempDir dir;

  AppSession() {
    // Simulated processes and registry values are global to the test binary, so leftovers of an
    // earlier test would change handle counts and start lists here.
    psim::reset_processes();
    psim::registry_clear();
    psim::set_process_clock(&clock);
  }
  ~AppSession() override {
    // Stopping the runtime comes first. It works with the clock and the app service by address,
    // and both are members that are destroyed before the harness base.
    stop_runtime();
    psim::set_process_clock(nullptr);
    psim::reset_processes();
    psim::registry_clear();
  }

  // With no shared state there is no running-app slot, and launch() then leaves out filling one.
  void start(std::shared_ptr<HostShared> shared = nullptr) {
    AppServiceOptions o;
    o.clock = &clock;
    o.timings.terminate_wait = 300ms;
    // The raw pointer has to be read before the move into the app service, because the moved-from
    // pointer is null.
    pc.running_app_record = shared.get();
    apps.emplace(std::move(shared), o);
    pc.cfg.paired_path = dir / "paired.json";
    SessionRunArgs args;
    args.services = pc.services();
    // The service and clock in the simulated PC's set give way to this fixture's own, so moving
    // one clock moves the deadlines too.
    args.services.apps = &*apps;
    args.services.clock = &clock;
    args.ipv4_bind = asio::ip::make_address("127.0.0.1");
    // No client comes for these sessions: one whose app fails ends without waiting for it.
    args.failed_app_wait = std::chrono::milliseconds(0);
    // A failed assertion here only returns from start(). The test goes on and fails at its first
    // wait.
    ASSERT_TRUE(start_runtime(std::move(args), false));
  }

  // Sending the command does not wait for the launch, so each test waits for an event or a log
  // line before it looks at the results.
  void launch(const AppEntry& app) {
    LaunchRequest r;
    r.uniqueid = r.paired_id = "client-1";
    r.client_ip = asio::ip::make_address("127.0.0.1");
    r.app_id = app.id;
    r.app = app;
    r.width = 1280;
    r.height = 720;
    r.fps = 60;
    // The pairing server's launch takes the running-app slot before it hands the launch on.
    if (pc.running_app_record) set_running_app(*pc.running_app_record, r);
    commands.send(host_command::Launch{r});
  }

  // A missing file reads as an empty string, so a command that never ran shows up as a plain
  // mismatch.
  std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(AppSession, the_session_follows_a_program_and_ends_when_it_exits_then_undoes) {
  psim::define_program("C:\\Games\\Juego\\juego.exe", {});
  const std::string log = platform::path_to_utf8(dir / "order.txt");
  AppEntry app;
  app.id = 7;
  app.title = "Juego";
  app.target = "C:\\Games\\Juego\\juego.exe";
  // Each pair is a command to run before the app and the one that undoes it. All four append to
  // one file, so its lines record the order they ran in.
  app.prep = {{"echo do1 >> '" + log + "'", "echo undo1 >> '" + log + "'"},
              {"echo do2 >> '" + log + "'", "echo undo2 >> '" + log + "'"}};
  start();
  launch(app);
  const auto started = wait_for<session_event::AppStarted>();
  ASSERT_TRUE(started);
  // The file is read with no further wait: both preparation commands must be finished by the time
  // the app is reported as started.
  EXPECT_EQ(file_text(dir / "order.txt"), "do1\ndo2\n");
  EXPECT_TRUE(wait_log("antes de abrir «Juego»: «echo do2 >> '" + log + "'» → código 0 ("));
  ASSERT_EQ(psim::starts().back().program, "C:\\Games\\Juego\\juego.exe");
  // Nobody asks for a quit here. The session has to notice the exit by itself.
  psim::end_process(started->process_id, 0);
  const auto ended = wait_for<session_event::SessionEnded>();
  ASSERT_TRUE(ended);
  // It ended before the stream showed a frame: as far as a client can tell, it did not start.
  EXPECT_EQ(ended->reason, SessionEndReason::AppFailed);
  // Undo runs in reverse, so undo1 comes last. Its log line is awaited before the file is read, or
  // the read could come too early.
  EXPECT_TRUE(wait_log("al cerrar «Juego»: «echo undo1 >> '" + log + "'» → código 0"));
  EXPECT_EQ(file_text(dir / "order.txt"), "do1\ndo2\nundo2\nundo1\n");
}

TEST_F(AppSession, a_library_game_starts_through_its_launcher_and_a_quit_closes_its_windows) {
  qbtest::NvhttpHost h;
  const fs::path root = dir / "Steam";
  psim::registry_set_text(platform::RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath",
                          platform::path_to_utf8(root));
  qbtest::write_all(root / "steamapps" / "appmanifest_10.acf",
                    "\"AppState\" { \"StateFlags\" \"4\" \"name\" \"Portal\" \"installdir\" \"Portal\" }");
  const std::string exe = platform::path_to_utf8(root / "steamapps" / "common" / "Portal" / "portal.exe");
  psim::SimProgram game;
  game.windows = 1;
  // Measured on the simulated clock: after a close request the game stays alive until the test
  // advances time.
  game.close_takes = 2s;
  psim::define_program(exe, game);
  // The game is started by the opened URL and not directly by the session, so the test finds it by
  // its image path.
  psim::on_url("steam://rungameid/10", exe);
  // The id looked up is 1100000000 plus the 10 of the manifest.
  const auto entry = find_launch_app(*h.shared, 1100000010);
  ASSERT_TRUE(entry);
  start(h.shared);
  launch(*entry);
  ASSERT_TRUE(wait_for<session_event::AppStarted>());
  EXPECT_EQ(psim::opened_urls(), std::vector<std::string>{"steam://rungameid/10"});
  EXPECT_EQ(psim::alive_with_image(exe).size(), 1u);
  EXPECT_EQ(h.shared->running_app.lock()->state, RunningAppState::Running);
  // The quit ends the session at once, while the game is still closing. The slot therefore has to
  // stay taken after SessionEnded.
  commands.send(host_command::Cancel{});
  const auto ended = wait_for<session_event::SessionEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, SessionEndReason::Quit);
  EXPECT_TRUE(wait_log("cerrar «Portal» (lo pidió el aparato): pedido a 1 ventana(s); 10 s para guardar y salir"));
  EXPECT_EQ(h.shared->running_app.lock()->state, RunningAppState::Closing) << "asked to close, not gone yet";
  // Three seconds is past the 2 s the game needs and short of the 10 s limit, so it leaves by
  // itself and is not forced.
  clock.advance(3s);
  EXPECT_TRUE(wait_log("«Portal» se cerró: el PC queda libre"));
  EXPECT_TRUE(psim::alive_with_image(exe).empty());
  EXPECT_EQ(h.shared->running_app.lock()->state, RunningAppState::Empty);
}

// A launched app's process, thread and job handles belong to the session's record of it: when the
// session drops that record (another app is launched while it runs, a web app is opened again on
// resume), nothing of it stays open.
TEST_F(AppSession, a_dropped_app_record_leaves_no_handle_open) {
  psim::define_program("C:\\Games\\A\\a.exe", {});
  psim::define_program("C:\\Games\\B\\b.exe", {});
  const auto entry = [](std::uint32_t id, std::string title, std::string target) {
    AppEntry e;
    e.id = id;
    e.title = std::move(title);
    e.target = std::move(target);
    // One session goes through four launches here, so it must not be tied to the end of one
    // program.
    e.session_follows_app = false;
    return e;
  };
  const AppEntry a = entry(1, "A", "C:\\Games\\A\\a.exe");
  const AppEntry b = entry(2, "B", "C:\\Games\\B\\b.exe");
  const AppEntry web = entry(3, "Web", "https://example.com/juego");
  // The handle count is global, so the checks compare against this starting value.
  const std::size_t before = psim::open_handles();
  start();
  launch(a);
  ASSERT_TRUE(wait_for<session_event::AppStarted>());
  EXPECT_EQ(psim::open_handles() - before, 3u) << "process, thread and job";
  launch(b);
  ASSERT_TRUE(wait_log("aviso: «A» seguía abierto al lanzar «B»; se deja como está"));
  // The filter on the app id keeps an event about A from being taken for B's start.
  ASSERT_TRUE(wait_for<session_event::AppStarted>({}, [](const auto& e) { return e.app_id == 2; }));
  // A's process is left running, yet its three handles are closed. Had the old record kept them,
  // the difference would be 6.
  EXPECT_EQ(psim::open_handles() - before, 3u) << "only B's";
  launch(web);
  ASSERT_TRUE(wait_for<session_event::AppStarted>({}, [](const auto& e) { return e.app_id == 3; }));
  EXPECT_EQ(psim::open_handles() - before, 2u) << "the web app's opener: process and thread";
  // The same app id again is a resume and not a new launch, so the test waits for the log line of
  // the reopening.
  launch(web);
  ASSERT_TRUE(wait_log("reanudar: «Web» se vuelve a abrir (https://example.com/juego)"));
  EXPECT_EQ(psim::open_handles() - before, 2u) << "the first opener's handles went with its record";
  EXPECT_EQ(psim::opened_urls().size(), 2u);
}

TEST_F(AppSession, an_app_that_ignores_its_close_request_is_ended_after_ten_seconds) {
  psim::SimProgram stubborn;
  stubborn.windows = 2;
  stubborn.ignores_close = true;
  psim::define_program("C:\\Games\\Terco\\terco.exe", stubborn);
  AppEntry app;
  app.id = 8;
  app.title = "Terco";
  app.target = "C:\\Games\\Terco\\terco.exe";
  start();
  launch(app);
  const auto started = wait_for<session_event::AppStarted>();
  ASSERT_TRUE(started);
  // SessionEnded arrives while the program still runs; closing the app goes on after it.
  commands.send(host_command::Cancel{});
  ASSERT_TRUE(wait_for<session_event::SessionEnded>());
  EXPECT_TRUE(wait_log("cerrar «Terco» (lo pidió el aparato): pedido a 2 ventana(s); 10 s para guardar y salir"));
  clock.advance(5s);
  std::this_thread::sleep_for(1200ms);  // a slow tick passes: the deadline is still ahead
  EXPECT_TRUE(psim::process_alive(started->process_id));
  // 5 s and 6 s make 11 s since the request, past the 10 s limit.
  clock.advance(6s);
  EXPECT_TRUE(wait_log("«Terco» no se cerró en 10 s: se cierra a la fuerza"));
  EXPECT_FALSE(psim::process_alive(started->process_id));
}

}  // namespace
}  // namespace quorblend::host
