#pragma once
// The Media Foundation back end: an encoder transform found by enumeration, in hardware on the device's
// adapter or in software, configured through its codec properties and media types and driven through
// ProcessInput/ProcessOutput. Asynchronous transforms announce "need input" and "have output" as events,
// which a thread of their own pumps into a queue. Everything here is portable code over mf_api.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "mf/mf_api.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode::mf {

// The stack the event thread asks for.
inline constexpr std::size_t kEventThreadStack = 2u << 20;
// How long one encode call waits for each announcement.
inline constexpr auto kEventWait = std::chrono::milliseconds(80);

// Opens the first transform that passes every step of the opening; the failure note of the last
// candidate goes to the process-wide note of the kind.
// The encoder keeps both for its life.
EncodeResult<std::unique_ptr<VideoEncoder>> open_mf_encoder(std::shared_ptr<MfPlatform> platform,
                                                            std::shared_ptr<MfDevice> device, bool hardware,
                                                            const EncoderSettings& settings);

// The VBV buffer in bits for `bitrate`; a software transform gets at least fifteen frames' worth.
std::uint32_t mf_buffer_size(const EncoderSettings& settings, std::uint32_t bitrate, bool hardware);

// The event record of an asynchronous transform: the pump thread and the queue it fills.
class MfEventThread {
 public:
  MfEventThread(MfPlatform& platform, std::shared_ptr<MfEventSource> source);
  // Joins the pump; the transform must have been shut down first, or the pump must have ended.
  ~MfEventThread();
  MfEventThread(const MfEventThread&) = delete;
  MfEventThread& operator=(const MfEventThread&) = delete;

  // The next event type; one already queued is taken even past the deadline. Nothing when the deadline
  // passed with nothing queued, or the pump has ended.
  std::optional<std::uint32_t> wait(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<std::function<void()>> join_;
};

// The two waits of an encode call over the event record, and the counts they keep.
struct EventCounts {
  std::uint32_t input_credits = 0;
  std::uint32_t pending_outputs = 0;
};
// Before ProcessInput (`input`) or after it: true once the wanted announcement is counted.
bool await_announcement(MfEventThread* events, EventCounts& counts, bool input,
                        std::chrono::steady_clock::time_point deadline);

}  // namespace quorblend::encode::mf
