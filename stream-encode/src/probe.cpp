/*
 * Finds out which encoder back end really works by encoding test pictures and inspecting the
 * bitstream, instead of relying on a successful open. The back ends are tried in preference order
 * with 8-bit H.264, and the first to pass is kept and then tried with HEVC, AV1 and, on request,
 * their 10-bit forms. Each trial opens its own encoder, registers the shared textures, collects a
 * fixed number of frames and hands them to the checks while that encoder is still alive. Failures
 * travel back as text and end up in the report or its one-line descriptions.
 */
#include "stream_encode/probe.hpp"

#include <chrono>

#include "backends.hpp"
#include "stream_encode/bitstream_checks.hpp"
#include "stream_encode/encoder_choice.hpp"

namespace quorblend::encode {
namespace {

// Eight frames leave room for a key frame, predicted frames, the second forced key frame and more
// predicted frames after it. The attempt limit is higher because a Busy answer uses up an attempt
// without giving a frame.
constexpr int kWantedFrames = 8;
constexpr int kMaxAttempts = 40;
constexpr auto kMaxLoopTime = std::chrono::seconds(3);

bool is_mf(BackendKind kind) { return kind == BackendKind::MfHardware || kind == BackendKind::MfSoftware; }

struct Frame {
  bool key;
  std::vector<std::uint8_t> data;
};

// Needs at least one frame, since frames[0] is read unconditionally; probe_encoder calls it only
// with kWantedFrames of them. The first fault found ends the check, and the profile, SPS and depth
// reported come from the first key frame.
std::expected<CodecProbe, std::string> check_frames(const std::vector<Frame>& frames, Codec codec, bool ten_bit,
                                                    VideoEncoder& encoder) {
  if (!frames[0].key) return std::unexpected(std::string("el primer fotograma no es clave"));
  auto first = inspect_keyframe(codec, frames[0].data);
  if (!first) return std::unexpected(first.error());
  std::optional<std::size_t> first_predicted;
  bool key_after_predicted = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const std::string at = "fotograma " + std::to_string(i) + ": ";
    if (f.key && i > 0) {
      if (auto again = inspect_keyframe(codec, f.data); !again) return std::unexpected(at + again.error());
    }
    if (f.data.empty()) return std::unexpected(at + "fotograma vacío");
    if (auto picture = check_picture(codec, f.data); !picture) return std::unexpected(at + picture.error());
    if (!f.key && !first_predicted) first_predicted = i;
    // With no Busy answers and both requests honoured, the frames run K P P P K P P P:
    // first_predicted becomes 1 and the key frame at index 4 sets this flag. An encoder that makes
    // every frame a key frame fails earlier, for having no predicted frame.
    if (f.key && first_predicted && i > *first_predicted) key_after_predicted = true;
  }
  if (!first_predicted) return std::unexpected(std::string("no salió ningún fotograma P"));
  if (!key_after_predicted) return std::unexpected(std::string("el fotograma clave pedido a mitad no salió como clave"));

  const unsigned expected = ten_bit ? 10 : 8;
  const std::string& profile = first->profile;
  // A 10-bit stream must declare its depth, because a silent 8-bit fallback would otherwise pass.
  // For 8 bits a missing depth is accepted and only a declared value other than 8 fails.
  if (ten_bit) {
    if (!first->bit_depth) return std::unexpected("no se pudo leer la profundidad (" + profile + ")");
    if (*first->bit_depth != 10) {
      return std::unexpected("declara " + std::to_string(*first->bit_depth) + " bits (" + profile + "), se pidieron " +
                             std::to_string(expected));
    }
    if (codec == Codec::Hevc && profile != "Main 10") return std::unexpected("perfil " + profile + " en vez de Main 10");
  } else if (first->bit_depth && *first->bit_depth != 8) {
    return std::unexpected("declara " + std::to_string(*first->bit_depth) + " bits (" + profile + "), se pidieron " +
                           std::to_string(expected));
  }
  return CodecProbe{encoder.describe(), first->profile, first->sps, first->bit_depth, encoder.caps().ref_pic_invalidation};
}

}  // namespace

// The size must agree with the test textures, as an encoder may refuse a texture whose size or
// format differs from its settings. The 10-bit variant signals BT.2020 with PQ but carries no
// mastering metadata, since hdr stays empty.
EncoderSettings probe_settings(Codec codec, bool ten_bit) {
  EncoderSettings s;
  s.hdr = std::nullopt;
  s.width = 1280;
  s.height = 720;
  s.fps_num = 60;
  s.fps_den = 1;
  s.bitrate = 8'000'000;
  s.slices = 4;
  s.ltr_frames = 4;
  s.ref_frames = 0;
  s.intra_refresh_period = 0;
  s.intra_refresh_frames = 8;
  s.preset = 1;
  // The 8,000,000 bit/s above is 8000 kbps, far below this threshold, so a back end that compares
  // the two, as the simulated software encoder does, runs with adaptive quantisation on.
  s.aq_threshold_kbps = 500'000;
  s.vbv_percent = 110;
  s.full_range = false;
  s.pq = ten_bit;
  s.colour_space = ten_bit ? ColourSpace::Bt2020 : ColourSpace::Bt709;
  s.ten_bit = ten_bit;
  s.repeat_headers = true;
  s.codec = codec;
  s.two_pass = 1;
  s.split = SplitMode::Driver;
  s.min_qp = 0;
  return s;
}

std::expected<CodecProbe, std::string> probe_encoder(BackendKind kind, GpuDevice& device, Codec codec, bool ten_bit,
                                                     const std::vector<std::shared_ptr<Texture>>& pictures) {
  auto opened = open_encoder_backend(kind, device, probe_settings(codec, ten_bit));
  if (!opened) {
    const std::string error = display_encode_error(opened.error());
    const std::string note = is_mf(kind)                ? last_mf_open_note(kind == BackendKind::MfHardware)
                             : kind == BackendKind::Amf ? last_amf_open_note()
                                                        : std::string();
    return std::unexpected(note.empty() ? "no abre: " + error : "no abre: " + error + " — " + note);
  }
  std::unique_ptr<VideoEncoder> encoder = std::move(*opened);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (auto r = encoder->register_input(static_cast<unsigned>(i), pictures[i]); !r) {
      return std::unexpected("no acepta la textura: " + display_encode_error(r.error()) + " (" +
                             encoder->last_error_detail() + ")");
    }
  }
  const auto start = backend::probe_clock_now();
  std::vector<Frame> frames;
  bool pending_key = false;
  // Success is tested before the limits, so an eighth frame delivered by attempt 39 still counts
  // although attempt is then 40. The clock is read only between encode calls, so one slow call can
  // overrun the time limit.
  for (int attempt = 0;; ++attempt) {
    if (static_cast<int>(frames.size()) == kWantedFrames) break;
    const auto elapsed = backend::probe_clock_now() - start;
    if (attempt == kMaxAttempts || elapsed > kMaxLoopTime) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      return std::unexpected("solo entregó " + std::to_string(frames.size()) + " de " + std::to_string(kWantedFrames) +
                             " fotogramas en " + std::to_string(attempt) + " intentos (" + std::to_string(ms) + " ms)");
    }
    // The request stays pending until a frame comes out, so a Busy answer on attempt 4 carries it
    // over to attempt 5 instead of losing it.
    if (attempt == 0 || attempt == 4) pending_key = true;
    EncodeRequest request;
    request.timestamp = static_cast<std::uint64_t>(attempt);
    request.force_keyframe = pending_key;
    // Two pictures alternate as 0, 1, 0, 1; the max keeps the modulo from dividing by zero when
    // the list is empty.
    auto frame = encoder->encode(static_cast<unsigned>(attempt % static_cast<int>(std::max<std::size_t>(pictures.size(), 1))),
                                 request);
    if (frame) {
      frames.push_back({frame->frame_type == FrameType::Key, std::move(frame->data)});
      pending_key = false;
    } else if (frame.error().kind != EncodeErrorKind::Busy) {
      return std::unexpected("falla al codificar el fotograma " + std::to_string(attempt) + ": " +
                             display_encode_error(frame.error()) + " (" + encoder->last_error_detail() + ")");
    }
  }
  return check_frames(frames, codec, ten_bit, *encoder);
}

std::string describe_codec_probe(std::string_view name, const ProbeOutcome& outcome) {
  if (!outcome.passed) return std::string(name) + " NO (" + outcome.failure.value_or("") + ")";
  const CodecProbe& p = *outcome.passed;
  std::string out = std::string(name) + " (" + p.profile;
  if (p.bit_depth) out += ", " + std::to_string(*p.bit_depth) + " bits";
  if (auto sps = describe_sps_reordering(p.sps)) out += ", " + *sps;
  return out + ")";
}

// Leaves chosen unset and gives the three 8-bit codecs the same message, while the per-back-end
// failures keep their own reasons.
EncoderProbeReport failed_probe_report(std::vector<std::pair<BackendKind, std::string>> failures,
                                       const std::string& message) {
  EncoderProbeReport r;
  r.failures = std::move(failures);
  r.h264 = ProbeOutcome::fail(message);
  r.hevc = ProbeOutcome::fail(message);
  r.av1 = ProbeOutcome::fail(message);
  return r;
}

EncoderProbeReport run_encoder_probe(bool probe_ten_bit) {
  auto device = backend::open_probe_device();
  if (!device) return failed_probe_report({}, "sin tarjeta: " + device.error());
  const std::vector<BackendKind> order = choose_encoder_order(**device);

  std::vector<std::shared_ptr<Texture>> pictures;
  for (std::uint64_t seed : {1, 2}) {
    auto texture = make_test_texture(**device, false, seed);
    if (!texture) return failed_probe_report({}, texture.error());
    pictures.push_back(std::move(*texture));
  }
  EncoderProbeReport report;
  // H.264 alone decides the back end: a later HEVC or AV1 failure is recorded but does not move on
  // to the next candidate.
  for (BackendKind kind : order) {
    auto h264 = probe_encoder(kind, **device, Codec::H264, false, pictures);
    if (!h264) {
      report.failures.emplace_back(kind, h264.error());
      continue;
    }
    report.chosen = kind;
    report.h264 = ProbeOutcome::pass(std::move(*h264));
    break;
  }
  if (!report.chosen) {
    return failed_probe_report(std::move(report.failures),
                               order.empty() ? "ningún codificador en la cadena" : "ninguno de la cadena pasó H.264");
  }
  const auto outcome = [](std::expected<CodecProbe, std::string> r) {
    return r ? ProbeOutcome::pass(std::move(*r)) : ProbeOutcome::fail(std::move(r.error()));
  };
  report.hevc = outcome(probe_encoder(*report.chosen, **device, Codec::Hevc, false, pictures));
  report.av1 = outcome(probe_encoder(*report.chosen, **device, Codec::Av1, false, pictures));
  if (probe_ten_bit) {
    std::vector<std::shared_ptr<Texture>> ten;
    for (std::uint64_t seed : {1, 2}) {
      auto texture = make_test_texture(**device, true, seed);
      if (!texture) {
        // Returning here keeps the 8-bit results already gathered; only the 10-bit HEVC outcome
        // receives the texture error.
        report.hevc_10bit = ProbeOutcome::fail(texture.error());
        return report;
      }
      ten.push_back(std::move(*texture));
    }
    // A codec that failed at 8 bits is not tried at 10, so its 10-bit outcome keeps its default.
    if (report.hevc.ok()) report.hevc_10bit = outcome(probe_encoder(*report.chosen, **device, Codec::Hevc, true, ten));
    if (report.av1.ok()) report.av1_10bit = outcome(probe_encoder(*report.chosen, **device, Codec::Av1, true, ten));
  }
  return report;
}

}  // namespace quorblend::encode
