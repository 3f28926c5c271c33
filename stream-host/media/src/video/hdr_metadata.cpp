/*
 * Builds the HDR metadata that goes to the encoder and, as thirteen plain values, to the client's
 * HDR notice. Each display figure is checked and replaced by a default when it is missing or out
 * of range, so a display that reports nothing still yields a complete set. The helpers at the end
 * supply the SDR white level and the log texts.
 */
#include "stream_host/media/hdr_metadata.hpp"

#include <algorithm>
#include <cmath>

#include "stream_host/pc/displays.hpp"

namespace quorblend::host {
namespace {

// Nearest integer, halves away from zero, in single precision; clamped to a u16.
std::uint16_t round_u16(float v) {
  // Callers must pass finite values, since lround gives no defined result for NaN.
  const long r = std::lround(v);
  return static_cast<std::uint16_t>(std::clamp<long>(r, 0, 65535));
}

struct Pair {
  std::uint16_t x, y;
};

Pair chromaticity(float x, float y, Pair fallback, bool known) {
  auto usable = [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; };
  // Both coordinates fall back together, because mixing a measured x with a default y would name a
  // colour nobody reported. A pair of zeros counts as not reported.
  if (!known || !usable(x) || !usable(y) || (x == 0.0f && y == 0.0f)) return fallback;
  return {round_u16(x * 50000.0f), round_u16(y * 50000.0f)};
}

bool in_nits_range(float v) { return std::isfinite(v) && v >= 1.0f && v <= 10000.0f; }

}  // namespace

encode::HdrMetadata stream_hdr_metadata(const capture::OutputHdrInfo& d, capture::TextureFormat capture_format,
                                        float sdr_white_nits) {
  const bool known = d.state != capture::HdrState::Unknown;
  encode::HdrMetadata m;
  // Coordinates are stored in units of 1/50000. The defaults are the BT.2020 primaries and D65
  // white: 0.708 becomes 35400 and 0.3127 becomes 15635.
  const Pair red = chromaticity(d.red_x, d.red_y, {35400, 14600}, known);
  const Pair green = chromaticity(d.green_x, d.green_y, {8500, 39850}, known);
  const Pair blue = chromaticity(d.blue_x, d.blue_y, {6550, 2300}, known);
  const Pair white = chromaticity(d.white_x, d.white_y, {15635, 16450}, known);
  m.red_x = red.x, m.red_y = red.y, m.green_x = green.x, m.green_y = green.y;
  m.blue_x = blue.x, m.blue_y = blue.y, m.white_x = white.x, m.white_y = white.y;
  m.max_luminance = known && in_nits_range(d.max_luminance) ? round_u16(d.max_luminance) : 1000;
  // Stored in units of 1/10000 nit, so the 6.5 limit gives 65000, which still fits 16 bits. The
  // default 50 means 0.005 nits.
  m.min_luminance = known && std::isfinite(d.min_luminance) && d.min_luminance >= 0.0f && d.min_luminance <= 6.5f
                        ? round_u16(d.min_luminance * 10000.0f)
                        : 50;
  if (known && in_nits_range(d.max_full_frame_luminance)) {
    m.max_fall = m.full_frame_luminance = round_u16(d.max_full_frame_luminance);
  } else {
    // Without a usable full-frame figure the average level is the peak capped at 400 nits, and 0
    // marks the full-frame value as not given.
    m.max_fall = std::min<std::uint16_t>(m.max_luminance, 400);
    m.full_frame_luminance = 0;
  }
  if (capture_format.kind == capture::TextureFormat::Kind::Rgba16Float) {
    // Half-float frames can carry highlights up to the display's peak, so the peak is the content
    // limit.
    m.max_cll = m.max_luminance;
  } else {
    // An SDR desktop inside the HDR container never gets brighter than its SDR white.
    const float white_nits = std::isfinite(sdr_white_nits) ? sdr_white_nits : 203.0f;
    m.max_cll = round_u16(std::clamp(white_nits, 1.0f, 10000.0f));
    // The average cannot exceed the brightest pixel: with a white of 203 nits, a max_fall of 400
    // comes down to 203.
    m.max_fall = std::min(m.max_fall, m.max_cll);
  }
  return m;
}

std::array<std::uint16_t, 13> hdr_notice_values(const encode::HdrMetadata& m) {
  // The order is a contract: hdr_metadata_line picks these values by position, and the session
  // publishes the same array.
  return {m.red_x,         m.red_y,         m.green_x, m.green_y,  m.blue_x,  m.blue_y,
          m.white_x,       m.white_y,       m.max_luminance,      m.min_luminance, m.max_cll, m.max_fall,
          m.full_frame_luminance};
}

std::string hdr_metadata_line(const encode::HdrMetadata& m) {
  const auto v = hdr_notice_values(m);
  auto n = [&v](std::size_t i) { return std::to_string(v[i]); };
  return "HDR: metadatos de la pantalla de referencia → rojo (" + n(0) + "," + n(1) + ") verde (" + n(2) + "," + n(3) +
         ") azul (" + n(4) + "," + n(5) + ") blanco (" + n(6) + "," + n(7) + ") ×1/50000 · máx " + n(8) + " nits · mín " +
         n(9) + " ×1/10000 nits · MaxCLL " + n(10) + " · MaxFALL " + n(11) + " · pantalla completa " + n(12) +
         " (los mismos en la SEI y en el mensaje 0x010e)";
}

float display_sdr_white_nits(const std::string& output_name) {
  const auto state = query_hdr_state(output_name);
  // The display's own white level counts just while HDR is on and the figure is finite and
  // positive; otherwise 203 nits is used.
  if (state && state->enabled && std::isfinite(state->sdr_white_nits) && state->sdr_white_nits > 0.0f) {
    return state->sdr_white_nits;
  }
  return 203.0f;
}

std::string_view windows_hdr_state_text(capture::HdrState state) {
  switch (state) {
    case capture::HdrState::On: return "Windows con «Usar HDR» encendido";
    case capture::HdrState::Off: return "Windows con «Usar HDR» apagado";
    case capture::HdrState::Unknown: break;
  }
  return "Windows no dice el espacio de color";
}

}  // namespace quorblend::host
