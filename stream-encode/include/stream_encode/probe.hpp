#pragma once
// The encoder probe: at every host start, which back end works on this PC and which codecs and bit
// depths it can offer. Opening is not proof: each probe encodes a short synthetic clip and checks what
// comes out. Runs as one job on the blocking pool; touches no shared state except the Media Foundation
// open notes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream_encode/gpu.hpp"
#include "stream_encode/sps.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode {

// One codec that passed on one back end.
struct CodecProbe {
  std::string description;                // the encoder's describe()
  std::string profile;                    // from the first key frame
  std::optional<SpsInfo> sps;             // absent for AV1
  std::optional<std::uint8_t> bit_depth;  // luma, from the first key frame
  bool ref_invalidation = false;          // caps().ref_pic_invalidation
};

// Passed, failed with a text, or not probed.
struct ProbeOutcome {
  std::optional<CodecProbe> passed;
  std::optional<std::string> failure;

  static ProbeOutcome not_probed() { return {}; }
  static ProbeOutcome pass(CodecProbe p) { return {std::move(p), std::nullopt}; }
  static ProbeOutcome fail(std::string text) { return {std::nullopt, std::move(text)}; }
  bool probed() const { return passed || failure; }
  bool ok() const { return passed.has_value(); }
};

struct EncoderProbeReport {
  std::vector<std::pair<BackendKind, std::string>> failures;  // back ends whose H.264 failed, in order
  ProbeOutcome h264;
  ProbeOutcome hevc;
  ProbeOutcome av1;
  ProbeOutcome hevc_10bit;
  ProbeOutcome av1_10bit;
  std::optional<BackendKind> chosen;  // the back end whose H.264 passed
};

// The whole job. `probe_ten_bit`: the host's HDR setting.
EncoderProbeReport run_encoder_probe(bool probe_ten_bit);

// One codec on one back end with the given test pictures (registered as inputs 0, 1, ...).
std::expected<CodecProbe, std::string> probe_encoder(BackendKind kind, GpuDevice& device, Codec codec, bool ten_bit,
                                                     const std::vector<std::shared_ptr<Texture>>& pictures);

// The settings every probe opens its encoder with.
EncoderSettings probe_settings(Codec codec, bool ten_bit);

// "{name} NO ({text})" or "{name} ({profile}[, {depth} bits][, {sps text}])". `outcome` was probed.
std::string describe_codec_probe(std::string_view display_name, const ProbeOutcome& outcome);

// No back end chosen: the three 8-bit codecs fail with `message`, the 10-bit ones are not probed.
EncoderProbeReport failed_probe_report(std::vector<std::pair<BackendKind, std::string>> failures,
                                       const std::string& message);

}  // namespace quorblend::encode
