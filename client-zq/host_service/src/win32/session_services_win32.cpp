// The Windows PC's session services: the host record as the session sees it, the video pipeline, the
// audio stream and endpoints, input injection, the displays and the apps. The session runtime runs with
// all of them, so RTSP and the media ports are served and a session ends its parts cleanly.

#include "session_services.hpp"
#include "stream_host/apps/app_service.hpp"
#include "stream_host/media/endpoint_audio_service.hpp"
#include "stream_host/session/host_record_session.hpp"
#include "stream_host/apps/pc_command_run.hpp"
#include "stream_host/session/input_service.hpp"
#include "stream_host/pc/session_displays.hpp"
#include "stream_host/media/video_thread.hpp"

namespace quorblend::zq {
namespace {

struct WindowsServices final : SessionServicesHolder {
  explicit WindowsServices(std::shared_ptr<host::HostShared> shared)
      : record(shared, [](const host::PcCommand& c) { return host::run_pc_command(c); }, platform::system_steady_clock()), displays(shared->config), apps(shared) {
    services.host = &record;
    services.media.run_video_thread = host::windows_video_thread();
    services.media.run_audio_thread = host::endpoint_audio_thread();
    services.audio = &audio;
    services.input = &input;
    services.displays = &displays;
    services.apps = &apps;
  }

  // PC commands run through the PC-control runner on the session's "quorblend-orden" thread.
  host::HostRecordSession record;
  host::EndpointAudioService audio;
  host::InjectorInputService input;  // SendInput, touch injection and the synthetic pen
  host::SessionDisplays displays;    // the record keeps the host record, and so its config, alive
  // Apps: CreateProcessW with job objects, the launchers' registry values and folders, cmd.exe.
  host::HostAppService apps;
};

}  // namespace

std::shared_ptr<SessionServicesHolder> session_services_for(std::shared_ptr<host::HostShared> shared) {
  return std::make_shared<WindowsServices>(std::move(shared));
}

}  // namespace quorblend::zq
