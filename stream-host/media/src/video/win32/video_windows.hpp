#pragma once
// The Windows PC's video platform: desktop duplication, the D3D11 compositor and the encoders on the
// capture's device.

#include <memory>

#include "stream_host/media/video_pipeline.hpp"

namespace quorblend::host {

std::unique_ptr<VideoPlatform> make_windows_video_platform();

}  // namespace quorblend::host
