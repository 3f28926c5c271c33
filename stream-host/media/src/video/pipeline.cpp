#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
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

namespace {

// One run of the video pipeline. `run` opens the run's pieces one step after another, in the order they
// depend on each other (each step can end the run before its first frame), then turns the frame loop.
// The members are declared in the order the steps open them, so they close in the reverse order: the
// encode stage first (the frame in flight finishes), the sender thread once it has sent what it holds,
// and the capture last.
class VideoPipeline {
 public:
  VideoPipeline(const StreamParams& params, const VideoRunContext& ctx, VideoPlatform& platform)
      : params_(params), ctx_(ctx), events_(*ctx.events), video_(*ctx.video), platform_(platform) {}
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  PipelineResult run();

 private:
  // The bit rates and frame rate in force, which the client's requests change between frames. `fps` is
  // the one every paced wait, interval and reopened encoder follows.
  struct RatesInForce {
    std::uint32_t kbps = 0;          // what the client asks for, within the agreed ceiling
    std::uint32_t encoder_kbps = 0;  // the encoder's share of it
    std::uint32_t fps = 0;
  };
  // The frame the stage holds, with what the video thread keeps of it.
  struct InFlight {
    EncodeStage::Frame frame;
    Clock::time_point frame_begin;
  };
  // What a tick keeps of the frame it makes until it hands it to the stage.
  struct TickFrame {
    Clock::time_point begin, compose_start, compose_done;
    UdpEndpoint destination;
  };
  // The sender thread and the channel it drains: closing the channel lets the thread send what it still
  // holds and end, and it is joined.
  struct SenderThread {
    explicit SenderThread(VideoBatchChannel::Sender b) : batches(std::move(b)) {}
    SenderThread(const SenderThread&) = delete;
    SenderThread& operator=(const SenderThread&) = delete;
    ~SenderThread() {
      batches = VideoBatchChannel::Sender{};
      if (thread.joinable()) thread.join();
    }
    VideoBatchChannel::Sender batches;
    std::thread thread;
  };

  // Opening the run, in order. A step that gives a result ends the run with it.
  std::optional<PipelineResult> open_capture();
  void raise_gpu_priority();
  void agree_stream();
  std::optional<PipelineResult> open_compositor();
  std::optional<PipelineResult> open_encoder();
  encode::EncoderSettings agreed_encoder_settings();
  void report_start();
  void choose_loss_repair();
  std::optional<PipelineResult> open_packetiser();
  void start_sender();
  void start_frame_loop();

  // The frame loop: one frame per tick of the frame clock.
  PipelineResult frame_loop();
  PipelineResult stop();
  void count_late_ticks();
  bool take_captured_frame();
  bool display_switch_asked();
  bool fill_in_missing_image();
  bool wait_for_behind_stage();
  bool compose(TickFrame& tick);
  bool wait_for_hand_off();
  bool follow_session_requests();
  bool follow_tuning_request();
  bool follow_gpu_load();
  void follow_requested_rates();
  bool hand_to_stage(const TickFrame& tick);

  // The stage's outcome and what follows it.
  bool collect(std::chrono::nanoseconds timeout);
  std::optional<PipelineResult> settle(const EncodeStage::Outcome& o, const InFlight& f);
  void judge_frame_work(const EncodeStage::Outcome& o, const InFlight& f);
  std::optional<PipelineResult> end_of_window();
  void count_sent_frame(const EncodeStage::Outcome& o, const InFlight& f);

  // The encoder in force, replaced.
  std::expected<void, std::string> reopen_encoder();
  std::optional<PipelineResult> fall_back(const encode::EncodeError& error, const std::string& failure);
  void publish_tuning();

  void log(std::string line) const { send_log(events_, std::move(line)); }
  std::function<void(std::string)> log_line() const {
    return [&events = events_](std::string line) { send_log(events, std::move(line)); };
  }

  const StreamParams& params_;
  const VideoRunContext& ctx_;
  const SessionEventSender& events_;
  VideoControl& video_;
  VideoPlatform& platform_;

  // The capture and the stream's agreement.
  std::optional<CaptureTarget> target_;
  std::string output_name_;
  std::unique_ptr<capture::ScreenCapture> cap_;
  GpuPriorityOutcome gpu_priority_;
  std::uint32_t max_kbps_ = 0;
  std::uint32_t fps_ = 0;  // the agreed frame rate: the ceiling of every later request
  RatesInForce rates_;
  bool hdr_ = false;
  std::uint8_t colour_ = 0;  // the encoder's colour space: 0 BT.601, 1 BT.709, 2 BT.2020 PQ
  bool full_range_ = false;
  float sdr_white_ = 0;
  // The compositor and the encoder that reads its targets.
  std::shared_ptr<encode::GpuDevice> device_;
  std::unique_ptr<FrameCompositor> compositor_;
  encode::EncoderSettings settings_;
  capture::OutputHdrInfo display_hdr_;
  std::optional<encode::HdrMetadata> hdr_metadata_;
  std::unique_ptr<encode::VideoEncoder> encoder_;
  std::vector<std::shared_ptr<encode::Texture>> targets_;
  // Loss repair, the packetiser and the sender.
  bool intra_refresh_on_ = false;  // the encoder heals the picture with waves of intra blocks
  std::optional<LossRecovery> loss_;
  Clock::time_point run_start_;
  VideoSessionNotes notes_;
  std::optional<VideoPacketiser> packetiser_;
  std::shared_ptr<SenderStats> sender_stats_;
  std::shared_ptr<VideoSendCounters> send_counters_;
  std::optional<SenderThread> sender_;
  // The frame loop.
  std::optional<FrameClock> clock_;
  GpuLoadGate gate_;
  std::optional<capture::CapturedFrame> newest_;
  bool newest_is_picture_ = false;  // the host's own picture of the screen: its batch carries no capture time
  std::optional<FirstImage> first_image_;
  std::optional<Clock::time_point> hdr_wait_start_;
  std::optional<StreamDiagnostics> diag_;
  bool delivered_ = false;
  bool first_frame_sent_ = false;
  std::uint64_t frames_without_fec_seen_ = 0;
  std::optional<GpuWaitWatch> gpu_wait_;
  // A registration failure on a reopened encoder: it ends the run.
  std::optional<pipeline_result::Failed> fatal_;
  std::optional<CaptureLoss> loss_of_screen_;
  std::uint64_t late_seen_ = 0;
  // The session stopped the run: only the figures of a frame that went out are kept.
  bool stopping_ = false;
  // The stage fell behind the frame clock: a composed frame was replaced before the stage could take it.
  bool stage_behind_ = false;
  // What ends the run, once a step or a settled frame said so.
  std::optional<PipelineResult> ended_;
  // The target the next frame is composed into; the other one may be in the encoder.
  std::size_t free_target_ = 0;
  // Declared after everything the stage uses, so that every end of the run lets the frame in flight
  // finish first.
  std::optional<InFlight> in_flight_;
  std::optional<EncodeStage> stage_;
};

PipelineResult VideoPipeline::run() {
  if (auto end = open_capture()) return *end;
  raise_gpu_priority();
  agree_stream();
  if (auto end = open_compositor()) return *end;
  if (auto end = open_encoder()) return *end;
  report_start();
  choose_loss_repair();
  if (auto end = open_packetiser()) return *end;
  start_sender();
  start_frame_loop();
  return frame_loop();
}

// The display the client asked for (or the one the host picks) and its capture.
std::optional<PipelineResult> VideoPipeline::open_capture() {
  auto outputs = platform_.list_outputs();
  if (!outputs) return capture_failed(outputs.error());
  target_ = choose_capture_target(params_.capture_display, params_.gpu, *outputs, platform_.list_adapters());
  log(capture_target_line(target_));
  output_name_ = target_ ? target_->output.output_name : std::string();
  {
    std::lock_guard lock(video_.captured_mutex);
    video_.captured_display = output_name_;
  }
  auto opened = platform_.open_capture(target_ ? target_->output.adapter_index : 0, target_ ? target_->output.output_index : 0);
  if (!opened) return capture_failed(opened.error());
  cap_ = std::move(*opened);
  if (const std::string fallback = cap_->fallback_line(); !fallback.empty()) log(fallback);
  return std::nullopt;
}

void VideoPipeline::raise_gpu_priority() {
  gpu_priority_ = platform_.set_gpu_priority(*cap_, params_.nv_realtime_hags);
  log(gpu_priority_.line);
}

// The picture's size and colour, the bit rates and the frame rate the stream starts with.
void VideoPipeline::agree_stream() {
  video_.capture_width = cap_->width();
  video_.capture_height = cap_->height();
  max_kbps_ = std::max<std::uint32_t>(500, params_.bitrate_kbps);
  fps_ = std::max<std::uint32_t>(1, params_.fps);
  rates_.kbps = std::clamp<std::uint32_t>(video_.requested_bitrate_kbps, 500, max_kbps_);
  rates_.encoder_kbps = encoder_share_kbps(rates_.kbps, params_.audio_channels, 20);
  rates_.fps = fps_;
  hdr_ = params_.codec != 0 && params_.ten_bit && params_.hdr;
  colour_ = hdr_ ? 2 : ((params_.csc_mode >> 1) >= 1 ? 1 : 0);
  full_range_ = (params_.csc_mode & 1) != 0;
  sdr_white_ = platform_.sdr_white_nits(output_name_);
}

std::optional<PipelineResult> VideoPipeline::open_compositor() {
  device_ = platform_.gpu_device(*cap_);
  if (!device_) return pipeline_result::Failed{"capture.error.unsupported", "capture.error.unsupported"};
  auto compositor = platform_.create_compositor(*cap_, *device_, params_.width, params_.height,
                                                capture::csc_params_for(params_.csc_mode, hdr_, sdr_white_));
  if (!compositor) return capture_failed(compositor.error());
  compositor_ = std::move(*compositor);
  if (const std::string layout = compositor_->layout_line(); !layout.empty()) log(layout);
  // Where the captured monitor sits in the picture, for the client's pointer positions.
  const capture::Placement place = compositor_->placement();
  const capture::DesktopRect where = target_ ? target_->output.desktop : capture::DesktopRect{};
  std::lock_guard lock(video_.pointer_mutex);
  video_.pointer_mapping = PointerMapping{place.x_offset,        place.y_offset,        place.scaled_width,
                                          place.scaled_height,   compositor_->width(),  compositor_->height(),
                                          cap_->width(),         cap_->height(),        where.left,
                                          where.top};
  return std::nullopt;
}

// The encoder's settings from the stream's agreement and the client's tuning.
encode::EncoderSettings VideoPipeline::agreed_encoder_settings() {
  encode::EncoderSettings s;
  s.width = compositor_->width();
  s.height = compositor_->height();
  s.fps_num = fps_;
  s.fps_den = 1;
  s.bitrate = rates_.encoder_kbps * 1000;
  s.codec = static_cast<encode::Codec>(std::min<std::uint8_t>(params_.codec, 2));
  s.ten_bit = hdr_;
  s.full_range = full_range_;
  s.pq = hdr_;
  s.colour_space = static_cast<encode::ColourSpace>(colour_);
  s.slices = std::clamp<std::uint32_t>(params_.slices_per_frame, 1, 8);
  s.ref_frames = params_.max_ref_frames;
  s.intra_refresh_period = 0;
  s.intra_refresh_frames = 8;
  if (params_.max_ref_frames == 1) {
    s.intra_refresh_period = fps_;
    s.intra_refresh_frames = std::max<std::uint32_t>(2, fps_ / 4);
    if (platform::env_var_exact("QUORBLEND_NO_INTRA_REFRESH") == std::optional<std::string>("1")) {
      s.intra_refresh_period = 0;
      log("vídeo: refresco progresivo APAGADO a mano (QUORBLEND_NO_INTRA_REFRESH=1)");
    }
  }
  s.repeat_headers = true;
  s.preset = 1;
  s.vbv_percent = 110;
  s.split = static_cast<encode::SplitMode>(params_.nv_split == 1 || params_.nv_split == 2 ? params_.nv_split : 0);
  apply_encoder_tuning(s, EncoderTuning{params_.encoder_tuning}, events_);
  s.aq_threshold_kbps = 0;
  s.two_pass = 0;
  return s;
}

// The first back end of the order that opens and takes the compositor's targets.
std::optional<PipelineResult> VideoPipeline::open_encoder() {
  settings_ = agreed_encoder_settings();
  display_hdr_ = cap_->output_hdr();
  if (hdr_) hdr_metadata_ = stream_hdr_metadata(display_hdr_, cap_->format(), sdr_white_);
  settings_.hdr = hdr_metadata_;
  auto enc = open_video_encoder(*device_, settings_, params_.video_encoder, events_);
  if (!enc) return enc.error();
  encoder_ = std::move(*enc);
  // Once per session: the key frames of this bitrate would not fit the packetiser without the cap.
  if (auto note = encode::vbv_cap_note(settings_)) log("vídeo: " + *note);
  for (std::size_t i = 0; i < kCompositorTargets; ++i) targets_.push_back(compositor_->target(i));
  if (auto reg = register_targets(*encoder_, targets_); !reg) {
    const std::string refused = texture_refused_text(reg.error(), *encoder_);
    auto fell = fall_back_to_next_encoder(encoder_, *device_, settings_, targets_, settings_.bitrate, settings_.fps_num, refused);
    if (!fell) return pipeline_result::Failed{std::string(encode_key(reg.error())), refused};
    log("vídeo: " + *fell);
  }
  std::lock_guard lock(video_.settings_mutex);
  video_.encoder_kind = encoder_->kind();
  return std::nullopt;
}

// What the session publishes once the video is ready, and the start report.
void VideoPipeline::report_start() {
  const FrameCompositor& comp = *compositor_;
  const auto fmt = cap_->format();
  const char* fmt_name = fmt.kind == capture::TextureFormat::Kind::Bgra8         ? "BGRA 8 bits (SDR)"
                         : fmt.kind == capture::TextureFormat::Kind::Rgba16Float ? "RGBA float16 scRGB (HDR)"
                         : fmt.kind == capture::TextureFormat::Kind::Rgb10A2     ? "RGB 10 bits (SDR de 10 bits)"
                                                                                 : "desconocido";
  std::string remark;
  // Windows Graphics Capture alone delivers half floats of an SDR desktop too.
  const bool hdr_desktop = fmt.kind == capture::TextureFormat::Kind::Rgba16Float &&
                           (cap_->method() == capture::CaptureMethod::Duplication ||
                            display_hdr_.state != capture::HdrState::Off);
  if (!hdr_ && hdr_desktop) {
    remark = " · el escritorio está en HDR y el aparato no lo pidió: se baja a SDR recortando lo que brilla más que el blanco";
  } else if (hdr_ && hdr_desktop && cap_->uses_wgc()) {
    remark = " · los fotogramas salen de Windows Graphics Capture (el cursor va pintado en ellos)";
  } else if (hdr_ && hdr_desktop && !cap_->notice().empty()) {
    remark = " · AVISO: " + cap_->notice();
  } else if (hdr_ && hdr_desktop) {
    remark = " · AVISO: los fotogramas salen de la duplicación de escritorio, que en HDR entrega negro";
  } else if (hdr_) {
    remark = " · AVISO: el escritorio se captura en SDR y va dentro del contenedor HDR (la tele entra en HDR y la imagen se ve, sin brillos por encima del blanco)";
  }
  log(std::string("HDR: ") + (hdr_ ? "SÍ (P010, BT.2020 PQ)" : "no (SDR)") + " · captura " + fmt_name + " (" +
      std::string(windows_hdr_state_text(display_hdr_.state)) + ") · sale " + (hdr_ ? "P010 10 bits" : "NV12 8 bits") +
      " · perfil " + (!hdr_ ? "8 bits" : params_.codec == 2 ? "AV1 de 10 bits" : "HEVC Main10") +
      " · VUI primarias/transferencia/matriz " + vui_text(colour_) + " · pedido por el aparato " +
      (params_.hdr ? "sí" : "no") + " · blanco SDR " + short_float(sdr_white_) + " nits" + remark);
  if (hdr_metadata_) log(hdr_metadata_line(*hdr_metadata_));
  {
    // What the session's HDR notice tells the client: the same values as the encoder's SEI.
    std::lock_guard lock(video_.hdr_mutex);
    video_.hdr_enabled = hdr_;
    video_.hdr_values = hdr_metadata_ ? hdr_notice_values(*hdr_metadata_) : std::array<std::uint16_t, 13>{};
  }
  video_.hdr_ready = true;
  video_.ready_values[0] = cap_->width();
  video_.ready_values[1] = cap_->height();
  video_.capture_method = static_cast<std::uint8_t>(cap_->method());
  video_.ready = true;
  video_.encoder_bitrate_kbps = rates_.encoder_kbps;
  video_.bitrate_kbps = rates_.kbps;
  video_.fps = rates_.fps;
  // The encoder report from the start: a session whose client never asks for a change still shows it.
  publish_tuning();
  const char* header = params_.frame_times == 0 ? "0x01, la corta" : params_.frame_times == 1 ? "0x02, con tiempos" : "0x03, con tiempos y suma";
  log("vídeo acordado: " + codec_text(params_.codec) + " " + std::to_string(comp.width()) + "×" +
      std::to_string(comp.height()) + "@" + std::to_string(params_.fps) + " · pedidos " +
      std::to_string(video_.requested_bitrate_kbps.load()) + " kb/s (al codificador " +
      std::to_string(rates_.encoder_kbps) + ") · paquete " + std::to_string(params_.packet_size) +
      " B · reparación 20 % · " + std::to_string(settings_.slices) + " rebanada(s) · captura " +
      std::to_string(cap_->width()) + "×" + std::to_string(cap_->height()) + " en " +
      picture_source_text(cap_->width(), cap_->height(), comp.width(), comp.height()) +
      " · sello de fotograma pedido " + std::to_string(params_.frame_times) + " (emite cabecera " + header + ")");
  if (!params_.extensions.empty()) log("anuncio del aparato (atributos Quorblend): " + params_.extensions);
  log("codificador: preset P" + std::to_string(settings_.preset) + " · dos pasadas Off · zonas planas no · holgura " +
      std::to_string(settings_.vbv_percent) + " % · QP mínimo " + std::to_string(settings_.min_qp) + " · color " +
      (colour_ == 2 ? "BT.2020 PQ" : colour_ == 1 ? "BT.709" : "BT.601") + " rango " +
      (full_range_ ? "completo" : "limitado") + " · VUI primarias/transferencia/matriz " + vui_text(colour_) +
      " rango completo " + (full_range_ ? "1" : "0") + " (csc del aparato " + std::to_string(params_.csc_mode) + ")");
  log("vídeo: el aparato guarda " + std::to_string(params_.max_ref_frames) +
      " imagen(es) anteriores, así que la secuencia declara " +
      (params_.max_ref_frames == 0 ? std::string("4 (no lo dijo)") : std::to_string(params_.max_ref_frames)) +
      " (antes declaraba 4 a todas horas: el aparato tiraba las que el codificador iba a mirar)");
  if (cap_->width() != comp.width() || cap_->height() != comp.height()) {
    const std::string out = std::to_string(comp.width()) + "×" + std::to_string(comp.height());
    log("vídeo: el escritorio mide " + std::to_string(cap_->width()) + "×" + std::to_string(cap_->height()) +
        " y el aparato pide " + out +
        ", así que la imagen va ESCALADA (con bandas si la forma no coincide). Para que el escritorio sea de verdad " +
        out + ", ese modo tiene que existir en la pantalla que se captura: o se añade a la pantalla real, o se enciende una pantalla virtual que ya lo traiga");
  }
}

// How losses are repaired with this client and this encoder.
void VideoPipeline::choose_loss_repair() {
  const bool can_invalidate = encoder_->caps().ref_pic_invalidation;
  const bool invalidation_mode = params_.max_ref_frames == 0 && can_invalidate;
  intra_refresh_on_ = encoder_->caps().intra_refresh && settings_.intra_refresh_period != 0;
  loss_.emplace(video_, choose_repair_mode(params_.max_ref_frames, can_invalidate, intra_refresh_on_), log_line(),
                Clock::now());
  if (invalidation_mode) {
    log("vídeo: las pérdidas se reparan sin fotograma clave (invalidando las referencias perdidas)");
  } else if (params_.max_ref_frames == 1) {
    log("vídeo: el cliente solo guarda 1 imagen(es) de referencia, así que las pérdidas no se pueden reparar sin clave" +
        (intra_refresh_on_ ? "; se enciende el refresco progresivo (una ola cada " + std::to_string(settings_.intra_refresh_period) +
                                " fotogramas, repartida en " + std::to_string(settings_.intra_refresh_frames) +
                                ") para que la imagen se cure sola"
                          : std::string("; esta gráfica no ofrece refresco progresivo, así que la única cura es el fotograma clave")));
  } else if (params_.max_ref_frames >= 2 && can_invalidate) {
    log("vídeo: el cliente guarda " + std::to_string(params_.max_ref_frames) +
        " imágenes de referencia, no todas las que hagan falta: cada pérdida se repara con un fotograma clave");
  } else {
    log("vídeo: " + encoder_->describe() + " no sabe invalidar referencias: cada pérdida se repara con un fotograma clave");
  }
}

// The cipher and the packetiser; the run's clock starts here.
std::optional<PipelineResult> VideoPipeline::open_packetiser() {
  VideoStreamSettings vs;
  vs.packet_size = std::max<std::uint32_t>(params_.packet_size, 64);
  vs.min_fec_packets = params_.min_fec_packets;
  vs.frame_times = params_.frame_times;
  vs.encryption_flags = params_.encryption_enabled;
  vs.video_key = params_.media_key;
  run_start_ = Clock::now();
  notes_.log_line = log_line();
  auto packetiser = VideoPacketiser::create(vs, run_start_, &notes_);
  if (!packetiser) return pipeline_result::Failed{"capture.error.system", std::string(kSealFailureText)};
  packetiser_.emplace(std::move(*packetiser));
  return std::nullopt;
}

void VideoPipeline::start_sender() {
  auto [batch_tx, batch_rx] = VideoBatchChannel::create(kVideoBatchQueue);
  VideoSenderSetup setup;
  setup.batches = std::move(batch_rx);
  setup.sockets = std::make_shared<const MediaSockets>(media_sockets_of(ctx_.socket));
  setup.stats = sender_stats_ = std::make_shared<SenderStats>();
  setup.counters = send_counters_ = std::make_shared<VideoSendCounters>();
  setup.clock = platform_.sender_clock();
  sender_.emplace(std::move(batch_tx));
  auto thread = start_video_sender(std::move(setup));
  if (!thread) throw std::runtime_error("hilo de envío de vídeo");
  sender_->thread = std::move(*thread);
}

// The frame clock on the captured output's vblanks, and what the frame loop watches and keeps.
void VideoPipeline::start_frame_loop() {
  clock_.emplace(fps_, platform_.spawn_vblank(output_name_), platform_.clock_io(), log_line());
  // Samples published before this run are not this run's to judge.
  gate_ = gpu_load_gate_for(params_.encoder_tuning);
  gate_.last_sample = video_.load.seq.load();
  first_image_.emplace(run_start_, output_name_, log_line());
  StreamDiagnostics::Setup diag_setup;
  diag_setup.run_start = run_start_;
  diag_setup.requested_fps = params_.fps;
  if (intra_refresh_on_ && params_.max_ref_frames == 1) {
    diag_setup.intra_refresh_period = settings_.intra_refresh_period;
    diag_setup.intra_refresh_frames = settings_.intra_refresh_frames;
  }
  diag_.emplace(diag_setup, video_, *sender_stats_, log_line(), StreamDiagnostics::dump_settings_from_environment());
  // The fall-backs from real time are armed wherever Windows granted it at the start.
  gpu_wait_.emplace(gpu_priority_.granted_class == kGpuClassRealtime);
  loss_of_screen_.emplace(run_start_, output_name_, ctx_.first_run, log_line());
  stage_.emplace(*packetiser_, sender_->batches,
                 [this, codec = params_.codec](const EncodeStage::Frame& f, VideoFrameKind kind,
                                               std::span<const std::uint8_t> encoded, const PacketisedFrame* packets) {
                   if (f.first) diag_->first_frame(codec, encoded);
                   if (!packets || packets->datagrams.sealed()) return;
                   if (f.first) diag_->first_frame_fec(encoded.size(), packets->datagrams);
                   diag_->dump_frame(encoded, packets->datagrams, kind == VideoFrameKind::Key, packets->frame_index,
                                     Clock::now());
                 },
                 // The first frame's FEC check and the dumps read plain datagrams; every other frame is
                 // packetised and sealed in one pass.
                 [this](const EncodeStage::Frame& f) { return f.first || diag_->reads_datagrams(); });
}

// Each tick: poll, hold, compose into the free target; then, once the frame before has left the stage,
// the session's requests and the hand-off of this one. A step that gives up on the tick returns false;
// when it also ends the run, `ended_` says how.
PipelineResult VideoPipeline::frame_loop() {
  while (true) {
    const auto tick = clock_->wait_for_tick(video_.stop, video_.pause);
    if (tick == FrameClock::Tick::Stopped) return stop();
    // A frame the stage finished while the tick was awaited is settled first, so its figures, reports
    // and failures come as early as they did with one stage.
    collect(std::chrono::nanoseconds(0));
    if (ended_) return *ended_;
    if (tick == FrameClock::Tick::Paused) continue;
    count_late_ticks();
    TickFrame frame;
    frame.begin = Clock::now();
    const bool made = take_captured_frame() && !display_switch_asked() && fill_in_missing_image();
    if (ended_) return *ended_;
    if (!made) continue;
    {
      std::lock_guard lock(video_.address_mutex);
      if (!video_.client_address) continue;
      frame.destination = *video_.client_address;
    }
    if (hold_first_hdr_frame(video_, send_counters_->total_batches, hdr_wait_start_, Clock::now(), log_line())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      continue;
    }
    const bool handed = wait_for_behind_stage() && compose(frame) && wait_for_hand_off() && follow_session_requests() &&
                        hand_to_stage(frame);
    if (ended_) return *ended_;
    if (handed) free_target_ = (free_target_ + 1) % kCompositorTargets;
  }
}

// The frame in flight still reaches the client: its figures count.
PipelineResult VideoPipeline::stop() {
  stopping_ = true;
  while (!collect(std::chrono::seconds(1))) {
  }
  return pipeline_result::Stopped{};
}

void VideoPipeline::count_late_ticks() {
  if (clock_->late_ticks() == late_seen_) return;
  video_.late_frames += static_cast<std::uint32_t>(clock_->late_ticks() - late_seen_);
  late_seen_ = clock_->late_ticks();
}

// The capture's next frame, or the capture reopened when the screen went away.
bool VideoPipeline::take_captured_frame() {
  auto polled = cap_->next_frame();
  if (!polled) {
    auto outcome = loss_of_screen_->poll_failed(polled.error(), *cap_, Clock::now(), first_image_->reopen_count());
    if (outcome.end) {
      outcome.end->delivered_images = outcome.end->delivered_images || delivered_;
      ended_ = *outcome.end;
      return false;
    }
    if (outcome.reopened) {
      // The old output's vblank clock goes; the new one waits on the output the capture came back on.
      clock_->restart_calibration(platform_.spawn_vblank(loss_of_screen_->output_name()));
      {
        std::lock_guard lock(video_.captured_mutex);
        video_.captured_display = loss_of_screen_->output_name();
      }
      video_.keyframe_wanted = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  }
  count_capture_result(video_, *polled, newest_.has_value());
  if (*polled) {
    if (auto c = compositor_->update_cursor(**polled); !c) {
      ended_ = pipeline_result::Failed{std::string(capture::capture_error_key(c.error())),
                                       "cursor: " + capture::capture_error_text(c.error())};
      return false;
    }
    if ((*polled)->present_time != 0) {
      newest_ = std::move(**polled);
      newest_is_picture_ = false;
      delivered_ = true;
    }
  }
  return true;
}

bool VideoPipeline::display_switch_asked() {
  std::lock_guard lock(video_.settings_mutex);
  if (!video_.switch_display) return false;
  ended_ = pipeline_result::Failed{"capture.switch", monitor_switch_detail(loss_of_screen_->output_name()), delivered_};
  return true;
}

// Before the capture's first frame, the host's own picture of the screen stands in for it.
bool VideoPipeline::fill_in_missing_image() {
  if (newest_) return true;
  auto served = first_image_->serve_missing_image(*cap_, sdr_white_, Clock::now(), video_);
  if (served.end) {
    ended_ = *served.end;
    return false;
  }
  if (!served.frame) return false;
  newest_ = std::move(*served.frame);
  newest_is_picture_ = true;
  delivered_ = true;
  return true;
}

// A stage slower than the interval would have every other composition replaced before it reaches the
// stage: once that happened, composing waits for the stage, and a tick the stage does not free composes
// nothing (late, as a skipped tick is).
bool VideoPipeline::wait_for_behind_stage() {
  if (!stage_behind_ || !in_flight_) return true;
  if (!collect(std::max(clock_->until_deadline() - kHandOffMargin, std::chrono::nanoseconds(0)))) {
    ++video_.late_frames;
    return false;
  }
  return !ended_;
}

// Composes into the target the encoder is not reading; a frame composed at an earlier tick that never
// reached the stage is replaced by this newer one.
bool VideoPipeline::compose(TickFrame& tick) {
  tick.compose_start = Clock::now();
  if (auto c = compositor_->compose(*newest_, free_target_); !c) {
    ended_ = pipeline_result::Failed{std::string(capture::capture_error_key(c.error())),
                                     "compose: " + capture::capture_error_text(c.error())};
    return false;
  }
  tick.compose_done = Clock::now();
  return true;
}

// The hand-off: waits for the frame before to leave the stage, but not into the next tick, which
// composes a newer picture in its place (the tick's poll and compose need the margin).
bool VideoPipeline::wait_for_hand_off() {
  const auto until_tick = clock_->until_deadline() - kHandOffMargin;
  if (!collect(std::max(until_tick, std::chrono::nanoseconds(0)))) {
    // This tick's frame never goes out (the next tick's replaces it): late, as a skipped tick is.
    ++video_.late_frames;
    stage_behind_ = true;
    return false;
  }
  return !ended_;
}

// Requests of the session: repair share, tuning, the GPU's load, bit rate and frame rate, with the
// encoder idle.
bool VideoPipeline::follow_session_requests() {
  loss_->update_repair_percent(Clock::now());
  rates_.kbps = std::clamp<std::uint32_t>(video_.requested_bitrate_kbps, 500, max_kbps_);
  if (!follow_tuning_request() || !follow_gpu_load()) return false;
  follow_requested_rates();
  return true;
}

// The client's tuning request, on top of the settings in force.
bool VideoPipeline::follow_tuning_request() {
  std::optional<EncoderTuning> asked;
  {
    std::lock_guard lock(video_.settings_mutex);
    asked = std::exchange(video_.tuning_update, std::nullopt);
  }
  if (!asked) return true;
  const std::uint32_t old_preset = settings_.preset;
  const std::uint8_t old_passes = settings_.two_pass;
  apply_encoder_tuning(settings_, *asked, events_);
  gate_.requested_passes = asked->two_pass == 2 ? 1 : asked->two_pass == 3 ? 2 : 0;
  gate_.requested_aq = asked->aq == 2 ? 0xFFFFFFFFu : 0;
  if (gpu_wait_->preset_capped() && settings_.preset > gpu_wait_->preset_cap()) {
    log("codificador: piden P" + std::to_string(settings_.preset) + ", pero en esta sesión ya se vio que por encima de P" +
        std::to_string(gpu_wait_->preset_cap()) + " no cabe en el tiempo; se queda en P" +
        std::to_string(gpu_wait_->preset_cap()));
    settings_.preset = gpu_wait_->preset_cap();
  }
  settings_.two_pass = gate_.passes();
  settings_.aq_threshold_kbps = gate_.aq_threshold();
  if (settings_.preset != old_preset || settings_.two_pass != old_passes) {
    if (auto r = reopen_encoder(); !r) {
      if (fatal_) {
        ended_ = *fatal_;
        return false;
      }
      settings_.preset = old_preset;
      settings_.two_pass = old_passes;
      log("el codificador no admite ese cambio, se queda como estaba: " + r.error());
    } else {
      log("codificador rehecho para el cambio: preset P" + std::to_string(settings_.preset) + " · pasadas " +
          std::to_string(settings_.two_pass + 1));
    }
  }
  if (auto rc = encoder_->set_rate_control(settings_.vbv_percent, settings_.aq_threshold_kbps, settings_.min_qp); !rc) {
    log("no se pudo ajustar el codificador en caliente: " + encode::display_encode_error(rc.error()));
  }
  publish_tuning();
  return true;
}

// The GPU-load gate: the costly options follow the load the monitor measured.
bool VideoPipeline::follow_gpu_load() {
  const std::uint32_t seq = video_.load.seq.load();
  if (seq == gate_.last_sample || !gate_.evaluates()) return true;
  gate_.last_sample = seq;
  const double others = video_.load.others_3d_tenths.load() / 10.0;
  const double own = video_.load.own_3d_tenths.load() / 10.0;
  const GateChange change = gate_.evaluate(others, own);
  if (change == GateChange::None) return true;
  std::string suffix;
  const std::uint8_t old_passes = settings_.two_pass;
  settings_.two_pass = gate_.passes();
  settings_.aq_threshold_kbps = gate_.aq_threshold();
  if (settings_.two_pass != old_passes) {
    if (auto r = reopen_encoder(); r) {
      suffix = " (codificador rehecho: un fotograma clave)";
    } else {
      if (fatal_) {
        ended_ = *fatal_;
        return false;
      }
      settings_.two_pass = old_passes;
      suffix = " (las pasadas se quedan como estaban: " + r.error() + ")";
    }
  }
  if (auto rc = encoder_->set_rate_control(settings_.vbv_percent, settings_.aq_threshold_kbps, settings_.min_qp); !rc) {
    suffix += " (zonas planas sin cambiar: " + encode::display_encode_error(rc.error()) + ")";
  }
  log(gpu_load_gate_line(change, others, own) + suffix);
  publish_tuning();
  return true;
}

// The encoder's bit rate from the target and the repair share, and the frame rate the client asks for
// (at least 10, at most the agreed one): the encoder, the frame clock and the session's report follow it.
void VideoPipeline::follow_requested_rates() {
  bool changed = false;
  if (const std::uint32_t share = encoder_share_kbps(rates_.kbps, params_.audio_channels, loss_->repair_percent());
      share != rates_.encoder_kbps && encoder_->set_bitrate(share * 1000)) {
    rates_.encoder_kbps = share;
    video_.bitrate_kbps = rates_.kbps;
    video_.encoder_bitrate_kbps = share;
    changed = true;
  }
  if (const std::uint32_t want_fps = std::min(std::max<std::uint32_t>(video_.requested_fps, 10), fps_);
      want_fps != rates_.fps && encoder_->set_frame_rate(want_fps, 1)) {
    rates_.fps = want_fps;
    clock_->set_frame_rate(want_fps);
    video_.fps = want_fps;
    changed = true;
  }
  if (!changed) return;
  publish_tuning();
  log("calidad aplicada: " + std::to_string(rates_.encoder_kbps) + " kbps · " + std::to_string(rates_.fps) + " fps");
}

// Repair decisions for this frame, then the frame goes to the stage.
bool VideoPipeline::hand_to_stage(const TickFrame& tick) {
  loss_->decide_keyframe(Clock::now());
  // Nothing is in flight: the packetiser's next index is the one this frame will carry.
  loss_->apply_invalidation(*encoder_, packetiser_->frame_index());
  EncodeStage::Frame frame;
  frame.encoder = encoder_.get();
  frame.input_index = kFirstInputIndex + static_cast<unsigned>(free_target_);
  // The frame index this frame will carry in its packet headers, which is what the client's loss
  // reports name; a busy answer uses none up.
  frame.request.timestamp = packetiser_->frame_index();
  frame.request.force_keyframe = loss_->keyframe_now();
  frame.invalidation_applied = loss_->invalidated().has_value();
  frame.first = !first_frame_sent_;
  frame.fec_percent = loss_->repair_percent();
  frame.key_fec_percent = loss_->key_repair_percent();
  frame.pacing_window = pacing_window_for_fps(rates_.fps);
  frame.destination = tick.destination;
  frame.capture_time = newest_is_picture_ ? 0 : static_cast<std::int64_t>(newest_->present_time);
  frame.compose_start = tick.compose_start;
  frame.compose_done = tick.compose_done;
  newest_is_picture_ = false;
  diag_->encode_requested(frame.request.force_keyframe);
  in_flight_ = InFlight{frame, tick.begin};
  if (!stage_->start(std::move(frame))) {
    ended_ = pipeline_result::Failed{"capture.error.system", std::string(kStageBusyText)};
    return false;
  }
  return true;
}

// Takes the stage's outcome once it is there, waiting at most `timeout`, and settles it. False while the
// frame is still being encoded; `ended_` holds what ends the run.
bool VideoPipeline::collect(std::chrono::nanoseconds timeout) {
  if (!in_flight_) return true;
  auto outcome = stage_->take(timeout);
  if (!outcome) return false;
  const InFlight f = std::move(*in_flight_);
  in_flight_.reset();
  if (auto end = settle(*outcome, f)) ended_ = std::move(end);
  return true;
}

// What follows the encoding of a frame the stage finished, on the video thread with the stage idle: busy
// answers and failures, the hand-off's figures and reports. A result ends the run. Once the session
// stopped the run, only the figures of a frame that went out are kept.
std::optional<PipelineResult> VideoPipeline::settle(const EncodeStage::Outcome& o, const InFlight& f) {
  using Result = EncodeStage::Result;
  if (o.result == Result::Threw) return pipeline_result::Panicked{o.thrown};
  if (stopping_ && o.result != Result::Sent) return std::nullopt;
  if (o.result == Result::Busy) {
    loss_->put_back();
    auto stuck = diag_->encoder_busy(o.encode_done);
    if (!stuck) return std::nullopt;
    return fall_back(o.error, *stuck);
  }
  if (o.result == Result::EncodeFailed) {
    return fall_back(o.error, encode::display_encode_error(o.error) + " (" + encoder_->last_error_detail() + ")");
  }
  diag_->encoder_delivered();
  judge_frame_work(o, f);
  (void)loss_->report_invalidation_outcome(o.frame_type);
  if (o.result == Result::TooLarge) {
    video_.keyframe_wanted = true;
    return std::nullopt;
  }
  if (o.result == Result::SealFailed) return pipeline_result::Failed{"capture.error.system", std::string(kSealFailureText)};
  const bool key = o.kind == VideoFrameKind::Key;
  loss_->handed_off(key, o.handed);
  StreamDiagnostics::Times times{f.frame_begin, f.frame.compose_start, o.encode_done, o.packetised, o.handed};
  times.queued = o.encode_start - f.frame.compose_done;
  const bool window_ended =
      diag_->handed_off({times, o.kind, o.frame_index, o.encoded_bytes, rates_.kbps, loss_->take_deferred_requests()});
  if (window_ended && !stopping_) {
    if (auto end = end_of_window()) return end;
  }
  if (auto black = loss_of_screen_->frame_sent(o.encoded_bytes, key, o.handed); black && !stopping_) return *black;
  count_sent_frame(o, f);
  return std::nullopt;
}

// Whether the frame's work fits the interval: composing and the stage's work (encoding, packetising,
// sealing, the hand-off) overlap, so the longer of the two is what must fit (the wait for the frame
// before is no work of this one). A frame that went no further than its encoder ends there.
void VideoPipeline::judge_frame_work(const EncodeStage::Outcome& o, const InFlight& f) {
  const auto stage_end = o.result == EncodeStage::Result::Sent ? o.handed : o.encode_done;
  const auto composing = f.frame.compose_done - f.frame.compose_start;
  const auto work = std::max<Clock::duration>(composing, stage_end - o.encode_start);
  // Composing goes back to overlapping the stage once composing and the stage's work, one after the
  // other, fit the interval with the hand-off's margin.
  if (stage_behind_ && composing + (stage_end - o.encode_start) <=
                           std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(rates_.fps, 1)) - kHandOffMargin) {
    stage_behind_ = false;
  }
  if (auto why = gpu_wait_->frame_encoded(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(work).count()), 1e6 / rates_.fps)) {
    log(platform_.set_gpu_priority_for_session(false, *why));
  }
}

// The GPU class and the preset after the diagnostics window's figures.
std::optional<PipelineResult> VideoPipeline::end_of_window() {
  const auto decided = gpu_wait_->window_end(params_.fps, settings_.preset);
  if (decided.raise_reason) log(platform_.set_gpu_priority_for_session(true, *decided.raise_reason));
  if (!decided.drop_to) return std::nullopt;
  const std::uint32_t p = settings_.preset;
  settings_.preset = *decided.drop_to;
  gpu_wait_->preset_dropped(*decided.drop_to);
  std::string result;
  if (auto r = reopen_encoder(); r) {
    publish_tuning();
    result = "baja a P" + std::to_string(*decided.drop_to) + " para el resto de la sesión (un fotograma clave)";
  } else {
    if (fatal_) return *fatal_;
    settings_.preset = p;
    result = "no se pudo bajar, sigue en P" + std::to_string(p) + ": " + r.error();
  }
  log(preset_drop_line(p, decided.slow_frames, decided.frames, 1000.0 / std::max<std::uint32_t>(params_.fps, 1),
                       decided.worst_us, result));
  return std::nullopt;
}

// The session's figures of a frame that went out.
void VideoPipeline::count_sent_frame(const EncodeStage::Outcome& o, const InFlight& f) {
  video_.bytes_produced += o.encoded_bytes;
  video_.bytes_on_wire += o.wire_bytes;
  if (const std::uint64_t without = packetiser_->frames_without_fec(); without != frames_without_fec_seen_) {
    video_.frames_without_fec += without - frames_without_fec_seen_;
    video_.counters[4] += without - frames_without_fec_seen_;
    frames_without_fec_seen_ = without;
  }
  if (!first_frame_sent_) {
    first_frame_sent_ = true;
    // The session's first frame: how long after the run's start (at least 1 ms) and its size.
    if (video_.first_frame == 0) {
      video_.first_frame_value = static_cast<std::uint64_t>(o.encoded_bytes);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.handed - run_start_).count();
      video_.first_frame = static_cast<std::uint64_t>(std::max<long long>(ms, 1));
    }
  }
  // The frame time: its tick, poll and composition, and the stage's work on it.
  const auto us = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 (f.frame.compose_done - f.frame_begin) + (o.handed - o.encode_start))
                                                 .count());
  platform::lower_atomic(video_.frame_time_min_us, us);
  platform::raise_atomic(video_.frame_time_max_us, us);
  video_.frame_time_sum_us += us;
  video_.frame_time_samples++;
}

// A new encoder of the running kind with the settings in force, with the pipeline's input, the bit rate
// and frame rate in force and a keyframe asked for. An error text when it could not be built (the old one
// keeps running); a registration failure on the new one ends the run (`fatal_`).
std::expected<void, std::string> VideoPipeline::reopen_encoder() {
  auto reopened = encode::open_encoder_backend(encoder_->kind(), *device_, settings_);
  if (!reopened) return std::unexpected(encode::display_encode_error(reopened.error()));
  if (auto reg = register_targets(**reopened, targets_); !reg) {
    fatal_ = pipeline_result::Failed{std::string(encode_key(reg.error())),
                                     encode::display_encode_error(reg.error()) + " (" + (*reopened)->last_error_detail() + ")"};
    return std::unexpected(encode::display_encode_error(reg.error()));
  }
  encoder_ = std::move(*reopened);
  (void)encoder_->set_bitrate(rates_.encoder_kbps * 1000);
  (void)encoder_->set_frame_rate(rates_.fps, 1);
  video_.keyframe_wanted = true;
  gpu_wait_->encoder_reopened();
  return {};
}

// The stuck or failing encoder gives way to the next back end of the order.
std::optional<PipelineResult> VideoPipeline::fall_back(const encode::EncodeError& error, const std::string& failure) {
  if (auto why = gpu_wait_->encoder_stuck()) log(platform_.set_gpu_priority_for_session(false, *why));
  auto fell = fall_back_to_next_encoder(encoder_, *device_, settings_, targets_, rates_.encoder_kbps * 1000, rates_.fps, failure);
  if (!fell) return pipeline_result::Failed{std::string(encode_key(error)), fell.error()};
  log("vídeo: " + *fell);
  {
    std::lock_guard lock(video_.settings_mutex);
    video_.encoder_kind = encoder_->kind();
  }
  diag_->encoder_delivered();
  video_.keyframe_wanted = true;
  gpu_wait_->encoder_reopened();
  return std::nullopt;
}

void VideoPipeline::publish_tuning() {
  std::lock_guard lock(video_.settings_mutex);
  video_.published_tuning = published_tuning_of(rates_.kbps, rates_.encoder_kbps, rates_.fps, settings_);
}

}  // namespace

PipelineResult run_video_pipeline(const StreamParams& params, const VideoRunContext& ctx, VideoPlatform& platform) {
  VideoPipeline pipeline(params, ctx, platform);
  return pipeline.run();
}

}  // namespace quorblend::host
