#pragma once
// The frame loop's second stage: encode, packetise with FEC, seal and hand the batch to the paced
// sender, on a thread of its own ("quorblend-video-codif"), while the video thread waits for the next
// tick and composes the next frame into the compositor's other target. One frame is in flight at most.
//
// From `start` until its outcome is taken, the frame's encoder, the packetiser and the `inspect` hook
// belong to the stage; the video thread touches them only while nothing is in flight. So no encoder
// call of the video thread (a bit-rate change, an invalidation, a reopening, a fall-back) ever runs
// beside an encode, and the packetiser's frame index the video thread reads is the one the next frame
// will carry.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "stream_encode/video_encoder.hpp"
#include "stream_host/transport/video_sender.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace quorblend::host {

class EncodeStage {
 public:
  using Clock = std::chrono::steady_clock;

  // One composed frame, as the video thread hands it over.
  struct Frame {
    encode::VideoEncoder* encoder = nullptr;
    unsigned input_index = 0;              // the encoder input the compositor's target is bound to
    encode::EncodeRequest request;         // timestamp: the frame index the frame will carry
    bool invalidation_applied = false;     // the encoder was told to stop predicting from lost frames
    bool first = false;                    // no frame of the run has gone out yet
    std::uint32_t fec_percent = 20;
    // The repair share of a key frame, unless at it the frame would need five or more blocks and go
    // without parity (then `fec_percent`).
    std::uint32_t key_fec_percent = 20;
    std::chrono::nanoseconds pacing_window{0};
    UdpEndpoint destination;
    std::int64_t capture_time = 0;         // the batch's; 0 for the host's own picture
    Clock::time_point compose_start, compose_done;
  };

  enum class Result : std::uint8_t {
    Sent,          // handed to the sender
    Busy,          // the encoder gave no frame back from this call
    EncodeFailed,  // any other encode error (`error`)
    TooLarge,      // encoded, but too large for the packetiser: dropped, its frame index used up
    SealFailed,    // the cipher failed: the run ends
    Threw,         // the encoder, the packetiser or the hook threw (`thrown`): the run ends
  };

  struct Outcome {
    Result result = Result::Sent;
    encode::EncodeError error;                                 // Busy, EncodeFailed
    std::string thrown;                                        // Threw: the text of what was thrown
    encode::FrameType frame_type = encode::FrameType::Other;   // once encoded
    VideoFrameKind kind = VideoFrameKind::Other;               // once encoded
    std::uint32_t frame_index = 0;                             // Sent
    std::size_t encoded_bytes = 0;                             // once encoded
    std::uint64_t wire_bytes = 0;                              // Sent
    Clock::time_point encode_start, encode_done, packetised, handed;
  };

  // Runs on the stage once the frame is packetised (none when the frame was too large): the first
  // frame's figures and the dumps. The datagrams are plain when NeedsPlain said so for this frame, else
  // already sealed (`datagrams.sealed()`): a frame nobody looks into is packetised and sealed in one
  // pass.
  using Inspect =
      std::function<void(const Frame&, VideoFrameKind, std::span<const std::uint8_t> encoded, const PacketisedFrame*)>;
  // Whether Inspect reads this frame's plain datagrams; none given: never.
  using NeedsPlain = std::function<bool(const Frame&)>;

  EncodeStage(VideoPacketiser& packetiser, VideoBatchChannel::Sender& batches, Inspect inspect,
              NeedsPlain needs_plain = {});
  // Lets a frame in flight end (its outcome is dropped), then ends the thread.
  ~EncodeStage();
  EncodeStage(const EncodeStage&) = delete;
  EncodeStage& operator=(const EncodeStage&) = delete;

  // A frame was started and its outcome is not taken yet.
  bool in_flight() const;
  // Starts a frame. False, with the frame in flight left as it was, when one is still in flight.
  [[nodiscard]] bool start(Frame frame);
  // The outcome of the frame in flight once it is done, waiting at most `timeout` for it; none while it
  // still runs or when nothing is in flight.
  std::optional<Outcome> take(std::chrono::nanoseconds timeout);

  // The stage's work for one frame, on the calling thread (the stage thread runs it too).
  static Outcome run_frame(const Frame& frame, VideoPacketiser& packetiser, VideoBatchChannel::Sender& batches,
                           const Inspect& inspect, const NeedsPlain& needs_plain = {});

 private:
  void run();

  VideoPacketiser& packetiser_;
  VideoBatchChannel::Sender& batches_;
  Inspect inspect_;
  NeedsPlain needs_plain_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Frame> next_;
  std::optional<Outcome> done_;
  bool in_flight_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace quorblend::host
