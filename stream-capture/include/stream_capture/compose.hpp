#pragma once
// Colour conversion and pointer composition: the captured image is scaled to the stream size and
// letterboxed into a canvas, the pointer layers are blended over it, and the canvas becomes Y'CbCr
// 4:2:0 with the stream's matrix and range, an ordered dither and rounding onto output codes. SDR
// streams give NV12 (BT.601 or BT.709, limited or full range); HDR streams give P010 (PQ with BT.2020
// primaries, from linear scRGB).
//
// The CPU compositor here is the reference the GPU compositor is compared with, and the simulated
// PC's path. The D3D11 one (win32/) runs the same three passes from one built-in HLSL program.
// Threads: one compositor per capture, used on the video thread only. An SDR frame from an 8-bit
// desktop is shared out by bands of rows between that thread and a few workers the compositor owns
// (scaled in fixed point, row by row, as the conversion reads it); other frames stay on the caller.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "stream_capture/capture.hpp"

namespace quorblend::capture {

enum class BlendMode : std::uint8_t { Over = 0, Multiply = 1, Invert = 2 };

// A pointer layer: a BGRA image of the pointer's size (premultiplied for Over) and how it blends.
struct CursorLayer {
  std::vector<std::uint8_t> bgra;
  BlendMode mode = BlendMode::Over;
};

// The layers of a shape, as they are drawn in list order. A 0 width or height gives none.
std::vector<CursorLayer> cursor_layers_for(const PointerShape& shape);

struct CscParams {
  float sdr_white_nits = 80.0f;
  std::uint8_t matrix = 1;  // 0 BT.601, 1 BT.709, 2 BT.2020
  bool full_range = false;
  bool hdr = false;
  bool ten_bit = false;
};

// The 112-byte constant block of the conversion: y, u, v coefficients (R, G, B, offset), opts (dither
// amplitude, output levels − 1, SDR white / 80, 0) and the three rows of the BT.709 → BT.2020 matrix.
struct CscConstants {
  std::array<float, 4> y_coef{}, u_coef{}, v_coef{}, opts{};
  std::array<float, 4> m2020_r{}, m2020_g{}, m2020_b{};
};
// `dither_amplitude` is QUORBLEND_DITHER as read by dither_amplitude_from_env().
CscConstants build_csc_constants(const CscParams& params, float dither_amplitude);
// QUORBLEND_DITHER as a decimal number; 1.0 when missing, not a number or not valid text.
float dither_amplitude_from_env();
float parse_dither_amplitude(std::optional<std::string> text);

// The client's colour-conversion value: bit 0 full range, the bits above the colour space; HDR
// streams always use BT.2020.
CscParams csc_params_for(std::uint32_t csc_mode, bool hdr, float sdr_white_nits);

struct Placement {
  float x_offset = 0, y_offset = 0, scaled_width = 0, scaled_height = 0, scale = 1;
};
// Stream size rules: each side raised to 2 when below 3, then rounded down to even.
std::uint32_t even_target_side(std::uint32_t side);
Placement place_image(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width,
                      std::uint32_t target_height);

// A 4:2:0 picture tightly packed: the luma plane (W × H samples), then interleaved Cb/Cr (W × H / 2).
// NV12 has 1-byte samples; P010 has 2-byte little-endian samples with the code in the upper 10 bits.
struct YuvTarget {
  std::span<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool ten_bit = false;
};

class RowWorkers;

class CpuCompositor {
 public:
  // The stream size is made even (even_target_side); `hdr` selects P010 and the PQ path. `threads`,
  // when not 0, sets the threads an SDR frame is shared out to (at most 8 and the machine's cores) in
  // place of the count its size asks for.
  CpuCompositor(std::uint32_t source_width, std::uint32_t source_height, TextureFormat source_format,
                std::uint32_t stream_width, std::uint32_t stream_height, const CscParams& csc,
                float dither_amplitude, unsigned threads = 0);
  CpuCompositor(CpuCompositor&&) noexcept;
  CpuCompositor& operator=(CpuCompositor&&) noexcept;
  ~CpuCompositor();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const Placement& placement() const { return place_; }
  const CscConstants& constants() const { return k_; }
  std::uint64_t cursor_draws() const { return cursor_draws_; }
  // The threads an SDR frame of this compositor is converted on (the caller's included).
  unsigned threads() const { return std::max<unsigned>(1, static_cast<unsigned>(scratch_.size())); }

  // Keeps the pointer state of a polled frame.
  void update_cursor_layers(const PointerUpdate& update, std::int32_t x, std::int32_t y, bool visible);
  // Composes the image with the pointer into the target (the target's size must be width × height).
  // `Unsupported` when the image does not match the source it was built for.
  std::expected<void, CaptureError> compose_frame(const CpuImage& image, YuvTarget target);
  // Always the general path (per-pixel floats, bilinear scaling): the reference the fast path and the
  // GPU are compared with.
  std::expected<void, CaptureError> compose_frame_reference(const CpuImage& image, YuvTarget target);

 private:
  // One source-row tap of the fixed-point scaler: the two source rows and the second one's weight
  // (of 65536).
  struct Tap {
    std::uint32_t a = 0, b = 0;
    std::uint32_t weight = 0;
  };
  // The scaler's taps across, for the canvas columns of the placed image padded to groups of eight
  // (the padding repeats the last column).
  struct ColumnTaps {
    std::vector<std::uint32_t> a, b;    // per column: the two source texels
    std::vector<std::uint8_t> weight;   // per column: the second texel's weight (of 255)
    // Per group: the first texels of the two source windows the group reads, the group's texels
    // from there (eight a, eight b) and the weight bytes as the AVX2 pass reads them.
    std::vector<std::uint32_t> base;
    std::vector<std::int32_t> offsets;
    std::vector<std::uint8_t> lanes;
    // The columns one 8-texel window of the AVX2 pass serves: 8 (the second window unused), 4, or 0
    // where the texels are loaded one by one.
    std::uint32_t window = 0;
    // The run of groups [repeat_first, repeat_end) whose offsets and weights are those of its first
    // (a scale by a whole factor, away from the picture's edges): the AVX2 pass keeps them in registers.
    std::size_t repeat_first = 0, repeat_end = 0;
    std::size_t groups() const { return base.size() / 2; }
  };
  // What one band of the conversion scales its rows into (on a cache line of its own: the bands
  // run on different threads).
  struct alignas(64) Scratch {
    std::vector<std::uint8_t> rows;      // two canvas rows (BGRA)
    // Source rows scaled across (exact sums of 255ths), and which source row each holds: the four a
    // pair of canvas rows can read.
    std::array<std::vector<std::uint16_t>, 4> hrows;
    std::array<std::uint32_t, 4> row_of_slot{~0u, ~0u, ~0u, ~0u};
  };

  void build_canvas(const CpuImage& image, bool reference);
  void draw_cursor_layers();
  void convert(YuvTarget target, bool reference);
  void convert_rows_fast(YuvTarget target, std::uint32_t first_pair, std::uint32_t end_pair, Scratch& scratch);
  // Canvas row y of the scaled fast path (placed image, black around it) into `out`.
  void scaled_row(std::uint32_t y, std::uint8_t* out, Scratch& scratch) const;
  // The rows of the across pass for the `count` source rows in `need`, scaled across into the
  // scratch's slots where they are not there yet (never over another row of `need`).
  void across_rows(Scratch& scratch, const std::uint32_t* need, std::size_t count, const std::uint16_t** rows) const;

  std::uint32_t source_width_, source_height_;
  TextureFormat source_format_;
  std::uint32_t width_, height_;
  Placement place_;
  CscParams csc_;
  CscConstants k_;
  // The canvas: BGRA 8 bits (sRGB-encoded) for SDR, linear scRGB floats (R, G, B) for HDR.
  std::vector<std::uint8_t> canvas8_;
  std::vector<float> canvas_f_;
  // Fast path: the image the conversion reads directly, and the rows [band0_, band1_) under the
  // pointer that it reads from the canvas instead.
  const CpuImage* direct_ = nullptr;
  bool scaled_ = false;  // the rows outside the band are scaled from the image as they are read
  std::uint32_t band0_ = 0, band1_ = 0;
  // The scaler's taps for each canvas column and row inside the placed image, [x0_, x1_) × [y0_, y1_).
  std::uint32_t x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;
  ColumnTaps x_taps_;
  std::vector<Tap> y_taps_;
  std::array<std::vector<std::int32_t>, 4> dither_rows_;
  // The same rows as the scaler's straight rows take them: half the luma offset and dither, rounded down.
  std::array<std::vector<std::int32_t>, 4> luma_bias_rows_;
  std::vector<Scratch> scratch_;
  std::unique_ptr<RowWorkers> workers_;
  std::vector<CursorLayer> layers_;
  std::uint32_t cursor_width_ = 0, cursor_height_ = 0;
  std::int32_t pointer_x_ = 0, pointer_y_ = 0;
  bool pointer_visible_ = false;
  std::uint64_t cursor_draws_ = 0;
  // Fixed-point coefficients of the fast SDR conversion (16 fractional bits).
  std::array<std::int32_t, 3> yq_{}, uq_{}, vq_{};
  std::int32_t yo_ = 0, uo_ = 0, vo_ = 0;
  std::array<std::int32_t, 16> dq_{};
};

}  // namespace quorblend::capture
