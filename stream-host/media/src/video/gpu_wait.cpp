/*
 * Watches how long frames take and decides when to raise the GPU class, when to leave real time
 * and when to lower the encoder preset. frame_encoded collects figures per frame and window_end
 * judges and clears them, so the caller must invoke it once per window. The decisions are returned
 * as reasons or values; applying them is left to the caller.
 */
#include "stream_host/media/gpu_wait.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace quorblend::host {

namespace {

std::string fixed1(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

std::optional<std::string> GpuWaitWatch::frame_encoded(std::uint64_t encode_us, double pacing_period_us) {
  // Saturates instead of wrapping, so an enormous time cannot pass for a short one.
  const auto e = static_cast<std::uint32_t>(std::min<std::uint64_t>(encode_us, std::numeric_limits<std::uint32_t>::max()));
  ++window_frames_;
  window_worst_us_ = std::max(window_worst_us_, e);
  // At 60 fps the period is about 16,667 µs, so a frame above 12,500 µs counts as slow.
  if (static_cast<double>(e) > 0.75 * pacing_period_us) ++window_slow_frames_;
  // A frame of 250 ms or more ends real time, and realtime_given_up_ keeps window_end from raising
  // it again.
  if (e >= 250000 && realtime_gpu_) {
    realtime_gpu_ = false;
    realtime_given_up_ = true;
    return "un fotograma tardó " + std::to_string(e / 1000) + " ms en «tiempo real»";
  }
  return std::nullopt;
}

std::optional<std::string> GpuWaitWatch::encoder_stuck() {
  if (!realtime_gpu_) return std::nullopt;
  realtime_given_up_ = true;
  return std::string("el codificador se atascó en «tiempo real»");
}

GpuWaitWatch::WindowEnd GpuWaitWatch::window_end(std::uint32_t requested_fps, std::uint32_t preset) {
  WindowEnd out;
  const double interval_us = 1e6 / std::max<std::uint32_t>(requested_fps, 1);
  if (!realtime_gpu_ && !realtime_given_up_) {
    // Two windows in a row must have a worst frame above 75 % of the interval; one good window
    // restarts the count.
    slow_windows_ = window_worst_us_ > 0.75 * interval_us ? slow_windows_ + 1 : 0;
    if (slow_windows_ >= 2) {
      out.raise_reason = "el juego nos hace esperar en la gráfica: componer+codificar hasta " + fixed1(window_worst_us_ / 1000.0) +
                         " ms con " + fixed1(interval_us / 1000.0) + " de intervalo";
      realtime_gpu_ = true;
      slow_windows_ = 0;
    }
  }
  // Needs at least three slow frames and 5 % of the window: 300 frames need 15. P1 is left out
  // because there is no lower preset to go to.
  const bool condition = preset >= 2 && window_slow_frames_ >= 3 && std::uint64_t{window_slow_frames_} * 20 >= window_frames_;
  if (!condition) {
    drop_pending_ = false;
  } else if (!drop_pending_) {
    // The first bad window just arms the drop and the next consecutive one carries it out, after
    // which another drop needs two more.
    drop_pending_ = true;
  } else {
    drop_pending_ = false;
    out.drop_to = dropped_preset(preset);
  }
  out.frames = window_frames_;
  out.slow_frames = window_slow_frames_;
  out.worst_us = window_worst_us_;
  window_frames_ = window_slow_frames_ = window_worst_us_ = 0;
  return out;
}

// P2 and P3 go to P1, P4 and P5 to P2, and higher ones to P4.
std::uint32_t dropped_preset(std::uint32_t preset) {
  if (preset <= 3) return 1;
  if (preset <= 5) return 2;
  return 4;
}

// interval_ms is in milliseconds but worst_us in microseconds; the limit printed is the same 75 %
// that frame_encoded applies.
std::string preset_drop_line(std::uint32_t preset, std::uint32_t slow, std::uint32_t frames, double interval_ms,
                             std::uint32_t worst_us, const std::string& result) {
  return "codificador: el preset P" + std::to_string(preset) + " no cabe en el tiempo con esta imagen (" + std::to_string(slow) +
         " de " + std::to_string(frames) + " fotogramas por encima de " + fixed1(0.75 * interval_ms) + " ms, el peor " +
         fixed1(worst_us / 1000.0) + "): " + result;
}

std::string gpu_priority_session_line(bool realtime, std::uint32_t status, const std::string& reason) {
  const std::string name = realtime ? "«tiempo real»" : "«alta» para el resto de la sesión";
  if (status == 0) return "prioridad en la GPU: " + name + " (" + reason + ")";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(status));
  return "prioridad en la GPU: Windows no deja pasar a " + name + " (0x" + hex + "; " + reason + ")";
}

}  // namespace quorblend::host
