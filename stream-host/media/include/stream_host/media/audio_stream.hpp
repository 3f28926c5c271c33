#pragma once
// The session's audio stream, on the thread "quorblend-audio": loopback capture of one output (or
// silence when the host is set not to stream the PC's sound), Opus frames of the client's layout, RTP
// datagrams with parity and optional encryption, sent to the client's audio address as it becomes known.
// It reports to the session only through log lines and at most one final error; the session ends it
// through the handle's stop flag and waits for the thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream_audio/audio_error.hpp"
#include "stream_host/stream/media_control.hpp"

namespace quorblend::host {

// Stream settings from the client's request.
std::uint32_t audio_stream_channels(std::uint32_t requested);  // 1, 2, 6 or 8 (others stream stereo)

// What the names of virtual audio sinks hold (compared ignoring ASCII case), in the order a sink is
// looked for: a session's sound goes there when one exists, and its volume is forced up when captured.
inline constexpr std::string_view kVirtualSinkNames[] = {"Steam Streaming Speakers", "CABLE Input", "VB-Audio",
                                                         "Virtual Cable", "Virtual Audio Cable"};
std::uint32_t audio_stream_packet_ms(std::uint32_t requested);  // 5, 10 or 20 (others 5)
std::uint32_t audio_stream_bitrate(std::uint32_t channels, bool high_quality);

// The page's request for a 660 Hz tone on one speaker: milliseconds held to 120..4000 and turned into
// frames of the stream's packet duration. Channel is 1-based.
void request_stream_test_tone(AudioControl& handle, std::uint32_t channel, std::uint32_t ms);

// Mixes the pending test tone into one frame about to be encoded (in both modes); the phase carries over.
void apply_stream_test_tone(AudioControl& handle, std::span<std::int16_t> frame, std::uint32_t channels,
                            float& phase);

struct AudioStreamFailure {
  std::string_view key;
  std::string detail;
};

// Until the stop flag (success) or a failure. Blocking; run on the audio thread.
std::expected<void, AudioStreamFailure> run_audio_stream(const AudioJob& job);

// The thread body: the stream under a guard; a failure (or an exception) sets the failed flag and goes
// to the session as one error event.
void run_audio_thread(AudioJob job);

}  // namespace quorblend::host
