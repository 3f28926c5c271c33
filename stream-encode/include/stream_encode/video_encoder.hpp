#pragma once
// The one video encoder interface. NVENC, AMF and Media Foundation (hardware or software) sit behind
// `VideoEncoder`; on the simulated PC the software transform is FFmpeg's libavcodec. Encoders are made
// only by `open_encoder_backend` (encoder_choice.hpp). An encoder object is used by one thread at a
// time (a session's video thread, or the probe job on the blocking pool): no two of its operations
// ever run at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream_encode/gpu.hpp"

namespace quorblend::encode {

enum class Codec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

// "H264", "Hevc", "Av1": the names error texts use.
std::string_view codec_name(Codec codec);

enum class BackendKind : std::uint8_t { Nvenc = 0, Amf = 1, QuickSync = 2, MfHardware = 3, MfSoftware = 4 };

// "NVENC", "AMF", "Quick Sync", "Media Foundation (tarjeta)", "Media Foundation (software)".
std::string_view backend_display_name(BackendKind kind);
// "nvenc", "amf", "qsv", "mft-hw", "mft-sw" (serverinfo and the probe line).
std::string_view backend_short_id(BackendKind kind);

// The encoder tuning of the configuration, of the phone's request and of the stream parameters; 0 in a
// field asks for the encoder's default, and where two tunings merge a zero field keeps the other's.
struct EncoderTuning {
  std::uint32_t preset = 0;       // at most 7 (P1 fastest .. P7 best)
  std::uint8_t two_pass = 0;      // at most 3
  std::uint8_t aq = 0;            // at most 2
  std::uint32_t vbv_percent = 0;  // 0, or 100-400
  std::uint8_t min_qp = 0;        // at most 51
  friend bool operator==(const EncoderTuning&, const EncoderTuning&) = default;
};

enum class EncodeErrorKind : std::uint8_t {
  Unavailable = 0,       // the back end, its library or a usable device is missing
  DriverTooOld = 1,      // driver_version < required_version
  UnsupportedCodec = 2,  // this codec (or this codec at 10 bits) cannot be encoded
  InvalidConfig = 3,     // a setting, texture or request the back end rejects; an unsupported operation
  Busy = 4,              // no free session, busy, or no frame came out of this call
  Backend = 5,           // any other back-end code (an NVENC status, an AMF result)
  System = 6,            // a failed Windows call (hresult)
};

struct EncodeError {
  EncodeErrorKind kind = EncodeErrorKind::Backend;
  std::uint32_t driver_version = 0;    // DriverTooOld
  std::uint32_t required_version = 0;  // DriverTooOld
  Codec codec = Codec::H264;           // UnsupportedCodec
  std::uint32_t code = 0;              // Backend
  std::int32_t hresult = 0;            // System

  static EncodeError unavailable() { return {EncodeErrorKind::Unavailable}; }
  static EncodeError driver_too_old(std::uint32_t driver, std::uint32_t required) {
    return {EncodeErrorKind::DriverTooOld, driver, required};
  }
  static EncodeError unsupported_codec(Codec c) { return {EncodeErrorKind::UnsupportedCodec, 0, 0, c}; }
  static EncodeError invalid_config() { return {EncodeErrorKind::InvalidConfig}; }
  static EncodeError busy() { return {EncodeErrorKind::Busy}; }
  static EncodeError backend(std::uint32_t c) { return {EncodeErrorKind::Backend, 0, 0, Codec::H264, c}; }
  static EncodeError system(std::int32_t hr) { return {EncodeErrorKind::System, 0, 0, Codec::H264, 0, hr}; }

  bool operator==(const EncodeError&) const = default;
};

// The page message key with its details: "encode.error.driverTooOld (driver 0xc0 < required 0xd1)",
// "encode.error.unsupportedCodec (Hevc)", "encode.error.backend (10)", "encode.error.system (0x80004005)".
std::string display_encode_error(const EncodeError& error);

// Static HDR10 metadata of the captured display: chromaticities in units of 0.00002, max_luminance in
// nits, min_luminance in units of 0.0001 nit, max_cll and max_fall in nits.
struct HdrMetadata {
  std::uint16_t red_x = 0, red_y = 0, green_x = 0, green_y = 0, blue_x = 0, blue_y = 0;
  std::uint16_t white_x = 0, white_y = 0;
  std::uint16_t max_luminance = 0;
  std::uint16_t min_luminance = 0;
  std::uint16_t max_cll = 0;
  std::uint16_t max_fall = 0;
  std::uint16_t full_frame_luminance = 0;  // nits; 0: the display did not say (not written into the stream)
  friend bool operator==(const HdrMetadata&, const HdrMetadata&) = default;
};

// Colour description written into the bitstream (H.273 code points): Bt601 6/6/6, Bt709 1/1/1,
// Bt2020 9/(16 with pq, else 14)/9.
enum class ColourSpace : std::uint8_t { Bt601 = 0, Bt709 = 1, Bt2020 = 2 };

// NVENC split-frame encoding.
enum class SplitMode : std::uint8_t { Driver = 0, Off = 1, Forced = 2 };

// The settings one encoder is opened with. Every back end keeps its own copy (`settings`), which the
// live setters update.
struct EncoderSettings {
  std::optional<HdrMetadata> hdr;        // written into HEVC (and, by NVENC, AV1) streams
  std::uint32_t width = 0;               // input textures must have exactly this size
  std::uint32_t height = 0;
  std::uint32_t fps_num = 60;            // 0 is read as 1 wherever it divides
  std::uint32_t fps_den = 1;             // 0 is read as 1
  std::uint32_t bitrate = 0;             // bit/s, constant bitrate, peak = target
  std::uint32_t slices = 1;              // slices per frame; 0 is read as 1
  std::uint32_t ltr_frames = 0;          // long-term references wanted, capped by the encoder
  std::uint32_t ref_frames = 0;          // 0 = the back end's default
  std::uint32_t intra_refresh_period = 0;  // frames between intra-refresh waves; 0 = none
  std::uint32_t intra_refresh_frames = 0;  // frames one wave is spread over
  std::uint32_t preset = 1;              // 1 (fastest) .. 7 (best)
  std::uint32_t aq_threshold_kbps = 0;   // adaptive quantisation while bitrate/1000 < this; 0 never
  std::uint32_t vbv_percent = 100;       // VBV as a percentage of one frame's share, clamped to 100..400
  bool full_range = false;               // PC levels instead of TV levels
  bool pq = false;                       // SMPTE ST 2084 transfer (with Bt2020 only)
  ColourSpace colour_space = ColourSpace::Bt709;
  bool ten_bit = false;                  // 10 bits from P010 input; else 8 bits from NV12 (or BGRA)
  bool repeat_headers = true;            // parameter sets with every key frame
  Codec codec = Codec::H264;
  std::uint8_t two_pass = 0;             // 0 single pass, 1 quarter-resolution first pass, 2 full
  SplitMode split = SplitMode::Driver;   // NVENC only
  std::uint8_t min_qp = 0;               // lowest quantiser; 0 = no floor
  friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

// The VBV (HRD) buffer in bits: one frame's share of the bitrate times clamp(vbv_percent, 100, 400) %,
// the division by the frame rate first; 1 when that is below one bit.
std::uint32_t vbv_buffer_bits(std::uint32_t bitrate, std::uint32_t fps_num, std::uint32_t fps_den,
                              std::uint32_t vbv_percent);

// The largest frame the video packetiser can number (1020 data datagrams of 1008 bytes, less the
// largest frame header). Every back end caps its VBV buffer so a key frame fits.
inline constexpr std::uint32_t kMaxFrameBytes = 1020 * 1008 - 20;

// The VBV buffer a back end opens with: `vbv_buffer_bits` of the settings, at most kMaxFrameBytes * 8.
std::uint32_t capped_vbv_buffer_bits(const EncoderSettings& settings);

// The line the video thread logs once per session when the cap shortened the buffer ("vídeo: ..."
// is the caller's prefix); nothing when it did not.
std::optional<std::string> vbv_cap_note(const EncoderSettings& settings);

// What an open encoder can do, fixed when it opens. Callers outside the back ends read only
// `ref_pic_invalidation` and `intra_refresh`.
struct EncoderCaps {
  std::uint32_t max_ltr_frames = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint8_t max_temporal_layers = 0;
  bool slices = false;
  bool ltr = false;
  bool dynamic_bitrate = false;
  bool intra_refresh = false;
  bool subframe_readback = false;
  bool ref_pic_invalidation = false;
  bool ten_bit = false;
  friend bool operator==(const EncoderCaps&, const EncoderCaps&) = default;
};

// Per-frame options of `encode`.
struct EncodeRequest {
  std::optional<std::uint32_t> ltr_refs;              // long-term slots this frame may reference
  std::optional<std::uint32_t> intra_refresh_frames;  // start a wave over this many frames now
  std::uint64_t timestamp = 0;  // the caller's (the pipeline's frame number); comes back in the frame
  bool mark_ltr = false;        // store this frame as a long-term reference in `ltr_slot`
  std::uint8_t ltr_slot = 0;
  bool force_keyframe = false;  // make this frame an IDR / key frame
};

enum class FrameType : std::uint8_t { Key = 0, Intra = 1, Predicted = 2, Other = 3 };

// One whole access unit: Annex-B with start codes for H.264 and HEVC, a temporal unit of OBUs for AV1.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::vector<std::size_t> slice_offsets;  // where each slice begins; first 0, never empty
  std::optional<std::uint32_t> ltr_index;  // the long-term slot the frame was stored in
  std::uint64_t timestamp = 0;             // the request's
  std::uint32_t ltr_refs_used = 0;
  std::uint32_t avg_qp = 0;                // 0 when the back end does not report it
  bool is_ltr = false;
  FrameType frame_type = FrameType::Predicted;
};

template <class T>
using EncodeResult = std::expected<T, EncodeError>;

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;  // closes the session and releases every texture it holds

  virtual BackendKind kind() const = 0;
  virtual const EncoderCaps& caps() const = 0;
  // The opening settings with the changes of the setters.
  virtual const EncoderSettings& settings() const = 0;
  // Binds the texture to the index (registering an index again replaces and releases the old one).
  // The texture must have the settings' size and NV12 (8 bits) or P010 (10 bits) format.
  virtual EncodeResult<void> register_input(unsigned index, std::shared_ptr<Texture> texture) = 0;
  // Encodes what the texture bound to `index` holds now. Busy: no frame came out of this call; a back
  // end that queues (AMF, Media Foundation, the simulated PC's) returns the earlier frame from a later
  // call, with that frame's timestamp. InvalidConfig when nothing is bound to `index`.
  virtual EncodeResult<EncodedFrame> encode(unsigned index, const EncodeRequest& request) = 0;
  // The current bitrate succeeds without touching the encoder; otherwise bitrate and VBV change together.
  virtual EncodeResult<void> set_bitrate(std::uint32_t bitrate) = 0;
  // 0 is read as 1; InvalidConfig where the back end cannot change it (Media Foundation).
  virtual EncodeResult<void> set_frame_rate(std::uint32_t fps_num, std::uint32_t fps_den) = 0;
  // The three values are stored in the settings first.
  virtual EncodeResult<void> set_rate_control(std::uint32_t vbv_percent, std::uint32_t aq_threshold_kbps,
                                              std::uint8_t min_qp) = 0;
  // The back end's own detail on its last failure; empty when there was none.
  virtual const std::string& last_error_detail() const = 0;
  // One line naming the back end and how it was set up.
  virtual std::string describe() const = 0;
  // Stop predicting from the frames whose request timestamps lie in [first, last] (either order).
  // InvalidConfig where the back end cannot (AMF, Media Foundation) or the range is too long.
  virtual EncodeResult<void> invalidate_ref_frames(std::uint64_t first, std::uint64_t last) = 0;
};

}  // namespace quorblend::encode
