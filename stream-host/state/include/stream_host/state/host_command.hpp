#pragma once
// Messages of the host command channel, which the session runtime reads. The senders expect no
// answer, but for a launch's start; when the runtime is gone the message is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/channel.hpp"

#include "stream_host/state/host_config.hpp"
#include "stream_host/state/launch_request.hpp"

namespace quorblend::host {

// How a launch's app start went, for the launch answer: no failure when the app started, when nothing
// was to start, or when it starts later (after its preparation); else why it could not start.
struct LaunchStart {
  std::optional<std::string> failure;
};

namespace host_command {

// Start or resume a stream with this request. `started` hears how the app's start went, as soon as the
// runtime knows.
struct Launch {
  Launch(LaunchRequest launch, std::optional<OneShotSender<LaunchStart>> start_reply = std::nullopt)
      : request(std::move(launch)), started(std::move(start_reply)) {}
  LaunchRequest request;
  std::optional<OneShotSender<LaunchStart>> started;
};
// End the session ("/cancel", the page), or close the last launched app when none runs.
struct Cancel {};
// The host service is stopping.
struct Stop {};
// The phone's three live values for the video pipeline, taken unchanged from its record (the second a
// 16-bit value widened).
struct StreamTweak {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint8_t third = 0;
};
// The phone's encoder tuning; a zero field keeps the session's value.
struct EncoderTuningRequest {
  EncoderTuning tuning;
};
struct Rumble {
  std::uint8_t slot = 0;
  std::uint16_t low_frequency = 0;
  std::uint16_t high_frequency = 0;
};
struct Led {
  std::uint8_t slot = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

}  // namespace host_command

using HostCommand = std::variant<host_command::Launch, host_command::Cancel, host_command::Stop,
                                 host_command::StreamTweak, host_command::EncoderTuningRequest, host_command::Rumble,
                                 host_command::Led>;

}  // namespace quorblend::host
