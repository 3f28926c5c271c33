// The simulated PC's session services: the host record as the session sees it, and the simulated PC's
// displays, audio endpoints, input sinks, apps and media threads.

#include "session_services.hpp"
#include "stream_audio/sim/audio_pc.hpp"
#include "stream_host/apps/app_service.hpp"
#include "stream_host/media/endpoint_audio_service.hpp"
#include "stream_host/session/host_record_session.hpp"
#include "stream_host/apps/pc_command_run.hpp"
#include "stream_host/pc/session_displays.hpp"
#include "stream_host/media/sim_video.hpp"
#include "stream_host_sim/sim_pc.hpp"

namespace quorblend::zq {
namespace {

struct SimServices final : SessionServicesHolder {
  explicit SimServices(std::shared_ptr<host::HostShared> shared)
      : record(shared, [](const host::PcCommand& c) { return host::run_pc_command(c); }, platform::system_steady_clock()),
        pc(platform::system_steady_clock()),
        apps(shared),
        host(shared),
        displays(host->config) {
    {
      std::lock_guard lock(pc.mutex);
      pc.cfg = shared->config;
    }
    services = pc.services();
    services.host = &record;
    // The real audio stream over the simulated PC's sound: one stereo output playing its tones.
    {
      auto& sound = audio::sim::sim_audio_pc();
      std::lock_guard lock(sound.mutex);
      if (sound.endpoints.empty()) {
        sound.endpoints.push_back(audio::sim::tone_endpoint("{sim-altavoces}", "Altavoces", 2));
        sound.defaults[audio::Direction::Render] = "{sim-altavoces}";
      }
    }
    services.audio = &endpoint_audio;
    services.media.run_audio_thread = host::endpoint_audio_thread();
    // Apps run on the simulated PC's process table through the real app service.
    services.apps = &apps;
    // The simulated PC's screen streams for real: generated images, CPU compositor, its encoder; the
    // client's mouse moves its pointer.
    services.media.run_video_thread = host::sim_video_thread(screen);
    pc.show_pointer_on(screen);
    services.displays = &displays;
  }

  // PC commands run through the PC-control runner on the session's "quorblend-orden" thread.
  host::HostRecordSession record;
  host::sim::SimPc pc;
  host::EndpointAudioService endpoint_audio;
  host::HostAppService apps;
  std::shared_ptr<capture::sim::SimScreen> screen = std::make_shared<capture::sim::SimScreen>();
  std::shared_ptr<host::HostShared> host;
  // The simulated PC's displays through the same preparation and restore as on Windows.
  host::SessionDisplays displays;
};

}  // namespace

std::shared_ptr<SessionServicesHolder> session_services_for(std::shared_ptr<host::HostShared> shared) {
  return std::make_shared<SimServices>(std::move(shared));
}

}  // namespace quorblend::zq
