// Loss recovery of one video run: the repair (FEC) share, keyframes on request (spaced by what a
// repeated request can be late by, at most 200 ms), and reference-frame invalidation for the frames
// the client lost.
//
// The frame loop calls, once per iteration: `update_repair_percent` before its bit-rate step,
// `decide_keyframe` and `apply_invalidation` after it, and `report_invalidation_outcome` once the
// frame is encoded. All of it runs on the video thread; the requests themselves are written by the
// control-stream receiver into the `VideoControl` under its locks and atomics.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "stream_encode/video_encoder.hpp"
#include "stream_host/media/repair_share.hpp"
#include "stream_host/stream/media_control.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace quorblend::host {

// Decided when the encoder is opened: how a reported loss is repaired in this run.
enum class RepairMode : std::uint8_t { ReferenceInvalidation, IntraRefresh, Keyframe };

class LossRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  using LogLine = std::function<void(std::string)>;

  LossRecovery(VideoControl& video, RepairMode mode, LogLine log, Clock::time_point run_start);

  // The repair share: the client's request limited to 5..60 (a change of the request is logged), raised
  // above it by the loss reports the control stream counted since the last call (`RepairShare`; each
  // change of the share is logged). The shares in force are published in the `VideoControl`.
  void update_repair_percent(Clock::time_point now);
  std::uint32_t repair_percent() const { return share_.percent(); }
  std::uint32_t key_repair_percent() const { return share_.key_percent(); }

  // Whether this iteration's frame must be a keyframe. The first frames of the run are keyframes until
  // one has gone out; a request is held back while the last keyframe is younger than the spacing: the
  // control stream's round trip and 60 ms (what a request for the same loss can be late by), at most
  // 200 ms, and 200 ms while no round trip has been measured.
  bool decide_keyframe(Clock::time_point now);
  Clock::duration keyframe_spacing() const;

  // Takes the client's pending loss report. `next_frame_index` is the index the next frame will carry
  // (the packetiser's), so the invalidation always reaches the last frame already sent.
  void apply_invalidation(encode::VideoEncoder& encoder, std::uint32_t next_frame_index);

  bool keyframe_now() const { return keyframe_now_; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> invalidated() const { return invalidated_; }

  // After the encode call: the frame type of the packet headers, with the outcome line of an applied
  // invalidation.
  VideoFrameKind report_invalidation_outcome(encode::FrameType returned);

  // The encode call answered busy and the iteration is retried: the iteration's decisions go back.
  void put_back();

  // A frame was handed to the sender.
  void handed_off(bool keyframe, Clock::time_point now);

  std::uint64_t frames_handed_off() const { return frames_handed_off_; }
  // Keyframe requests held back by the 200 ms rule since the last reading; reading resets it.
  std::uint64_t take_deferred_requests() { return std::exchange(deferred_requests_, 0); }

 private:
  VideoControl& video_;
  RepairMode mode_;
  LogLine log_;
  RepairShare share_;
  std::uint64_t reports_seen_ = 0;
  bool keyframe_now_ = true;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> invalidated_;
  // The range as the client reported it (first, last), kept to merge back on busy.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> taken_;
  std::optional<Clock::time_point> last_keyframe_at_;
  std::uint64_t deferred_requests_ = 0;
  std::uint64_t frames_handed_off_ = 0;
};

// The repair mode the opening decided on, from what the client keeps and what the encoder can do.
RepairMode choose_repair_mode(std::uint32_t client_max_ref_frames, bool encoder_can_invalidate, bool intra_refresh_on);

}  // namespace quorblend::host
