/*
 * Decides which encoder back ends to try for a GPU, opens one of them, and builds a repeatable
 * picture and texture for tests. choose_encoder_order lets an environment variable replace the
 * vendor's order, and open_encoder_backend turns each kind of that list into an opened encoder or
 * an error. Back ends leave a text about a failed opening in globals that share one mutex, and the
 * last_ functions read it back.
 */
#include "stream_encode/encoder_choice.hpp"

#include <array>
#include <mutex>

#include "backends.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"

namespace quorblend::encode {
namespace {

// Guards the three strings below. Readers return a copy made under the lock, so a later opening
// that overwrites a note cannot change a string a caller already holds.
std::mutex g_notes_lock;
std::array<std::string, 2> g_notes;  // 0 software, 1 hardware
std::string g_amf_note;

}  // namespace

namespace backend {
void set_mf_open_note(bool hardware, std::string note) {
  std::lock_guard lock(g_notes_lock);
  g_notes[hardware ? 1 : 0] = std::move(note);
}
void set_amf_open_note(std::string note) {
  std::lock_guard lock(g_notes_lock);
  g_amf_note = std::move(note);
}
}  // namespace backend

std::string last_mf_open_note(bool hardware) {
  std::lock_guard lock(g_notes_lock);
  return g_notes[hardware ? 1 : 0];
}

std::string last_amf_open_note() {
  std::lock_guard lock(g_notes_lock);
  return g_amf_note;
}

// Folds only ASCII A to Z, so the match does not depend on the locale: "NVIDIA" becomes "nvidia"
// and gives Nvenc. The whole word must equal a table entry; an empty or unknown word gives
// nothing.
std::optional<BackendKind> parse_encoder_word(std::string_view raw) {
  std::string word(platform::trim(raw));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Word {
    std::string_view text;
    BackendKind kind;
  };
  static constexpr Word kWords[] = {
      {"nvenc", BackendKind::Nvenc},        {"nvidia", BackendKind::Nvenc},
      {"amf", BackendKind::Amf},            {"amd", BackendKind::Amf},
      {"qsv", BackendKind::QuickSync},      {"intel", BackendKind::QuickSync},
      {"quicksync", BackendKind::QuickSync}, {"mf", BackendKind::MfHardware},
      {"windows", BackendKind::MfHardware}, {"mft-hw", BackendKind::MfHardware},
      {"mediafoundation", BackendKind::MfHardware}, {"software", BackendKind::MfSoftware},
      {"mf-sw", BackendKind::MfSoftware},   {"mft-sw", BackendKind::MfSoftware},
  };
  for (const Word& w : kWords) {
    if (w.text == word) return w.kind;
  }
  return std::nullopt;
}

std::vector<BackendKind> encoder_order_for_vendor(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE: return {BackendKind::Nvenc, BackendKind::MfHardware, BackendKind::MfSoftware};
    case 0x1002: return {BackendKind::Amf, BackendKind::MfHardware, BackendKind::MfSoftware};
    default: return {BackendKind::MfHardware, BackendKind::MfSoftware};
  }
}

std::vector<BackendKind> choose_encoder_order(const GpuDevice& device) {
  const std::uint32_t vendor = device.vendor_id();
  // No KJ_ twin: this diagnostic variable is newer than the legacy names.
  if (const auto value = platform::env_var_exact("QUORBLEND_ENCODER"); value && platform::is_valid_utf8(*value)) {
    // A recognised word gives a list of one, so a forced back end has no fallback behind it. An
    // unset, non-UTF-8 or unknown value goes on to the vendor's order.
    if (const auto kind = parse_encoder_word(*value)) return {*kind};
  }
  return encoder_order_for_vendor(vendor);
}

EncodeResult<std::unique_ptr<VideoEncoder>> open_encoder_backend(BackendKind kind, GpuDevice& device,
                                                                 const EncoderSettings& settings) {
  switch (kind) {
    case BackendKind::Nvenc: return backend::open_nvenc(device, settings);
    case BackendKind::Amf: return backend::open_amf(device, settings);
    case BackendKind::QuickSync: return std::unexpected(EncodeError::unavailable());
    case BackendKind::MfHardware: return backend::open_mf(true, device, settings);
    case BackendKind::MfSoftware: return backend::open_mf(false, device, settings);
  }
  return std::unexpected(EncodeError::unavailable());
}

std::vector<std::uint8_t> make_test_picture(bool ten_bit, std::uint64_t seed) {
  constexpr std::uint32_t kW = kTestPictureWidth, kH = kTestPictureHeight;
  constexpr std::uint32_t kBlocksPerRow = kW / 16, kBlockRows = kH / 16;
  // One random value per 16x16 block, shared by luma and chroma. The picture height must be a
  // multiple of 16: with a remainder, y / 16 would reach kBlockRows and index past the end of r.
  std::vector<std::uint64_t> r(kBlocksPerRow * kBlockRows);
  // The low bit is forced to 1 because a xorshift state of 0 would stay 0; seed 0 starts from 1.
  std::uint64_t x = (seed * 0x9E3779B97F4A7C15ull) | 1;
  for (std::uint64_t& v : r) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = x;
  }
  std::vector<std::uint8_t> nv12(std::size_t{kW} * kH * 3 / 2);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t bx = 0; bx < kBlocksPerRow; ++bx) {
      // The remainder is at most 219, so luma stays within 16 to 235.
      const auto luma = static_cast<std::uint8_t>(r[(y / 16) * kBlocksPerRow + bx] % 220 + 16);
      std::fill_n(nv12.begin() + y * kW + bx * 16, 16, luma);
    }
  }
  std::uint8_t* chroma = nv12.data() + std::size_t{kW} * kH;
  for (std::uint32_t y = 0; y < kH / 2; ++y) {
    for (std::uint32_t bx = 0; bx < kBlocksPerRow; ++bx) {
      // Chroma has half the rows, so y / 8 finds the block that luma finds with y / 16: chroma row
      // 8 and luma row 16 are both block row 1. Two 7-bit fields of the value give U and V from 64
      // to 191.
      const std::uint64_t v = r[(y / 8) * kBlocksPerRow + bx];
      const auto u_sample = static_cast<std::uint8_t>(((v >> 16) & 0x7F) + 64);
      const auto v_sample = static_cast<std::uint8_t>(((v >> 24) & 0x7F) + 64);
      std::uint8_t* row = chroma + std::size_t{y} * kW + bx * 16;
      for (int i = 0; i < 8; ++i) {
        row[2 * i] = u_sample;
        row[2 * i + 1] = v_sample;
      }
    }
  }
  if (!ten_bit) return nv12;
  // Each 8-bit sample becomes the high byte of a 16-bit one: 235 is stored as 00 EB, which P010
  // reads as the 10-bit value 940.
  std::vector<std::uint8_t> p010(nv12.size() * 2);
  for (std::size_t i = 0; i < nv12.size(); ++i) {
    p010[2 * i] = 0;  // b * 256, little-endian
    p010[2 * i + 1] = nv12[i];
  }
  return p010;
}

std::expected<std::shared_ptr<Texture>, std::string> make_test_texture(GpuDevice& device, bool ten_bit,
                                                                      std::uint64_t seed) {
  const std::vector<std::uint8_t> picture = make_test_picture(ten_bit, seed);
  const TextureDesc desc{kTestPictureWidth, kTestPictureHeight, ten_bit ? TextureFormat::P010 : TextureFormat::Nv12};
  auto texture = device.create_texture(desc, picture);
  if (!texture) return std::unexpected("textura de prueba: " + texture.error());
  // A success can still carry an empty pointer; it becomes an error here, so a caller may
  // dereference any successful result.
  if (!*texture) return std::unexpected(std::string("textura de prueba: sin textura"));
  return texture;
}

// Each failure adds "codificador NAME falló (TEXT) → " in list order, and closing ends the line.
// With no failures the result is closing alone.
std::string format_encoder_fallback_chain(const std::vector<std::pair<BackendKind, std::string>>& failures,
                                          std::string_view closing) {
  std::string out;
  for (const auto& [kind, text] : failures) {
    out += "codificador ";
    out += backend_display_name(kind);
    out += " falló (";
    out += text;
    out += ") → ";
  }
  out += closing;
  return out;
}

}  // namespace quorblend::encode
