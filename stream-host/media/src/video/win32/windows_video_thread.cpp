// The Windows PC's video thread: the session's video thread running the pipeline over the Windows
// platform, with the load monitor beside it.
#include "stream_host/pc/load_monitor.hpp"
#include "stream_host/media/video_thread.hpp"
#include "video_windows.hpp"

namespace quorblend::host {

std::function<void(VideoJob)> windows_video_thread() {
  return [](VideoJob job) {
    const std::unique_ptr<VideoPlatform> platform = make_windows_video_platform();
    VideoThreadOptions options;
    options.load_monitor = [](SessionEventSender events, std::shared_ptr<VideoControl> video) {
      run_load_monitor(std::move(events), std::move(video));
    };
    run_video_thread(
        std::move(job), [&platform](const StreamParams& p, const VideoRunContext& c) { return run_video_pipeline(p, c, *platform); },
        options);
  };
}

}  // namespace quorblend::host
