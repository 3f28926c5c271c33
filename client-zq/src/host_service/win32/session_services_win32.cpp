// The Windows PC's session services: the host record as the session sees it, the video pipeline, the
// audio stream and endpoints, input injection, the apps, and for the areas whose Windows back end is not
// in this build yet, the answers a PC without that facility gives (the current display). The session
// runtime runs with all of them, so RTSP and the media ports are served and a session ends its parts
// cleanly.

#include "host_service/session_services.hpp"
#include "stream_host/app_service.hpp"
#include "stream_host/endpoint_audio_service.hpp"
#include "stream_host/host_record_session.hpp"
#include "stream_host/input_service.hpp"
#include "stream_host/video_thread.hpp"

namespace quorblend::zq {
namespace {

// The session streams the display as it is: nothing is changed, so nothing is restored.
class UnchangedDisplays final : public host::DisplayService {
 public:
  std::expected<host::DisplayResult, std::string> prepare_display(const host::DisplayRequest&,
                                                                  const host::SessionEventSender&) override {
    return host::DisplayResult{};
  }
  void restore_display(const host::RestorePlan&, const host::SessionEventSender&) override {}
  std::vector<host::DisplayEntry> collect_display_entries() override { return {}; }
  std::optional<host::DesktopRect> current_display_placement(const std::string&) override { return std::nullopt; }
};

struct WindowsServices final : SessionServicesHolder {
  explicit WindowsServices(std::shared_ptr<host::HostShared> shared)
      : record(shared, {}, platform::system_steady_clock()), apps(shared) {
    services.host = &record;
    services.media.run_video_thread = host::windows_video_thread();
    services.media.run_audio_thread = host::endpoint_audio_thread();
    services.audio = &audio;
    services.input = &input;
    services.displays = &displays;
    services.apps = &apps;
  }

  // No runner for PC commands yet: the record answers that nobody runs them on this PC.
  host::HostRecordSession record;
  host::EndpointAudioService audio;
  host::InjectorInputService input;  // SendInput, touch injection and the synthetic pen
  UnchangedDisplays displays;
  // Apps: CreateProcessW with job objects, the launchers' registry values and folders, cmd.exe.
  host::HostAppService apps;
};

}  // namespace

std::shared_ptr<SessionServicesHolder> session_services_for(std::shared_ptr<host::HostShared> shared) {
  return std::make_shared<WindowsServices>(std::move(shared));
}

}  // namespace quorblend::zq
