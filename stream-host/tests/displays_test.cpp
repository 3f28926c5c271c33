// The display operations on the simulated PC: enumeration and the virtual-name test, mode choice,
// the primary role, topology switches, HDR with its marker, the attach record, the virtual display's
// identity and mode list, and the facts clients are given.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <tuple>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/pc/sim/display_pc.hpp"
#include "stream_host/media/hdr_metadata.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

using sim::sim_mode;

#ifdef _WIN32
// The Windows build's display code, run against the simulated PC's displays.
const bool simulated_pc = [] {
  // The variable exists to make this call during start-up, before the first test touches a
  // display.
  use_display_system(&sim::simulated_display_system());
  return true;
}();
#endif

// The first monitor offers 1920×1080 at both 60 and 120 Hz, which gives the mode choice something
// to decide. The second has no HDR. A third source drives nothing, and the virtual display driver
// is installed but off.
sim::DisplayPcState two_monitors() {
  return sim::pc_with_monitors({{"Dell U2720Q", sim_mode(2560, 1440, 60),
                                 {sim_mode(2560, 1440, 60), sim_mode(1920, 1080, 60), sim_mode(1920, 1080, 120),
                                  sim_mode(1280, 720, 60)},
                                 true},
                                {"LG TV", sim_mode(1920, 1080, 60), {}, false}},
                               true);
}

// Gives each test a fresh PC with two monitors and a temporary folder for the virtual display
// driver. The simulated state is global, so the destructor empties it again for the tests that
// follow.
struct Displays : ::testing::Test {
  Displays() {
    auto pc = two_monitors();
    pc.vdd_folder = platform::path_to_utf8(vdd.path());
    sim::set_display_pc(pc);
  }
  ~Displays() override { sim::set_display_pc({}); }
  qbtest::TempDir vdd;
};

TEST(VirtualNames, needles_in_any_ascii_case_and_inside_words) {
  // Names match when they contain one of the known fragments in any ASCII case. "acidDrop" counts
  // because its letters include "idd", which shows that word borders play no part. An empty name
  // never matches.
  const std::pair<const char*, bool> cases[] = {
      {"Virtual Display Driver", true}, {"IddSampleDriver", true},     {"Generic USB Display", true},
      {"Virtual Monitor", true},        {"Parsec Virtual Display", true}, {"MttVDD", true},
      {"SudoVDA", true},                {"SudoMaker", true},          {"Amyuni USB Mobile Monitor", true},
      {"Microsoft Indirect Display", true}, {"acidDrop", true},       {"", false},
      {"Dell U2720Q", false},           {"VİRTUAL DİSPLAY", false},  // a non-ASCII capital is not folded
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(looks_like_virtual_display(name), expected) << name;
}

TEST(SimulatedPc, the_app_starts_with_one_desktop_monitor_and_keeps_a_scene_it_finds) {
  // Emptied first, because seeding acts only on a PC without displays.
  sim::set_display_pc({});
  sim::seed_default_display_pc();
  const auto displays = enumerate_displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(displays[0].device_name, "\\\\.\\DISPLAY1");
  EXPECT_TRUE(displays[0].attached);
  EXPECT_TRUE(displays[0].primary);
  EXPECT_EQ(std::tuple(displays[0].width, displays[0].height, displays[0].refresh_hz), std::tuple(1920u, 1080u, 60u));
  // The list may also hold devices that are not on the desktop, so the attached ones are counted
  // instead of the entries.
  EXPECT_EQ(std::count_if(displays.begin(), displays.end(), [](const auto& d) { return d.attached; }), 1);
  EXPECT_FALSE(own_virtual_display_present());

  // Now the PC has displays, and the second seeding must leave the 2560-wide monitor in place.
  sim::set_display_pc(two_monitors());
  sim::seed_default_display_pc();
  EXPECT_EQ(enumerate_displays()[0].width, 2560u) << "a PC with displays is left as it is";
  sim::set_display_pc({});
}

TEST(RefreshRule, multiples_within_one_hertz) {
  // For 60 Hz the multiples are 60, 120 and 240, each with one hertz of slack: 59 to 61, 119 to
  // 121, 239 to 241.
  for (std::uint32_t f : {59u, 60u, 61u, 119u, 120u, 121u, 239u, 240u, 241u}) EXPECT_TRUE(refresh_matches(60, f)) << f;
  // 62 is two away from 60, 90 lies between two multiples, 144 is 24 away from 120 and 165 is 15
  // away from 180. A display rate of 0 does not count as a multiple.
  for (std::uint32_t f : {0u, 58u, 62u, 90u, 144u, 165u}) EXPECT_FALSE(refresh_matches(60, f)) << f;
  EXPECT_TRUE(refresh_matches(30, 60));
  EXPECT_TRUE(refresh_matches(30, 120));
  // A request for 0 Hz matches nothing.
  EXPECT_FALSE(refresh_matches(0, 60));
}

TEST_F(Displays, enumeration_lists_detached_devices_without_a_mode) {
  const auto devices = enumerate_displays();
  ASSERT_EQ(devices.size(), 3u) << "the virtual display's adapter is absent while its device is off";
  // The fields are the device name, its adapter, width, height, refresh rate, attached and
  // primary.
  EXPECT_EQ(devices[0], (DisplayDevice{"\\\\.\\DISPLAY1", "NVIDIA GeForce RTX 4090", 2560, 1440, 60, true, true}));
  EXPECT_EQ(devices[1].width, 1920u);
  EXPECT_FALSE(devices[1].primary);
  // A source that drives nothing is still listed, with zeros for its mode.
  EXPECT_EQ(devices[2], (DisplayDevice{"\\\\.\\DISPLAY3", "NVIDIA GeForce RTX 4090", 0, 0, 0, false, false}));
  EXPECT_FALSE(own_virtual_display_present());
}

TEST_F(Displays, a_configuration_that_grows_between_the_two_calls_fails_with_windows_code) {
  // Makes the configuration larger between the call that asks for the sizes and the one that
  // fetches the data. It acts once, which is why the second query below succeeds.
  sim::edit_display_pc([](auto& s) { s.grow_after_size_query = true; });
  const auto config = query_display_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "no se pudo leer la configuración de pantallas: código 122");
  EXPECT_TRUE(query_display_config()) << "no retry inside, but the next call works";
}

// A mode that already has the asked size stays if its refresh rate is a multiple of the asked one:
// 60 Hz serves a request for 30.
TEST_F(Displays, mode_choice) {
  // Already at the size with a fitting refresh: nothing changes.
  EXPECT_TRUE(std::holds_alternative<mode_change::AlreadyThere>(change_display_mode("\\\\.\\DISPLAY1", 2560, 1440, 30)));
  // 60 Hz asked, 60 and 120 offered: 120 is a multiple and higher.
  const auto changed = change_display_mode("\\\\.\\DISPLAY1", 1920, 1080, 60);
  // The result also carries the mode that was active before, 2560×1440 at 60. That triple is what
  // the restore needs later.
  EXPECT_EQ(changed, (ModeChangeResult{mode_change::Changed{1920, 1080, 120, ModeTriple{2560, 1440, 60}}}));
  EXPECT_EQ(mode_change_text(changed), "Changed { width: 1920, height: 1080, refresh: 120, previous: Some((2560, 1440, 60)) }");
  EXPECT_EQ(sim::display_pc().mode_changes.back().second, kCdsFullscreen) << "temporary, not in the registry";
  // The registry still holds the old mode, so a session's change does not become the stored one.
  EXPECT_EQ(sim::display_pc().sources[0].registry_mode.width, 2560u);
  EXPECT_TRUE(std::holds_alternative<mode_change::NoSuchMode>(change_display_mode("\\\\.\\DISPLAY1", 800, 600, 60)));
  // The refusal code must reach the caller unchanged. The mode asked for is one the monitor
  // offers, so the request gets as far as Windows.
  sim::edit_display_pc([](auto& s) { s.mode_change_refusals["\\\\.\\DISPLAY1"] = -2; });
  EXPECT_EQ(mode_change_text(change_display_mode("\\\\.\\DISPLAY1", 1280, 720, 60)), "Refused(-2)");
  // The restore puts the recorded mode back.
  sim::edit_display_pc([](auto& s) { s.mode_change_refusals.clear(); });
  // The refusals were cleared just before, otherwise this change would be refused as well.
  restore_display_mode("\\\\.\\DISPLAY1", ModeTriple{2560, 1440, 60});
  EXPECT_EQ(enumerate_displays()[0].width, 2560u);
}

TEST_F(Displays, refresh_only_change_keeps_the_size_and_skips_interlaced_modes) {
  // For 30 Hz, 144 and 165 are not multiples, and the 120 Hz mode is interlaced, so 60 remains. If
  // the interlaced flag were ignored, 120 would win as the higher rate.
  sim::edit_display_pc([](auto& s) {
    auto interlaced = sim_mode(1920, 1080, 120);
    interlaced.display_flags = kDmInterlaced;
    s.sources[1].modes = {sim_mode(1920, 1080, 144), interlaced, sim_mode(1920, 1080, 60), sim_mode(1920, 1080, 165)};
    // Replacing the current mode resets its position, so the second monitor is put back to the
    // right of the first, at x = 2560.
    s.sources[1].current = sim_mode(1920, 1080, 144);
    s.sources[1].current->x = 2560;
  });
  EXPECT_EQ(match_refresh_rate("\\\\.\\DISPLAY2", 30),
            (ModeChangeResult{mode_change::Changed{1920, 1080, 60, ModeTriple{1920, 1080, 144}}}));
  // For 25 Hz the nearest multiple of 144 is 150 and that of 165 is 175, both too far away.
  sim::edit_display_pc([](auto& s) { s.sources[1].modes = {sim_mode(1920, 1080, 144), sim_mode(1920, 1080, 165)}; });
  EXPECT_TRUE(std::holds_alternative<mode_change::NoSuchMode>(match_refresh_rate("\\\\.\\DISPLAY2", 25)));
}

TEST_F(Displays, largest_sizes_once_each) {
  // 1920×1080 is offered at two refresh rates but listed once, and the sizes come largest first.
  EXPECT_EQ(largest_resolutions("\\\\.\\DISPLAY1"),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2560, 1440}, {1920, 1080}, {1280, 720}}));
}

TEST_F(Displays, primary_moves_everything_by_its_position) {
  EXPECT_TRUE(set_primary_display("\\\\.\\DISPLAY1")) << "already primary at (0, 0)";
  // The primary display sits at (0, 0), so the whole layout shifts by the new one's position. The
  // second monitor was at x = 2560: it moves to 0 and the first one to -2560.
  EXPECT_TRUE(set_primary_display("\\\\.\\DISPLAY2"));
  const auto pc = sim::display_pc();
  EXPECT_TRUE(pc.sources[1].primary);
  EXPECT_FALSE(pc.sources[0].primary);
  EXPECT_EQ(pc.sources[1].current->x, 0);
  EXPECT_EQ(pc.sources[0].current->x, -2560);
}

TEST_F(Displays, switching_paths_by_monitor_name) {
  // Off: every active path of the name; then on again through a source that drives nothing.
  EXPECT_EQ(set_display_active("lg tv", false), 1u);
  EXPECT_FALSE(enumerate_displays()[1].attached);
  // It has no active path any more, so nothing matches and the count is 0.
  EXPECT_EQ(set_display_active("LG TV", false), 0u);
  // The number of calls is compared, since a return value of 0 alone would not show whether
  // Windows was called.
  const auto calls = sim::display_pc().set_config_flags.size();
  EXPECT_EQ(set_display_active("Nobody", false), 0u);
  EXPECT_EQ(sim::display_pc().set_config_flags.size(), calls) << "nothing to change, Windows is not called";
  EXPECT_EQ(set_display_active("LG TV", true), 1u);
  // The flags of the last call when a monitor is switched on; compare the second attempt below.
  EXPECT_EQ(sim::display_pc().set_config_flags.back(), 0x6A0u);
  const auto devices = enumerate_displays();
  EXPECT_TRUE(devices[0].attached && devices[1].attached) << "the Dell kept its source";
  // Both forms refused.
  sim::edit_display_pc([](auto& s) { s.set_config_refusals = {87, 87}; });
  // A refused call is tried again in a second form, and the message names both codes, so two
  // refusals are queued.
  EXPECT_EQ(set_display_active("LG TV", false).error(), "Windows rechazó apagar «LG TV»: códigos 87 y 87");
  // The second form is the 0x6A0 from above without the 0x200 bit.
  EXPECT_EQ(sim::display_pc().set_config_flags.back(), 0x4A0u);
}

TEST_F(Displays, hdr_only_where_supported_and_marker_first) {
  // The folder "host" does not exist yet, so writing the marker has to create it.
  const auto marker = vdd.path() / "host" / "hdr-switched.txt";
  auto off = query_hdr_state("\\\\.\\display1");
  ASSERT_TRUE(off) << "ASCII case does not matter";
  EXPECT_TRUE(off->supported);
  EXPECT_FALSE(off->enabled);
  // Windows counts the SDR white level in thousandths of 80 nits, so the default of 1000 gives 80.
  EXPECT_EQ(off->sdr_white_nits, 80.0f);
  const auto on = switch_hdr_on_for_session("\\\\.\\DISPLAY1", marker);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, "encendido para la sesión");
  EXPECT_TRUE(on->switched);
  // The marker names the display to switch off again. It is written before the switch, so a host
  // that dies in between still leaves a trace for the next start.
  EXPECT_EQ(*platform::read_file(marker), "hdr=\\\\.\\DISPLAY1\n");
  // 2500 thousandths of 80 nits make 200.
  sim::edit_display_pc([](auto& s) { s.monitors[0].sdr_white_level = 2500; });
  EXPECT_EQ(query_hdr_state("\\\\.\\DISPLAY1")->sdr_white_nits, 200.0f);
  // Already on, partly thanks to the call above: the status tells this apart from a switch that
  // the session made itself.
  EXPECT_EQ(switch_hdr_on_for_session("\\\\.\\DISPLAY1", marker)->status, "ya estaba encendido");
  EXPECT_EQ(switch_hdr_on_for_session("\\\\.\\DISPLAY2", marker).error(),
            "esa pantalla no admite HDR (Windows no ofrece «Usar HDR» en ella)");
  sim::edit_display_pc([](auto& s) { s.monitors[1].hdr_supported = true, s.monitors[1].hdr_force_disabled = true; });
  EXPECT_EQ(switch_hdr_on_for_session("\\\\.\\DISPLAY2", marker).error(), "Windows lo tiene bloqueado en esa pantalla");
  // DISPLAY3 is listed but drives no monitor, and HDR can be set on an active display alone.
  EXPECT_EQ(set_hdr("\\\\.\\DISPLAY3", true).error(), "no hay ninguna pantalla encendida llamada \\\\.\\DISPLAY3");
  // A refused switch-on leaves no marker behind.
  std::filesystem::remove(marker);
  // HDR is set to off first; otherwise the function would stop at "already on" and the refusal
  // would not be reached.
  sim::edit_display_pc([](auto& s) { s.monitors[0].hdr_enabled = false, s.hdr_set_refusal = 31; });
  EXPECT_EQ(switch_hdr_on_for_session("\\\\.\\DISPLAY1", marker).error(), "Windows rechazó encender el HDR en \\\\.\\DISPLAY1: código 31");
  // Since the marker is written before the attempt, a refusal has to remove it again. Left behind,
  // it would make a later start switch off something no session switched on.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Accepted but never shown: switched (the restore must switch it off) without claiming it is on.
  sim::edit_display_pc([](auto& s) { s.hdr_set_refusal = 0, s.hdr_never_shows = true; });
  const auto unseen = switch_hdr_on_for_session("\\\\.\\DISPLAY1", marker);
  ASSERT_TRUE(unseen);
  EXPECT_TRUE(unseen->switched);
  // Windows took the request but the state does not show it. `switched` stays true so that the
  // restore runs, while the status text must not promise HDR.
  EXPECT_NE(unseen->status, "encendido para la sesión");
}

TEST(HdrMarker, first_hdr_line_decides) {
  // The line end, carriage return included, is not part of the name.
  EXPECT_EQ(hdr_marker_display("hdr=\\\\.\\DISPLAY1\r\n"), "\\\\.\\DISPLAY1");
  EXPECT_EQ(hdr_marker_display("x=1\nhdr=  A  "), "A");
  EXPECT_EQ(hdr_marker_display("hdr=   \nhdr=B\n"), "") << "a blank first line wins";
  // The key must stand at the start of the line and in lower case, so neither line counts.
  EXPECT_EQ(hdr_marker_display(" hdr=B\nHDR=C"), "");
}

TEST(HostDataDir, local_app_data_or_the_current_folder) {
  const auto saved = platform::env_var_exact("LOCALAPPDATA");
  // Without the variable the folder is built from the current directory.
  ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", std::nullopt));
  EXPECT_EQ(host_data_dir(), std::filesystem::path(".") / "Quorblend" / "host");
  // Puts back the former value, or removes the variable again if it was not set, since other tests
  // in this process rely on it.
  ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", saved ? std::optional<std::string_view>(*saved) : std::nullopt));
}

TEST(AttachRecord, round_trip_and_reading_rules) {
  // "-" stands in the display field when monitors were set aside but no display was attached for
  // the session.
  const DisplayAttachRecord record{"-", std::nullopt, {{"Monitor A", 2560, 1440, 144, 0, 0}, {"Monitor B", 1920, 1080, 60, 0, 0}}};
  // One line per monitor: name, width, height, refresh rate and two signed numbers. The primary
  // line is left out when there is no value for it.
  EXPECT_EQ(display_attach_record_text(record),
            "display=-\nparked=Monitor A|2560|1440|144|0|0\nparked=Monitor B|1920|1080|60|0|0\n");
  EXPECT_EQ(parse_display_attach_record(display_attach_record_text(record)), record);
  const DisplayAttachRecord with_primary{"\\\\.\\DISPLAY5", "\\\\.\\DISPLAY1", {}};
  EXPECT_EQ(parse_display_attach_record(display_attach_record_text(with_primary)), with_primary);

  struct Case {
    const char* text;
    std::optional<DisplayAttachRecord> expected;
  };
  // The first "display=" line decides, and a blank one voids the record, even if a later line has
  // a name. Keys are case-sensitive and start the line. A bad monitor line is dropped by itself:
  // too few fields, a space or minus before a size, a number beyond 32 bits. Extra fields are
  // ignored. Bytes that are not valid UTF-8 void the whole record.
  const Case cases[] = {
      {"display=\nparked=A|1|2|3|0|0\ndisplay=X\n", std::nullopt},
      {"display=   \n", std::nullopt},
      {"Display=X\n display=Y\n", std::nullopt},
      {"display=  X  \r\nprimary=  \r\n", DisplayAttachRecord{"X", std::nullopt, {}}},
      {"display=X\nparked=A|1|2|3|-4|+5\nparked=A|1|2|3|4\nparked=B|1|2|3|4|5|6\n",
       DisplayAttachRecord{"X", std::nullopt, {{"A", 1, 2, 3, -4, 5}, {"B", 1, 2, 3, 4, 5}}}},
      {"display=X\nparked=A| 1|2|3|4|5\nparked=A|-1|2|3|4|5\nparked=C|9|9|9|0|0\n",
       DisplayAttachRecord{"X", std::nullopt, {{"C", 9, 9, 9, 0, 0}}}},
      // An empty name would switch on whatever monitor comes first.
      {"display=X\nparked=|1|2|3|0|0\n", DisplayAttachRecord{"X", std::nullopt, {}}},
      {"display=X\nparked=A|99999999999|2|3|0|0\n", DisplayAttachRecord{"X", std::nullopt, {}}},
      {"display=\xff\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_display_attach_record(c.text), c.expected) << c.text;
}

TEST_F(Displays, parking_records_first_then_switches_and_comes_back_with_each_mode) {
  const auto record_path = vdd.path() / "host" / "display-attached.txt";
  // An earlier record is already on disk. Parking has to add its monitors to it without losing the
  // display and primary that are still to be undone.
  write_display_attach_record(record_path, DisplayAttachRecord{"\\\\.\\DISPLAY9", "\\\\.\\DISPLAY1", {}});
  // The LG runs a mode other than the Dell's: each one must get its own back.
  sim::edit_display_pc([](auto& s) {
    s.sources[1].modes = {sim_mode(1920, 1080, 60), sim_mode(1280, 720, 60)};
    s.sources[1].current = sim_mode(1280, 720, 60);
    s.sources[1].current->x = 2560;
  });
  // The virtual display goes on first, so that something remains on the desktop when the monitors
  // are switched off.
  ASSERT_TRUE(switch_virtual_display(true));
  const auto parked = park_pc_monitors(record_path);
  ASSERT_EQ(parked, (std::vector<ParkedDisplay>{{"Dell U2720Q", 2560, 1440, 60, 0, 0}, {"LG TV", 1280, 720, 60, 0, 0}}));
  const auto record = read_display_attach_record(record_path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->display, "\\\\.\\DISPLAY9") << "an older readable record keeps its display and primary";
  EXPECT_EQ(record->primary, "\\\\.\\DISPLAY1");
  // The list on disk equals the one returned, so a recovery after a crash and a normal restore
  // work from the same data.
  EXPECT_EQ(record->parked, parked);
  auto pc = sim::display_pc();
  // A RunOnce value starts the program in its restore mode at the next sign-in. It is the last
  // resort if neither the host nor the guardian could bring the monitors back.
  EXPECT_EQ(pc.run_once.count("QuorblendDevolverPantallas"), 1u);
  EXPECT_EQ(pc.run_once["QuorblendDevolverPantallas"], "\"C:\\Program Files\\Quorblend\\quorblend.exe\" --restaurar-pantallas");
  ASSERT_EQ(pc.self_starts.size(), 1u);
  EXPECT_EQ(pc.self_starts[0][0], "--guardian");
  const auto devices = enumerate_displays();
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](auto& d) { return d.attached; }), 1);
  EXPECT_TRUE(devices.back().primary) << "the virtual display is the only one left, so it is primary";

  (void)park_pc_monitors(record_path);
  EXPECT_EQ(sim::display_pc().self_starts.size(), 1u) << "one guardian per process";

  // Each monitor gets its own recorded size back, 2560 wide and 1280 wide, and the RunOnce value
  // is removed because nothing is left to restore.
  restore_parked_displays(parked);
  pc = sim::display_pc();
  EXPECT_EQ(pc.sources[0].current->width, 2560u);
  EXPECT_EQ(pc.sources[1].current->width, 1280u);
  EXPECT_EQ(pc.run_once.count("QuorblendDevolverPantallas"), 0u);
}

TEST_F(Displays, keep_only_refuses_names_that_would_switch_the_chosen_one_off) {
  const auto record_path = vdd.path() / "host" / "display-attached.txt";
  // The display to keep must be on; otherwise switching off the others would leave the desktop
  // empty.
  EXPECT_EQ(keep_only_display("\\\\.\\DISPLAY3", record_path).error(), "\\\\.\\DISPLAY3 no está encendida");
  // Monitors are switched off by name, and a name also matches longer names that contain it.
  // Switching off "LG TV" would take "LG TV Pro" with it, which is the display to keep, so the
  // whole request is refused.
  sim::edit_display_pc([](auto& s) { s.monitors[0].name = "LG TV Pro"; });
  EXPECT_EQ(keep_only_display("\\\\.\\display1", record_path).error(),
            "\\\\.\\DISPLAY2 (LG TV) se llama como la elegida (LG TV Pro): apagarla apagaría también la elegida, así que "
            "no se aparta ninguna");
  // The refusal comes before anything is written, so there is no record of a change that did not
  // happen.
  EXPECT_FALSE(std::filesystem::exists(record_path));
  // The same conflict with accented letters: "TÉLÉ SALON" contains "télé" once both are in lower
  // case, which a comparison limited to ASCII would miss.
  sim::edit_display_pc([](auto& s) {
    s.monitors[0].name = "TÉLÉ SALON";
    s.monitors[1].name = "télé";
  });
  EXPECT_FALSE(keep_only_display("\\\\.\\DISPLAY1", record_path)) << "names compared in full lower case";
  sim::edit_display_pc([](auto& s) {
    s.monitors[0].name = "Dell U2720Q";
    s.monitors[1].name = "LG TV";
  });
  const auto parked = keep_only_display("\\\\.\\DISPLAY1", record_path);
  ASSERT_TRUE(parked);
  EXPECT_EQ(*parked, (std::vector<ParkedDisplay>{{"LG TV", 1920, 1080, 60, 0, 0}}));
  // With "-" as the display, the undo has monitors to bring back but no attached display to
  // remove.
  EXPECT_EQ(read_display_attach_record(record_path), (DisplayAttachRecord{"-", std::nullopt, *parked}));
  EXPECT_EQ(keep_only_display("\\\\.\\DISPLAY1", record_path), std::vector<ParkedDisplay>{}) << "already alone";
}

TEST_F(Displays, undo_of_a_leftover_record_brings_monitors_back_and_reports_once) {
  // The undo looks for its record in the host's data folder, so that folder is moved into this
  // test's temporary one.
  platform::set_env_var("LOCALAPPDATA", platform::path_to_utf8(vdd.path()));
  const auto record_path = host_data_dir() / "display-attached.txt";
  // Leaves a monitor off and its record on disk, as a session that never reached its restore
  // would.
  const auto parked = keep_only_display("\\\\.\\DISPLAY1", record_path);
  ASSERT_TRUE(parked && parked->size() == 1u);
  EXPECT_EQ(undo_leftover_display_attach(), "LG TV");
  EXPECT_TRUE(enumerate_displays()[1].attached);
  EXPECT_FALSE(std::filesystem::exists(record_path));
  // The record was deleted with the first undo, so the second call has nothing to do and nothing
  // to report.
  EXPECT_EQ(undo_leftover_display_attach(), std::nullopt);
  (void)platform::replace_file(record_path, std::string_view("display=\n"));
  EXPECT_EQ(undo_leftover_display_attach(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(record_path)) << "a record that does not read stays for the next writer";
  // Points the variable back to the folder shared by the test program, because the temporary one
  // disappears when the test ends.
  platform::set_env_var("LOCALAPPDATA", platform::path_to_utf8(qbtest::app_data_sandbox->path()));
}

// A base EDID block with a valid checksum, and one extension block.
std::vector<std::uint8_t> sample_edid(bool extension) {
  // Two blocks of 128 bytes with the extension, one without.
  std::vector<std::uint8_t> e(extension ? 256 : 128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  e[8] = 0x36, e[9] = 0x94, e[10] = 0x37, e[11] = 0x13, e[18] = 1, e[19] = 4;
  // Every block carries its own checksum, so the loop closes them one at a time. The base block's
  // first 127 bytes add up to 1811, which is 19 modulo 256, so its last byte is 237. The extension
  // adds up to 5 and ends with 251.
  for (std::size_t block = 0; block < e.size(); block += 128) {
    if (block) e[block] = 0x02, e[block + 1] = 0x03;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum += e[block + i];
    e[block + 127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
  }
  return e;
}

TEST(VirtualIdentity, serial_from_the_device_id_and_a_valid_patched_edid) {
  // The serial comes from a hash over a fixed prefix and the device's id, so one device gets the
  // same serial on each launch and Windows can recognise its display again.
  const std::string text = "quorblend-vdd:phone-1";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The first four bytes of the digest, lowest byte first. The last one is widened before the
  // shift, because shifting a large byte by 24 would overflow a signed int.
  const std::uint32_t expected = digest[0] | digest[1] << 8 | digest[2] << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
  EXPECT_EQ(vdd_serial_for_device("phone-1"), expected);
  EXPECT_NE(vdd_serial_for_device("phone-1"), vdd_serial_for_device("phone-2"));
  const auto edid = sample_edid(true);
  ASSERT_TRUE(edid_is_valid(edid));
  // The serial occupies bytes 12 to 15, lowest byte first. Changing them breaks the sum, so the
  // checksum has to follow: these bytes add 170, and the last byte of the base block goes from 237
  // to 67.
  const auto patched = patch_edid_serial(edid, 0x11223344);
  EXPECT_TRUE(edid_is_valid(patched));
  EXPECT_EQ(std::vector<std::uint8_t>(patched.begin() + 12, patched.begin() + 16), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_TRUE(std::equal(edid.begin() + 128, edid.end(), patched.begin() + 128)) << "the extension block is copied";
  auto bad = edid;
  // One flipped bit changes the sum, so the block no longer adds up to a multiple of 256.
  bad[20] ^= 1;
  EXPECT_FALSE(edid_is_valid(bad));
  // Shorter than one block of 128 bytes, so it is refused whatever it contains.
  EXPECT_FALSE(edid_is_valid(std::vector<std::uint8_t>(edid.begin(), edid.begin() + 100)));
}

TEST(VirtualModes, session_lists_keep_the_shape) {
  using R = std::vector<Resolution>;
  // 2560×1440 is dropped because it is larger than the native size, and 1024×768 because its shape
  // differs. 1440×810, 1280×720 and 960×540 are three quarters, two thirds and half of the native
  // size. 1280×720 is in the catalogue too but appears once.
  EXPECT_EQ(session_mode_list({{2560, 1440}, {1600, 900}, {1024, 768}, {1280, 720}, {640, 360}}, 1920, 1080),
            (R{{1920, 1080}, {1600, 900}, {1440, 810}, {1280, 720}, {960, 540}, {640, 360}}));
  // Two thirds of 2560×1600 would be about 1706.7×1066.7; the list has 1704×1066, so sizes are
  // rounded down to steps that keep the shape nearly the same.
  EXPECT_EQ(session_mode_list({}, 2560, 1600), (R{{2560, 1600}, {1920, 1200}, {1704, 1066}, {1280, 800}}));
  // The fractions of 800 are 600, 533 and 400 wide, and none of them is listed. The native size is
  // kept even when it is that small itself, as the next line shows.
  EXPECT_EQ(session_mode_list({}, 800, 600), (R{{800, 600}}));
  EXPECT_EQ(session_mode_list({}, 600, 400), (R{{600, 400}}));
}

TEST(VirtualModes, settings_edits) {
  // Reads pairs of numbers without being a strict XML parser: spaces around a number are fine, a
  // closing tag may be missing, and a width that is not a number is skipped without spoiling the
  // pairs around it.
  EXPECT_EQ(parse_xml_resolutions("<width> 1920 </width><height>1080</height><width>x</width><width>1280<height>720<"),
            (std::vector<Resolution>{{1920, 1080}, {1280, 720}}));
  // An empty result means that there is nothing to change, so the caller has no file to write.
  EXPECT_EQ(enable_custom_edid("<vdd_settings><options><CustomEdid>true</CustomEdid></options></vdd_settings>"), std::nullopt);
  EXPECT_EQ(enable_custom_edid("<options><CustomEdid>false</CustomEdid></options>"),
            "<options><CustomEdid>true</CustomEdid></options>");
  // The element is added inside an existing options block, and the block itself is created when it
  // is missing too.
  EXPECT_EQ(enable_custom_edid("<options>\n</options>"), "<options>\n    <CustomEdid>true</CustomEdid>\n    </options>");
  EXPECT_EQ(enable_custom_edid("<vdd_settings>\n</vdd_settings>"),
            "<vdd_settings>\n    <options>\n        <CustomEdid>true</CustomEdid>\n    </options>\n</vdd_settings>");
  // The old content of the list is replaced as a whole, not extended.
  const auto replaced = replace_xml_resolutions("<r><resolutions>old</resolutions></r>", {{1920, 1080}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(parse_xml_resolutions(*replaced), (std::vector<Resolution>{{1920, 1080}}));
  EXPECT_NE(replaced->find("<refresh_rate>60</refresh_rate></resolution>\n    </resolutions></r>"), std::string::npos);
}

TEST_F(Displays, catalogue_reading_adding_and_its_bounds) {
  (void)platform::replace_file(vdd.path() / "vdd_settings.xml",
                               std::string_view("<resolutions><width>1920</width><height>1080</height><width>1280</width>"
                                                "<height>720</height></resolutions>"));
  // There is no catalogue file yet, so it is started from the two sizes in the driver's settings
  // and the new one goes at the end.
  add_virtual_display_resolution(2560, 1440);
  EXPECT_EQ(*platform::read_file(vdd.path() / "quorblend-resoluciones.txt"), "1920x1080\n1280x720\n2560x1440\n");
  // The first two are out of bounds by a single pixel, at 639 and 7681 wide, and the third is
  // already listed. 7680×4320 lies just inside, so the three entries become four.
  add_virtual_display_resolution(639, 480);
  add_virtual_display_resolution(7681, 4320);
  add_virtual_display_resolution(1280, 720);
  add_virtual_display_resolution(7680, 4320);
  EXPECT_EQ(read_virtual_display_resolutions().size(), 4u);
  (void)platform::replace_file(vdd.path() / "quorblend-resoluciones.txt",
                               std::string_view("1920x1080\n 1280 x 720 \n2560X1440\nabc\n+800x600\n\n"));
  // Spaces around the numbers and a leading plus sign are accepted. A capital X as separator, text
  // and blank lines are skipped without affecting the other entries.
  EXPECT_EQ(read_virtual_display_resolutions(), (std::vector<Resolution>{{1920, 1080}, {1280, 720}, {800, 600}}));
}

TEST_F(Displays, switching_the_virtual_display_runs_its_tasks) {
  EXPECT_TRUE(switch_virtual_display(true));
  EXPECT_TRUE(own_virtual_display_present());
  // Counted before the repeated call, to show that a display already in the asked state starts no
  // process.
  const auto runs = sim::display_pc().tool_runs.size();
  EXPECT_TRUE(switch_virtual_display(true));
  EXPECT_EQ(sim::display_pc().tool_runs.size(), runs) << "already on: no process";
  // The task itself reports a failure, so waiting for the display to change would be pointless.
  sim::edit_display_pc([](auto& s) { s.task_exit_codes[std::string(kSwitchOffTask)] = 1; });
  EXPECT_FALSE(switch_virtual_display(false));
  EXPECT_EQ(sim::display_pc().tool_runs.size(), runs + 1) << "a failed first run ends it at once";
  // The task succeeds, but the display follows with a delay of one run. The function therefore has
  // to run the task again instead of giving up after the first.
  sim::edit_display_pc([](auto& s) { s.task_exit_codes.clear(), s.vdd_switch_delay_runs = 1; });
  EXPECT_TRUE(switch_virtual_display(false)) << "shows up after the second run";
  // A delay far beyond the number of attempts: the function must give up. It does so after four
  // runs and 40 waits of 120 ms, 4.8 seconds in all, which pass on the simulated clock and cost
  // the test no real time.
  sim::edit_display_pc([](auto& s) { s.vdd_switch_delay_runs = 100; });
  const auto before = sim::display_pc();
  EXPECT_FALSE(switch_virtual_display(true));
  const auto after = sim::display_pc();
  EXPECT_EQ(after.tool_runs.size(), before.tool_runs.size() + 4);
  EXPECT_EQ(after.clock_ns - before.clock_ns, 40ull * 120'000'000ull);
}

TEST(VirtualTasks, elevated_tasks_run_pnputil_by_its_full_path) {
  // The command runs with raised rights, so it names the tool by its full path in quotes and does
  // not depend on the search path.
  const auto command = vdd_task_command("C:\\Windows\\System32", kSwitchOnTask);
  EXPECT_NE(command.find("System32"), std::string::npos);
  EXPECT_TRUE(command.starts_with("\""));
  EXPECT_TRUE(command.ends_with("pnputil.exe\" /enable-device /deviceid Root\\MttVDD"));
  // "/rl highest" makes the task run with raised rights, "/ru" names the account it runs under,
  // and "/f" overwrites a task of the same name, so that creating it twice is no error.
  EXPECT_EQ(vdd_task_create_args(kReloadTask, "x", "\\ana"),
            (std::vector<std::string>{"/create", "/tn", "Quorblend\\RecargarPantallaVirtual", "/tr", "x", "/sc", "once", "/st",
                                      "00:00", "/sd", "01/01/2030", "/rl", "highest", "/ru", "\\ana", "/f"}));
}

TEST_F(Displays, install_and_remove_on_the_device_tree) {
  sim::DisplayPcState pc = sim::pc_with_monitors({{"Dell U2720Q", sim_mode(2560, 1440, 60), {}, false}}, true);
  // A PC that has never seen the driver: no device, no driver and no tasks.
  pc.vdd_device = pc.vdd_driver = false;
  pc.tasks.clear();
  pc.vdd_id_in_capitals = true;
  // A subfolder that does not exist yet, so the installation has to create it.
  pc.vdd_folder = platform::path_to_utf8(vdd.path() / "VirtualDisplayDriver");
  qbtest::TempDir exe_dir;
  // The driver package is looked for beside the program, so the test moves the program into a
  // temporary folder and adds the package there in a second step.
  pc.executable = platform::path_to_utf8(exe_dir.path() / "quorblend.exe");
  sim::set_display_pc(pc);
  EXPECT_FALSE(install_virtual_display()) << "no driver package next to the program";
  std::filesystem::create_directories(exe_dir.path() / "pantalla-virtual");
  (void)platform::replace_file(exe_dir.path() / "pantalla-virtual" / "vdd_settings.xml", std::string_view("<vdd_settings/>"));
  (void)platform::replace_file(exe_dir.path() / "pantalla-virtual" / "MttVDD.inf", std::string_view("[Version]"));
  EXPECT_TRUE(install_virtual_display());
  auto state = sim::display_pc();
  // Installing goes all the way to a device in the tree, not just to a driver in the store.
  EXPECT_TRUE(state.vdd_device && state.vdd_driver);
  EXPECT_FALSE(state.vdd_enabled) << "left off until a session asks for it";
  // The virtual display is switched through scheduled tasks, which are created along with the
  // driver.
  EXPECT_EQ(state.tasks.size(), 3u);
  // A second run finds the device by its id (in capitals) and keeps the settings file.
  (void)platform::replace_file(vdd.path() / "VirtualDisplayDriver" / "vdd_settings.xml", std::string_view("<mine/>"));
  EXPECT_TRUE(install_virtual_display());
  EXPECT_EQ(*platform::read_file(vdd.path() / "VirtualDisplayDriver" / "vdd_settings.xml"), "<mine/>");
  (void)platform::replace_file(vdd.path() / "VirtualDisplayDriver" / "quorblend-resoluciones.txt", std::string_view("1920x1080\n"));
  // Removal takes away the device, the tasks and the driver's settings, but the catalogue of
  // resolutions stays and would be found by a later installation.
  EXPECT_TRUE(remove_virtual_display());
  state = sim::display_pc();
  EXPECT_FALSE(state.vdd_device);
  EXPECT_TRUE(state.tasks.empty());
  EXPECT_FALSE(std::filesystem::exists(vdd.path() / "VirtualDisplayDriver" / "vdd_settings.xml"));
  EXPECT_TRUE(std::filesystem::exists(vdd.path() / "VirtualDisplayDriver" / "quorblend-resoluciones.txt"));
}

TEST_F(Displays, entries_have_stable_ids) {
  // Quotes, an ampersand and an apostrophe in a monitor's name must not disturb the listing.
  sim::edit_display_pc([](auto& s) { s.monitors[1].name = "TV \"Sala\" & O'Neil"; });
  const auto entries = collect_display_entries();
  // One entry per monitor in use; the source that drives nothing and the virtual display that is
  // off are not among them.
  ASSERT_EQ(entries.size(), 2u);
  // The device path in lower case, since the id is a hash of that form.
  const std::string path = "\\\\?\\display#sim1000#5&1a2b3c&0&uid4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
  // Eight bytes of the digest give sixteen hex digits, plus the terminating zero. Each step writes
  // two digits and a zero that the next step overwrites.
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(entries[0].id, hex) << "SHA-256 of the lower-cased device path";
  // The id follows the monitor, not the GDI name.
  set_display_active("Dell U2720Q", false);
  set_display_active("Dell U2720Q", true);
  const auto again = collect_display_entries();
  // Found by name, because switching off and on may change the order of the entries or the source
  // that drives the monitor.
  const auto dell = std::find_if(again.begin(), again.end(), [](auto& e) { return e.name == "Dell U2720Q"; });
  ASSERT_NE(dell, again.end());
  EXPECT_EQ(dell->id, entries[0].id);
  // Case beyond ASCII does not change the id either.
  sim::edit_display_pc([](auto& s) { s.monitors[0].device_path = "\\\\?\\DISPLAY#ÉCRAN-ΣΩ#1"; });
  // The same path in upper and lower case with accented and Greek letters must give one id, so the
  // folding cannot stop at ASCII.
  const auto upper = collect_display_entries().at(0).id;
  sim::edit_display_pc([](auto& s) { s.monitors[0].device_path = "\\\\?\\display#écran-σω#1"; });
  EXPECT_EQ(collect_display_entries().at(0).id, upper);
}

TEST_F(Displays, hdr_decision_is_logged_once_per_change) {
  // The encoder can do 10 bits and the monitor supports HDR, so the first decision is to announce
  // it.
  auto host = qbtest::make_test_host(vdd.path(), [](HostConfig& c) { c.ten_bit_encoder = true; });
  const auto first = decide_hdr_announcement(*host.shared);
  EXPECT_TRUE(first.announces());
  (void)decide_hdr_announcement(*host.shared);
  sim::edit_display_pc([](auto& s) { s.monitors[0].hdr_enabled = true; });
  (void)decide_hdr_announcement(*host.shared);
  // Three decisions but two lines: the second found nothing new, the third saw that HDR had been
  // switched on. try_receive() does not wait, so the loop ends when the queue is empty.
  std::vector<std::string> lines;
  while (auto e = host.host_events.try_receive()) lines.push_back(std::get<host_event::Note>(*e).text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "HDR: la pantalla \\\\.\\DISPLAY1 admite HDR (la sesión lo encenderá) · codificador de 10 bits sí · SE ANUNCIA",
                       "HDR: la pantalla \\\\.\\DISPLAY1 ya está en HDR · codificador de 10 bits sí · SE ANUNCIA"}));
  // HDR is on and the encoder is able, yet without support for capturing it there is nothing to
  // announce.
  sim::edit_display_pc([](auto& s) { s.capture_supported = false; });
  EXPECT_FALSE(decide_hdr_announcement(*host.shared).announces());
}

// The SDR white a video run works with: Windows' level while the output is in HDR, else 203 nits.
TEST_F(Displays, the_video_sdr_white_follows_the_output_in_hdr) {
  EXPECT_EQ(display_sdr_white_nits("\\\\.\\DISPLAY1"), 203.0f) << "HDR off";
  // 3000 thousandths of 80 nits make 240. The level counts now because HDR is on; with HDR off, or
  // for an unknown output, the fixed 203 is used.
  sim::edit_display_pc([](auto& s) { s.monitors[0].hdr_enabled = true, s.monitors[0].sdr_white_level = 3000; });
  EXPECT_EQ(display_sdr_white_nits("\\\\.\\DISPLAY1"), 240.0f);
  EXPECT_EQ(display_sdr_white_nits("\\\\.\\DISPLAY9"), 203.0f) << "no such output";
}

}  // namespace
}  // namespace quorblend::host
