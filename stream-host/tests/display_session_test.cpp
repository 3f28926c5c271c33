// A session's displays through the real session runtime on the simulated PC: the preparation a launch
// runs and its log lines, the restore at the end, the take-over by the next game; and the recovery
// after the host process is killed mid-session, by a separate guardian process and by the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/session/session.hpp"
#include "stream_host/pc/session_displays.hpp"
#include "stream_host/pc/sim/display_pc.hpp"
#include "stream_host_sim/sim_pc.hpp"
#include "support/session_harness.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sim::sim_mode;

// A valid EDID as Windows stores it for the virtual display's monitor.
std::vector<std::uint8_t> registry_edid() {
  // Bytes not set below stay zero, and the checksum counts them as such.
  std::vector<std::uint8_t> e(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  // These four values fill fixed positions of the base block. They only have to be in place before
  // the sum is taken, because the last byte depends on them.
  e[8] = 0x36, e[9] = 0x94, e[18] = 1, e[19] = 4;
  // The last byte makes all 128 add up to a multiple of 256. Here the first 127 add up to 1737,
  // which leaves 201 after division by 256, so the last byte is 55. The outer remainder turns a
  // result of 256 into 0 when the sum already fits.
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += e[i];
  e[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
  return e;
}

// One 16:9 size and CustomEdid off: the launch test expects a session to change both, so these
// starting values must differ from what a 2400×1080 session writes.
constexpr std::string_view kSettingsTemplate =
    "<vdd_settings>\n    <monitors><count>1</count></monitors>\n    <resolutions>\n"
    "        <resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate></resolution>\n"
    "    </resolutions>\n    <options>\n        <CustomEdid>false</CustomEdid>\n    </options>\n</vdd_settings>\n";

// The PC: a Dell at 2560×1440 (also 1920×1080) with HDR, and the virtual display driver installed but off.
sim::DisplayPcState the_pc(const std::filesystem::path& vdd_folder) {
  // The monitor offers no 2400×1080, which is what pushes the launches at that size towards the
  // virtual display, while 1920×1080 can be served by a mode change on the monitor itself.
  auto pc = sim::pc_with_monitors(
      {{"Dell U2720Q", sim_mode(2560, 1440, 60), {sim_mode(2560, 1440, 60), sim_mode(1920, 1080, 60)}, true}}, true);
  // The temporary folder plays the driver's own folder, so tests can read the settings and
  // identity files there after a launch.
  pc.vdd_folder = platform::path_to_utf8(vdd_folder);
  pc.local_machine["SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\MTT1337\\1&2b3c4d&0&UID0\\Device Parameters\\EDID"] = registry_edid();
  (void)platform::replace_file(vdd_folder / "vdd_settings.xml", kSettingsTemplate);
  return pc;
}

// What must come back after any session: the layout, the markers and the RunOnce value.
void expect_original_layout(const sim::DisplayPcState& pc, const std::filesystem::path& host_dir) {
  // A failed ASSERT leaves this helper but not the test that called it. The size check has to come
  // before the indexing, and the check on `current` before it is dereferenced, since a source that
  // drives nothing has no current mode.
  ASSERT_GE(pc.sources.size(), 1u);
  const auto& dell = pc.sources[0];
  ASSERT_TRUE(dell.current.has_value());
  EXPECT_EQ(dell.current->width, 2560u);
  EXPECT_EQ(dell.current->height, 1440u);
  EXPECT_TRUE(dell.primary);
  EXPECT_FALSE(pc.vdd_enabled) << "the virtual display is switched off";
  EXPECT_FALSE(pc.monitors[0].hdr_enabled);
  EXPECT_TRUE(pc.run_once.empty());
  // Both files are crash records. One left behind after a finished session would make the next
  // start undo something that is already undone.
  EXPECT_FALSE(std::filesystem::exists(host_dir / "display-attached.txt"));
  EXPECT_FALSE(std::filesystem::exists(host_dir / "hdr-switched.txt"));
}

// Fixture that runs the real session runtime on its own thread against the simulated PC. Tests
// send commands, follow progress through the log lines and compare the PC's state before, during
// and after the session.
struct DisplaySession : ::testing::Test, test::SessionHarness {
  qbtest::TempDir dir;
  // Session delays follow this clock, so the three-second wait before a restore passes when a test
  // advances it and not with real time. It is declared before `pc`, which is built from it.
  platform::ManualSteadyClock clock{std::chrono::seconds(1000)};
  sim::SimPc pc{clock};
  // Optional so that a test can change `pc.cfg` and emplace a new one. That must happen before
  // start(), which hands the runtime a pointer to the object held here.
  std::optional<SessionDisplays> displays;
  // The session's log lines in order; a test clears them to look at what comes next.
  std::vector<std::string> lines;
  // Index of the first entry in the harness's `seen` that has not been looked at yet. It moves on
  // independently of `lines`, so clearing `lines` does not bring old log lines back.
  std::size_t events_read = 0;

  void SetUp() override {
    // The simulated state is global to the process, so each test begins by replacing it.
    sim::set_display_pc(the_pc(dir.path()));
    // The crash records land in the folder of this file, which is why the tests look for them
    // under "host".
    pc.cfg.paired_path = dir.path() / "host" / "paired.json";
    pc.cfg.virtual_display = true;
    // Together with a client that asks for HDR, this lets the first test see HDR switched on for
    // the session.
    pc.cfg.ten_bit_encoder = true;
    pc.names["client-1"] = "Tablet";
    displays.emplace(pc.cfg);
  }

  void start() {
    SessionRunArgs args;
    args.services = pc.services();
    // The runtime keeps using this object until it ends; TearDown stops the runtime before the
    // fixture's members are destroyed.
    args.services.displays = &*displays;
    args.ipv4_bind = asio::ip::make_address("127.0.0.1");
    ASSERT_TRUE(start_runtime(std::move(args), false));
  }

  // The runtime stops first, because its restore still works on the simulated displays. Emptying
  // them earlier would pull the PC away from under it.
  void TearDown() override {
    stop_runtime(10s);
    sim::set_display_pc({});
  }

  // The runtime ends (its restores included); its thread stays until the test's end.
  void stop() {
    // Stop makes the runtime restore at once, without the three-second wait. Once `finished` is
    // set the restore is complete, so the last drain() catches its lines and tests may compare the
    // full list straight after.
    commands.send(host_command::Stop{});
    qbtest::wait_until([&] { return finished.load(); });
    drain();
  }

  // Hides the harness's function of the same name and calls it with its full name, since a plain
  // call would recurse. The base fills `seen`; the loop then copies the text of the log events
  // that are new since the last call.
  void drain() {
    test::SessionHarness::drain();
    for (; events_read < seen.size(); ++events_read) {
      if (const auto* l = std::get_if<session_event::Log>(&seen[events_read])) lines.push_back(l->text);
    }
  }

  // Looks for a substring in all lines held, including ones that came before the call, so a test
  // clears `lines` first when it wants a fresh one. The limit runs in real time, not on the manual
  // clock, which means an expected absence costs the whole limit.
  bool wait_line(std::string_view needle, std::chrono::milliseconds limit = qbtest::kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      if (std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; })) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The display lines in the order they came, from the first that holds `from`.
  std::vector<std::string> display_lines() {
    drain();
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // Display messages are recognised by how they begin. A new message with another first word
      // stays out of the result, and out of the exact comparisons, until its beginning is added
      // here.
      if (l.starts_with("pantalla") || l.starts_with("HDR") || l.starts_with("monitor") || l.starts_with("modo") ||
          l.starts_with("la pantalla") || l.starts_with("escritorio") || l.starts_with("solo esa")) {
        out.push_back(l);
      }
    }
    return out;
  }

  // Both ids are the same device that SetUp names, so two launches from one test count as the same
  // client. Fields not set here keep their defaults, and tests switch on the options they need.
  LaunchRequest launch(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    LaunchRequest r;
    r.uniqueid = "client-1";
    r.paired_id = "client-1";
    r.client_ip = asio::ip::make_address("127.0.0.1");
    r.width = w;
    r.height = h;
    r.fps = fps;
    return r;
  }
};

TEST_F(DisplaySession, virtual_display_alone_with_hdr_and_everything_back_at_the_end) {
  start();
  // The width is outside the monitor's list, and `sops` is the client's request to change the PC's
  // resolution. Both are needed for the virtual display to be chosen.
  auto request = launch(2400, 1080, 120);
  request.sops = true;
  request.hdr_mode = true;
  commands.send(host_command::Launch{request});
  // This line closes the preparation, so after it the list of display lines is complete and can be
  // compared as a whole.
  ASSERT_TRUE(wait_line("pantalla lista para la sesión"));

  const std::uint32_t serial = vdd_serial_for_device("client-1");
  // The mode list starts at the native size and goes on with three quarters, two thirds and half
  // of it: 2400×1080 gives 1800×810, 1600×720 and 1200×540. The 1920×1080 from the settings file
  // is absent because its shape differs.
  const std::vector<std::string> expected = {
      "pantalla virtual: modos de esta sesión 2400×1080, 1800×810, 1600×720, 1200×540 (el primero es el nativo); un juego "
      "con otra resolución guardada ya no la puede poner",
      "pantalla virtual: identidad propia de este aparato (serie " + std::to_string(serial) +
          "); Windows le recuerda su escala y su posición aparte",
      "pantalla virtual: dispositivo traído para la sesión, ya con 2400×1080 en su lista",
      "pantalla: el aparato pide 2400×1080 · tu pantalla no admite esa resolución → se usa pantalla virtual",
      "monitor(es) del PC apartados mientras dura la sesión: Dell U2720Q (las ventanas se mudan a la virtual; vuelven al "
      "terminar)",
      "pantalla virtual «\\\\.\\DISPLAY3» lista a 2400×1080@120 (la que pide el aparato); es la única del escritorio",
      "pantalla: el aparato pide cambiar la resolución del PC: SÍ · el interruptor de este PC: apagado",
      "HDR: el aparato lo pidió; «Usar HDR» en \\\\.\\DISPLAY3: encendido para la sesión",
      "pantalla lista para la sesión (asentada en 400 ms)",
  };
  auto got = display_lines();
  // The line that begins with "pantalla virtual pedida" is taken out before the comparison. The
  // rest must match in text and in order.
  got.erase(std::remove_if(got.begin(), got.end(), [](auto& l) { return l.starts_with("pantalla virtual pedida"); }), got.end());
  EXPECT_EQ(got, expected);

  // Mid-session: only the virtual display is on, at the client's size, in HDR; the crash records exist.
  auto mid = sim::display_pc();
  // Source 0 is the monitor's output and source 2 is DISPLAY3, which the virtual display drives.
  // In the monitor list the virtual one has index 1.
  EXPECT_TRUE(mid.vdd_enabled);
  EXPECT_FALSE(mid.sources[0].current.has_value()) << "the Dell is set aside";
  EXPECT_EQ(mid.sources[2].current->width, 2400u);
  EXPECT_TRUE(mid.monitors[1].hdr_enabled);
  // These records are what a later process needs to undo the session if this one dies: the
  // monitors set aside, the display whose HDR was switched on, and a RunOnce value for the next
  // sign-in.
  EXPECT_EQ(read_display_attach_record(dir.path() / "host" / "display-attached.txt")->parked.front().name, "Dell U2720Q");
  EXPECT_EQ(*platform::read_file(dir.path() / "host" / "hdr-switched.txt"), "hdr=\\\\.\\DISPLAY3\n");
  EXPECT_EQ(mid.run_once.size(), 1u);
  // The simulated PC notes the arguments of the guardian instead of starting it. The guardian is
  // told to watch this process, because the test program itself plays the host here.
  ASSERT_EQ(mid.self_starts.size(), 1u);
  EXPECT_EQ(mid.self_starts[0], (std::vector<std::string>{"--guardian", std::to_string(::getpid())}));
  // The driver got this device's identity and this session's modes.
  const auto edid = platform::read_file(dir.path() / "user_edid.bin");
  ASSERT_TRUE(edid);
  // The file is read as characters, while the check works on unsigned bytes.
  EXPECT_TRUE(edid_is_valid(std::span(reinterpret_cast<const std::uint8_t*>(edid->data()), edid->size())));
  const auto settings = platform::read_file(dir.path() / "vdd_settings.xml");
  EXPECT_NE(settings->find("<CustomEdid>true</CustomEdid>"), std::string::npos);
  // The native size has to come first in the driver's list, as the log line of the launch says.
  EXPECT_EQ(parse_xml_resolutions(*settings).front(), (Resolution{2400, 1080}));

  // The host stops: the restore runs before the runtime returns.
  lines.clear();
  // The clock is never advanced in this test: the restore announced for three seconds later runs
  // because the host is stopping. HDR goes off first, while DISPLAY3 is still on the desktop; a
  // display that is off cannot be addressed to change it.
  stop();
  EXPECT_EQ(display_lines(), (std::vector<std::string>{
                                 "pantalla: se devuelve en 3 s si no se lanza otra cosa",
                                 "HDR: «Usar HDR» en \\\\.\\DISPLAY3 apagado de nuevo (lo encendió la sesión)",
                                 "pantalla(s) del PC devueltas",
                                 "escritorio en reposo: pantalla virtual apagada y la principal de vuelta en tu monitor",
                                 "pantalla virtual retirada del sistema: tu lista de pantallas vuelve a tener solo las tuyas",
                                 "pantallas del PC recogidas; el escritorio queda como estaba",
                             }));
  expect_original_layout(sim::display_pc(), dir.path() / "host");
}

TEST_F(DisplaySession, extended_mode_keeps_the_monitor_and_moves_the_primary_role) {
  start();
  auto request = launch(2400, 1080, 60);
  request.sops = true;
  // Value 1 selects the extended mode, in which the PC's monitor stays on and the client's display
  // becomes the primary one beside it.
  request.display_mode = 1;
  commands.send(host_command::Launch{request});
  ASSERT_TRUE(wait_line("pantalla lista para la sesión"));
  // These checks search the lines already collected, so their order in the test says nothing about
  // the order in the log.
  EXPECT_TRUE(wait_line("modo extendido: el monitor del PC se queda encendido (lo pidió el aparato)"));
  EXPECT_TRUE(wait_line("la pantalla del aparato es ahora la principal (antes lo era \\\\.\\DISPLAY1; se devuelve al terminar)"));
  EXPECT_TRUE(wait_line("(la que pide el aparato); junto al monitor del PC"));
  const auto mid = sim::display_pc();
  EXPECT_TRUE(mid.sources[0].current.has_value());
  EXPECT_TRUE(mid.sources[2].primary);
  // The primary move stores positions only: the virtual display's session mode stays temporary.
  EXPECT_EQ(mid.sources[2].current->width, 2400u);
  EXPECT_EQ(mid.sources[2].registry_mode.width, 1920u) << "the session's mode reached the registry";
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(mid.registry_writes.empty());
  for (const auto& write : mid.registry_writes) EXPECT_EQ(write.fields, kDmPosition) << write.device;
  stop();
  expect_original_layout(sim::display_pc(), dir.path() / "host");
}

TEST_F(DisplaySession, pc_monitor_mode_for_the_session_and_back_three_seconds_after) {
  // Here the PC's own switch asks for the resolution change instead of the client, and with the
  // virtual display off the monitor's mode is the one that changes.
  pc.cfg.match_client_resolution = true;
  pc.cfg.virtual_display = false;
  // Rebuilt from the changed configuration before start() passes its address on.
  displays.emplace(pc.cfg);
  start();
  commands.send(host_command::Launch{launch(1920, 1080, 60)});
  ASSERT_TRUE(wait_line("pantalla lista para la sesión"));
  EXPECT_EQ(display_lines(),
            (std::vector<std::string>{
                "pantalla: el aparato pide 1920×1080 · tu propia pantalla admite esa resolución, así que se le cambia el modo "
                "→ NO hace falta pantalla virtual",
                "pantalla: el aparato pide cambiar la resolución del PC: no · el interruptor de este PC: encendido",
                "pantalla: \\\\.\\DISPLAY1 pasa de 2560×1440@60 a 1920×1080@60 para la sesión; volverá a 2560×1440@60 al "
                "terminar",
                "pantalla lista para la sesión (asentada en 400 ms)",
            }));
  EXPECT_EQ(sim::display_pc().sources[0].current->width, 1920u);
  EXPECT_EQ(sim::display_pc().sources[0].registry_mode.width, 2560u) << "a session's mode never reaches the registry";

  // The same client and request again: the displays are taken over, nothing is restored or redone.
  lines.clear();
  commands.send(host_command::Launch{launch(1920, 1080, 60)});
  ASSERT_TRUE(wait_line("pantalla: se reutiliza para el siguiente juego (mismo aparato y mismo modo)"));
  // Gives the runtime time to do something wrong: a second preparation would end with its own
  // "pantalla lista" line, and `lines` was cleared before the second launch.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(wait_line("pantalla lista", 200ms));

  // The client quits: 3 s later the mode comes back.
  lines.clear();
  commands.send(host_command::Cancel{});
  ASSERT_TRUE(wait_line("pantalla: se devuelve en 3 s si no se lanza otra cosa"));
  // Two seconds are short of the three, so the mode must stay. The further 1.5 bring the total to
  // 3.5 and let the restore run. The real-time limits in between give the runtime thread a chance
  // to notice the new time.
  clock.advance(2s);
  EXPECT_FALSE(wait_line("devuelta a", 300ms));
  clock.advance(1500ms);
  ASSERT_TRUE(wait_line("pantalla: \\\\.\\DISPLAY1 devuelta a 2560×1440@60"));
  ASSERT_TRUE(wait_line("pantallas del PC recogidas; el escritorio queda como estaba"));
  EXPECT_EQ(sim::display_pc().sources[0].current->width, 2560u);
}

// The monitor does not offer 1280×720 either, but neither the client nor the PC's switch asks for
// a change, so the displays are left alone and no settling time is reported.
TEST_F(DisplaySession, plain_launch_logs_three_lines_and_changes_nothing) {
  pc.cfg.virtual_display = false;
  displays.emplace(pc.cfg);
  start();
  commands.send(host_command::Launch{launch(1280, 720, 60)});
  ASSERT_TRUE(wait_line("pantalla lista para la sesión"));
  EXPECT_EQ(display_lines(), (std::vector<std::string>{
                                 "pantalla: el aparato pide 1280×720 · nadie ha pedido cambiar la resolución del PC → NO hace "
                                 "falta pantalla virtual",
                                 "pantalla: el aparato pide cambiar la resolución del PC: no · el interruptor de este PC: apagado",
                                 "pantalla lista para la sesión (sin cambios)",
                             }));
  // Nothing to undo: the restore runs at once when the session ends.
  lines.clear();
  // The clock stands still after this, so the closing line can appear only if the restore skips
  // the three-second wait.
  commands.send(host_command::Cancel{});
  ASSERT_TRUE(wait_line("pantallas del PC recogidas; el escritorio queda como estaba"));
  EXPECT_FALSE(wait_line("se devuelve en", 50ms));
}

// Another product's virtual display beside the own driver: it is one of the PC's monitors like any
// other. The session switches on the own virtual display, streams it at the asked mode, and leaves the
// other one as it found it (off, or on after being set aside like the Dell).
struct ForeignVirtualDisplay : DisplaySession, ::testing::WithParamInterface<bool> {};

TEST_P(ForeignVirtualDisplay, is_an_ordinary_monitor) {
  const bool foreign_on = GetParam();
  {
    // Starts from a fresh copy of the usual PC and adds a second virtual display; the result
    // replaces the state that SetUp installed.
    auto state = the_pc(dir.path());
    sim::SimSource parsec_source;
    parsec_source.gdi_name = "\\\\.\\DISPLAY4";
    parsec_source.description = "Parsec Virtual Display Adapter";
    parsec_source.modes = {sim_mode(1920, 1080, 60)};
    parsec_source.registry_mode = sim_mode(1920, 1080, 60);
    sim::SimMonitor parsec;
    parsec.name = "Parsec Virtual Display";
    parsec.device_path = "\\\\?\\DISPLAY#PSCCDD0#5&3c4d5e&0&UID8#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    // When it is on, it sits directly to the right of the monitor, whose width is 2560. Its index
    // is taken before it is appended, so `monitors.size()` is exactly the position it will get.
    if (foreign_on) {
      parsec_source.current = sim_mode(1920, 1080, 60);
      parsec_source.current->x = 2560;
      parsec_source.monitor = state.monitors.size();
    }
    state.sources.push_back(parsec_source);
    state.monitors.push_back(parsec);
    sim::set_display_pc(state);
    start();
    auto request = launch(2400, 1080, 120);
    request.sops = true;
    commands.send(host_command::Launch{request});
    ASSERT_TRUE(wait_line("pantalla lista para la sesión"));
    const auto got = display_lines();
    const auto has = [&](std::string_view needle) {
      return std::any_of(got.begin(), got.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    EXPECT_TRUE(has("pantalla virtual: dispositivo traído para la sesión, ya con 2400×1080 en su lista"));
    EXPECT_TRUE(has("pantalla virtual «\\\\.\\DISPLAY3» lista a 2400×1080@120 (la que pide el aparato)"));
    // The session has to pick the display of its own driver, not just one whose name sounds
    // virtual.
    EXPECT_FALSE(has("pantalla virtual encendida para la sesión: Parsec Virtual Display"));
    EXPECT_EQ(has("Parsec Virtual Display"), foreign_on) << "set aside only when it was on";

    auto mid = sim::display_pc();
    EXPECT_TRUE(mid.vdd_enabled);
    EXPECT_EQ(mid.sources[2].current->width, 2400u);
    // Holds in both runs: it was off from the start, or it was set aside with the monitor.
    EXPECT_FALSE(mid.sources[3].current.has_value()) << "the other virtual display is not on the desktop";

    lines.clear();
    stop();
    EXPECT_TRUE(wait_line("escritorio en reposo: pantalla virtual apagada y la principal de vuelta en tu monitor"));
    const auto after = sim::display_pc();
    expect_original_layout(after, dir.path() / "host");
    // The simulated PC puts it on the physical adapter, where any free source may drive it again.
    const auto drives_parsec = [&](const sim::SimSource& src) { return src.current && src.monitor == after.monitors.size() - 1; };
    // Counts the sources that drive the added monitor, the last in the list, because after the
    // restore it may be on another source than before. One means it came back, zero means it
    // stayed off.
    EXPECT_EQ(std::count_if(after.sources.begin(), after.sources.end(), drives_parsec), foreign_on ? 1 : 0)
        << "the other virtual display is as it was";
  }
}

// Runs the test twice, with the other display off and then on.
INSTANTIATE_TEST_SUITE_P(OffAndOn, ForeignVirtualDisplay, ::testing::Bool());

// ---- Crash recovery: the host process is killed mid-session ----

struct CrashRecovery : ::testing::Test {
  qbtest::TempDir dir;
  // The simulated PC is kept in this file so that the test, the host process and the guardian all
  // see and change the same displays.
  std::filesystem::path state_file;
  std::string saved_app_data;

  void SetUp() override {
    saved_app_data = platform::env_var_exact("LOCALAPPDATA").value_or("");
    // Both variables are set before the displays are stored and before a process is forked.
    // Children inherit them and so reach the same displays and the same data folder as the test.
    state_file = dir.path() / "sim-displays.json";
    ASSERT_TRUE(platform::set_env_var("QUORBLEND_SIM_DISPLAYS", platform::path_to_utf8(state_file)));
    ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", platform::path_to_utf8(dir.path() / "appdata")));
    auto pc = the_pc(dir.path());
    sim::set_display_pc(pc);
  }
  void TearDown() override {
    // Cleared while the variable still points to this test's file.
    sim::set_display_pc({});
    (void)platform::set_env_var("QUORBLEND_SIM_DISPLAYS", std::nullopt);
    (void)platform::set_env_var("LOCALAPPDATA", saved_app_data);
  }

  // A host process that prepares a virtual-display session with HDR, says so, and waits to be killed.
  pid_t host_mid_session() {
    // The child writes one byte into this pipe once the displays are prepared, and the parent
    // waits for it. If the child dies early, the read meets the end of the pipe, the byte stays 0
    // and the caller gets -1. That works because the parent closes its own writing end before it
    // reads.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      HostConfig config;
      // Resolved through the inherited environment, so the child writes its crash records where
      // the test and the guardian will look.
      config.paired_path = host_data_dir() / "paired.json";
      config.virtual_display = true;
      config.ten_bit_encoder = true;
      SessionDisplays displays(config);
      DisplayRequest request;
      request.mode = LaunchMode{2400, 1080, 60};
      request.hdr_requested = true;
      request.resolution_follows_stream = true;  // the client asks for its resolution
      request.device_id = "client-1";
      auto [tx, rx] = make_channel<SessionEvent>();
      (void)displays.prepare_display(request, tx);
      (void)!::write(ready[1], "1", 1);
      // The child must not return into the test framework. It stays here with the session prepared
      // until it is killed, so none of its restore code runs.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return byte == '1' ? child : -1;
  }

  // A guardian: this test program again, in a process of its own, watching `pid`.
  pid_t start_guardian(pid_t watched, int& stderr_read) {
    // Carries the guardian's error output back. The caller receives the reading end and hands it
    // to read_all(), which closes it.
    int err[2];
    if (::pipe(err) != 0) return -1;
    const pid_t g = ::fork();
    if (g == 0) {
      ::dup2(err[1], 2);
      ::close(err[0]);
      ::close(err[1]);
      // The child replaces itself with a new run of the same program. The role is chosen by an
      // environment variable set in the child alone, so the test process is not affected. A failed
      // exec ends with code 127, which the test would see as a failure.
      const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
      const std::string pid = std::to_string(watched);
      ::setenv("QB_DISPLAY_GUARDIAN_FOR", pid.c_str(), 1);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    stderr_read = err[0];
    return g;
  }

  static std::string read_all(int fd) {
    // Reads until the writing ends are all closed, then closes the descriptor. It is called after
    // the guardian has exited, so the output has to fit into the pipe's buffer; a guardian that
    // wrote more would block and never exit.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }
};

TEST_F(CrashRecovery, the_guardian_brings_the_pc_back_after_the_host_is_killed) {
  const pid_t host = host_mid_session();
  ASSERT_GT(host, 0);
  // Read in the parent, although the changes were made by the child: the shared state file carries
  // them over.
  auto mid = sim::display_pc();
  ASSERT_TRUE(mid.vdd_enabled);
  ASSERT_FALSE(mid.sources[0].current.has_value());
  ASSERT_TRUE(mid.monitors[1].hdr_enabled);

  int guardian_err = -1;
  const pid_t guardian = start_guardian(host, guardian_err);
  ASSERT_GT(guardian, 0);
  // Time for the guardian to start, and to exit if it failed to wait. With WNOHANG the result is 0
  // while it is still running.
  std::this_thread::sleep_for(100ms);
  int status = 0;
  EXPECT_EQ(::waitpid(guardian, &status, WNOHANG), 0) << "the guardian waits while the host lives";
  ::kill(host, SIGKILL);
  ::waitpid(host, &status, 0);
  // The host has been reaped by now. Until then a killed child keeps its process id as a zombie,
  // and the guardian could still find it.
  ASSERT_EQ(::waitpid(guardian, &status, 0), guardian);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_all(guardian_err),
            "el host terminó sin devolver las pantallas; devueltas por el guardián (Dell U2720Q)\n"
            "el host terminó con «Usar HDR» encendido en \\\\.\\DISPLAY3; apagado por el guardián\n"
            "pantalla virtual retirada por el guardián\n");
  auto after = sim::display_pc();
  expect_original_layout(after, host_data_dir());
  // The common check looks at the HDR of the PC's own monitor; this covers the virtual one, where
  // the session had switched it on.
  EXPECT_FALSE(after.monitors[1].hdr_enabled);
}

TEST_F(CrashRecovery, the_next_start_repairs_what_a_killed_host_left) {
  const pid_t host = host_mid_session();
  ASSERT_GT(host, 0);
  ::kill(host, SIGKILL);
  int status = 0;
  ::waitpid(host, &status, 0);
  // The repair's last step runs on a thread of its own: the sink outlives this test, and the test waits
  // for that thread's line before it goes on.
  struct Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // Shared ownership, because the callback may still be held by the repair's thread when the test
  // has ended. The mutex is needed since lines arrive from more than one thread.
  auto sink = std::make_shared<Sink>();
  repair_displays_at_start([sink](std::string line) {
    std::lock_guard lock(sink->mutex);
    sink->lines.push_back(std::move(line));
  });
  std::vector<std::string> log;
  // The copy is taken under the lock and kept, so the checks afterwards read a list that no other
  // thread touches. The awaited line is the last of the four.
  qbtest::wait_until([&] {
    {
      std::lock_guard lock(sink->mutex);
      log = sink->lines;
    }
    return !log.empty() && log.back() == "pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema";
  });
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "pantalla: se ha devuelto el escritorio a su sitio (la sesión anterior no llegó a hacerlo; «Dell U2720Q»)");
  EXPECT_EQ(log[1], "pantalla: se ha apagado «Usar HDR» en \\\\.\\DISPLAY3 (lo encendió una sesión anterior que no llegó a apagarlo)");
  EXPECT_EQ(log[2], "pantalla: se ha apagado una pantalla virtual que quedó encendida y se ha devuelto la principal a tu monitor");
  expect_original_layout(sim::display_pc(), host_data_dir());
  // The restore mode afterwards finds nothing.
  testing::internal::CaptureStderr();
  // The repair has removed its records, so a second pass has nothing to report and writes nothing.
  run_display_restore_mode();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CrashRecovery, the_restore_mode_at_sign_in_does_the_same_work) {
  const pid_t host = host_mid_session();
  ASSERT_GT(host, 0);
  ::kill(host, SIGKILL);
  int status = 0;
  ::waitpid(host, &status, 0);
  testing::internal::CaptureStderr();
  // Does the work of the guardian in this process and returns when it is done, so the output can
  // be compared at once. The same three steps appear: monitors back, HDR off, virtual display
  // removed.
  run_display_restore_mode();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pantallas devueltas (Dell U2720Q)\n«Usar HDR» apagado en \\\\.\\DISPLAY3\npantalla virtual retirada\n");
  expect_original_layout(sim::display_pc(), host_data_dir());
}

}  // namespace
}  // namespace quorblend::host

// The guardian role of this test program (started by CrashRecovery with the host's process id).
namespace {
// Initialised before main(), so a process started as a guardian does its work and leaves without
// running a single test. In a normal run the variable is not set and this is simply false.
const bool guardian_role = [] {
  const char* pid = std::getenv("QB_DISPLAY_GUARDIAN_FOR");
  if (pid == nullptr) return false;
  // Returns once the watched process has ended and its displays are restored. _Exit then ends the
  // process with code 0, which the test expects, without reaching the test framework.
  quorblend::host::run_display_guardian(static_cast<std::uint32_t>(std::strtoul(pid, nullptr, 10)));
  std::_Exit(0);
}();
}  // namespace
