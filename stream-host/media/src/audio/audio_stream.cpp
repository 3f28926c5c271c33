/*
 * Sends one session's sound to the client as encrypted or plain Opus audio. The thread body raises
 * its priority, fixes the channel count and frame length, then runs one of two loops, timed
 * silence or loopback capture, until the stop flag is set or something fails. Both loops pass each
 * frame through the same path: test tone, Opus, packetising with parity, sending. Other threads
 * reach it through AudioControl, which holds the stop flag, the client address under its mutex,
 * the tone request and the running counters. The frame length is published there before either
 * loop starts, because tone requests are converted into frames with it.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "platform/text.hpp"
#include "stream_audio/endpoints.hpp"
#include "stream_audio/loopback.hpp"
#include "stream_audio/opus_encoder.hpp"
#include "stream_host/media/audio_stream.hpp"
#include "stream_host/transport/audio_tx.hpp"
#include "stream_host/transport/dual_udp.hpp"
#include "stream_host/transport/media_timing.hpp"
#include "stream_host/transport/send_retry.hpp"
#include "core/stream_priority.hpp"

namespace quorblend::host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Phase advance per sample of a 660 Hz sine at 48 kHz; one cycle takes about 72.7 samples.
constexpr float kTonePhaseStep = 2.0f * std::numbers::pi_v<float> * 660.0f / 48000.0f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

AudioStreamFailure failure_of(const audio::AudioError& e) { return {audio::error_key(e), audio::to_text(e)}; }

// Level relative to 16-bit full scale: 32768 gives 0 dB and 3276.8 gives -20 dB. Zero has no
// logarithm, so silence reads as -120.
double dbfs(double level) { return level > 0.0 ? 20.0 * std::log10(level / 32768.0) : -120.0; }

// Everything one frame goes through after its samples are ready: tone, Opus, RTP, parity, sending.
struct FramePath {
  // Held by reference, so the job must outlive the path.
  const AudioJob& job;
  std::uint32_t channels;
  audio::OpusStreamEncoder encoder;
  AudioPacketiser packetiser;
  MediaSockets sockets;
  std::vector<std::uint8_t> packet;
  // Carried from frame to frame so the sine continues without a click at frame boundaries.
  float tone_phase = 0.0f;

  // Without a peer the frame is still encoded and packetised, so both keep their state moving, but
  // nothing is sent and the counters stay put. The error returned can only come from the encoder;
  // the send result feeds just the byte count. counters[0] rises by one per frame, however many
  // datagrams it made.
  std::expected<void, audio::AudioError> send(std::span<std::int16_t> frame, const std::optional<UdpEndpoint>& peer) {
    apply_stream_test_tone(*job.control, frame, channels, tone_phase);
    if (auto n = audio::encode_opus_frame(encoder, frame, packet); !n) return std::unexpected(n.error());
    const auto datagrams = packetise_audio_frame(packetiser, packet);
    if (peer) {
      std::vector<ConstByteSpan> views(datagrams.begin(), datagrams.end());
      const SendTotals totals = send_datagrams_with_retry(sockets, *peer, views);
      job.control->counters[0].fetch_add(1);
      job.control->counters[1].fetch_add(totals.bytes_sent);
    }
    return {};
  }
};

// An encoder failure keeps its own key and text, while a packetiser failure is reported as the
// general system error.
std::expected<FramePath, AudioStreamFailure> open_frame_path(const AudioJob& job, std::uint32_t channels,
                                                             std::uint32_t packet_ms) {
  const StreamParams& p = job.params;
  auto encoder = audio::open_opus_encoder(channels, packet_ms, audio_stream_bitrate(channels, p.high_quality_audio));
  if (!encoder) return std::unexpected(failure_of(encoder.error()));
  std::optional<AudioEncryption> encryption;
  if (p.audio_encrypted()) encryption = AudioEncryption{p.media_key, p.key_id};
  auto packetiser = new_audio_packetiser(packet_ms, encryption);
  if (!packetiser) return std::unexpected(AudioStreamFailure{"audio.error.system", "audio.error.system (0x00000000)"});
  // Initialised by position, so the order here must follow the field order of FramePath.
  FramePath path{job, channels, std::move(*encoder), std::move(*packetiser), media_sockets_of(job.socket), {}, 0.0f};
  path.packet.reserve(1500);
  return path;
}

// Empty while no client address is known; the frame then goes through the path unsent.
std::optional<UdpEndpoint> copy_peer(AudioControl& handle) {
  std::lock_guard lock(handle.address_mutex);
  return handle.client_address;
}

void sleep_for_with(WaitTimer* timer, Clock::duration d) { sleep_then_spin_until(timer, Clock::now() + d); }

// Keeps the stream alive with zero frames at the frame rate when no sound is to be captured; a
// test tone can still be heard, since it is mixed in by the send path.
std::expected<void, AudioStreamFailure> run_silence(const AudioJob& job, std::uint32_t channels,
                                                    std::uint32_t packet_ms) {
  auto path = open_frame_path(job, channels, packet_ms);
  if (!path) return std::unexpected(path.error());
  auto timer = create_wait_timer();
  const Clock::duration period = std::chrono::milliseconds(packet_ms);
  // 48 samples per millisecond and channel: stereo at 5 ms is 480 values.
  std::vector<std::int16_t> frame(static_cast<std::size_t>(channels) * packet_ms * 48, 0);
  Clock::time_point deadline = Clock::now();
  for (;;) {
    if (job.control->stop) return {};
    const auto now = Clock::now();
    // After the wait the loop starts over, so a stop that came in meanwhile is seen before another
    // frame goes out.
    if (now < deadline) {
      sleep_then_spin_until(timer ? &*timer : nullptr, deadline);
      continue;
    }
    // The test tone writes into this same buffer, so it has to be cleared for each frame.
    std::fill(frame.begin(), frame.end(), 0);
    // The address is copied and the lock let go before sending, so the session never waits on a send.
    if (auto sent = path->send(frame, copy_peer(*job.control)); !sent) return std::unexpected(failure_of(sent.error()));
    job.control->counters[2].fetch_add(1);
    // Counted from the previous deadline and not from the clock, so small delays do not add up
    // into drift.
    deadline += period;
    // Limits the catch-up after a stall to four periods. At 5 ms, a 100 ms stall moves the
    // deadline to 20 ms ago, so about five frames go out back to back instead of some twenty.
    if (Clock::now() - deadline > 4 * period) deadline = Clock::now() - 4 * period;
  }
}

// Figures of one reporting interval of the capture loop; reset rebuilds the whole record, so a new
// field needs a default value.
struct IntervalStats {
  Clock::time_point start;
  std::uint32_t peak = 0;
  double sum_squares = 0;
  std::uint64_t counted = 0;
  double longest_delivery_ms = 0;
  double deepest_queue_ms = 0;
  std::uint64_t cycles_with_sound = 0;
  std::uint64_t fillers = 0;
  void reset(Clock::time_point now) { *this = IntervalStats{now}; }
};

// The start-up report of a capture; gives whether the endpoint's volume was forced and what to put back.
std::optional<float> startup_report(const AudioJob& job, audio::LoopbackCapture& capture, std::uint32_t channels,
                                    std::uint32_t packet_ms) {
  // If the listing fails the list is empty, and the report falls back to the configured endpoint
  // text or the generic default name.
  const auto listed = audio::list_audio_endpoints(audio::Direction::Render);
  const std::vector<audio::AudioEndpoint> endpoints = listed ? *listed : std::vector<audio::AudioEndpoint>{};
  std::string name;
  if (job.capture_endpoint && !job.capture_endpoint->empty()) {
    name = *job.capture_endpoint;
    for (const auto& e : endpoints) {
      if (e.id == *job.capture_endpoint) {
        name = e.name;
        break;
      }
    }
  } else {
    name = "la de por omisión";
    for (const auto& e : endpoints) {
      if (e.is_default) {
        name = e.name + " (la de por omisión)";
        break;
      }
    }
  }
  // Compared in ASCII lower case and as a substring, since the display name can carry more text
  // around the known sink name.
  const std::string lower = platform::ascii_lower(name);
  const bool virtual_sink = std::any_of(std::begin(kVirtualSinkNames), std::end(kVirtualSinkNames), [&](std::string_view w) {
    return lower.find(platform::ascii_lower(w)) != std::string::npos;
  });
  std::optional<float> forced;
  std::string sink_note;
  // The value kept is the volume from before, as a fraction (0.35 is logged as 35 %). It stays
  // empty unless the volume was really forced, and the caller restores it only when it is set.
  if (virtual_sink) {
    forced = audio::force_full_endpoint_volume(capture);
    if (forced) {
      sink_note = " · es un sink virtual: se captura a volumen completo (estaba al " + fixed(100.0 * *forced, 0) + " %)";
    }
  }
  // A gain of 4 is about 12 dB of attenuation being made up for; a gain of 10 is logged as -20 dB.
  if (!forced && capture.gain() > 4.0f) {
    send_log(job.events, "sonido: OJO — «" + name + "» tiene el volumen de Windows muy bajo (" +
                             fixed(-20.0 * std::log10(capture.gain()), 0) + " dB), y es lo que se captura. Se compensa ×" +
                             fixed(capture.gain(), 0) +
                             ", pero eso amplifica también el ruido: el sonido llegará flojo y sucio. Súbele el volumen en "
                             "Windows (no en el programa de sonido), o enciende «silenciar el PC al jugar» para capturar el "
                             "dispositivo virtual a nivel completo");
  }
  send_log(job.events, "sonido: se captura «" + name + "» · " + std::to_string(channels) + " canal(es) · trama " +
                           std::to_string(packet_ms) + " ms" + sink_note +
                           (capture.has_downmix() ? " · " + capture.mix_description() : std::string()));
  std::uint32_t mounted = 0;
  if (const auto again = audio::list_audio_endpoints(audio::Direction::Render)) {
    for (const auto& e : *again) {
      // The condition before the question mark is the whole "an endpoint is configured" test:
      // match by id then, otherwise by the default flag.
      if (job.capture_endpoint && !job.capture_endpoint->empty() ? e.id == *job.capture_endpoint : e.is_default) {
        mounted = e.channels;
        break;
      }
    }
  }
  // Zero means the endpoint was not found or the listing failed, so nothing is claimed. A request
  // for 6 channels on an endpoint with 2 gives the warning.
  if (mounted != 0 && mounted < channels) {
    const std::string c = std::to_string(channels);
    send_log(job.events, "sonido: OJO — el aparato pidió " + c + " canales, pero «" + name + "» está montado con " +
                             std::to_string(mounted) + ". Windows rellena los que faltan copiando, así que llegarán " + c +
                             " canales sin envolvente de verdad. Para que lo haya, esa salida tiene que estar configurada "
                             "en 5.1 o 7.1 en el panel de sonido de Windows, o hay que elegir otra que lo esté");
  }
  return forced;
}

// Each pass waits half a frame, drains the device into a queue, trims the queue, sends the whole
// frames in it and fills long gaps with silence. Frames leave as the device delivers them, not on
// a timer.
std::expected<void, AudioStreamFailure> run_capture(const AudioJob& job, std::uint32_t channels,
                                                    std::uint32_t packet_ms) {
  const std::optional<std::string_view> endpoint =
      job.capture_endpoint ? std::optional<std::string_view>(*job.capture_endpoint) : std::nullopt;
  auto capture = audio::open_loopback_capture(endpoint, channels);
  if (!capture) return std::unexpected(failure_of(capture.error()));
  auto path = open_frame_path(job, channels, packet_ms);
  if (!path) return std::unexpected(path.error());  // the capture closes with its record

  const std::size_t frame_samples = static_cast<std::size_t>(channels) * packet_ms * 48;
  // The queue may hold 40 ms, in whole frames and at least one: 8 frames at 5 ms, which is 3840
  // values in stereo, or 2 frames at 20 ms.
  const std::size_t limit = frame_samples * std::max<std::uint32_t>(40 / packet_ms, 1);
  std::vector<std::int16_t> queue;
  queue.reserve(2 * limit);
  std::vector<std::int16_t> frame(frame_samples);
  const Clock::duration period = std::chrono::milliseconds(packet_ms);
  auto timer = create_wait_timer();
  WaitTimer* t = timer ? &*timer : nullptr;
  Clock::time_point last_sent = Clock::now();
  IntervalStats stats;
  stats.reset(last_sent);

  const std::optional<float> forced = startup_report(job, *capture, channels, packet_ms);
  // Every return below goes through this, so a forced volume is put back. The volume is restored
  // first, while the capture is still open.
  auto finish = [&](std::expected<void, AudioStreamFailure> result) {
    if (forced) audio::restore_endpoint_volume(*capture, *forced);
    audio::close_loopback_capture(*capture);
    return result;
  };

  for (;;) {
    if (job.control->stop) return finish({});
    sleep_for_with(t, period / 2);
    const std::size_t before = queue.size();
    if (Clock::now() - capture->gain_refresh_time() >= 250ms) audio::refresh_capture_gain(*capture);
    const auto drained = audio::drain_loopback_capture(*capture, queue);
    if (!drained) {
      // Only an invalidated device is worth retrying; other errors end the stream.
      if (drained.error() != audio::kDeviceInvalidatedHr) {
        return finish(std::unexpected(failure_of(audio::AudioError{audio::AudioErrorKind::System, drained.error()})));
      }
      // The output went away (unplugged, or its format changed): keep the stream and its numbering, and
      // try again each cycle until it is back.
      std::this_thread::sleep_for(200ms);
      // The old capture is closed only once a new one is open. If opening fails it stays in place,
      // and the next pass tries again.
      if (auto reopened = audio::open_loopback_capture(endpoint, channels)) {
        audio::close_loopback_capture(*capture);
        *capture = std::move(*reopened);
      }
      continue;
    }
    const auto to_ms = [&](std::size_t samples) { return static_cast<double>(samples) / channels * 1000.0 / 48000.0; };
    // The inner minimum keeps the unsigned difference from wrapping should the queue have shrunk.
    stats.longest_delivery_ms = std::max(stats.longest_delivery_ms, to_ms(queue.size() - std::min(before, queue.size())));
    stats.deepest_queue_ms = std::max(stats.deepest_queue_ms, to_ms(queue.size()));
    // The oldest samples go, so the delay stays bounded and the newest sound is kept: with 4320
    // queued and a limit of 3840, the first 480 are dropped. The counter is in samples over all
    // channels.
    if (queue.size() > limit) {
      const std::size_t dropped = queue.size() - limit;
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(dropped));
      job.control->counters[3].fetch_add(dropped);
    }
    const std::optional<UdpEndpoint> peer = copy_peer(*job.control);
    std::size_t taken = 0;
    // Frames are read by offset and removed in one erase afterwards; a remainder shorter than a
    // frame waits for the next delivery.
    while (queue.size() - taken >= frame_samples) {
      std::copy_n(queue.begin() + static_cast<std::ptrdiff_t>(taken), frame_samples, frame.begin());
      taken += frame_samples;
      // Measured before sending, because the test tone may overwrite the frame; the figures
      // describe the captured sound.
      for (const std::int16_t s : frame) {
        const std::uint32_t a = s == -32768 ? 32768u : static_cast<std::uint32_t>(std::abs(s));
        stats.peak = std::max(stats.peak, a);
        stats.sum_squares += static_cast<double>(s) * s;
      }
      stats.counted += frame_samples;
      if (auto sent = path->send(frame, peer); !sent) return finish(std::unexpected(failure_of(sent.error())));
      last_sent = Clock::now();
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
    int fillers = 0;
    // Silence starts once nothing has been sent for three periods. last_sent moves on by one
    // period per filler, not to the present, so at 5 ms the first comes after 15 ms and then one
    // every 5 ms. At most four per pass, so a long gap is made up over several passes.
    while (fillers < 4 && Clock::now() - last_sent >= 3 * period) {
      std::fill(frame.begin(), frame.end(), 0);
      if (auto sent = path->send(frame, peer); !sent) return finish(std::unexpected(failure_of(sent.error())));
      job.control->counters[2].fetch_add(1);
      last_sent += period;
      ++fillers;
      ++stats.fillers;
    }
    // Counts passes without fillers, including those where no whole frame was ready yet.
    if (fillers == 0) ++stats.cycles_with_sound;
    const auto now = Clock::now();
    if (now - stats.start >= 3s) {
      // Fillers are not counted as samples, so an interval of nothing but fillers has zero here
      // and must not divide.
      const double rms = stats.counted ? std::sqrt(stats.sum_squares / static_cast<double>(stats.counted)) : 0.0;
      // The PC's own delay is given as the sum of the two maxima, an upper bound since they need
      // not coincide. Dropped samples and blocks without parity are running totals, not interval
      // figures.
      send_log(job.events,
               "sonido: pico " + fixed(dbfs(stats.peak), 1) + " dBFS · medio " + fixed(dbfs(rms), 1) +
                   " dBFS · compensación del volumen del PC ×" + fixed(capture->gain(), 2) +
                   " · lo que entrega el sistema de una vez: máx " + fixed(stats.longest_delivery_ms, 1) +
                   " ms · esperando en cola: máx " + fixed(stats.deepest_queue_ms, 1) + " ms · retraso propio del PC ≤ " +
                   fixed(stats.longest_delivery_ms + stats.deepest_queue_ms, 1) + " ms · " +
                   std::to_string(stats.cycles_with_sound) + " vueltas con sonido, " + std::to_string(stats.fillers) +
                   " rellenos de silencio, " + std::to_string(job.control->counters[3].load()) + " muestras tiradas, " +
                   std::to_string(path->packetiser.blocks_without_parity()) + " bloques sin paridad");
      stats.reset(now);
    }
  }
}

}  // namespace

// Any other count, such as 3, becomes stereo.
std::uint32_t audio_stream_channels(std::uint32_t c) { return c == 1 || c == 2 || c == 6 || c == 8 ? c : 2; }

std::uint32_t audio_stream_packet_ms(std::uint32_t ms) { return ms == 5 || ms == 10 || ms == 20 ? ms : 5; }

// Paid per channel pair, rounded up, with mono costing a full pair: 6 channels are 3 pairs, so
// 288000 bit/s, or 1536000 in high quality.
std::uint32_t audio_stream_bitrate(std::uint32_t channels, bool high_quality) {
  const std::uint32_t pairs = (std::max<std::uint32_t>(channels, 2) + 1) / 2;
  return pairs * (high_quality ? 512000u : 96000u);
}

// A nonzero tone_frames_left is what makes the tone play, so it is cleared first and set last,
// after channel and length are in place.
void request_stream_test_tone(AudioControl& handle, std::uint32_t channel, std::uint32_t ms) {
  // Zero until the audio thread has published its frame length; 5 ms is assumed then, which also
  // avoids dividing by zero.
  const std::uint32_t packet_ms = handle.packet_ms ? handle.packet_ms.load() : 5;
  // A 1000 ms tone at 5 ms is 200 frames; a 50 ms request is lengthened to 120 ms, 24 frames.
  const std::uint32_t frames = std::clamp<std::uint32_t>(ms, 120, 4000) / packet_ms;
  handle.tone_frames_left = 0;
  handle.tone_channel = channel;
  handle.tone_frames_total = frames;
  handle.tone_frames_left = frames;
}

// While a tone runs it replaces the whole frame: silence everywhere, a sine on one channel, which
// is numbered from 1. Called for every frame, as the countdown is in frames.
void apply_stream_test_tone(AudioControl& h, std::span<std::int16_t> frame, std::uint32_t channels, float& phase) {
  const std::uint32_t left = h.tone_frames_left;
  if (left == 0) {
    h.tone_channel = 0;
    phase = 0.0f;
    return;
  }
  const std::uint32_t channel = h.tone_channel;
  // No such channel in this stream: the frame passes through unchanged.
  if (channel == 0 || channel > channels) return;
  const std::uint32_t total = std::max<std::uint32_t>(h.tone_frames_total, 1);
  // The fade lasts a tenth of the tone at each end, at least one frame: 20 of 200 frames, 1 of 6.
  const std::uint32_t fade = total / 10 < 2 ? 1 : total / 10;
  // The smaller of the fade-in and fade-out factors, constant within a frame. With 200 frames the
  // first is silent, 190 left gives 0.11, the middle 0.22, and 10 left 0.11 again. Limiting left
  // to total keeps the unsigned subtraction from wrapping.
  const float amplitude =
      0.22f * std::min(std::min(static_cast<float>(total - std::min(left, total)) / static_cast<float>(fade), 1.0f),
                       std::min(static_cast<float>(left) / static_cast<float>(fade), 1.0f));
  std::fill(frame.begin(), frame.end(), 0);
  // Samples are interleaved, so stepping by the channel count stays on one channel.
  for (std::size_t i = channel - 1; i < frame.size(); i += channels) {
    const float v = std::clamp(std::sin(phase) * amplitude * 32767.0f, -32768.0f, 32767.0f);
    frame[i] = static_cast<std::int16_t>(v);
    phase += kTonePhaseStep;
    if (phase > kTwoPi) phase -= kTwoPi;
  }
  // The page may have replaced the request meanwhile: only count down what is still there.
  std::uint32_t expected = left;
  // A failed exchange reloads expected with the current count, so a new request loses one frame
  // and not its value; a count already cleared ends the loop.
  while (expected > 0 && !h.tone_frames_left.compare_exchange_weak(expected, expected - 1)) {
  }
}

std::expected<void, AudioStreamFailure> run_audio_stream(const AudioJob& job) {
  const std::uint32_t channels = audio_stream_channels(job.params.audio_channels);
  const std::uint32_t packet_ms = audio_stream_packet_ms(job.params.audio_packet_ms);
  job.control->packet_ms = packet_ms;
  if (!job.stream_audio) return run_silence(job, channels, packet_ms);
  return run_capture(job, channels, packet_ms);
}

// Exceptions are turned into a failure here, since one leaving a thread's body would end the
// process.
void run_audio_thread(AudioJob job) {
  if (std::string line = raise_stream_thread_priority(StreamKind::Audio); !line.empty()) send_log(job.events, std::move(line));
  std::optional<AudioStreamFailure> failure;
  try {
    if (auto r = run_audio_stream(job); !r) failure = std::move(r.error());
  } catch (const std::exception& e) {
    failure = AudioStreamFailure{"audio.error.system", std::string("panic: ") + e.what()};
  } catch (...) {
    failure = AudioStreamFailure{"audio.error.system", "panic: ?"};
  }
  if (failure) {
    // Set before the event is sent, so whoever handles the error already finds the flag.
    job.control->failed.exchange(true);
    job.events.send(session_event::Error{failure->key, failure->detail});
  }
  // Reached after success and failure alike, and last, because the error above still needs the
  // sender.
  release_sender(job.events);
}

}  // namespace quorblend::host
