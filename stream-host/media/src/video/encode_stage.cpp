#include "stream_host/media/encode_stage.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/threads.hpp"
#include "core/stream_priority.hpp"
#include "stream_host/media/video_thread.hpp"
#include "stream_host/transport/rs.hpp"

namespace quorblend::host {

EncodeStage::EncodeStage(VideoPacketiser& packetiser, VideoBatchChannel::Sender& batches, Inspect inspect,
                         NeedsPlain needs_plain)
    : packetiser_(packetiser), batches_(batches), inspect_(std::move(inspect)), needs_plain_(std::move(needs_plain)) {
  thread_ = std::thread([this] {
    platform::set_current_thread_name("quorblend-video-codif");
    // The encoder is the frame's long step: it gets the video thread's priority and multimedia task.
    (void)raise_stream_thread_priority(StreamKind::Video);
    run();
  });
}

EncodeStage::~EncodeStage() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool EncodeStage::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool EncodeStage::start(Frame frame) {
  {
    std::lock_guard lock(mutex_);
    // One frame in flight: its encoder and the packetiser are the stage's until its outcome is taken.
    if (in_flight_) return false;
    next_ = std::move(frame);
    in_flight_ = true;
  }
  changed_.notify_all();
  return true;
}

std::optional<EncodeStage::Outcome> EncodeStage::take(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!in_flight_) return std::nullopt;
  if (!changed_.wait_for(lock, timeout, [this] { return done_.has_value(); })) return std::nullopt;
  in_flight_ = false;
  return std::exchange(done_, std::nullopt);
}

void EncodeStage::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return quit_ || next_.has_value(); });
    // A frame handed over is encoded and sent even when the run is ending: it was started.
    if (!next_) return;
    const Frame frame = std::move(*next_);
    next_.reset();
    lock.unlock();
    Outcome outcome;
    try {
      outcome = run_frame(frame, packetiser_, batches_, inspect_, needs_plain_);
    } catch (...) {
      // Nothing above this thread would catch it: the frame's outcome carries it to the video thread,
      // which ends the run as a throw of its own would.
      outcome = Outcome{};
      outcome.result = Result::Threw;
      outcome.thrown = panic_payload_text(std::current_exception());
    }
    lock.lock();
    done_ = std::move(outcome);
    changed_.notify_all();
  }
}

EncodeStage::Outcome EncodeStage::run_frame(const Frame& frame, VideoPacketiser& packetiser,
                                            VideoBatchChannel::Sender& batches, const Inspect& inspect,
                                            const NeedsPlain& needs_plain) {
  Outcome o;
  o.encode_start = Clock::now();
  auto encoded = frame.encoder->encode(frame.input_index, frame.request);
  o.encode_done = Clock::now();
  if (!encoded) {
    o.result = encoded.error().kind == encode::EncodeErrorKind::Busy ? Result::Busy : Result::EncodeFailed;
    o.error = encoded.error();
    return o;
  }
  o.frame_type = encoded->frame_type;
  // The packet headers' frame type: what the loss recovery reports for this frame.
  o.kind = encoded->frame_type == encode::FrameType::Key ? VideoFrameKind::Key
           : frame.invalidation_applied                   ? VideoFrameKind::InvalidationAnswer
                                                          : VideoFrameKind::Other;
  o.encoded_bytes = encoded->data.size();
  VideoFrameInput in;
  in.bytes = encoded->data;
  in.kind = o.kind;
  in.compose_start = frame.compose_start;
  in.encode_done = o.encode_done;
  in.packetise_time = Clock::now();
  in.fec_percent = frame.fec_percent;
  if (o.kind == VideoFrameKind::Key && frame.key_fec_percent != frame.fec_percent) {
    // The frame header is at most 20 bytes; the block count depends on the datagram count alone.
    const std::uint64_t n = (encoded->data.size() + 20 + packetiser.payload_size() - 1) / packetiser.payload_size();
    if (plan_frame_fec(static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFF)), frame.key_fec_percent, 0).fec_on) {
      in.fec_percent = frame.key_fec_percent;
    }
  }
  const bool plain = needs_plain && needs_plain(frame);
  auto packets = plain ? packetiser.packetise(in) : packetiser.packetise_sealed(in);
  if (!packets) {
    o.result = packets.error() == VideoTxError::FrameTooLarge ? Result::TooLarge : Result::SealFailed;
    if (inspect) inspect(frame, o.kind, encoded->data, nullptr);
    return o;
  }
  o.frame_index = packets->frame_index;
  if (inspect) inspect(frame, o.kind, encoded->data, &*packets);
  o.packetised = Clock::now();
  if (!packetiser.seal(*packets)) {
    o.result = Result::SealFailed;
    return o;
  }
  o.wire_bytes = packets->datagrams.total_bytes();
  // Blocks while two batches wait for the sender; a sender that has ended drops it.
  batches.send(VideoBatch{std::move(packets->datagrams), frame.pacing_window, frame.destination, frame.capture_time});
  o.handed = Clock::now();
  return o;
}

}  // namespace quorblend::host
