#pragma once
// The tests' own frequency probe: the Goertzel power of one frequency in one channel of interleaved
// samples, as an amplitude relative to full scale (a full-scale sine reads about 1.0).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

namespace qbtest {

template <class Sample>
double tone_amplitude(std::span<const Sample> interleaved, std::size_t channels, std::size_t channel, double hz,
                      double full_scale, double rate = 48000.0) {
  const std::size_t frames = interleaved.size() / channels;
  if (frames == 0) return 0.0;
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = static_cast<double>(interleaved[i * channels + channel]) / full_scale;
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

}  // namespace qbtest
