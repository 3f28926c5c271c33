/*
 * Drives WindowLoop by hand: a test builds a Harness, which joins the loop to a simulated window,
 * an in-memory config and counters, then sends events and checks the LoopOutcome, the window's
 * state and its list of calls. Time stands still until a test moves the clock, so time limits are
 * exact. Putting the window back after a session goes on over idle points, so those tests
 * alternate clock steps with idle(). The flags ui_visible and window_shown live outside the
 * harness and are set again for each new one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "client_host/sim/shell_window_sim.hpp"
#include "client_host/window_loop.hpp"
#include "zq/core/log.hpp"

namespace quorblend::shell {
namespace {

using namespace std::chrono_literals;
using sim::SimShellWindow;

bool logged(std::string_view needle) {
  const auto lines = zq::log_tail().lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// A 1920 x 1080 screen at scale 1 with the window shown at its first place.
struct Harness {
  SimShellWindow window;
  zq::UserConfig config;
  std::vector<bool> autostart_calls;
  int installs = 0;
  int config_writes = 0;
  std::chrono::steady_clock::time_point clock{};
  // Declared last and so destroyed first, while the window and the members its services point to
  // still exist.
  std::unique_ptr<WindowLoop> loop;

  explicit Harness(bool hidden = false, std::optional<SavedPlacement> first = std::nullopt) {
    window.state.visible = !hidden;
    window.state.scale = 1.0;
    window.state.client_width = 1604;
    window.state.client_height = 826;
    // 1754 - 150 = 1604 and 934 - 108 = 826: the outer window equals the client area, so no frame
    // enters the sums in the tests.
    window.state.window = {150, 108, 1754, 934};
    window.state.monitor = {0, 0, 1920, 1080};
    window.state.work_area = PixelRect{0, 0, 1920, 1040};
    // The services capture this, so a Harness must stay where it was built. load_config reads the
    // member at the time of the call, which lets a test change config between events.
    LoopServices s;
    s.load_config = [this] { return config; };
    s.update_config = [this](const std::function<bool(zq::UserConfig&)>& change) {
      if (change(config)) ++config_writes;
      return config;
    };
    s.set_autostart = [this](bool on) { autostart_calls.push_back(on); };
    s.install_update_at_exit = [this] { ++installs; };
    s.now = [this] { return clock; };
    s.local_app_data = [] { return std::optional<std::filesystem::path>(std::filesystem::temp_directory_path() / "qb-loop-test"); };
    loop = std::make_unique<WindowLoop>(window, std::move(s), hidden, first);
    // Set for a hidden harness too, and after the loop is built, so that values left by an earlier
    // test do not decide the outcome.
    ui_visible() = true;
    window_shown() = true;
  }
  LoopOutcome user(std::string text) { return loop->on_event(UserEvent{std::move(text)}); }
  LoopOutcome idle() { return loop->on_event(MainEventsCleared{}); }
};

TEST(WindowLoop, closing_goes_to_the_tray_or_ends_the_program) {
  struct Case {
    bool page_button;
    bool close_to_tray;
    bool exits;
    int installs;
    bool window_shown_after;
  };
  const Case cases[] = {
      {true, true, false, 0, false},   // the page's close: into the tray, window_shown false
      {false, true, false, 0, true},   // Alt+F4 into the tray leaves window_shown alone
      {true, false, true, 1, true},    // the page's close without the tray installs a ready update first
      {false, false, true, 0, true},   // Alt+F4 without the tray ends at once, installing nothing
  };
  for (const auto& c : cases) {
    Harness h;
    h.config.close_to_tray = c.close_to_tray;
    const LoopOutcome out = c.page_button ? h.user("close") : h.loop->on_event(CloseRequested{});
    EXPECT_EQ(out.exit, c.exits) << c.page_button << c.close_to_tray;
    EXPECT_EQ(h.installs, c.installs);
    EXPECT_EQ(window_shown().load(), c.window_shown_after);
    EXPECT_EQ(h.loop->hidden(), !c.exits);
    if (!c.exits) {
      EXPECT_FALSE(h.window.state.visible);
      EXPECT_FALSE(h.window.webview_visible);
      EXPECT_FALSE(h.window.webview_container_shown);
      EXPECT_TRUE(h.window.memory_low);
      EXPECT_FALSE(ui_visible().load());
    }
  }
}

TEST(WindowLoop, in_the_tray_the_window_is_hidden_again_at_the_next_idle_point) {
  Harness h(/*hidden=*/true);
  // In the tray the loop wakes within 150 ms.
  EXPECT_EQ(h.idle().wake_within, kHiddenWake);
  // Nothing is called while the window is already hidden; the hide below comes only after Windows
  // has shown it.
  EXPECT_TRUE(h.window.calls.empty());
  h.window.state.visible = true;  // Windows showed it
  h.loop->on_event(RedrawEventsCleared{});
  EXPECT_FALSE(h.window.state.visible);
  EXPECT_EQ(h.window.calls.front(), "hide-now");

  // "tray-show" brings it back: visible, not minimised, in front, and the loop waits for events again.
  h.window.foreground_refused = true;
  h.user("tray-show");
  EXPECT_FALSE(h.loop->hidden());
  EXPECT_TRUE(h.window.state.visible);
  EXPECT_TRUE(h.window.state.foreground);
  EXPECT_TRUE(ui_visible().load());
  EXPECT_TRUE(window_shown().load());
  EXPECT_EQ(std::count(h.window.calls.begin(), h.window.calls.end(), "alt"), 1);
  EXPECT_EQ(h.idle().wake_within, std::nullopt);
}

TEST(WindowLoop, tray_settings_shows_and_opens_the_settings_without_touching_window_shown) {
  Harness h;
  h.config.close_to_tray = true;
  h.user("close");
  ASSERT_FALSE(window_shown().load());
  h.user("tray-settings");
  EXPECT_TRUE(h.window.state.visible);
  // The flag stays as the page's close left it; tray-show, by contrast, sets it to true.
  EXPECT_FALSE(window_shown().load());
  // The && makes the script do nothing on a page that has not defined kjNav. Comparing the full
  // list also shows that bringing the window back sends no script of its own.
  EXPECT_EQ(h.window.scripts, std::vector<std::string>{"window.kjNav&&window.kjNav('ajustes')"});
}

TEST(WindowLoop, two_autostart_toggles_end_where_they_began) {
  Harness h;
  // One toggle flips the stored setting, passes the new value to set_autostart, ticks or clears
  // the menu entry and sends the page one script; hence two calls, writes and scripts after two
  // toggles.
  h.user("tray-autostart");
  EXPECT_TRUE(h.config.start_with_windows);
  EXPECT_TRUE(h.window.autostart_checked);
  h.user("tray-autostart");
  EXPECT_FALSE(h.config.start_with_windows);
  EXPECT_FALSE(h.window.autostart_checked);
  EXPECT_EQ(h.autostart_calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(h.config_writes, 2);
  EXPECT_EQ(h.window.scripts.size(), 2u);
}

TEST(WindowLoop, page_buttons_and_the_menu_words) {
  Harness h;
  h.user("min");
  EXPECT_TRUE(h.window.state.minimised);
  h.user("max");
  EXPECT_TRUE(h.window.state.maximised);
  h.user("max");
  EXPECT_FALSE(h.window.state.maximised);
  // On the 1920 x 1040 work area: (1920 - 1604) / 2 = 158 and (1040 - 826) / 2 = 107.
  EXPECT_EQ(h.window.calls.back(), "pos 158,107");  // un-maximised and centred on the work area
  h.user("drag");
  EXPECT_EQ(h.window.calls.back(), "drag");
  EXPECT_TRUE(h.user("tray-exit").exit);
  EXPECT_EQ(h.installs, 1);
  // Asked to quit from outside (an installer closing the program): the same end, with no installer of
  // the program's own started on the way out.
  EXPECT_TRUE(h.user("quit-request").exit);
  EXPECT_EQ(h.installs, 1);
  // Unknown texts, the prefix without "lang:", wrong case: nothing.
  const auto before = h.window.calls.size();
  for (const char* t : {"", "Close", "tray-show ", "lang", "win:sessions"}) EXPECT_FALSE(h.user(t).exit);
  EXPECT_EQ(h.window.calls.size(), before);

  h.user("lang:es");
  EXPECT_EQ(h.window.labels[0], "Mostrar Quorblend");
  EXPECT_EQ(h.window.labels[4], "Salir");
  // The menu was Spanish just before, so an empty code switches to English rather than keeping the
  // last language.
  h.user("lang:");
  EXPECT_EQ(h.window.labels[0], "Show Quorblend");
  h.user("lang:xx");
  EXPECT_EQ(h.window.labels[3], "Start with Windows");
  h.user("lang:fr");
  EXPECT_EQ(h.window.labels[0], "Afficher Quorblend");
  EXPECT_EQ(h.window.labels[4], "Quitter");
}

TEST(WindowLoop, tray_logs_opens_the_data_folder) {
  Harness h;
  h.user("tray-logs");
  ASSERT_EQ(h.window.opened_folders.size(), 1u);
  EXPECT_EQ(h.window.opened_folders[0], std::filesystem::temp_directory_path() / "qb-loop-test" / "Quorblend");
  EXPECT_TRUE(std::filesystem::is_directory(h.window.opened_folders[0]));
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "qb-loop-test");
}

TEST(WindowLoop, after_a_session_the_saved_placement_comes_back) {
  Harness h;
  h.user("win:session");
  ASSERT_TRUE(h.loop->saved_placement());
  EXPECT_EQ(*h.loop->saved_placement(), (SavedPlacement{150, 108, false, 1604, 826}));
  EXPECT_TRUE(logged("ventana: empieza sesión"));
  // During the session Windows' changes are only logged.
  h.window.state.client_width = 1024;
  h.window.state.client_height = 768;
  h.window.state.window = {0, 0, 1024, 768};
  h.loop->on_event(WindowResized{});
  EXPECT_TRUE(logged("ventana: Windows la cambia durante la sesión · 1024×768"));
  EXPECT_EQ(h.loop->saved_placement()->width, 1604u);

  h.user("win:restore");
  EXPECT_TRUE(h.loop->replacing());
  // Re-placing needs the short wake even on screen, because its progress is checked at idle points
  // and no event may come to bring one.
  EXPECT_EQ(h.idle().wake_within, kHiddenWake);
  EXPECT_EQ(h.window.state.client_width, 1604u);
  EXPECT_EQ(h.window.state.window.left, 150);
  // Moves while re-placing are neither captured nor logged.
  h.loop->on_event(WindowMoved{});
  h.clock += 150ms;
  // This idle point finds the window in place and ends the re-placing. The clock stands at 150 ms,
  // far below 8 s, so it is not the time limit that ends it.
  h.idle();
  EXPECT_FALSE(h.loop->replacing());
  EXPECT_TRUE(logged("ventana: recolocada"));
}

TEST(WindowLoop, within_four_pixels_counts_as_placed_and_the_time_limit_ends_it) {
  {
    Harness h;
    h.user("win:session");
    // Against the saved 150,108 and 1604 x 826 the differences are 3, -4, -4 and 2, so one idle
    // point ends it with no resize.
    h.window.state.window = {153, 104, 153 + 1600, 104 + 828};
    h.window.state.client_width = 1600;
    h.window.state.client_height = 828;
    h.user("win:restore");
    h.idle();
    EXPECT_FALSE(h.loop->replacing());
    EXPECT_TRUE(h.window.calls.empty() || h.window.calls.back() != "client 1604x826");
  }
  {
    // Without a saved placement the default size is applied, centred, until the 8 s are up.
    Harness h;
    h.window.state.client_width = 900;  // too small to be saved
    h.user("win:session");
    ASSERT_FALSE(h.loop->saved_placement());
    h.user("win:restore");
    for (int i = 0; i < 3; ++i) {
      // Stands for Windows maximising again; each idle point has to undo it and centre the default
      // size: (1920 - 1484) / 2 = 218. The three idle points fall at 0, 2 and 4 s.
      h.window.state.maximised = true;
      h.idle();
      EXPECT_FALSE(h.window.state.maximised);
      EXPECT_EQ(h.window.state.client_width, 1484u);
      EXPECT_EQ(h.window.state.client_height, 762u);
      EXPECT_EQ(h.window.state.window.left, 218);
      h.clock += 2s;
    }
    // The loop left the clock at 6 s, so this makes exactly 8 s: the limit counts as reached at 8
    // s, not only beyond it.
    h.clock += 2s;
    h.idle();
    EXPECT_FALSE(h.loop->replacing());
    EXPECT_TRUE(logged("ventana: se agotó el plazo de recolocar"));
  }
  {
    // A deadline that passed in the tray ends at the first idle point on screen.
    Harness h;
    h.user("win:session");
    h.user("win:restore");
    h.config.close_to_tray = true;
    h.user("close");
    h.window.state.client_width = 1000;
    h.clock += 9s;
    h.idle();
    // An idle point in the tray leaves the re-placing pending, although 9 s are past the limit.
    EXPECT_TRUE(h.loop->replacing());
    h.user("tray-show");
    h.idle();
    EXPECT_FALSE(h.loop->replacing());
    // The width stays 1000 instead of going back to 1604: a deadline that has passed ends the work
    // without a last correction.
    EXPECT_EQ(h.window.state.client_width, 1000u);
  }
}

TEST(WindowLoop, a_density_change_scales_the_saved_size_unless_maximised) {
  {
    Harness h(false, SavedPlacement{150, 108, false, 1604, 826});
    const LoopOutcome out = h.loop->on_event(DensityChanged{1.5, 2000, 1000});
    // 1604 x 1.5 = 2406 and 826 x 1.5 = 1239; this size is answered in place of Windows' 2000 x
    // 1000. With a maximised placement, or none saved, the loop answers no size.
    EXPECT_EQ(out.client_size, (ClientSize{2406, 1239}));
    EXPECT_TRUE(logged("ventana: cambia la densidad de la pantalla a 1.50 · Windows propone 2000×1000"));
  }
  {
    Harness h(false, SavedPlacement{0, 0, true, 1920, 1040});
    EXPECT_EQ(h.loop->on_event(DensityChanged{1.5, 2000, 1000}).client_size, std::nullopt);
  }
  {
    Harness h;
    EXPECT_EQ(h.loop->on_event(DensityChanged{1.5, 2000, 1000}).client_size, std::nullopt);
  }
}

TEST(WindowLoop, resizes_outside_a_session_update_the_placement) {
  Harness h;
  h.window.state.window = {10, 20, 10 + 1700, 20 + 907};
  h.window.state.client_width = 1700;
  h.window.state.client_height = 907;
  h.loop->on_event(WindowResized{});
  EXPECT_EQ(*h.loop->saved_placement(), (SavedPlacement{10, 20, false, 1700, 907}));
  // Too small: the previous one stays.
  h.window.state.client_width = 1000;
  // At scale 1 a width of 1000 is below the 1010 logical pixels a placement needs, so the small
  // size does not replace the saved one.
  h.loop->on_event(WindowMoved{});
  EXPECT_EQ(h.loop->saved_placement()->width, 1700u);
}

// A device asking to pair while the window is out of sight: the tray icon's balloon says so, and a
// click on the balloon shows the window; a window in view shows the request on the page alone.
TEST(WindowLoop, a_notice_goes_to_the_tray_only_while_the_window_is_out_of_sight) {
  struct Case {
    const char* name;
    bool in_tray;
    bool minimised;
    bool noticed;
  };
  const Case cases[] = {
      {"in the tray", true, false, true},
      {"on the taskbar", false, true, true},
      {"on screen", false, false, false},
  };
  for (const Case& c : cases) {
    Harness h(c.in_tray);
    h.window.state.minimised = c.minimised;
    h.window.calls.clear();
    h.user("notice:«roth» quiere emparejarse");
    const bool noticed = std::find(h.window.calls.begin(), h.window.calls.end(), "notice Quorblend: «roth» quiere emparejarse") !=
                         h.window.calls.end();
    EXPECT_EQ(noticed, c.noticed) << c.name;
  }
  Harness h(true);
  h.user("notice:«roth» quiere emparejarse");
  // The event text comes from tray_click_event itself, so the test covers the whole way from the
  // click to the shown window.
  h.user(*tray_click_event(TrayButton::Left, TrayClick::NoticeClick));
  EXPECT_TRUE(h.window.state.visible) << "the click on the balloon shows the window";
}

TEST(TrayEvents, clicks_and_menu_choices_become_user_events) {
  EXPECT_EQ(tray_click_event(TrayButton::Left, TrayClick::Release), "tray-show");
  EXPECT_EQ(tray_click_event(TrayButton::Right, TrayClick::NoticeClick), "tray-show");
  for (auto click : {TrayClick::Press, TrayClick::DoubleClick, TrayClick::Enter, TrayClick::Move, TrayClick::Leave}) {
    EXPECT_EQ(tray_click_event(TrayButton::Left, click), std::nullopt);
  }
  EXPECT_EQ(tray_click_event(TrayButton::Right, TrayClick::Release), std::nullopt);
  // The position in ids decides the event, in the same order as the menu labels: index 3 is
  // autostart and index 4 is exit.
  const std::array<std::uint32_t, 5> ids{11, 12, 13, 14, 15};
  EXPECT_EQ(menu_item_event(11, ids), "tray-show");
  EXPECT_EQ(menu_item_event(12, ids), "tray-settings");
  EXPECT_EQ(menu_item_event(13, ids), "tray-logs");
  EXPECT_EQ(menu_item_event(14, ids), "tray-autostart");
  EXPECT_EQ(menu_item_event(15, ids), "tray-exit");
  // The loop ignores an empty text, so an unknown id does nothing.
  EXPECT_EQ(menu_item_event(99, ids), "");
}

}  // namespace
}  // namespace quorblend::shell
