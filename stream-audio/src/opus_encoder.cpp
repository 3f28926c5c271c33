/*
 * Encodes fixed-length frames of 48 kHz 16-bit PCM into Opus packets. open_opus_encoder checks the
 * format, creates a plain encoder for one or two channels or a multistream one for six or eight,
 * and applies the settings before handing the object out. Every later call picks the libopus
 * function by which of the two encoders is set. Library failures come back as Encoder errors with
 * the libopus code, unsupported arguments as UnsupportedFormat.
 */
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include "stream_audio/opus_encoder.hpp"

namespace quorblend::audio {
namespace {

struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
  void operator()(OpusMSEncoder* e) const { opus_multistream_encoder_destroy(e); }
};

}  // namespace

// In an opened encoder exactly one of the two pointers is set. The other methods test multi and
// otherwise use plain without a check.
struct OpusStreamEncoder::Impl {
  std::unique_ptr<OpusEncoder, EncoderFree> plain;
  std::unique_ptr<OpusMSEncoder, EncoderFree> multi;
};

OpusStreamEncoder::OpusStreamEncoder(std::unique_ptr<Impl> impl, std::uint32_t channels,
                                     std::uint64_t frame_samples, std::uint32_t bitrate)
    : impl_(std::move(impl)), channels_(channels), frame_samples_(frame_samples), bitrate_(bitrate) {}
OpusStreamEncoder::OpusStreamEncoder(OpusStreamEncoder&&) noexcept = default;
OpusStreamEncoder& OpusStreamEncoder::operator=(OpusStreamEncoder&&) noexcept = default;
OpusStreamEncoder::~OpusStreamEncoder() = default;

bool OpusStreamEncoder::multistream() const { return impl_->multi != nullptr; }

// The pointer's real type depends on multistream(): OpusMSEncoder when true, OpusEncoder when
// false. It stays owned by this object.
void* OpusStreamEncoder::native_handle() const {
  return impl_->multi ? static_cast<void*>(impl_->multi.get()) : static_cast<void*>(impl_->plain.get());
}

// Streams plus coupled streams must equal the channel count, since a coupled stream carries two
// channels: 4 + 2 = 6 and 5 + 3 = 8. The mapping keeps the input's channel order. For mono and
// stereo it is empty, and open_opus_encoder doesn't ask for a layout then.
OpusLayout opus_layout_for(std::uint32_t channels) {
  switch (channels) {
    case 6: return {4, 2, {0, 1, 2, 3, 4, 5}};
    case 8: return {5, 3, {0, 1, 2, 3, 4, 5, 6, 7}};
    default: return {1, channels == 2 ? 1 : 0, {}};
  }
}

std::expected<void, AudioError> OpusStreamEncoder::set_option(int request, std::int32_t value) {
  // The OPUS_SET_* requests take one opus_int32.
  const int rc = impl_->multi ? opus_multistream_encoder_ctl(impl_->multi.get(), request, static_cast<opus_int32>(value))
                              : opus_encoder_ctl(impl_->plain.get(), request, static_cast<opus_int32>(value));
  if (rc != OPUS_OK) return std::unexpected(AudioError{AudioErrorKind::Encoder, rc});
  return {};
}

std::expected<OpusStreamEncoder, AudioError> open_opus_encoder(std::uint32_t channels, std::uint32_t packet_ms,
                                                               std::uint32_t bitrate) {
  // Only these packet lengths are accepted, and the check comes before any libopus object is made.
  if ((channels != 1 && channels != 2 && channels != 6 && channels != 8) ||
      (packet_ms != 5 && packet_ms != 10 && packet_ms != 20)) {
    return std::unexpected(AudioError{AudioErrorKind::UnsupportedFormat, 0});
  }
  auto impl = std::make_unique<OpusStreamEncoder::Impl>();
  int error = OPUS_OK;
  if (channels <= 2) {
    impl->plain.reset(opus_encoder_create(48000, static_cast<int>(channels), OPUS_APPLICATION_RESTRICTED_LOWDELAY,
                                          &error));
    if (!impl->plain || error != OPUS_OK) return std::unexpected(AudioError{AudioErrorKind::Encoder, error});
  } else {
    const OpusLayout layout = opus_layout_for(channels);
    impl->multi.reset(opus_multistream_encoder_create(48000, static_cast<int>(channels), layout.streams,
                                                      layout.coupled_streams, layout.mapping.data(),
                                                      OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
    if (!impl->multi || error != OPUS_OK) return std::unexpected(AudioError{AudioErrorKind::Encoder, error});
  }
  // 48 samples per millisecond and channel: packets of 5, 10 and 20 ms hold 240, 480 and 960.
  // Wrapping the encoder before the settings are applied means an early return below frees it.
  OpusStreamEncoder encoder(std::move(impl), channels, std::uint64_t{packet_ms} * 48, bitrate);
  const std::pair<int, std::int32_t> controls[] = {
      {OPUS_SET_BITRATE_REQUEST, static_cast<std::int32_t>(bitrate)},
      {OPUS_SET_VBR_REQUEST, 0},
      {OPUS_SET_BANDWIDTH_REQUEST, OPUS_BANDWIDTH_FULLBAND},
      {OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_MUSIC},
      {OPUS_SET_COMPLEXITY_REQUEST, 10},
      {OPUS_SET_INBAND_FEC_REQUEST, 0},
      {OPUS_SET_PACKET_LOSS_PERC_REQUEST, 0},
  };
  for (const auto& [request, value] : controls) {
    if (auto done = encoder.set_option(request, value); !done) return std::unexpected(done.error());
  }
  return encoder;
}

std::expected<std::size_t, AudioError> OpusStreamEncoder::encode(std::span<const std::int16_t> pcm,
                                                                 std::vector<std::uint8_t>& out) {
  // pcm has to be exactly one packet, interleaved: 10 ms of stereo is 480 × 2 = 960 values.
  // Buffering up to that amount is the caller's job.
  if (pcm.size() != frame_samples_ * channels_) {
    return std::unexpected(AudioError{AudioErrorKind::UnsupportedFormat, 0});
  }
  // libopus writes straight into out, so it is first grown to the largest packet and then cut to
  // the bytes written. On failure it is left empty. Earlier contents are overwritten, not appended
  // to.
  out.resize(kOpusMaxPacketBytes);
  const int frame = static_cast<int>(frame_samples_);
  const int n = impl_->multi ? opus_multistream_encode(impl_->multi.get(), pcm.data(), frame, out.data(),
                                                       static_cast<opus_int32>(kOpusMaxPacketBytes))
                             : opus_encode(impl_->plain.get(), pcm.data(), frame, out.data(),
                                           static_cast<opus_int32>(kOpusMaxPacketBytes));
  if (n < 0) {
    out.clear();
    return std::unexpected(AudioError{AudioErrorKind::Encoder, n});
  }
  out.resize(static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

}  // namespace quorblend::audio
