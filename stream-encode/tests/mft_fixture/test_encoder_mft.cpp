// A Media Foundation H.264 encoder transform for the Windows tests (see README.md beside this file):
// registered as a hardware-style asynchronous transform and as a synchronous software one, it behaves
// as Microsoft documents encoder transforms, records every call it gets, and encodes with x264.
//
// Documented behaviour it holds its caller to:
// - Asynchronous: locked (MF_E_TRANSFORM_ASYNC_LOCKED from every IMFTransform method but GetAttributes)
//   until MF_TRANSFORM_ASYNC_UNLOCK is set; input only after a METransformNeedInput event
//   (MF_E_NOTACCEPTING otherwise), output only after a METransformHaveOutput event (E_UNEXPECTED
//   otherwise); it provides its own output samples; events through IMFMediaEventGenerator; after
//   IMFShutdown::Shutdown every call fails with MF_E_SHUTDOWN.
// - Encoders take their output type first (MF_E_TRANSFORM_TYPE_NOT_SET for an input type before it),
//   then an NV12 input type of the same frame size and rate (MF_E_INVALIDMEDIATYPE otherwise).
// - ICodecAPI: IsSupported S_OK or E_NOTIMPL; SetValue E_INVALIDARG for a VARIANT type other than the
//   property's documented one (VT_UI4, or VT_BOOL holding VARIANT_TRUE/VARIANT_FALSE for
//   AVLowLatencyMode) or a value outside the property's range.
// - MFT_MESSAGE_SET_D3D_MANAGER with an IMFDXGIDeviceManager (hardware kind only; E_NOTIMPL for the
//   software kind, which is no Direct3D-aware transform); a Direct3D input is read through the
//   manager's device with LockDevice/UnlockDevice, inside the context's multithread section.

#include <initguid.h>

#include <windows.h>
#include <codecapi.h>
#include <d3d10.h>
#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <wrl/client.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <x264.h>
}

// mingw-w64 declares ICodecAPI without the id that __uuidof needs.
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)

namespace {

using Microsoft::WRL::ComPtr;

// {5B6A0C3E-8E5D-4F3B-9D0A-6E2F7C1A4B01}: the hardware-style asynchronous registration.
constexpr CLSID kHardwareClsid = {0x5b6a0c3e, 0x8e5d, 0x4f3b, {0x9d, 0x0a, 0x6e, 0x2f, 0x7c, 0x1a, 0x4b, 0x01}};
// {5B6A0C3E-8E5D-4F3B-9D0A-6E2F7C1A4B02}: the synchronous software registration.
constexpr CLSID kSoftwareClsid = {0x5b6a0c3e, 0x8e5d, 0x4f3b, {0x9d, 0x0a, 0x6e, 0x2f, 0x7c, 0x1a, 0x4b, 0x02}};
constexpr wchar_t kHardwareName[] = L"Quorblend test H.264 encoder (hardware-style)";
constexpr wchar_t kSoftwareName[] = L"Quorblend test H.264 encoder (software)";

// The extended type of an event that has none (GUID_NULL, which this tool chain declares only with uuid.lib).
constexpr GUID kNoExtendedType{};

// Handle of this DLL, set in DllMain. register_class needs it, because GetModuleFileNameW with a
// null module gives the path of the host executable instead.
HMODULE g_module = nullptr;
// Live TestEncoder objects. Together with g_locks it decides what DllCanUnloadNow answers.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
// Goes up with each encoder and is not lowered when one dies, so an instance number in the record
// stands for one object while the module stays loaded. The first encoder gets 1.
std::atomic<long> g_instances{0};

// --- the record -----------------------------------------------------------------------------------

std::string hex32(std::uint32_t v) {
  // Ten characters and the terminating NUL fit in 16 bytes; E_NOTIMPL, for example, gives
  // 0x80004001.
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string utf8(const wchar_t* w) {
  if (w == nullptr) return {};
  // With a length of -1 the count includes the terminating NUL: L"abc" gives 4. A result of 0 is a
  // failure and 1 is an empty string, and both return empty text.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  // Writes n bytes into a string of n - 1, so the last one, the NUL, lands on the string's own
  // terminator.
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up once at run time, so the DLL still loads on a Windows whose kernel32 does not export
  // GetThreadDescription; the name is then recorded as empty.
  static const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) return {};
  PWSTR description = nullptr;
  if (FAILED(get(GetCurrentThread(), &description)) || description == nullptr) return {};
  std::string name = utf8(description);
  // GetThreadDescription allocates the text and leaves it to the caller to free with LocalFree.
  LocalFree(description);
  return name;
}

// One JSON object a line, appended to %QB_TEST_ENCODER_RECORD%; nothing when it is not set.
class Record {
 public:
  static Record& get() {
    static Record record;
    return record;
  }
  // `fields` is a ready-made JSON fragment such as "bytes":12, without braces or a leading comma,
  // and goes in unescaped; callers pass free text through json_text first. `kind` is not escaped
  // either. This takes the record's own mutex and not an encoder's, so it may be called with
  // TestEncoder::mutex_ held.
  void write(long instance, const char* kind, const std::string& call, HRESULT hr, const std::string& fields) {
    if (file_ == INVALID_HANDLE_VALUE) return;
    std::string line = "{\"instance\":" + std::to_string(instance) + ",\"kind\":\"" + kind + "\",\"call\":" +
                       json_text(call) + ",\"hr\":\"" + hex32(static_cast<std::uint32_t>(hr)) +
                       "\",\"tid\":" + std::to_string(GetCurrentThreadId()) + ",\"thread\":" + json_text(thread_name()) +
                       ",\"ms\":" + std::to_string(GetTickCount64());
    if (!fields.empty()) line += "," + fields;
    line += "}\n";
    // The line is built before the lock is taken, so two threads may write their lines in another
    // order than their "ms" values suggest. The lock and the single WriteFile keep each line
    // whole.
    std::lock_guard lock(mutex_);
    DWORD written = 0;
    WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

 private:
  Record() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"QB_TEST_ENCODER_RECORD", path, MAX_PATH);
    // 0 means the variable is unset or empty. A value too long for the buffer returns the size it
    // would need, which is at least MAX_PATH. Either way file_ stays invalid and write() does
    // nothing.
    if (n == 0 || n >= MAX_PATH) return;
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes each write go to the end of the file, so
    // existing lines survive and several processes can add to one record. The share mode lets a
    // test read the file while the encoder still has it open.
    file_ = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::mutex mutex_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// --- the codec properties -------------------------------------------------------------------------

struct Property {
  // Points at the CODECAPI_ constant itself; apply() tells properties apart by this address.
  const GUID* guid;
  const char* name;
  // The VARIANT type SetValue asks for, compared exactly and without any coercion.
  VARTYPE type;
  std::uint32_t max;  // the largest value the property takes
};

// The properties IsSupported and SetValue accept; a GUID outside this table gets E_NOTIMPL. A
// property listed here but not handled in apply(), such as AVEncCommonQualityVsSpeed, is checked
// and recorded and leaves x264 as it is.
const Property kProperties[] = {
    {&CODECAPI_AVEncCommonRateControlMode, "AVEncCommonRateControlMode", VT_UI4, 5},
    {&CODECAPI_AVEncCommonMeanBitRate, "AVEncCommonMeanBitRate", VT_UI4, 0xFFFFFFFFu},
    {&CODECAPI_AVEncCommonBufferSize, "AVEncCommonBufferSize", VT_UI4, 0xFFFFFFFFu},
    {&CODECAPI_AVLowLatencyMode, "AVLowLatencyMode", VT_BOOL, 1},
    {&CODECAPI_AVEncMPVDefaultBPictureCount, "AVEncMPVDefaultBPictureCount", VT_UI4, 16},
    {&CODECAPI_AVEncMPVGOPSize, "AVEncMPVGOPSize", VT_UI4, 0xFFFFFFFFu},
    {&CODECAPI_AVEncCommonQualityVsSpeed, "AVEncCommonQualityVsSpeed", VT_UI4, 100},
    {&CODECAPI_AVEncVideoMaxQP, "AVEncVideoMaxQP", VT_UI4, 51},
    {&CODECAPI_AVEncVideoMaxNumRefFrame, "AVEncVideoMaxNumRefFrame", VT_UI4, 16},
    {&CODECAPI_AVEncSliceControlMode, "AVEncSliceControlMode", VT_UI4, 2},
    {&CODECAPI_AVEncSliceControlSize, "AVEncSliceControlSize", VT_UI4, 0xFFFFFFFFu},
    {&CODECAPI_AVEncVideoForceKeyFrame, "AVEncVideoForceKeyFrame", VT_UI4, 1},
};

// Matches by GUID value, so the caller may pass its own copy of the GUID, and returns the table's
// entry, which lives as long as the module. Null for a null or unlisted GUID.
const Property* property_of(const GUID* guid) {
  if (guid == nullptr) return nullptr;
  for (const Property& p : kProperties) {
    if (IsEqualGUID(*p.guid, *guid)) return &p;
  }
  return nullptr;
}

std::string guid_text(const GUID& g) {
  // The text has 36 characters, in lower case and without braces.
  char b[48];
  std::snprintf(b, sizeof b, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return b;
}

// Gives the name for the record only. A name here does not mean the message is handled:
// COMMAND_MARKER has one, yet ProcessMessage answers it with E_NOTIMPL.
const char* message_name(MFT_MESSAGE_TYPE m) {
  switch (m) {
    case MFT_MESSAGE_COMMAND_FLUSH: return "COMMAND_FLUSH";
    case MFT_MESSAGE_COMMAND_DRAIN: return "COMMAND_DRAIN";
    case MFT_MESSAGE_SET_D3D_MANAGER: return "SET_D3D_MANAGER";
    case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING: return "NOTIFY_BEGIN_STREAMING";
    case MFT_MESSAGE_NOTIFY_END_STREAMING: return "NOTIFY_END_STREAMING";
    case MFT_MESSAGE_NOTIFY_END_OF_STREAM: return "NOTIFY_END_OF_STREAM";
    case MFT_MESSAGE_NOTIFY_START_OF_STREAM: return "NOTIFY_START_OF_STREAM";
    case MFT_MESSAGE_COMMAND_MARKER: return "COMMAND_MARKER";
    default: return "other";
  }
}

// --- the encoder ----------------------------------------------------------------------------------

struct Settings {
  // Taken from the output type, with the frame rate as a fraction: 30000 over 1001 stays exact.
  std::uint32_t width = 0, height = 0, fps_num = 0, fps_den = 1;
  // 0 means not set yet. A value set through ICodecAPI before SetOutputType wins over the one in
  // the media type.
  std::uint32_t bitrate = 0;  // bit/s
  // Size of the rate control buffer in bits; 0 lets open() use one second at the bitrate.
  std::uint32_t buffer_bits = 0;
  // Longest distance between key frames in pictures; 0 means no limit, so that after the first
  // picture key frames come on request or by x264's own choice.
  std::uint32_t gop = 0;
  std::uint32_t max_qp = 51;
  // 0 keeps the number of reference frames that the x264 preset chose.
  std::uint32_t refs = 0;
  // Height of a slice in rows of 16x16 macroblocks; 0 sets no limit.
  std::uint32_t slice_mb_rows = 0;
  bool full_range = false;
};

// x264 over NV12 pictures, one access unit out for each picture in (zero latency).
class X264 {
 public:
  ~X264() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }
  // Builds the x264 parameters from the settings and opens the encoder. The order counts: the
  // preset fills the whole structure, so the fields are set after it, and the profile is applied
  // last because it constrains what was set before. Settings changed later do not reach an open
  // encoder, apart from the bitrate and buffer that reconfigure_bitrate passes on.
  bool open(const Settings& s) {
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
    p.i_log_level = X264_LOG_NONE;
    // One thread means no frame threading, which would delay output behind input.
    p.i_threads = 1;
    p.i_width = static_cast<int>(s.width);
    p.i_height = static_cast<int>(s.height);
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = s.fps_num;
    p.i_fps_den = s.fps_den;
    p.i_keyint_max = s.gop != 0 ? static_cast<int>(s.gop) : X264_KEYINT_MAX_INFINITE;
    // B pictures would need a later picture first and so break the rule of one access unit out for
    // each picture in.
    p.i_bframe = 0;
    // Puts SPS and PPS in front of each key frame, so a decoder can start at any of them without
    // the header blob.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    // x264 counts in kbit/s and kbit: 8'000'000 bit/s becomes 8000. With the peak rate equal to
    // the average and no buffer size given, the buffer is 8000 kbit too, one second of video.
    p.rc.i_bitrate = static_cast<int>(s.bitrate / 1000);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = static_cast<int>(s.buffer_bits != 0 ? s.buffer_bits / 1000 : s.bitrate / 1000);
    p.rc.i_qp_max = static_cast<int>(s.max_qp);
    if (s.refs != 0) p.i_frame_reference = static_cast<int>(s.refs);
    // x264 limits a slice by macroblocks, so rows are multiplied by the macroblocks in a row,
    // rounded up. At width 1920 a row has (1920 + 15) / 16 = 120, and 4 rows give 480.
    if (s.slice_mb_rows != 0) p.i_slice_max_mbs = static_cast<int>(s.slice_mb_rows * ((s.width + 15) / 16));
    p.vui.b_fullrange = s.full_range ? 1 : 0;
    if (x264_param_apply_profile(&p, "high") < 0) return false;
    encoder_ = x264_encoder_open(&p);
    width_ = s.width;
    height_ = s.height;
    return encoder_ != nullptr;
  }
  // Changes the rate of the running encoder without reopening it. It starts from the parameters in
  // force, so everything else stays; a buffer size of 0 keeps the current buffer. False when no
  // encoder is open or x264 refuses.
  bool reconfigure_bitrate(std::uint32_t bitrate, std::uint32_t buffer_bits) {
    if (encoder_ == nullptr) return false;
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    p.rc.i_bitrate = static_cast<int>(bitrate / 1000);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    if (buffer_bits != 0) p.rc.i_vbv_buffer_size = static_cast<int>(buffer_bits / 1000);
    return x264_encoder_reconfig(encoder_, &p) == 0;
  }
  // SPS and PPS in Annex-B form.
  std::vector<std::uint8_t> headers() {
    std::vector<std::uint8_t> out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (encoder_ == nullptr || x264_encoder_headers(encoder_, &nals, &count) < 0) return out;
    for (int i = 0; i < count; ++i) {
      // x264 also returns an SEI unit among its headers, which is left out here.
      if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
        out.insert(out.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
      }
    }
    return out;
  }
  // `picture` is tightly packed NV12. False when x264 refuses the picture.
  bool encode(std::vector<std::uint8_t>& picture, bool idr, std::vector<std::uint8_t>& out, bool& key) {
    x264_picture_t in, got;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = picture.data();
    in.img.i_stride[0] = static_cast<int>(width_);
    // The interleaved chroma plane starts right after width x height luma bytes and has the same
    // stride, since each row holds width / 2 pairs of U and V. The caller must supply width x
    // height x 3 / 2 bytes.
    in.img.plane[1] = picture.data() + std::size_t{width_} * height_;
    in.img.i_stride[1] = static_cast<int>(width_);
    // Only a rising count: the sample's real time does not pass through x264 but travels beside
    // the picture in Picture and Coded.
    in.i_pts = pts_++;
    // AUTO leaves the choice to x264, which still makes the first picture a key frame.
    in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &got);
    if (bytes < 0) return false;
    out.clear();
    // The NAL units lie in memory that x264 owns and reuses, so they are copied out before the
    // next call.
    for (int i = 0; i < count; ++i) out.insert(out.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    key = got.b_keyframe != 0;
    return true;
  }

 private:
  x264_t* encoder_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  std::int64_t pts_ = 0;
};

// Reads an attribute that packs two 32-bit values, as frame size and frame rate do; 0 when it is
// missing or of another type. 1920x1080 has 1920 in the upper half and 1080 in the lower.
std::uint64_t u64_of(IMFMediaType* type, const GUID& key) {
  UINT64 v = 0;
  return SUCCEEDED(type->GetUINT64(key, &v)) ? v : 0;
}

// One class serves both kinds, chosen by async_. A picture goes from ProcessInput through pending_
// to the worker thread, or straight to encode_one on the synchronous kind, then waits in ready_
// for ProcessOutput. On the asynchronous kind two counters follow the events: START_OF_STREAM sets
// input_requests_ to 1, ProcessInput takes it to 0, the worker raises output_announced_ to 1, and
// ProcessOutput lowers that and asks for input again. One START_OF_STREAM thus keeps one picture
// in flight.
class TestEncoder final : public IMFTransform, public IMFMediaEventGenerator, public ICodecAPI, public IMFShutdown {
 public:
  // The reference count starts at 1 and belongs to the creator, which must release it. The
  // software kind gets an empty attribute store and no event queue.
  explicit TestEncoder(bool async) : async_(async), instance_(++g_instances) {
    ++g_objects;
    MFCreateAttributes(&attributes_, 4);
    if (attributes_) {
      if (async_) {
        attributes_->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
        attributes_->SetUINT32(MF_SA_D3D11_AWARE, TRUE);
        attributes_->SetString(MFT_ENUM_HARDWARE_URL_Attribute, L"quorblend-test-encoder");
      }
    }
    if (async_) MFCreateEventQueue(&events_);
    record("create", S_OK, std::string("\"async\":") + (async_ ? "true" : "false"));
  }
  ~TestEncoder() {
    // The worker uses `this` without holding a reference, so it has to be gone before the members
    // are destroyed, also when the caller never called Shutdown.
    stop_worker();
    --g_objects;
  }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // IUnknown is answered with the IMFTransform base. The class inherits IUnknown four times
    // over, and COM identity needs the same pointer for each such query.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMFTransform)) {
      *out = static_cast<IMFTransform*>(this);
    } else if (IsEqualIID(iid, IID_IMFMediaEventGenerator) && async_) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else if (IsEqualIID(iid, __uuidof(ICodecAPI))) {
      *out = static_cast<ICodecAPI*>(this);
    } else if (IsEqualIID(iid, IID_IMFShutdown)) {
      *out = static_cast<IMFShutdown*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const long left = --refs_;
    // The decremented value is kept in a local because refs_ no longer exists after the delete.
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // IMFTransform
  STDMETHODIMP GetStreamLimits(DWORD* in_min, DWORD* in_max, DWORD* out_min, DWORD* out_max) override {
    const HRESULT locked = gate("GetStreamLimits");
    if (FAILED(locked)) return locked;
    if (!in_min || !in_max || !out_min || !out_max) return done("GetStreamLimits", E_POINTER);
    *in_min = *in_max = *out_min = *out_max = 1;
    return done("GetStreamLimits", S_OK);
  }
  STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override {
    const HRESULT locked = gate("GetStreamCount");
    if (FAILED(locked)) return locked;
    if (!inputs || !outputs) return done("GetStreamCount", E_POINTER);
    *inputs = *outputs = 1;
    return done("GetStreamCount", S_OK);
  }
  STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override {
    const HRESULT locked = gate("GetStreamIDs");
    if (FAILED(locked)) return locked;
    // Under the Media Foundation contract E_NOTIMPL here means that the streams are numbered from
    // 0, which is why the other methods accept stream 0 alone.
    return done("GetStreamIDs", E_NOTIMPL);
  }
  STDMETHODIMP GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
    const HRESULT locked = gate("GetInputStreamInfo");
    if (FAILED(locked)) return locked;
    if (stream != 0) return done("GetInputStreamInfo", MF_E_INVALIDSTREAMNUMBER);
    if (info == nullptr) return done("GetInputStreamInfo", E_POINTER);
    *info = {};
    info->dwFlags = MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER;
    return done("GetInputStreamInfo", S_OK);
  }
  STDMETHODIMP GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    const HRESULT locked = gate("GetOutputStreamInfo");
    if (FAILED(locked)) return locked;
    if (stream != 0) return done("GetOutputStreamInfo", MF_E_INVALIDSTREAMNUMBER);
    if (info == nullptr) return done("GetOutputStreamInfo", E_POINTER);
    *info = {};
    info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER;
    if (async_) {
      // Hardware encoders hand out samples of their own.
      info->dwFlags |= MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    } else {
      std::lock_guard lock(mutex_);
      // The synchronous kind writes into the caller's sample, so it states how large a buffer to
      // bring: the size of the raw picture, 1280 x 720 x 3 / 2 = 1382400 bytes for 720p. Before an
      // output type is set this is 0.
      info->cbSize = settings_.width * settings_.height * 3 / 2;
    }
    return done("GetOutputStreamInfo", S_OK, "\"flags\":" + std::to_string(info->dwFlags));
  }
  // Not gated, since the caller sets MF_TRANSFORM_ASYNC_UNLOCK through this very store; a gate
  // here would leave no way to unlock. It hands out the live store and not a copy, which is how
  // gate() sees the change.
  STDMETHODIMP GetAttributes(IMFAttributes** out) override {
    if (out == nullptr) return done("GetAttributes", E_POINTER);
    *out = attributes_.Get();
    if (*out != nullptr) (*out)->AddRef();
    return done("GetAttributes", *out != nullptr ? S_OK : E_NOTIMPL);
  }
  STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override {
    const HRESULT locked = gate("GetInputStreamAttributes");
    if (FAILED(locked)) return locked;
    return done("GetInputStreamAttributes", E_NOTIMPL);
  }
  STDMETHODIMP GetOutputStreamAttributes(DWORD, IMFAttributes**) override {
    const HRESULT locked = gate("GetOutputStreamAttributes");
    if (FAILED(locked)) return locked;
    return done("GetOutputStreamAttributes", E_NOTIMPL);
  }
  STDMETHODIMP DeleteInputStream(DWORD) override { return gated_refusal("DeleteInputStream", E_NOTIMPL); }
  STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return gated_refusal("AddInputStreams", E_NOTIMPL); }
  STDMETHODIMP GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** out) override {
    const HRESULT locked = gate("GetInputAvailableType");
    if (FAILED(locked)) return locked;
    if (stream != 0) return done("GetInputAvailableType", MF_E_INVALIDSTREAMNUMBER);
    if (out == nullptr) return done("GetInputAvailableType", E_POINTER);
    if (index != 0) return done("GetInputAvailableType", MF_E_NO_MORE_TYPES);
    ComPtr<IMFMediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    *out = type.Detach();
    return done("GetInputAvailableType", S_OK);
  }
  STDMETHODIMP GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** out) override {
    const HRESULT locked = gate("GetOutputAvailableType");
    if (FAILED(locked)) return locked;
    if (stream != 0) return done("GetOutputAvailableType", MF_E_INVALIDSTREAMNUMBER);
    if (out == nullptr) return done("GetOutputAvailableType", E_POINTER);
    if (index != 0) return done("GetOutputAvailableType", MF_E_NO_MORE_TYPES);
    std::lock_guard lock(mutex_);
    ComPtr<IMFMediaType> type;
    MFCreateMediaType(&type);
    // Once an output type is set the offer is a full copy of it, including the sequence header
    // that SetInputType adds; before that it is just a bare H.264 type.
    if (output_type_) {
      output_type_->CopyAllItems(type.Get());
    } else {
      type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    }
    *out = type.Detach();
    return done("GetOutputAvailableType", S_OK);
  }
  // The step that opens x264. It needs an output type first, because size, rate and bitrate come
  // from there, and on success it writes SPS and PPS into the output type. A caller that wants the
  // header must therefore read the current output type after this call.
  STDMETHODIMP SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    const HRESULT locked = gate("SetInputType");
    if (FAILED(locked)) return locked;
    if (stream != 0) return done("SetInputType", MF_E_INVALIDSTREAMNUMBER);
    std::lock_guard lock(mutex_);
    if (type == nullptr) return done("SetInputType", E_INVALIDARG);
    if (!output_type_) return done("SetInputType", MF_E_TRANSFORM_TYPE_NOT_SET);
    GUID major{}, subtype{};
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    const std::uint64_t size = u64_of(type, MF_MT_FRAME_SIZE), rate = u64_of(type, MF_MT_FRAME_RATE);
    // Built before the checks so that a refused type is recorded with what it held.
    const std::string fields = "\"subtype\":" + json_text(guid_text(subtype)) + ",\"size\":\"" +
                               std::to_string(size >> 32) + "x" + std::to_string(size & 0xFFFFFFFF) + "\"";
    // Size and rate are compared as packed 64-bit values, so the fraction must match literally:
    // 60/1 and 120/2 count as different rates.
    if (!IsEqualGUID(major, MFMediaType_Video) || !IsEqualGUID(subtype, MFVideoFormat_NV12) ||
        size != u64_of(output_type_.Get(), MF_MT_FRAME_SIZE) || rate != u64_of(output_type_.Get(), MF_MT_FRAME_RATE)) {
      return done("SetInputType", MF_E_INVALIDMEDIATYPE, fields);
    }
    // A test-only call ends here, before any state changes.
    if (flags & MFT_SET_TYPE_TEST_ONLY) return done("SetInputType", S_OK, fields);
    input_type_ = type;
    UINT32 nominal = 0;
    // When the attribute is missing the range keeps its earlier value, limited by default.
    if (SUCCEEDED(type->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &nominal))) settings_.full_range = nominal == MFNominalRange_0_255;
    // Both types are set: the encoder opens, and the output type carries its parameter sets.
    if (!x264_.open(settings_)) return done("SetInputType", E_FAIL, fields + ",\"x264\":\"refused\"");
    const std::vector<std::uint8_t> header = x264_.headers();
    output_type_->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), static_cast<UINT32>(header.size()));
    return done("SetInputType", S_OK, fields);
  }
  STDMETHODIMP SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    const HRESULT locked = gate("SetOutputType");
    if (FAILED(locked)) return locked;
    if (stream != 0) return done("SetOutputType", MF_E_INVALIDSTREAMNUMBER);
    std::lock_guard lock(mutex_);
    if (type == nullptr) return done("SetOutputType", E_INVALIDARG);
    // Once the input type is set x264 has been given the size and rate, so the output type is
    // fixed from then on.
    if (input_type_) return done("SetOutputType", MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
    GUID major{}, subtype{};
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    const std::uint64_t size = u64_of(type, MF_MT_FRAME_SIZE), rate = u64_of(type, MF_MT_FRAME_RATE);
    UINT32 bitrate = 0;
    type->GetUINT32(MF_MT_AVG_BITRATE, &bitrate);
    const auto w = static_cast<std::uint32_t>(size >> 32), h = static_cast<std::uint32_t>(size & 0xFFFFFFFF);
    const std::string fields = "\"subtype\":" + json_text(guid_text(subtype)) + ",\"size\":\"" + std::to_string(w) + "x" +
                               std::to_string(h) + "\",\"bitrate\":" + std::to_string(bitrate);
    // NV12 has one chroma pair for each 2x2 block of luma, so both dimensions must be even. The OR
    // tests them at once: 1920 | 1081 has its lowest bit set and is refused. A zero in either half
    // of the rate is refused as well.
    if (!IsEqualGUID(major, MFMediaType_Video) || !IsEqualGUID(subtype, MFVideoFormat_H264) || w == 0 || h == 0 ||
        (w | h) & 1 || (rate >> 32) == 0 || (rate & 0xFFFFFFFF) == 0 || bitrate == 0) {
      return done("SetOutputType", MF_E_INVALIDMEDIATYPE, fields);
    }
    if (flags & MFT_SET_TYPE_TEST_ONLY) return done("SetOutputType", S_OK, fields);
    // The transform keeps a copy, so that the sequence header added later does not appear in the
    // caller's object and later changes by the caller do not reach this one.
    MFCreateMediaType(&output_type_);
    type->CopyAllItems(output_type_.Get());
    settings_.width = w;
    settings_.height = h;
    settings_.fps_num = static_cast<std::uint32_t>(rate >> 32);
    settings_.fps_den = static_cast<std::uint32_t>(rate & 0xFFFFFFFF);
    // Keeps a bitrate already set through AVEncCommonMeanBitRate.
    if (settings_.bitrate == 0) settings_.bitrate = bitrate;
    return done("SetOutputType", S_OK, fields);
  }
  STDMETHODIMP GetInputCurrentType(DWORD stream, IMFMediaType** out) override {
    return current_type("GetInputCurrentType", stream, out, false);
  }
  STDMETHODIMP GetOutputCurrentType(DWORD stream, IMFMediaType** out) override {
    return current_type("GetOutputCurrentType", stream, out, true);
  }
  STDMETHODIMP GetInputStatus(DWORD stream, DWORD* flags) override {
    const HRESULT locked = gate("GetInputStatus");
    if (FAILED(locked)) return locked;
    if (stream != 0) return done("GetInputStatus", MF_E_INVALIDSTREAMNUMBER);
    if (flags == nullptr) return done("GetInputStatus", E_POINTER);
    std::lock_guard lock(mutex_);
    *flags = pending_.empty() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return done("GetInputStatus", S_OK);
  }
  STDMETHODIMP GetOutputStatus(DWORD* flags) override {
    const HRESULT locked = gate("GetOutputStatus");
    if (FAILED(locked)) return locked;
    if (flags == nullptr) return done("GetOutputStatus", E_POINTER);
    std::lock_guard lock(mutex_);
    *flags = ready_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
    return done("GetOutputStatus", S_OK);
  }
  STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return gated_refusal("SetOutputBounds", E_NOTIMPL); }
  STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return gated_refusal("ProcessEvent", E_NOTIMPL); }

  // Gated like the other transform methods; the message name becomes part of the recorded call.
  // Messages without a case of their own are refused with E_NOTIMPL.
  STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
    const std::string call = std::string("ProcessMessage ") + message_name(message);
    const HRESULT locked = gate(call);
    if (FAILED(locked)) return locked;
    switch (message) {
      case MFT_MESSAGE_SET_D3D_MANAGER: return set_d3d_manager(call, param);
      // These three are only recorded. None of them clears streaming_ or stops the worker.
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        return done(call, S_OK);
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM: {
        {
          // The lock ends with this inner block because start_worker and ask_for_input take mutex_
          // themselves, and it is not recursive.
          std::lock_guard lock(mutex_);
          if (!input_type_) return done(call, MF_E_TRANSFORM_TYPE_NOT_SET);
          streaming_ = true;
        }
        if (async_) {
          // The worker starts before input is asked for, so it exists by the time the caller
          // answers the event with a picture.
          start_worker();
          ask_for_input();
        }
        return done(call, S_OK);
      }
      case MFT_MESSAGE_COMMAND_FLUSH: {
        // Drops the waiting pictures and the finished ones. The request and announcement counters
        // are left alone.
        std::lock_guard lock(mutex_);
        pending_.clear();
        ready_.clear();
        return done(call, S_OK);
      }
      case MFT_MESSAGE_COMMAND_DRAIN:
        // Every picture comes out of its own encode: nothing is held back to drain.
        if (async_) queue_event(METransformDrainComplete);
        return done(call, S_OK);
      default:
        return done(call, E_NOTIMPL);
    }
  }

  // Checks that input is due, reads the picture into memory of its own, then queues it or encodes
  // it. The sample is not kept, so the caller's texture or buffer is no longer in use when the
  // call returns.
  STDMETHODIMP ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override {
    const HRESULT locked = gate("ProcessInput");
    if (FAILED(locked)) return locked;
    if (stream != 0) return done("ProcessInput", MF_E_INVALIDSTREAMNUMBER);
    if (sample == nullptr || flags != 0) return done("ProcessInput", E_INVALIDARG);
    Picture picture;
    // The results are ignored: a sample without time or duration leaves the value at 0.
    sample->GetSampleTime(&picture.time);
    sample->GetSampleDuration(&picture.duration);
    {
      std::lock_guard lock(mutex_);
      if (!streaming_ && async_) return done("ProcessInput", MF_E_NOTACCEPTING);
      // The asynchronous kind needs an open request. The synchronous kind holds one result at a
      // time and refuses input until ProcessOutput has fetched it.
      if (async_ ? input_requests_ == 0 : !ready_.empty()) return done("ProcessInput", MF_E_NOTACCEPTING);
      if (!input_type_) return done("ProcessInput", MF_E_TRANSFORM_TYPE_NOT_SET);
    }
    std::string source;
    // Called without the lock, since read_picture and read_texture take mutex_ themselves.
    const HRESULT read = read_picture(sample, picture.nv12, source);
    std::string fields = "\"buffer\":\"" + source + "\",\"time\":" + std::to_string(picture.time);
    if (SUCCEEDED(read) && !picture.nv12.empty()) {
      // The picture's first and middle luma samples, to tell an empty picture from a drawn one.
      fields += ",\"luma\":[" + std::to_string(picture.nv12.front()) + "," +
                std::to_string(picture.nv12[picture.nv12.size() / 3]) + "]";
    }
    // Returns before the request is used up and before force_key_ is cleared, so a picture that
    // could not be read costs neither.
    if (FAILED(read)) return done("ProcessInput", read, fields);
    {
      std::lock_guard lock(mutex_);
      // A key frame request is used up by the next picture accepted, however many times it was set
      // before.
      picture.idr = force_key_;
      force_key_ = false;
      if (async_) {
        --input_requests_;
        pending_.push_back(std::move(picture));
        work_.notify_one();
        return done("ProcessInput", S_OK, fields);
      }
    }
    // Synchronous: encoded here, held for the next ProcessOutput.
    encode_one(picture);
    return done("ProcessInput", S_OK, fields);
  }

  // Takes the oldest result from ready_ and writes it into a sample. The asynchronous kind then
  // asks for the next picture, which is what keeps the stream going: a caller that does not fetch
  // its output gets no further request for input.
  STDMETHODIMP ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
    const HRESULT locked = gate("ProcessOutput");
    if (FAILED(locked)) return locked;
    if (count != 1 || buffers == nullptr || status == nullptr || flags != 0) return done("ProcessOutput", E_INVALIDARG);
    *status = 0;
    buffers[0].dwStatus = 0;
    buffers[0].pEvents = nullptr;
    Coded coded;
    {
      std::lock_guard lock(mutex_);
      if (async_) {
        // Only after METransformHaveOutput.
        if (output_announced_ == 0) return done("ProcessOutput", E_UNEXPECTED);
      } else if (ready_.empty()) {
        return done("ProcessOutput", MF_E_TRANSFORM_NEED_MORE_INPUT);
      }
      // On the asynchronous kind an announced output may be gone, because a flush empties ready_
      // without lowering output_announced_.
      if (ready_.empty()) return done("ProcessOutput", E_UNEXPECTED);
      // The stream info says this kind provides its own samples, so an offered one is an error;
      // the synchronous kind is the reverse and has to be given one.
      if (async_ && buffers[0].pSample != nullptr) return done("ProcessOutput", E_INVALIDARG, "\"offered\":true");
      if (!async_ && buffers[0].pSample == nullptr) return done("ProcessOutput", E_INVALIDARG, "\"offered\":false");
      coded = std::move(ready_.front());
      ready_.pop_front();
      if (async_) --output_announced_;
    }
    // Runs after the lock is released: the result has left the queue and belongs to this call
    // alone.
    const HRESULT written = write_output(coded, buffers[0]);
    const std::string fields = "\"bytes\":" + std::to_string(coded.bytes.size()) + ",\"key\":" + (coded.key ? "true" : "false") +
                               ",\"time\":" + std::to_string(coded.time);
    if (SUCCEEDED(written) && async_) ask_for_input();
    return done("ProcessOutput", written, fields);
  }

  // IMFMediaEventGenerator (asynchronous kind)
  STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
    // A counted reference taken under the lock and used outside it. GetEvent may block until an
    // event comes, and holding mutex_ meanwhile would stop the worker from queuing that event.
    ComPtr<IMFMediaEventQueue> queue = event_queue();
    if (!queue) return done("GetEvent", MF_E_SHUTDOWN);
    const HRESULT hr = queue->GetEvent(flags, event);
    // Stays 0 in the record when no event was returned.
    MediaEventType type = 0;
    if (SUCCEEDED(hr) && event != nullptr && *event != nullptr) (*event)->GetType(&type);
    return done("GetEvent", hr, "\"event\":" + std::to_string(type));
  }
  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    ComPtr<IMFMediaEventQueue> queue = event_queue();
    return done("BeginGetEvent", queue ? queue->BeginGetEvent(callback, state) : MF_E_SHUTDOWN);
  }
  STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    ComPtr<IMFMediaEventQueue> queue = event_queue();
    return done("EndGetEvent", queue ? queue->EndGetEvent(result, event) : MF_E_SHUTDOWN);
  }
  STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value) override {
    ComPtr<IMFMediaEventQueue> queue = event_queue();
    return done("QueueEvent", queue ? queue->QueueEventParamVar(type, extended, status, value) : MF_E_SHUTDOWN);
  }

  // ICodecAPI
  STDMETHODIMP IsSupported(const GUID* api) override {
    const Property* p = property_of(api);
    // An unlisted property is recorded by its GUID, which shows what the caller asked for beyond
    // the table.
    return done("IsSupported", p ? S_OK : E_NOTIMPL,
                "\"property\":" + json_text(p ? p->name : (api ? guid_text(*api) : std::string("null"))));
  }
  STDMETHODIMP IsModifiable(const GUID* api) override { return done("IsModifiable", property_of(api) ? S_OK : E_NOTIMPL); }
  STDMETHODIMP GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return done("GetParameterRange", E_NOTIMPL); }
  STDMETHODIMP GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return done("GetParameterValues", E_NOTIMPL); }
  STDMETHODIMP GetDefaultValue(const GUID*, VARIANT*) override { return done("GetDefaultValue", E_NOTIMPL); }
  STDMETHODIMP GetValue(const GUID*, VARIANT*) override { return done("GetValue", E_NOTIMPL); }
  // Checks in order: known property, exact VARIANT type, range; then apply() stores the value. The
  // VARIANT is described for the record first, so refused calls show what was sent.
  STDMETHODIMP SetValue(const GUID* api, VARIANT* value) override {
    const Property* p = property_of(api);
    std::string fields = "\"property\":" + json_text(p ? p->name : (api ? guid_text(*api) : std::string("null")));
    if (value != nullptr) {
      // VT_BOOL is written as a signed number, so a true value appears as -1; other types show the
      // ulVal member.
      fields += ",\"vt\":" + std::to_string(value->vt) + ",\"value\":" +
                std::to_string(value->vt == VT_BOOL ? static_cast<long>(value->boolVal) : static_cast<long long>(value->ulVal));
    }
    if (p == nullptr) return done("SetValue", E_NOTIMPL, fields);
    if (value == nullptr || value->vt != p->type) return done("SetValue", E_INVALIDARG, fields);
    std::uint32_t v = 0;
    if (p->type == VT_BOOL) {
      // Only -1 and 0 pass. A boolVal of 1, the usual C++ true, is refused.
      if (value->boolVal != VARIANT_TRUE && value->boolVal != VARIANT_FALSE) return done("SetValue", E_INVALIDARG, fields);
      v = value->boolVal == VARIANT_TRUE ? 1 : 0;
    } else {
      v = value->ulVal;
      // For AVEncCommonQualityVsSpeed the limit is 100, so 100 passes and 101 is refused.
      if (v > p->max) return done("SetValue", E_INVALIDARG, fields);
    }
    apply(*p, v);
    return done("SetValue", S_OK, fields);
  }
  STDMETHODIMP RegisterForEvent(const GUID*, LONG_PTR) override { return done("RegisterForEvent", E_NOTIMPL); }
  STDMETHODIMP UnregisterForEvent(const GUID*) override { return done("UnregisterForEvent", E_NOTIMPL); }
  STDMETHODIMP SetAllDefaults() override { return done("SetAllDefaults", E_NOTIMPL); }
  STDMETHODIMP SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return done("SetValueWithNotify", E_NOTIMPL); }
  STDMETHODIMP SetAllDefaultsWithNotify(GUID**, ULONG*) override { return done("SetAllDefaultsWithNotify", E_NOTIMPL); }
  STDMETHODIMP GetAllSettings(IStream*) override { return done("GetAllSettings", E_NOTIMPL); }
  STDMETHODIMP SetAllSettings(IStream*) override { return done("SetAllSettings", E_NOTIMPL); }
  STDMETHODIMP SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return done("SetAllSettingsWithNotify", E_NOTIMPL); }

  // IMFShutdown
  STDMETHODIMP Shutdown() override {
    ComPtr<IMFMediaEventQueue> queue;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      queue = std::move(events_);
      work_.notify_all();
    }
    if (queue) queue->Shutdown();
    stop_worker();
    return done("Shutdown", S_OK);
  }
  // Neither gated nor recorded, as it has to answer after a shutdown. Shutdown is synchronous, so
  // no state lies between not asked for and completed.
  STDMETHODIMP GetShutdownStatus(MFSHUTDOWN_STATUS* status) override {
    if (status == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!shut_down_) return MF_E_INVALIDREQUEST;
    *status = MFSHUTDOWN_COMPLETED;
    return S_OK;
  }

 private:
  struct Picture {
    std::vector<std::uint8_t> nv12;
    LONGLONG time = 0, duration = 0;
    // Carries a key frame request from ProcessInput to the encoder, so it stays with this picture
    // while it waits in pending_.
    bool idr = false;
  };
  struct Coded {
    std::vector<std::uint8_t> bytes;
    LONGLONG time = 0, duration = 0;
    bool key = false;
  };

  // Records the result and returns it, so each exit can be written as one return. It does not take
  // mutex_ and may be called with it held.
  HRESULT done(const std::string& call, HRESULT hr, const std::string& fields = {}) {
    Record::get().write(instance_, async_ ? "hardware" : "software", call, hr, fields);
    return hr;
  }
  void record(const std::string& call, HRESULT hr, const std::string& fields) { (void)done(call, hr, fields); }

  // Every IMFTransform method but GetAttributes: refused after a shutdown, and on the asynchronous kind
  // until its caller has unlocked it.
  HRESULT gate(const std::string& call) {
    bool shut = false;
    {
      std::lock_guard lock(mutex_);
      shut = shut_down_;
    }
    if (shut) return done(call, MF_E_SHUTDOWN);
    if (!async_) return S_OK;
    UINT32 unlocked = 0;
    // GetUINT32 fails while the caller has not set the attribute, which counts as locked, as does
    // a value of 0.
    if (!attributes_ || FAILED(attributes_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked)) || !unlocked) {
      return done(call, MF_E_TRANSFORM_ASYNC_LOCKED);
    }
    return S_OK;
  }
  HRESULT gated_refusal(const char* call, HRESULT refusal) {
    const HRESULT locked = gate(call);
    if (FAILED(locked)) return locked;
    return done(call, refusal);
  }

  HRESULT current_type(const char* call, DWORD stream, IMFMediaType** out, bool output) {
    const HRESULT locked = gate(call);
    if (FAILED(locked)) return locked;
    if (stream != 0) return done(call, MF_E_INVALIDSTREAMNUMBER);
    if (out == nullptr) return done(call, E_POINTER);
    std::lock_guard lock(mutex_);
    // Bound by reference under the lock; the caller then receives a copy, so it cannot change the
    // type in use.
    const ComPtr<IMFMediaType>& type = output ? output_type_ : input_type_;
    if (!type) return done(call, MF_E_TRANSFORM_TYPE_NOT_SET);
    ComPtr<IMFMediaType> copy;
    MFCreateMediaType(&copy);
    type->CopyAllItems(copy.Get());
    *out = copy.Detach();
    return done(call, S_OK);
  }

  // `p` must be an entry of kProperties: the comparisons are by address, which works because the
  // table stores the addresses of these same constants. Most values wait in settings_ until
  // SetInputType opens x264, so they have to be set before it. Bitrate and the key frame request
  // also act on a running stream.
  void apply(const Property& p, std::uint32_t v) {
    std::lock_guard lock(mutex_);
    if (p.guid == &CODECAPI_AVEncCommonMeanBitRate) {
      settings_.bitrate = v;
      // Passes on the buffer size too, so a new AVEncCommonBufferSize reaches a running encoder
      // with the next bitrate change.
      if (input_type_) x264_.reconfigure_bitrate(v, settings_.buffer_bits);
    } else if (p.guid == &CODECAPI_AVEncCommonBufferSize) {
      settings_.buffer_bits = v;
    } else if (p.guid == &CODECAPI_AVEncMPVGOPSize) {
      settings_.gop = v;
    } else if (p.guid == &CODECAPI_AVEncVideoMaxQP) {
      settings_.max_qp = v;
    } else if (p.guid == &CODECAPI_AVEncVideoMaxNumRefFrame) {
      settings_.refs = v;
    } else if (p.guid == &CODECAPI_AVEncSliceControlSize) {
      settings_.slice_mb_rows = v;
    } else if (p.guid == &CODECAPI_AVEncVideoForceKeyFrame) {
      // Setting 0 does not withdraw an earlier request.
      if (v != 0) force_key_ = true;
    }
  }

  // Replaces or, with a param of 0, removes the device manager. The old handle is closed through
  // the manager that opened it, so this comes before the reset, and the staging texture goes as
  // well because it belongs to the old device.
  HRESULT set_d3d_manager(const std::string& call, ULONG_PTR param) {
    if (!async_) return done(call, E_NOTIMPL);
    std::lock_guard lock(mutex_);
    if (manager_ && device_handle_) manager_->CloseDeviceHandle(device_handle_);
    manager_.Reset();
    device_handle_ = nullptr;
    staging_.Reset();
    if (param == 0) return done(call, S_OK, "\"manager\":null");
    auto* unknown = reinterpret_cast<IUnknown*>(param);
    // The message passes a bare IUnknown pointer in an integer. QueryInterface both checks what it
    // is and takes the reference that manager_ holds.
    if (FAILED(unknown->QueryInterface(IID_PPV_ARGS(&manager_))) || !manager_) {
      return done(call, E_NOINTERFACE, "\"manager\":\"not IMFDXGIDeviceManager\"");
    }
    const HRESULT opened = manager_->OpenDeviceHandle(&device_handle_);
    return done(call, opened, "\"manager\":\"IMFDXGIDeviceManager\"");
  }

  // The input's NV12 picture, tightly packed: from a Direct3D 11 texture through the manager's device,
  // or from a memory buffer.
  HRESULT read_picture(IMFSample* sample, std::vector<std::uint8_t>& out, std::string& source) {
    std::uint32_t w = 0, h = 0;
    {
      std::lock_guard lock(mutex_);
      w = settings_.width;
      h = settings_.height;
    }
    // Luma plus half as much chroma: 1280 x 720 gives 921600 + 460800 = 1382400 bytes.
    const std::size_t size = std::size_t{w} * h * 3 / 2;
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->GetBufferByIndex(0, &buffer)) || !buffer) {
      source = "none";
      return E_INVALIDARG;
    }
    ComPtr<IMFDXGIBuffer> dxgi;
    // Asked first, because a buffer over a texture offers IMFMediaBuffer as well; having
    // IMFDXGIBuffer is what tells the two apart.
    if (SUCCEEDED(buffer.As(&dxgi)) && dxgi) {
      source = "dxgi";
      return read_texture(dxgi.Get(), w, h, out);
    }
    source = "memory";
    BYTE* bytes = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&bytes, nullptr, &length))) return E_FAIL;
    // Extra bytes at the end are accepted and ignored. The rows are taken as lying width bytes
    // apart, without padding.
    const bool whole = length >= size;
    if (whole) out.assign(bytes, bytes + size);
    buffer->Unlock();
    return whole ? S_OK : MF_E_BUFFERTOOSMALL;
  }

  // The GPU texture cannot be read directly, so its subresource is copied to a CPU-readable
  // staging texture, which is mapped and copied row by row. mutex_ is held throughout, which keeps
  // the manager, its handle and staging_ from being replaced midway. Locks are taken in the order
  // mutex_, device, multithread section.
  HRESULT read_texture(IMFDXGIBuffer* dxgi, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    if (!manager_ || !device_handle_) return MF_E_NOT_INITIALIZED;
    ComPtr<ID3D11Texture2D> texture;
    // The picture may be one slice of a texture array, so the index has to come from the buffer.
    UINT subresource = 0;
    if (FAILED(dxgi->GetResource(IID_PPV_ARGS(&texture))) || !texture) return E_INVALIDARG;
    dxgi->GetSubresourceIndex(&subresource);
    ComPtr<ID3D11Device> device;
    // TRUE waits until another holder has released the device. From here on each path must reach
    // UnlockDevice, which is why later failures are kept in hr instead of returning.
    HRESULT hr = manager_->LockDevice(device_handle_, IID_PPV_ARGS(&device), TRUE);
    if (FAILED(hr)) return hr;
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    // Made from the first texture's description and reused until the manager changes, so the
    // textures of a stream are expected to share size and format.
    if (!staging_) {
      D3D11_TEXTURE2D_DESC d{};
      texture->GetDesc(&d);
      d.Usage = D3D11_USAGE_STAGING;
      // Direct3D refuses a staging texture with bind flags, and the source's sharing flags do not
      // fit one either, so both are cleared.
      d.BindFlags = 0;
      d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      d.MiscFlags = 0;
      hr = device->CreateTexture2D(&d, nullptr, &staging_);
    }
    if (SUCCEEDED(hr)) {
      // The caller's compositor draws on the same context from its own thread: the copy and the read
      // are one section of it.
      ComPtr<ID3D10Multithread> multithread;
      if (SUCCEEDED(context.As(&multithread)) && multithread) multithread->Enter();
      context->CopySubresourceRegion(staging_.Get(), 0, 0, 0, 0, texture.Get(), subresource, nullptr);
      D3D11_MAPPED_SUBRESOURCE map{};
      // Without the do-not-wait flag, Map blocks until the GPU has finished the copy above.
      hr = context->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &map);
      if (SUCCEEDED(hr)) {
        out.resize(std::size_t{w} * h * 3 / 2);
        // The driver may pad rows, so RowPitch can exceed w and the rows are copied one at a time.
        // The chroma rows follow the luma rows at the same pitch: for height 1080 the loop runs
        // over 1080 + 540 = 1620 rows.
        for (std::uint32_t r = 0; r < h * 3 / 2; ++r) {
          std::memcpy(out.data() + std::size_t{r} * w, static_cast<const std::uint8_t*>(map.pData) + std::size_t{r} * map.RowPitch, w);
        }
        context->Unmap(staging_.Get(), 0);
      }
      if (multithread) multithread->Leave();
    }
    manager_->UnlockDevice(device_handle_, FALSE);
    return hr;
  }

  // Called by the worker, or by ProcessInput on the synchronous kind, without mutex_ held. It
  // encodes under the lock, so a bitrate change waits for the picture to finish and cannot touch
  // x264 in the middle of it.
  void encode_one(Picture& picture) {
    Coded coded;
    coded.time = picture.time;
    coded.duration = picture.duration;
    std::lock_guard lock(mutex_);
    // A picture x264 refuses still yields an entry, with no bytes, so the number of outputs keeps
    // matching the number of inputs.
    if (!x264_.encode(picture.nv12, picture.idr, coded.bytes, coded.key)) coded.bytes.clear();
    ready_.push_back(std::move(coded));
  }

  // Both kinds share the copying below; they differ in where the sample comes from. The
  // asynchronous kind makes one whose buffer has exactly the size of the access unit, the
  // synchronous kind fills the caller's.
  HRESULT write_output(const Coded& coded, MFT_OUTPUT_DATA_BUFFER& out) {
    ComPtr<IMFSample> sample;
    if (async_) {
      if (FAILED(MFCreateSample(&sample))) return E_OUTOFMEMORY;
      ComPtr<IMFMediaBuffer> buffer;
      if (FAILED(MFCreateMemoryBuffer(static_cast<DWORD>(coded.bytes.size()), &buffer))) return E_OUTOFMEMORY;
      sample->AddBuffer(buffer.Get());
    } else {
      sample = out.pSample;
    }
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->GetBufferByIndex(0, &buffer)) || !buffer) return E_INVALIDARG;
    BYTE* bytes = nullptr;
    DWORD capacity = 0;
    if (FAILED(buffer->Lock(&bytes, &capacity, nullptr))) return E_FAIL;
    // Compared with the buffer's maximum length, not its current one, which may well be 0 in a
    // fresh buffer.
    const bool fits = capacity >= coded.bytes.size();
    if (fits) std::memcpy(bytes, coded.bytes.data(), coded.bytes.size());
    buffer->Unlock();
    if (!fits) return MF_E_BUFFERTOOSMALL;
    // Locking and copying do not change the current length; without this the reader would not know
    // how many bytes are valid.
    buffer->SetCurrentLength(static_cast<DWORD>(coded.bytes.size()));
    sample->SetSampleTime(coded.time);
    sample->SetSampleDuration(coded.duration);
    // Marks key frames, so a muxer or sender can find the points where decoding may start.
    sample->SetUINT32(MFSampleExtension_CleanPoint, coded.key ? 1 : 0);
    // Hands the reference over to the caller, who releases the sample. It comes last, so a failure
    // above leaves pSample null.
    if (async_) out.pSample = sample.Detach();
    return S_OK;
  }

  // Returns a counted reference, so the queue outlives a Shutdown on another thread; null after a
  // shutdown and on the synchronous kind.
  ComPtr<IMFMediaEventQueue> event_queue() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Must be called without mutex_, which event_queue takes. After a shutdown the event is dropped
  // without a record.
  void queue_event(MediaEventType type) {
    ComPtr<IMFMediaEventQueue> queue = event_queue();
    if (!queue) return;
    // Recorded before it is queued: once queued, the caller may act on it before this thread goes on.
    record("event", S_OK, "\"event\":" + std::to_string(type));
    // Fails when Shutdown closes the queue between fetching the reference and this call.
    if (const HRESULT hr = queue->QueueEventParamVar(type, kNoExtendedType, S_OK, nullptr); FAILED(hr)) {
      record("event not queued", hr, "\"event\":" + std::to_string(type));
    }
  }
  // The count goes up before the event is queued: the caller may answer from another thread at
  // once, and ProcessInput would refuse it if the request were not counted yet.
  void ask_for_input() {
    {
      std::lock_guard lock(mutex_);
      ++input_requests_;
    }
    queue_event(METransformNeedInput);
  }

  // The asynchronous kind encodes on a thread of its own, as a hardware encoder does.
  void start_worker() {
    std::lock_guard lock(mutex_);
    // A second START_OF_STREAM finds the thread running and keeps it; assigning over a joinable
    // std::thread would end the process.
    if (worker_.joinable()) return;
    worker_ = std::thread([this] {
      for (;;) {
        Picture picture;
        {
          std::unique_lock lock(mutex_);
          // The condition is tested before sleeping, so a picture queued earlier is not missed and
          // a spurious wake does no harm. A shutdown goes first: pictures still waiting are then
          // dropped.
          work_.wait(lock, [&] { return shut_down_ || !pending_.empty(); });
          if (shut_down_) return;
          picture = std::move(pending_.front());
          pending_.pop_front();
        }
        // Outside the lock, since encode_one takes it. By the time the output is counted below,
        // its entry is already in ready_.
        encode_one(picture);
        {
          std::lock_guard lock(mutex_);
          // Raised before the event goes out, for the same reason as in ask_for_input:
          // ProcessOutput may come at once and checks this count.
          ++output_announced_;
        }
        queue_event(METransformHaveOutput);
      }
    });
  }
  // Safe to repeat: after the first join the thread is no longer joinable. The flag is set under
  // the lock so that the worker cannot test it and then fall asleep past the notification.
  void stop_worker() {
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      work_.notify_all();
    }
    // A thread cannot join itself, so a call from the worker skips the join.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

  const bool async_;
  const long instance_;
  std::atomic<long> refs_{1};
  // Guards the types, settings, x264, both queues, the counters and flags, and the manager with
  // its handle and staging texture. It is not recursive: gate, apply, event_queue, queue_event,
  // ask_for_input, encode_one and read_picture lock it themselves and must be called without it.
  std::mutex mutex_;
  // Wakes the worker for a new picture or a shutdown.
  std::condition_variable work_;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFMediaEventQueue> events_;
  ComPtr<IMFMediaType> input_type_, output_type_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  HANDLE device_handle_ = nullptr;
  ComPtr<ID3D11Texture2D> staging_;
  Settings settings_;
  X264 x264_;
  // Pictures accepted and waiting for the worker; the synchronous kind does not use it.
  std::deque<Picture> pending_;
  std::deque<Coded> ready_;
  // input_requests_ counts the NeedInput events not yet answered by ProcessInput,
  // output_announced_ the outputs counted for HaveOutput events and not yet fetched. Both stay 0
  // on the synchronous kind.
  std::uint32_t input_requests_ = 0, output_announced_ = 0;
  bool force_key_ = false, streaming_ = false, shut_down_ = false;
  std::thread worker_;
};

// The factories are static objects, so their reference counts are constants and Release deletes
// nothing. They do not keep the DLL loaded either; encoders and LockServer do that.
class Factory final : public IClassFactory {
 public:
  explicit Factory(bool async) : async_(async) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Aggregation is refused, as the encoder has no support for an outer object.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* encoder = new (std::nothrow) TestEncoder(async_);
    if (encoder == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = encoder->QueryInterface(iid, out);
    // Drops the creator's reference. If QueryInterface succeeded, the caller's remains and the
    // count is 1; if it failed, this deletes the encoder.
    encoder->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    lock ? ++g_locks : --g_locks;
    return S_OK;
  }

 private:
  bool async_;
};

Factory g_hardware_factory(true);
Factory g_software_factory(false);

std::wstring clsid_key(const CLSID& clsid) {
  wchar_t text[64];
  // The text has braces and takes 39 characters with its NUL, so 64 are enough.
  StringFromGUID2(clsid, text, 64);
  return std::wstring(L"CLSID\\") + text;
}

// Writes the InprocServer32 key by which CoCreateInstance finds this DLL: the default value is the
// module's path and ThreadingModel says which apartments may load it directly.
HRESULT register_class(const CLSID& clsid) {
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(g_module, path, MAX_PATH) == 0) return HRESULT_FROM_WIN32(GetLastError());
  const std::wstring key = clsid_key(clsid) + L"\\InprocServer32";
  HKEY handle = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  // The size is in bytes and includes the NUL, as REG_SZ asks: a path of 20 characters takes 42
  // bytes. For `model`, sizeof already counts the NUL.
  status = RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                          static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t)));
  const wchar_t model[] = L"Both";
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(handle, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model);
  }
  RegCloseKey(handle);
  // Maps ERROR_SUCCESS to S_OK, so it serves success and failure alike.
  return HRESULT_FROM_WIN32(status);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    // The code does nothing when threads start or end, so those notifications are switched off.
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

// COM's entry point into the DLL: the class id picks the factory, and with it the kind of encoder
// that CreateInstance makes.
HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (IsEqualCLSID(clsid, kHardwareClsid)) return g_hardware_factory.QueryInterface(iid, out);
  if (IsEqualCLSID(clsid, kSoftwareClsid)) return g_software_factory.QueryInterface(iid, out);
  if (out != nullptr) *out = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT WINAPI DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

// The two classes, and the two transforms under the video encoder category: the hardware-style one
// flagged as a driver registers its encoder (hardware, asynchronous), the software one synchronous.
HRESULT WINAPI DllRegisterServer() {
  MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  // The COM classes come first, since a transform found by enumeration is created through its
  // class id. The first failure ends the registration and leaves the entries made so far in place.
  for (const CLSID* clsid : {&kHardwareClsid, &kSoftwareClsid}) {
    if (const HRESULT hr = register_class(*clsid); FAILED(hr)) return hr;
  }
  // MFTRegister takes a non-const name, hence the cast. No attributes are registered, so the
  // hardware URL and the Direct3D flag can be read from a created transform only.
  HRESULT hr = MFTRegister(kHardwareClsid, MFT_CATEGORY_VIDEO_ENCODER, const_cast<LPWSTR>(kHardwareName),
                           MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT, 1, &input, 1, &output, nullptr);
  if (FAILED(hr)) return hr;
  hr = MFTRegister(kSoftwareClsid, MFT_CATEGORY_VIDEO_ENCODER, const_cast<LPWSTR>(kSoftwareName), MFT_ENUM_FLAG_SYNCMFT, 1,
                   &input, 1, &output, nullptr);
  return hr;
}

HRESULT WINAPI DllUnregisterServer() {
  for (const CLSID* clsid : {&kHardwareClsid, &kSoftwareClsid}) {
    // Results are ignored, so a partial registration, or none at all, can be cleared as well and
    // the call still returns S_OK.
    MFTUnregister(*clsid);
    const std::wstring key = clsid_key(*clsid);
    // Deletes the class key together with the InprocServer32 key below it.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  }
  return S_OK;
}

}  // extern "C"
