#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/byte_order.hpp"
#include "stream_host/transport/video_tx.hpp"
#include "frame_workers.hpp"

namespace quorblend::host {
namespace {

// Four blocks of 255 data datagrams: the most the two-bit block fields can number.
constexpr std::uint64_t kMaxNumberedDataDatagrams = 4 * 255;

// A big frame's sealing is handed out in runs of this many datagrams (about 1.5 µs each). Its parity is
// shared only a whole block at a time: the parity loops run on wide vector units, which a helper just
// woken runs at a fraction of their speed for some microseconds (one block's parity cut into column
// bands measured no faster than the video thread alone), while AES sealing shares well.
constexpr std::size_t kSealTaskDatagrams = 4;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

std::uint64_t micros_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Copies bytes [at, at + out.size()) of the frame buffer — the frame header, then the frame bytes, then
// zeros — without building that buffer.
void copy_frame_bytes(std::span<std::uint8_t> out, std::uint64_t at, std::span<const std::uint8_t> header,
                      std::span<const std::uint8_t> frame) {
  std::size_t done = 0;
  if (at < header.size()) {
    const std::size_t n = std::min<std::size_t>(header.size() - at, out.size());
    std::memcpy(out.data(), header.data() + at, n);
    done = n;
  }
  const std::uint64_t frame_at = at + done - header.size();
  if (done < out.size() && frame_at < frame.size()) {
    const std::size_t n = std::min<std::size_t>(frame.size() - frame_at, out.size() - done);
    std::memcpy(out.data() + done, frame.data() + frame_at, n);
    done += n;
  }
  if (done < out.size()) std::memset(out.data() + done, 0, out.size() - done);
}

}  // namespace

FrameDatagrams::FrameDatagrams(std::size_t count, std::size_t plain_bytes)
    : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(count * (plain_bytes + kSealPrefixBytes))),
      count_(count),
      plain_bytes_(plain_bytes),
      stride_(plain_bytes + kSealPrefixBytes) {}

std::span<const std::uint8_t> FrameDatagrams::operator[](std::size_t i) const {
  const std::uint8_t* slot = storage_.get() + i * stride_;
  return sealed_ ? std::span<const std::uint8_t>(slot, stride_)
                 : std::span<const std::uint8_t>(slot + kSealPrefixBytes, plain_bytes_);
}

std::span<std::uint8_t> FrameDatagrams::plain(std::size_t i) {
  return {storage_.get() + i * stride_ + kSealPrefixBytes, plain_bytes_};
}

std::span<const std::uint8_t> FrameDatagrams::plain(std::size_t i) const {
  return {storage_.get() + i * stride_ + kSealPrefixBytes, plain_bytes_};
}

std::span<std::uint8_t> FrameDatagrams::slot(std::size_t i) { return {storage_.get() + i * stride_, stride_}; }

VideoPacketiser::VideoPacketiser() = default;
VideoPacketiser::VideoPacketiser(VideoPacketiser&&) noexcept = default;
VideoPacketiser& VideoPacketiser::operator=(VideoPacketiser&&) noexcept = default;
VideoPacketiser::~VideoPacketiser() = default;

std::expected<VideoPacketiser, MediaCryptoError> VideoPacketiser::create(const VideoStreamSettings& settings,
                                                                         std::chrono::steady_clock::time_point run_start,
                                                                         VideoSessionNotes* notes,
                                                                         const VideoTxThreads& threads) {
  VideoPacketiser p;
  p.threads_ = threads;
  const unsigned cores = std::thread::hardware_concurrency();
  p.threads_.helpers = std::min(threads.helpers, cores > 1 ? cores - 1 : 0u);
  const std::uint64_t size = std::max<std::uint64_t>(settings.packet_size, 80);
  p.datagram_size_ = size + 16;
  p.payload_size_ = size - 16;
  p.min_parity_ = settings.min_fec_packets;
  p.frame_times_ = settings.frame_times;
  if (settings.encryption_flags & 0x2) {
    auto cipher = open_video_cipher(settings.video_key);
    if (!cipher) return std::unexpected(cipher.error());
    p.cipher_.emplace(std::move(*cipher));
    for (unsigned h = 0; h < p.threads_.helpers; ++h) {
      auto helper = open_video_cipher(settings.video_key);
      if (!helper) return std::unexpected(helper.error());
      p.helper_ciphers_.push_back(std::move(*helper));
    }
  }
  p.run_start_ = run_start;
  p.notes_ = notes;
  return p;
}

const ParityMatrix& VideoPacketiser::matrix_for(std::uint32_t k, std::uint32_t m) {
  for (const CachedMatrix& c : matrices_) {
    if (c.k == k && c.m == m) return c.matrix;
  }
  CachedMatrix& slot = matrices_[next_matrix_];
  next_matrix_ = (next_matrix_ + 1) % matrices_.size();
  // The plan keeps 1 <= k and k + m <= 255, the matrix's only conditions.
  slot = CachedMatrix{k, m, *cauchy_parity_matrix(k, m)};
  return slot.matrix;
}

std::expected<PacketisedFrame, VideoTxError> VideoPacketiser::packetise(const VideoFrameInput& frame) {
  return packetise_frame(frame, false);
}

std::expected<PacketisedFrame, VideoTxError> VideoPacketiser::packetise_sealed(const VideoFrameInput& frame) {
  return packetise_frame(frame, cipher_.has_value());
}

std::expected<PacketisedFrame, VideoTxError> VideoPacketiser::packetise_frame(const VideoFrameInput& frame,
                                                                            bool seal_blocks) {
  const std::uint32_t frame_index = frame_index_;
  const std::size_t header_len = frame_times_ == 0 ? 8 : frame_times_ == 1 ? 16 : 20;
  const std::uint64_t total = header_len + frame.bytes.size();
  const std::uint64_t n = std::max<std::uint64_t>(1, ceil_div(total, payload_size_));

  if (n > kMaxNumberedDataDatagrams) {
    // The plan would send it without parity in five or more blocks, which the block byte cannot number.
    frame_index_ += 1;
    frames_too_large_ += 1;
    if (notes_ != nullptr) notes_->frames_too_large += 1;
    if (notes_ != nullptr && !notes_->frame_too_large_logged) {
      notes_->frame_too_large_logged = true;
      if (notes_->log_line) {
        notes_->log_line("vídeo: una trama de " + std::to_string(frame.bytes.size()) + " bytes necesita " +
                         std::to_string(n) +
                         " datagramas y la numeración de bloques admite 1020; se descarta y se pide una "
                         "trama clave (solo se avisa la primera vez en la sesión)");
      }
    }
    return std::unexpected(VideoTxError::FrameTooLarge);
  }

  // Frame header.
  const std::uint64_t e_us = micros_between(frame.compose_start, frame.encode_done);
  const auto latency = static_cast<std::uint16_t>(std::min<std::uint64_t>(e_us / 100, 65535));
  std::array<std::uint8_t, 20> header{};
  header[0] = header_len == 8 ? 1 : header_len == 16 ? 2 : 3;
  put_le16(header, 1, latency);
  header[3] = static_cast<std::uint8_t>(frame.kind);
  put_le16(header, 4, static_cast<std::uint16_t>(total - payload_size_ * (n - 1)));
  if (header_len >= 16) {
    put_le32(header, 8, static_cast<std::uint32_t>(micros_between(run_start_, frame.compose_start)));
    put_le16(header, 12, latency);
  }
  if (header_len == 20 && !frame.bytes.empty()) {
    // zlib's crc32 takes at most 4 GiB per call; frames are far below that.
    put_le32(header, 16, static_cast<std::uint32_t>(crc32(0L, frame.bytes.data(), static_cast<uInt>(frame.bytes.size()))));
  }
  const std::span<const std::uint8_t> frame_header(header.data(), header_len);

  const auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(frame.packetise_time - run_start_).count();
  const auto timestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(t_ms, 0)) * 90);

  FecPlan plan = plan_frame_fec(static_cast<std::uint32_t>(n), frame.fec_percent, min_parity_);
  if (!plan.fec_on) frames_without_fec_ += 1;
  std::size_t count = 0;
  for (const FecBlock& b : plan.blocks) count += b.k + b.m;

  PacketisedFrame out{FrameDatagrams(count, datagram_size_), frame_index, std::move(plan)};
  FrameDatagrams& datagrams = out.datagrams;
  const std::uint32_t last_block_bits = ((out.plan.announced_blocks - 1) & 3) << 6;

  // Where each block starts; the parity matrices are looked up here, on this thread, since the cache
  // changes. The size check above keeps a frame within four blocks, with parity or without.
  struct BlockStart {
    std::size_t slot = 0;
    std::uint16_t sequence = 0;
    std::uint32_t counter = 0;
    const ParityMatrix* matrix = nullptr;
  };
  const std::vector<FecBlock>& blocks = out.plan.blocks;
  std::array<BlockStart, 4> starts{};
  {
    std::size_t slot = 0;
    std::uint16_t sequence = sequence_;
    std::uint32_t counter = packet_counter_;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const FecBlock& block = blocks[b];
      starts[b] = BlockStart{slot, sequence, counter, block.m > 0 ? &matrix_for(block.k, block.m) : nullptr};
      slot += block.k + block.m;
      sequence = static_cast<std::uint16_t>(sequence + block.k + block.m);
      counter += block.k + block.m;
    }
    sequence_ = sequence;
    packet_counter_ = counter;
  }

  // Sealing as each block is done: one reservation for the frame keeps the nonces in send order.
  const std::uint64_t first_nonce = seal_blocks ? reserve_video_nonces(count) : 0;
  std::atomic<bool> seal_failed{false};

  // One block's datagrams: blocks touch disjoint slots, so they may be written on different threads.
  auto write_block = [&](std::size_t b, unsigned lane) {
    const FecBlock& block = blocks[b];
    const auto block_byte = static_cast<std::uint8_t>(((b & 3) << 4) | last_block_bits);
    const std::uint16_t sequence = starts[b].sequence;
    const std::uint32_t counter = starts[b].counter;
    const std::size_t first_slot = starts[b].slot;
    std::size_t slot = first_slot;
    for (std::uint32_t pos = 0; pos < block.k; ++pos, ++slot) {
      const std::uint64_t g = std::uint64_t{block.first} + pos;
      std::span<std::uint8_t> d = datagrams.plain(slot);
      d[0] = 0x90;
      d[1] = 0x00;
      put_be16(d, 2, static_cast<std::uint16_t>(sequence + pos));
      put_be32(d, 4, timestamp);
      std::memset(d.data() + 8, 0, 8);
      put_le32(d, 16, (counter + pos) * 256u);
      put_le32(d, 20, frame_index);
      d[24] = static_cast<std::uint8_t>(0x01 | (g == n - 1 ? 0x02 : 0) | (g == 0 ? 0x04 : 0));
      d[25] = 0x00;
      d[26] = 0x10;
      d[27] = block_byte;
      put_le32(d, 28, (block.k << 22) | (pos << 12) | (block.pct << 4));
      copy_frame_bytes(d.subspan(kVideoHeaderBytes), g * payload_size_, frame_header, frame.bytes);
    }
    if (block.m > 0) {
      std::array<ConstByteSpan, 255> data_shards;
      std::array<MutableByteSpan, 255> parity_shards;
      for (std::uint32_t i = 0; i < block.k; ++i) data_shards[i] = datagrams.plain(first_slot + i);
      for (std::uint32_t j = 0; j < block.m; ++j) parity_shards[j] = datagrams.plain(slot + j);
      // Equal lengths by construction and counts from the plan: encoding cannot fail here.
      (void)encode_parity_into(*starts[b].matrix, std::span(data_shards.data(), block.k),
                               std::span(parity_shards.data(), block.m));
      for (std::uint32_t j = 0; j < block.m; ++j, ++slot) {
        // Bytes 16-19 and 24-26 keep their parity: the client rebuilds those header bytes too.
        std::span<std::uint8_t> p = datagrams.plain(slot);
        p[0] = 0x90;
        p[1] = 0x00;
        put_be16(p, 2, static_cast<std::uint16_t>(sequence + block.k + j));
        put_be32(p, 4, timestamp);
        std::memset(p.data() + 8, 0, 8);
        put_le32(p, 20, frame_index);
        p[27] = block_byte;
        put_le32(p, 28, (block.k << 22) | ((block.k + j) << 12) | (block.pct << 4));
      }
    }
    if (seal_blocks) {
      // The block's datagrams are still in cache from their copy and their parity.
      VideoCipher& cipher = lane == 0 ? *cipher_ : helper_ciphers_[lane - 1];
      for (std::size_t i = first_slot; i < slot; ++i) {
        if (!cipher.seal_in_place(frame_index, datagrams.slot(i), first_nonce + i)) {
          seal_failed.store(true, std::memory_order_relaxed);
        }
      }
    }
  };
  // A frame of several blocks (a key frame, mostly) has its blocks written by the helpers too: a whole
  // block's parity is long enough to outlast a woken core's slow start on wide vectors.
  FrameWorkers* workers = blocks.size() > 1 ? workers_for(count) : nullptr;
  if (workers != nullptr) {
    workers->run(blocks.size(), [&](std::size_t b, unsigned lane) { write_block(b, lane); });
  } else {
    for (std::size_t b = 0; b < blocks.size(); ++b) write_block(b, 0);
  }
  frame_index_ += 1;
  if (seal_failed.load(std::memory_order_relaxed)) return std::unexpected(VideoTxError::SealFailed);
  if (seal_blocks) datagrams.mark_sealed();
  return out;
}

std::expected<void, VideoTxError> VideoPacketiser::seal(PacketisedFrame& frame) {
  if (!cipher_ || frame.datagrams.sealed()) return {};
  const std::size_t count = frame.datagrams.size();
  // One reservation per frame: datagram i takes first + i whichever thread seals it.
  const std::uint64_t first = reserve_video_nonces(count);
  std::atomic<bool> failed{false};
  auto seal_range = [&](VideoCipher& cipher, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (!cipher.seal_in_place(frame.frame_index, frame.datagrams.slot(i), first + i)) {
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  if (FrameWorkers* workers = workers_for(count)) {
    const std::size_t tasks = (count + kSealTaskDatagrams - 1) / kSealTaskDatagrams;
    workers->run(tasks, [&](std::size_t task, unsigned lane) {
      VideoCipher& cipher = lane == 0 ? *cipher_ : helper_ciphers_[lane - 1];
      seal_range(cipher, task * kSealTaskDatagrams, std::min(count, (task + 1) * kSealTaskDatagrams));
    });
  } else {
    seal_range(*cipher_, 0, count);
  }
  if (failed.load(std::memory_order_relaxed)) return std::unexpected(VideoTxError::SealFailed);
  frame.datagrams.mark_sealed();
  return {};
}

FrameWorkers* VideoPacketiser::workers_for(std::size_t datagrams) {
  if (threads_.helpers == 0 || datagrams < threads_.from_datagrams) return nullptr;
  if (!workers_) {
    try {
      workers_ = std::make_unique<FrameWorkers>(threads_.helpers);
    } catch (const std::system_error&) {
      // No thread to be had: every frame stays on the video thread, as on a one-core machine.
      threads_.helpers = 0;
      return nullptr;
    }
  }
  return workers_.get();
}

std::expected<PacketisedFrame, VideoTxError> packetise_video_frame(VideoPacketiser& packetiser,
                                                                   const VideoFrameInput& frame) {
  return packetiser.packetise(frame);
}

}  // namespace quorblend::host
