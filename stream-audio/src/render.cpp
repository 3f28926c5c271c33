/*
 * Plays 16-bit mono sound on a render endpoint, and uses that to feed a phone's microphone into a
 * virtual cable. A microphone record is checked, opens the decoder and the cable's render end when
 * needed, has its sequence number compared with the last one, and is then decoded and written to
 * the stream. PhoneMicState holds all of this between calls, and is empty while the microphone is
 * closed. Writing never waits: frames that don't fit in the endpoint's buffer are dropped.
 */
#include <opus/opus.h>

#include <algorithm>
#include <cstring>

#include "audio_os.hpp"
#include "stream_audio/cable.hpp"
#include "stream_audio/render.hpp"
#include "platform/log.hpp"

namespace quorblend::audio {

RenderStream::RenderStream() = default;
RenderStream::RenderStream(RenderStream&&) noexcept = default;
RenderStream& RenderStream::operator=(RenderStream&&) noexcept = default;
RenderStream::~RenderStream() {
  if (os_) os_->stop();
}

std::expected<RenderStream, AudioError> open_mono_render_stream(std::string_view id) {
  auto os = os::open_render(id, os::RenderMode::MonoFloat48k);
  if (!os) return std::unexpected(os.error());
  if (auto started = (*os)->start(); !started) return std::unexpected(started.error());
  RenderStream s;
  // At least 1, because write_render_frames divides by it.
  s.channels_ = std::max<std::uint32_t>(1, (*os)->format().channels);
  s.buffer_frames_ = (*os)->buffer_frames();
  s.os_ = std::move(*os);
  return s;
}

// Returns the number of frames written, which may be fewer than given, or 0 when the buffer is
// full. The caller has to deal with the rest; nothing is kept here.
std::expected<std::size_t, AudioError> write_render_frames(RenderStream& s, std::span<const std::int16_t> samples) {
  if (samples.empty() || !s.os_) return 0;
  const auto padding = s.os_->padding();
  if (!padding) return 0;
  // Padding is what is still waiting to be played. With 4800 buffer frames and 4320 waiting there
  // is room for 480. The comparison keeps the unsigned subtraction from wrapping.
  const std::size_t room = s.buffer_frames_ > *padding ? s.buffer_frames_ - *padding : 0;
  const std::size_t n = std::min(samples.size() / s.channels_, room);
  if (n == 0) return 0;
  const auto buffer = s.os_->get_buffer(static_cast<std::uint32_t>(n));
  if (!buffer) return std::unexpected(audio_error_from_hresult(buffer.error()));
  const std::size_t count = std::min(samples.size(), n * s.channels_);
  for (std::size_t i = 0; i < count; ++i) {
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0. The floats are
    // copied bytewise because the device buffer is a byte pointer.
    const float f = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    std::memcpy(*buffer + i * sizeof(float), &f, sizeof f);
  }
  if (auto released = s.os_->release_buffer(static_cast<std::uint32_t>(n)); !released) {
    return std::unexpected(audio_error_from_hresult(released.error()));
  }
  return n;
}

// ---- phone microphone ----

struct PhoneMicState::Open {
  struct DecoderFree {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
  };
  std::unique_ptr<OpusDecoder, DecoderFree> decoder;
  // 960 mono samples are 20 ms at 48 kHz, the longest packet the decode calls below accept.
  std::vector<std::int16_t> samples = std::vector<std::int16_t>(960, 0);
  std::string device_name;
  bool have_sequence = false;
  std::uint32_t last_sequence = 0;
  std::chrono::steady_clock::time_point last_record_time;
  RenderStream output;
  std::uint64_t lost_frames = 0;
  std::uint64_t late_frames = 0;
};

PhoneMicState::PhoneMicState() = default;
PhoneMicState::PhoneMicState(PhoneMicState&&) noexcept = default;
PhoneMicState& PhoneMicState::operator=(PhoneMicState&&) noexcept = default;
PhoneMicState::~PhoneMicState() = default;

std::uint64_t PhoneMicState::lost_frames() const { return open_ ? open_->lost_frames : 0; }
std::uint64_t PhoneMicState::late_frames() const { return open_ ? open_->late_frames : 0; }
const std::string& PhoneMicState::device_name() const {
  static const std::string none;
  return open_ ? open_->device_name : none;
}
std::optional<std::chrono::steady_clock::time_point> PhoneMicState::last_record_time() const {
  if (!open_) return std::nullopt;
  return open_->last_record_time;
}

void close_phone_mic(PhoneMicState& state) { state.open_.reset(); }

namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// Returns true when the record is a microphone one, even if it is malformed and dropped, and false
// when the caller should treat it as something else. The head holds 'R' at byte 0, the sequence at
// 33 to 36, flags at 39 and the Opus length at 41 and 42, numbers in little-endian order.
bool handle_phone_mic_packet(std::span<const std::uint8_t> record, PhoneMicState& state) {
  if (record.empty() || record[0] != 'R') return false;
  if (record.size() < kMicRecordHeadBytes) return true;
  const std::size_t opus_len = static_cast<std::size_t>(record[41]) | static_cast<std::size_t>(record[42]) << 8;
  // Must come before the payload is copied, since the length is read from the record itself and
  // could point past its end.
  if (opus_len > kMicMaxOpusBytes || record.size() < kMicRecordHeadBytes + opus_len) return true;
  const std::uint32_t sequence = le32(record, 33);
  const std::uint8_t flags = record[39];
  const std::vector<std::uint8_t> packet(record.begin() + kMicRecordHeadBytes,
                                         record.begin() + static_cast<std::ptrdiff_t>(kMicRecordHeadBytes + opus_len));

  // Flag bit 0 asks for a fresh start. Any other record also opens the microphone if it is closed,
  // so a lost first packet doesn't keep it silent.
  if ((flags & 0x1) || !state.open_) {
    auto opened = std::make_unique<PhoneMicState::Open>();
    bool ok = false;
    if (const auto cable = find_virtual_audio_cable()) {
      int error = 0;
      opened->decoder.reset(opus_decoder_create(48000, 1, &error));
      if (opened->decoder && error == OPUS_OK) {
        if (auto stream = open_mono_render_stream(cable->render.id)) {
          opened->output = std::move(*stream);
          // The user picks the capture end in other programs, so its name is reported although the
          // sound goes to the render end.
          opened->device_name = cable->capture.name;
          ok = true;
        }
      }
    }
    // The old state goes even when opening failed, so a failed restart leaves the microphone
    // closed and the next valid record tries again.
    state.open_.reset();
    if (!ok) {
      platform::log_message(kNoCableHint);
      return true;
    }
    opened->last_record_time = std::chrono::steady_clock::now();
    state.open_ = std::move(opened);
    platform::log_message("micrófono del móvil: abierto; se oye en el PC como «" + state.open_->device_name + "»");
  }

  PhoneMicState::Open& m = *state.open_;
  m.last_record_time = std::chrono::steady_clock::now();
  bool play = true;
  if (m.have_sequence) {
    // A sequence at or behind the last one is a repeated or overtaken packet, not a wrap-around gap: it
    // counts as late and is not played, so nothing is concealed or played twice.
    const std::int32_t gap = static_cast<std::int32_t>(sequence - m.last_sequence);
    if (gap <= 0) {
      m.late_frames++;
      play = false;
    } else {
      m.lost_frames += static_cast<std::uint32_t>(gap) - 1;
      // A gap of 4 means 3 lost frames, each filled by a decoder call without data, which makes up
      // 20 ms of sound. Longer gaps are filled with 3 at most: a gap of 10 counts 9 lost but adds
      // only 60 ms.
      for (int i = 0; i < std::min(gap - 1, 3); ++i) {
        if (opus_decode(m.decoder.get(), nullptr, 0, m.samples.data(), 960, 0) >= 0) {
          (void)write_render_frames(m.output, m.samples);
        }
      }
      m.last_sequence = sequence;
    }
  } else {
    m.have_sequence = true;
    m.last_sequence = sequence;
  }

  if (play) {
    // An empty payload is passed as null, which libopus treats as a lost packet and conceals.
    const int decoded = opus_decode(m.decoder.get(), packet.empty() ? nullptr : packet.data(),
                                    static_cast<opus_int32>(packet.size()), m.samples.data(), 960, 0);
    if (decoded >= 0) {
      const auto written = write_render_frames(
          m.output, std::span<const std::int16_t>(m.samples.data(), static_cast<std::size_t>(decoded)));
      // late_frames also counts decoded frames of which nothing could be written, besides the
      // packets that came out of order.
      if (written && *written == 0) m.late_frames++;
    }
  }

  // Flag bit 1 ends the session after this record's own sound has been played. The counters are
  // logged first, because closing destroys the state that m refers to.
  if (flags & 0x2) {
    platform::log_message("micrófono del móvil: cerrado (" + std::to_string(m.lost_frames) + " tramas perdidas, " +
                    std::to_string(m.late_frames) + " descartadas por retraso)");
    close_phone_mic(state);
  }
  return true;
}

}  // namespace quorblend::audio
