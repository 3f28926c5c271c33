#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/atomic_bounds.hpp"
#include "platform/environment.hpp"
#include "stream_encode/encoder_choice.hpp"
#include "stream_host/media/capture_loss.hpp"
#include "stream_host/media/capture_target.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/media/encode_stage.hpp"
#include "stream_host/media/first_image.hpp"
#include "stream_host/media/gpu_load_gate.hpp"
#include "stream_host/media/gpu_wait.hpp"
#include "stream_host/media/hdr_metadata.hpp"
#include "stream_host/media/loss_recovery.hpp"
#include "stream_host/media/stream_diagnostics.hpp"
#include "stream_host/transport/media_timing.hpp"
#include "stream_host/media/video_pipeline.hpp"
#include "stream_host/transport/video_sender.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace quorblend::host {
namespace {

using Clock = std::chrono::steady_clock;
// How long before the next tick the hand-off stops waiting for the frame in flight: the tick's poll and
// compose then make a newer frame to hand over instead.
constexpr std::chrono::nanoseconds kHandOffMargin = std::chrono::microseconds(1500);
// A frame handed over while the stage still holds one: the video thread lost track of the frame in
// flight, and its encoder and packetiser can no longer be trusted.
constexpr std::string_view kStageBusyText = "etapa de codificación: llegó un fotograma con otro todavía en curso";

pipeline_result::Failed capture_failed(const capture::CaptureError& e) {
  return {std::string(capture::capture_error_key(e)), capture::capture_error_text(e)};
}

std::string_view encode_key(const encode::EncodeError& e) {
  static constexpr std::string_view keys[] = {"encode.error.unavailable", "encode.error.driverTooOld",
                                              "encode.error.unsupportedCodec", "encode.error.invalidConfig",
                                              "encode.error.busy", "encode.error.backend", "encode.error.system"};
  return keys[static_cast<std::size_t>(e.kind)];
}

std::string codec_text(std::uint8_t codec) {
  return codec == 1 ? "HEVC" : codec == 2 ? "AV1" : "H.264";
}

std::string vui_text(std::uint8_t colour) {
  return colour == 2 ? "(9, 16, 9)" : colour == 1 ? "(1, 1, 1)" : "(6, 6, 6)";
}

// Where the agreed picture comes from: the attached display of the capture's size, when it is a
// virtual one (alone on the desktop or beside others), else the real monitor.
std::string picture_source_text(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t out_w, std::uint32_t out_h) {
  const std::vector<DisplayDevice> displays = enumerate_displays();
  const auto match = std::find_if(displays.begin(), displays.end(), [&](const DisplayDevice& d) {
    return d.attached && d.width == capture_w && d.height == capture_h;
  });
  if (match != displays.end() && looks_like_virtual_display(match->description)) {
    const auto attached = std::count_if(displays.begin(), displays.end(), [](const DisplayDevice& d) { return d.attached; });
    return attached == 1 ? "pantalla virtual única" : "pantalla virtual extendida";
  }
  return capture_w == out_w && capture_h == out_h ? "el monitor real (ya mide lo pedido)" : "el monitor real (la imagen se encaja)";
}

std::string short_float(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

// The tuning the session holds, written into the settings; the applied parts are logged.
void apply_encoder_tuning(encode::EncoderSettings& s, const EncoderTuning& t, const SessionEventSender& events) {
  std::vector<std::string> texts;
  if (t.preset >= 1 && t.preset <= 7) {
    s.preset = t.preset;
    texts.push_back("preset P" + std::to_string(t.preset));
  }
  if (t.two_pass >= 1 && t.two_pass <= 3) {
    static const char* names[] = {"una pasada", "dos pasadas (cuarto)", "dos pasadas (completas)"};
    texts.push_back(names[t.two_pass - 1]);
  }
  if (t.aq == 1) texts.push_back("sin cuantización adaptativa");
  if (t.aq == 2) texts.push_back("cuantización adaptativa siempre");
  if (t.vbv_percent >= 100 && t.vbv_percent <= 400) {
    s.vbv_percent = t.vbv_percent;
    texts.push_back("holgura " + std::to_string(t.vbv_percent) + " %");
  }
  if (t.min_qp != 0) {
    s.min_qp = std::min<std::uint8_t>(t.min_qp, 51);
    texts.push_back("suelo de cuantización " + std::to_string(s.min_qp));
  }
  if (texts.empty()) return;
  std::string line = "codificador a medida: ";
  for (std::size_t i = 0; i < texts.size(); ++i) line += (i ? " · " : "") + texts[i];
  send_log(events, line);
}

// "no abre: {error}", with the Media Foundation transforms' note on why none was usable.
std::string open_failure_text(encode::BackendKind kind, const encode::EncodeError& e) {
  std::string t = "no abre: " + encode::display_encode_error(e);
  if (kind == encode::BackendKind::MfHardware || kind == encode::BackendKind::MfSoftware) {
    const auto note = encode::last_mf_open_note(kind == encode::BackendKind::MfHardware);
    if (!note.empty()) t += " — " + note;
  }
  if (kind == encode::BackendKind::Amf) {
    if (const auto note = encode::last_amf_open_note(); !note.empty()) t += " — " + note;
  }
  return t;
}

std::string texture_refused_text(const encode::EncodeError& e, const encode::VideoEncoder& encoder) {
  return "no acepta la textura: " + encode::display_encode_error(e) + " (" + encoder.last_error_detail() + ")";
}

std::expected<std::unique_ptr<encode::VideoEncoder>, pipeline_result::Failed> open_video_encoder(
    encode::GpuDevice& device, const encode::EncoderSettings& settings, std::uint8_t preferred,
    const SessionEventSender& events) {
  auto order = encode::choose_encoder_order(device);
  if (auto it = std::find(order.begin(), order.end(), static_cast<encode::BackendKind>(preferred)); it != order.end()) {
    order.erase(order.begin(), it);
  }
  std::vector<std::pair<encode::BackendKind, encode::EncodeError>> failures;
  for (auto kind : order) {
    auto opened = encode::open_encoder_backend(kind, device, settings);
    if (!opened) {
      failures.emplace_back(kind, opened.error());
      continue;
    }
    std::vector<std::pair<encode::BackendKind, std::string>> texts;
    for (auto& [k, e] : failures) texts.emplace_back(k, open_failure_text(k, e));
    if (texts.empty()) {
      send_log(events, "vídeo: codificador " + (*opened)->describe());
    } else {
      send_log(events, "vídeo: " + encode::format_encoder_fallback_chain(texts, (*opened)->describe()));
    }
    return std::move(*opened);
  }
  std::vector<std::pair<encode::BackendKind, std::string>> texts;
  for (auto& [k, e] : failures) texts.emplace_back(k, open_failure_text(k, e));
  return std::unexpected(pipeline_result::Failed{
      failures.empty() ? "encode.error.unavailable" : std::string(encode_key(failures.front().second)),
      "ningún codificador abre en esta tarjeta: " + encode::format_encoder_fallback_chain(texts, "ninguno")});
}

// What the session's reports show of the encoder in force (bit rates in kbit/s).
PublishedTuning published_tuning_of(std::uint32_t requested_kbps, std::uint32_t encoder_kbps, std::uint32_t fps,
                                    const encode::EncoderSettings& s) {
  return PublishedTuning{requested_kbps, encoder_kbps, fps, s.preset, static_cast<std::uint32_t>(s.two_pass + 1),
                         encoder_kbps < s.aq_threshold_kbps ? 2u : 1u, s.vbv_percent, s.min_qp};
}

// Binds the compositor's targets to the encoder's inputs kFirstInputIndex and on.
encode::EncodeResult<void> register_targets(encode::VideoEncoder& encoder,
                                            const std::vector<std::shared_ptr<encode::Texture>>& targets) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (auto r = encoder.register_input(kFirstInputIndex + static_cast<unsigned>(i), targets[i]); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> fall_back_to_next_encoder(std::unique_ptr<encode::VideoEncoder>& current,
                                                                  encode::GpuDevice& device,
                                                                  const encode::EncoderSettings& settings,
                                                                  const std::vector<std::shared_ptr<encode::Texture>>& inputs,
                                                                  std::uint32_t bitrate, std::uint32_t fps,
                                                                  const std::string& reason) {
  std::vector<std::pair<encode::BackendKind, std::string>> failures{{current->kind(), reason}};
  encode::BackendKind last = current->kind();
  while (true) {
    const auto order = encode::choose_encoder_order(device);
    auto it = std::find(order.begin(), order.end(), last);
    if (it != order.end()) ++it;
    else it = order.end();  // the failing kind is not in the order: nothing comes after it
    std::unique_ptr<encode::VideoEncoder> next;
    for (; it != order.end() && !next; ++it) {
      auto opened = encode::open_encoder_backend(*it, device, settings);
      if (opened) next = std::move(*opened);
      else failures.emplace_back(*it, open_failure_text(*it, opened.error()));
    }
    if (!next) return std::unexpected(encode::format_encoder_fallback_chain(failures, "ninguno: se acaba la sesión"));
    if (auto reg = register_targets(*next, inputs); !reg) {
      failures.emplace_back(next->kind(), texture_refused_text(reg.error(), *next));
      last = next->kind();
      continue;
    }
    (void)next->set_bitrate(bitrate);
    (void)next->set_frame_rate(fps, 1);
    current = std::move(next);
    return encode::format_encoder_fallback_chain(failures, current->describe());
  }
}

std::uint32_t encoder_share_kbps(std::uint32_t r, std::uint32_t audio_channels, std::uint32_t repair_percent) {
  r = std::max<std::uint32_t>(r, 500);
  const std::uint32_t ch = std::max<std::uint32_t>(1, audio_channels);
  auto sub = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; };
  const std::uint32_t p = std::min<std::uint32_t>(repair_percent, 100);
  const std::uint32_t a = sub(static_cast<std::uint32_t>(std::uint64_t{r} * (100 - p) / 100), std::min(96 * ch, r / 5));
  return std::max<std::uint32_t>(500, sub(a, std::min(r / 10, 500u)));
}

PipelineResult run_video_pipeline(const StreamParams& params, const VideoRunContext& ctx, VideoPlatform& platform) {
  const SessionEventSender& events = *ctx.events;
  VideoControl& video = *ctx.video;

  // 1. Capture target.
  auto outputs = platform.list_outputs();
  if (!outputs) return capture_failed(outputs.error());
  const auto target = choose_capture_target(params.capture_display, params.gpu, *outputs, platform.list_adapters());
  send_log(events, capture_target_line(target));
  const std::string output_name = target ? target->output.output_name : std::string();
  {
    std::lock_guard lock(video.captured_mutex);
    video.captured_display = output_name;
  }
  // 2. Capture.
  auto opened = platform.open_capture(target ? target->output.adapter_index : 0, target ? target->output.output_index : 0);
  if (!opened) return capture_failed(opened.error());
  std::unique_ptr<capture::ScreenCapture> cap = std::move(*opened);
  if (const std::string fallback = cap->fallback_line(); !fallback.empty()) send_log(events, fallback);
  // 3. GPU priority.
  const GpuPriorityOutcome gpu_priority = platform.set_gpu_priority(*cap, params.nv_realtime_hags);
  send_log(events, gpu_priority.line);
  // 4. Stream agreement.
  video.capture_width = cap->width();
  video.capture_height = cap->height();
  const std::uint32_t max_kbps = std::max<std::uint32_t>(500, params.bitrate_kbps);
  const std::uint32_t requested_kbps = std::clamp<std::uint32_t>(video.requested_bitrate_kbps, 500, max_kbps);
  const std::uint32_t encoder_kbps = encoder_share_kbps(requested_kbps, params.audio_channels, 20);
  const bool hdr = params.codec != 0 && params.ten_bit && params.hdr;
  const std::uint8_t colour = hdr ? 2 : ((params.csc_mode >> 1) >= 1 ? 1 : 0);
  const bool full_range = (params.csc_mode & 1) != 0;
  const float sdr_white = platform.sdr_white_nits(output_name);
  // 5. Compositor.
  auto device = platform.gpu_device(*cap);
  if (!device) return pipeline_result::Failed{"capture.error.unsupported", "capture.error.unsupported"};
  auto compositor = platform.create_compositor(*cap, *device, params.width, params.height,
                                               capture::csc_params_for(params.csc_mode, hdr, sdr_white));
  if (!compositor) return capture_failed(compositor.error());
  FrameCompositor& comp = **compositor;
  if (const std::string layout = comp.layout_line(); !layout.empty()) send_log(events, layout);
  {
    // Where the captured monitor sits in the picture, for the client's pointer positions.
    const capture::Placement place = comp.placement();
    const capture::DesktopRect where = target ? target->output.desktop : capture::DesktopRect{};
    std::lock_guard lock(video.pointer_mutex);
    video.pointer_mapping = PointerMapping{place.x_offset, place.y_offset, place.scaled_width, place.scaled_height,
                                           comp.width(), comp.height(), cap->width(), cap->height(), where.left,
                                           where.top};
  }
  // 6. Encoder.
  const std::uint32_t fps = std::max<std::uint32_t>(1, params.fps);
  encode::EncoderSettings settings;
  settings.width = comp.width();
  settings.height = comp.height();
  settings.fps_num = fps;
  settings.fps_den = 1;
  settings.bitrate = encoder_kbps * 1000;
  settings.codec = static_cast<encode::Codec>(std::min<std::uint8_t>(params.codec, 2));
  settings.ten_bit = hdr;
  settings.full_range = full_range;
  settings.pq = hdr;
  settings.colour_space = static_cast<encode::ColourSpace>(colour);
  settings.slices = std::clamp<std::uint32_t>(params.slices_per_frame, 1, 8);
  settings.ref_frames = params.max_ref_frames;
  settings.intra_refresh_period = 0;
  settings.intra_refresh_frames = 8;
  if (params.max_ref_frames == 1) {
    settings.intra_refresh_period = fps;
    settings.intra_refresh_frames = std::max<std::uint32_t>(2, fps / 4);
    if (platform::env_var_exact("QUORBLEND_NO_INTRA_REFRESH") == std::optional<std::string>("1")) {
      settings.intra_refresh_period = 0;
      send_log(events, "vídeo: refresco progresivo APAGADO a mano (QUORBLEND_NO_INTRA_REFRESH=1)");
    }
  }
  settings.repeat_headers = true;
  settings.preset = 1;
  settings.vbv_percent = 110;
  settings.split = static_cast<encode::SplitMode>(params.nv_split == 1 || params.nv_split == 2 ? params.nv_split : 0);
  {
    const auto& t = params.encoder_tuning;
    apply_encoder_tuning(settings, EncoderTuning{t}, events);
  }
  settings.aq_threshold_kbps = 0;
  settings.two_pass = 0;
  const capture::OutputHdrInfo display_hdr = cap->output_hdr();
  std::optional<encode::HdrMetadata> hdr_metadata;
  if (hdr) hdr_metadata = stream_hdr_metadata(display_hdr, cap->format(), sdr_white);
  settings.hdr = hdr_metadata;
  auto enc = open_video_encoder(*device, settings, params.video_encoder, events);
  if (!enc) return enc.error();
  std::unique_ptr<encode::VideoEncoder> encoder = std::move(*enc);
  // Once per session: the key frames of this bitrate would not fit the packetiser without the cap.
  if (auto note = encode::vbv_cap_note(settings)) send_log(events, "vídeo: " + *note);
  std::vector<std::shared_ptr<encode::Texture>> targets;
  for (std::size_t i = 0; i < kCompositorTargets; ++i) targets.push_back(comp.target(i));
  if (auto reg = register_targets(*encoder, targets); !reg) {
    const std::string refused = texture_refused_text(reg.error(), *encoder);
    auto fell = fall_back_to_next_encoder(encoder, *device, settings, targets, settings.bitrate, settings.fps_num, refused);
    if (!fell) return pipeline_result::Failed{std::string(encode_key(reg.error())), refused};
    send_log(events, "vídeo: " + *fell);
  }
  {
    std::lock_guard lock(video.settings_mutex);
    video.encoder_kind = encoder->kind();
  }
  // 7. Publication and start report.
  const auto fmt = cap->format();
  const char* fmt_name = fmt.kind == capture::TextureFormat::Kind::Bgra8         ? "BGRA 8 bits (SDR)"
                         : fmt.kind == capture::TextureFormat::Kind::Rgba16Float ? "RGBA float16 scRGB (HDR)"
                         : fmt.kind == capture::TextureFormat::Kind::Rgb10A2     ? "RGB 10 bits (SDR de 10 bits)"
                                                                                 : "desconocido";
  std::string remark;
  // Windows Graphics Capture alone delivers half floats of an SDR desktop too.
  const bool hdr_desktop = fmt.kind == capture::TextureFormat::Kind::Rgba16Float &&
                           (cap->method() == capture::CaptureMethod::Duplication ||
                            display_hdr.state != capture::HdrState::Off);
  if (!hdr && hdr_desktop) {
    remark = " · el escritorio está en HDR y el aparato no lo pidió: se baja a SDR recortando lo que brilla más que el blanco";
  } else if (hdr && hdr_desktop && cap->uses_wgc()) {
    remark = " · los fotogramas salen de Windows Graphics Capture (el cursor va pintado en ellos)";
  } else if (hdr && hdr_desktop && !cap->notice().empty()) {
    remark = " · AVISO: " + cap->notice();
  } else if (hdr && hdr_desktop) {
    remark = " · AVISO: los fotogramas salen de la duplicación de escritorio, que en HDR entrega negro";
  } else if (hdr) {
    remark = " · AVISO: el escritorio se captura en SDR y va dentro del contenedor HDR (la tele entra en HDR y la imagen se ve, sin brillos por encima del blanco)";
  }
  send_log(events, std::string("HDR: ") + (hdr ? "SÍ (P010, BT.2020 PQ)" : "no (SDR)") + " · captura " + fmt_name + " (" +
                       std::string(windows_hdr_state_text(display_hdr.state)) +
                       ") · sale " + (hdr ? "P010 10 bits" : "NV12 8 bits") + " · perfil " +
                       (!hdr ? "8 bits" : params.codec == 2 ? "AV1 de 10 bits" : "HEVC Main10") +
                       " · VUI primarias/transferencia/matriz " + vui_text(colour) + " · pedido por el aparato " +
                       (params.hdr ? "sí" : "no") + " · blanco SDR " + short_float(sdr_white) + " nits" + remark);
  if (hdr_metadata) send_log(events, hdr_metadata_line(*hdr_metadata));
  {
    // What the session's HDR notice tells the client: the same values as the encoder's SEI.
    std::lock_guard lock(video.hdr_mutex);
    video.hdr_enabled = hdr;
    video.hdr_values = hdr_metadata ? hdr_notice_values(*hdr_metadata) : std::array<std::uint16_t, 13>{};
  }
  video.hdr_ready = true;
  video.ready_values[0] = cap->width();
  video.ready_values[1] = cap->height();
  video.capture_method = static_cast<std::uint8_t>(cap->method());
  video.ready = true;
  video.encoder_bitrate_kbps = encoder_kbps;
  video.bitrate_kbps = requested_kbps;
  video.fps = fps;
  {
    // The encoder report from the start: a session whose client never asks for a change still shows it.
    std::lock_guard lock(video.settings_mutex);
    video.published_tuning = published_tuning_of(requested_kbps, encoder_kbps, fps, settings);
  }
  const char* header = params.frame_times == 0 ? "0x01, la corta" : params.frame_times == 1 ? "0x02, con tiempos" : "0x03, con tiempos y suma";
  send_log(events, "vídeo acordado: " + codec_text(params.codec) + " " + std::to_string(comp.width()) + "×" +
                       std::to_string(comp.height()) + "@" + std::to_string(params.fps) + " · pedidos " +
                       std::to_string(video.requested_bitrate_kbps.load()) + " kb/s (al codificador " +
                       std::to_string(encoder_kbps) + ") · paquete " + std::to_string(params.packet_size) +
                       " B · reparación 20 % · " + std::to_string(settings.slices) + " rebanada(s) · captura " +
                       std::to_string(cap->width()) + "×" + std::to_string(cap->height()) + " en " +
                       picture_source_text(cap->width(), cap->height(), comp.width(), comp.height()) +
                       " · sello de fotograma pedido " + std::to_string(params.frame_times) + " (emite cabecera " + header + ")");
  if (!params.extensions.empty()) send_log(events, "anuncio del aparato (atributos Quorblend): " + params.extensions);
  send_log(events, "codificador: preset P" + std::to_string(settings.preset) + " · dos pasadas Off · zonas planas no · holgura " +
                       std::to_string(settings.vbv_percent) + " % · QP mínimo " + std::to_string(settings.min_qp) +
                       " · color " + (colour == 2 ? "BT.2020 PQ" : colour == 1 ? "BT.709" : "BT.601") + " rango " +
                       (full_range ? "completo" : "limitado") + " · VUI primarias/transferencia/matriz " + vui_text(colour) +
                       " rango completo " + (full_range ? "1" : "0") + " (csc del aparato " + std::to_string(params.csc_mode) + ")");
  send_log(events, "vídeo: el aparato guarda " + std::to_string(params.max_ref_frames) +
                       " imagen(es) anteriores, así que la secuencia declara " +
                       (params.max_ref_frames == 0 ? std::string("4 (no lo dijo)") : std::to_string(params.max_ref_frames)) +
                       " (antes declaraba 4 a todas horas: el aparato tiraba las que el codificador iba a mirar)");
  if (cap->width() != comp.width() || cap->height() != comp.height()) {
    const std::string out = std::to_string(comp.width()) + "×" + std::to_string(comp.height());
    send_log(events, "vídeo: el escritorio mide " + std::to_string(cap->width()) + "×" + std::to_string(cap->height()) +
                         " y el aparato pide " + out +
                         ", así que la imagen va ESCALADA (con bandas si la forma no coincide). Para que el escritorio sea de verdad " +
                         out + ", ese modo tiene que existir en la pantalla que se captura: o se añade a la pantalla real, o se enciende una pantalla virtual que ya lo traiga");
  }
  // Loss repair.
  const bool can_invalidate = encoder->caps().ref_pic_invalidation;
  const bool invalidation_mode = params.max_ref_frames == 0 && can_invalidate;
  const bool intra_refresh_on = encoder->caps().intra_refresh && settings.intra_refresh_period != 0;
  LossRecovery loss(video, choose_repair_mode(params.max_ref_frames, can_invalidate, intra_refresh_on),
                    [&events](std::string line) { send_log(events, std::move(line)); });
  if (invalidation_mode) {
    send_log(events, "vídeo: las pérdidas se reparan sin fotograma clave (invalidando las referencias perdidas)");
  } else if (params.max_ref_frames == 1) {
    const bool intra = encoder->caps().intra_refresh && settings.intra_refresh_period != 0;
    send_log(events, "vídeo: el cliente solo guarda 1 imagen(es) de referencia, así que las pérdidas no se pueden reparar sin clave" +
                         (intra ? "; se enciende el refresco progresivo (una ola cada " + std::to_string(settings.intra_refresh_period) +
                                      " fotogramas, repartida en " + std::to_string(settings.intra_refresh_frames) +
                                      ") para que la imagen se cure sola"
                                : std::string("; esta gráfica no ofrece refresco progresivo, así que la única cura es el fotograma clave")));
  } else if (params.max_ref_frames >= 2 && can_invalidate) {
    send_log(events, "vídeo: el cliente guarda " + std::to_string(params.max_ref_frames) +
                         " imágenes de referencia, no todas las que hagan falta: cada pérdida se repara con un fotograma clave");
  } else {
    send_log(events, "vídeo: " + encoder->describe() + " no sabe invalidar referencias: cada pérdida se repara con un fotograma clave");
  }
  // Cipher and packetiser.
  VideoStreamSettings vs;
  vs.packet_size = std::max<std::uint32_t>(params.packet_size, 64);
  vs.min_fec_packets = params.min_fec_packets;
  vs.frame_times = params.frame_times;
  vs.encryption_flags = params.encryption_enabled;
  vs.video_key = params.media_key;
  const auto run_start = Clock::now();
  VideoSessionNotes notes;
  notes.log_line = [&events](std::string line) { send_log(events, std::move(line)); };
  auto packetiser = VideoPacketiser::create(vs, run_start, &notes);
  if (!packetiser) return pipeline_result::Failed{"capture.error.system", std::string(kSealFailureText)};
  // 9. Sender thread.
  auto [batch_tx, batch_rx] = VideoBatchChannel::create(kVideoBatchQueue);
  VideoSenderSetup setup;
  setup.batches = std::move(batch_rx);
  setup.sockets = std::make_shared<const MediaSockets>(media_sockets_of(ctx.socket));
  setup.stats = std::make_shared<SenderStats>();
  const auto sender_stats = setup.stats;
  setup.counters = std::make_shared<VideoSendCounters>();
  const auto send_counters = setup.counters;
  setup.clock = platform.sender_clock();
  auto sender = start_video_sender(std::move(setup));
  if (!sender) throw std::runtime_error("hilo de envío de vídeo");
  struct SenderJoin {
    VideoBatchChannel::Sender* tx;
    std::thread* thread;
    ~SenderJoin() {
      *tx = VideoBatchChannel::Sender{};
      if (thread->joinable()) thread->join();
    }
  } join{&batch_tx, &*sender};
  // 11. Frame clock on the captured output's vblanks.
  FrameClock clock(fps, platform.spawn_vblank(output_name), platform.clock_io(),
                   [&events](std::string line) { send_log(events, std::move(line)); });

  // Samples published before this run are not this run's to judge.
  GpuLoadGate gate = gpu_load_gate_for(params.encoder_tuning);
  gate.last_sample = video.load.seq.load();
  std::optional<capture::CapturedFrame> newest;
  bool newest_is_picture = false;  // the host's own picture of the screen: its batch carries no capture time
  FirstImage first_image(run_start, output_name, [&events](std::string line) { send_log(events, std::move(line)); });
  std::optional<Clock::time_point> hdr_wait_start;
  StreamDiagnostics::Setup diag_setup;
  diag_setup.run_start = run_start;
  diag_setup.requested_fps = params.fps;
  if (intra_refresh_on && params.max_ref_frames == 1) {
    diag_setup.intra_refresh_period = settings.intra_refresh_period;
    diag_setup.intra_refresh_frames = settings.intra_refresh_frames;
  }
  StreamDiagnostics diag(diag_setup, video, *sender_stats, [&events](std::string line) { send_log(events, std::move(line)); },
                         StreamDiagnostics::dump_settings_from_environment());
  bool delivered = false;
  bool first_frame_sent = false;
  std::uint64_t frames_without_fec_seen = 0;
  std::uint32_t current_kbps = requested_kbps;
  std::uint32_t current_encoder_kbps = encoder_kbps;
  std::uint32_t current_fps = fps;
  // The fall-backs from real time are armed wherever Windows granted it at the start.
  GpuWaitWatch gpu_wait(gpu_priority.granted_class == kGpuClassRealtime);
  // A new encoder of the running kind with the settings in force, with the pipeline's input, the bit rate
  // and frame rate in force and a keyframe asked for. An error text when it could not be built (the old
  // one keeps running); a registration failure on the new one ends the run (`fatal`).
  std::optional<pipeline_result::Failed> fatal;
  const auto reopen_encoder = [&]() -> std::expected<void, std::string> {
    auto reopened = encode::open_encoder_backend(encoder->kind(), *device, settings);
    if (!reopened) return std::unexpected(encode::display_encode_error(reopened.error()));
    if (auto reg = register_targets(**reopened, targets); !reg) {
      fatal = pipeline_result::Failed{std::string(encode_key(reg.error())),
                                      encode::display_encode_error(reg.error()) + " (" + (*reopened)->last_error_detail() + ")"};
      return std::unexpected(encode::display_encode_error(reg.error()));
    }
    encoder = std::move(*reopened);
    (void)encoder->set_bitrate(current_encoder_kbps * 1000);
    (void)encoder->set_frame_rate(current_fps, 1);
    video.keyframe_wanted = true;
    gpu_wait.encoder_reopened();
    return {};
  };
  const auto publish_tuning = [&] {
    std::lock_guard lock(video.settings_mutex);
    video.published_tuning = published_tuning_of(current_kbps, current_encoder_kbps, current_fps, settings);
  };
  CaptureLoss loss_of_screen(run_start, output_name, ctx.first_run, [&events](std::string line) { send_log(events, std::move(line)); });
  std::uint64_t late_seen = 0;

  // The encode stage, and the frame it holds with what the video thread keeps of it. Declared after
  // everything the stage uses, so that every end of the run lets the frame in flight finish first.
  struct InFlight {
    EncodeStage::Frame frame;
    Clock::time_point frame_begin;
  };
  std::optional<InFlight> in_flight;
  EncodeStage stage(*packetiser, batch_tx,
                    [&diag, codec = params.codec](const EncodeStage::Frame& f, VideoFrameKind kind,
                                                  std::span<const std::uint8_t> encoded, const PacketisedFrame* packets) {
                      if (f.first) diag.first_frame(codec, encoded);
                      if (!packets) return;
                      if (f.first) diag.first_frame_fec(encoded.size(), packets->datagrams);
                      diag.dump_frame(encoded, packets->datagrams, kind == VideoFrameKind::Key, packets->frame_index,
                                      Clock::now());
                    });
  // The target the next frame is composed into; the other one may be in the encoder.
  std::size_t free_target = 0;

  // The stuck or failing encoder gives way to the next back end of the order.
  const auto fall_back = [&](const encode::EncodeError& error, const std::string& failure) -> std::optional<PipelineResult> {
    if (auto why = gpu_wait.encoder_stuck()) send_log(events, platform.set_gpu_priority_for_session(false, *why));
    auto fell = fall_back_to_next_encoder(encoder, *device, settings, targets, current_encoder_kbps * 1000, current_fps,
                                          failure);
    if (!fell) return pipeline_result::Failed{std::string(encode_key(error)), fell.error()};
    send_log(events, "vídeo: " + *fell);
    {
      std::lock_guard lock(video.settings_mutex);
      video.encoder_kind = encoder->kind();
    }
    diag.encoder_delivered();
    video.keyframe_wanted = true;
    gpu_wait.encoder_reopened();
    return std::nullopt;
  };
  // What follows the encoding of a frame the stage finished, on the video thread with the stage idle:
  // busy answers and failures, the hand-off's figures and reports. A result ends the run. Once the
  // session stopped the run, only the figures of a frame that went out are kept.
  bool stopping = false;
  // The stage fell behind the frame clock: a composed frame was replaced before the stage could take it.
  bool stage_behind = false;
  const auto settle = [&](const EncodeStage::Outcome& o, const InFlight& f) -> std::optional<PipelineResult> {
    using Result = EncodeStage::Result;
    if (o.result == Result::Threw) return pipeline_result::Panicked{o.thrown};
    if (stopping && o.result != Result::Sent) return std::nullopt;
    if (o.result == Result::Busy) {
      loss.put_back();
      auto stuck = diag.encoder_busy(o.encode_done);
      if (!stuck) return std::nullopt;
      return fall_back(o.error, *stuck);
    }
    if (o.result == Result::EncodeFailed) {
      return fall_back(o.error, encode::display_encode_error(o.error) + " (" + encoder->last_error_detail() + ")");
    }
    diag.encoder_delivered();
    // Whether the frame's work fits the interval: composing and the stage's work (encoding, packetising,
    // sealing, the hand-off) overlap, so the longer of the two is what must fit (the wait for the frame
    // before is no work of this one). A frame that went no further than its encoder ends there.
    const auto stage_end = o.result == Result::Sent ? o.handed : o.encode_done;
    const auto work = std::max<Clock::duration>(f.frame.compose_done - f.frame.compose_start, stage_end - o.encode_start);
    // Composing goes back to overlapping the stage once composing and the stage's work, one after the
    // other, fit the interval with the hand-off's margin.
    if (stage_behind && (f.frame.compose_done - f.frame.compose_start) + (stage_end - o.encode_start) <=
                            std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(current_fps, 1)) - kHandOffMargin) {
      stage_behind = false;
    }
    if (auto why = gpu_wait.frame_encoded(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(work).count()), 1e6 / current_fps)) {
      send_log(events, platform.set_gpu_priority_for_session(false, *why));
    }
    (void)loss.report_invalidation_outcome(o.frame_type);
    if (o.result == Result::TooLarge) {
      video.keyframe_wanted = true;
      return std::nullopt;
    }
    if (o.result == Result::SealFailed) return pipeline_result::Failed{"capture.error.system", std::string(kSealFailureText)};
    const bool key = o.kind == VideoFrameKind::Key;
    loss.handed_off(key, o.handed);
    StreamDiagnostics::Times times{f.frame_begin, f.frame.compose_start, o.encode_done, o.packetised, o.handed};
    times.queued = o.encode_start - f.frame.compose_done;
    const bool window_ended = diag.handed_off(
        {times, o.kind, o.frame_index, o.encoded_bytes, current_kbps, loss.take_deferred_requests()});
    if (window_ended && !stopping) {
      // The GPU class and the preset after the window's figures.
      const auto decided = gpu_wait.window_end(params.fps, settings.preset);
      if (decided.raise_reason) send_log(events, platform.set_gpu_priority_for_session(true, *decided.raise_reason));
      if (decided.drop_to) {
        const std::uint32_t p = settings.preset;
        settings.preset = *decided.drop_to;
        gpu_wait.preset_dropped(*decided.drop_to);
        std::string result;
        if (auto r = reopen_encoder(); r) {
          publish_tuning();
          result = "baja a P" + std::to_string(*decided.drop_to) + " para el resto de la sesión (un fotograma clave)";
        } else {
          if (fatal) return *fatal;
          settings.preset = p;
          result = "no se pudo bajar, sigue en P" + std::to_string(p) + ": " + r.error();
        }
        send_log(events, preset_drop_line(p, decided.slow_frames, decided.frames, 1000.0 / std::max<std::uint32_t>(params.fps, 1),
                                          decided.worst_us, result));
      }
    }
    if (auto black = loss_of_screen.frame_sent(o.encoded_bytes, key, o.handed); black && !stopping) return *black;
    video.bytes_produced += o.encoded_bytes;
    video.bytes_on_wire += o.wire_bytes;
    if (const std::uint64_t without = packetiser->frames_without_fec(); without != frames_without_fec_seen) {
      video.frames_without_fec += without - frames_without_fec_seen;
      video.counters[4] += without - frames_without_fec_seen;
      frames_without_fec_seen = without;
    }
    if (!first_frame_sent) {
      first_frame_sent = true;
      // The session's first frame: how long after the run's start (at least 1 ms) and its size.
      if (video.first_frame == 0) {
        video.first_frame_value = static_cast<std::uint64_t>(o.encoded_bytes);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.handed - run_start).count();
        video.first_frame = static_cast<std::uint64_t>(std::max<long long>(ms, 1));
      }
    }
    // The frame time: its tick, poll and composition, and the stage's work on it.
    const auto us = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   (f.frame.compose_done - f.frame_begin) + (o.handed - o.encode_start))
                                                   .count());
    platform::lower_atomic(video.frame_time_min_us, us);
    platform::raise_atomic(video.frame_time_max_us, us);
    video.frame_time_sum_us += us;
    video.frame_time_samples++;
    return std::nullopt;
  };
  // Takes the stage's outcome once it is there, waiting at most `timeout`, and settles it. False while
  // the frame is still being encoded; `ended` holds what ends the run.
  std::optional<PipelineResult> ended;
  const auto collect = [&](std::chrono::nanoseconds timeout) {
    if (!in_flight) return true;
    auto outcome = stage.take(timeout);
    if (!outcome) return false;
    const InFlight f = std::move(*in_flight);
    in_flight.reset();
    ended = settle(*outcome, f);
    return true;
  };

  while (true) {
    const auto tick = clock.wait_for_tick(video.stop, video.pause);
    if (tick == FrameClock::Tick::Stopped) {
      // The frame in flight still reaches the client: its figures count.
      stopping = true;
      while (!collect(std::chrono::seconds(1))) {
      }
      return pipeline_result::Stopped{};
    }
    // A frame the stage finished while the tick was awaited is settled first, so its figures, reports
    // and failures come as early as they did with one stage.
    collect(std::chrono::nanoseconds(0));
    if (ended) return *ended;
    if (tick == FrameClock::Tick::Paused) continue;
    if (clock.late_ticks() != late_seen) {
      video.late_frames += static_cast<std::uint32_t>(clock.late_ticks() - late_seen);
      late_seen = clock.late_ticks();
    }
    const auto frame_begin = Clock::now();
    // Poll.
    auto polled = cap->next_frame();
    if (!polled) {
      auto outcome = loss_of_screen.poll_failed(polled.error(), *cap, Clock::now(), first_image.reopen_count());
      if (outcome.end) {
        outcome.end->delivered_images = outcome.end->delivered_images || delivered;
        return *outcome.end;
      }
      if (outcome.reopened) {
        // The old output's vblank clock goes; the new one waits on the output the capture came back on.
        clock.restart_calibration(platform.spawn_vblank(loss_of_screen.output_name()));
        {
          std::lock_guard lock(video.captured_mutex);
          video.captured_display = loss_of_screen.output_name();
        }
        video.keyframe_wanted = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    count_capture_result(video, *polled, newest.has_value());
    if (*polled) {
      if (auto c = comp.update_cursor(**polled); !c) {
        return pipeline_result::Failed{std::string(capture::capture_error_key(c.error())),
                                       "cursor: " + capture::capture_error_text(c.error())};
      }
      if ((*polled)->present_time != 0) {
        newest = std::move(**polled);
        newest_is_picture = false;
        delivered = true;
      }
    }
    {
      std::lock_guard lock(video.settings_mutex);
      if (video.switch_display) {
        return pipeline_result::Failed{"capture.switch", monitor_switch_detail(loss_of_screen.output_name()), delivered};
      }
    }
    if (!newest) {
      auto served = first_image.serve_missing_image(*cap, sdr_white, Clock::now(), video);
      if (served.end) return *served.end;
      if (!served.frame) continue;
      newest = std::move(*served.frame);
      newest_is_picture = true;
      delivered = true;
    }
    std::optional<UdpEndpoint> destination;
    {
      std::lock_guard lock(video.address_mutex);
      destination = video.client_address;
    }
    if (!destination) continue;
    if (hold_first_hdr_frame(video, send_counters->total_batches, hdr_wait_start, Clock::now(),
                             [&events](std::string line) { send_log(events, std::move(line)); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      continue;
    }
    // A stage slower than the interval would have every other composition replaced before it reaches
    // the stage: once that happened, composing waits for the stage, and a tick the stage does not free
    // composes nothing (late, as a skipped tick is).
    if (stage_behind && in_flight) {
      if (!collect(std::max(clock.until_deadline() - kHandOffMargin, std::chrono::nanoseconds(0)))) {
        ++video.late_frames;
        continue;
      }
      if (ended) return *ended;
    }
    // Compose into the target the encoder is not reading; a frame composed at an earlier tick that never
    // reached the stage is replaced by this newer one.
    const auto compose_start = Clock::now();
    if (auto c = comp.compose(*newest, free_target); !c) {
      return pipeline_result::Failed{std::string(capture::capture_error_key(c.error())),
                                     "compose: " + capture::capture_error_text(c.error())};
    }
    const auto compose_done = Clock::now();
    // The hand-off: wait for the frame before to leave the stage, but not into the next tick, which
    // composes a newer picture in its place (the tick's poll and compose need the margin).
    const auto until_tick = clock.until_deadline() - kHandOffMargin;
    if (!collect(std::max(until_tick, std::chrono::nanoseconds(0)))) {
      // This tick's frame never goes out (the next tick's replaces it): late, as a skipped tick is.
      ++video.late_frames;
      stage_behind = true;
      continue;
    }
    if (ended) return *ended;
    // Requests of the session: repair share, bit rate, keyframes and invalidations, with the encoder idle.
    loss.update_repair_percent();
    current_kbps = std::clamp<std::uint32_t>(video.requested_bitrate_kbps, 500, max_kbps);
    // The client's tuning request, on top of the settings in force.
    std::optional<EncoderTuning> asked;
    {
      std::lock_guard lock(video.settings_mutex);
      asked = std::exchange(video.tuning_update, std::nullopt);
    }
    if (asked) {
      const std::uint32_t old_preset = settings.preset;
      const std::uint8_t old_passes = settings.two_pass;
      apply_encoder_tuning(settings, *asked, events);
      gate.requested_passes = asked->two_pass == 2 ? 1 : asked->two_pass == 3 ? 2 : 0;
      gate.requested_aq = asked->aq == 2 ? 0xFFFFFFFFu : 0;
      if (gpu_wait.preset_capped() && settings.preset > gpu_wait.preset_cap()) {
        send_log(events, "codificador: piden P" + std::to_string(settings.preset) +
                             ", pero en esta sesión ya se vio que por encima de P" + std::to_string(gpu_wait.preset_cap()) +
                             " no cabe en el tiempo; se queda en P" + std::to_string(gpu_wait.preset_cap()));
        settings.preset = gpu_wait.preset_cap();
      }
      settings.two_pass = gate.passes();
      settings.aq_threshold_kbps = gate.aq_threshold();
      if (settings.preset != old_preset || settings.two_pass != old_passes) {
        if (auto r = reopen_encoder(); !r) {
          if (fatal) return *fatal;
          settings.preset = old_preset;
          settings.two_pass = old_passes;
          send_log(events, "el codificador no admite ese cambio, se queda como estaba: " + r.error());
        } else {
          send_log(events, "codificador rehecho para el cambio: preset P" + std::to_string(settings.preset) + " · pasadas " +
                               std::to_string(settings.two_pass + 1));
        }
      }
      if (auto rc = encoder->set_rate_control(settings.vbv_percent, settings.aq_threshold_kbps, settings.min_qp); !rc) {
        send_log(events, "no se pudo ajustar el codificador en caliente: " + encode::display_encode_error(rc.error()));
      }
      publish_tuning();
    }
    // The GPU-load gate: the costly options follow the load the monitor measured.
    if (const std::uint32_t seq = video.load.seq.load(); seq != gate.last_sample && gate.evaluates()) {
      gate.last_sample = seq;
      const double others = video.load.others_3d_tenths.load() / 10.0;
      const double own = video.load.own_3d_tenths.load() / 10.0;
      if (const GateChange change = gate.evaluate(others, own); change != GateChange::None) {
        std::string suffix;
        const std::uint8_t old_passes = settings.two_pass;
        settings.two_pass = gate.passes();
        settings.aq_threshold_kbps = gate.aq_threshold();
        if (settings.two_pass != old_passes) {
          if (auto r = reopen_encoder(); r) {
            suffix = " (codificador rehecho: un fotograma clave)";
          } else {
            if (fatal) return *fatal;
            settings.two_pass = old_passes;
            suffix = " (las pasadas se quedan como estaban: " + r.error() + ")";
          }
        }
        if (auto rc = encoder->set_rate_control(settings.vbv_percent, settings.aq_threshold_kbps, settings.min_qp); !rc) {
          suffix += " (zonas planas sin cambiar: " + encode::display_encode_error(rc.error()) + ")";
        }
        send_log(events, gpu_load_gate_line(change, others, own) + suffix);
        publish_tuning();
      }
    }
    // Encoder bit rate from the target and the repair share, and the frame rate.
    bool quality_changed = false;
    if (const std::uint32_t share = encoder_share_kbps(current_kbps, params.audio_channels, loss.repair_percent());
        share != current_encoder_kbps && encoder->set_bitrate(share * 1000)) {
      current_encoder_kbps = share;
      video.bitrate_kbps = current_kbps;
      video.encoder_bitrate_kbps = share;
      quality_changed = true;
    }
    if (const std::uint32_t want_fps = std::min(std::max<std::uint32_t>(video.requested_fps, 10), fps);
        want_fps != current_fps && encoder->set_frame_rate(want_fps, 1)) {
      current_fps = want_fps;
      clock.set_frame_rate(want_fps);
      video.fps = want_fps;
      quality_changed = true;
    }
    if (quality_changed) {
      publish_tuning();
      send_log(events, "calidad aplicada: " + std::to_string(current_encoder_kbps) + " kbps · " + std::to_string(current_fps) + " fps");
    }
    loss.decide_keyframe(Clock::now());
    // Nothing is in flight: the packetiser's next index is the one this frame will carry.
    loss.apply_invalidation(*encoder, packetiser->frame_index());
    // Hand the frame to the stage.
    EncodeStage::Frame frame;
    frame.encoder = encoder.get();
    frame.input_index = kFirstInputIndex + static_cast<unsigned>(free_target);
    // The frame index this frame will carry in its packet headers, which is what the client's loss
    // reports name; a busy answer uses none up.
    frame.request.timestamp = packetiser->frame_index();
    frame.request.force_keyframe = loss.keyframe_now();
    frame.invalidation_applied = loss.invalidated().has_value();
    frame.first = !first_frame_sent;
    frame.fec_percent = loss.repair_percent();
    frame.pacing_window = pacing_window_for_fps(current_fps);
    frame.destination = *destination;
    frame.capture_time = newest_is_picture ? 0 : static_cast<std::int64_t>(newest->present_time);
    frame.compose_start = compose_start;
    frame.compose_done = compose_done;
    newest_is_picture = false;
    diag.encode_requested(frame.request.force_keyframe);
    in_flight = InFlight{frame, frame_begin};
    if (!stage.start(std::move(frame))) {
      return pipeline_result::Failed{"capture.error.system", std::string(kStageBusyText)};
    }
    free_target = (free_target + 1) % kCompositorTargets;
  }
}

}  // namespace quorblend::host
