#pragma once
// The video packetiser: one encoded frame becomes the datagrams of the video stream. A frame header goes
// in front of the encoded bytes, the result is cut into payloads of one fixed size, the payloads are
// grouped into Reed-Solomon blocks with their parity datagrams, and a 32-byte header goes in front of
// every payload. Runs on the video thread, once per encoded frame; all counters belong to one pipeline
// run and start again with the next run.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream_host/transport/media_crypto.hpp"
#include "stream_host/transport/rs.hpp"

namespace quorblend::host {

class FrameWorkers;

inline constexpr std::size_t kVideoHeaderBytes = 32;

// The datagrams of one frame in send order (per FEC block: data, then parity), in one allocation. Every
// datagram of a frame has the same length, and every slot keeps 32 bytes of room in front of its
// datagram so that sealing needs neither a new buffer nor a copy.
class FrameDatagrams {
 public:
  FrameDatagrams() = default;
  FrameDatagrams(std::size_t count, std::size_t plain_bytes);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool sealed() const { return sealed_; }
  // Length of every datagram as it is sent (plain, or 32 bytes more once sealed).
  std::size_t datagram_bytes() const { return sealed_ ? plain_bytes_ + kSealPrefixBytes : plain_bytes_; }
  std::uint64_t total_bytes() const { return std::uint64_t{count_} * datagram_bytes(); }

  // Datagram i as it is sent.
  std::span<const std::uint8_t> operator[](std::size_t i) const;
  // Datagram i before sealing (what FEC covers and diagnostics read).
  std::span<std::uint8_t> plain(std::size_t i);
  std::span<const std::uint8_t> plain(std::size_t i) const;
  // Slot i: the 32 bytes of room followed by the plain datagram.
  std::span<std::uint8_t> slot(std::size_t i);
  void mark_sealed() { sealed_ = true; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t count_ = 0;
  std::size_t plain_bytes_ = 0;
  std::size_t stride_ = 0;
  bool sealed_ = false;
};

// What the packetiser takes from the run's stream parameters.
struct VideoStreamSettings {
  std::uint32_t packet_size = 1024;     // the client's packetSize (at least 64)
  std::uint32_t min_fec_packets = 2;    // the client's minRequiredFecPackets
  std::uint32_t frame_times = 0;        // x-qb-frame-times: 0 off, 1 times, 2 or more times and checksum
  std::uint32_t encryption_flags = 0;   // bit 0x2: seal every video datagram
  std::array<std::uint8_t, 16> video_key{};
};

// Lives for the whole session (across pipeline runs), owned by the video thread.
struct VideoSessionNotes {
  // Hands a line to the session log (the video thread sends it on as a session log event).
  std::function<void(std::string)> log_line;
  bool frame_too_large_logged = false;
  std::uint64_t frames_too_large = 0;  // over every run of the session
};

enum class VideoFrameKind : std::uint8_t {
  Other = 1,
  Key = 2,
  InvalidationAnswer = 5,  // a non-key frame answering a reference-frame invalidation applied to the encoder
};

struct VideoFrameInput {
  std::span<const std::uint8_t> bytes;  // the encoded frame as the encoder returned it
  VideoFrameKind kind = VideoFrameKind::Other;
  std::chrono::steady_clock::time_point compose_start;   // just before the compositor drew the frame
  std::chrono::steady_clock::time_point encode_done;     // when the encode call returned
  std::chrono::steady_clock::time_point packetise_time;  // now
  std::uint32_t fec_percent = 20;                        // the loss-recovery FEC percentage, 5..60
};

// How a big frame's sealing is shared with helper threads beside the video thread (its parity stays on
// the video thread). The defaults suit the sender; tests and benchmarks pick either path.
struct VideoTxThreads {
  // Helper threads started with the first frame that needs them (never for a stream of small frames),
  // at most one fewer than the machine has cores; 0 keeps every frame on the calling thread.
  unsigned helpers = 3;
  // Frames of fewer datagrams stay on the calling thread: at a real frame rate the helpers wake from a
  // sleep, and below a few hundred datagrams (a 100 KB frame: about 15 % less wall time for twice the
  // CPU) that wake-up costs more than it saves. Key frames and big 4K frames are where they pay.
  std::size_t from_datagrams = 384;
};

struct PacketisedFrame {
  FrameDatagrams datagrams;
  std::uint32_t frame_index = 0;
  FecPlan plan;
};

enum class VideoTxError {
  // Without parity a frame is cut into blocks of 255 data datagrams and the block byte numbers at most
  // four blocks: a frame of more than 1020 data datagrams cannot be numbered correctly. It is dropped
  // (the frame index is used up, nothing is sent) and the caller asks the encoder for a keyframe.
  FrameTooLarge,
  SealFailed,  // ends the run with kSealFailureText
};

class VideoPacketiser {
 public:
  // Fails only when the cipher cannot be set up.
  static std::expected<VideoPacketiser, MediaCryptoError> create(const VideoStreamSettings& settings,
                                                                std::chrono::steady_clock::time_point run_start,
                                                                VideoSessionNotes* notes,
                                                                const VideoTxThreads& threads = {});
  VideoPacketiser(VideoPacketiser&&) noexcept;
  VideoPacketiser& operator=(VideoPacketiser&&) noexcept;
  ~VideoPacketiser();

  std::uint64_t datagram_size() const { return datagram_size_; }
  std::uint64_t payload_size() const { return payload_size_; }
  bool encrypts() const { return cipher_.has_value(); }
  std::uint16_t sequence() const { return sequence_; }
  std::uint32_t packet_counter() const { return packet_counter_; }
  std::uint32_t frame_index() const { return frame_index_; }
  // Frames of this run sent without parity because they needed five or more blocks with it.
  std::uint64_t frames_without_fec() const { return frames_without_fec_; }
  // Frames of this run dropped as FrameTooLarge.
  std::uint64_t frames_too_large() const { return frames_too_large_; }

  // The frame's plain datagrams; the run's counters advance past them. Headers, payloads and parity are
  // written straight into the frame's slots.
  std::expected<PacketisedFrame, VideoTxError> packetise(const VideoFrameInput& frame);

  // Seals every datagram of the frame in place when the stream is encrypted (nonces numbered in send
  // order, a big frame's datagrams sealed by the helpers too); does nothing otherwise.
  std::expected<void, VideoTxError> seal(PacketisedFrame& frame);

  // packetise and seal in one pass: each FEC block is sealed as soon as its parity is done, while its
  // datagrams are still in cache; the same bytes and nonces as the two calls. Plain datagrams when the
  // stream is not encrypted. For frames whose plain datagrams nobody needs to see.
  std::expected<PacketisedFrame, VideoTxError> packetise_sealed(const VideoFrameInput& frame);

 private:
  VideoPacketiser();
  std::expected<PacketisedFrame, VideoTxError> packetise_frame(const VideoFrameInput& frame, bool seal_blocks);
  const ParityMatrix& matrix_for(std::uint32_t k, std::uint32_t m);
  FrameWorkers* workers_for(std::size_t datagrams);

  std::uint64_t datagram_size_ = 0;
  std::uint64_t payload_size_ = 0;
  std::uint32_t min_parity_ = 2;
  std::uint32_t frame_times_ = 0;
  std::optional<VideoCipher> cipher_;
  // One more cipher per helper, keyed alike: a GCM context holds one message at a time.
  std::vector<VideoCipher> helper_ciphers_;
  VideoTxThreads threads_;
  std::unique_ptr<FrameWorkers> workers_;
  std::uint16_t sequence_ = 0;
  std::uint32_t packet_counter_ = 0;
  std::uint32_t frame_index_ = 1;
  std::chrono::steady_clock::time_point run_start_;
  VideoSessionNotes* notes_ = nullptr;
  std::uint64_t frames_without_fec_ = 0;
  std::uint64_t frames_too_large_ = 0;
  // Consecutive frames mostly share their block shapes; building a Cauchy matrix per block is a visible
  // share of the parity time for big blocks.
  struct CachedMatrix {
    std::uint32_t k = 0, m = 0;
    ParityMatrix matrix;
  };
  std::array<CachedMatrix, 4> matrices_{};
  std::size_t next_matrix_ = 0;
};

std::expected<PacketisedFrame, VideoTxError> packetise_video_frame(VideoPacketiser& packetiser,
                                                                   const VideoFrameInput& frame);

}  // namespace quorblend::host
