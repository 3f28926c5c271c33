#include "backends.hpp"

namespace quorblend::encode::backend {

EncodeResult<std::unique_ptr<VideoEncoder>> open_nvenc(GpuDevice&, const EncoderSettings&) {
  return std::unexpected(EncodeError::unavailable());
}

EncodeResult<std::unique_ptr<VideoEncoder>> open_amf(GpuDevice&, const EncoderSettings&) {
  return std::unexpected(EncodeError::unavailable());
}

EncodeResult<std::unique_ptr<VideoEncoder>> open_mf(bool, GpuDevice&, const EncoderSettings& settings) {
  return std::unexpected(EncodeError::unsupported_codec(settings.codec));
}

}  // namespace quorblend::encode::backend
