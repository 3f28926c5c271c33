// Media Foundation, COM and Direct3D 11 behind the Media Foundation back end's interfaces: each call
// passes through with its HRESULT; the back end's logic is in mf/mf_encoder.cpp.

#include <initguid.h>

#include <codecapi.h>
#include <d3d10.h>
#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstring>
#include <vector>

#include "backends.hpp"
#include "codec_variant.hpp"
#include "context_lock_win32.hpp"
#include "hresult_text.hpp"
#include "mf/mf_encoder.hpp"
#include "platform/media_foundation.hpp"
#include "platform/text.hpp"

// mingw-w64 declares ICodecAPI without the id that __uuidof needs.
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)

namespace quorblend::encode::backend {
namespace {

using Microsoft::WRL::ComPtr;
using namespace mf;

// Media Foundation's functions come from platform::media_foundation(), found at run time; open_mf only
// builds this platform once they are all there.
const platform::MediaFoundation& mf_calls() { return *platform::media_foundation(); }

// Missing from mingw-w64's headers: the attribute that limits the enumeration to one adapter.
// {1D39518C-E220-4DA8-A07F-BA172552D6B1}
constexpr GUID kMftEnumAdapterLuid = {0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};

// Returns a reference to a GUID constant, so callers such as codec_set_value can hand its address
// straight to COM. The switch has no default, which lets a compiler warn when a new enumerator
// lacks a case; a value outside the enum falls through to the mean bit rate id.
const GUID& guid_of(CodecProperty p) {
  switch (p) {
    case CodecProperty::RateControlMode: return CODECAPI_AVEncCommonRateControlMode;
    case CodecProperty::MeanBitRate: return CODECAPI_AVEncCommonMeanBitRate;
    case CodecProperty::BufferSize: return CODECAPI_AVEncCommonBufferSize;
    case CodecProperty::LowLatency: return CODECAPI_AVLowLatencyMode;
    case CodecProperty::BPictureCount: return CODECAPI_AVEncMPVDefaultBPictureCount;
    case CodecProperty::GopSize: return CODECAPI_AVEncMPVGOPSize;
    case CodecProperty::QualityVsSpeed: return CODECAPI_AVEncCommonQualityVsSpeed;
    case CodecProperty::MaxQp: return CODECAPI_AVEncVideoMaxQP;
    case CodecProperty::MaxNumRefFrame: return CODECAPI_AVEncVideoMaxNumRefFrame;
    case CodecProperty::SliceControlMode: return CODECAPI_AVEncSliceControlMode;
    case CodecProperty::SliceControlSize: return CODECAPI_AVEncSliceControlSize;
    case CodecProperty::ForceKeyFrame: return CODECAPI_AVEncVideoForceKeyFrame;
  }
  return CODECAPI_AVEncCommonMeanBitRate;
}

// Keys of a media type. Win32MediaType pairs these with either a number or another id: set_guid
// resolves its key through this overload and its value through the TypeGuid one. A value outside
// the enum ends as the major type key.
const GUID& guid_of(TypeAttribute a) {
  switch (a) {
    case TypeAttribute::MajorType: return MF_MT_MAJOR_TYPE;
    case TypeAttribute::Subtype: return MF_MT_SUBTYPE;
    case TypeAttribute::FrameSize: return MF_MT_FRAME_SIZE;
    case TypeAttribute::FrameRate: return MF_MT_FRAME_RATE;
    case TypeAttribute::AvgBitrate: return MF_MT_AVG_BITRATE;
    case TypeAttribute::InterlaceMode: return MF_MT_INTERLACE_MODE;
    case TypeAttribute::Mpeg2Profile: return MF_MT_MPEG2_PROFILE;
    case TypeAttribute::NominalRange: return MF_MT_VIDEO_NOMINAL_RANGE;
    case TypeAttribute::YuvMatrix: return MF_MT_YUV_MATRIX;
    case TypeAttribute::Primaries: return MF_MT_VIDEO_PRIMARIES;
    case TypeAttribute::TransferFunction: return MF_MT_TRANSFER_FUNCTION;
  }
  return MF_MT_MAJOR_TYPE;
}

// These ids serve as values rather than keys: the major type and the subtypes written by set_guid,
// and the output subtype that enumerate asks for.
const GUID& guid_of(TypeGuid g) {
  switch (g) {
    case TypeGuid::Video: return MFMediaType_Video;
    case TypeGuid::H264: return MFVideoFormat_H264;
    case TypeGuid::Hevc: return MFVideoFormat_HEVC;
    case TypeGuid::Av1: return MFVideoFormat_AV1;
    case TypeGuid::Nv12: return MFVideoFormat_NV12;
  }
  return MFMediaType_Video;
}

// These attributes live on the transform itself, not on its media types, so they go through
// get_attribute and set_attribute of Win32Transform.
const GUID& guid_of(TransformAttribute a) {
  switch (a) {
    case TransformAttribute::Async: return MF_TRANSFORM_ASYNC;
    case TransformAttribute::AsyncUnlock: return MF_TRANSFORM_ASYNC_UNLOCK;
    case TransformAttribute::LowLatency: return MF_LOW_LATENCY;
    case TransformAttribute::D3d11Aware: return MF_SA_D3D11_AWARE;
  }
  return MF_LOW_LATENCY;
}

// Holds one reference to a media buffer. The Win32 wrappers take each other's objects through
// static_cast without a check, so a buffer given to Win32Sample::add_buffer must have been made by
// this platform.
class Win32Buffer final : public MfBuffer {
 public:
  explicit Win32Buffer(ComPtr<IMFMediaBuffer> b) : b_(std::move(b)) {}
  std::expected<std::span<std::uint8_t>, HResult> lock() override {
    BYTE* bytes = nullptr;
    DWORD max_length = 0;
    // Asks for the maximum length, not the current one: the span covers the whole capacity so that
    // a caller can fill it, and set_current_length then says how much is valid. Only a successful
    // lock may be paired with unlock, and the span must not be used after it.
    if (const HRESULT hr = b_->Lock(&bytes, &max_length, nullptr); FAILED(hr)) return std::unexpected(hr);
    return std::span<std::uint8_t>(bytes, max_length);
  }
  void unlock() override { b_->Unlock(); }
  HResult set_current_length(std::uint32_t length) override { return b_->SetCurrentLength(length); }
  IMFMediaBuffer* get() const { return b_.Get(); }

 private:
  ComPtr<IMFMediaBuffer> b_;
};

// Wraps a sample in both directions: one built from create_sample and add_buffer for input, and
// one that the transform handed out in process_output.
class Win32Sample final : public MfSample {
 public:
  explicit Win32Sample(ComPtr<IMFSample> s) : s_(std::move(s)) {}
  HResult add_buffer(MfBuffer& buffer) override { return s_->AddBuffer(static_cast<Win32Buffer&>(buffer).get()); }
  HResult set_time(std::int64_t t) override { return s_->SetSampleTime(t); }
  HResult set_duration(std::int64_t d) override { return s_->SetSampleDuration(d); }
  bool clean_point() override {
    UINT32 clean = 0;
    // An absent attribute makes GetUINT32 fail and counts as no clean point, so only an explicit 1
    // marks a key frame.
    return SUCCEEDED(s_->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean == 1;
  }
  std::expected<std::vector<std::uint8_t>, HResult> contiguous_bytes() override {
    ComPtr<IMFMediaBuffer> contiguous;
    // A sample may hold several buffers; this joins them into one so that a single lock reaches
    // all the bytes.
    if (const HRESULT hr = s_->ConvertToContiguousBuffer(&contiguous); FAILED(hr)) return std::unexpected(hr);
    // Success without a buffer is reported as an error of code 0, so a caller must test the
    // expected itself and not whether the code is negative.
    if (!contiguous) return std::unexpected(0);
    BYTE* bytes = nullptr;
    DWORD length = 0;
    if (const HRESULT hr = contiguous->Lock(&bytes, nullptr, &length); FAILED(hr)) return std::unexpected(hr);
    // The bytes are copied before Unlock because the pointer is valid only while the lock is held.
    // Here the length is the current one, the part that holds data.
    std::vector<std::uint8_t> out(bytes, bytes + length);
    contiguous->Unlock();
    return out;
  }
  IMFSample* get() const { return s_.Get(); }

 private:
  ComPtr<IMFSample> s_;
};

// Collects the settings that set_output_type and set_input_type later pass to the transform. As
// with the other wrappers, those two cast back to this class unchecked.
class Win32MediaType final : public MfMediaType {
 public:
  explicit Win32MediaType(ComPtr<IMFMediaType> t) : t_(std::move(t)) {}
  HResult set_guid(TypeAttribute a, TypeGuid v) override { return t_->SetGUID(guid_of(a), guid_of(v)); }
  HResult set_u32(TypeAttribute a, std::uint32_t v) override { return t_->SetUINT32(guid_of(a), v); }
  HResult set_u64(TypeAttribute a, std::uint64_t v) override { return t_->SetUINT64(guid_of(a), v); }
  IMFMediaType* get() const { return t_.Get(); }

 private:
  ComPtr<IMFMediaType> t_;
};

// Owns a reference to the device and its immediate context, plus the textures it copies into: one
// staging texture for reading on the CPU and one default copy per slot. The copies and the mapping
// run on the immediate context without taking lock_ here; context_lock hands the lock out, so a
// caller sharing the context has to hold it around them.
class Win32Device final : public MfDevice {
 public:
  // With a null device no context is fetched, and context_ stays null; has_immediate_context,
  // map_copy and copy_to_own then report that instead of dereferencing it.
  explicit Win32Device(ID3D11Device* device) : device_(device), lock_(win32::D3d11ContextLock::of(device)) {
    if (device_) device_->GetImmediateContext(&context_);
  }
  std::shared_ptr<ContextLock> context_lock() override { return lock_; }
  // Members are destroyed in reverse order, which would let go of lock_ first. Resetting here
  // releases the textures and then the context while lock_ is still held as a member; device_,
  // declared first, goes last.
  ~Win32Device() override {
    staging_.Reset();
    own_.clear();
    context_.Reset();
  }
  std::optional<std::uint64_t> adapter_luid() override {
    ComPtr<IDXGIDevice> dxgi;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc{};
    // The device is asked for its DXGI side and then for its adapter; any step that fails or
    // yields null ends the chain, and the result is empty rather than a zero id.
    if (!device_ || FAILED(device_->QueryInterface(IID_PPV_ARGS(&dxgi))) || !dxgi || FAILED(dxgi->GetAdapter(&adapter)) ||
        !adapter || FAILED(adapter->GetDesc(&desc))) {
      return std::nullopt;
    }
    std::uint64_t luid = 0;
    static_assert(sizeof(LUID) == sizeof luid);
    // Copies the two halves byte for byte, low part first. With LowPart 0x1234 and HighPart 1 the
    // value is 0x0000000100001234 on little-endian Windows. The number is only a carrier:
    // enumerate writes the same eight bytes back as a LUID, so both ends must keep this layout.
    std::memcpy(&luid, &desc.AdapterLuid, sizeof luid);
    return luid;
  }
  bool has_immediate_context() override { return context_ != nullptr; }
  void protect_multithread() override {
    ComPtr<ID3D10Multithread> multithread;
    // Direct3D 11 offers this interface on the immediate context. If it cannot be had, the call
    // does nothing and reports nothing.
    if (context_ && SUCCEEDED(context_.As(&multithread)) && multithread) multithread->SetMultithreadProtected(TRUE);
  }
  // Copies the texture into the staging texture and maps that for reading. On success the staging
  // texture stays mapped, so unmap must run before the next map_copy. The failure's flag is true
  // only when texture creation succeeded yet returned no texture.
  std::expected<MappedTexture, MapFailure> map_copy(void* native) override {
    auto* texture = static_cast<ID3D11Texture2D*>(native);
    if (!context_) return std::unexpected(MapFailure{0, false});
    // The staging texture is made once, from the first texture's description, and reused
    // afterwards. Later textures must have the same size and format, since nothing here makes it
    // anew.
    if (!staging_) {
      D3D11_TEXTURE2D_DESC desc{};
      texture->GetDesc(&desc);
      // A staging texture cannot be bound to the pipeline, so the bind flags must go, and CPU read
      // access is what allows Map. Size and format stay those of the source.
      desc.Usage = D3D11_USAGE_STAGING;
      desc.BindFlags = 0;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      desc.MiscFlags = 0;
      if (const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &staging_); FAILED(hr)) {
        return std::unexpected(MapFailure{hr, false});
      }
      if (!staging_) return std::unexpected(MapFailure{0, true});
    }
    // Region copies here and below: Wine's CopyResource between planar textures of default usage copies
    // nothing, and for one subresource the two calls are the same.
    context_->CopySubresourceRegion(staging_.Get(), 0, 0, 0, 0, texture, 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Without the do-not-wait flag, Map blocks until the GPU has finished the copy queued just
    // above. RowPitch may be larger than a row's pixels, so readers must step from row to row by
    // it.
    if (const HRESULT hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
      return std::unexpected(MapFailure{hr, false});
    }
    return MappedTexture{static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch};
  }
  void unmap() override { context_->Unmap(staging_.Get(), 0); }
  // Copies the texture into a private one kept for that slot and returns a borrowed pointer: own_
  // keeps the reference, so it is valid until this device wrapper is destroyed. The next copy to
  // the same slot overwrites its contents.
  std::expected<void*, HResult> copy_to_own(void* native, std::size_t slot) override {
    auto* texture = static_cast<ID3D11Texture2D*>(native);
    if (!context_) return std::unexpected(static_cast<HResult>(E_POINTER));
    // Grows the list on demand: slot 2 on an empty list makes three entries, with 0 and 1 left
    // null until they are used.
    if (own_.size() <= slot) own_.resize(slot + 1);
    if (!own_[slot]) {
      D3D11_TEXTURE2D_DESC desc{};
      texture->GetDesc(&desc);
      // Unlike the staging texture, this one keeps the source's usage and bind flags; only the
      // misc flags, such as sharing, are dropped.
      desc.MiscFlags = 0;
      if (const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &own_[slot]); FAILED(hr)) return std::unexpected(hr);
      // A successful call without a texture returns a null pointer as the value, so callers need
      // to check the pointer as well as the expected.
      if (!own_[slot]) return nullptr;
    }
    context_->CopySubresourceRegion(own_[slot].Get(), 0, 0, 0, 0, texture, 0, nullptr);
    return own_[slot].Get();
  }
  ID3D11Device* get() const { return device_.Get(); }

 private:
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Texture2D> staging_;
  std::vector<ComPtr<ID3D11Texture2D>> own_;
  std::shared_ptr<ContextLock> lock_;
};

// ResetDevice accepts only the token issued when the manager was created, so the two are kept
// together. reset_device gives the manager its device; set_d3d_manager then passes the manager to
// a transform.
class Win32DeviceManager final : public MfDeviceManager {
 public:
  Win32DeviceManager(ComPtr<IMFDXGIDeviceManager> m, UINT token) : m_(std::move(m)), token_(token) {}
  HResult reset_device(MfDevice& device) override { return m_->ResetDevice(static_cast<Win32Device&>(device).get(), token_); }
  IMFDXGIDeviceManager* get() const { return m_.Get(); }

 private:
  ComPtr<IMFDXGIDeviceManager> m_;
  UINT token_;
};

class Win32EventSource final : public MfEventSource {
 public:
  explicit Win32EventSource(ComPtr<IMFMediaEventGenerator> g) : g_(std::move(g)) {}
  std::optional<std::uint32_t> next_event() override {
    ComPtr<IMFMediaEvent> event;
    // Flags of 0 make GetEvent wait until an event arrives, so this call can block its thread for
    // as long as the transform stays silent.
    if (FAILED(g_->GetEvent(0, &event)) || !event) return std::nullopt;
    MediaEventType type = 0;
    // An event whose type cannot be read still counts as an event, of type 0; an empty result
    // means that no event was obtained at all.
    if (FAILED(event->GetType(&type))) type = 0;
    return static_cast<std::uint32_t>(type);
  }

 private:
  ComPtr<IMFMediaEventGenerator> g_;
};

// Drives one encoder transform, with stream 0 for both input and output. The attribute store and
// ICodecAPI are optional and queried once at construction. codec_is_supported and codec_set_value
// dereference the latter unchecked, so has_codec_api must be asked first, while the attribute
// calls cope with a missing store themselves.
class Win32Transform final : public MfTransform {
 public:
  explicit Win32Transform(ComPtr<IMFTransform> t) : t_(std::move(t)) {
    if (FAILED(t_->GetAttributes(&attributes_))) attributes_.Reset();
    if (FAILED(t_.As(&codec_api_))) codec_api_.Reset();
  }
  bool has_attributes() override { return attributes_ != nullptr; }
  std::optional<std::uint32_t> get_attribute(TransformAttribute a) override {
    UINT32 value = 0;
    if (!attributes_ || FAILED(attributes_->GetUINT32(guid_of(a), &value))) return std::nullopt;
    return value;
  }
  HResult set_attribute(TransformAttribute a, std::uint32_t value) override {
    return attributes_ ? attributes_->SetUINT32(guid_of(a), value) : E_POINTER;
  }
  HResult set_d3d_manager(MfDeviceManager& manager) override {
    return t_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                              reinterpret_cast<ULONG_PTR>(static_cast<Win32DeviceManager&>(manager).get()));
  }
  bool has_codec_api() override { return codec_api_ != nullptr; }
  HResult codec_is_supported(CodecProperty p) override { return codec_api_->IsSupported(&guid_of(p)); }
  HResult codec_set_value(CodecProperty p, CodecValue value) override {
    VARIANT v = codec_variant(value);
    const HRESULT hr = codec_api_->SetValue(&guid_of(p), &v);
    // codec_variant's result belongs to this function; it is cleared after SetValue whether or not
    // the value was accepted.
    VariantClear(&v);
    return hr;
  }
  HResult set_output_type(MfMediaType& type) override {
    return t_->SetOutputType(0, static_cast<Win32MediaType&>(type).get(), 0);
  }
  HResult set_input_type(MfMediaType& type) override {
    return t_->SetInputType(0, static_cast<Win32MediaType&>(type).get(), 0);
  }
  // Takes the first output type that the transform now offers and sets it unchanged, which is how
  // Media Foundation expects a stream change to be answered. Values put on the earlier type
  // through set_output_type are not applied again here.
  HResult renegotiate_output_type() override {
    ComPtr<IMFMediaType> type;
    if (const HRESULT hr = t_->GetOutputAvailableType(0, 0, &type); FAILED(hr)) return hr;
    return t_->SetOutputType(0, type.Get(), 0);
  }
  std::expected<OutputStreamInfo, HResult> output_stream_info() override {
    MFT_OUTPUT_STREAM_INFO info{};
    if (const HRESULT hr = t_->GetOutputStreamInfo(0, &info); FAILED(hr)) return std::unexpected(hr);
    return OutputStreamInfo{static_cast<std::uint32_t>(info.dwFlags), static_cast<std::uint32_t>(info.cbSize)};
  }
  // Reads the header from the current output type, so it is there only after a type was set and
  // the encoder has filled the attribute in. The size is asked first to allocate exactly that
  // much; a failure at any step gives nullopt, not an empty header.
  std::optional<std::vector<std::uint8_t>> sequence_header() override {
    ComPtr<IMFMediaType> type;
    UINT32 size = 0;
    if (FAILED(t_->GetOutputCurrentType(0, &type)) || !type || FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size))) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> header(size);
    if (FAILED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, nullptr))) return std::nullopt;
    return header;
  }
  std::shared_ptr<MfEventSource> event_source() override {
    ComPtr<IMFMediaEventGenerator> generator;
    // Asynchronous transforms implement the event generator. For a transform without one the
    // result is null.
    if (FAILED(t_.As(&generator)) || !generator) return nullptr;
    return std::make_shared<Win32EventSource>(std::move(generator));
  }
  HResult process_message(TransformMessage m) override {
    // Two messages are matched by name and everything else becomes end of stream, so a new
    // TransformMessage value needs its own branch here.
    const MFT_MESSAGE_TYPE type = m == TransformMessage::BeginStreaming ? MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
                                  : m == TransformMessage::StartOfStream ? MFT_MESSAGE_NOTIFY_START_OF_STREAM
                                                                         : MFT_MESSAGE_NOTIFY_END_OF_STREAM;
    return t_->ProcessMessage(type, 0);
  }
  HResult process_input(MfSample& sample) override {
    return t_->ProcessInput(0, static_cast<Win32Sample&>(sample).get(), 0);
  }
  // Asks for one output on stream 0. With an offered sample the transform writes into it and
  // provided stays untouched; with null the transform may supply its own sample, which is then
  // returned in provided. The HRESULT comes back as it is, after the cleanup.
  HResult process_output(MfSample* offered, std::unique_ptr<MfSample>& provided) override {
    MFT_OUTPUT_DATA_BUFFER data{};
    data.dwStreamID = 0;
    data.pSample = offered != nullptr ? static_cast<Win32Sample*>(offered)->get() : nullptr;
    DWORD status = 0;
    const HRESULT hr = t_->ProcessOutput(0, 1, &data, &status);
    // The transform may attach an event collection even when the call fails, and the caller owns
    // it, so it is released before the result is looked at.
    if (data.pEvents != nullptr) data.pEvents->Release();
    if (offered == nullptr && data.pSample != nullptr) {
      ComPtr<IMFSample> own;
      // The supplied sample arrives with a reference that already belongs to the caller. Attach
      // adopts it without adding another; an ordinary assignment would leak one.
      own.Attach(data.pSample);
      provided = std::make_unique<Win32Sample>(std::move(own));
    }
    return hr;
  }
  void shutdown() override {
    ComPtr<IMFShutdown> shutdown;
    // IMFShutdown is optional, so its absence is no error. This stops the transform but does not
    // release it; that happens when the wrapper goes.
    if (SUCCEEDED(t_.As(&shutdown)) && shutdown) shutdown->Shutdown();
  }

 private:
  ComPtr<IMFTransform> t_;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<ICodecAPI> codec_api_;
};

// Stands for an encoder that was listed but not yet created. activate makes the transform, and
// shutdown_object tells the activation object to shut down what it made.
class Win32Activate final : public MfActivate {
 public:
  explicit Win32Activate(ComPtr<IMFActivate> a) : a_(std::move(a)) {}
  std::expected<std::unique_ptr<MfTransform>, HResult> activate() override {
    ComPtr<IMFTransform> transform;
    if (const HRESULT hr = a_->ActivateObject(IID_PPV_ARGS(&transform)); FAILED(hr)) return std::unexpected(hr);
    // Success without an object gives a null unique_ptr as the value, not an error; the create
    // functions of Win32Platform follow the same convention.
    if (!transform) return std::unique_ptr<MfTransform>();
    return std::make_unique<Win32Transform>(std::move(transform));
  }
  std::string friendly_name() override {
    wchar_t* name = nullptr;
    UINT32 length = 0;
    if (FAILED(a_->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length)) || name == nullptr) return {};
    // The name is converted to a string of its own before the system's allocation is freed. A name
    // that cannot be converted gives an empty string, as a missing one does.
    std::string out = platform::from_wide(platform::WideStringView(name, length)).value_or("");
    CoTaskMemFree(name);
    return out;
  }
  void shutdown_object() override { a_->ShutdownObject(); }

 private:
  ComPtr<IMFActivate> a_;
};

// The entry point to the wrappers above: its factories make the objects that those classes later
// cast back to. Every call goes through mf_calls(), which dereferences the table of functions, so
// an instance may exist only after open_mf has found it.
class Win32Platform final : public MfPlatform {
 public:
  HResult startup() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return mf_calls().startup(MF_VERSION, MFSTARTUP_LITE);
  }
  void shutdown() override { mf_calls().shutdown(); }

  // Lists encoders that take NV12 and produce the codec, limited to one adapter when an id is
  // given and the system can do so. The limit is best effort: without the attribute store, or on
  // the fallback call, the list may hold encoders of other adapters.
  std::vector<std::unique_ptr<MfActivate>> enumerate(std::uint32_t flags, Codec codec,
                                                     std::optional<std::uint64_t> luid) override {
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, guid_of(codec == Codec::H264   ? TypeGuid::H264
                                                                   : codec == Codec::Hevc ? TypeGuid::Hevc
                                                                                          : TypeGuid::Av1)};
    ComPtr<IMFAttributes> store;
    if (luid && SUCCEEDED(mf_calls().create_attributes(&store, 1)) && store) {
      store->SetBlob(kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(&*luid), sizeof(LUID));
    }
    IMFActivate** items = nullptr;
    UINT32 count = 0;
    // Starting from a failure code makes a missing mft_enum2 take the same path as one that
    // failed: the older function below, which has no parameter for the adapter.
    HRESULT enumerated = E_NOTIMPL;
    if (const auto mftenum2 = mf_calls().mft_enum2) {
      enumerated = mftenum2(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, store.Get(), &items, &count);
    }
    if (FAILED(enumerated)) {
      // A failed call may have left something in the out values; they are cleared so that the
      // second attempt, or the loop, starts from an empty list.
      items = nullptr;
      count = 0;
      if (FAILED(mf_calls().mft_enum_ex(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &items, &count))) {
        items = nullptr;
        count = 0;
      }
    }
    std::vector<std::unique_ptr<MfActivate>> out;
    for (UINT32 i = 0; i < count; ++i) {
      if (items[i] == nullptr) continue;
      ComPtr<IMFActivate> own;
      // Each entry carries a reference that the caller owns, and the array itself is a separate
      // allocation. Attach takes over the entries one by one, after which only the array is left
      // to free.
      own.Attach(items[i]);
      out.push_back(std::make_unique<Win32Activate>(std::move(own)));
    }
    CoTaskMemFree(items);
    return out;
  }

  std::expected<std::unique_ptr<MfMediaType>, HResult> create_media_type() override {
    ComPtr<IMFMediaType> type;
    if (const HRESULT hr = mf_calls().create_media_type(&type); FAILED(hr)) return std::unexpected(hr);
    if (!type) return std::unique_ptr<MfMediaType>();
    return std::make_unique<Win32MediaType>(std::move(type));
  }
  std::expected<std::unique_ptr<MfSample>, HResult> create_sample() override {
    ComPtr<IMFSample> sample;
    if (const HRESULT hr = mf_calls().create_sample(&sample); FAILED(hr)) return std::unexpected(hr);
    if (!sample) return std::unique_ptr<MfSample>();
    return std::make_unique<Win32Sample>(std::move(sample));
  }
  std::expected<std::unique_ptr<MfBuffer>, HResult> create_memory_buffer(std::uint32_t size) override {
    ComPtr<IMFMediaBuffer> buffer;
    if (const HRESULT hr = mf_calls().create_memory_buffer(size, &buffer); FAILED(hr)) return std::unexpected(hr);
    if (!buffer) return std::unique_ptr<MfBuffer>();
    return std::make_unique<Win32Buffer>(std::move(buffer));
  }
  // Wraps subresource 0 of the texture as a buffer without copying its pixels, so the texture's
  // contents must stay unchanged until the encoder has read them.
  std::expected<std::unique_ptr<MfBuffer>, HResult> create_surface_buffer(void* texture) override {
    ComPtr<IMFMediaBuffer> buffer;
    if (const HRESULT hr = mf_calls().create_dxgi_surface_buffer(__uuidof(ID3D11Texture2D),
                                                                 static_cast<ID3D11Texture2D*>(texture), 0, FALSE, &buffer);
        FAILED(hr)) {
      return std::unexpected(hr);
    }
    if (!buffer) return std::unique_ptr<MfBuffer>();
    ComPtr<IMF2DBuffer> two_d;
    DWORD length = 0;
    // States how many bytes the buffer holds, taken from its contiguous size. If the size cannot
    // be had, the buffer is still returned with the length it was created with.
    if (SUCCEEDED(buffer.As(&two_d)) && two_d && SUCCEEDED(two_d->GetContiguousLength(&length))) {
      buffer->SetCurrentLength(length);
    }
    return std::make_unique<Win32Buffer>(std::move(buffer));
  }
  std::expected<std::shared_ptr<MfDeviceManager>, HResult> create_device_manager() override {
    UINT token = 0;
    ComPtr<IMFDXGIDeviceManager> manager;
    if (const HRESULT hr = mf_calls().create_dxgi_device_manager(&token, &manager); FAILED(hr)) return std::unexpected(hr);
    if (!manager) return std::shared_ptr<MfDeviceManager>();
    return std::make_shared<Win32DeviceManager>(std::move(manager), token);
  }
  std::string error_text(HResult hr) override { return win32::hresult_text(hr); }
};

}  // namespace

// The check for Media Foundation comes before anything is built, because Win32Platform relies on
// its functions being there. When they are missing, a note is stored for the chosen kind of
// encoder, hardware or not, and the result is unavailable.
EncodeResult<std::unique_ptr<VideoEncoder>> open_mf(bool hardware, GpuDevice& gpu, const EncoderSettings& s) {
  if (platform::media_foundation() == nullptr) {
    set_mf_open_note(hardware, platform::kMediaFoundationMissing);
    return std::unexpected(EncodeError::unavailable());
  }
  return open_mf_encoder(std::make_shared<Win32Platform>(),
                         std::make_shared<Win32Device>(static_cast<ID3D11Device*>(gpu.native())), hardware, s);
}

}  // namespace quorblend::encode::backend
