/*
 * Computes the bytes per row and per picture when rows carry no padding.
 */
#include "stream_encode/gpu.hpp"

namespace quorblend::encode {

std::uint32_t tight_row_pitch(const TextureDesc& desc) {
  switch (desc.format) {
    case TextureFormat::Nv12: return desc.width;
    case TextureFormat::P010: return desc.width * 2;
    case TextureFormat::Bgra8: return desc.width * 4;
  }
  return desc.width;
}

std::size_t tight_picture_size(const TextureDesc& desc) {
  // Chroma rows round up: an NV12 height of 5 gives 5 + 3 rows.
  const std::size_t rows = desc.format == TextureFormat::Bgra8 ? desc.height : desc.height + (desc.height + 1) / 2;
  return rows * tight_row_pitch(desc);
}

}  // namespace quorblend::encode
