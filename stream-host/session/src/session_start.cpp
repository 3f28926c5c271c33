/*
 * Brings a streaming session up: start_session ends the media threads of an earlier start,
 * completes the negotiated parameters from configuration and launch data, announces the stream,
 * then launches audio and video. On the way, sound is routed to the endpoint that will be
 * captured, which may mean moving the Windows default output to a virtual sink. A record on disk
 * and a guard in the session state remember the previous output so it can be given back. The
 * control blocks in that state are shared with the threads, and stop_media_threads ends them
 * through those blocks.
 */
#include <algorithm>
#include <fstream>

#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "stream_audio/endpoints.hpp"
#include "core/net_address.hpp"
#include "stream_host/media/audio_stream.hpp"
#include "stream_host/session/session_state.hpp"

namespace quorblend::host {

namespace {


std::string_view yes_no(bool b) { return b ? "sí" : "no"; }

// Names are matched as lower-case substrings, and the patterns form the outer loop, so an endpoint
// matching an earlier pattern wins over one that comes first in the device list. No match and a
// failed listing both give nullopt.
std::optional<AudioEndpoint> find_virtual_sink(AudioService& audio) {
  const auto list = audio.list_render_endpoints();
  if (!list) return std::nullopt;
  for (auto pattern : kVirtualSinkNames) {
    const std::string p = platform::ascii_lower(pattern);
    for (const auto& e : *list) {
      if (platform::ascii_lower(e.name).find(p) != std::string::npos) return e;
    }
  }
  return std::nullopt;
}

// The record must be on the disk before the output moves: it is what gives the sound back after a crash.
bool write_audio_default_record(const std::filesystem::path& path, const std::string& sink, const std::string& prev) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "sink=" << sink << "\n" << "prev=" << prev << "\n";
  // Buffered bytes are pushed out before the stream state is tested; left to the destructor, a
  // write error would go unnoticed and the caller would move the output without a usable record.
  out.flush();
  return static_cast<bool>(out);
}

std::uint32_t channels_of(AudioService& audio, const std::string& id) {
  const auto list = audio.list_render_endpoints();
  if (!list) return 0;
  for (const auto& e : *list) {
    if (e.id == id) return e.channels;
  }
  return 0;
}

template <class Body>
std::thread start_named_thread(std::string name, Body body) {
  // Name and priority are set from inside the new thread because both calls act on the current
  // thread. The closure owns the name and the body, and it is mutable so the body can move its job
  // out.
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    platform::set_current_thread_name(name);
    platform::raise_current_thread_priority();
    body();
  });
}

}  // namespace

std::filesystem::path audio_record_path(const HostConfig& config) {
  return config.paired_path.parent_path() / "audio-default.txt";
}

// Returns the endpoint to capture and the state word for the PC's own sound. Three early returns
// leave the output untouched: sound streaming switched off, a PC that may keep playing and has
// enough channels, and no virtual sink to divert to.
AudioRouting route_session_audio(SessionState& s, const SessionEventSender& events, AudioService& audio,
                                 const HostConfig& config, std::uint32_t wanted,
                                 const std::filesystem::path& record_path) {
  if (!config.stream_audio) {
    send_log(events, "audio: «Transmitir el sonido» está apagado en este PC: el aparato recibe silencio y el PC suena "
                     "como siempre");
    return {std::nullopt, "playing"};
  }
  std::uint32_t current = 0;
  if (const auto list = audio.list_render_endpoints()) {
    for (const auto& e : *list) {
      // A configured device is looked up by id, otherwise the default output counts. A configured
      // id missing from the list leaves current at 0, which sends a request for three or more
      // channels towards the virtual sink.
      if (config.audio_device ? e.id == *config.audio_device : e.is_default) {
        current = e.channels;
        break;
      }
    }
  }
  // Six wanted on a two-channel output gives true, six on an eight-channel one false. Mono and
  // stereo stay false even when current is 0, so a failed listing does not by itself divert the
  // sound.
  const bool surround = wanted >= 3 && current < wanted;
  const bool keep_playing = s.launch.local_audio_play_mode;
  if (keep_playing && !surround) return {config.audio_device, "playing"};
  const std::string w = std::to_string(wanted), c = std::to_string(current);
  if (surround && keep_playing) {
    send_log(events, "audio: el aparato pide " + w + " canales y la salida del PC solo tiene " + c +
                         " montados; se pasa el sonido por un dispositivo virtual montado en " + w +
                         " canales para que el envolvente sea de verdad — el PC queda en silencio mientras dura la "
                         "sesión");
  }
  const auto sink = find_virtual_sink(audio);
  if (!sink) {
    if (surround) {
      send_log(events, "audio: el aparato pide " + w + " canales, la salida del PC solo tiene " + c +
                           " y no hay ningún dispositivo de sonido virtual (p. ej. «Steam Streaming Speakers») donde "
                           "montar un envolvente de verdad; llegarán " + w + " canales rellenados a partir de " + c);
    } else {
      send_log(events, "audio: el móvil pidió silenciar el PC, pero no hay ningún dispositivo de sonido virtual "
                       "instalado donde mandarlo; el sonido sigue saliendo por los altavoces");
    }
    return {config.audio_device, "no_device"};
  }
  if (wanted > 2) {
    std::optional<std::string> error;
    bool mounted = false;
    // 16 bits is tried before 24, and the first accepted depth ends the loop. After two refusals
    // error holds the reason for the 24-bit one, so dereferencing it in the message is valid.
    for (std::uint32_t bits : {16u, 24u}) {
      error = audio.set_device_format(sink->id, wanted, bits);
      if (!error) {
        mounted = true;
        break;
      }
    }
    if (!mounted) {
      send_log(events, "audio: OJO — no se pudo montar «" + sink->name + "» en " + w + " canales (" + *error +
                           "); se sigue con el formato que tenga");
    } else if (const auto got = channels_of(audio, sink->id); got == wanted) {
      // Success is logged after the channel count has been read back from a fresh listing, because
      // an accepted format call does not prove that the layout is in place.
      send_log(events, "audio: «" + sink->name + "» montado en " + w + " canales (48 kHz) para esta sesión");
    } else {
      send_log(events, "audio: OJO — se pidió montar «" + sink->name + "» en " + w + " canales y Windows dice que tiene " +
                           std::to_string(got) + "; el envolvente puede llegar rellenado");
    }
  }
  auto replace_guard = [&](AudioRedirectGuard guard) {
    // The older guard's redirection is still wanted; the new one gives the output back at the end.
    if (s.audio_guard) s.audio_guard->hand_over();
    s.audio_guard.reset();
    s.audio_guard.emplace(std::move(guard));
  };
  // When the sink is already the default, the current default cannot serve as the output to give
  // back. The earlier output comes from the record instead, provided that record names this same
  // sink; otherwise no guard is created here.
  if (sink->is_default) {
    const auto record = audio::read_audio_default_record(record_path);
    if (record && record->sink == sink->id) {
      replace_guard(AudioRedirectGuard(&audio, record->prev, record_path));
      send_log(events, "audio: el sink virtual «" + sink->name +
                           "» venía puesto de una sesión anterior; esta se encarga de devolver tu salida al terminar");
    }
  } else {
    std::optional<std::string> previous;
    if (const auto list = audio.list_render_endpoints()) {
      for (const auto& e : *list) {
        if (e.is_default) previous = e.id;
      }
    }
    if (previous) {
      if (!write_audio_default_record(record_path, sink->id, *previous)) {
        std::error_code ec;
        std::filesystem::remove(record_path, ec);
        send_log(events, "audio: no se pudo escribir «audio-default.txt»; la salida del PC no se cambia (sin él no "
                         "se podría devolver tras un cierre inesperado)");
      } else if (const auto failed = audio.set_default_endpoint(sink->id)) {
        // The record was written ahead of the switch, so a refused switch has to take it back;
        // left behind, it would describe a move that did not happen.
        std::error_code ec;
        std::filesystem::remove(record_path, ec);
        events.send(session_event::Error{failed->first, "virtual sink: " + failed->second});
      } else {
        replace_guard(AudioRedirectGuard(&audio, *previous, record_path));
        send_log(events, "audio: el PC queda en silencio — su salida pasa a «" + sink->name +
                             "» y de ahí va al móvil (se restaura al terminar). Lo que ya estuviera sonando puede seguir "
                             "en la salida anterior hasta que se reinicie");
        if (config.audio_device) {
          send_log(events, "audio: se captura del dispositivo al que se mandó el sonido, no del que elegiste en «De "
                           "dónde sale el sonido»: es donde suena ahora");
        }
      }
    }
  }
  return {sink->id, "muted"};
}

// A restart depends on these joins: assigning to a std::thread that is still joinable terminates
// the process. Audio is told to stop before the wait for video begins, so both wind down together.
void stop_media_threads(SessionState& s) {
  if (s.audio_thread.joinable() && s.audio) s.audio->stop = true;
  if (s.video_thread.joinable()) {
    if (s.video) s.video->stop = true;
    s.video_thread.join();
  }
  if (s.audio_thread.joinable()) s.audio_thread.join();
}

// Can run again on the same state when the client repeats its announcement. The order matters:
// caps and colour depth are settled before StreamStarted reports them, and the control blocks are
// filled before the threads that share them begin.
void start_session(SessionState& s, StreamParams params, SessionContext& ctx) {
  SessionHost& host = *ctx.services.host;
  const HostConfig& cfg = host.config();
  const SessionEventSender& events = ctx.events;
  stop_media_threads(s);
  StreamParams p = std::move(params);

  if (s.display_result && s.display_result->display) {
    p.capture_display = *s.display_result->display;
  } else if (s.requested_display) {
    p.capture_display = *s.requested_display;
  } else {
    p.capture_display = cfg.capture_display;
  }
  p.encoder_tuning = s.tuning_request ? merge_tuning(cfg.encoder, *s.tuning_request) : cfg.encoder;
  p.nv_realtime_hags = cfg.nv_realtime_hags;
  p.gpu = cfg.gpu;
  p.nv_split = cfg.nv_split;
  p.media_key = s.launch.rikey;
  p.key_id = s.launch.rikeyid;

  // A relayed launch counts as outside whatever its address; with neither relay nor known address
  // it counts as local. The flag changes the wording of the log line, not the encryption itself.
  const bool outside = s.launch.relayed || (s.launch.client_ip && !is_local_network_address(*s.launch.client_ip));
  std::string suffix;
  if (outside) {
    suffix = cfg.encryption_mandatory_outside
                 ? "; llega desde fuera de casa: se le pidió cifrarlo todo (cifrado obligatorio)"
                 : "; llega desde fuera de casa: cifra lo que el aparato admita";
  }
  send_log(events, "cifrado: control " + std::string(yes_no(p.encryption_enabled & kEncryptControl)) + " · vídeo " +
                       std::string(yes_no(p.video_encrypted())) + " · audio " + std::string(yes_no(p.audio_encrypted())) +
                       " (lo que pidió el aparato)" + suffix);

  p.input_allow = s.input.effective;
  if (cfg.max_bitrate_kbps != 0 && p.bitrate_kbps > cfg.max_bitrate_kbps) {
    send_log(events, "tasa: el móvil pidió " + std::to_string(p.bitrate_kbps) + " kb/s y el tope de este PC es " +
                         std::to_string(cfg.max_bitrate_kbps) + "; se aplica el tope");
    p.bitrate_kbps = cfg.max_bitrate_kbps;
  }
  std::optional<std::string> no_hdr;
  if (cfg.ten_bit_encoder) {
    // Codec 1 gets 10 bits whenever the encoder can produce them, codec 2 follows its own setting,
    // other codecs get none. ten_bit can be set without an HDR request, while no_hdr needs one
    // that cannot be met.
    p.ten_bit = p.codec == 1 ? true : p.codec == 2 ? cfg.av1_ten_bit : false;
    if (p.hdr && !p.ten_bit) no_hdr = "el códec pedido no tiene 10 bits en este PC";
  } else {
    p.ten_bit = false;
    if (p.hdr) no_hdr = "el codificador de este PC no produce 10 bits";
  }
  if (no_hdr) {
    send_log(events, "el móvil pidió HDR y no se puede servir (" + *no_hdr +
                         "): va imagen normal en 8 bits. Si la ves lavada, es esto y no tu pantalla");
  }
  p.video_encoder = cfg.video_encoder ? static_cast<std::uint8_t>(*cfg.video_encoder) : 255;
  if (cfg.max_packet_size != 0 && p.packet_size > cfg.max_packet_size) {
    send_log(events, "paquete: el móvil pidió " + std::to_string(p.packet_size) + " B y el tope de este PC es " +
                         std::to_string(cfg.max_packet_size) + "; se aplica el tope");
    p.packet_size = cfg.max_packet_size;
  }

  s.telemetry = p.telemetry;
  s.extension = !p.extensions.empty();
  s.control_encrypted = (p.encryption_enabled & kEncryptControl) != 0;
  // One cipher per launch key: a repeated ANNOUNCE keeps its send sequence and replay window, so no
  // nonce is ever used twice under the same key. Once sealed, plain control packets are refused.
  if (!s.cipher || s.cipher->key != s.launch.rikey) s.cipher = make_control_cipher(s.launch.rikey);
  s.cipher->require_encryption = true;

  events.send(session_event::StreamStarted{static_cast<VideoCodec>(p.codec), static_cast<std::uint8_t>(s.control_encrypted),
                                           p.width, p.height, p.fps, p.bitrate_kbps, audio_stream_channels(p.audio_channels)});

  auto video = std::make_shared<VideoControl>();
  video->request_clock = ctx.services.clock;
  video->requested_bitrate_kbps = video->bitrate_kbps = p.bitrate_kbps;
  video->requested_fps = video->fps = p.fps;
  if (s.video_peer) video->client_address = s.video_peer;
  s.media_start = ctx.services.clock->now();
  s.hdr_notified = s.video_ready_reported = s.first_frame_reported = false;

  std::shared_ptr<AudioControl> audio;
  const std::uint32_t ch = p.audio_channels;
  if (ch != 1 && ch != 2 && ch != 6 && ch != 8) {
    // An unsupported layout costs the session its sound but not its picture: no audio control or
    // thread is made, and video still starts below.
    events.send(session_event::Error{"audio.error.unsupportedChannels", std::to_string(ch) + " channels requested"});
  } else {
    audio = std::make_shared<AudioControl>();
    if (s.audio_peer) audio->client_address = s.audio_peer;
    AudioRouting routing{cfg.audio_device, "playing"};
    if (ctx.services.audio) {
      routing = route_session_audio(s, events, *ctx.services.audio, cfg, ch, audio_record_path(cfg));
    }
    s.host_audio_state = routing.state;
    events.send(session_event::HostAudio{routing.state});
    static const std::vector<std::uint32_t> kMaps[] = {{0}, {0, 1}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6, 7}};
    // The row picks matching entries from the tables. Streams plus coupled streams equal the
    // channel count, since a coupled Opus stream carries two channels: 6 is 4 + 2 and 8 is 5 + 3.
    // The check above guarantees that the last branch means 8.
    const std::size_t row = ch == 1 ? 0 : ch == 2 ? 1 : ch == 6 ? 2 : 3;
    const std::uint32_t streams[] = {1, 1, 4, 5}, coupled[] = {0, 1, 2, 3};
    std::string mapping;
    for (auto m : kMaps[row]) mapping += std::to_string(m);
    send_log(events, "audio: " + std::to_string(ch) + " canales pedidos · se captura de «" +
                         routing.capture_endpoint.value_or("la salida por defecto de Windows") + "» · Opus " +
                         std::to_string(streams[row]) + " flujos " + std::to_string(coupled[row]) + " acoplados · mapeo " +
                         mapping);
    if (ctx.services.media.run_audio_thread) {
      // The audio job takes a copy of p because the video job further down moves it away.
      AudioJob job{p, routing.capture_endpoint, events, ctx.audio_socket, audio, cfg.stream_audio};
      try {
        s.audio_thread = start_named_thread("quorblend-audio", [body = ctx.services.media.run_audio_thread,
                                                                 job = std::move(job)]() mutable { body(std::move(job)); });
      } catch (const std::system_error& e) {
        events.send(session_event::Error{"host.error.thread", std::string("hilo de audio (") + e.what() + ")"});
        throw;
      }
    }
    s.audio = audio;
  }
  // Stored before the thread starts, so stop_media_threads can reach the stop flag, and stored
  // even when there is no video thread to run.
  s.video = video;
  if (ctx.services.media.run_video_thread) {
    VideoJob job{std::move(p), events, video, ctx.video_socket};
    try {
      s.video_thread = start_named_thread("quorblend-video", [body = ctx.services.media.run_video_thread,
                                                               job = std::move(job)]() mutable { body(std::move(job)); });
    } catch (const std::system_error& e) {
      events.send(session_event::Error{"host.error.thread", std::string("hilo de vídeo (") + e.what() + ")"});
      throw;
    }
  }
  // stop_media_threads left no joinable audio thread, so joinable here means this call started
  // one. The channel count comes from ch, copied out before p was moved into the video job.
  if (s.audio_thread.joinable()) {
    host.set_session_audio(s.audio, audio_stream_channels(ch));
  } else {
    host.set_session_audio(nullptr, 0);
  }
}

}  // namespace quorblend::host
