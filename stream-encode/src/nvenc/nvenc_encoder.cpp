/*
 * Opens an NVENC session on a GPU device and turns registered textures into H.264 or HEVC frames,
 * one finished frame per encode call. open_nvenc_encoder checks the driver, opens the session and
 * hands it to an NvencEncoder, whose open step must succeed before the encoder is returned. A
 * texture is then registered under an index, and encode maps it, submits it, waits for the
 * bitstream, copies it out and unmaps it again. Settings, driver configuration and initialisation
 * parameters are kept side by side, so a later change of bitrate, frame rate or rate control edits
 * a copy and sends it through reconfigure. Calls that touch the device's immediate context run
 * inside a ContextSection, while the wait for the bitstream stays outside it.
 */
#include "nvenc_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.hpp"

namespace quorblend::encode::nvenc {
namespace {

// Used as the IDR period of both codecs. Together with the infinite GOP length it rules out
// periodic key frames, so after the start of the stream they come from
// EncodeRequest::force_keyframe.
constexpr std::uint32_t kInfiniteGop = 0xFFFFFFFFu;
// video_format of the VUI: unspecified (the interface's headers name no constant for it).
constexpr std::uint32_t kVideoFormatUnspecified = 5;

// Code points as the H.264 and HEVC VUI write them; fill_vui copies the three numbers straight
// into the stream headers.
struct ColourCodes {
  std::uint32_t primaries, transfer, matrix;
};

// The pq flag matters for BT.2020 alone: it gives {9, 16, 9} with it and {9, 14, 9} without. A
// value outside the enum falls through to the BT.709 codes.
ColourCodes colour_codes(const EncoderSettings& s) {
  switch (s.colour_space) {
    case ColourSpace::Bt601: return {6, 6, 6};
    case ColourSpace::Bt709: return {1, 1, 1};
    case ColourSpace::Bt2020: return {9, s.pq ? 16u : 14u, 9};
  }
  return {1, 1, 1};
}

// Out-of-range presets are clamped rather than refused: 0 becomes P1 and 9 becomes P7. The default
// label therefore stands for exactly 7. open and fill_init both call this with the same setting,
// so the fetched preset configuration and the preset named at initialisation agree.
GUID preset_guid(std::uint32_t preset) {
  switch (std::clamp<std::uint32_t>(preset, 1, 7)) {
    case 1: return NV_ENC_PRESET_P1_GUID;
    case 2: return NV_ENC_PRESET_P2_GUID;
    case 3: return NV_ENC_PRESET_P3_GUID;
    case 4: return NV_ENC_PRESET_P4_GUID;
    case 5: return NV_ENC_PRESET_P5_GUID;
    case 6: return NV_ENC_PRESET_P6_GUID;
    default: return NV_ENC_PRESET_P7_GUID;
  }
}

// Text for describe(), shown to the user, hence in the interface's language. The return after the
// switch covers values outside the enum.
const char* split_text(SplitMode mode) {
  switch (mode) {
    case SplitMode::Driver: return "la decide el controlador";
    case SplitMode::Off: return "apagada";
    case SplitMode::Forced: return "forzada";
  }
  return "la decide el controlador";
}

// Why a split request other than the driver's choice never reaches the driver with this interface.
constexpr const char* kNoSplitInInterface = "la interfaz del controlador no la ofrece";

// 1 asks for a first pass at quarter resolution and 2 for one at full resolution; any other
// number, 0 included, turns the second pass off.
NV_ENC_MULTI_PASS multi_pass(std::uint8_t two_pass) {
  switch (two_pass) {
    case 1: return NV_ENC_TWO_PASS_QUARTER_RESOLUTION;
    case 2: return NV_ENC_TWO_PASS_FULL_RESOLUTION;
    default: return NV_ENC_MULTI_PASS_DISABLED;
  }
}

// A template so that the same code fills the VUI member of the H.264 and of the HEVC
// configuration, which share these field names.
template <class Vui>
void fill_vui(Vui& vui, const EncoderSettings& s) {
  const ColourCodes c = colour_codes(s);
  vui.overscanInfoPresentFlag = 0;
  vui.overscanInfo = 0;
  // The range flag and the colour description are nested under this flag in the VUI syntax. With
  // it at 0 neither would be written, and a decoder would have to guess the range and the matrix.
  vui.videoSignalTypePresentFlag = 1;
  vui.videoFormat = kVideoFormatUnspecified;
  vui.videoFullRangeFlag = s.full_range ? 1 : 0;
  vui.colourDescriptionPresentFlag = 1;
  vui.colourPrimaries = c.primaries;
  vui.transferCharacteristics = c.transfer;
  vui.colourMatrix = c.matrix;
  vui.chromaSampleLocationFlag = 0;
  vui.chromaSampleLocationTop = 0;
  vui.chromaSampleLocationBot = 0;
  // In H.264 this group tells a decoder how much reordering and buffering to expect, which matters
  // for showing frames without delay.
  vui.bitstreamRestrictionFlag = 1;
}

// The VBV size the encoder runs with: one frame's share times the percentage, capped so that a key
// frame always fits the video packetiser.
std::uint32_t vbv_of(const EncoderSettings& s) { return capped_vbv_buffer_bits(s); }

// One registered texture. The shared pointer keeps the texture alive as long as the driver holds
// its registration, and a null texture marks a free slot, as left by a resize in register_input.
struct Input {
  std::shared_ptr<Texture> texture;
  NV_ENC_REGISTERED_PTR handle = nullptr;
};

// Owns the session passed to the constructor and destroys it in close(), even if open() failed
// halfway. No lock guards the members themselves, so calls on one encoder must not overlap; the
// context lock covers only the device context shared with other users.
class NvencEncoder final : public VideoEncoder {
 public:
  NvencEncoder(const NV_ENCODE_API_FUNCTION_LIST& functions, void* session, const EncoderSettings& settings,
               std::shared_ptr<ContextLock> context)
      : fn_(functions), session_(session), context_(std::move(context)), settings_(settings) {}

  // Copying would give two owners of one session, and init_.encodeConfig would still point into
  // the source object.
  NvencEncoder(const NvencEncoder&) = delete;
  NvencEncoder& operator=(const NvencEncoder&) = delete;

  ~NvencEncoder() override { close(); }

  // Steps after the session is open; a failure stores the driver's text (the caller then drops us,
  // which closes everything opened so far).
  EncodeResult<void> open(const GUID& codec_guid) {
    // Stored before anything else because query_cap passes it to the driver with each question.
    codec_guid_ = codec_guid;
    const EncoderSettings& s = settings_;
    int width_max = 0;
    // The maximum width doubles as a test for the codec: if the query fails or answers 0, the
    // device is taken not to encode this codec. This precedes query_caps, which turns a failed
    // query into "not supported" and so could not tell the two apart.
    if (fn_.nvEncGetEncodeCaps == nullptr || !query_cap(NV_ENC_CAPS_WIDTH_MAX, width_max) || width_max == 0) {
      fetch_error_text();
      return std::unexpected(EncodeError::unsupported_codec(s.codec));
    }
    query_caps();
    // A limit whose query failed is stored as 0, so any real picture size is refused here instead
    // of being sent on with an unknown limit.
    if (s.width > caps_.max_width || s.height > caps_.max_height) return fail(EncodeError::invalid_config());
    if (s.ten_bit) {
      if (!caps_.ten_bit) return fail(EncodeError::invalid_config());
      if (s.codec == Codec::H264) return fail(EncodeError::unsupported_codec(Codec::H264));
    }
    // The requested number of long-term references is cut to what the device offers, and to 0
    // without support. fill_config enables the feature only when the result is not 0.
    const std::uint32_t ltr = caps_.ltr ? std::min(s.ltr_frames, caps_.max_ltr_frames) : 0;
    // The reference buffer must hold the long-term frames plus at least one recent frame. An
    // explicit request of 2 with 2 long-term frames is raised to 3. Without a request the floor is
    // 5, and 4 long-term frames raise it to 6. invalidate_ref_frames later measures its range
    // against this number.
    dpb_ = s.ref_frames != 0 ? std::max(s.ref_frames, ltr + 1) : std::max(5u, ltr + 2);

    if (fn_.nvEncGetEncodePresetConfigEx == nullptr) return fail(EncodeError::unavailable());
    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    if (auto st = fn_.nvEncGetEncodePresetConfigEx(session_, codec_guid_, preset_guid(s.preset),
                                                   NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset);
        st != NV_ENC_SUCCESS) {
      return fail(nvenc_status_error(st));
    }
    // The driver's preset is the base and fill_config overwrites selected fields, so whatever it
    // does not touch keeps the preset's value. Filling config_ first and copying the preset
    // afterwards would lose those overrides.
    config_ = preset.presetCfg;
    config_.version = NV_ENC_CONFIG_VER;
    fill_config(ltr);
    fill_init();

    if (fn_.nvEncInitializeEncoder == nullptr) return fail(EncodeError::unavailable());
    if (auto st = fn_.nvEncInitializeEncoder(session_, &init_); st != NV_ENC_SUCCESS) {
      return fail(nvenc_status_error(st));
    }
    // Noted only once initialisation has succeeded. The encoder still opens, and describe()
    // reports that the request was not followed. H.264 has its own wording there and gets no note.
    if (s.codec == Codec::Hevc && s.split != SplitMode::Driver) split_note_ = kNoSplitInInterface;

    if (fn_.nvEncCreateBitstreamBuffer == nullptr) return fail(EncodeError::unavailable());
    // Buffers can be created only in an initialised session. If the second one fails, the first is
    // already in outputs_ and close() destroys it, while the empty entry is skipped.
    for (auto& out : outputs_) {
      NV_ENC_CREATE_BITSTREAM_BUFFER create{};
      create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
      if (auto st = fn_.nvEncCreateBitstreamBuffer(session_, &create); st != NV_ENC_SUCCESS) {
        return fail(nvenc_status_error(st));
      }
      out = create.bitstreamBuffer;
    }
    // Room for one offset per 16x16 block, rounded up, as a slice holds at least one block.
    // 1920x1080 gives 120 * 68 = 8160 entries. The driver writes into this array during the
    // bitstream lock, so it has to be large enough beforehand.
    const std::size_t mbs = std::size_t{(s.width + 15) / 16} * ((s.height + 15) / 16);
    slice_offsets_.assign(std::max<std::size_t>(mbs, 1), 0);
    return {};
  }

  BackendKind kind() const override { return BackendKind::Nvenc; }
  const EncoderCaps& caps() const override { return caps_; }
  const EncoderSettings& settings() const override { return settings_; }
  const std::string& last_error_detail() const override { return detail_; }

  EncodeResult<void> register_input(unsigned index, std::shared_ptr<Texture> texture) override {
    if (!texture) return std::unexpected(EncodeError::invalid_config());
    if (texture->native() == nullptr) {
      detail_ = "la imagen solo está en la memoria, no en una textura";
      return std::unexpected(EncodeError::invalid_config());
    }
    const TextureDesc desc = texture->desc();
    NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
    // The texture's depth must match the stream's: BGRA and NV12 serve 8-bit settings, P010 serves
    // 10-bit ones. A mismatch leaves the format undefined and is refused below. The driver does
    // the colour conversion of BGRA input itself.
    switch (desc.format) {
      case TextureFormat::Bgra8:
        if (!settings_.ten_bit) format = NV_ENC_BUFFER_FORMAT_ARGB;
        break;
      case TextureFormat::Nv12:
        if (!settings_.ten_bit) format = NV_ENC_BUFFER_FORMAT_NV12;
        break;
      case TextureFormat::P010:
        if (settings_.ten_bit) format = NV_ENC_BUFFER_FORMAT_YUV420_10BIT;
        break;
    }
    if (format == NV_ENC_BUFFER_FORMAT_UNDEFINED) return std::unexpected(EncodeError::invalid_config());
    // The size must match exactly, because registration and each submitted picture use the size
    // from the settings and nothing here scales.
    if (desc.width != settings_.width || desc.height != settings_.height) {
      return std::unexpected(EncodeError::invalid_config());
    }
    if (fn_.nvEncRegisterResource == nullptr) return std::unexpected(EncodeError::unavailable());
    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    reg.width = settings_.width;
    reg.height = settings_.height;
    reg.pitch = 0;
    reg.subResourceIndex = 0;
    reg.resourceToRegister = texture->native();
    reg.bufferFormat = format;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    // The driver works on the device's immediate context in these calls (the copy of a mapped input).
    ContextSection section(context_.get());
    if (auto st = fn_.nvEncRegisterResource(session_, &reg); st != NV_ENC_SUCCESS) {
      return fail(nvenc_status_error(st));
    }
    // Indices may arrive in any order: registering index 3 first creates empty slots 0 to 2, which
    // encode refuses until they are filled.
    if (inputs_.size() <= index) inputs_.resize(std::size_t{index} + 1);
    Input& slot = inputs_[index];
    // The old texture is unregistered only after the new one was accepted, so a failed
    // registration leaves the slot usable. It also comes before the assignment below, which may
    // release the last reference to the old texture.
    if (slot.texture && fn_.nvEncUnregisterResource != nullptr) fn_.nvEncUnregisterResource(session_, slot.handle);
    slot.texture = std::move(texture);
    slot.handle = reg.registeredResource;
    return {};
  }

  EncodeResult<EncodedFrame> encode(unsigned index, const EncodeRequest& request) override {
    if (index >= inputs_.size() || !inputs_[index].texture) return std::unexpected(EncodeError::invalid_config());
    // Checked together before mapping, so that a missing entry point cannot leave an input mapped
    // or a bitstream locked.
    if (fn_.nvEncMapInputResource == nullptr || fn_.nvEncEncodePicture == nullptr ||
        fn_.nvEncLockBitstream == nullptr || fn_.nvEncUnlockBitstream == nullptr ||
        fn_.nvEncUnmapInputResource == nullptr) {
      return std::unexpected(EncodeError::unavailable());
    }
    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = inputs_[index].handle;
    {
      ContextSection section(context_.get());
      if (auto st = fn_.nvEncMapInputResource(session_, &map); st != NV_ENC_SUCCESS) {
        return fail(nvenc_status_error(st));
      }
    }
    // The two output buffers take turns. encode_mapped waits for the bitstream and unlocks it
    // before returning, so a buffer has been read by the time its turn comes again. A failed
    // mapping above does not use up a turn.
    NV_ENC_OUTPUT_PTR output = outputs_[next_output_];
    next_output_ = (next_output_ + 1) % outputs_.size();
    // The result is held back instead of returned at once, so the input is unmapped after a failed
    // encode as well as after a good one.
    auto result = encode_mapped(map, output, request);
    ContextSection section(context_.get());
    fn_.nvEncUnmapInputResource(session_, map.mappedResource);
    return result;
  }

  EncodeResult<void> set_bitrate(std::uint32_t bitrate) override {
    // An unchanged bitrate returns without a driver call, so callers may repeat the current value
    // cheaply.
    if (bitrate == settings_.bitrate) return {};
    EncoderSettings next = settings_;
    next.bitrate = bitrate;
    NV_ENC_CONFIG config = config_;
    // Average and maximum move together because the stream runs at a constant bitrate. The VBV is
    // derived from the bitrate, so it is recomputed from the new settings. settings_ changes only
    // after the driver has accepted, and a refused bitrate can therefore be requested again.
    config.rcParams.averageBitRate = bitrate;
    config.rcParams.maxBitRate = bitrate;
    config.rcParams.vbvBufferSize = config.rcParams.vbvInitialDelay = vbv_of(next);
    if (auto r = reconfigure(config, init_); !r) return r;
    settings_ = next;
    return {};
  }

  EncodeResult<void> set_frame_rate(std::uint32_t fps_num, std::uint32_t fps_den) override {
    // Zeros are raised to 1 before the comparison, so 0/0 means 1/1 and the frame duration stays
    // defined.
    fps_num = std::max(fps_num, 1u);
    fps_den = std::max(fps_den, 1u);
    if (fps_num == settings_.fps_num && fps_den == settings_.fps_den) return {};
    // The new rate is kept only once the driver took it, so a failed change can be asked for again.
    EncoderSettings next = settings_;
    next.fps_num = fps_num;
    next.fps_den = fps_den;
    NV_ENC_INITIALIZE_PARAMS init = init_;
    init.frameRateNum = fps_num;
    init.frameRateDen = fps_den;
    NV_ENC_CONFIG config = config_;
    // One frame's share of the bitrate depends on the frame rate: from 60 to 30 frames per second
    // it doubles, before the cap is applied. Keeping the old VBV would size the buffer for the
    // wrong frame interval.
    config.rcParams.vbvBufferSize = config.rcParams.vbvInitialDelay = vbv_of(next);
    if (auto r = reconfigure(config, init); !r) return r;
    settings_ = next;
    return {};
  }

  EncodeResult<void> set_rate_control(std::uint32_t vbv_percent, std::uint32_t aq_threshold_kbps,
                                      std::uint8_t min_qp) override {
    // These are written before the reconfiguration because fill_rate_control reads settings_. It
    // works on a copy of the configuration, so config_ changes only when the driver accepts.
    settings_.vbv_percent = vbv_percent;
    settings_.aq_threshold_kbps = aq_threshold_kbps;
    settings_.min_qp = min_qp;
    NV_ENC_CONFIG config = config_;
    fill_rate_control(config.rcParams, /*with_aq=*/true);
    return reconfigure(config, init_);
  }

  std::string describe() const override {
    std::string out = "NVENC · por mitades: ";
    // A note exists only for HEVC with a split other than the driver's choice. Forced then reads
    // as requested, rejected with the reason, and left to the driver. H.264 with anything but Off
    // says that splitting does not apply, and the remaining cases print the mode itself.
    if (!split_note_.empty()) {
      out += split_text(settings_.split);
      out += " pedida, rechazada (";
      out += split_note_;
      out += "); la decide el controlador";
    } else if (settings_.codec == Codec::H264 && settings_.split != SplitMode::Off) {
      out += "no con H.264";
    } else {
      out += split_text(settings_.split);
    }
    return out;
  }

  EncodeResult<void> invalidate_ref_frames(std::uint64_t first, std::uint64_t last) override {
    if (!caps_.ref_pic_invalidation) return std::unexpected(EncodeError::invalid_config());
    // The bounds may come in either order. They are the timestamps given to encode, which the
    // driver uses to identify frames, and the loop steps by 1, so it relies on timestamps that
    // count frames.
    const std::uint64_t lo = std::min(first, last);
    const std::uint64_t hi = std::max(first, last);
    // So many frames cannot all leave the references: the caller repairs with a key frame instead.
    if (hi - lo >= std::max<std::uint64_t>(dpb_, 1) - 1) {
      return std::unexpected(EncodeError::invalid_config());
    }
    if (fn_.nvEncInvalidateRefFrames == nullptr) return std::unexpected(EncodeError::unavailable());
    // The exit test sits at the end of the body because a condition of t <= hi would never turn
    // false if hi were the largest 64-bit value.
    for (std::uint64_t t = lo;; ++t) {
      if (auto st = fn_.nvEncInvalidateRefFrames(session_, t); st != NV_ENC_SUCCESS) {
        return fail(nvenc_status_error(st));
      }
      if (t == hi) break;
    }
    return {};
  }

  // Replaces the detail text with the driver's own text for the session, when it has one.
  void fetch_error_text() {
    // Without a driver text the previous detail stays, and a later success does not clear it, so
    // the text is meaningful only right after a failure. The string belongs to the driver and is
    // copied into detail_ during the conversion.
    if (fn_.nvEncGetLastErrorString == nullptr || session_ == nullptr) return;
    const char* text = fn_.nvEncGetLastErrorString(session_);
    if (text == nullptr) return;
    detail_ = platform::utf8_lossy(text, platform::Utf8Replacement::kMaximalSubpart);
  }

 private:
  // Fetches the text at once, before another driver call such as the unmapping in encode can
  // replace it.
  std::unexpected<EncodeError> fail(EncodeError error) {
    fetch_error_text();
    return std::unexpected(error);
  }

  // Asks one capability for the codec in codec_guid_. The value is zeroed first, so a failed query
  // does not leave the previous answer behind in the variable that query_caps reuses.
  bool query_cap(NV_ENC_CAPS which, int& value) {
    NV_ENC_CAPS_PARAM param{};
    param.version = NV_ENC_CAPS_PARAM_VER;
    param.capsToQuery = which;
    value = 0;
    return fn_.nvEncGetEncodeCaps(session_, codec_guid_, &param, &value) == NV_ENC_SUCCESS;
  }

  // A query that fails counts as an absent feature or a limit of 0, and negative answers to the
  // numeric queries also become 0. The temporal layer count is held to 0..255 before it is
  // narrowed to a byte.
  void query_caps() {
    caps_ = {};
    caps_.slices = true;
    int v = 0;
    bool ok = query_cap(NV_ENC_CAPS_NUM_MAX_LTR_FRAMES, v);
    caps_.ltr = ok && v > 0;
    ok = query_cap(NV_ENC_CAPS_NUM_MAX_LTR_FRAMES, v);
    caps_.max_ltr_frames = ok && v > 0 ? static_cast<std::uint32_t>(v) : 0;
    ok = query_cap(NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE, v);
    caps_.dynamic_bitrate = ok && v != 0;
    ok = query_cap(NV_ENC_CAPS_SUPPORT_INTRA_REFRESH, v);
    caps_.intra_refresh = ok && v != 0;
    ok = query_cap(NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS, v);
    caps_.max_temporal_layers = ok ? static_cast<std::uint8_t>(std::clamp(v, 0, 255)) : 0;
    ok = query_cap(NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK, v);
    caps_.subframe_readback = ok && v != 0;
    ok = query_cap(NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, v);
    caps_.ref_pic_invalidation = ok && v != 0;
    ok = query_cap(NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, v);
    caps_.ten_bit = ok && v != 0;
    ok = query_cap(NV_ENC_CAPS_WIDTH_MAX, v);
    caps_.max_width = ok && v > 0 ? static_cast<std::uint32_t>(v) : 0;
    ok = query_cap(NV_ENC_CAPS_HEIGHT_MAX, v);
    caps_.max_height = ok && v > 0 ? static_cast<std::uint32_t>(v) : 0;
  }

  // Shared by the first configuration and by set_rate_control, so both derive these fields in the
  // same way. The initial delay equals the whole VBV.
  void fill_rate_control(NV_ENC_RC_PARAMS& rc, bool with_aq) const {
    const EncoderSettings& s = settings_;
    rc.vbvBufferSize = rc.vbvInitialDelay = vbv_of(s);
    // The division drops the remainder: with a threshold of 10000, a bitrate of 9,999,999 still
    // turns adaptive quantisation on and 10,000,000 turns it off. A threshold of 0 keeps it off.
    if (with_aq) rc.enableAQ = (s.bitrate / 1000 < s.aq_threshold_kbps) ? 1 : 0;
    rc.enableMinQP = s.min_qp != 0 ? 1 : 0;
    // 51 is the highest QP of 8-bit H.264 and HEVC, so a request of 60 becomes 51. A minimum of 0
    // means no lower bound and clears the enable flag above.
    const std::uint32_t qp = std::min<std::uint32_t>(s.min_qp, 51);
    rc.minQP.qpInterP = rc.minQP.qpInterB = rc.minQP.qpIntra = qp;
  }

  void fill_config(std::uint32_t ltr) {
    const EncoderSettings& s = settings_;
    // Intra refresh needs both device support and a period. If either is missing, the flag, the
    // period and the count all end up 0.
    const bool ir_enabled = caps_.intra_refresh && s.intra_refresh_period != 0;
    const std::uint32_t ir_period = caps_.intra_refresh ? s.intra_refresh_period : 0;
    const std::uint32_t ir_count = ir_enabled ? s.intra_refresh_frames : 0;
    const std::uint32_t slices = std::max(s.slices, 1u);

    NV_ENC_CONFIG& c = config_;
    c.profileGUID = s.codec == Codec::H264 ? NV_ENC_H264_PROFILE_HIGH_GUID
                    : s.ten_bit           ? NV_ENC_HEVC_PROFILE_MAIN10_GUID
                                          : NV_ENC_HEVC_PROFILE_MAIN_GUID;
    c.gopLength = NVENC_INFINITE_GOPLENGTH;
    // A distance of 1 between P frames means no B frames. With lookahead also off, the driver need
    // not hold a picture back for later ones, which encode depends on when it waits for the output
    // of the picture just submitted.
    c.frameIntervalP = 1;
    c.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    c.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
    NV_ENC_RC_PARAMS& rc = c.rcParams;
    rc.version = NV_ENC_RC_PARAMS_VER;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    rc.averageBitRate = s.bitrate;
    rc.maxBitRate = s.bitrate;
    fill_rate_control(rc, /*with_aq=*/true);
    rc.enableMaxQP = 0;
    rc.enableInitialRCQP = 0;
    rc.enableLookahead = 0;
    rc.zeroReorderDelay = 1;
    rc.enableNonRefP = 0;
    rc.targetQuality = 0;
    rc.targetQualityLSB = 0;
    rc.lowDelayKeyFrameScale = 1;
    rc.multiPass = multi_pass(s.two_pass);

    if (s.codec == Codec::H264) {
      NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
      h.level = NV_ENC_LEVEL_AUTOSELECT;
      h.idrPeriod = kInfiniteGop;
      h.outputAUD = 0;
      h.disableSPSPPS = 0;
      h.enableFillerDataInsertion = 0;
      h.repeatSPSPPS = s.repeat_headers ? 1 : 0;
      h.enableIntraRefresh = ir_enabled ? 1 : 0;
      h.intraRefreshPeriod = ir_period;
      h.intraRefreshCnt = ir_count;
      h.enableLTR = ltr != 0 ? 1 : 0;
      h.ltrNumFrames = ltr;
      h.ltrTrustMode = 0;
      h.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
      h.maxNumRefFrames = dpb_;
      // In mode 3 the data field is the number of slices per picture, hence the minimum of 1
      // above. The HEVC branch does the same.
      h.sliceMode = 3;
      h.sliceModeData = slices;
      h.chromaFormatIDC = 1;
      fill_vui(h.h264VUIParameters, s);
    } else {
      NV_ENC_CONFIG_HEVC& h = c.encodeCodecConfig.hevcConfig;
      h.idrPeriod = kInfiniteGop;
      h.outputAUD = 0;
      h.disableSPSPPS = 0;
      h.repeatSPSPPS = s.repeat_headers ? 1 : 0;
      h.enableIntraRefresh = ir_enabled ? 1 : 0;
      h.intraRefreshPeriod = ir_period;
      h.intraRefreshCnt = ir_count;
      h.enableLTR = ltr != 0 ? 1 : 0;
      h.ltrNumFrames = ltr;
      h.ltrTrustMode = 0;
      h.chromaFormatIDC = 1;
      h.maxNumRefFramesInDPB = dpb_;
      h.sliceMode = 3;
      h.sliceModeData = slices;
      // Stored as the depth above 8 bits: 10 - 8 = 2. It has to agree with the Main10 profile
      // chosen above.
      h.pixelBitDepthMinus8 = s.ten_bit ? 2 : 0;
      fill_vui(h.hevcVUIParameters, s);
    }
  }

  void fill_init() {
    const EncoderSettings& s = settings_;
    init_ = {};
    init_.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init_.encodeGUID = codec_guid_;
    init_.presetGUID = preset_guid(s.preset);
    // The maximum size equals the encoded size, so a later reconfiguration cannot enlarge the
    // picture; another size needs a new encoder.
    init_.encodeWidth = init_.darWidth = init_.maxEncodeWidth = s.width;
    init_.encodeHeight = init_.darHeight = init_.maxEncodeHeight = s.height;
    init_.frameRateNum = s.fps_num;
    init_.frameRateDen = std::max(s.fps_den, 1u);
    // Synchronous mode: no completion event is used, and locking the bitstream is what waits for
    // the picture.
    init_.enableEncodeAsync = 0;
    // The driver decides picture types, so encode_mapped leaves the type at zero and requests key
    // frames through flags.
    init_.enablePTD = 1;
    // Without this the driver would not fill the slice offset array passed with the bitstream
    // lock.
    init_.reportSliceOffsets = 1;
    // Points at the member, not at a copy, so the object must stay where it is and reconfigure has
    // to restore the pointer.
    init_.encodeConfig = &config_;
    init_.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  }

  // Reconfigures with `config` and `init`; on success they become the kept ones.
  EncodeResult<void> reconfigure(const NV_ENC_CONFIG& config, const NV_ENC_INITIALIZE_PARAMS& init) {
    if (fn_.nvEncReconfigureEncoder == nullptr) return std::unexpected(EncodeError::unavailable());
    // The driver is given a local copy through its own pointer, since the init passed in still
    // points at config_, the old configuration. On failure config_ and init_ are untouched.
    NV_ENC_CONFIG next_config = config;
    NV_ENC_RECONFIGURE_PARAMS params{};
    params.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    params.reInitEncodeParams = init;
    params.reInitEncodeParams.encodeConfig = &next_config;
    // Without a reset or a forced IDR the stream continues across the change, sparing the bitrate
    // spike of a key frame.
    params.resetEncoder = 0;
    params.forceIDR = 0;
    if (auto st = fn_.nvEncReconfigureEncoder(session_, &params); st != NV_ENC_SUCCESS) {
      return fail(nvenc_status_error(st));
    }
    config_ = next_config;
    init_ = init;
    // The copied parameters do not point reliably at the kept configuration, so the pointer is set
    // again to outlive this call's local copy.
    init_.encodeConfig = &config_;
    return {};
  }

  EncodeResult<EncodedFrame> encode_mapped(const NV_ENC_MAP_INPUT_RESOURCE& map, NV_ENC_OUTPUT_PTR output,
                                           const EncodeRequest& request) {
    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = settings_.width;
    pic.inputHeight = settings_.height;
    pic.inputPitch = settings_.width;
    // A key frame is an IDR with its parameter sets.
    pic.encodePicFlags = request.force_keyframe ? (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
    pic.frameIdx = frame_counter_;
    pic.inputTimeStamp = request.timestamp;
    pic.inputDuration = 0;
    pic.inputBuffer = map.mappedResource;
    pic.outputBitstream = output;
    pic.completionEvent = nullptr;
    pic.bufferFmt = map.mappedBufferFmt;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    pic.pictureType = static_cast<NV_ENC_PIC_TYPE>(0);
    // The H.264 and HEVC picture parameters share these field names, so one generic lambda serves
    // both. Marking stores this picture in a long-term slot, while the bitmap restricts its
    // prediction to the given slots; a request may do both.
    auto fill_codec = [&](auto& cp) {
      if (request.mark_ltr) {
        cp.ltrMarkFrame = 1;
        cp.ltrMarkFrameIdx = request.ltr_slot;
      }
      if (request.ltr_refs) {
        cp.ltrUseFrames = 1;
        cp.ltrUseFrameBitmap = *request.ltr_refs;
      }
      if (request.intra_refresh_frames) cp.forceIntraRefreshWithFrameCnt = *request.intra_refresh_frames;
    };
    // Only the union member of the session's codec may be filled. The HDR messages are attached in
    // the HEVC branch alone.
    if (settings_.codec == Codec::H264) {
      fill_codec(pic.codecPicParams.h264PicParams);
    } else {
      fill_codec(pic.codecPicParams.hevcPicParams);
      // Key frames of an HDR stream carry the display's static metadata as SEI messages.
      if (request.force_keyframe && settings_.hdr) {
        fill_hdr_sei(*settings_.hdr);
        pic.codecPicParams.hevcPicParams.seiPayloadArrayCnt = static_cast<std::uint32_t>(sei_.size());
        pic.codecPicParams.hevcPicParams.seiPayloadArray = sei_.data();
      }
    }
    {
      // Not the wait for the bitstream below: the compositor goes on drawing meanwhile.
      ContextSection section(context_.get());
      if (auto st = fn_.nvEncEncodePicture(session_, &pic); st != NV_ENC_SUCCESS) return fail(nvenc_status_error(st));
    }
    // Counted only after the driver took the picture, so a refused submission does not leave a gap
    // in the frame indices.
    ++frame_counter_;

    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    // The lock blocks until the picture is finished, which makes encode synchronous.
    lock.doNotWait = 0;
    lock.outputBitstream = output;
    lock.sliceOffsets = slice_offsets_.data();
    if (auto st = fn_.nvEncLockBitstream(session_, &lock); st != NV_ENC_SUCCESS) return fail(nvenc_status_error(st));
    EncodedFrame frame;
    const auto* bytes = static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr);
    // The data belongs to the driver and is valid only while locked, so it is copied before the
    // unlock below.
    if (bytes != nullptr) frame.data.assign(bytes, bytes + lock.bitstreamSizeInBytes);
    // The reported count is kept between 1 and the array size, so the copy stays in bounds and a
    // frame has at least one offset. The first is then set to 0, so that the first slice's range
    // includes any headers in front of it.
    const std::size_t n = std::clamp<std::size_t>(lock.numSlices, 1, slice_offsets_.size());
    frame.slice_offsets.assign(slice_offsets_.begin(), slice_offsets_.begin() + static_cast<std::ptrdiff_t>(n));
    frame.slice_offsets[0] = 0;
    frame.timestamp = lock.outputTimeStamp;
    frame.is_ltr = lock.ltrFrame != 0;
    if (frame.is_ltr) frame.ltr_index = lock.ltrFrameIdx;
    frame.ltr_refs_used = lock.ltrFrameBitmap;
    frame.avg_qp = lock.frameAvgQP;
    switch (lock.pictureType) {
      case NV_ENC_PIC_TYPE_IDR: frame.frame_type = FrameType::Key; break;
      case NV_ENC_PIC_TYPE_I: frame.frame_type = FrameType::Intra; break;
      case NV_ENC_PIC_TYPE_P: frame.frame_type = FrameType::Predicted; break;
      default: frame.frame_type = FrameType::Other; break;
    }
    // If the unlock fails, the frame already copied is dropped and the caller gets the error.
    if (auto st = fn_.nvEncUnlockBitstream(session_, output); st != NV_ENC_SUCCESS) {
      return fail(nvenc_status_error(st));
    }
    return frame;
  }

  // Mastering display colour volume (SEI 137: green, blue, red, white point, luminances in
  // 0.0001 cd/m2) and content light level (SEI 144), big-endian as the HEVC syntax writes them.
  void fill_hdr_sei(const HdrMetadata& hdr) {
    std::size_t at = 0;
    // Writes the highest byte first and advances the shared position, so 0x1234 in two bytes
    // becomes 12 34. The position must return to 0 before the second array is filled.
    const auto put = [&](std::uint8_t* out, std::uint32_t value, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) out[at++] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    at = 0;
    for (std::uint16_t v : {hdr.green_x, hdr.green_y, hdr.blue_x, hdr.blue_y, hdr.red_x, hdr.red_y, hdr.white_x,
                            hdr.white_y}) {
      put(mastering_.data(), v, 2);
    }
    // The maximum arrives in whole cd/m2 and is scaled to the message's unit, whereas the minimum
    // is written unscaled. 1000 becomes 10,000,000, in bytes 00 98 96 80. The largest 16-bit input
    // gives 655,350,000, which still fits 32 bits.
    put(mastering_.data(), std::uint32_t{hdr.max_luminance} * 10000u, 4);
    put(mastering_.data(), hdr.min_luminance, 4);
    at = 0;
    put(light_level_.data(), hdr.max_cll, 2);
    put(light_level_.data(), hdr.max_fall, 2);
    // The payloads point into members rather than locals because the driver reads them in
    // nvEncEncodePicture, after this method has returned.
    sei_[0] = {static_cast<std::uint32_t>(mastering_.size()), 137, mastering_.data()};
    sei_[1] = {static_cast<std::uint32_t>(light_level_.size()), 144, light_level_.data()};
  }

  // Releases in dependency order: registrations and output buffers belong to the session, so they
  // go before it, and each texture is let go only after its registration. Entries never created
  // are skipped, which makes this fit a half-opened encoder.
  void close() {
    ContextSection section(context_.get());
    for (Input& in : inputs_) {
      if (in.texture && fn_.nvEncUnregisterResource != nullptr) fn_.nvEncUnregisterResource(session_, in.handle);
      in.texture.reset();
    }
    inputs_.clear();
    for (auto& out : outputs_) {
      if (out != nullptr && fn_.nvEncDestroyBitstreamBuffer != nullptr) fn_.nvEncDestroyBitstreamBuffer(session_, out);
      out = nullptr;
    }
    if (session_ != nullptr && fn_.nvEncDestroyEncoder != nullptr) fn_.nvEncDestroyEncoder(session_);
    session_ = nullptr;
  }

  // A copy of the driver's function table. Entries may be null, so they are tested before use.
  NV_ENCODE_API_FUNCTION_LIST fn_;
  void* session_ = nullptr;
  std::shared_ptr<ContextLock> context_;
  EncoderSettings settings_;
  EncoderCaps caps_;
  GUID codec_guid_{};
  NV_ENC_CONFIG config_{};
  NV_ENC_INITIALIZE_PARAMS init_{};
  std::vector<Input> inputs_;
  // Null until open() creates them; next_output_ selects the one for the next picture.
  std::array<NV_ENC_OUTPUT_PTR, 2> outputs_{};
  std::size_t next_output_ = 0;
  std::vector<std::uint32_t> slice_offsets_;
  std::string detail_;
  std::string split_note_;
  // Eight 2-byte coordinates and two 4-byte luminances make 24 bytes; the two 2-byte light levels
  // below make 4.
  std::array<std::uint8_t, 24> mastering_{};
  std::array<std::uint8_t, 4> light_level_{};
  std::array<NV_ENC_SEI_PAYLOAD, 2> sei_{};
  std::uint32_t frame_counter_ = 0;
  std::uint32_t dpb_ = 0;
};

}  // namespace

// Groups driver codes by what they mean to a caller. For a version mismatch the driver's own
// version is unknown here, so it is reported as 0. Codes without a group keep their number in the
// backend error.
EncodeError nvenc_status_error(NVENCSTATUS status) {
  switch (status) {
    case NV_ENC_ERR_NO_ENCODE_DEVICE:
    case NV_ENC_ERR_UNSUPPORTED_DEVICE: return EncodeError::unavailable();
    case NV_ENC_ERR_INVALID_PARAM: return EncodeError::invalid_config();
    case NV_ENC_ERR_INVALID_VERSION: return EncodeError::driver_too_old(0, kRequiredVersion);
    case NV_ENC_ERR_NEED_MORE_INPUT:
    case NV_ENC_ERR_ENCODER_BUSY: return EncodeError::busy();
    default: return EncodeError::backend(static_cast<std::uint32_t>(status));
  }
}

EncodeResult<std::unique_ptr<VideoEncoder>> open_nvenc_encoder(NvencLibrary& library, GpuDevice& device,
                                                               const EncoderSettings& settings) {
  std::uint32_t version = 0;
  if (auto st = library.get_max_supported_version(&version); st != NV_ENC_SUCCESS) {
    return std::unexpected(nvenc_status_error(st));
  }
  // Checked before the function table is requested, so an old driver is reported with both
  // versions instead of a bare status code.
  if (version < kRequiredVersion) return std::unexpected(EncodeError::driver_too_old(version, kRequiredVersion));

  NV_ENCODE_API_FUNCTION_LIST functions{};
  functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  if (auto st = library.create_instance(&functions); st != NV_ENC_SUCCESS) {
    return std::unexpected(nvenc_status_error(st));
  }
  if (functions.nvEncOpenEncodeSessionEx == nullptr) return std::unexpected(EncodeError::unavailable());
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  open.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  open.device = device.native();
  open.apiVersion = NVENCAPI_VERSION;
  void* session = nullptr;
  if (auto st = functions.nvEncOpenEncodeSessionEx(&open, &session); st != NV_ENC_SUCCESS) {
    return std::unexpected(nvenc_status_error(st));
  }

  // From here the encoder owns the session, so each later error return closes it through the
  // destructor. The encoder copies the function table but keeps no hold on the library, which must
  // stay loaded as long as the encoder lives.
  auto encoder = std::make_unique<NvencEncoder>(functions, session, settings, device.context_lock());
  GUID codec_guid{};
  switch (settings.codec) {
    case Codec::H264: codec_guid = NV_ENC_CODEC_H264_GUID; break;
    case Codec::Hevc: codec_guid = NV_ENC_CODEC_HEVC_GUID; break;
    case Codec::Av1:
      // The interface this back end speaks has no AV1.
      encoder->fetch_error_text();
      return std::unexpected(EncodeError::unsupported_codec(Codec::Av1));
  }
  if (auto r = encoder->open(codec_guid); !r) return std::unexpected(r.error());
  return std::unique_ptr<VideoEncoder>(std::move(encoder));
}

}  // namespace quorblend::encode::nvenc
