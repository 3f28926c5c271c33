/*
 * Opens an AMF hardware encoder for H.264, HEVC or AV1 on a Direct3D 11 device and turns
 * registered textures into encoded frames. open_amf_encoder checks the settings, starts the
 * runtime and one context, then lets Attempt configure a new component per property set until one
 * initialises. The winning component, the context and the facts learned on the way move into an
 * AmfEncoder. From there encode() wraps a texture, tags it with the request's timestamp, submits
 * it and polls; poll_output matches each output to its entry in pending_, and outputs drained
 * while the input was full wait in ready_. The codec tables hold the names and values that differ
 * between codecs, so most of the code is shared.
 */
#include "amf/amf_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "stream_encode/annexb.hpp"

namespace quorblend::encode::amf {
namespace {

using std::string_view;

// The AMF component id, property names and enumeration values of one codec.
struct AmfCodecNames {
  // The three tables below fill this struct by position, so a field added, removed or moved here
  // has to change in each of them. Swapping two neighbouring names still compiles and sends values
  // to the wrong property.
  string_view component;
  string_view usage;
  // The numbering depends on the codec: ultra low latency is 1 for H.264 and HEVC but 2 for AV1,
  // and low latency is the other one.
  std::int64_t usage_ultra_low_latency, usage_low_latency;
  string_view profile, bit_depth, frame_size, frame_rate, latency, query_timeout;
  string_view rate_control;
  std::int64_t cbr;
  string_view target_bitrate, peak_bitrate, vbv_size, vbv_fullness, enforce_hrd, filler, skip_frames;
  string_view quality_preset, pre_analysis;
  string_view pre_encode;
  // The same switch is a boolean property in one codec and an integer in another. The is_bool
  // fields tell flag() which variant kind to build.
  bool pre_encode_is_bool;
  string_view aq;
  bool aq_is_bool;
  string_view gop, ref_frames, ltr_frames, ltr_mode;
  // Written to ltr_mode once the runtime has taken a number of LTR frames; if it is refused, LTR
  // is turned off again.
  std::int64_t ltr_mode_value;
  string_view in_profile, out_profile, in_transfer, out_transfer, in_primaries, out_primaries, in_matrix,
      out_matrix, in_full_range, out_range;
  bool out_range_is_bool;
  string_view extra_data, force_type;
  std::int64_t force_key_value;
  string_view mark_ltr, force_ltr_refs, output_type, marked_ltr, referenced_ltr, cap_max_profile,
      cap_temporal_layers, slices, intra_refresh;
  // Pairs hold either one bound per frame kind (intra, inter) or two properties set together. The
  // loops over them skip an empty name, so a codec with one property leaves the second blank.
  std::array<string_view, 2> min_qp, max_qp, b_frames, header_insertion;  // empty names are absent
};

// H.264 has one minimum and one maximum QP for all frames, so the second names are blank, and it
// needs two properties, SPS and PPS, to insert its headers on a frame.
constexpr AmfCodecNames kH264 = {
    "AMFVideoEncoderVCE_AVC", "Usage", 1, 2, "Profile", "ColorBitDepth", "FrameSize", "FrameRate",
    "LowLatencyInternal", "QueryTimeout", "RateControlMethod", 1, "TargetBitrate", "PeakBitrate", "VBVBufferSize",
    "InitialVBVBufferFullness", "EnforceHRD", "FillerDataEnable", "RateControlSkipFrameEnable", "QualityPreset",
    "EnablePreAnalysis", "RateControlPreanalysisEnable", false, "EnableVBAQ", true, "IDRPeriod", "MaxNumRefFrames",
    "MaxOfLTRFrames", "LTRMode", 1, "InColorProfile", "OutColorProfile", "InColorTransferChar",
    "OutColorTransferChar", "InColorPrimaries", "OutColorPrimaries", "InMatrixCoeff", "OutMatrixCoeff",
    "InputFullRangeColor", "FullRangeColor", true, "ExtraData", "ForcePictureType", 2, "MarkCurrentWithLTRIndex",
    "ForceLTRReferenceBitfield", "OutputDataType", "MarkedLTRIndex", "ReferencedLTRIndexBitfield", "MaxProfile",
    "MaxTemporalLayers", "SlicesPerFrame", "IntraRefreshMBsNumberPerSlot", {"MinQP", ""}, {"MaxQP", ""},
    {"BPicturesPattern", "MaxConsecutiveBPictures"}, {"InsertSPS", "InsertPPS"}};

// HEVC differs from the other two in its output range, which is an integer property here, and in
// having no B-picture names, so that loop sets nothing.
constexpr AmfCodecNames kHevc = {
    "AMFVideoEncoderHW_HEVC", "HevcUsage", 1, 2, "HevcProfile", "HevcColorBitDepth", "HevcFrameSize",
    "HevcFrameRate", "LowLatencyInternal", "HevcQueryTimeout", "HevcRateControlMethod", 3, "HevcTargetBitrate",
    "HevcPeakBitrate", "HevcVBVBufferSize", "HevcInitialVBVBufferFullness", "HevcEnforceHRD",
    "HevcFillerDataEnable", "HevcRateControlSkipFrameEnable", "HevcQualityPreset", "HevcEnablePreAnalysis",
    "HevcRateControlPreAnalysisEnable", true, "HevcEnableVBAQ", true, "HevcGOPSize", "HevcMaxNumRefFrames",
    "HevcMaxOfLTRFrames", "HevcLTRMode", 1, "HevcInColorProfile", "HevcOutColorProfile", "HevcInColorTransferChar",
    "HevcOutColorTransferChar", "HevcInColorPrimaries", "HevcOutColorPrimaries", "HevcInMatrixCoeff",
    "HevcOutMatrixCoeff", "HevcInputFullRangeColor", "HevcNominalRange", false, "HevcExtraData",
    "HevcForcePictureType", 2, "HevcMarkCurrentWithLTRIndex", "HevcForceLTRReferenceBitfield",
    "HevcOutputDataType", "HevcMarkedLTRIndex", "HevcReferencedLTRIndexBitfield", "HevcMaxProfile",
    "HevcMaxTemporalLayers", "HevcSlicesPerFrame", "HevcIntraRefreshCTBsNumberPerSlot",
    {"HevcMinQP_I", "HevcMinQP_P"}, {"HevcMaxQP_I", "HevcMaxQP_P"}, {"", ""}, {"HevcInsertHeader", ""}};

// AV1 has no slice or intra refresh property; the blank names make Attempt skip both steps. Its
// adaptive quantisation is an integer mode, not a boolean.
constexpr AmfCodecNames kAv1 = {
    "AMFVideoEncoderHW_AV1", "Av1Usage", 2, 1, "Av1Profile", "Av1ColorBitDepth", "Av1FrameSize", "Av1FrameRate",
    "Av1EncodingLatencyMode", "Av1QueryTimeout", "Av1RateControlMethod", 3, "Av1TargetBitrate", "Av1PeakBitrate",
    "Av1VBVBufferSize", "Av1InitialVBVBufferFullness", "Av1EnforceHRD", "Av1FillerData",
    "Av1RateControlSkipFrameEnable", "Av1QualityPreset", "Av1EnablePreAnalysis", "Av1RateControlPreEncode", true,
    "Av1AQMode", false, "Av1GOPSize", "Av1MaxNumRefFrames", "Av1MaxNumLTRFrames", "Av1LTRMode", 1,
    "Av1InputColorProfile", "Av1OutputColorProfile", "Av1InputColorTransferChar", "Av1OutputColorTransferChar",
    "Av1InputColorPrimaries", "Av1OutputColorPrimaries", "Av1InMatrixCoeff", "Av1OutMatrixCoeff",
    "Av1InputFullRangeColor", "Av1NominalRange", true, "Av1ExtraData", "Av1ForceFrameType", 1,
    "Av1MarkCurrentWithLTRIndex", "Av1ForceLTRReferenceBitfield", "Av1OutputFrameType", "Av1MarkedLTRIndex",
    "Av1ReferencedLTRIndexBitfield", "Av1MaxProfile", "Av1CapMaxNumTemporalLayers", "", "",
    {"Av1MinQIndex_Intra", "Av1MinQIndex_Inter"}, {"Av1MaxQIndex_Intra", "Av1MaxQIndex_Inter"},
    {"Av1BPicturesPattern", "Av1MaxConsecutiveBPictures"}, {"Av1ForceInsertSequenceHeader", ""}};

const AmfCodecNames& names_of(Codec codec) {
  switch (codec) {
    case Codec::H264: return kH264;
    case Codec::Hevc: return kHevc;
    case Codec::Av1: return kAv1;
  }
  // Reached only by a value outside the enumeration, since each codec returns from the switch.
  return kH264;
}

// Versions are four 16-bit fields, highest first, so this is 1.4.0.0. Older runtimes are turned
// down before AMFInit is called.
constexpr std::uint64_t kMinRuntime = 0x0001000400000000ull;
constexpr std::uint64_t kMaxRequested = 0x0001000500020000ull;
// A property of our own, set on the input surface and read back from the output, which ties an
// output to the request it came from.
constexpr string_view kTagProperty = "QuorblendTag";
// Counted from the start of encode() and shared by the retries of a full input and the wait for
// output, so the two together stay near this limit instead of each having its own.
constexpr auto kFrameDeadline = std::chrono::milliseconds(80);

std::string join(const std::vector<std::string>& parts, string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string str(string_view v) { return std::string(v); }

// The error of a failed AMF call, by result code (Init, surface creation, submission, output query).
EncodeError amf_error(AmfResult code, Codec codec) {
  // The retry codes (repeat, input full, need more input) have no case here and would end up as
  // backend errors. The encoding path turns them into busy or another try before it calls this.
  switch (code) {
    case kAmfInvalidArg:
    case kAmfOutOfRange:
    case kAmfInvalidResolution:
    case kAmfSurfaceFormatNotSupported: return EncodeError::invalid_config();
    case kAmfNotSupported:
    case kAmfNoDevice:
    case kAmfDirectXFailed:
    case kAmfEncoderNotPresent: return EncodeError::unavailable();
    case kAmfCodecNotSupported: return EncodeError::unsupported_codec(codec);
    default: return EncodeError::backend(static_cast<std::uint32_t>(code));
  }
}

std::uint32_t min_qp_value(Codec codec, std::uint8_t min_qp) {
  // AV1 quantiser indexes run to 255 where the setting is on the 0 to 51 scale, hence the factor
  // of five: 10 gives 50, 51 gives 255, and 60 is capped at 255. Zero becomes 1.
  if (codec == Codec::Av1) return min_qp == 0 ? 1 : std::min<std::uint32_t>(5u * min_qp, 255);
  return std::min<std::uint32_t>(min_qp, 51);
}

struct Colour {
  std::int64_t primaries, transfer, matrix, profile;
};

Colour colour_of(const EncoderSettings& s) {
  // The first three numbers are the H.273 code points that go into the stream, and the last is
  // AMF's own colour profile, which also depends on the range. The pq flag counts only for
  // BT.2020: limited-range PQ gives 9, 16, 9 and profile 2.
  switch (s.colour_space) {
    case ColourSpace::Bt601: return {6, 6, 6, s.full_range ? 3 : 0};
    case ColourSpace::Bt709: return {1, 1, 1, s.full_range ? 7 : 1};
    case ColourSpace::Bt2020: return {9, s.pq ? 16 : 14, 9, s.full_range ? 8 : 2};
  }
  return {1, 1, 1, 1};
}

// The bytes of the buffer a property holds, in host memory; empty when there are none.
std::vector<std::uint8_t> buffer_bytes(const std::shared_ptr<AmfBuffer>& buffer) {
  if (!buffer) return {};
  // Converts only when the bytes are elsewhere, because the span can be read by the CPU only in
  // host memory. A failed conversion looks the same to the caller as an empty buffer.
  if (buffer->memory_type() != kAmfMemoryHost && buffer->convert(kAmfMemoryHost) != kAmfOk) return {};
  const std::span<std::uint8_t> bytes = buffer->bytes();
  return {bytes.begin(), bytes.end()};
}

bool starts_with_start_code(const std::vector<std::uint8_t>& b) {
  // Annex B allows a three-byte or a four-byte start code. The size tests come first so that a
  // short or empty vector is never indexed past its end.
  return (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
         (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

// Takes the pointer by reference and moves it on, so consecutive calls lay fields end to end
// without padding. The bytes go out in the machine's own order.
void put_u16(std::uint8_t*& p, std::uint16_t v) {
  std::memcpy(p, &v, 2);
  p += 2;
}
void put_u32(std::uint8_t*& p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
  p += 4;
}

// One entry per surface the encoder accepted and whose output has not been matched yet, in
// submission order. key_requested stands in for the frame type when the output does not report
// one.
struct PendingTag {
  std::uint64_t timestamp;
  bool key_requested;
};

// What a successful attempt leaves behind.
struct Opened {
  std::unique_ptr<AmfComponent> component;
  // Zero means LTR is off, and every LTR step of the encoder is skipped.
  std::uint32_t ltr_in_use = 0;
  // True when the runtime took a header insertion mode. When false, encode() asks for headers on
  // each forced key frame itself.
  bool header_mode = false;
  bool ultra_low_latency = false;
  bool intra_refresh = false;
  bool second_profile = false;
  std::int64_t max_temporal_layers = 0;
  // Zero when the runtime reported no range; the size check is then skipped and the caps fall back
  // to the session's size.
  std::int32_t max_width = 0, max_height = 0;
  std::vector<std::string> notes;
};

struct AttemptFailure {
  EncodeError error;
  // Set when another property set could not help, such as a missing component or an oversized
  // picture. It ends the series of attempts.
  bool stop = false;
  std::string note;
};

// One try at a property set: the component with the settings, or why the runtime refused.
class Attempt {
 public:
  Attempt(AmfRuntime& runtime, AmfContext& context, const EncoderSettings& s, bool ull, bool extras)
      : runtime_(runtime), context_(context), s_(s), n_(names_of(s.codec)), ull_(ull), extras_(extras) {}

  // Call once per object: success moves out_ away. On failure the component is terminated here, so
  // steps() can return from any point without cleaning up and the next attempt starts with a new
  // component on the same context.
  std::expected<Opened, AttemptFailure> run() {
    auto r = steps();
    if (!r) {
      if (out_.component) {
        out_.component->terminate();
        out_.component.reset();
      }
      return std::unexpected(std::move(r.error()));
    }
    out_.ultra_low_latency = ull_;
    return std::move(out_);
  }

 private:
  using Step = std::expected<void, AttemptFailure>;

  AttemptFailure failure(EncodeError e, std::string note, bool stop = false) { return {e, stop, std::move(note)}; }

  // For settings the stream would be wrong without. A refusal ends the attempt, with the
  // property's name in the note.
  Step required(string_view name, const AmfVariant& v) {
    const AmfResult r = out_.component->set_property(name, v);
    if (r == kAmfOk) return {};
    const EncodeError e = r == kAmfCodecNotSupported ? EncodeError::unsupported_codec(s_.codec)
                                                     : EncodeError::invalid_config();
    return std::unexpected(failure(e, str(name) + " rechazada (" + describe_amf_result(r) + ")"));
  }

  // For settings the session can live without. A refusal goes into the notes, which end up in
  // describe() or in the Init failure text; the result lets callers pick a fallback.
  bool optional(string_view name, const AmfVariant& v) {
    const AmfResult r = out_.component->set_property(name, v);
    if (r == kAmfOk) return true;
    out_.notes.push_back(str(name) + " (" + describe_amf_result(r) + ")");
    return false;
  }

  Step first_accepted(string_view name, std::initializer_list<std::int64_t> candidates) {
    // Candidates run from the most wanted to the least, and the first accepted one stays. If all
    // are refused, the error shows the result of the last one tried.
    AmfResult last = kAmfFail;
    for (std::int64_t c : candidates) {
      last = out_.component->set_property(name, AmfVariant::of_int(c));
      if (last == kAmfOk) return {};
    }
    return std::unexpected(failure(EncodeError::invalid_config(), str(name) + " rechazada (" + describe_amf_result(last) + ")"));
  }

  AmfVariant flag(bool as_bool, bool value) {
    return as_bool ? AmfVariant::of_bool(value) : AmfVariant::of_int(value ? 1 : 0);
  }

  Step steps() {
    const Codec codec = s_.codec;
    // Success without a component counts as failure. The pointer is dropped before returning so
    // that run() has nothing to terminate, and stop is set because usage and extras play no part
    // in this call.
    if (AmfResult r = runtime_.create_component(context_, n_.component, out_.component); r != kAmfOk || !out_.component) {
      out_.component.reset();
      return std::unexpected(failure(EncodeError::unsupported_codec(codec),
                                     "CreateComponent(" + str(n_.component) + "): " + describe_amf_result(r), true));
    }
    // Capabilities.
    std::int64_t ltr_limit = 16;
    // Without a capability object the limits stay at zero, the LTR limit stays at 16 and the size
    // check below does not run; Init then has the final say.
    if (auto caps = out_.component->get_caps()) {
      if (auto v = caps->get_property(n_.cap_max_profile)) {
        // For HEVC, profile 2 is Main10. An 8-bit HEVC session uses this to report that the
        // hardware could also do ten bits.
        if (auto i = v->as_int()) out_.second_profile = *i >= 2;
      }
      if (auto v = caps->get_property(n_.cap_temporal_layers)) {
        if (auto i = v->as_int()) out_.max_temporal_layers = std::clamp<std::int64_t>(*i, 0, 255);
      }
      if (codec == Codec::Av1) {
        if (auto v = caps->get_property("Av1CapMaxNumLTRFrames")) {
          if (auto i = v->as_int()) ltr_limit = std::clamp<std::int64_t>(*i, 0, 16);
        }
      }
      if (auto w = caps->input_width_range()) out_.max_width = std::max(w->second, 0);
      if (auto h = caps->input_height_range()) out_.max_height = std::max(h->second, 0);
      // Needs both maxima, because zero means unknown. A larger picture stops all attempts, since
      // each of them would use the same size.
      if (out_.max_width != 0 && out_.max_height != 0 &&
          (s_.width > static_cast<std::uint32_t>(out_.max_width) || s_.height > static_cast<std::uint32_t>(out_.max_height))) {
        return std::unexpected(failure(EncodeError::invalid_config(),
                                       std::to_string(s_.width) + "x" + std::to_string(s_.height) + " > máximo " +
                                           std::to_string(out_.max_width) + "x" + std::to_string(out_.max_height),
                                       true));
      }
    }
    const auto I = [](std::int64_t v) { return AmfVariant::of_int(v); };
    // Goes before every other property because AMF's usage loads a whole set of defaults; set
    // later, it would overwrite the values chosen below.
    if (auto r = required(n_.usage, I(ull_ ? n_.usage_ultra_low_latency : n_.usage_low_latency)); !r) return r;
    // 100 is H.264 High. HEVC gives 1 (Main), or 2 (Main10) for a ten-bit session. AV1 uses 1.
    const std::int64_t profile = codec == Codec::H264 ? 100 : codec == Codec::Hevc ? 1 + (s_.ten_bit ? 1 : 0) : 1;
    if (auto r = required(n_.profile, I(profile)); !r) return r;
    // Ten bits must be accepted, because the input surfaces are then P010. A refusal of the 8-bit
    // value is merely noted.
    if (s_.ten_bit) {
      if (auto r = required(n_.bit_depth, I(10)); !r) return r;
    } else {
      optional(n_.bit_depth, I(8));
    }
    if (auto r = required(n_.frame_size, AmfVariant::of_size(static_cast<std::int32_t>(s_.width),
                                                             static_cast<std::int32_t>(s_.height)));
        !r) {
      return r;
    }
    if (auto r = required(n_.frame_rate, AmfVariant::of_rate(s_.fps_num, std::max(s_.fps_den, 1u))); !r) return r;
    if (codec == Codec::Av1) {
      optional(n_.latency, I(3));
    } else {
      optional(n_.latency, AmfVariant::of_bool(true));
    }
    // Lets QueryOutput wait inside the runtime for a short while. If it is refused, queries return
    // at once and wait_a_little paces the polling instead.
    optional(n_.query_timeout, I(10));

    if (auto r = required(n_.rate_control, I(n_.cbr)); !r) return r;
    if (auto r = required(n_.target_bitrate, I(s_.bitrate)); !r) return r;
    // Constant bitrate: the peak equals the target, and set_bitrate later moves both together with
    // the VBV size.
    if (auto r = required(n_.peak_bitrate, I(s_.bitrate)); !r) return r;
    if (auto r = required(n_.vbv_size, I(capped_vbv_buffer_bits(s_))); !r) return r;
    optional(n_.vbv_fullness, I(64));
    optional(n_.enforce_hrd, AmfVariant::of_bool(true));
    optional(n_.filler, AmfVariant::of_bool(false));
    optional(n_.skip_frames, AmfVariant::of_bool(false));

    // Quality preset: the best level the preset asks for, then faster ones.
    const std::uint32_t index = s_.preset <= 1 ? 0 : std::min<std::uint32_t>(s_.preset, 7) - 1;
    // Presets 0 to 2 give level 0, 3 and 4 start at level 1, 5 and 6 at level 2, and 7 or more at
    // level 3. Preset 5, for example, has index 4 and tries 2, 1 and 0.
    std::vector<int> levels;
    if (index <= 1) levels = {0};
    else if (index <= 3) levels = {1, 0};
    else if (index <= 5) levels = {2, 1, 0};
    else levels = {3, 2, 1, 0};
    // Each refused level leaves its own note, even when a faster one is then accepted. If none is,
    // the attempt goes on with whatever quality the usage chose.
    for (int level : levels) {
      if (optional(n_.quality_preset, I(quality_preset_value(codec, level)))) break;
    }
    optional(n_.pre_analysis, AmfVariant::of_bool(false));
    optional(n_.pre_encode, flag(n_.pre_encode_is_bool, s_.two_pass != 0));
    // On at low bitrates only: with a threshold of 10000 kbps, 8000000 bits per second gives 8000
    // and turns it on, while exactly 10000 leaves it off.
    optional(n_.aq, flag(n_.aq_is_bool, s_.bitrate / 1000 < s_.aq_threshold_kbps));
    for (string_view name : n_.min_qp) {
      if (!name.empty()) optional(name, I(min_qp_value(codec, s_.min_qp)));
    }
    for (string_view name : n_.max_qp) {
      if (!name.empty()) optional(name, I(codec == Codec::Av1 ? 255 : 51));
    }
    // A B picture cannot be coded before a later picture arrives, while encode() waits for output
    // straight after each submission. Zero keeps input and output in step.
    for (string_view name : n_.b_frames) {
      if (!name.empty()) optional(name, I(0));
    }

    // An endless GOP, or the longest the runtime takes.
    if (codec == Codec::Av1) {
      // The fallbacks differ greatly in effect: at 60 frames per second 2147483647 frames last
      // more than a year, but 1000 frames bring a key frame about every 17 seconds.
      if (auto r = first_accepted(n_.gop, {0, 2147483647, 1000000, 10000, 1000}); !r) return r;
      optional("Av1AlignmentMode", I(3));
      out_.header_mode = optional("Av1HeaderInsertionMode", I(2));
    } else {
      if (auto r = first_accepted(n_.gop, {2147483647, 1000000, 10000, 1000}); !r) return r;
      if (codec == Codec::H264) {
        optional("HeaderInsertionSpacing", I(0));
        // H.264 has no insertion mode here, so encode() sets the SPS and PPS flags on each forced
        // key frame.
        out_.header_mode = false;
      } else {
        optional("HevcGOPSPerIDR", I(1));
        out_.header_mode = optional("HevcHeaderInsertionMode", I(2));
      }
    }
    if (!n_.slices.empty()) optional(n_.slices, I(std::max(s_.slices, 1u)));

    if (extras_) {
      // The count is bounded by the hardware limit, the request and, when a reference count is
      // given, by that count less one, which leaves a reference for an ordinary frame. With 4 LTR
      // frames and 3 references, n is 2; with 1 reference it is 0 and LTR stays off.
      std::int64_t n = std::min<std::int64_t>(ltr_limit, s_.ltr_frames);
      if (s_.ref_frames != 0) n = std::min<std::int64_t>(n, std::int64_t{s_.ref_frames} - 1);
      std::int64_t accepted = 0;
      // Steps down until the runtime agrees, so a limit lower than the one reported costs some
      // slots and not the whole feature.
      for (std::int64_t v = n; v >= 1; --v) {
        if (out_.component->set_property(n_.ltr_frames, I(v)) == kAmfOk) {
          accepted = v;
          break;
        }
      }
      if (accepted > 0) {
        // The slots are of use only if the mode is accepted too. Otherwise the count goes back to
        // zero and ltr_in_use stays 0, so the encoder never marks or references a slot.
        if (optional(n_.ltr_mode, I(n_.ltr_mode_value))) {
          out_.ltr_in_use = static_cast<std::uint32_t>(accepted);
        } else {
          optional(n_.ltr_frames, I(0));
          out_.notes.push_back(str(n_.ltr_frames) + " (sin LTR)");
        }
      } else if (n > 0) {
        out_.notes.push_back(str(n_.ltr_frames) + " (sin LTR)");
      }
    }
    // A given reference count must be accepted. Without one the runtime keeps its own, unless LTR
    // is on, which needs its slots plus one: 2 LTR frames ask for 3 references.
    if (s_.ref_frames > 0) {
      if (auto r = required(n_.ref_frames, I(std::max<std::int64_t>(out_.ltr_in_use + 1, s_.ref_frames))); !r) return r;
    } else if (out_.ltr_in_use > 0) {
      optional(n_.ref_frames, I(out_.ltr_in_use + 1));
    }
    // Part of the extras, so a later attempt can drop it. A refusal does not fail the attempt but
    // leaves the capability reported as absent.
    if (extras_ && !n_.intra_refresh.empty()) {
      if (auto per_slot = intra_refresh_per_slot(codec, s_.width, s_.height, s_.intra_refresh_period)) {
        out_.intra_refresh = optional(n_.intra_refresh, I(*per_slot));
      }
    }

    // Colour description.
    const Colour c = colour_of(s_);
    // The output description is written into the stream, where a decoder relies on it, so
    // primaries, transfer and range are required. The matching input properties further down are
    // optional.
    if (auto r = required(n_.out_primaries, I(c.primaries)); !r) return r;
    if (auto r = required(n_.out_transfer, I(c.transfer)); !r) return r;
    if (auto r = required(n_.out_range, flag(n_.out_range_is_bool, s_.full_range)); !r) return r;
    const bool matrix = optional(n_.out_matrix, I(c.matrix));
    const bool colour_profile = optional(n_.out_profile, I(c.profile));
    // The matrix can be told by its code or through the colour profile, so one of the two is
    // enough. With neither, the stream would not carry the intended matrix and the attempt fails.
    if (!matrix && !colour_profile) {
      return std::unexpected(failure(EncodeError::invalid_config(), "no acepta la matriz de color (ni por código ni por perfil)"));
    }
    optional(n_.in_primaries, I(c.primaries));
    optional(n_.in_transfer, I(c.transfer));
    optional(n_.in_matrix, I(c.matrix));
    optional(n_.in_profile, I(c.profile));
    optional(n_.in_full_range, AmfVariant::of_bool(s_.full_range));

    // HDR metadata does not decide whether the session opens: if it cannot be written, the stream
    // goes out without it and a note says so.
    if (codec == Codec::Hevc && s_.hdr && !write_hdr_metadata(*s_.hdr)) {
      out_.notes.push_back("HevcInHDRMetadata (sin SEI de HDR)");
    }

    // Comes after all the settings, because many AMF properties are fixed once the component is
    // initialised. The surface format has to agree with what register_input accepts: P010 for ten
    // bits, NV12 otherwise.
    const AmfResult r = out_.component->init(s_.ten_bit ? kAmfSurfaceP010 : kAmfSurfaceNv12,
                                             static_cast<std::int32_t>(s_.width), static_cast<std::int32_t>(s_.height));
    if (r != kAmfOk) {
      return std::unexpected(failure(amf_error(r, codec),
                                     "Init: " + describe_amf_result(r) + " (no aceptadas: " + join(out_.notes, ", ") + ")",
                                     r == kAmfCodecNotSupported));
    }
    return {};
  }

  // The static HDR10 record, 28 bytes in host memory, handed to the encoder as a buffer.
  bool write_hdr_metadata(const HdrMetadata& hdr) {
    std::shared_ptr<AmfBuffer> buffer;
    if (context_.alloc_buffer(kAmfMemoryHost, 28, buffer) != kAmfOk || !buffer) return false;
    const std::span<std::uint8_t> bytes = buffer->bytes();
    // Checked before the unchecked writes below, which fill exactly 28 bytes: eight 16-bit
    // coordinates (16), two 32-bit luminances (8) and two 16-bit light levels (4).
    if (bytes.size() < 28) return false;
    std::uint8_t* p = bytes.data();
    for (std::uint16_t v : {hdr.red_x, hdr.red_y, hdr.green_x, hdr.green_y, hdr.blue_x, hdr.blue_y, hdr.white_x,
                            hdr.white_y}) {
      put_u16(p, v);
    }
    // AMF takes luminances multiplied by 10000, so a maximum of 1000 goes in as 10000000. The
    // minimum is copied as it is and must already be on that scale.
    put_u32(p, std::uint32_t{hdr.max_luminance} * 10000u);
    put_u32(p, hdr.min_luminance);
    put_u16(p, hdr.max_cll);
    put_u16(p, hdr.max_fall);
    return out_.component->set_property("HevcInHDRMetadata", AmfVariant::of_buffer(std::move(buffer))) == kAmfOk;
  }

  AmfRuntime& runtime_;
  AmfContext& context_;
  const EncoderSettings& s_;
  const AmfCodecNames& n_;
  bool ull_, extras_;
  // Filled step by step by steps() and handed over by run(). Its notes gather the refusals of this
  // attempt alone.
  Opened out_;
};

// The context and component are non-null for the whole life of the object. The queues, settings
// and error text have no lock of their own, so calls must not overlap; gpu_lock_ covers just the
// two runtime calls that use the device's immediate context.
class AmfEncoder final : public VideoEncoder {
 public:
  AmfEncoder(const EncoderSettings& settings, std::uint64_t version, std::unique_ptr<AmfContext> context,
             Opened opened, std::shared_ptr<void> device, std::vector<std::uint8_t> parameter_sets, EncoderCaps caps,
             std::shared_ptr<ContextLock> gpu_lock)
      : names_(names_of(settings.codec)),
        settings_(settings),
        version_(version),
        context_(std::move(context)),
        component_(std::move(opened.component)),
        device_(std::move(device)),
        parameter_sets_(std::move(parameter_sets)),
        caps_(caps),
        notes_(std::move(opened.notes)),
        ltr_in_use_(opened.ltr_in_use),
        header_mode_(opened.header_mode),
        ultra_low_latency_(opened.ultra_low_latency),
        gpu_lock_(std::move(gpu_lock)) {}

  AmfEncoder(const AmfEncoder&) = delete;
  AmfEncoder& operator=(const AmfEncoder&) = delete;

  ~AmfEncoder() override {
    // The order matters: the component goes before the context that created it, and our device
    // reference is dropped only after both are gone.
    component_->terminate();
    component_.reset();
    context_->terminate();
    context_.reset();
    device_.reset();
    inputs_.clear();
  }

  BackendKind kind() const override { return BackendKind::Amf; }
  const EncoderCaps& caps() const override { return caps_; }
  const EncoderSettings& settings() const override { return settings_; }
  const std::string& last_error_detail() const override { return detail_; }

  EncodeResult<void> register_input(unsigned index, std::shared_ptr<Texture> texture) override {
    if (!texture) return std::unexpected(EncodeError::invalid_config());
    // The surface is made from a Direct3D texture, so a picture that lives only in memory cannot
    // be used.
    if (texture->native() == nullptr) {
      detail_ = "la imagen solo está en la memoria, no en una textura";
      return std::unexpected(EncodeError::invalid_config());
    }
    const TextureDesc d = texture->desc();
    // The encoder was initialised for one format and one size, so both must match exactly; nothing
    // here converts or scales.
    const bool format_ok = settings_.ten_bit ? d.format == TextureFormat::P010 : d.format == TextureFormat::Nv12;
    if (!format_ok || d.width != settings_.width || d.height != settings_.height) {
      detail_ = "textura DXGI_FORMAT(" + std::to_string(dxgi_format(d.format)) + ") " + std::to_string(d.width) +
                "x" + std::to_string(d.height) + " para una sesión " + std::to_string(settings_.width) + "x" +
                std::to_string(settings_.height);
      return std::unexpected(EncodeError::invalid_config());
    }
    // Slots may be registered in any order. Registering index 3 first makes four slots, of which 0
    // to 2 stay empty and are turned down by encode(). Registering an index again replaces its
    // texture.
    if (inputs_.size() <= index) inputs_.resize(std::size_t{index} + 1);
    inputs_[index] = std::move(texture);
    return {};
  }

  EncodeResult<EncodedFrame> encode(unsigned index, const EncodeRequest& request) override {
    if (index >= inputs_.size() || !inputs_[index]) return std::unexpected(EncodeError::invalid_config());
    const std::shared_ptr<Texture> texture = inputs_[index];  // held for the call
    const auto deadline = std::chrono::steady_clock::now() + kFrameDeadline;
    std::unique_ptr<AmfSurface> surface;
    // The runtime copies the texture on the device's immediate context when it wraps and takes it.
    const auto wrapped = [&] {
      ContextSection section(gpu_lock_.get());
      return context_->create_surface_from_dx11(texture->native(), surface);
    };
    // Nothing has been queued yet, so after a failure here the same request can be made again.
    // Success without a surface becomes backend error 0, and the retry codes become busy.
    if (AmfResult r = wrapped(); r != kAmfOk || !surface) {
      detail_ = "CreateSurfaceFromDX11Native: " + describe_amf_result(r);
      if (r == kAmfOk) return std::unexpected(EncodeError::backend(0));
      if (r == kAmfRepeat || r == kAmfInputFull || r == kAmfNeedMoreInput) return std::unexpected(EncodeError::busy());
      return std::unexpected(amf_error(r, settings_.codec));
    }
    // In units of 100 ns, rounded down: 60/1 gives 166666 and 60000/1001 gives 166833. The guards
    // avoid a division by zero.
    const std::int64_t duration =
        std::int64_t{std::max(settings_.fps_den, 1u)} * 10'000'000 / std::max(settings_.fps_num, 1u);
    surface->set_pts(next_pts_);
    surface->set_duration(duration);
    // The result is not checked, because poll_output falls back to the oldest pending entry when
    // an output carries no tag.
    surface->set_property(kTagProperty, AmfVariant::of_int(static_cast<std::int64_t>(request.timestamp)));
    if (request.force_keyframe) {
      // A refusal leaves its text in detail_ but does not stop the frame, which is still
      // submitted.
      if (surface->set_property(names_.force_type, AmfVariant::of_int(names_.force_key_value)) != kAmfOk) {
        detail_ = str(names_.force_type) + " rechazada";
      }
      if (!header_mode_) {
        for (string_view name : names_.header_insertion) {
          if (!name.empty()) surface->set_property(name, AmfVariant::of_bool(true));
        }
      }
    }
    if (ltr_in_use_ > 0) {
      // Slots run from 0 to ltr_in_use_ - 1; a mark for a slot beyond that is ignored and the
      // frame is coded without one.
      if (request.mark_ltr && request.ltr_slot < ltr_in_use_) {
        surface->set_property(names_.mark_ltr, AmfVariant::of_int(request.ltr_slot));
      }
      if (request.ltr_refs) {
        // Keeps only the bits of slots that exist: with 2 slots the mask is 3, so a request of 6
        // becomes 2. Shifting a 32-bit value by 32 is undefined, hence the separate case. If no
        // bit is left, the property is not set.
        const std::uint32_t all = ltr_in_use_ >= 32 ? 0xFFFFFFFFu : (1u << ltr_in_use_) - 1;
        if (const std::uint32_t mask = *request.ltr_refs & all; mask != 0) {
          surface->set_property(names_.force_ltr_refs, AmfVariant::of_int(mask));
        }
      }
    }
    // Advances once per prepared surface, before submission, so the presentation times keep rising
    // even if this frame ends in busy.
    next_pts_ += duration;

    // Submits the same surface until it is accepted, draining one output each time the input is
    // full. It ends with a frame, an error, or busy once the deadline has passed.
    for (;;) {
      const AmfResult r = [&] {
        // Held for the submission alone. Polling and sleeping happen outside it, so other users of
        // the immediate context can work between tries.
        ContextSection section(gpu_lock_.get());
        return component_->submit_input(*surface);
      }();
      if (r == kAmfOk) {
        surface.reset();
        // Added only after acceptance, so a refused surface leaves no entry that could later be
        // matched to the wrong output.
        pending_.push_back({request.timestamp, request.force_keyframe});
        // Outputs drained earlier are older and leave first. The call then returns without
        // polling, and the output of the frame just submitted is collected by a later call.
        if (!ready_.empty()) {
          EncodedFrame frame = std::move(ready_.front());
          ready_.pop_front();
          return frame;
        }
        for (;;) {
          const auto t0 = std::chrono::steady_clock::now();
          auto out = poll_output();
          if (!out) return std::unexpected(out.error());
          if (*out) return std::move(**out);
          // Busy here comes after the frame was accepted: its entry stays in pending_, and a later
          // call receives its output.
          if (!wait_a_little(t0, deadline)) return std::unexpected(EncodeError::busy());
        }
      }
      if (r == kAmfRepeat || r == kAmfInputFull) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = poll_output();
        if (!out) return std::unexpected(out.error());
        if (*out) {
          // Kept instead of returned, because the current surface is not submitted yet. Taking an
          // output makes room, so the next try follows without a nap.
          ready_.push_back(std::move(**out));
          continue;
        }
        if (!wait_a_little(t0, deadline)) return std::unexpected(EncodeError::busy());
        continue;
      }
      detail_ = "SubmitInput: " + describe_amf_result(r);
      if (r == kAmfNeedMoreInput) return std::unexpected(EncodeError::busy());
      return std::unexpected(amf_error(r, settings_.codec));
    }
  }

  EncodeResult<void> set_bitrate(std::uint32_t bitrate) override {
    if (bitrate == settings_.bitrate) return {};
    // The target decides the result. Peak and VBV follow as best effort, and settings_ changes
    // only after the target is accepted, so a refusal leaves the old bitrate on record.
    if (auto r = set_live(names_.target_bitrate, AmfVariant::of_int(bitrate)); !r) return r;
    // The VBV size depends on the bitrate, so it is worked out on a copy that already holds the
    // new one.
    EncoderSettings next = settings_;
    next.bitrate = bitrate;
    (void)set_live(names_.peak_bitrate, AmfVariant::of_int(bitrate));
    (void)set_live(names_.vbv_size, AmfVariant::of_int(capped_vbv_buffer_bits(next)));
    settings_.bitrate = bitrate;
    return {};
  }

  EncodeResult<void> set_frame_rate(std::uint32_t fps_num, std::uint32_t fps_den) override {
    // Zeros become 1 before the comparison, so 0/0 means 1/1. encode() derives later frame
    // durations from the stored values.
    fps_num = std::max(fps_num, 1u);
    fps_den = std::max(fps_den, 1u);
    if (fps_num == settings_.fps_num && fps_den == settings_.fps_den) return {};
    if (auto r = set_live(names_.frame_rate, AmfVariant::of_rate(fps_num, fps_den)); !r) return r;
    settings_.fps_num = fps_num;
    settings_.fps_den = fps_den;
    (void)set_live(names_.vbv_size, AmfVariant::of_int(capped_vbv_buffer_bits(settings_)));
    return {};
  }

  EncodeResult<void> set_rate_control(std::uint32_t vbv_percent, std::uint32_t aq_threshold_kbps,
                                      std::uint8_t min_qp) override {
    // Stored even if the runtime then refuses a value, and later VBV calculations use them. A
    // refusal does not stop the remaining properties from being tried.
    settings_.vbv_percent = vbv_percent;
    settings_.aq_threshold_kbps = aq_threshold_kbps;
    settings_.min_qp = min_qp;
    // The first rejection is the one reported, and its text the one kept.
    EncodeResult<void> result = set_live(names_.vbv_size, AmfVariant::of_int(capped_vbv_buffer_bits(settings_)));
    std::string reported = result ? std::string() : detail_;
    for (string_view name : names_.min_qp) {
      if (name.empty()) continue;
      auto r = set_live(name, AmfVariant::of_int(min_qp_value(settings_.codec, min_qp)));
      // Keeps the first error. Each later refusal overwrites detail_, which is why the text is
      // saved here and put back at the end.
      if (result && !r) {
        result = r;
        reported = detail_;
      }
    }
    // Adaptive quantisation is changed on a running session for H.264 alone. A refusal does not
    // alter the result.
    if (settings_.codec == Codec::H264) {
      (void)set_live(names_.aq, AmfVariant::of_bool(settings_.bitrate / 1000 < aq_threshold_kbps));
    }
    if (!result) detail_ = std::move(reported);
    return result;
  }

  std::string describe() const override {
    std::string out = "AMF: " + str(names_.component) + " (driver " + amf_version_text(version_);
    if (!ultra_low_latency_) out += ", uso de baja latencia";
    out += ")";
    if (!notes_.empty()) out += " · no aceptó: " + join(notes_, ", ");
    return out;
  }

  EncodeResult<void> invalidate_ref_frames(std::uint64_t, std::uint64_t) override {
    // Always refused, in line with the ref_pic_invalidation capability reported as false.
    return std::unexpected(EncodeError::invalid_config());
  }

 private:
  // Gives the DXGI_FORMAT number for the error text of register_input; nothing is chosen by it.
  static int dxgi_format(TextureFormat f) {
    switch (f) {
      case TextureFormat::Nv12: return 103;
      case TextureFormat::P010: return 104;
      case TextureFormat::Bgra8: return 87;
    }
    return 0;
  }

  // False once the deadline has passed; naps only when the last query was quick.
  static bool wait_a_little(std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // If the query returned after 0.1 ms, sleeping avoids a busy loop. If it already waited
    // several milliseconds inside the runtime, the next query follows at once.
    if (now - t0 < std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::microseconds(250));
    return true;
  }

  EncodeResult<void> set_live(string_view name, const AmfVariant& value) {
    // Each refusal becomes an invalid configuration whatever the code was; the code itself
    // survives in detail_.
    if (AmfResult r = component_->set_property(name, value); r != kAmfOk) {
      detail_ = str(name) + " rechazada en caliente (" + describe_amf_result(r) + ")";
      return std::unexpected(EncodeError::invalid_config());
    }
    return {};
  }

  std::optional<std::int64_t> read_int(AmfData& data, string_view name) {
    auto v = data.get_property(name);
    // A missing property and one of another kind both come back as absent, so callers need a
    // single test.
    return v ? v->as_int() : std::nullopt;
  }

  // One output query: a frame, nothing yet, or the error.
  EncodeResult<std::optional<EncodedFrame>> poll_output() {
    std::unique_ptr<AmfData> data;
    const AmfResult r = component_->query_output(data);
    // These codes, and success without data, mean that no output is ready yet. They are not
    // errors, and the caller decides whether to wait.
    if (r == kAmfEof || r == kAmfRepeat || r == kAmfNeedMoreInput || (r == kAmfOk && !data)) {
      return std::optional<EncodedFrame>();
    }
    if (r != kAmfOk) {
      detail_ = "QueryOutput: " + describe_amf_result(r);
      if (r == kAmfInputFull) return std::unexpected(EncodeError::busy());
      return std::unexpected(amf_error(r, settings_.codec));
    }
    const auto buffer = data->as_buffer();
    // Stays unset when there is no buffer or it cannot be brought to host memory, which differs
    // from a buffer of zero bytes.
    std::optional<std::vector<std::uint8_t>> bytes;
    if (buffer) {
      if (buffer->memory_type() == kAmfMemoryHost || buffer->convert(kAmfMemoryHost) == kAmfOk) {
        const std::span<std::uint8_t> b = buffer->bytes();
        bytes.emplace(b.begin(), b.end());
      }
    }
    const std::optional<std::int64_t> tag = read_int(*data, kTagProperty);
    std::optional<std::int64_t> type = read_int(*data, names_.output_type);
    // Caps the value at 3 before it is cast to FrameType. Negative values are dealt with where the
    // cast is made.
    if (type && *type > 3) type = 3;
    std::optional<std::int64_t> marked, referenced;
    if (ltr_in_use_ > 0) {
      marked = read_int(*data, names_.marked_ltr);
      referenced = read_int(*data, names_.referenced_ltr);
    }
    data.reset();

    std::uint64_t timestamp = 0;
    std::optional<bool> key_requested;
    auto match = pending_.end();
    if (tag) {
      // Matches by timestamp, so outputs find their request even out of order. With 100, 200 and
      // 300 pending, tag 200 takes the second entry; a missing or unknown tag takes 100, the
      // oldest.
      match = std::find_if(pending_.begin(), pending_.end(),
                           [&](const PendingTag& p) { return p.timestamp == static_cast<std::uint64_t>(*tag); });
    }
    if (match == pending_.end() && !pending_.empty()) match = pending_.begin();
    if (match != pending_.end()) {
      timestamp = match->timestamp;
      key_requested = match->key_requested;
      pending_.erase(match);
    } else if (tag) {
      timestamp = static_cast<std::uint64_t>(*tag);
    }
    // Tested after the matching, so the entry of an unreadable output is already gone and later
    // outputs do not inherit its timestamp.
    if (!bytes) {
      detail_ = "la salida no es un búfer";
      return std::unexpected(EncodeError::backend(1));
    }
    EncodedFrame frame;
    if (type && *type >= 0) {
      frame.frame_type = static_cast<FrameType>(*type);
    } else {
      // Without a reported type, the request decides: a frame asked to be a key counts as one, any
      // other as predicted.
      frame.frame_type = key_requested.value_or(false) ? FrameType::Key : FrameType::Predicted;
    }
    if (settings_.codec == Codec::Av1) {
      frame.data = std::move(*bytes);
    } else {
      frame.data = strip_access_unit_delimiters(*bytes, settings_.codec);
      // A decoder cannot start at a key frame without parameter sets. If the runtime left them
      // out, the ones read when the session opened go in front.
      if (frame.frame_type == FrameType::Key && !has_parameter_set(frame.data, settings_.codec) &&
          !parameter_sets_.empty()) {
        frame.data.insert(frame.data.begin(), parameter_sets_.begin(), parameter_sets_.end());
      }
    }
    // Has to follow the stripping and the insertion above, because both move the bytes the offsets
    // point at.
    frame.slice_offsets = vcl_nal_offsets(frame.data, settings_.codec);
    frame.timestamp = timestamp;
    // A negative index means the frame was not stored in a slot.
    if (ltr_in_use_ > 0 && marked && *marked >= 0) {
      frame.ltr_index = static_cast<std::uint32_t>(*marked);
      frame.is_ltr = true;
    }
    frame.ltr_refs_used = ltr_in_use_ > 0 && referenced ? static_cast<std::uint32_t>(*referenced) : 0;
    frame.avg_qp = 0;
    return std::optional<EncodedFrame>(std::move(frame));
  }

  // Refers to one of the constant tables, which outlive every encoder.
  const AmfCodecNames& names_;
  EncoderSettings settings_;
  std::uint64_t version_;
  std::unique_ptr<AmfContext> context_;
  std::unique_ptr<AmfComponent> component_;
  std::shared_ptr<void> device_;
  std::vector<std::uint8_t> parameter_sets_;
  EncoderCaps caps_;
  std::vector<std::string> notes_;
  std::uint32_t ltr_in_use_;
  bool header_mode_;
  bool ultra_low_latency_;
  std::shared_ptr<ContextLock> gpu_lock_;
  std::vector<std::shared_ptr<Texture>> inputs_;
  std::deque<PendingTag> pending_;
  // Outputs taken while the input was full, oldest first, waiting for the next accepted
  // submission.
  std::deque<EncodedFrame> ready_;
  std::string detail_;
  // A running clock in 100 ns units, separate from the request's timestamp, which travels in the
  // tag.
  std::int64_t next_pts_ = 0;
};

}  // namespace

std::string describe_amf_result(AmfResult code) {
  switch (code) {
    case 0: return "AMF_OK";
    case 1: return "AMF_FAIL";
    case 3: return "AMF_ACCESS_DENIED";
    case 4: return "AMF_INVALID_ARG";
    case 5: return "AMF_OUT_OF_RANGE";
    case 10: return "AMF_NOT_SUPPORTED";
    case 11: return "AMF_NOT_FOUND";
    case 15: return "AMF_WRONG_STATE";
    case 17: return "AMF_NO_DEVICE";
    case 18: return "AMF_DIRECTX_FAILED";
    case 23: return "AMF_EOF";
    case 24: return "AMF_REPEAT";
    case 25: return "AMF_INPUT_FULL";
    case 29: return "AMF_INVALID_RESOLUTION";
    case 30: return "AMF_CODEC_NOT_SUPPORTED";
    case 31: return "AMF_SURFACE_FORMAT_NOT_SUPPORTED";
    case 36: return "AMF_ENCODER_NOT_PRESENT";
    case 44: return "AMF_NEED_MORE_INPUT";
    default: {
      // Unknown codes keep their number: 7 becomes "AMF_RESULT 7".
      std::string out = "AMF_RESULT ";
      out += std::to_string(code);
      return out;
    }
  }
}

std::int64_t quality_preset_value(Codec codec, int level) {
  // Rows are picked by the numeric value of Codec, so the enumeration must keep H.264, HEVC and
  // AV1 as 0, 1 and 2. Columns go from the fastest level to the best: HEVC level 1 gives 5, and a
  // level above 3 counts as 3.
  static constexpr std::int64_t kValues[3][4] = {{1, 0, 2, 3}, {10, 5, 0, 15}, {100, 70, 30, 0}};
  return kValues[static_cast<int>(codec)][std::clamp(level, 0, 3)];
}

std::optional<std::int64_t> intra_refresh_per_slot(Codec codec, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t period) {
  if (period == 0 || codec == Codec::Av1) return std::nullopt;
  // Counts macroblocks of 16 for H.264 and blocks of 64 for HEVC, rounding up at each step so that
  // the whole picture is covered within the period. HEVC at 1920x1080 has 30 x 17 = 510 blocks,
  // and a period of 60 gives 9 per frame. The result is at least 1.
  const std::uint64_t side = codec == Codec::H264 ? 16 : 64;
  const std::uint64_t blocks = ((width + side - 1) / side) * ((height + side - 1) / side);
  return static_cast<std::int64_t>(std::max<std::uint64_t>((blocks + period - 1) / period, 1));
}

std::string amf_version_text(std::uint64_t v) {
  std::string out;
  for (int shift = 48; shift >= 0; shift -= 16) {
    out += std::to_string((v >> shift) & 0xFFFF);
    if (shift) out += '.';
  }
  return out;
}

EncodeResult<std::unique_ptr<VideoEncoder>> open_amf_encoder(const AmfLoader& load, GpuDevice& device,
                                                             const EncoderSettings& s) {
  std::string note;
  // Failures leave through here, so the note is published together with the error; no encoder
  // object exists yet from which to read it.
  const auto finish = [&note](EncodeError e) -> EncodeResult<std::unique_ptr<VideoEncoder>> {
    backend::set_amf_open_note(note);
    return std::unexpected(e);
  };
  // Settings are checked before the runtime is loaded, so an impossible request gets the same
  // answer on a machine without AMF.
  if (s.ten_bit && s.codec != Codec::Hevc) {
    note = "10 bits solo en HEVC (Main10)";
    return finish(EncodeError::invalid_config());
  }
  if (s.width == 0 || s.height == 0 || s.fps_num == 0) {
    note = "tamaño o ritmo a cero";
    return finish(EncodeError::invalid_config());
  }
  auto loaded = load();
  if (!loaded) {
    note = loaded.error();
    return finish(EncodeError::unavailable());
  }
  AmfRuntime& runtime = **loaded;
  std::uint64_t version = 0;
  if (AmfResult r = runtime.query_version(version); r != kAmfOk) {
    note = "AMFQueryVersion: " + describe_amf_result(r);
    return finish(EncodeError::unavailable());
  }
  if (version < kMinRuntime) {
    note = "runtime AMF " + amf_version_text(version) + " < " + amf_version_text(kMinRuntime);
    const std::uint32_t major = static_cast<std::uint32_t>((version >> 48) & 0xFFFF);
    const std::uint32_t minor = static_cast<std::uint32_t>((version >> 32) & 0xFFFF);
    const std::uint32_t release = static_cast<std::uint32_t>((version >> 16) & 0xFFFF);
    // Packs the version as major, minor and release in 8, 8 and 16 bits to compare with 1.4: 1.3.7
    // becomes 0x01030007. The minor is capped at 255 so that it cannot spill into the major.
    return finish(EncodeError::driver_too_old(major << 24 | std::min(minor, 255u) << 16 | release, 0x01040000));
  }
  const std::uint64_t requested = std::min(version, kMaxRequested);
  bool has_factory = false;
  if (AmfResult r = runtime.init(requested, has_factory); r != kAmfOk || !has_factory) {
    note = "AMFInit(" + amf_version_text(requested) + "): " + describe_amf_result(r);
    return finish(EncodeError::unavailable());
  }
  std::unique_ptr<AmfContext> context;
  if (AmfResult r = runtime.create_context(context); r != kAmfOk || !context) {
    note = "CreateContext: " + describe_amf_result(r);
    return finish(EncodeError::unavailable());
  }
  // Asks for Direct3D 11.1 first and 11.0 second. Only the second failure is reported, and the
  // context is terminated before leaving.
  if (context->init_dx11(device.native(), 111) != kAmfOk) {
    if (AmfResult r = context->init_dx11(device.native(), 110); r != kAmfOk) {
      note = "InitDX11: " + describe_amf_result(r) + " (¿la tarjeta de captura no es de AMD?)";
      context->terminate();
      return finish(EncodeError::unavailable());
    }
  }
  // Done before any component exists, because the runtime's own threads use the immediate context
  // too.
  runtime.protect_device(device.native());

  const bool extras = s.ltr_frames != 0 || s.intra_refresh_period != 0;
  std::vector<std::pair<bool, bool>> attempts;
  if (extras) {
    // Pairs of ultra low latency and extras, best first. The extras (LTR and intra refresh) are
    // given up before the ultra low latency usage, which is dropped only when neither try with it
    // opens.
    attempts = {{true, true}, {true, false}, {false, true}, {false, false}};
  } else {
    attempts = {{true, false}, {false, false}};
  }
  std::vector<std::string> lines;
  EncodeError last = EncodeError::unavailable();
  for (auto [ull, with_extras] : attempts) {
    auto r = Attempt(runtime, *context, s, ull, with_extras).run();
    if (r) {
      Opened opened = std::move(*r);
      const AmfCodecNames& names = names_of(s.codec);
      if (opened.ltr_in_use > 0) {
        auto back = opened.component->get_property(names.ltr_frames);
        const std::optional<std::int64_t> n = back ? back->as_int() : std::nullopt;
        // Trusts what the component reports after Init and not what was asked: 4 requested and 2
        // read back gives 2, and an unreadable value turns LTR off. It can never rise above the
        // accepted count.
        opened.ltr_in_use = n && *n >= 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(*n, opened.ltr_in_use)) : 0;
      }
      std::vector<std::uint8_t> parameter_sets;
      if (s.codec != Codec::Av1) {
        if (auto v = opened.component->get_property(names.extra_data); v && v->kind == AmfVariant::Kind::Buffer) {
          parameter_sets = buffer_bytes(v->buffer);
        }
        // These bytes are put unchanged in front of Annex B frames, so anything that does not
        // begin with a start code is dropped.
        if (!starts_with_start_code(parameter_sets)) parameter_sets.clear();
      }
      EncoderCaps caps;
      caps.max_ltr_frames = opened.ltr_in_use;
      caps.max_width = opened.max_width > 0 ? static_cast<std::uint32_t>(opened.max_width) : s.width;
      caps.max_height = opened.max_height > 0 ? static_cast<std::uint32_t>(opened.max_height) : s.height;
      // Already clamped to 0..255 when it was read, so the cast loses nothing.
      caps.max_temporal_layers = static_cast<std::uint8_t>(opened.max_temporal_layers);
      caps.slices = s.codec != Codec::Av1;
      caps.ltr = opened.ltr_in_use > 0;
      caps.dynamic_bitrate = true;
      caps.intra_refresh = opened.intra_refresh;
      caps.subframe_readback = false;
      caps.ref_pic_invalidation = false;
      caps.ten_bit = s.ten_bit || (s.codec == Codec::Hevc && opened.second_profile);
      auto held = runtime.hold_device(device.native());
      note.clear();
      // Clears the text of an earlier failed opening. The settings refused in this one are kept in
      // the encoder's notes.
      backend::set_amf_open_note(note);
      return std::unique_ptr<VideoEncoder>(std::make_unique<AmfEncoder>(
          s, version, std::move(context), std::move(opened), std::move(held), std::move(parameter_sets), caps,
          device.context_lock()));
    }
    // One line per attempt, all joined into the final note, while the error returned is that of
    // the last attempt made.
    std::string line = ull ? "ULL" : "LL";
    if (with_extras) line += "+extras";
    line += ": " + r.error().note;
    lines.push_back(std::move(line));
    last = r.error().error;
    if (r.error().stop) break;
  }
  note = "runtime " + amf_version_text(version) + " · " + join(lines, " · ");
  // Each failed attempt has already terminated its own component, so the context goes last.
  context->terminate();
  return finish(last);
}

}  // namespace quorblend::encode::amf
