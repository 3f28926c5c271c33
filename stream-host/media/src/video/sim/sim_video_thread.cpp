// The simulated PC's video thread: the session's video thread running the pipeline over the simulated
// platform, with the load monitor beside it.
#include "stream_host/pc/load_monitor.hpp"
#include "stream_host/media/sim_video.hpp"
#include "stream_host/media/video_thread.hpp"

namespace quorblend::host {

std::function<void(VideoJob)> sim_video_thread(std::shared_ptr<capture::sim::SimScreen> screen) {
  return [screen](VideoJob job) {
    SimVideoPlatform platform(screen);
    VideoThreadOptions options;
    options.load_monitor = [](SessionEventSender events, std::shared_ptr<VideoControl> video) {
      run_load_monitor(std::move(events), std::move(video));
    };
    run_video_thread(
        std::move(job), [&platform](const StreamParams& p, const VideoRunContext& c) { return run_video_pipeline(p, c, platform); },
        options);
  };
}

}  // namespace quorblend::host
