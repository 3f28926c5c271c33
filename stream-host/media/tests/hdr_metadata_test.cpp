// The HDR metadata of an HDR stream from what the captured display says of itself.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stream_host/media/hdr_metadata.hpp"

namespace quorblend::host {
namespace {

using capture::HdrState;
using capture::OutputHdrInfo;
using capture::TextureFormat;

// The desktop format picks the source of MaxCLL: for the same display, half floats give its peak
// of 1015, while BGRA8 gives the SDR white, 240.6 rounded to 241.
constexpr TextureFormat kSdrDesktop{TextureFormat::Kind::Bgra8, 0};
constexpr TextureFormat kHdrDesktop{TextureFormat::Kind::Rgba16Float, 0};

TEST(HdrMetadata, from_the_display_with_defaults_for_what_it_does_not_say) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  OutputHdrInfo real{10, 0.68f, 0.32f, 0.265f, 0.69f, 0.15f, 0.06f, 0.3127f, 0.3290f, 0.0125f, 1015.3f, 599.5f, HdrState::On};
  // The state is On, so a minimum of 0 is kept as a real black level, while a peak of 0 falls back
  // to 1000 nits.
  OutputHdrInfo zeros{10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, HdrState::On};
  // One bad coordinate discards the whole set: the valid white point and green y of 0.6 go too,
  // and green becomes (8500, 39850), not y = 30000.
  OutputHdrInfo wrong{10, 1.5f, 0.3f, nan, 0.6f, -0.1f, 0.06f, 0.3127f, 0.3290f, 7.0f, 20000.0f, 0.5f, HdrState::Off};
  OutputHdrInfo unknown = real;
  // Only the state differs from the first display, so its plausible numbers must be ignored: the
  // peak comes out as 1000, not 1015.
  unknown.state = HdrState::Unknown;
  struct Case {
    const char* name;
    OutputHdrInfo display;
    TextureFormat format;
    float sdr_white;
    // Order: red, green, blue and white as x, y in 1/50000 (0.68 gives 34000), peak in nits,
    // minimum in 1/10000 nit, MaxCLL, MaxFALL, full-screen nits.
    std::array<std::uint16_t, 13> want;
  };
  const Case cases[] = {
      {"an HDR desktop that describes itself", real, kHdrDesktop, 203.0f,
       {34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450, 1015, 125, 1015, 600, 600}},
      // MaxCLL is the SDR white, and MaxFALL never above it.
      {"an SDR desktop inside the HDR container", real, kSdrDesktop, 240.6f,
       {34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450, 1015, 125, 241, 241, 600}},
      {"no primaries at all: BT.2020 and D65", zeros, kHdrDesktop, 203.0f,
       {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 0, 1000, 400, 0}},
      {"values out of range", wrong, kHdrDesktop, 203.0f,
       {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 1000, 400, 0}},
      {"a display that cannot say anything", unknown, kSdrDesktop, 203.0f,
       {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 203, 203, 0}},
      {"an SDR white out of range", unknown, kSdrDesktop, 20000.0f,
       {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 10000, 400, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hdr_notice_values(stream_hdr_metadata(c.display, c.format, c.sdr_white)), c.want);
  }
}

TEST(HdrMetadata, the_start_report_line) {
  // Left at its defaults, the display yields the fallback minimum of 50, not the 0 of a display
  // that reports zeros with HDR on.
  OutputHdrInfo unknown;
  EXPECT_EQ(hdr_metadata_line(stream_hdr_metadata(unknown, kSdrDesktop, 203.0f)),
            "HDR: metadatos de la pantalla de referencia → rojo (35400,14600) verde (8500,39850) azul (6550,2300) blanco "
            "(15635,16450) ×1/50000 · máx 1000 nits · mín 50 ×1/10000 nits · MaxCLL 203 · MaxFALL 203 · pantalla completa 0 "
            "(los mismos en la SEI y en el mensaje 0x010e)");
  EXPECT_EQ(windows_hdr_state_text(HdrState::Unknown), "Windows no dice el espacio de color");
}

}  // namespace
}  // namespace quorblend::host
