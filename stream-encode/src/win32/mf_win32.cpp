// The Media Foundation back end: an encoder transform (MFT) found by enumeration, in hardware on the
// device's adapter or in software, driven through IMFTransform and ICodecAPI. Asynchronous transforms
// announce "need input" and "have output" as events, which a thread of their own pumps into a queue.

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

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "backends.hpp"
#include "hresult_text.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "stream_encode/annexb.hpp"

// mingw-w64 declares ICodecAPI without the id that __uuidof needs.
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)

namespace quorblend::encode::backend {
namespace {

using Microsoft::WRL::ComPtr;

// Missing from mingw-w64's headers: the enumeration with an attribute store (Windows 10), reached
// through GetProcAddress, and the attribute that limits it to one adapter.
using MFTEnum2Fn = HRESULT(WINAPI*)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*,
                                    IMFAttributes*, IMFActivate***, UINT32*);
// {1D39518C-E220-4DA8-A07F-BA172552D6B1}
constexpr GUID kMftEnumAdapterLuid = {0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};

constexpr auto kEventWait = std::chrono::milliseconds(80);

std::string detail_of(const char* label, HRESULT hr) { return std::string(label) + ": " + win32::hresult_text(hr); }

const GUID& codec_subtype(Codec codec) {
  switch (codec) {
    case Codec::H264: return MFVideoFormat_H264;
    case Codec::Hevc: return MFVideoFormat_HEVC;
    case Codec::Av1: return MFVideoFormat_AV1;
  }
  return MFVideoFormat_H264;
}

std::uint64_t pack(std::uint32_t high, std::uint32_t low) { return (std::uint64_t{high} << 32) | low; }

std::string friendly_name(IMFActivate* activate) {
  wchar_t* name = nullptr;
  UINT32 length = 0;
  if (activate == nullptr || FAILED(activate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length)) ||
      name == nullptr) {
    return {};
  }
  std::string out = platform::from_wide(platform::WideStringView(name, length)).value_or("");
  CoTaskMemFree(name);
  return out;
}

// The event pump of an asynchronous transform ("quorblend-mf-eventos"): forwards every event type
// until GetEvent fails (the transform was shut down) or nobody listens.
class MfEventThread {
 public:
  explicit MfEventThread(ComPtr<IMFMediaEventGenerator> generator) {
    try {
      thread_ = std::thread([this, generator] { pump(generator); });
    } catch (...) {
      std::lock_guard lock(state_->lock);
      state_->sender_gone = true;
    }
  }
  ~MfEventThread() {
    {
      std::lock_guard lock(state_->lock);
      state_->receiver_gone = true;
    }
    if (thread_.joinable()) thread_.join();
  }

  // The next event type, or nothing when the deadline passed with nothing queued or the pump ended.
  std::optional<MediaEventType> wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->lock);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->sender_gone; });
    if (state_->queue.empty()) return std::nullopt;
    const MediaEventType type = state_->queue.front();
    state_->queue.pop_front();
    return type;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<MediaEventType> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

  void pump(ComPtr<IMFMediaEventGenerator> generator) {
    platform::set_current_thread_name("quorblend-mf-eventos");
    for (;;) {
      ComPtr<IMFMediaEvent> event;
      if (FAILED(generator->GetEvent(0, &event)) || !event) break;
      MediaEventType type = 0;
      if (FAILED(event->GetType(&type))) type = 0;
      std::lock_guard lock(state_->lock);
      if (state_->receiver_gone) break;
      state_->queue.push_back(type);
      state_->ready.notify_one();
    }
    std::lock_guard lock(state_->lock);
    state_->sender_gone = true;
    state_->ready.notify_one();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

struct Candidate {
  Candidate() = default;
  Candidate(Candidate&&) = default;
  Candidate& operator=(Candidate&&) = default;
  // A candidate dropped with its event pump running: shutting the transform down is what makes the
  // pump's waiting GetEvent fail, so the thread can be joined.
  ~Candidate() {
    ComPtr<IMFShutdown> shutdown;
    if (events && transform && SUCCEEDED(transform.As(&shutdown)) && shutdown) shutdown->Shutdown();
  }

  ComPtr<IMFTransform> transform;
  ComPtr<ICodecAPI> codec_api;
  ComPtr<IMFDXGIDeviceManager> manager;
  std::unique_ptr<MfEventThread> events;
  bool async = false;
  bool provides_samples = false;
  std::uint32_t output_buffer_size = 0;
  bool slices = false;
  std::vector<std::string> rejected;
};

class MfEncoder final : public VideoEncoder {
 public:
  MfEncoder(Candidate c, bool hardware, ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
            std::string name, const EncoderSettings& settings)
      : c_(std::move(c)), hardware_(hardware), device_(std::move(device)), context_(std::move(context)),
        name_(std::move(name)), settings_(settings) {
    caps_.slices = c_.slices;
    caps_.dynamic_bitrate = true;
    read_sequence_header();
  }

  ~MfEncoder() override {
    c_.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    ComPtr<IMFShutdown> shutdown;
    if (SUCCEEDED(c_.transform.As(&shutdown)) && shutdown) shutdown->Shutdown();
    c_.events.reset();
    MFShutdown();
  }

  BackendKind kind() const override { return hardware_ ? BackendKind::MfHardware : BackendKind::MfSoftware; }
  const EncoderCaps& caps() const override { return caps_; }
  const EncoderSettings& settings() const override { return settings_; }

  EncodeResult<void> register_input(unsigned index, std::shared_ptr<Texture> texture) override {
    if (!texture || texture->native() == nullptr) return std::unexpected(EncodeError::invalid_config());
    if (inputs_.size() <= index) inputs_.resize(index + 1);
    inputs_[index] = std::move(texture);
    return {};
  }

  EncodeResult<EncodedFrame> encode(unsigned index, const EncodeRequest& request) override;

  EncodeResult<void> set_bitrate(std::uint32_t bitrate) override {
    if (bitrate == settings_.bitrate) return {};
    if (auto r = set_codec_value(CODECAPI_AVEncCommonMeanBitRate, bitrate); !r) return r;
    (void)set_codec_value(CODECAPI_AVEncCommonBufferSize, buffer_size(bitrate));
    settings_.bitrate = bitrate;
    return {};
  }
  EncodeResult<void> set_frame_rate(std::uint32_t, std::uint32_t) override {
    return std::unexpected(EncodeError::invalid_config());
  }
  EncodeResult<void> set_rate_control(std::uint32_t vbv_percent, std::uint32_t aq_threshold_kbps,
                                      std::uint8_t min_qp) override {
    settings_.vbv_percent = vbv_percent;
    settings_.aq_threshold_kbps = aq_threshold_kbps;
    settings_.min_qp = min_qp;
    return set_codec_value(CODECAPI_AVEncCommonBufferSize, buffer_size(settings_.bitrate));
  }
  const std::string& last_error_detail() const override { return detail_; }
  std::string describe() const override {
    std::string out = "Media Foundation: " + (name_.empty() ? std::string("sin nombre") : name_) + " (" +
                      (hardware_ ? "en la tarjeta" : "por software") + ")";
    std::vector<std::string> merged;
    for (const std::string& label : c_.rejected) {
      if (merged.empty() || merged.back() != label) merged.push_back(label);
    }
    if (!merged.empty()) {
      out += " · no aceptó: ";
      for (std::size_t i = 0; i < merged.size(); ++i) out += (i ? ", " : "") + merged[i];
    }
    return out;
  }
  EncodeResult<void> invalidate_ref_frames(std::uint64_t, std::uint64_t) override {
    return std::unexpected(EncodeError::invalid_config());
  }

  std::uint32_t buffer_size(std::uint32_t bitrate) const;

 private:
  EncodeResult<void> set_codec_value(const GUID& property, std::uint32_t value) {
    if (!c_.codec_api) return std::unexpected(EncodeError::invalid_config());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    const HRESULT hr = c_.codec_api->SetValue(&property, &v);
    VariantClear(&v);
    if (FAILED(hr)) {
      detail_ = detail_of("SetValue", hr);
      return std::unexpected(EncodeError::system(hr));
    }
    return {};
  }

  void read_sequence_header() {
    ComPtr<IMFMediaType> type;
    UINT32 size = 0;
    if (FAILED(c_.transform->GetOutputCurrentType(0, &type)) || !type ||
        FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size))) {
      return;
    }
    std::vector<std::uint8_t> header(size);
    if (SUCCEEDED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, nullptr))) header_ = std::move(header);
  }

  EncodeResult<void> await(bool input, std::chrono::steady_clock::time_point deadline) {
    std::uint32_t& have = input ? input_credits_ : pending_outputs_;
    std::uint32_t& other = input ? pending_outputs_ : input_credits_;
    const MediaEventType wanted = input ? METransformNeedInput : METransformHaveOutput;
    const MediaEventType counted = input ? METransformHaveOutput : METransformNeedInput;
    if (have > 0) return {};
    for (;;) {
      const auto type = c_.events ? c_.events->wait(deadline) : std::nullopt;
      if (!type) return std::unexpected(EncodeError::busy());
      if (*type == wanted) break;
      if (*type == counted) ++other;
    }
    have = 1;
    return {};
  }

  EncodeResult<ComPtr<IMFMediaBuffer>> software_copy(ID3D11Texture2D* texture);
  EncodedFrame assemble(std::vector<std::uint8_t> output, bool key, std::uint64_t timestamp);

  Candidate c_;
  bool hardware_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Texture2D> staging_;
  std::string name_;
  EncoderSettings settings_;
  EncoderCaps caps_;
  std::string detail_;
  std::vector<std::uint8_t> header_;
  std::vector<std::shared_ptr<Texture>> inputs_;
  std::deque<std::uint64_t> pending_timestamps_;
  std::uint64_t frames_ = 0;
  std::uint32_t input_credits_ = 0;
  std::uint32_t pending_outputs_ = 0;
};

std::uint32_t mf_buffer_size(const EncoderSettings& s, std::uint32_t bitrate, bool hardware) {
  std::uint64_t bits = vbv_buffer_bits(bitrate, s.fps_num, s.fps_den, s.vbv_percent);
  if (!hardware) {
    // Microsoft's software H.264 encoder stalls with a buffer under about fifteen frames.
    const std::uint64_t fifteen = std::uint64_t{bitrate} * std::max<std::uint32_t>(s.fps_den, 1) /
                                  std::max<std::uint32_t>(s.fps_num, 1) * 15;
    bits = std::max(bits, std::min<std::uint64_t>(fifteen, 0xFFFFFFFFu));
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bits, kMaxFrameBytes * 8ull));
}

std::uint32_t MfEncoder::buffer_size(std::uint32_t bitrate) const { return mf_buffer_size(settings_, bitrate, hardware_); }

EncodeResult<ComPtr<IMFMediaBuffer>> MfEncoder::software_copy(ID3D11Texture2D* texture) {
  if (!staging_) {
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    if (const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &staging_); FAILED(hr)) {
      return std::unexpected(EncodeError::system(hr));
    }
    if (!staging_) return std::unexpected(EncodeError::invalid_config());
  }
  context_->CopyResource(staging_.Get(), texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (const HRESULT hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
    return std::unexpected(EncodeError::system(hr));
  }
  struct Unmap {
    ID3D11DeviceContext* context;
    ID3D11Texture2D* staging;
    ~Unmap() { context->Unmap(staging, 0); }
  } unmap{context_.Get(), staging_.Get()};
  const std::uint32_t w = settings_.width, h = settings_.height;
  const DWORD size = w * h * 3 / 2;
  ComPtr<IMFMediaBuffer> buffer;
  if (const HRESULT hr = MFCreateMemoryBuffer(size, &buffer); FAILED(hr)) return std::unexpected(EncodeError::system(hr));
  if (!buffer) return std::unexpected(EncodeError::system(0));
  BYTE* out = nullptr;
  if (const HRESULT hr = buffer->Lock(&out, nullptr, nullptr); FAILED(hr)) return std::unexpected(EncodeError::system(hr));
  const auto* in = static_cast<const std::uint8_t*>(mapped.pData);
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out + std::size_t{y} * w, in + std::size_t{y} * mapped.RowPitch, w);
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    std::memcpy(out + std::size_t{w} * h + std::size_t{y} * w, in + std::size_t{h + y} * mapped.RowPitch, w);
  }
  buffer->Unlock();
  if (const HRESULT hr = buffer->SetCurrentLength(size); FAILED(hr)) return std::unexpected(EncodeError::system(hr));
  return buffer;
}

EncodedFrame MfEncoder::assemble(std::vector<std::uint8_t> output, bool key, std::uint64_t timestamp) {
  EncodedFrame f;
  f.data = strip_access_unit_delimiters(output, settings_.codec);
  if (key && settings_.codec != Codec::Av1 && !has_parameter_set(f.data, settings_.codec)) {
    if (header_.empty()) read_sequence_header();
    f.data.insert(f.data.begin(), header_.begin(), header_.end());
  }
  f.slice_offsets = vcl_nal_offsets(f.data, settings_.codec);
  f.timestamp = timestamp;
  f.frame_type = key ? FrameType::Key : FrameType::Predicted;
  return f;
}

EncodeResult<EncodedFrame> MfEncoder::encode(unsigned index, const EncodeRequest& request) {
  if (index >= inputs_.size() || !inputs_[index]) return std::unexpected(EncodeError::invalid_config());
  const std::shared_ptr<Texture> input = inputs_[index];
  auto* texture = static_cast<ID3D11Texture2D*>(input->native());
  if (c_.async) {
    if (auto r = await(true, std::chrono::steady_clock::now() + kEventWait); !r) return std::unexpected(r.error());
  }
  if (request.force_keyframe) (void)set_codec_value(CODECAPI_AVEncVideoForceKeyFrame, 1);
  ComPtr<IMFSample> sample;
  if (const HRESULT hr = MFCreateSample(&sample); FAILED(hr)) return std::unexpected(EncodeError::system(hr));
  if (!sample) return std::unexpected(EncodeError::system(0));
  ComPtr<IMFMediaBuffer> buffer;
  if (hardware_) {
    if (const HRESULT hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture, 0, FALSE, &buffer); FAILED(hr)) {
      return std::unexpected(EncodeError::system(hr));
    }
    if (!buffer) return std::unexpected(EncodeError::system(0));
    ComPtr<IMF2DBuffer> two_d;
    DWORD length = 0;
    if (SUCCEEDED(buffer.As(&two_d)) && two_d && SUCCEEDED(two_d->GetContiguousLength(&length))) {
      buffer->SetCurrentLength(length);
    }
  } else {
    auto copied = software_copy(texture);
    if (!copied) return std::unexpected(copied.error());
    buffer = std::move(*copied);
  }
  const std::int64_t duration = std::int64_t{std::max<std::uint32_t>(settings_.fps_den, 1)} * 10'000'000 /
                                std::max<std::uint32_t>(settings_.fps_num, 1);
  for (const HRESULT hr : {sample->AddBuffer(buffer.Get()), sample->SetSampleTime(static_cast<LONGLONG>(frames_) * duration),
                           sample->SetSampleDuration(duration)}) {
    if (FAILED(hr)) return std::unexpected(EncodeError::system(hr));
  }
  buffer.Reset();
  if (const HRESULT hr = c_.transform->ProcessInput(0, sample.Get(), 0); FAILED(hr)) {
    detail_ = detail_of("ProcessInput", hr);
    return std::unexpected(EncodeError::system(hr));
  }
  if (input_credits_ > 0) --input_credits_;
  ++frames_;
  pending_timestamps_.push_back(request.timestamp);
  if (c_.async) {
    if (auto r = await(false, std::chrono::steady_clock::now() + kEventWait); !r) return std::unexpected(r.error());
    if (pending_outputs_ > 0) --pending_outputs_;
  }
  for (;;) {
    ComPtr<IMFSample> out_sample;
    if (!c_.provides_samples) {
      ComPtr<IMFMediaBuffer> out_buffer;
      if (const HRESULT hr = MFCreateSample(&out_sample); FAILED(hr)) return std::unexpected(EncodeError::system(hr));
      if (const HRESULT hr = MFCreateMemoryBuffer(c_.output_buffer_size, &out_buffer); FAILED(hr)) {
        return std::unexpected(EncodeError::system(hr));
      }
      if (!out_sample || !out_buffer) return std::unexpected(EncodeError::system(0));
      if (const HRESULT hr = out_sample->AddBuffer(out_buffer.Get()); FAILED(hr)) return std::unexpected(EncodeError::system(hr));
    }
    MFT_OUTPUT_DATA_BUFFER data{};
    data.dwStreamID = 0;
    data.pSample = out_sample.Get();
    DWORD status = 0;
    const HRESULT hr = c_.transform->ProcessOutput(0, 1, &data, &status);
    if (data.pEvents != nullptr) data.pEvents->Release();
    ComPtr<IMFSample> produced;
    if (c_.provides_samples && data.pSample != nullptr) produced.Attach(data.pSample);
    else produced = out_sample;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      ComPtr<IMFMediaType> type;
      if (const HRESULT e = c_.transform->GetOutputAvailableType(0, 0, &type); FAILED(e)) return std::unexpected(EncodeError::system(e));
      if (const HRESULT e = c_.transform->SetOutputType(0, type.Get(), 0); FAILED(e)) return std::unexpected(EncodeError::system(e));
      read_sequence_header();
      MFT_OUTPUT_STREAM_INFO info{};
      if (const HRESULT e = c_.transform->GetOutputStreamInfo(0, &info); FAILED(e)) return std::unexpected(EncodeError::system(e));
      c_.provides_samples = (info.dwFlags & 0x100) != 0;
      continue;
    }
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::unexpected(EncodeError::busy());
    if (FAILED(hr)) {
      detail_ = detail_of("ProcessOutput", hr);
      return std::unexpected(EncodeError::system(hr));
    }
    if (!produced) return std::unexpected(EncodeError::busy());
    UINT32 clean = 0;
    const bool key = SUCCEEDED(produced->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean == 1;
    ComPtr<IMFMediaBuffer> contiguous;
    if (const HRESULT e = produced->ConvertToContiguousBuffer(&contiguous); FAILED(e)) return std::unexpected(EncodeError::system(e));
    BYTE* bytes = nullptr;
    DWORD length = 0;
    if (const HRESULT e = contiguous->Lock(&bytes, nullptr, &length); FAILED(e)) return std::unexpected(EncodeError::system(e));
    std::vector<std::uint8_t> output(bytes, bytes + length);
    contiguous->Unlock();
    std::uint64_t timestamp = request.timestamp;
    if (!pending_timestamps_.empty()) {
      timestamp = pending_timestamps_.front();
      pending_timestamps_.pop_front();
    }
    return assemble(std::move(output), key, timestamp);
  }
}

// One candidate through the steps of the opening; the error carries the detail for the note.
struct CandidateError {
  EncodeError error;
  std::string detail;
};

std::expected<Candidate, CandidateError> open_candidate(IMFActivate* activate, bool hardware, ID3D11Device* device,
                                                        const EncoderSettings& s) {
  const auto fail = [](const char* label, HRESULT hr) {
    return std::unexpected(CandidateError{EncodeError::system(hr), detail_of(label, hr)});
  };
  Candidate c;
  if (const HRESULT hr = activate->ActivateObject(IID_PPV_ARGS(&c.transform)); FAILED(hr) || !c.transform) {
    return fail("ActivateObject", FAILED(hr) ? hr : 0);
  }
  ComPtr<IMFAttributes> attributes;
  bool d3d11_aware = false;
  if (SUCCEEDED(c.transform->GetAttributes(&attributes)) && attributes) {
    UINT32 value = 0;
    if (SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &value)) && value == 1) {
      c.async = true;
      if (const HRESULT hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1); FAILED(hr)) return fail("ASYNC_UNLOCK", hr);
    }
    attributes->SetUINT32(MF_LOW_LATENCY, 1);
    d3d11_aware = SUCCEEDED(attributes->GetUINT32(MF_SA_D3D11_AWARE, &value)) && value == 1;
  }
  if (hardware) {
    if (!d3d11_aware) {
      return std::unexpected(CandidateError{EncodeError::unavailable(), "la transformada no lee texturas D3D11"});
    }
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    if (context) {
      ComPtr<ID3D10Multithread> multithread;
      if (SUCCEEDED(context.As(&multithread)) && multithread) multithread->SetMultithreadProtected(TRUE);
    }
    UINT token = 0;
    if (const HRESULT hr = MFCreateDXGIDeviceManager(&token, &c.manager); FAILED(hr)) return fail("MFCreateDXGIDeviceManager", hr);
    if (!c.manager) return std::unexpected(CandidateError{EncodeError::unavailable(), "sin gestor DXGI"});
    if (const HRESULT hr = c.manager->ResetDevice(device, token); FAILED(hr)) return fail("ResetDevice", hr);
    if (const HRESULT hr = c.transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(c.manager.Get()));
        FAILED(hr)) {
      return fail("SET_D3D_MANAGER", hr);
    }
  }
  if (FAILED(c.transform.As(&c.codec_api)) || !c.codec_api) {
    c.codec_api.Reset();
    c.rejected.push_back("ICodecAPI");
  } else {
    const auto set = [&](const char* label, const GUID& property, std::uint32_t value) {
      if (FAILED(c.codec_api->IsSupported(&property))) {
        c.rejected.push_back(label);
        return false;
      }
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_UI4;
      v.ulVal = value;
      const HRESULT hr = c.codec_api->SetValue(&property, &v);
      VariantClear(&v);
      if (FAILED(hr)) c.rejected.push_back(label);
      return SUCCEEDED(hr);
    };
    const std::uint32_t fps_num = std::max<std::uint32_t>(s.fps_num, 1), fps_den = std::max<std::uint32_t>(s.fps_den, 1);
    const std::uint64_t gop_frames = std::uint64_t{fps_num} * 3600;
    const std::uint32_t gop = (gop_frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(gop_frames)) / fps_den;
    set("CBR", CODECAPI_AVEncCommonRateControlMode, 0);
    set("tasa", CODECAPI_AVEncCommonMeanBitRate, s.bitrate);
    set("búfer", CODECAPI_AVEncCommonBufferSize, mf_buffer_size(s, s.bitrate, hardware));
    set("baja latencia", CODECAPI_AVLowLatencyMode, 1);
    set("sin B", CODECAPI_AVEncMPVDefaultBPictureCount, 0);
    set("GOP", CODECAPI_AVEncMPVGOPSize, gop);
    set("velocidad", CODECAPI_AVEncCommonQualityVsSpeed, s.preset == 0 ? 0 : (std::min<std::uint32_t>(s.preset, 7) - 1) * 16);
    if (s.codec != Codec::Av1) set("QP máximo", CODECAPI_AVEncVideoMaxQP, 51);
    if (s.ref_frames != 0) set("referencias", CODECAPI_AVEncVideoMaxNumRefFrame, s.ref_frames);
    if (s.slices >= 2 && set("slices", CODECAPI_AVEncSliceControlMode, 2)) {
      const std::uint32_t rows = (s.height + 15) / 16;
      c.slices = set("slices", CODECAPI_AVEncSliceControlSize, std::max<std::uint32_t>((rows + s.slices - 1) / s.slices, 1));
    }
  }
  const std::uint32_t nominal = s.full_range ? 1 : 2;
  const std::uint32_t transfer = s.pq ? 15 : 5;
  const std::uint32_t matrix = s.colour_space == ColourSpace::Bt601 ? 2 : s.colour_space == ColourSpace::Bt709 ? 1 : 4;
  const std::uint32_t primaries = s.colour_space == ColourSpace::Bt601 ? 5 : s.colour_space == ColourSpace::Bt709 ? 2 : 9;
  for (const bool output : {true, false}) {
    ComPtr<IMFMediaType> type;
    if (const HRESULT hr = MFCreateMediaType(&type); FAILED(hr) || !type) return fail("MFCreateMediaType", FAILED(hr) ? hr : 0);
    const auto must = [&](HRESULT hr, const char* out_label, const char* in_label) -> std::optional<CandidateError> {
      if (SUCCEEDED(hr)) return std::nullopt;
      return CandidateError{EncodeError::system(hr), detail_of(output ? out_label : in_label, hr)};
    };
    std::optional<CandidateError> e;
    if (!e) e = must(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "out major", "in major");
    if (!e) e = must(type->SetGUID(MF_MT_SUBTYPE, output ? codec_subtype(s.codec) : MFVideoFormat_NV12), "out subtype", "in subtype");
    if (!e) e = must(type->SetUINT64(MF_MT_FRAME_SIZE, pack(s.width, s.height)), "out size", "in size");
    if (!e) e = must(type->SetUINT64(MF_MT_FRAME_RATE, pack(std::max<std::uint32_t>(s.fps_num, 1), std::max<std::uint32_t>(s.fps_den, 1))), "out rate", "in rate");
    if (!e && output) e = must(type->SetUINT32(MF_MT_AVG_BITRATE, s.bitrate), "out bitrate", "");
    if (!e) e = must(type->SetUINT32(MF_MT_INTERLACE_MODE, 2), "out interlace", "in interlace");
    if (e) return std::unexpected(*e);
    if (output && s.codec != Codec::Av1) type->SetUINT32(MF_MT_MPEG2_PROFILE, s.codec == Codec::H264 ? 100 : 1);
    type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, nominal);
    type->SetUINT32(MF_MT_YUV_MATRIX, matrix);
    type->SetUINT32(MF_MT_VIDEO_PRIMARIES, primaries);
    type->SetUINT32(MF_MT_TRANSFER_FUNCTION, transfer);
    if (output) {
      if (const HRESULT hr = c.transform->SetOutputType(0, type.Get(), 0); FAILED(hr)) return fail("SetOutputType", hr);
    } else if (const HRESULT hr = c.transform->SetInputType(0, type.Get(), 0); FAILED(hr)) {
      return fail("SetInputType", hr);
    }
  }
  MFT_OUTPUT_STREAM_INFO info{};
  if (const HRESULT hr = c.transform->GetOutputStreamInfo(0, &info); FAILED(hr)) return fail("GetOutputStreamInfo", hr);
  c.provides_samples = (info.dwFlags & 0x100) != 0;
  c.output_buffer_size = std::max<std::uint32_t>(info.cbSize, s.width * s.height * 3 / 2);
  if (c.async) {
    ComPtr<IMFMediaEventGenerator> generator;
    if (FAILED(c.transform.As(&generator)) || !generator) {
      return std::unexpected(CandidateError{EncodeError::unavailable(), "transformada asíncrona sin eventos"});
    }
    c.events = std::make_unique<MfEventThread>(std::move(generator));
  }
  if (const HRESULT hr = c.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr)) return fail("BEGIN_STREAMING", hr);
  if (const HRESULT hr = c.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr)) return fail("START_OF_STREAM", hr);
  return c;
}

struct ActivateList {
  IMFActivate** items = nullptr;
  UINT32 count = 0;
  ~ActivateList() {
    for (UINT32 i = 0; i < count; ++i) {
      if (items[i] != nullptr) items[i]->Release();
    }
    CoTaskMemFree(items);
  }
};

}  // namespace

EncodeResult<std::unique_ptr<VideoEncoder>> open_mf(bool hardware, GpuDevice& gpu, const EncoderSettings& s) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (const HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_LITE); FAILED(hr)) return std::unexpected(EncodeError::system(hr));
  if (s.ten_bit) {
    MFShutdown();
    return std::unexpected(EncodeError::invalid_config());
  }
  if (!hardware && s.codec != Codec::H264) {
    MFShutdown();
    return std::unexpected(EncodeError::unsupported_codec(s.codec));
  }
  auto* device = static_cast<ID3D11Device*>(gpu.native());
  std::optional<LUID> luid;
  if (hardware && device != nullptr) {
    ComPtr<IDXGIDevice> dxgi;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc{};
    if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&dxgi))) && dxgi && SUCCEEDED(dxgi->GetAdapter(&adapter)) && adapter &&
        SUCCEEDED(adapter->GetDesc(&desc))) {
      luid = desc.AdapterLuid;
    }
  }
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, codec_subtype(s.codec)};
  const UINT32 flags = hardware ? (MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER)
                                : (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER);
  ComPtr<IMFAttributes> store;
  if (luid && SUCCEEDED(MFCreateAttributes(&store, 1)) && store) {
    store->SetBlob(kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(&*luid), sizeof(LUID));
  }
  ActivateList list;
  HRESULT enumerated = E_NOTIMPL;
  // mfplat stays loaded while Media Foundation is started; the module is never freed here.
  if (HMODULE mfplat = GetModuleHandleW(L"mfplat.dll")) {
    if (auto mftenum2 = reinterpret_cast<MFTEnum2Fn>(reinterpret_cast<void*>(GetProcAddress(mfplat, "MFTEnum2")))) {
      enumerated = mftenum2(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, store.Get(), &list.items, &list.count);
    }
  }
  if (FAILED(enumerated)) {
    list.items = nullptr;
    list.count = 0;
    if (FAILED(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &list.items, &list.count))) {
      list.items = nullptr;
      list.count = 0;
    }
  }
  std::string note;
  for (UINT32 i = 0; i < list.count; ++i) {
    IMFActivate* activate = list.items[i];
    if (activate == nullptr) continue;
    auto candidate = open_candidate(activate, hardware, device, s);
    const std::string name = friendly_name(activate);
    if (!candidate) {
      note = name + " (" + display_encode_error(candidate.error().error) + "): " + candidate.error().detail;
      activate->ShutdownObject();
      continue;
    }
    ComPtr<ID3D11DeviceContext> context;
    if (device != nullptr) device->GetImmediateContext(&context);
    if (!context) {
      note = name + " (" + display_encode_error(EncodeError::system(0)) + "): GetImmediateContext: " + win32::hresult_text(0);
      continue;
    }
    return std::make_unique<MfEncoder>(std::move(*candidate), hardware, ComPtr<ID3D11Device>(device), std::move(context),
                                       name, s);
  }
  MFShutdown();
  set_mf_open_note(hardware, note);
  if (!note.empty()) return std::unexpected(EncodeError::backend(0));
  return std::unexpected(EncodeError::unsupported_codec(s.codec));
}

}  // namespace quorblend::encode::backend
