#pragma once
// What a session shares with its media threads: the video and audio control records (the session and
// the threads each write their own fields), the jobs a thread starts with and the thread bodies.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "stream_encode/video_encoder.hpp"
#include "stream_host/transport/dual_udp.hpp"
#include "stream_host/stream/session_events.hpp"
#include "stream_host/stream/stream_params.hpp"
#include "stream_input/input_event.hpp"

namespace quorblend::host {

using input::PointerMapping;

// Shared by the session and its video thread. The numeric fields and flags are atomics; the client
// address, the HDR notice and the live settings each sit behind their own lock.
// The GPU's 3D load as the load monitor measures it, in tenths of a percent (0 to 1000). The monitor
// stores both values, then increments `seq`; the video thread reads them when `seq` moved.
struct LoadSample {
  std::atomic<std::uint32_t> others_3d_tenths{0};
  std::atomic<std::uint32_t> own_3d_tenths{0};
  std::atomic<std::uint32_t> seq{0};
};

// The encoder settings a video run has in force: target and encoder bit rates (kbit/s), frame rate,
// preset, passes + 1, adaptive quantisation (2 on, 1 off), VBV percentage and minimum QP.
struct PublishedTuning {
  std::uint32_t requested_kbps = 0, encoder_kbps = 0, fps = 0, preset = 0, passes = 0, aq = 0, vbv_percent = 0, min_qp = 0;
};

struct VideoControl {
  std::mutex address_mutex;
  std::optional<UdpEndpoint> client_address;
  std::atomic<std::uint32_t> requested_bitrate_kbps{0};
  std::atomic<std::uint32_t> bitrate_kbps{0};
  std::atomic<std::uint32_t> requested_fps{0};
  std::atomic<std::uint32_t> fps{0};
  // The repair share the client asks for (5..60), and the shares the video thread has in force, which
  // follow the client's loss reports: the control-stream receiver counts each key-frame request and
  // each reference invalidation in `loss_reports`.
  std::atomic<std::uint32_t> fec_percent{20};
  std::atomic<std::uint32_t> fec_percent_in_force{20};
  std::atomic<std::uint32_t> key_fec_percent_in_force{20};
  std::atomic<std::uint64_t> loss_reports{0};
  // The control stream's mean round trip in ms as the session last measured it (kRttUnknown before
  // the first measurement): how soon a client can have seen a key frame and asked again.
  static constexpr std::uint32_t kRttUnknown = 0xFFFFFFFF;
  std::atomic<std::uint32_t> control_rtt_ms{kRttUnknown};
  std::atomic<bool> keyframe_wanted{true};
  std::atomic<bool> pause{false};
  std::atomic<bool> resume{false};
  std::atomic<bool> stop{false};
  std::mutex settings_mutex;
  std::optional<EncoderTuning> tuning_update;
  // What the video thread last gave the encoder, for the session's reports (under settings_mutex).
  std::optional<PublishedTuning> published_tuning;
  std::optional<std::string> switch_display;
  // The back end the running encoder is (under settings_mutex); a fall-back to the next one changes it.
  std::optional<encode::BackendKind> encoder_kind;
  // Where the captured monitor sits in the stream picture; the video thread publishes it, the input
  // decoding reads one copy per message.
  std::mutex pointer_mutex;
  std::optional<PointerMapping> pointer_mapping;
  // The client's loss-recovery requests, each under its lock, taken by the video thread: the instant
  // of the first keyframe request not yet served, and the frame range to invalidate.
  std::mutex request_mutex;
  std::optional<std::chrono::nanoseconds> first_keyframe_request;
  // The clock the session stamps those requests with (it outlives the video thread); none: not told.
  const platform::SteadyClock* request_clock = nullptr;
  std::mutex invalidation_mutex;
  bool invalidation_pending = false;
  std::uint32_t invalidation_first = 0;
  std::uint32_t invalidation_last = 0;
  // Loss reports repaired by an invalidation the encoder accepted, and those answered by a keyframe.
  std::atomic<std::uint64_t> invalidations_applied{0};
  std::atomic<std::uint64_t> invalidations_by_keyframe{0};
  // What the capture's polls gave: new images, pointer-only frames, repeated images, polls without a
  // frame, and the host's own pictures of the screen for a run without an image.
  std::atomic<std::uint64_t> capture_new_images{0};
  std::atomic<std::uint64_t> capture_pointer_only{0};
  std::atomic<std::uint64_t> capture_repeats{0};
  std::atomic<std::uint64_t> capture_empty_polls{0};
  std::atomic<std::uint64_t> capture_pictures{0};
  // Published by the video thread.
  std::atomic<bool> ready{false};
  std::atomic<std::uint32_t> ready_values[2]{};
  // How the run captures (capture::CaptureMethod: 0 desktop duplication, 1 Windows Graphics Capture
  // alone, 2 GDI pictures), published with ready.
  std::atomic<std::uint8_t> capture_method{0};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> first_frame{0};
  std::atomic<std::uint64_t> first_frame_value{0};
  std::mutex hdr_mutex;
  bool hdr_enabled = false;
  std::array<std::uint16_t, 13> hdr_values{};
  std::atomic<bool> hdr_ready{false};
  std::atomic<bool> hdr_client_notified{false};
  // One second of statistics, read and reset by the session.
  std::atomic<std::uint32_t> frame_time_min_us{0xFFFFFFFF};
  std::atomic<std::uint32_t> frame_time_max_us{0};
  std::atomic<std::uint64_t> frame_time_sum_us{0};
  std::atomic<std::uint32_t> frame_time_samples{0};
  std::atomic<std::uint32_t> late_frames{0};
  std::atomic<std::uint32_t> stage_time_max_us{0};
  std::atomic<std::uint64_t> stage_time_sum_us{0};
  std::atomic<std::uint32_t> stage_time_samples{0};
  std::atomic<std::uint64_t> bytes_produced{0};
  std::atomic<std::uint64_t> bytes_on_wire{0};
  std::atomic<std::uint32_t> sends{0};
  std::atomic<std::uint32_t> longest_send_us{0};
  std::atomic<std::uint32_t> extra_packets{0};
  std::atomic<std::uint32_t> loop_events{0};
  std::atomic<std::uint32_t> encoder_bitrate_kbps{0};
  // The pipeline's own counters for Stats: frames handed off, encoded bytes handed off, keyframes sent,
  // repeated images, frames sent without parity, invalidations applied, invalidations answered by a
  // keyframe, then the hand-off gaps (count, sum µs, above 1.5 frame periods) and the compose-and-encode
  // times (count, sum µs, maximum µs); the rest unused.
  std::atomic<std::uint64_t> counters[17]{};
  // Running figures of the video thread, over every run of the session. Each series keeps two counts,
  // one for each reader that resets its own.
  struct TimeSeries {
    std::atomic<std::uint32_t> count[2]{};
    std::atomic<std::uint64_t> sum_us{0};
    std::atomic<std::uint32_t> min_us{0xFFFFFFFF};
    std::atomic<std::uint32_t> max_us{0};
    std::atomic<std::uint32_t> above{0};  // hand-off gaps only: above 1.5 frame periods
  };
  std::atomic<std::uint32_t> last_encode_us{0};          // compose and encode of the last frame
  std::atomic<std::uint32_t> last_compose_to_send_us{0};  // from composing to the hand-off, last frame
  std::atomic<std::uint64_t> keyframes_sent{0};
  std::atomic<std::uint64_t> frames_without_fec{0};
  std::atomic<std::uint64_t> encoded_bytes_sent{0};
  TimeSeries handoff_gaps;
  TimeSeries encode_times;
  // Written by every video pipeline run: the GDI name of the captured output and the capture size.
  std::mutex captured_mutex;
  std::string captured_display;
  std::atomic<std::uint32_t> capture_width{0};
  std::atomic<std::uint32_t> capture_height{0};
  // Raised by the video thread just before it reports its fatal error.
  std::atomic<bool> failed{false};
  // Written only by the load monitor ("quorblend-recursos").
  LoadSample load;
};

// Shared by the session, the host record, the page's speaker test and the audio thread.
struct AudioControl {
  std::mutex address_mutex;
  std::optional<UdpEndpoint> client_address;
  std::atomic<bool> stop{false};
  // Frames sent, bytes sent, generated frames (silence), dropped samples; written by the audio thread.
  std::atomic<std::uint64_t> counters[4]{};
  // The test tone: 1-based channel (0 none) and its length in frames, written by the page's request and
  // counted down by the audio thread.
  std::atomic<std::uint32_t> tone_channel{0};
  std::atomic<std::uint32_t> tone_frames_left{0};
  std::atomic<std::uint32_t> tone_frames_total{0};
  // The stream's packet duration in ms, published by the audio thread so a tone request can be turned
  // into frames (0 before the stream started: 5 ms is assumed).
  std::atomic<std::uint32_t> packet_ms{0};
  std::atomic<bool> failed{false};
};
using SessionAudioHandle = AudioControl;

// The running session's audio handle as the host record holds it.
struct SessionAudio {
  std::shared_ptr<AudioControl> control;
};

struct VideoJob {
  StreamParams params;
  SessionEventSender events;
  std::shared_ptr<VideoControl> control;
  SharedUdpSocket socket;
};

struct AudioJob {
  StreamParams params;
  std::optional<std::string> capture_endpoint;
  SessionEventSender events;
  SharedUdpSocket socket;
  std::shared_ptr<AudioControl> control;
  bool stream_audio = true;
};

// The bodies of the media threads (the video pipeline and the audio modules).
struct MediaThreads {
  std::function<void(VideoJob)> run_video_thread;
  std::function<void(AudioJob)> run_audio_thread;
};

}  // namespace quorblend::host
