/*
 * Turns window events and short text commands into calls on a ShellWindow, and answers with a
 * LoopOutcome that carries exit, a wake-up bound or a client size. Control enters at on_event,
 * which passes user texts to handle_user; the tray helpers at the end make some of those texts out
 * of clicks and menu ids. What an event does depends on hidden_, session_, deadline_ and saved_. A
 * session captures the placement at its start, and its end sets a deadline, during which later
 * idle events run replacement_step until the window is back or time is up.
 */
#include "client_host/window_loop.hpp"

#include <cstdlib>

#include "zq/core/log.hpp"
#include "zq/bus/messages.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::shell {

namespace {

constexpr std::string_view kSettingsScript = "window.kjNav&&window.kjNav('ajustes')";
constexpr std::string_view kReloadSettingsScript = "window.kjCfg&&window.kjCfg()";
constexpr std::uint32_t kPlacementSlack = 4;

// Takes the larger minus the smaller in 64 bits, so negative coordinates on a left-hand monitor
// compare correctly: -3 and 1 differ by 4 and match, -3 and 2 differ by 5 and do not.
bool within(std::int64_t a, std::int64_t b) { return (a > b ? a - b : b - a) <= kPlacementSlack; }

WindowGeometryInfo info_of(const WindowReading& r) {
  return {r.client_width, r.client_height, r.scale, r.window.left, r.window.top,
          r.monitor.width(), r.monitor.height(), r.maximised, r.visible};
}

}  // namespace

// One flag with the pad tester's: its events go out only while the window is on view.
std::atomic<bool>& ui_visible() { return zq::ui_on_view(); }

std::atomic<bool>& window_shown() { return zq::updater_window_shown(); }

// A reading not worth saving leaves the earlier placement in force instead of clearing it. The
// position is the outer window's but the size is the client area's; replacement_step compares and
// restores the same pair, so both places must change together.
void capture_window_placement(ShellWindow& window, std::optional<SavedPlacement>& placement) {
  const WindowReading r = window.read();
  if (!placement_worth_saving(r.visible, r.scale, r.client_width, r.client_height)) return;
  placement = SavedPlacement{r.window.left, r.window.top, r.maximised, r.client_width, r.client_height};
}

// Works from the window's present outer size, so any resizing has to come before it.
void centre_window(ShellWindow& window) {
  const WindowReading r = window.read();
  const PixelPoint p = centred_position(r.work_area, r.monitor, r.window);
  window.set_outer_position(p.x, p.y);
}

void log_window_geometry(std::string_view label, ShellWindow& window) {
  zq::log_message(window_geometry_line(label, info_of(window.read())));
}

WindowLoop::WindowLoop(ShellWindow& window, LoopServices services, bool hidden,
                       std::optional<SavedPlacement> first_placement)
    : window_(window), services_(std::move(services)), hidden_(hidden), saved_(first_placement) {}

void WindowLoop::capture_placement() { capture_window_placement(window_, saved_); }
void WindowLoop::log_geometry(std::string_view label) { log_window_geometry(label, window_); }
void WindowLoop::centre() { centre_window(window_); }

// Does not touch hidden_: callers set it themselves, and without it the idle branch of on_event
// would not hide the window again when Windows shows it.
void WindowLoop::hide_window() {
  ui_visible().store(false, std::memory_order_relaxed);
  zq::log_message("interfaz: escondida: telemetría en pausa, enlace a plena velocidad");
  window_.show_webview_container(false);
  window_.set_webview_visible(false);
  window_.set_webview_memory_low(true);
  window_.set_visible(false);
}

void WindowLoop::show_window() {
  window_.set_webview_memory_low(false);
  window_.show_webview_container(true);
  window_.set_webview_visible(true);
  window_.set_visible(true);
  window_.set_minimised(false);
  const WindowReading r = window_.read();
  if (r.visible && !r.minimised && !r.foreground) {
    // Windows limits which process may take the foreground, so a refused first try is repeated
    // once after a tap of Alt. The second result is dropped: the window is then on view, perhaps
    // behind another.
    if (!window_.set_foreground()) {
      window_.tap_alt();
      (void)window_.set_foreground();
    }
  }
  // Raised last, where hide_window clears it first, so the flag stays down while the window is
  // still changing.
  ui_visible().store(true, std::memory_order_relaxed);
  zq::log_message("interfaz: a la vista: se reanuda la telemetría");
}

// Needs deadline_ to be set, which on_event checks, because it is dereferenced at once. A step
// asks for the placement and returns; the next one reads what Windows made of it and asks again if
// it did not hold.
void WindowLoop::replacement_step() {
  const bool expired = services_.now() >= *deadline_;
  // With no saved placement there is nothing to compare with, so the default size and the centring
  // are repeated at each step until the deadline ends them.
  if (!saved_) {
    if (!expired) {
      window_.set_maximised(false);
      window_.set_client_size_logical(kDefaultClientWidth, kDefaultClientHeight);
      centre();
    } else {
      deadline_.reset();
      log_geometry("se agotó el plazo de recolocar");
    }
    return;
  }
  const WindowReading r = window_.read();
  // A maximised placement is matched by its flag alone. Otherwise all four numbers must be within
  // the slack: saved 1200×800 at (100, 50), a reading of 1203×800 at (98, 50) matches, while a
  // width of 1205 does not.
  const bool matches = saved_->maximized
                           ? r.maximised
                           : (!r.maximised && within(r.client_width, saved_->width) &&
                              within(r.client_height, saved_->height) && within(r.window.left, saved_->x) &&
                              within(r.window.top, saved_->y));
  if (expired || matches) {
    deadline_.reset();
    log_geometry(matches ? "recolocada" : "se agotó el plazo de recolocar");
    return;
  }
  if (saved_->maximized) {
    window_.set_maximised(true);
  } else {
    // Maximising is undone first because the size and position that follow describe the normal
    // window.
    window_.set_maximised(false);
    window_.set_client_size_physical(saved_->width, saved_->height);
    window_.set_outer_position(saved_->x, saved_->y);
  }
}

LoopOutcome WindowLoop::on_event(const LoopEvent& event) {
  LoopOutcome outcome;
  // Set before anything else: in the tray, or while re-placing, the idle points come at least every 150 ms.
  if (hidden_ || deadline_) outcome.wake_within = kHiddenWake;

  // Capturing in a session would overwrite the placement to return to, and capturing during
  // re-placement would store its half-way sizes; a window in the tray keeps its last one too.
  if (std::holds_alternative<WindowResized>(event) || std::holds_alternative<WindowMoved>(event)) {
    if (!deadline_ && !hidden_) {
      if (session_) {
        log_geometry("Windows la cambia durante la sesión");
      } else {
        capture_placement();
      }
    }
  } else if (std::holds_alternative<CloseRequested>(event)) {
    if (services_.load_config().close_to_tray) {
      hidden_ = true;
      hide_window();
    } else {
      // A close from Windows itself installs no pending update.
      outcome.exit = true;
    }
  } else if (const auto* d = std::get_if<DensityChanged>(&event)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "ventana: cambia la densidad de la pantalla a %.2f · Windows propone %u×%u", d->scale,
                  d->proposed_width, d->proposed_height);
    zq::log_message(buf);
    // saved_ itself stays as it was; only the outcome carries the size worked out from the new and
    // the current scale. A maximised or absent placement asks for no size here.
    if (saved_ && !saved_->maximized) {
      outcome.client_size = density_change_size(ClientSize{saved_->width, saved_->height}, d->scale, window_.read().scale);
    }
  } else if (std::holds_alternative<MainEventsCleared>(event) || std::holds_alternative<RedrawEventsCleared>(event)) {
    // Being hidden takes precedence over re-placing. If the deadline passes in the tray, the first
    // step after the window is shown gives up without moving it.
    if (hidden_) {
      // Windows showed the window although it belongs in the tray.
      if (window_.is_visible()) {
        window_.hide_now();
        hide_window();
      }
    } else if (deadline_ && std::holds_alternative<MainEventsCleared>(event)) {
      replacement_step();
    }
  } else if (const auto* u = std::get_if<UserEvent>(&event)) {
    // The outcome goes along so that a wake-up bound set above is kept.
    return handle_user(u->text, outcome);
  }
  return outcome;
}

// Texts are compared whole, except for the notice and language prefixes; one that matches nothing
// returns the outcome unchanged.
LoopOutcome WindowLoop::handle_user(const std::string& text, LoopOutcome outcome) {
  if (text == "tray-show") {
    hidden_ = false;
    window_shown().store(true, std::memory_order_relaxed);
    show_window();
  } else if (text == "tray-settings") {
    hidden_ = false;
    show_window();
    window_.run_page_script(kSettingsScript);
  } else if (text == "tray-logs") {
    // Without a known root nothing is opened. A failure to create the folder is swallowed through
    // ec, and opening it is still tried.
    const auto root = services_.local_app_data ? services_.local_app_data() : std::nullopt;
    if (root) {
      const auto folder = *root / "Quorblend";
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      window_.open_folder(folder);
    }
  } else if (text == "tray-autostart") {
    // The flip happens once, inside the update callback; the start-up entry and the tray tick then
    // follow the returned configuration instead of flipping on their own.
    const zq::UserConfig config = services_.update_config([](zq::UserConfig& c) {
      c.start_with_windows = !c.start_with_windows;
      return true;
    });
    if (services_.set_autostart) services_.set_autostart(config.start_with_windows);
    window_.set_autostart_checked(config.start_with_windows);
    window_.run_page_script(kReloadSettingsScript);
  } else if (text == "tray-exit") {
    if (services_.install_update_at_exit) services_.install_update_at_exit();
    outcome.exit = true;
  } else if (text == kQuitRequestEvent) {
    // Whoever asks (an installer replacing or removing the program) is itself installing: no update of
    // the program's own is started on the way out.
    zq::log_message("interfaz: otro programa pide que Quorblend se cierre; se sale como con Salir");
    outcome.exit = true;
  } else if (text == "min") {
    window_.set_minimised(true);
  } else if (text == "max") {
    if (window_.read().maximised) {
      window_.set_maximised(false);
      centre();
    } else {
      window_.set_maximised(true);
    }
  } else if (text == "drag") {
    window_.start_drag();
  } else if (text == "close") {
    if (services_.load_config().close_to_tray) {
      hidden_ = true;
      window_shown().store(false, std::memory_order_relaxed);
      hide_window();
    } else {
      if (services_.install_update_at_exit) services_.install_update_at_exit();
      outcome.exit = true;
    }
  } else if (text.starts_with(kNoticePrefix)) {
    // Something asks for the user (a device that wants to pair): with the window in the tray or on the
    // taskbar the tray icon says so; a click on the balloon brings the window, and the page shows it.
    const WindowReading r = window_.read();
    if (hidden_ || !r.visible || r.minimised) {
      window_.show_tray_notice("Quorblend", std::string_view(text).substr(kNoticePrefix.size()));
    }
  } else if (text.starts_with("lang:")) {
    // The prefix is five characters long, so "lang:es" gives "es". The view points into text,
    // which outlives this call.
    const std::string_view code = std::string_view(text).substr(5);
    window_.set_tray_labels(services_.tray_labels ? services_.tray_labels(code) : tray_labels(code));
  } else if (text == "win:session") {
    // Captured by hand here, since on_event stops capturing once session_ is set.
    capture_placement();
    session_ = true;
    log_geometry("empieza sesión");
  } else if (text == "win:restore") {
    session_ = false;
    log_geometry("termina sesión");
    // Nothing moves yet: the deadline makes later idle events run replacement_step, and also keeps
    // their resizes from being captured.
    deadline_ = services_.now() + kReplacementWindow;
  }
  return outcome;
}

TrayLabels tray_labels(std::string_view language) {
  // From the page's message table (English where the language has no text).
  return {zq::translate_key(language, "tray.show"), zq::translate_key(language, "tray.settings"),
          zq::translate_key(language, "tray.logs"), zq::translate_key(language, "tray.autostart"),
          zq::translate_key(language, "tray.quit")};
}

// The left button counts on release only, so one press and release brings the window once; clicks
// with other buttons give no event.
std::optional<std::string> tray_click_event(TrayButton button, TrayClick click) {
  if (click == TrayClick::NoticeClick) return std::string("tray-show");
  if (button == TrayButton::Left && click == TrayClick::Release) return std::string("tray-show");
  return std::nullopt;
}

// ids is indexed by TrayItem, so its order must follow that enumeration. An id that matches none
// gives an empty text, not an error.
std::string menu_item_event(std::uint32_t id, const std::array<std::uint32_t, 5>& ids) {
  if (id == ids[static_cast<std::size_t>(TrayItem::Quit)]) return "tray-exit";
  if (id == ids[static_cast<std::size_t>(TrayItem::Show)]) return "tray-show";
  if (id == ids[static_cast<std::size_t>(TrayItem::Settings)]) return "tray-settings";
  if (id == ids[static_cast<std::size_t>(TrayItem::Logs)]) return "tray-logs";
  if (id == ids[static_cast<std::size_t>(TrayItem::Autostart)]) return "tray-autostart";
  return "";
}

}  // namespace quorblend::shell
