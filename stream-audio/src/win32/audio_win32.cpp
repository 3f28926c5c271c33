// The Windows side of the audio seam: MMDevice enumeration with friendly names, WASAPI loopback and
// render clients in shared mode, the endpoint volume, the policy-configuration object that switches the
// default output and mounts a device format.

#include <windows.h>
#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propvarutil.h>

#include <algorithm>
#include <cstring>

#include "audio_os.hpp"
#include "com_calls.hpp"
#include "platform/com_ptr.hpp"
#include "platform/text.hpp"

namespace quorblend::audio::os {

namespace {

using platform::ComPtr;

constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004u);
// The conversion flags let Windows resample and convert, so a stream can ask for 48 kHz float
// whatever the device's mix format is.
constexpr DWORD kLoopbackFlags = 0x88020000;  // LOOPBACK | AUTOCONVERTPCM | SRC_DEFAULT_QUALITY
constexpr DWORD kConvertFlags = 0x88000000;   // AUTOCONVERTPCM | SRC_DEFAULT_QUALITY
// REFERENCE_TIME counts units of 100 ns, so 500000 of them make 50 ms.
constexpr REFERENCE_TIME kCaptureBuffer = 500000;  // 50 ms
constexpr REFERENCE_TIME kRenderBuffer = 1000000;  // 100 ms

// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// The first field of these subtype ids is the wave format tag, 3 for float and 1 for PCM; the rest
// is common to both.
const GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The policy-configuration object is not in the SDK: its class and interface ids and the two methods
// used, at their places in the method table (slot 6 sets a device format, slot 13 the default endpoint).
const CLSID kPolicyConfigClass = {0x870af99c, 0x171d, 0x4f9e, {0xaf, 0x0d, 0xe6, 0x3d, 0xf4, 0x0c, 0x2b, 0xc9}};
const IID kPolicyConfigInterface = {0xf8679f50, 0x850a, 0x41cf, {0x9c, 0x72, 0x43, 0x0f, 0x29, 0x02, 0x90, 0xc8}};
// The order of declaration is the binary contract: IUnknown takes slots 0 to 2, so the first
// placeholder is slot 3. Adding, removing or moving a method would send calls to the wrong entry.
// The placeholders only hold places and do not carry real signatures, so they must not be called.
struct PolicyConfig : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE slot3() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot4() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot5() = 0;
  virtual HRESULT STDMETHODCALLTYPE set_device_format(PCWSTR id, WAVEFORMATEX* endpoint, WAVEFORMATEX* mix) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot7() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot8() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot9() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot10() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot11() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot12() = 0;
  virtual HRESULT STDMETHODCALLTYPE set_default_endpoint(PCWSTR id, ERole role) = 0;
};

// Frees the strings and formats that Windows hands out from the COM task allocator; delete would
// use the wrong heap.
struct CoTaskFree {
  void operator()(void* p) const { CoTaskMemFree(p); }
};
template <class T>
using CoTaskPtr = std::unique_ptr<T, CoTaskFree>;

AudioError mapped(HRESULT hr) { return audio_error_from_hresult(static_cast<std::int32_t>(hr)); }


// COM must already be initialised on the calling thread, which is why the public functions below
// call init_com first. A success that yields no object is reported as a system error with code 0.
std::expected<ComPtr<IMMDeviceEnumerator>, AudioError> enumerator() {
  ComPtr<IMMDeviceEnumerator> e;
  const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                      e.put_void());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  if (!e) return std::unexpected(system_error(0));
  return e;
}

// An id from Windows, strictly converted; none for a failure or text that is not UTF-16.
std::optional<std::string> device_id(IMMDevice* device) {
  LPWSTR raw = nullptr;
  if (FAILED(device->GetId(&raw)) || !raw) return std::nullopt;
  // Owned from here on, so the string is freed on the failed conversion as well.
  CoTaskPtr<wchar_t> owned(raw);
  auto text = platform::from_wide_nul(raw);
  if (!text) return std::nullopt;
  return *text;
}

// An empty id stands for the default render endpoint of the console role. Whatever stops the
// device itself from being found becomes Unavailable without its code; a failure to make the
// enumerator keeps its own error.
std::expected<ComPtr<IMMDevice>, AudioError> open_device(std::string_view id) {
  auto e = enumerator();
  if (!e) return std::unexpected(e.error());
  ComPtr<IMMDevice> device;
  HRESULT hr;
  if (id.empty()) {
    hr = (*e)->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
  } else {
    const platform::WideString wide = platform::to_wide_nul(id);
    hr = (*e)->GetDevice(wide.c_str(), device.put());
  }
  if (FAILED(hr) || !device) return std::unexpected(AudioError{AudioErrorKind::Unavailable, 0});
  return device;
}

// Each call activates a separate client. That matters because a client can be initialised only
// once, so asking for the mix channels never uses up the client of a stream.
std::expected<ComPtr<IAudioClient>, AudioError> activate_client(IMMDevice* device) {
  ComPtr<IAudioClient> client;
  const HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  if (!client) return std::unexpected(system_error(0));
  return client;
}

// Returns 0 when the device cannot be activated or tells no format, so 0 means unknown and not a
// real channel count.
std::uint32_t mix_channels(IMMDevice* device) {
  auto client = activate_client(device);
  if (!client) return 0;
  WAVEFORMATEX* raw = nullptr;
  if (FAILED((*client)->GetMixFormat(&raw)) || !raw) return 0;
  CoTaskPtr<WAVEFORMATEX> format(raw);
  return format->nChannels;
}

// Falls back to the id at each step that fails, so an endpoint whose name cannot be read still
// gets a label.
std::string friendly_name(IMMDevice* device, const std::string& id) {
  ComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.put())) || !store) return id;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (FAILED(store->GetValue(kFriendlyName, &value))) return id;
  PWSTR text = nullptr;
  const HRESULT hr = PropVariantToStringAlloc(value, &text);
  // The text is a separate allocation, so the property value can be cleared before the result is
  // checked, and is then released on both paths.
  PropVariantClear(&value);
  if (FAILED(hr) || !text) return id;
  CoTaskPtr<wchar_t> owned(text);
  auto name = platform::from_wide_nul(text);
  return name ? *name : id;
}

// The rate is fixed at 48 kHz, and the byte counts follow from channels and bits. Six channels of
// 24 bits give 6 * 3 = 18 bytes a frame and 864000 bytes a second.
WAVEFORMATEXTENSIBLE extensible_format(std::uint32_t channels, std::uint32_t mask, std::uint32_t bits, const GUID& subtype) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = static_cast<WORD>(channels);
  f.Format.nSamplesPerSec = 48000;
  f.Format.wBitsPerSample = static_cast<WORD>(bits);
  f.Format.nBlockAlign = static_cast<WORD>(channels * ((bits + 7) / 8));
  f.Format.nAvgBytesPerSec = 48000 * f.Format.nBlockAlign;
  // The 22 bytes that the extensible form adds after the basic header: valid bits, speaker mask
  // and subformat.
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
  f.dwChannelMask = mask;
  f.SubFormat = subtype;
  return f;
}

// The basic header has no place for a speaker mask, so it suits mono and stereo. Stereo comes to 8
// bytes a frame and 384000 bytes a second.
WAVEFORMATEX plain_float_format(std::uint32_t channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = static_cast<WORD>(channels);
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 32;
  f.nBlockAlign = static_cast<WORD>(channels * 4);
  f.nAvgBytesPerSec = 48000 * f.nBlockAlign;
  f.cbSize = 0;
  return f;
}

// The policy object's interface, or the failure of making it.
std::expected<ComPtr<PolicyConfig>, AudioError> policy_config() {
  ComPtr<IUnknown> object;
  // Created as plain IUnknown and then queried, so a class that cannot be made and an interface
  // that it does not offer fail at separate steps, each with its own code.
  HRESULT hr = CoCreateInstance(kPolicyConfigClass, nullptr, CLSCTX_ALL, __uuidof(IUnknown), object.put_void());
  if (FAILED(hr)) {
    ComPtr<IErrorInfo> info;
    GetErrorInfo(0, info.put());  // only taken so it does not linger on the thread
    return std::unexpected(system_error(hr));
  }
  if (!object) return std::unexpected(system_error(0));
  ComPtr<PolicyConfig> policy;
  hr = object->QueryInterface(kPolicyConfigInterface, policy.put_void());
  if (FAILED(hr)) {
    ComPtr<IErrorInfo> info;
    GetErrorInfo(0, info.put());
    return std::unexpected(system_error(hr));
  }
  if (!policy) return std::unexpected(AudioError{AudioErrorKind::Unavailable, 0});
  return policy;
}

// Wraps the endpoint's master volume. A failed read gives no value, so callers can tell it from a
// real 0 dB or an unmuted endpoint. The setters pass no event context and do not clamp: the scalar
// has to be from 0 to 1 already.
class WinVolume final : public EndpointVolume {
 public:
  explicit WinVolume(ComPtr<IAudioEndpointVolume> v) : v_(std::move(v)) {}
  std::optional<float> level_db() override {
    float db = 0;
    if (FAILED(v_->GetMasterVolumeLevel(&db))) return std::nullopt;
    return db;
  }
  std::optional<bool> muted() override {
    BOOL m = FALSE;
    if (FAILED(v_->GetMute(&m))) return std::nullopt;
    return m != FALSE;
  }
  std::optional<float> scalar() override {
    float s = 0;
    if (FAILED(v_->GetMasterVolumeLevelScalar(&s))) return std::nullopt;
    return s;
  }
  bool set_scalar(float s) override { return SUCCEEDED(v_->SetMasterVolumeLevelScalar(s, nullptr)); }
  bool set_mute(bool m) override { return SUCCEEDED(v_->SetMute(m ? TRUE : FALSE, nullptr)); }

 private:
  ComPtr<IAudioEndpointVolume> v_;
};

// Captures what a render endpoint plays. The mix format can be asked for before start, which lets
// the caller choose the channels to request. Packet calls need a successful start, because
// capture_ is null until then. Each packet then goes through next_packet_size, get_buffer and
// release_buffer in that order.
class WinLoopback final : public LoopbackStream {
 public:
  WinLoopback(ComPtr<IMMDevice> device, ComPtr<IAudioClient> client)
      : device_(std::move(device)), client_(std::move(client)) {}
  // The body runs before the members are released, so the client is stopped while its capture
  // service still exists.
  ~WinLoopback() override { stop(); }

  std::optional<MixFormat> mix_format() override {
    WAVEFORMATEX* raw = nullptr;
    if (FAILED(client_->GetMixFormat(&raw)) || !raw) return std::nullopt;
    CoTaskPtr<WAVEFORMATEX> f(raw);
    MixFormat out{f->nChannels, 0, false};
    // The mask is read only when the header declares the extra 22 bytes; a shorter block would be
    // read past its end. Otherwise has_mask stays false, which keeps "no mask given" apart from a
    // mask of 0.
    if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
      out.mask = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(f.get())->dwChannelMask;
      out.has_mask = true;
    }
    return out;
  }

  std::expected<void, AudioError> start(std::uint32_t channels, std::uint32_t mask) override {
    WAVEFORMATEXTENSIBLE ext = extensible_format(channels, mask, 32, kSubtypeFloat);
    WAVEFORMATEX plain = plain_float_format(channels);
    // One or two channels go out in the basic header and the mask is dropped; from three on the
    // mask is needed to say which speaker each channel is.
    WAVEFORMATEX* format = channels < 3 ? &plain : &ext.Format;
    HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags, kCaptureBuffer, 0, format, nullptr);
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    // A client gives out its services only after Initialize has succeeded.
    hr = client_->GetService(__uuidof(IAudioCaptureClient), capture_.put_void());
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    if (!capture_) return std::unexpected(system_error(0));
    ComPtr<IAudioEndpointVolume> volume;
    // The volume is optional: if it cannot be activated or queried, capture starts all the same
    // and volume() stays null.
    if (SUCCEEDED(device_->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume.put_void())) && volume) {
      DWORD support = 0;
      // Hardware volume acts after the loopback tap: only a software volume needs compensating.
      if (SUCCEEDED(volume->QueryHardwareSupport(&support)) && !(support & 0x1)) volume_.emplace(std::move(volume));
    }
    hr = client_->Start();
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    started_ = true;
    return {};
  }

  std::expected<std::uint32_t, std::int32_t> next_packet_size() override {
    UINT32 frames = 0;
    const HRESULT hr = capture_->GetNextPacketSize(&frames);
    if (FAILED(hr)) return std::unexpected(static_cast<std::int32_t>(hr));
    return frames;
  }

  // The samples are floats because start asked for that format. The pointer belongs to Windows and
  // is valid only until release_buffer, so the data must be used or copied before then. For a
  // silent packet the contents are to be taken as zeros whatever the memory holds. No data ready
  // is a success code and comes back as 0 frames.
  std::expected<CapturedPacket, std::int32_t> get_buffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    const HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) return std::unexpected(static_cast<std::int32_t>(hr));
    return CapturedPacket{reinterpret_cast<const float*>(data), frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0};
  }

  // WASAPI accepts either the full frame count of the last get_buffer or 0, which leaves the
  // packet to be read again.
  std::expected<void, std::int32_t> release_buffer(std::uint32_t frames) override {
    const HRESULT hr = capture_->ReleaseBuffer(frames);
    if (FAILED(hr)) return std::unexpected(static_cast<std::int32_t>(hr));
    return {};
  }

  // Null before start and for a hardware volume. The pointer refers to a member, so it must not
  // outlive the stream.
  EndpointVolume* volume() override { return volume_ ? &*volume_ : nullptr; }

  void stop() override {
    // The flag makes a second call, such as the destructor's after an explicit stop, do nothing.
    if (started_) client_->Stop();
    started_ = false;
  }

 private:
  ComPtr<IMMDevice> device_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  std::optional<WinVolume> volume_;
  bool started_ = false;
};

// Plays into a client that open_render has already initialised, so only start remains before sound
// runs. A writer takes padding from buffer_frames to find the room left, asks get_buffer for at
// most that many frames, fills them and releases them. With a buffer of 4800 frames and a padding
// of 1800 there is room for 3000.
class WinRender final : public RenderStreamOs {
 public:
  WinRender(ComPtr<IMMDevice> device, ComPtr<IAudioClient> client, ComPtr<IAudioRenderClient> render,
            RenderFormat format, std::uint32_t frames)
      : device_(std::move(device)), client_(std::move(client)), render_(std::move(render)), format_(format),
        frames_(frames) {}
  ~WinRender() override { stop(); }
  RenderFormat format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return frames_; }
  std::expected<void, AudioError> start() override {
    const HRESULT hr = client_->Start();
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    started_ = true;
    return {};
  }
  std::expected<std::uint32_t, std::int32_t> padding() override {
    UINT32 p = 0;
    const HRESULT hr = client_->GetCurrentPadding(&p);
    if (FAILED(hr)) return std::unexpected(static_cast<std::int32_t>(hr));
    return p;
  }
  std::expected<std::uint8_t*, std::int32_t> get_buffer(std::uint32_t frames) override {
    BYTE* data = nullptr;
    const HRESULT hr = render_->GetBuffer(frames, &data);
    if (FAILED(hr)) return std::unexpected(static_cast<std::int32_t>(hr));
    return data;
  }
  std::expected<void, std::int32_t> release_buffer(std::uint32_t frames) override {
    // Flags of 0 mean the frames are played as written, so the caller has to fill all it releases,
    // with zeros for silence.
    const HRESULT hr = render_->ReleaseBuffer(frames, 0);
    if (FAILED(hr)) return std::unexpected(static_cast<std::int32_t>(hr));
    return {};
  }
  void stop() override {
    if (started_) client_->Stop();  // a failure is of no use to anyone here
    started_ = false;
  }

 private:
  ComPtr<IMMDevice> device_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  RenderFormat format_;
  std::uint32_t frames_;
  bool started_ = false;
};

}  // namespace

std::expected<std::vector<AudioEndpoint>, AudioError> list_endpoints(Direction direction) {
  if (const HRESULT hr = init_com(); FAILED(hr)) return std::unexpected(system_error(hr));
  auto e = enumerator();
  if (!e) return std::unexpected(e.error());
  const EDataFlow flow = direction == Direction::Render ? eRender : eCapture;
  std::optional<std::string> default_id;
  {
    ComPtr<IMMDevice> def;
    // Having no default device is not an error: the list is still built, with no entry marked as
    // default.
    if (SUCCEEDED((*e)->GetDefaultAudioEndpoint(flow, eConsole, def.put())) && def) default_id = device_id(def.get());
  }
  ComPtr<IMMDeviceCollection> collection;
  HRESULT hr = (*e)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  if (!collection) return std::unexpected(system_error(0));
  UINT count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  std::vector<AudioEndpoint> out;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    // A device can disappear between the count and this call, so one that cannot be fetched is
    // passed over and the rest are still listed.
    if (FAILED(collection->Item(i, device.put())) || !device) continue;
    const auto id = device_id(device.get());
    if (!id || id->empty()) continue;
    out.push_back(AudioEndpoint{*id, friendly_name(device.get(), *id), mix_channels(device.get()),
                                default_id && *default_id == *id});
  }
  return out;
}

// An empty id asks about the default render endpoint; 0 stands for any failure.
std::uint32_t render_channel_count(std::string_view id) {
  if (FAILED(init_com())) return 0;
  auto device = open_device(id);
  return device ? mix_channels(device->get()) : 0;
}

std::expected<void, AudioError> set_default_endpoint(std::string_view id) {
  const platform::WideString wide = platform::to_wide_nul(id);
  if (const HRESULT hr = init_com(); FAILED(hr)) return std::unexpected(system_error(hr));
  auto policy = policy_config();
  if (!policy) return std::unexpected(policy.error());
  HRESULT results[3];
  // Windows keeps a default for each role (console, multimedia, communications). All three are
  // tried before any result is looked at, so one failure does not keep the others from switching,
  // and those that did switch are not put back.
  for (int role = 0; role < 3; ++role) results[role] = (*policy)->set_default_endpoint(wide.c_str(), static_cast<ERole>(role));
  // Going backwards reports the highest failing role: if roles 1 and 2 both fail, the code of role
  // 2 is returned.
  for (int role = 2; role >= 0; --role) {
    if (FAILED(results[role])) return std::unexpected(system_error(results[role]));
  }
  return {};
}

std::expected<void, AudioError> set_device_format(std::string_view id, std::uint32_t channels, std::uint32_t bits) {
  const platform::WideString wide = platform::to_wide_nul(id);
  if (const HRESULT hr = init_com(); FAILED(hr)) return std::unexpected(system_error(hr));
  auto policy = policy_config();
  if (!policy) return std::unexpected(policy.error());
  // The mask has one bit for each channel in the counts named here: 0x4 is the front centre alone,
  // 0x3F has six bits and 0x63F eight. Any other count gets the front pair, 0x3.
  const std::uint32_t mask = channels == 1 ? 0x4 : channels == 6 ? 0x3F : channels == 8 ? 0x63F : 0x3;
  WAVEFORMATEXTENSIBLE endpoint = extensible_format(channels, mask, bits, kSubtypePcm);
  // The endpoint and mix formats are passed as two separate writable structures, both starting
  // with the same PCM layout.
  WAVEFORMATEXTENSIBLE mix = endpoint;
  const HRESULT hr = (*policy)->set_device_format(wide.c_str(), &endpoint.Format, &mix.Format);
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  return {};
}

// The client is returned uninitialised on purpose: the caller can read its mix format first, and
// start then initialises it with the channels chosen.
std::expected<std::unique_ptr<LoopbackStream>, AudioError> open_loopback(std::string_view id) {
  if (const HRESULT hr = init_com(); FAILED(hr)) return std::unexpected(system_error(hr));
  auto device = open_device(id);
  if (!device) return std::unexpected(device.error());
  auto client = activate_client(device->get());
  if (!client) return std::unexpected(client.error());
  return std::make_unique<WinLoopback>(std::move(*device), std::move(*client));
}

// Unlike the loopback, the client is initialised here, so the returned stream already knows its
// format and buffer size.
std::expected<std::unique_ptr<RenderStreamOs>, AudioError> open_render(std::string_view id, RenderMode mode) {
  if (const HRESULT hr = init_com(); FAILED(hr)) return std::unexpected(system_error(hr));
  auto device = open_device(id);
  if (!device) return std::unexpected(device.error());
  auto client = activate_client(device->get());
  if (!client) return std::unexpected(client.error());
  RenderFormat format;
  HRESULT hr;
  if (mode == RenderMode::MonoFloat48k) {
    WAVEFORMATEX mono = plain_float_format(1);
    // The conversion flags make Windows carry the single 48 kHz float channel to whatever the
    // device mixes in.
    hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, kConvertFlags, kRenderBuffer, 0, &mono, nullptr);
    format = RenderFormat{WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32, 4};
  } else {
    WAVEFORMATEX* raw = nullptr;
    hr = (*client)->GetMixFormat(&raw);
    if (FAILED(hr) || !raw) return std::unexpected(FAILED(hr) ? mapped(hr) : system_error(0));
    CoTaskPtr<WAVEFORMATEX> mix(raw);
    format = RenderFormat{mix->wFormatTag, mix->nChannels, mix->nSamplesPerSec, mix->wBitsPerSample, mix->nBlockAlign};
    // This is the device's own mix format, so no conversion flags are needed. The fields were
    // copied above because the block is freed at the end of this branch.
    hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kRenderBuffer, 0, mix.get(), nullptr);
  }
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  UINT32 frames = 0;
  // Windows may allocate more than the 100 ms asked for, so the real size is read back after
  // Initialize.
  hr = (*client)->GetBufferSize(&frames);
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  ComPtr<IAudioRenderClient> render;
  hr = (*client)->GetService(__uuidof(IAudioRenderClient), render.put_void());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  if (!render) return std::unexpected(system_error(0));
  return std::make_unique<WinRender>(std::move(*device), std::move(*client), std::move(render), format, frames);
}

}  // namespace quorblend::audio::os
