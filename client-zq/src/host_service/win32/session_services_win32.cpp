// The Windows PC's session services: the host record as the session sees it, the video pipeline, and
// for every area whose Windows back end is not in this build, the answers a PC without that facility
// gives (no endpoints, no injection, the current display, no app launching). The session runtime runs
// with all of them, so RTSP and the media ports are served and a session ends its parts cleanly.

#include "host_service/session_services.hpp"
#include "stream_host/host_record_session.hpp"
#include "stream_host/session_displays.hpp"
#include "stream_host/video_thread.hpp"

namespace quorblend::zq {
namespace {

// One line per area, so each area's own Windows service replaces its line.
class UnavailableAudio final : public host::AudioService {
 public:
  std::optional<std::vector<host::AudioEndpoint>> list_render_endpoints() override { return std::nullopt; }
  std::optional<std::pair<std::string_view, std::string>> set_default_endpoint(const std::string&) override {
    return std::pair<std::string_view, std::string>{"audio.error.unavailable",
                                                    "este PC no tiene salida de audio para la sesión"};
  }
  std::optional<std::string> set_device_format(const std::string&, std::uint32_t, std::uint32_t) override {
    return std::string("audio.error.unavailable");
  }
};

class UnavailableInput final : public host::InputService {
 public:
  void handle_input(std::span<const std::uint8_t>, host::SessionInput&, host::ControllerSlots&,
                    const host::Sender<host::InputEvent>*) override {}
  host::KeyRepeatTiming read_key_repeat_timing() override { return {}; }
  std::size_t release_touch() override { return 0; }
  bool release_pen() override { return false; }
  std::uint32_t pen_touch_capability() override { return 0; }
};

class UnavailableApps final : public host::AppService {
 public:
  std::expected<host::LaunchedApp, host::AppsError> launch_app(const host::AppEntry& app) override {
    return std::unexpected(host::AppsError{host::AppsErrorKind::SpawnFailed,
                                           "este PC no puede abrir «" + app.title + "» en esta versión"});
  }
  bool is_app_running(const host::LaunchedApp&) override { return false; }
  std::vector<std::uint32_t> find_processes_in_folder(const std::string&) override { return {}; }
  std::pair<std::uint32_t, std::uint32_t> move_app_windows_to_display(const host::LaunchedApp&,
                                                                      const host::DesktopRect&) override {
    return {0, 0};
  }
  std::uint32_t close_app_windows(const host::LaunchedApp&) override { return 0; }
  void terminate_app(const host::LaunchedApp&) override {}
  void close_app_at_session_end(host::SessionEndReason, std::optional<host::LaunchedApp>&, host::Instant,
                                const host::SessionEventSender&) override {}
  void spawn_app_undo_thread(host::LaunchedApp) override {}
  void spawn_undo_thread(std::string, std::vector<host::PrepCmd>, host::SessionEventSender) override {}
  host::CommandOutcome run_command_with_timeout(const std::string&, std::uint32_t limit_s) override {
    host::CommandOutcome out;
    out.kind = host::CommandOutcome::Kind::NotStarted;
    out.limit_s = limit_s;
    out.error = "este PC no ejecuta órdenes en esta versión";
    return out;
  }
  void run_undo_commands(const std::string&, std::span<const host::PrepCmd>, const host::SessionEventSender&) override {}
};

struct WindowsServices final : SessionServicesHolder {
  explicit WindowsServices(std::shared_ptr<host::HostShared> shared)
      : record(shared, {}, platform::system_steady_clock()), displays(shared->config) {
    services.host = &record;
    services.media.run_video_thread = host::windows_video_thread();
    services.audio = &audio;
    services.input = &input;
    services.displays = &displays;
    services.apps = &apps;
  }

  // No runner for PC commands yet: the record answers that nobody runs them on this PC.
  host::HostRecordSession record;
  UnavailableAudio audio;
  UnavailableInput input;
  host::SessionDisplays displays;  // the record keeps the host record, and so its config, alive
  UnavailableApps apps;
};

}  // namespace

std::shared_ptr<SessionServicesHolder> session_services_for(std::shared_ptr<host::HostShared> shared) {
  return std::make_shared<WindowsServices>(std::move(shared));
}

}  // namespace quorblend::zq
