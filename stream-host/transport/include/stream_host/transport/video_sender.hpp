#pragma once
// The paced video sender: the thread "quorblend-video-envio" of one pipeline run. It takes one batch of
// datagrams per frame from a channel of two, sends small batches at once and spreads large ones in
// chunks of 8 over min(half a frame interval, the batch's time at 200 Mbit/s), and keeps the send and
// image-age figures of the stream diagnostics and the session's report.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <thread>

#include "core/bounded_channel.hpp"
#include "stream_host/transport/media_socket.hpp"
#include "stream_host/transport/media_timing.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace quorblend::host {

inline constexpr std::size_t kVideoBatchQueue = 2;
inline constexpr std::size_t kSmallBatchDatagrams = 24;
inline constexpr std::size_t kChunkDatagrams = 8;
inline constexpr std::uint64_t kPacingFloorBitsPerSecond = 200'000'000;

struct VideoBatch {
  FrameDatagrams datagrams;         // in send order, sealed when the stream is encrypted
  std::chrono::nanoseconds window;  // half the current frame interval
  UdpEndpoint destination;          // the client's video address when the frame was packetised
  std::int64_t capture_time = 0;    // performance-counter value of the capture; 0 when none
};

// Half of the frame interval 1,000,000 / max(fps, 1) µs (whole microseconds): 8,333 µs at 60 fps,
// 4,166.5 µs at 120 fps.
std::chrono::nanoseconds pacing_window_for_fps(std::uint32_t fps);

using VideoBatchChannel = BoundedChannel<VideoBatch>;

// Read and reset (swapped with 0) by the stream diagnostics.
struct SenderStats {
  std::atomic<std::uint64_t> age_sum_us{0};
  std::atomic<std::uint32_t> max_send_us{0};
  std::atomic<std::uint32_t> age_count{0};
  std::atomic<std::uint32_t> max_age_us{0};
};

// The sender's counters in the session's video record: the period fields and the dropped count are
// swapped with 0 by the session's report, the totals are only read.
struct VideoSendCounters {
  std::atomic<std::uint32_t> period_batches{0};
  std::atomic<std::uint64_t> period_bytes{0};
  std::atomic<std::uint32_t> period_max_send_us{0};
  std::atomic<std::uint64_t> total_batches{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> dropped{0};
};

struct VideoSenderSetup {
  VideoBatchChannel::Receiver batches;
  std::shared_ptr<const MediaSockets> sockets;
  std::shared_ptr<SenderStats> stats;
  std::shared_ptr<VideoSendCounters> counters;
  // Null: the system clock with this thread's own wait timer.
  std::unique_ptr<PacingClock> clock;
};

// The thread body: runs until every sender of the channel is gone and the queue is empty (batches still
// queued then are sent first). Reports nothing.
void run_video_sender(VideoSenderSetup setup);

enum class SenderStartError { ThreadCreation };

// Starts run_video_sender on a new thread named "quorblend-video-envio".
std::expected<std::thread, SenderStartError> start_video_sender(VideoSenderSetup setup);

}  // namespace quorblend::host
