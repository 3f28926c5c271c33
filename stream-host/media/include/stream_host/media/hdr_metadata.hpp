// The static HDR metadata of an HDR stream: the captured display's primaries, white point and
// luminances as HDR10 carries them, each value checked and replaced by the BT.2020 / D65 default when
// the display gives nothing usable. The same values go into the encoder's SEI and into the session's
// HDR notice to the client.

#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "stream_capture/capture.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::host {

// `sdr_white_nits` sets the content light level when the desktop itself is not HDR.
encode::HdrMetadata stream_hdr_metadata(const capture::OutputHdrInfo& display, capture::TextureFormat capture_format,
                                        float sdr_white_nits);

// The 13 values of the HDR notice, in its order: red, green, blue, white (x, y each), max, min, MaxCLL,
// MaxFALL, full-frame.
std::array<std::uint16_t, 13> hdr_notice_values(const encode::HdrMetadata& m);

// "HDR: metadatos de la pantalla de referencia → …".
std::string hdr_metadata_line(const encode::HdrMetadata& m);

// The SDR white of the captured output in nits: Windows' SDR white level when the output is in HDR,
// else 203.
float display_sdr_white_nits(const std::string& output_name);

// The Windows HDR state as the start report names it.
std::string_view windows_hdr_state_text(capture::HdrState state);

}  // namespace quorblend::host
