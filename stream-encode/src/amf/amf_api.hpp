#pragma once
// The AMD Advanced Media Framework runtime as the AMF back end sees it: its factory, context, encoder
// component, surfaces, buffers and capability objects, one small interface each. Windows implements
// them over the runtime's own interfaces (win32/amf_win32.cpp, amfrt64.dll); tests implement them with
// a scripted runtime. Each object is released when its owner drops it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorblend::encode::amf {

// An AMF_RESULT.
using AmfResult = std::int32_t;
inline constexpr AmfResult kAmfOk = 0;
inline constexpr AmfResult kAmfFail = 1;
inline constexpr AmfResult kAmfInvalidArg = 4;
inline constexpr AmfResult kAmfOutOfRange = 5;
inline constexpr AmfResult kAmfNotSupported = 10;
inline constexpr AmfResult kAmfNotFound = 11;
inline constexpr AmfResult kAmfNoDevice = 17;
inline constexpr AmfResult kAmfDirectXFailed = 18;
inline constexpr AmfResult kAmfEof = 23;
inline constexpr AmfResult kAmfRepeat = 24;
inline constexpr AmfResult kAmfInputFull = 25;
inline constexpr AmfResult kAmfInvalidResolution = 29;
inline constexpr AmfResult kAmfCodecNotSupported = 30;
inline constexpr AmfResult kAmfSurfaceFormatNotSupported = 31;
inline constexpr AmfResult kAmfEncoderNotPresent = 36;
inline constexpr AmfResult kAmfNeedMoreInput = 44;

// Memory types and surface formats the back end names.
inline constexpr int kAmfMemoryHost = 1;
inline constexpr int kAmfSurfaceNv12 = 1;
inline constexpr int kAmfSurfaceP010 = 10;

class AmfBuffer;

// A property value. Strings and interfaces other than buffers are freed by the runtime side when read
// and arrive here as `Other`.
struct AmfVariant {
  enum class Kind : std::uint8_t { Empty, Bool, Int64, Size, Rate, Buffer, Other };
  Kind kind = Kind::Empty;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::int32_t width = 0, height = 0;  // Size
  std::uint32_t num = 0, den = 0;      // Rate
  std::shared_ptr<AmfBuffer> buffer;   // Buffer

  static AmfVariant other() {
    AmfVariant out;
    out.kind = Kind::Other;
    return out;
  }
  static AmfVariant of_bool(bool v) {
    AmfVariant out;
    out.kind = Kind::Bool;
    out.boolean = v;
    return out;
  }
  static AmfVariant of_int(std::int64_t v) {
    AmfVariant out;
    out.kind = Kind::Int64;
    out.int64 = v;
    return out;
  }
  static AmfVariant of_size(std::int32_t w, std::int32_t h) {
    AmfVariant out;
    out.kind = Kind::Size;
    out.width = w;
    out.height = h;
    return out;
  }
  static AmfVariant of_rate(std::uint32_t n, std::uint32_t d) {
    AmfVariant out;
    out.kind = Kind::Rate;
    out.num = n;
    out.den = d;
    return out;
  }
  static AmfVariant of_buffer(std::shared_ptr<AmfBuffer> b) {
    AmfVariant v;
    v.kind = Kind::Buffer;
    v.buffer = std::move(b);
    return v;
  }
  // A boolean read as 0 or 1, or an integer; anything else is absent.
  std::optional<std::int64_t> as_int() const {
    if (kind == Kind::Bool) return boolean ? 1 : 0;
    if (kind == Kind::Int64) return int64;
    return std::nullopt;
  }
};

// An AMF buffer (AMFBuffer): bytes in some memory.
class AmfBuffer {
 public:
  virtual ~AmfBuffer() = default;
  virtual int memory_type() = 0;
  virtual AmfResult convert(int memory_type) = 0;
  // GetNative and GetSize; empty when either gives nothing.
  virtual std::span<std::uint8_t> bytes() = 0;
};

// An output of the encoder (AMFData); `as_buffer` is its QueryInterface for the buffer interface.
class AmfData {
 public:
  virtual ~AmfData() = default;
  virtual std::optional<AmfVariant> get_property(std::string_view name) = 0;
  virtual std::shared_ptr<AmfBuffer> as_buffer() = 0;
};

class AmfSurface {
 public:
  virtual ~AmfSurface() = default;
  virtual void set_pts(std::int64_t pts) = 0;
  virtual void set_duration(std::int64_t duration) = 0;
  virtual AmfResult set_property(std::string_view name, const AmfVariant& value) = 0;
};

// The encoder's capabilities (AMFCaps with its input AMFIOCaps).
class AmfCaps {
 public:
  virtual ~AmfCaps() = default;
  virtual std::optional<AmfVariant> get_property(std::string_view name) = 0;
  // (minimum, maximum) of the input's width and height ranges; absent without input capabilities.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> input_width_range() = 0;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> input_height_range() = 0;
};

class AmfComponent {
 public:
  virtual ~AmfComponent() = default;
  virtual AmfResult set_property(std::string_view name, const AmfVariant& value) = 0;
  virtual std::expected<AmfVariant, AmfResult> get_property(std::string_view name) = 0;
  virtual std::unique_ptr<AmfCaps> get_caps() = 0;
  virtual AmfResult init(int surface_format, std::int32_t width, std::int32_t height) = 0;
  virtual AmfResult terminate() = 0;
  virtual AmfResult submit_input(AmfSurface& surface) = 0;
  // Success with `out` empty is "no data".
  virtual AmfResult query_output(std::unique_ptr<AmfData>& out) = 0;
};

class AmfContext {
 public:
  virtual ~AmfContext() = default;
  virtual AmfResult init_dx11(void* device, int dx_level) = 0;
  virtual AmfResult terminate() = 0;
  virtual AmfResult alloc_buffer(int memory_type, std::size_t size, std::shared_ptr<AmfBuffer>& out) = 0;
  // Success with `out` empty counts as a failure with code 0.
  virtual AmfResult create_surface_from_dx11(void* texture, std::unique_ptr<AmfSurface>& out) = 0;
};

// The loaded runtime: version, factory and the two factory calls; the Direct3D call that makes the
// device's immediate context safe for the runtime's threads.
class AmfRuntime {
 public:
  virtual ~AmfRuntime() = default;
  virtual AmfResult query_version(std::uint64_t& version) = 0;
  // AMFInit with the requested version; false `has_factory` when it handed back none.
  virtual AmfResult init(std::uint64_t requested, bool& has_factory) = 0;
  virtual AmfResult create_context(std::unique_ptr<AmfContext>& out) = 0;
  virtual AmfResult create_component(AmfContext& context, std::string_view id, std::unique_ptr<AmfComponent>& out) = 0;
  // ID3D10Multithread::SetMultithreadProtected(TRUE) on the device's immediate context, when it has one.
  virtual void protect_device(void* device) = 0;
  // A reference to the device for as long as the encoder lives (released by the returned holder).
  virtual std::shared_ptr<void> hold_device(void* device) = 0;
};

}  // namespace quorblend::encode::amf
