#pragma once
// The NVENC back end: NVIDIA's hardware encoder through the encode interface of nvEncodeAPI64.dll.
// Everything here is portable C++ over the driver's function list; the two library entry points come
// through `NvencLibrary`, which Windows implements by loading the driver's DLL and tests implement with
// a scripted driver. Built against encode interface 11.1 (the interface headers the build uses): drivers
// that offer 11.1 or newer accept its structures. AV1 and split-frame encoding do not exist in that
// interface, so this back end offers neither; HDR10 metadata goes into HEVC key frames as SEI messages.

#include <nvEncodeAPI.h>

#include <cstdint>
#include <memory>

#include "stream_encode/gpu.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode::nvenc {

// The oldest driver interface this back end works with, as (major << 4) | minor.
inline constexpr std::uint32_t kRequiredVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

// The driver library's two exported entry points.
class NvencLibrary {
 public:
  virtual ~NvencLibrary() = default;
  virtual NVENCSTATUS get_max_supported_version(std::uint32_t* version) = 0;
  virtual NVENCSTATUS create_instance(NV_ENCODE_API_FUNCTION_LIST* functions) = 0;
};

// The error of an NVENC status; success has none (the caller does not ask).
EncodeError nvenc_status_error(NVENCSTATUS status);

// Opens an encoder session on `device` (its native() is the ID3D11Device) through `library`.
EncodeResult<std::unique_ptr<VideoEncoder>> open_nvenc_encoder(NvencLibrary& library, GpuDevice& device,
                                                               const EncoderSettings& settings);

}  // namespace quorblend::encode::nvenc
