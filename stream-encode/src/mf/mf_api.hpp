#pragma once
// Media Foundation as the Media Foundation back end sees it: the platform's start-up, enumeration,
// samples, buffers and device manager; one encoder transform with its attributes, codec properties,
// media types, event generator and ProcessInput/ProcessOutput; and the Direct3D 11 device the frames live
// on. Windows implements these over mfplat, COM and D3D11 (win32/mf_win32.cpp); tests implement them with
// a scripted platform. Results are HRESULTs; an object that a call should have handed back and did not
// comes back as an empty pointer beside a success code.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode::mf {

using HResult = std::int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kStreamChange = static_cast<HResult>(0xC00D6D61);   // MF_E_TRANSFORM_STREAM_CHANGE
inline constexpr HResult kNeedMoreInput = static_cast<HResult>(0xC00D6D72);  // MF_E_TRANSFORM_NEED_MORE_INPUT
inline bool failed(HResult hr) { return hr < 0; }

// Event types of an asynchronous transform.
inline constexpr std::uint32_t kNeedInputEvent = 601;   // METransformNeedInput
inline constexpr std::uint32_t kHaveOutputEvent = 602;  // METransformHaveOutput

// MFT_OUTPUT_STREAM_PROVIDES_SAMPLES in the output stream's flags.
inline constexpr std::uint32_t kProvidesSamples = 0x100;

// The ICodecAPI properties the back end sets (CODECAPI_…).
enum class CodecProperty : std::uint8_t {
  RateControlMode,   // AVEncCommonRateControlMode
  MeanBitRate,       // AVEncCommonMeanBitRate
  BufferSize,        // AVEncCommonBufferSize
  LowLatency,        // AVLowLatencyMode
  BPictureCount,     // AVEncMPVDefaultBPictureCount
  GopSize,           // AVEncMPVGOPSize
  QualityVsSpeed,    // AVEncCommonQualityVsSpeed
  MaxQp,             // AVEncVideoMaxQP
  MaxNumRefFrame,    // AVEncVideoMaxNumRefFrame
  SliceControlMode,  // AVEncSliceControlMode
  SliceControlSize,  // AVEncSliceControlSize
  ForceKeyFrame,     // AVEncVideoForceKeyFrame
};

// The VARIANT type ICodecAPI::SetValue takes for a property, as the property's documentation gives it.
enum class CodecValueType : std::uint8_t {
  UInt32,  // VT_UI4
  Bool,    // VT_BOOL (VARIANT_TRUE for any value but 0)
};
constexpr CodecValueType codec_value_type(CodecProperty property) {
  // AVLowLatencyMode is the only boolean one the back end sets (AVEncH264CABACEnable would be another).
  return property == CodecProperty::LowLatency ? CodecValueType::Bool : CodecValueType::UInt32;
}
struct CodecValue {
  CodecValueType type = CodecValueType::UInt32;
  std::uint32_t value = 0;
  bool operator==(const CodecValue&) const = default;
};
// The value of `property` in its documented type.
constexpr CodecValue codec_value(CodecProperty property, std::uint32_t value) {
  return {codec_value_type(property), value};
}

// The media type attributes (MF_MT_…) and the GUID values the back end gives them.
enum class TypeAttribute : std::uint8_t {
  MajorType, Subtype, FrameSize, FrameRate, AvgBitrate, InterlaceMode, Mpeg2Profile, NominalRange, YuvMatrix,
  Primaries, TransferFunction,
};
enum class TypeGuid : std::uint8_t { Video, H264, Hevc, Av1, Nv12 };

// The transform attributes the back end reads or sets.
enum class TransformAttribute : std::uint8_t { Async, AsyncUnlock, LowLatency, D3d11Aware };

enum class TransformMessage : std::uint8_t { BeginStreaming, StartOfStream, EndOfStream };

class MfBuffer {
 public:
  virtual ~MfBuffer() = default;
  virtual std::expected<std::span<std::uint8_t>, HResult> lock() = 0;
  virtual void unlock() = 0;
  virtual HResult set_current_length(std::uint32_t length) = 0;
};

class MfSample {
 public:
  virtual ~MfSample() = default;
  virtual HResult add_buffer(MfBuffer& buffer) = 0;
  virtual HResult set_time(std::int64_t hundred_ns) = 0;
  virtual HResult set_duration(std::int64_t hundred_ns) = 0;
  // MFSampleExtension_CleanPoint read as 1.
  virtual bool clean_point() = 0;
  // ConvertToContiguousBuffer, Lock, a copy of the current length, Unlock.
  virtual std::expected<std::vector<std::uint8_t>, HResult> contiguous_bytes() = 0;
};

class MfMediaType {
 public:
  virtual ~MfMediaType() = default;
  virtual HResult set_guid(TypeAttribute attribute, TypeGuid value) = 0;
  virtual HResult set_u32(TypeAttribute attribute, std::uint32_t value) = 0;
  virtual HResult set_u64(TypeAttribute attribute, std::uint64_t value) = 0;
};

class MfDevice;

class MfDeviceManager {
 public:
  virtual ~MfDeviceManager() = default;
  virtual HResult reset_device(MfDevice& device) = 0;
};

// The event generator of an asynchronous transform.
class MfEventSource {
 public:
  virtual ~MfEventSource() = default;
  // Blocks until the transform raises an event: its type (0 when the type cannot be read), or nothing
  // once GetEvent fails (the transform was shut down).
  virtual std::optional<std::uint32_t> next_event() = 0;
};

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
};

class MfTransform {
 public:
  virtual ~MfTransform() = default;
  // False when the transform has no attribute store.
  virtual bool has_attributes() = 0;
  virtual std::optional<std::uint32_t> get_attribute(TransformAttribute attribute) = 0;
  virtual HResult set_attribute(TransformAttribute attribute, std::uint32_t value) = 0;
  virtual HResult set_d3d_manager(MfDeviceManager& manager) = 0;
  // ICodecAPI: false when the transform does not offer it (then the two calls below are never made).
  virtual bool has_codec_api() = 0;
  virtual HResult codec_is_supported(CodecProperty property) = 0;
  virtual HResult codec_set_value(CodecProperty property, CodecValue value) = 0;
  virtual HResult set_output_type(MfMediaType& type) = 0;
  virtual HResult set_input_type(MfMediaType& type) = 0;
  // GetOutputAvailableType(0, 0) then SetOutputType with it: the first failure.
  virtual HResult renegotiate_output_type() = 0;
  virtual std::expected<OutputStreamInfo, HResult> output_stream_info() = 0;
  // MF_MT_MPEG_SEQUENCE_HEADER of the current output type; nothing when any read fails.
  virtual std::optional<std::vector<std::uint8_t>> sequence_header() = 0;
  // Empty when the transform is no event generator. The source holds its own reference to the transform.
  virtual std::shared_ptr<MfEventSource> event_source() = 0;
  virtual HResult process_message(TransformMessage message) = 0;
  virtual HResult process_input(MfSample& sample) = 0;
  // ProcessOutput on stream 0 with `offered` (none when the transform provides samples); a sample the
  // transform supplies comes back in `provided`. An event collection handed back is released.
  virtual HResult process_output(MfSample* offered, std::unique_ptr<MfSample>& provided) = 0;
  // IMFShutdown::Shutdown; failures are ignored.
  virtual void shutdown() = 0;
};

class MfActivate {
 public:
  virtual ~MfActivate() = default;
  // ActivateObject(IID_IMFTransform).
  virtual std::expected<std::unique_ptr<MfTransform>, HResult> activate() = 0;
  // MFT_FRIENDLY_NAME_Attribute as UTF-8; empty when absent or not valid UTF-16.
  virtual std::string friendly_name() = 0;
  virtual void shutdown_object() = 0;
};

// A mapped copy of an input texture in system memory (software transforms).
struct MappedTexture {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
};
// Why the copy could not be mapped: the HRESULT, or a staging texture made without an object.
struct MapFailure {
  HResult hr = 0;
  bool no_staging = false;
};

// The caller's Direct3D 11 device.
class MfDevice {
 public:
  virtual ~MfDevice() = default;
  // The adapter's LUID (QueryInterface IDXGIDevice, GetAdapter, GetDesc); nothing when any fails.
  virtual std::optional<std::uint64_t> adapter_luid() = 0;
  // GetImmediateContext returned a context.
  virtual bool has_immediate_context() = 0;
  // SetMultithreadProtected(TRUE) on the immediate context, when it has ID3D10Multithread.
  virtual void protect_multithread() = 0;
  // The software copy: the staging texture (made on the first call from the input's description),
  // CopyResource into it and Map for reading. Every successful map is followed by unmap().
  virtual std::expected<MappedTexture, MapFailure> map_copy(void* texture) = 0;
  virtual void unmap() = 0;
  // The hardware path's own copy of an input: texture `slot` of the encoder's own (made on its first use
  // from the input's description), into which the input is copied on the GPU; null with a success code
  // when the texture was made without an object. A transform that queues frames reads this copy, so the
  // caller may draw into its texture again while the transform still holds the frame.
  virtual std::expected<void*, HResult> copy_to_own(void* texture, std::size_t slot) = 0;
  // The immediate context's section (gpu.hpp); null where nothing shares the context.
  virtual std::shared_ptr<ContextLock> context_lock() { return nullptr; }
};

// Enumeration flags (MFT_ENUM_FLAG_…).
inline constexpr std::uint32_t kEnumHardware = 0x04 | 0x40;  // HARDWARE | SORTANDFILTER
inline constexpr std::uint32_t kEnumSoftware = 0x01 | 0x40;  // SYNCMFT | SORTANDFILTER

class MfPlatform {
 public:
  virtual ~MfPlatform() = default;
  // CoInitializeEx (multithreaded; result ignored) and MFStartup (MF_VERSION, MFSTARTUP_LITE).
  virtual HResult startup() = 0;
  virtual void shutdown() = 0;
  // Video encoders from NV12 to `codec` with `flags`, limited to the adapter when a LUID is given
  // (MFTEnum2, then MFTEnumEx without the adapter when that fails; nothing when both fail). Empty
  // entries are left out.
  virtual std::vector<std::unique_ptr<MfActivate>> enumerate(std::uint32_t flags, Codec codec,
                                                             std::optional<std::uint64_t> adapter_luid) = 0;
  virtual std::expected<std::unique_ptr<MfMediaType>, HResult> create_media_type() = 0;
  virtual std::expected<std::unique_ptr<MfSample>, HResult> create_sample() = 0;
  virtual std::expected<std::unique_ptr<MfBuffer>, HResult> create_memory_buffer(std::uint32_t size) = 0;
  // MFCreateDXGISurfaceBuffer over the texture, its current length set to its contiguous length (failures
  // of that are ignored).
  virtual std::expected<std::unique_ptr<MfBuffer>, HResult> create_surface_buffer(void* texture) = 0;
  virtual std::expected<std::shared_ptr<MfDeviceManager>, HResult> create_device_manager() = 0;
  // The system's message and code for the HRESULT, as failure notes show it.
  virtual std::string error_text(HResult hr) = 0;
  // Starts `body` on a thread of its own with `stack_bytes` of stack; false when it cannot be started.
  // The running thread is joined through the returned joiner.
  virtual std::optional<std::function<void()>> start_thread(std::size_t stack_bytes, std::function<void()> body);
};

}  // namespace quorblend::encode::mf
