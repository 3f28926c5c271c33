#pragma once
// What the simulated PC's GPU and encoders hold between calls.

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "stream_encode/sim/control.hpp"

namespace quorblend::encode::sim {

struct State {
  std::mutex lock;
  std::optional<SimAdapter> probe_adapter = SimAdapter{};
  std::array<Opener, 5> openers;
  std::chrono::nanoseconds probe_time{0};
};

State& state();

// The simulated PC's own Media Foundation software transform (libavcodec).
EncodeResult<std::unique_ptr<VideoEncoder>> open_av_encoder(const EncoderSettings& settings);

}  // namespace quorblend::encode::sim
