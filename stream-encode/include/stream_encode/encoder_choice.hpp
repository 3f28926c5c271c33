#pragma once
// Which back ends to try for a device, opening one of them, and the synthetic picture encoders are
// tried with when there is no screen capture.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream_encode/gpu.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode {

// The back end a QUORBLEND_ENCODER word names (trimmed of White_Space, ASCII letters lower-cased,
// compared whole); nothing for an unknown or empty word.
std::optional<BackendKind> parse_encoder_word(std::string_view word);

// The back ends for an adapter vendor: NVIDIA Nvenc, MfHardware, MfSoftware; AMD Amf, MfHardware,
// MfSoftware; any other (0 included) MfHardware, MfSoftware.
std::vector<BackendKind> encoder_order_for_vendor(std::uint32_t vendor_id);

// QUORBLEND_ENCODER (no legacy twin) when it names a back end, that one alone; else by the vendor of
// the device's adapter. Never fails, never empty.
std::vector<BackendKind> choose_encoder_order(const GpuDevice& device);

// The only place encoder objects are made. `device` owns the textures that will be registered; the
// back end keeps its own copy of `settings`. QuickSync is always Unavailable.
EncodeResult<std::unique_ptr<VideoEncoder>> open_encoder_backend(BackendKind kind, GpuDevice& device,
                                                                 const EncoderSettings& settings);

// The last note the Media Foundation opening left for hardware or for software transforms (why no
// transform was usable); empty when there is none. Process-wide, behind a lock.
std::string last_mf_open_note(bool hardware);

// The note the last AMF opening left (why the runtime refused, attempt by attempt); empty after a
// success. Process-wide, behind a lock.
std::string last_amf_open_note();

// The test picture: 1280x720 flat 16x16 blocks from a xorshift generator, NV12 bytes (1280-byte luma
// rows, then 360 rows of interleaved U/V) or, for 10 bits, P010 (every byte b as the sample b * 256,
// little-endian, 2560-byte rows). The same seed always gives the same picture.
inline constexpr std::uint32_t kTestPictureWidth = 1280;
inline constexpr std::uint32_t kTestPictureHeight = 720;
std::vector<std::uint8_t> make_test_picture(bool ten_bit, std::uint64_t seed);

// The test picture as a texture of `device`. Errors: "textura de prueba: {system message}", or
// "textura de prueba: sin textura" when the call gave no texture.
std::expected<std::shared_ptr<Texture>, std::string> make_test_texture(GpuDevice& device, bool ten_bit,
                                                                      std::uint64_t seed);

// "codificador {display name} falló ({text}) → " per failure, then `closing`.
std::string format_encoder_fallback_chain(const std::vector<std::pair<BackendKind, std::string>>& failures,
                                          std::string_view closing);

}  // namespace quorblend::encode
