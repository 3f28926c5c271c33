// The Media Foundation back end against a scripted platform: every call of the opening, the codec
// properties, the media types, the samples and the transform's answers are recorded, and the transforms
// answer from a script (refused properties, failing steps, outputs, events).

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_gpu.hpp"
#include "mf/mf_encoder.hpp"
#include "platform/threads.hpp"
#include "stream_encode/encoder_choice.hpp"

namespace quorblend::encode {
namespace {

using namespace mf;
using fakes::texture;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr HResult kFail = static_cast<HResult>(0x80004005);

std::string hex(HResult hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The event generator: events the test or the transform raises, handed out one per GetEvent; GetEvent
// fails once the transform is shut down or the script ends the source.
class FakeSource final : public MfEventSource {
 public:
  std::optional<std::uint32_t> next_event() override {
    std::unique_lock lock(m_);
    if (!thread_name_) {
      thread_name_ = platform::current_thread_name().value_or("");
      stack_bytes_ = current_stack_bytes();
    }
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
    waiting_ = false;
    if (queue_.empty()) return std::nullopt;
    const std::uint32_t type = queue_.front();
    queue_.pop_front();
    return type;
  }
  // Raises the events and returns once the pump has passed them all into the encoder's queue (it is
  // back in GetEvent with nothing left), so no wait of the test depends on how soon a thread runs.
  void raise(const std::vector<std::uint32_t>& types) {
    std::unique_lock lock(m_);
    for (std::uint32_t t : types) queue_.push_back(t);
    changed_.notify_all();
    changed_.wait(lock, [&] { return ended_ || (queue_.empty() && waiting_); });
  }
  void end() {
    std::lock_guard lock(m_);
    ended_ = true;
    changed_.notify_all();
  }
  std::string thread_name() {
    std::lock_guard lock(m_);
    return thread_name_.value_or("");
  }
  std::size_t stack_bytes() {
    std::lock_guard lock(m_);
    return stack_bytes_;
  }

 private:
  static std::size_t current_stack_bytes() {
#ifdef _WIN32
    // The thread's whole stack reservation.
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return size;
#endif
  }

  std::mutex m_;
  std::condition_variable changed_;
  std::deque<std::uint32_t> queue_;
  bool waiting_ = false;
  bool ended_ = false;
  std::optional<std::string> thread_name_;
  std::size_t stack_bytes_ = 0;
};

struct OutputStep {
  HResult hr = kOk;
  std::vector<std::uint8_t> bytes = {0, 0, 0, 1, 0x41, 0x9a};  // an H.264 P slice
  bool clean = false;
  bool no_sample = false;                     // success without a sample
  std::optional<OutputStreamInfo> new_info;  // after a stream change
  std::optional<std::vector<std::uint8_t>> new_header;
};

// What one candidate does, and what was done to it.
struct Script {
  std::string name;
  HResult activate_hr = kOk;
  bool null_transform = false;
  bool attributes = true;
  std::optional<std::uint32_t> async;
  std::optional<std::uint32_t> d3d11_aware = 1u;
  bool codec_api = true;
  std::set<CodecProperty> unsupported, refused;
  std::map<std::string, HResult> fail;  // by label of the step
  std::optional<std::pair<TypeAttribute, bool>> failing_type_row;  // (row, output type)
  OutputStreamInfo info{};
  bool event_generator = true;
  std::optional<std::vector<std::uint8_t>> header;
  std::deque<OutputStep> outputs;
  std::vector<std::uint32_t> events_at_start;
  std::deque<std::vector<std::uint32_t>> events_on_input;

  // Records.
  std::vector<std::string> calls;
  std::vector<std::pair<CodecProperty, std::uint32_t>> codec_values;
  // Every value as it went through the seam, refused ones included.
  std::vector<std::pair<CodecProperty, CodecValue>> codec_sent;
  std::map<TypeAttribute, std::uint64_t> output_type, input_type;
  struct Input {
    std::int64_t time = 0, duration = 0;
    std::vector<std::uint8_t> bytes;
    bool surface = false;
    void* texture = nullptr;  // the texture a surface buffer wraps
  };
  std::vector<Input> inputs;
  // The textures of the inputs the transform holds until their frames come out, oldest first.
  std::deque<void*> held;
  std::vector<std::size_t> offered_sizes;  // ProcessOutput: size of the offered buffer, 0 when none
  bool shut_down = false, object_shut_down = false;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
};

struct Platform;

class FakeBuffer final : public MfBuffer {
 public:
  FakeBuffer(std::uint32_t size, bool surface) : bytes(size), surface(surface) {}
  std::expected<std::span<std::uint8_t>, HResult> lock() override {
    if (lock_hr != kOk) return std::unexpected(lock_hr);
    return std::span<std::uint8_t>(bytes);
  }
  void unlock() override {}
  HResult set_current_length(std::uint32_t n) override {
    length = n;
    return kOk;
  }
  std::vector<std::uint8_t> bytes;
  std::uint32_t length = 0;
  bool surface;
  void* texture = nullptr;
  HResult lock_hr = kOk;
};

class FakeSample final : public MfSample {
 public:
  HResult add_buffer(MfBuffer& b) override {
    auto& fb = static_cast<FakeBuffer&>(b);
    bytes.assign(fb.bytes.begin(), fb.bytes.begin() + std::min<std::size_t>(fb.length, fb.bytes.size()));
    capacity = fb.bytes.size();
    surface = fb.surface;
    texture = fb.texture;
    return kOk;
  }
  HResult set_time(std::int64_t t) override {
    time = t;
    return kOk;
  }
  HResult set_duration(std::int64_t d) override {
    duration = d;
    return kOk;
  }
  bool clean_point() override { return clean; }
  std::expected<std::vector<std::uint8_t>, HResult> contiguous_bytes() override { return bytes; }
  std::vector<std::uint8_t> bytes;
  std::size_t capacity = 0;
  std::int64_t time = -1, duration = -1;
  bool clean = false, surface = false;
  void* texture = nullptr;
};

class FakeType final : public MfMediaType {
 public:
  FakeType(Script& s, bool output) : output_(output), s_(s) {}
  HResult set_guid(TypeAttribute a, TypeGuid v) override { return put(a, static_cast<std::uint64_t>(v)); }
  HResult set_u32(TypeAttribute a, std::uint32_t v) override { return put(a, v); }
  HResult set_u64(TypeAttribute a, std::uint64_t v) override { return put(a, v); }
  std::map<TypeAttribute, std::uint64_t> values;
  bool output_;

 private:
  HResult put(TypeAttribute a, std::uint64_t v) {
    if (s_.failing_type_row && s_.failing_type_row->first == a && s_.failing_type_row->second == output_) return kFail;
    values[a] = v;
    return kOk;
  }
  Script& s_;
};

class FakeManager final : public MfDeviceManager {
 public:
  explicit FakeManager(Script* s) : s_(s) {}
  HResult reset_device(MfDevice&) override;
  Script* s_;
};

class FakeTransform final : public MfTransform {
 public:
  explicit FakeTransform(Script& s) : s_(s) {}
  bool has_attributes() override { return s_.attributes; }
  std::optional<std::uint32_t> get_attribute(TransformAttribute a) override {
    s_.calls.push_back(a == TransformAttribute::Async ? "get ASYNC" : "get D3D11_AWARE");
    return a == TransformAttribute::Async ? s_.async : s_.d3d11_aware;
  }
  HResult set_attribute(TransformAttribute a, std::uint32_t) override {
    const std::string label = a == TransformAttribute::AsyncUnlock ? "ASYNC_UNLOCK" : "LOW_LATENCY";
    s_.calls.push_back("set " + label);
    return step(label);
  }
  HResult set_d3d_manager(MfDeviceManager&) override {
    s_.calls.push_back("SET_D3D_MANAGER");
    return step("SET_D3D_MANAGER");
  }
  bool has_codec_api() override { return s_.codec_api; }
  HResult codec_is_supported(CodecProperty p) override { return s_.unsupported.count(p) ? kFail : 1 /* S_FALSE */; }
  HResult codec_set_value(CodecProperty p, CodecValue v) override {
    s_.calls.push_back("SetValue");
    s_.codec_sent.emplace_back(p, v);
    if (s_.refused.count(p)) return kFail;
    s_.codec_values.emplace_back(p, v.value);
    return kOk;
  }
  HResult set_output_type(MfMediaType& t) override {
    s_.calls.push_back("SetOutputType");
    s_.output_type = static_cast<FakeType&>(t).values;
    return step("SetOutputType");
  }
  HResult set_input_type(MfMediaType& t) override {
    s_.calls.push_back("SetInputType");
    s_.input_type = static_cast<FakeType&>(t).values;
    return step("SetInputType");
  }
  HResult renegotiate_output_type() override {
    s_.calls.push_back("renegotiate");
    return step("renegotiate");
  }
  std::expected<OutputStreamInfo, HResult> output_stream_info() override {
    s_.calls.push_back("GetOutputStreamInfo");
    if (HResult hr = step("GetOutputStreamInfo"); hr != kOk) return std::unexpected(hr);
    return s_.info;
  }
  std::optional<std::vector<std::uint8_t>> sequence_header() override {
    s_.calls.push_back("header");
    return s_.header;
  }
  std::shared_ptr<MfEventSource> event_source() override {
    if (!s_.event_generator) return nullptr;
    return s_.source;
  }
  HResult process_message(TransformMessage m) override {
    const std::string label = m == TransformMessage::BeginStreaming ? "BEGIN_STREAMING"
                              : m == TransformMessage::StartOfStream ? "START_OF_STREAM"
                                                                     : "END_OF_STREAM";
    s_.calls.push_back(label);
    const HResult hr = step(label);
    if (hr == kOk && m == TransformMessage::StartOfStream && !s_.events_at_start.empty()) {
      s_.source->raise(s_.events_at_start);
    }
    return hr;
  }
  HResult process_input(MfSample& sample) override {
    s_.calls.push_back("ProcessInput");
    if (HResult hr = step("ProcessInput"); hr != kOk) return hr;
    auto& fs = static_cast<FakeSample&>(sample);
    s_.inputs.push_back({fs.time, fs.duration, fs.bytes, fs.surface, fs.texture});
    if (fs.surface) s_.held.push_back(fs.texture);
    if (!s_.events_on_input.empty()) {
      const auto events = s_.events_on_input.front();
      s_.events_on_input.pop_front();
      s_.source->raise(events);
    }
    return kOk;
  }
  HResult process_output(MfSample* offered, std::unique_ptr<MfSample>& provided) override {
    s_.calls.push_back("ProcessOutput");
    s_.offered_sizes.push_back(offered ? static_cast<FakeSample*>(offered)->capacity : 0);
    if (s_.outputs.empty()) return kNeedMoreInput;
    OutputStep o = s_.outputs.front();
    s_.outputs.pop_front();
    if (o.new_info) s_.info = *o.new_info;
    if (o.new_header) s_.header = o.new_header;
    if (o.hr != kOk || o.no_sample) return o.hr;
    if (!s_.held.empty()) s_.held.pop_front();
    FakeSample* out = static_cast<FakeSample*>(offered);
    if (out == nullptr) {
      provided = std::make_unique<FakeSample>();
      out = static_cast<FakeSample*>(provided.get());
    }
    out->bytes = o.bytes;
    out->clean = o.clean;
    return kOk;
  }
  void shutdown() override {
    s_.calls.push_back("Shutdown");
    s_.shut_down = true;
    s_.source->end();
  }

 private:
  HResult step(const std::string& label) {
    auto it = s_.fail.find(label);
    return it == s_.fail.end() ? kOk : it->second;
  }
  Script& s_;
};

HResult FakeManager::reset_device(MfDevice&) {
  s_->calls.push_back("ResetDevice");
  auto it = s_->fail.find("ResetDevice");
  return it == s_->fail.end() ? kOk : it->second;
}

class FakeActivate final : public MfActivate {
 public:
  explicit FakeActivate(Script& s) : s_(s) {}
  std::expected<std::unique_ptr<MfTransform>, HResult> activate() override {
    s_.calls.push_back("ActivateObject");
    if (s_.activate_hr != kOk) return std::unexpected(s_.activate_hr);
    if (s_.null_transform) return std::unique_ptr<MfTransform>();
    return std::make_unique<FakeTransform>(s_);
  }
  std::string friendly_name() override { return s_.name; }
  void shutdown_object() override { s_.object_shut_down = true; }

 private:
  Script& s_;
};

class FakeDevice final : public MfDevice {
 public:
  std::optional<std::uint64_t> adapter_luid() override { return luid; }
  bool has_immediate_context() override { return context; }
  void protect_multithread() override { protected_ = true; }
  std::expected<MappedTexture, MapFailure> map_copy(void*) override {
    lock->call("map_copy");
    if (map_failure) return std::unexpected(*map_failure);
    ++maps;
    return MappedTexture{pixels.data(), pitch};
  }
  void unmap() override {
    lock->call("unmap");
    ++unmaps;
  }
  std::shared_ptr<ContextLock> context_lock() override { return lock; }
  // The encoder's own textures: distinct addresses, made on first use. A copy into one whose frame the
  // transform still holds would change a picture it has not encoded yet.
  std::expected<void*, HResult> copy_to_own(void* texture, std::size_t slot) override {
    lock->call("copy_to_own");
    if (own_copy_hr != kOk) return std::unexpected(own_copy_hr);
    while (own.size() <= slot) own.push_back(std::make_unique<int>(0));
    void* target = own[slot].get();
    own_copies.emplace_back(slot, texture);
    if (held && std::find(held->begin(), held->end(), target) != held->end()) ++copies_into_held;
    return target;
  }

  std::shared_ptr<fakes::RecordingContextLock> lock = std::make_shared<fakes::RecordingContextLock>();
  std::deque<void*>* held = nullptr;
  HResult own_copy_hr = kOk;
  std::vector<std::unique_ptr<int>> own;
  std::vector<std::pair<std::size_t, void*>> own_copies;  // (slot, source)
  int copies_into_held = 0;
  std::optional<std::uint64_t> luid = 0x1234'0000'0042ull;
  bool context = true;
  bool protected_ = false;
  std::optional<MapFailure> map_failure;
  std::vector<std::uint8_t> pixels;
  std::uint32_t pitch = 0;
  int maps = 0, unmaps = 0;
};

struct Platform final : MfPlatform {
  HResult startup() override {
    ++startups;
    return startup_hr;
  }
  void shutdown() override { ++shutdowns; }
  std::vector<std::unique_ptr<MfActivate>> enumerate(std::uint32_t f, Codec c, std::optional<std::uint64_t> l) override {
    ++enumerations;
    flags = f;
    codec = c;
    luid = l;
    std::vector<std::unique_ptr<MfActivate>> out;
    for (auto& s : scripts) out.push_back(std::make_unique<FakeActivate>(*s));
    return out;
  }
  std::expected<std::unique_ptr<MfMediaType>, HResult> create_media_type() override {
    if (media_type_hr != kOk) return std::unexpected(media_type_hr);
    Script* s = current();
    return std::make_unique<FakeType>(*s, std::find(s->calls.begin(), s->calls.end(), "SetOutputType") == s->calls.end());
  }
  std::expected<std::unique_ptr<MfSample>, HResult> create_sample() override {
    ++samples;
    return std::make_unique<FakeSample>();
  }
  std::expected<std::unique_ptr<MfBuffer>, HResult> create_memory_buffer(std::uint32_t size) override {
    return std::make_unique<FakeBuffer>(size, false);
  }
  std::expected<std::unique_ptr<MfBuffer>, HResult> create_surface_buffer(void* texture) override {
    auto b = std::make_unique<FakeBuffer>(16, true);
    b->texture = texture;
    b->length = 16;
    return b;
  }
  std::expected<std::shared_ptr<MfDeviceManager>, HResult> create_device_manager() override {
    if (manager_hr != kOk) return std::unexpected(manager_hr);
    if (no_manager) return std::shared_ptr<MfDeviceManager>();
    return std::make_shared<FakeManager>(current());
  }
  std::string error_text(HResult hr) override { return hex(hr); }
  std::optional<std::function<void()>> start_thread(std::size_t stack, std::function<void()> body) override {
    requested_stack = stack;
    if (refuse_threads) return std::nullopt;
    return MfPlatform::start_thread(stack, std::move(body));
  }

  // The candidate being opened: the first whose transform has not yet had both media types.
  Script* current() {
    for (auto& s : scripts) {
      if (!s->calls.empty() && !s->object_shut_down && std::find(s->calls.begin(), s->calls.end(), "SetInputType") == s->calls.end()) {
        return s.get();
      }
    }
    return scripts.back().get();
  }
  Script& add(std::string name) {
    scripts.push_back(std::make_unique<Script>());
    scripts.back()->name = std::move(name);
    return *scripts.back();
  }

  std::vector<std::unique_ptr<Script>> scripts;
  HResult startup_hr = kOk, media_type_hr = kOk, manager_hr = kOk;
  bool no_manager = false, refuse_threads = false;
  int startups = 0, shutdowns = 0, enumerations = 0, samples = 0;
  std::uint32_t flags = 0;
  Codec codec = Codec::H264;
  std::optional<std::uint64_t> luid;
  std::size_t requested_stack = 0;
};

EncoderSettings settings_720p() {
  EncoderSettings s;
  s.width = 1280;
  s.height = 720;
  s.fps_num = 60;
  s.fps_den = 1;
  s.bitrate = 8'000'000;
  s.vbv_percent = 110;
  s.codec = Codec::H264;
  return s;
}

struct Opened {
  std::shared_ptr<Platform> platform = std::make_shared<Platform>();
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  EncodeResult<std::unique_ptr<VideoEncoder>> open(bool hardware, const EncoderSettings& s = settings_720p()) {
    return open_mf_encoder(platform, device, hardware, s);
  }
};

std::vector<std::string> without(std::vector<std::string> calls, const std::string& dropped) {
  calls.erase(std::remove(calls.begin(), calls.end(), dropped), calls.end());
  return calls;
}

// The VARIANT type of each property ICodecAPI is given, from the codec API's documentation:
// AVLowLatencyMode is VT_BOOL, the others the back end sets are VT_UI4.
void expect_documented_types(const Script& s) {
  const std::map<CodecProperty, CodecValueType> documented = {
      {CodecProperty::RateControlMode, CodecValueType::UInt32}, {CodecProperty::MeanBitRate, CodecValueType::UInt32},
      {CodecProperty::BufferSize, CodecValueType::UInt32},      {CodecProperty::LowLatency, CodecValueType::Bool},
      {CodecProperty::BPictureCount, CodecValueType::UInt32},   {CodecProperty::GopSize, CodecValueType::UInt32},
      {CodecProperty::QualityVsSpeed, CodecValueType::UInt32},  {CodecProperty::MaxQp, CodecValueType::UInt32},
      {CodecProperty::MaxNumRefFrame, CodecValueType::UInt32},  {CodecProperty::SliceControlMode, CodecValueType::UInt32},
      {CodecProperty::SliceControlSize, CodecValueType::UInt32}, {CodecProperty::ForceKeyFrame, CodecValueType::UInt32},
  };
  EXPECT_FALSE(s.codec_sent.empty());
  for (const auto& [property, value] : s.codec_sent) {
    EXPECT_EQ(value.type, documented.at(property)) << "property " << static_cast<int>(property);
  }
}

TEST(MediaFoundation, buffer_sizes_gop_and_codec_properties) {
  struct BufferCase {
    std::uint32_t bitrate, vbv;
    bool hardware;
    std::uint32_t bits;
  };
  for (const BufferCase& c : {BufferCase{8'000'000, 110, true, 146666}, BufferCase{8'000'000, 110, false, 1999995},
                              BufferCase{20'000'000, 100, true, 333333}, BufferCase{20'000'000, 100, false, 4999995}}) {
    EncoderSettings s = settings_720p();
    s.vbv_percent = c.vbv;
    EXPECT_EQ(mf_buffer_size(s, c.bitrate, c.hardware), c.bits) << c.bitrate << " " << c.hardware;
  }

  struct PropertyCase {
    std::uint32_t fps_num, fps_den, height, slices, ref_frames, preset;
    Codec codec;
    std::vector<std::pair<CodecProperty, std::uint32_t>> values;
  };
  using P = CodecProperty;
  const std::vector<PropertyCase> cases = {
      {60, 1, 720, 4, 2, 3, Codec::H264,
       {{P::RateControlMode, 0}, {P::MeanBitRate, 8'000'000}, {P::BufferSize, 146666}, {P::LowLatency, 1},
        {P::BPictureCount, 0}, {P::GopSize, 216000}, {P::QualityVsSpeed, 32}, {P::MaxQp, 51}, {P::MaxNumRefFrame, 2},
        {P::SliceControlMode, 2}, {P::SliceControlSize, 12}}},
      // No maximum QP for AV1; one slice sets no slice property; presets 0 and 1 are both speed 0.
      {30000, 1001, 1080, 1, 0, 0, Codec::Av1,
       {{P::RateControlMode, 0}, {P::MeanBitRate, 8'000'000}, {P::BufferSize, 293626}, {P::LowLatency, 1},
        {P::BPictureCount, 0}, {P::GopSize, 107892}, {P::QualityVsSpeed, 0}}},
      {4'000'000, 1, 1080, 4, 0, 9, Codec::Hevc,
       {{P::RateControlMode, 0}, {P::MeanBitRate, 8'000'000}, {P::BufferSize, 2}, {P::LowLatency, 1},
        {P::BPictureCount, 0}, {P::GopSize, 4294967295u}, {P::QualityVsSpeed, 96}, {P::MaxQp, 51},
        {P::SliceControlMode, 2}, {P::SliceControlSize, 17}}},
  };
  for (const PropertyCase& c : cases) {
    Opened o;
    Script& script = o.platform->add("HW");
    EncoderSettings s = settings_720p();
    s.fps_num = c.fps_num;
    s.fps_den = c.fps_den;
    s.height = c.height;
    s.slices = c.slices;
    s.ref_frames = c.ref_frames;
    s.preset = c.preset;
    s.codec = c.codec;
    auto enc = o.open(true, s);
    ASSERT_TRUE(enc) << display_encode_error(enc.error());
    EXPECT_EQ(script.codec_values, c.values) << c.fps_num;
    expect_documented_types(script);
    // Low latency on: a VT_BOOL of VARIANT_TRUE.
    EXPECT_NE(std::find(script.codec_sent.begin(), script.codec_sent.end(),
                        std::pair{CodecProperty::LowLatency, CodecValue{CodecValueType::Bool, 1}}),
              script.codec_sent.end());
    EXPECT_EQ((*enc)->caps().slices, c.slices >= 2);
    EXPECT_TRUE((*enc)->caps().dynamic_bitrate);
    EXPECT_EQ((*enc)->caps().max_ltr_frames, 0u);
  }
}

TEST(MediaFoundation, opening_steps_types_and_enumeration) {
  Opened o;
  Script& script = o.platform->add("Codificador HW");
  script.header = std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x42};
  script.info = {0, 100};
  EncoderSettings s = settings_720p();
  s.full_range = true;
  s.colour_space = ColourSpace::Bt709;
  auto enc = o.open(true, s);
  ASSERT_TRUE(enc);
  EXPECT_EQ(o.platform->flags, 0x44u);
  EXPECT_EQ(o.platform->luid, o.device->luid);
  EXPECT_TRUE(o.device->protected_);
  const std::vector<std::string> steps = {"ActivateObject", "get ASYNC", "set LOW_LATENCY", "get D3D11_AWARE",
                                          "ResetDevice", "SET_D3D_MANAGER", "SetOutputType", "SetInputType",
                                          "GetOutputStreamInfo", "BEGIN_STREAMING", "START_OF_STREAM", "header"};
  EXPECT_EQ(without(script.calls, "SetValue"), steps);
  using A = TypeAttribute;
  const auto g = [](TypeGuid v) { return static_cast<std::uint64_t>(v); };
  const std::map<A, std::uint64_t> out = {
      {A::MajorType, g(TypeGuid::Video)}, {A::Subtype, g(TypeGuid::H264)}, {A::FrameSize, (1280ull << 32) | 720},
      {A::FrameRate, (60ull << 32) | 1}, {A::AvgBitrate, 8'000'000}, {A::InterlaceMode, 2}, {A::Mpeg2Profile, 100},
      {A::NominalRange, 1}, {A::YuvMatrix, 1}, {A::Primaries, 2}, {A::TransferFunction, 5}};
  EXPECT_EQ(script.output_type, out);
  std::map<A, std::uint64_t> in = out;
  in.erase(A::AvgBitrate);
  in.erase(A::Mpeg2Profile);
  in[A::Subtype] = g(TypeGuid::Nv12);
  EXPECT_EQ(script.input_type, in);
  EXPECT_EQ((*enc)->describe(), "Media Foundation: Codificador HW (en la tarjeta)");
  EXPECT_EQ((*enc)->kind(), BackendKind::MfHardware);
  enc->reset();
  // Dropping: end of stream, shutdown, then Media Foundation stops.
  const std::vector<std::string> tail(script.calls.end() - 2, script.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"END_OF_STREAM", "Shutdown"}));
  EXPECT_EQ(o.platform->startups, o.platform->shutdowns);

  // Software: no adapter, no device manager, colour of a BT.601 limited-range PQ stream.
  Opened sw;
  Script& soft = sw.platform->add("");
  soft.d3d11_aware = std::nullopt;
  s.full_range = false;
  s.pq = true;
  s.colour_space = ColourSpace::Bt601;
  auto senc = sw.open(false, s);
  ASSERT_TRUE(senc);
  EXPECT_EQ(sw.platform->flags, 0x41u);
  EXPECT_FALSE(sw.platform->luid);
  EXPECT_EQ(std::count(soft.calls.begin(), soft.calls.end(), "ResetDevice"), 0);
  EXPECT_EQ(soft.output_type[A::NominalRange], 2u);
  EXPECT_EQ(soft.output_type[A::YuvMatrix], 2u);
  EXPECT_EQ(soft.output_type[A::Primaries], 5u);
  EXPECT_EQ(soft.output_type[A::TransferFunction], 15u);
  EXPECT_EQ((*senc)->kind(), BackendKind::MfSoftware);
}

TEST(MediaFoundation, refusals_before_enumeration) {
  {
    Opened o;
    o.platform->startup_hr = kFail;
    auto r = o.open(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EncodeError::system(kFail));
  }
  for (const bool hardware : {true, false}) {
    Opened o;
    o.platform->add("X");
    EncoderSettings s = settings_720p();
    s.ten_bit = true;
    auto r = o.open(hardware, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EncodeError::invalid_config());
    EXPECT_EQ(o.platform->enumerations, 0);
    EXPECT_EQ(o.platform->shutdowns, 1);
  }
  // Software HEVC: refused without enumerating; the software note keeps its text.
  {
    Opened first;
    first.platform->add("Soft").fail["SetOutputType"] = kFail;
    ASSERT_FALSE(first.open(false));
    const std::string note = last_mf_open_note(false);
    ASSERT_FALSE(note.empty());
    Opened o;
    EncoderSettings s = settings_720p();
    s.codec = Codec::Hevc;
    auto r = o.open(false, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EncodeError::unsupported_codec(Codec::Hevc));
    EXPECT_EQ(o.platform->enumerations, 0);
    EXPECT_EQ(last_mf_open_note(false), note);
    // Nothing enumerated: unsupported, and the note is emptied.
    Opened none;
    auto n = none.open(false);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), EncodeError::unsupported_codec(Codec::H264));
    EXPECT_EQ(last_mf_open_note(false), "");
    EXPECT_EQ(none.platform->shutdowns, 1);
  }
}

TEST(MediaFoundation, failed_candidates_leave_the_last_note_and_are_shut_down) {
  struct FailCase {
    std::function<void(Script&, Platform&)> script;
    std::string note_tail;  // after "{name} ("
  };
  const std::string system_fail = display_encode_error(EncodeError::system(kFail)) + "): ";
  const std::string unavailable = display_encode_error(EncodeError::unavailable()) + "): ";
  const std::vector<FailCase> cases = {
      {[](Script& s, Platform&) { s.activate_hr = kFail; }, system_fail + "ActivateObject: 0x80004005"},
      {[](Script& s, Platform&) { s.null_transform = true; },
       display_encode_error(EncodeError::system(0)) + "): ActivateObject: 0x00000000"},
      {[](Script& s, Platform&) {
         s.async = 1;
         s.fail["ASYNC_UNLOCK"] = kFail;
       },
       system_fail + "ASYNC_UNLOCK: 0x80004005"},
      {[](Script& s, Platform&) { s.d3d11_aware = 0; }, unavailable + "la transformada no lee texturas D3D11"},
      {[](Script& s, Platform&) { s.attributes = false; }, unavailable + "la transformada no lee texturas D3D11"},
      {[](Script&, Platform& p) { p.manager_hr = kFail; }, system_fail + "MFCreateDXGIDeviceManager: 0x80004005"},
      {[](Script&, Platform& p) { p.no_manager = true; }, unavailable + "sin gestor DXGI"},
      {[](Script& s, Platform&) { s.fail["ResetDevice"] = kFail; }, system_fail + "ResetDevice: 0x80004005"},
      {[](Script& s, Platform&) { s.fail["SET_D3D_MANAGER"] = kFail; }, system_fail + "SET_D3D_MANAGER: 0x80004005"},
      {[](Script&, Platform& p) { p.media_type_hr = kFail; }, system_fail + "MFCreateMediaType: 0x80004005"},
      {[](Script& s, Platform&) { s.failing_type_row = std::pair{TypeAttribute::FrameSize, true}; },
       system_fail + "out size: 0x80004005"},
      {[](Script& s, Platform&) { s.failing_type_row = std::pair{TypeAttribute::InterlaceMode, false}; },
       system_fail + "in interlace: 0x80004005"},
      {[](Script& s, Platform&) { s.fail["SetOutputType"] = kFail; }, system_fail + "SetOutputType: 0x80004005"},
      {[](Script& s, Platform&) { s.fail["SetInputType"] = kFail; }, system_fail + "SetInputType: 0x80004005"},
      {[](Script& s, Platform&) { s.fail["GetOutputStreamInfo"] = kFail; },
       system_fail + "GetOutputStreamInfo: 0x80004005"},
      {[](Script& s, Platform&) {
         s.async = 1;
         s.event_generator = false;
       },
       unavailable + "transformada asíncrona sin eventos"},
      {[](Script& s, Platform&) { s.fail["BEGIN_STREAMING"] = kFail; }, system_fail + "BEGIN_STREAMING: 0x80004005"},
      // Fails with its event pump running: the transform is shut down so the pump can be joined.
      {[](Script& s, Platform&) {
         s.async = 1;
         s.fail["START_OF_STREAM"] = kFail;
       },
       system_fail + "START_OF_STREAM: 0x80004005"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Opened o;
    Script& first = o.platform->add("Primero");
    Script& second = o.platform->add("Segundo");
    first.fail["SetOutputType"] = kFail;
    cases[i].script(second, *o.platform);
    auto r = o.open(true);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), EncodeError::backend(0)) << i;
    EXPECT_EQ(last_mf_open_note(true), "Segundo (" + cases[i].note_tail) << i;
    EXPECT_TRUE(first.object_shut_down && second.object_shut_down) << i;
    EXPECT_EQ(second.shut_down, second.async == 1u && second.event_generator && !second.fail.count("ASYNC_UNLOCK")) << i;
    EXPECT_EQ(o.platform->shutdowns, 1) << i;
  }
  // No immediate context: the candidate fails with code 0.
  Opened o;
  o.platform->add("Sin contexto");
  o.device->context = false;
  ASSERT_FALSE(o.open(true));
  EXPECT_EQ(last_mf_open_note(true),
            "Sin contexto (" + display_encode_error(EncodeError::system(0)) + "): GetImmediateContext: 0x00000000");

  // A failing candidate, then one that passes: the encoder is the second, the note untouched.
  Opened two;
  two.platform->add("Malo").fail["SetInputType"] = kFail;
  two.platform->add("Bueno");
  auto enc = two.open(true);
  ASSERT_TRUE(enc);
  EXPECT_EQ((*enc)->describe(), "Media Foundation: Bueno (en la tarjeta)");
  EXPECT_EQ(last_mf_open_note(true),
            "Sin contexto (" + display_encode_error(EncodeError::system(0)) + "): GetImmediateContext: 0x00000000");
}

TEST(MediaFoundation, describe_setters_and_inputs) {
  {
    Opened o;
    Script& s = o.platform->add("");
    s.d3d11_aware = std::nullopt;
    s.refused = {CodecProperty::GopSize, CodecProperty::SliceControlSize};
    EncoderSettings settings = settings_720p();
    settings.slices = 4;
    auto enc = o.open(false, settings);
    ASSERT_TRUE(enc);
    EXPECT_EQ((*enc)->describe(), "Media Foundation: sin nombre (por software) · no aceptó: GOP, slices");
    EXPECT_FALSE((*enc)->caps().slices);

    // Setters: the same bitrate touches nothing; a new one sets rate and buffer.
    s.codec_values.clear();
    EXPECT_TRUE((*enc)->set_bitrate(8'000'000));
    EXPECT_TRUE(s.codec_values.empty());
    EXPECT_TRUE((*enc)->set_bitrate(20'000'000));
    EXPECT_EQ(s.codec_values, (std::vector<std::pair<CodecProperty, std::uint32_t>>{
                                  {CodecProperty::MeanBitRate, 20'000'000}, {CodecProperty::BufferSize, 4999995}}));
    EXPECT_EQ((*enc)->settings().bitrate, 20'000'000u);
    s.refused.insert(CodecProperty::MeanBitRate);
    auto refused = (*enc)->set_bitrate(5'000'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EncodeError::system(kFail));
    EXPECT_EQ((*enc)->last_error_detail(), "SetValue: 0x80004005");
    EXPECT_EQ((*enc)->settings().bitrate, 20'000'000u);
    s.codec_values.clear();
    EXPECT_TRUE((*enc)->set_rate_control(100, 500, 18));
    EXPECT_EQ(s.codec_values, (std::vector<std::pair<CodecProperty, std::uint32_t>>{{CodecProperty::BufferSize, 4999995}}));
    expect_documented_types(s);
    EXPECT_EQ((*enc)->set_frame_rate(30, 1).error(), EncodeError::invalid_config());
    EXPECT_EQ((*enc)->invalidate_ref_frames(1, 2).error(), EncodeError::invalid_config());
  }
  {
    Opened o;
    o.platform->add("Tarjeta").codec_api = false;
    auto enc = o.open(true);
    ASSERT_TRUE(enc);
    EXPECT_EQ((*enc)->describe(), "Media Foundation: Tarjeta (en la tarjeta) · no aceptó: ICodecAPI");
    EXPECT_EQ((*enc)->set_bitrate(1'000'000).error(), EncodeError::invalid_config());
    EXPECT_EQ((*enc)->settings().bitrate, 8'000'000u);
    EXPECT_EQ((*enc)->set_rate_control(150, 700, 20).error(), EncodeError::invalid_config());
    EXPECT_EQ((*enc)->settings().vbv_percent, 150u);
    EXPECT_EQ((*enc)->settings().aq_threshold_kbps, 700u);
    EXPECT_EQ((*enc)->settings().min_qp, 20);

    // Inputs: index 3 on an empty list; a second texture at 3 releases the first; no texture is refused.
    auto first = texture(1280, 720);
    ASSERT_TRUE((*enc)->register_input(3, first));
    EXPECT_EQ(first.use_count(), 2);
    ASSERT_TRUE((*enc)->register_input(3, texture(1280, 720)));
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ((*enc)->encode(0, {}).error(), EncodeError::invalid_config());
    const int samples = o.platform->samples;
    EXPECT_EQ((*enc)->encode(7, {}).error(), EncodeError::invalid_config());
    EXPECT_EQ(o.platform->samples, samples);
    auto empty = (*enc)->register_input(1, nullptr);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), EncodeError::invalid_config());
    EXPECT_EQ((*enc)->last_error_detail(), "register_input 1: sin textura");
  }
}

OutputStep frame(std::vector<std::uint8_t> bytes, bool clean) {
  // Built whole: g++ 12 at -O3 takes the default bytes, assigned over, for uninitialised.
  return OutputStep{kOk, std::move(bytes), clean, false, std::nullopt, std::nullopt};
}

std::vector<std::uint8_t> key_without_sps() { return {0, 0, 0, 1, 0x65, 0x88}; }
std::vector<std::uint8_t> key_with_sps() { return {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}; }

TEST(MediaFoundation, synchronous_frames) {
  Opened o;
  Script& s = o.platform->add("HW");
  const std::vector<std::uint8_t> header = {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xee};
  s.header = header;
  s.info = {0, 10};
  auto enc = o.open(true);
  ASSERT_TRUE(enc);
  VideoEncoder& e = **enc;
  ASSERT_TRUE(e.register_input(0, texture(1280, 720)));
  const auto request = [](std::uint64_t ts, bool key = false) {
    EncodeRequest r;
    r.timestamp = ts;
    r.force_keyframe = key;
    return r;
  };
  // The first frame wants more input: Busy, and its timestamp stays queued.
  auto busy = e.encode(0, request(100));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), EncodeError::busy());
  // A key frame without parameter sets gets the header; forcing it sets the property first.
  s.codec_values.clear();
  s.outputs.push_back(frame(key_without_sps(), true));
  auto key = e.encode(0, request(101, true));
  ASSERT_TRUE(key);
  EXPECT_EQ(s.codec_values.front(), (std::pair{CodecProperty::ForceKeyFrame, 1u}));
  expect_documented_types(s);
  EXPECT_EQ(key->timestamp, 100u);
  EXPECT_EQ(key->frame_type, FrameType::Key);
  std::vector<std::uint8_t> expected = header;
  const std::vector<std::uint8_t> idr = key_without_sps();
  expected.insert(expected.end(), idr.begin(), idr.end());
  EXPECT_EQ(key->data, expected);
  EXPECT_EQ(key->slice_offsets, (std::vector<std::size_t>{0}));
  // One that holds them gets none; a predicted frame starts its slices at 0.
  s.outputs.push_back(frame(key_with_sps(), true));
  EXPECT_EQ(e.encode(0, request(102))->data, key_with_sps());
  s.outputs.push_back({});
  auto p = e.encode(0, request(103));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frame_type, FrameType::Predicted);
  EXPECT_EQ(p->slice_offsets, (std::vector<std::size_t>{0}));
  // The fifth frame accepted: time 4 × 166666, the offered buffer the frame's size (larger than cbSize).
  s.outputs.push_back({});
  ASSERT_TRUE(e.encode(0, request(104)));
  ASSERT_EQ(s.inputs.size(), 5u);
  EXPECT_EQ(s.inputs[0].time, 0);
  EXPECT_EQ(s.inputs[4].time, 666664);
  EXPECT_EQ(s.inputs[4].duration, 166666);
  EXPECT_TRUE(s.inputs[4].surface);
  EXPECT_EQ(s.offered_sizes.back(), 1280u * 720 * 3 / 2);
  EXPECT_EQ(o.device->maps, 0);

  // A stream change then the frame in the same call: header re-read, and the transform now supplies
  // its own samples.
  OutputStep change;
  change.hr = kStreamChange;
  change.new_info = OutputStreamInfo{kProvidesSamples, 0};
  change.new_header = std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x01};
  s.outputs.push_back(change);
  s.outputs.push_back(frame(key_without_sps(), true));
  auto changed = e.encode(0, request(105));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x01, 0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_EQ(s.offered_sizes.back(), 0u);

  // Failures: the detail names the call; success without a sample is Busy.
  OutputStep bad;
  bad.hr = kFail;
  s.outputs.push_back(bad);
  EXPECT_EQ(e.encode(0, request(106)).error(), EncodeError::system(kFail));
  EXPECT_EQ(e.last_error_detail(), "ProcessOutput: 0x80004005");
  OutputStep nothing;
  nothing.no_sample = true;
  s.outputs.push_back(nothing);
  EXPECT_EQ(e.encode(0, request(107)).error(), EncodeError::busy());
  s.fail["ProcessInput"] = kFail;
  EXPECT_EQ(e.encode(0, request(108)).error(), EncodeError::system(kFail));
  EXPECT_EQ(e.last_error_detail(), "ProcessInput: 0x80004005");
  s.fail.erase("ProcessInput");
  // The frames accepted without output (105, 106, 107) are still ahead of the next frame's own timestamp.
  s.outputs.push_back({});
  EXPECT_EQ(e.encode(0, request(109))->timestamp, 105u);
  OutputStep renegotiate;
  renegotiate.hr = kStreamChange;
  s.outputs.push_back(renegotiate);
  s.fail["renegotiate"] = kFail;
  EXPECT_EQ(e.encode(0, request(110)).error(), EncodeError::system(kFail));
}

TEST(MediaFoundation, queued_frames_are_read_from_the_encoders_own_copies) {
  // The frame loop composes into two targets in turn. A transform that holds frames (here the first
  // three wait for more input) would still read target 0 when the loop draws into it again two frames
  // later; the encoder hands it its own copy instead, and never copies into one the transform holds.
  Opened o;
  Script& s = o.platform->add("HW");
  s.info = {0, 10};
  o.device->held = &s.held;
  auto enc = o.open(true);
  ASSERT_TRUE(enc);
  VideoEncoder& e = **enc;
  const std::shared_ptr<Texture> targets[2] = {texture(1280, 720), texture(1280, 720)};
  ASSERT_TRUE(e.register_input(0, targets[0]));
  ASSERT_TRUE(e.register_input(1, targets[1]));
  const auto request = [](std::uint64_t ts) {
    EncodeRequest r;
    r.timestamp = ts;
    return r;
  };
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto queued = e.encode(static_cast<unsigned>(i % 2), request(100 + i));
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), EncodeError::busy());
  }
  EXPECT_EQ(s.held.size(), 3u);
  for (std::uint64_t i = 3; i < 9; ++i) {
    s.outputs.push_back(frame(key_with_sps(), true));
    auto out = e.encode(static_cast<unsigned>(i % 2), request(100 + i));
    ASSERT_TRUE(out) << i;
    EXPECT_EQ(out->timestamp, 100 + i - 3);
    EXPECT_EQ(s.held.size(), 3u);
  }
  ASSERT_EQ(s.inputs.size(), 9u);
  ASSERT_EQ(o.device->own_copies.size(), 9u);
  for (std::size_t i = 0; i < s.inputs.size(); ++i) {
    EXPECT_TRUE(s.inputs[i].surface);
    EXPECT_NE(s.inputs[i].texture, targets[0]->native()) << i;
    EXPECT_NE(s.inputs[i].texture, targets[1]->native()) << i;
    EXPECT_EQ(o.device->own_copies[i].second, targets[i % 2]->native()) << i;
  }
  EXPECT_EQ(o.device->copies_into_held, 0);
  // As many own textures as frames held at once, and one more for the frame being queued.
  EXPECT_EQ(o.device->own.size(), 4u);
  // A copy that cannot be made fails the frame with the call's code; nothing is queued.
  o.device->own_copy_hr = kFail;
  auto failed = e.encode(0, request(200));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EncodeError::system(kFail));
  EXPECT_EQ(s.inputs.size(), 9u);
}

TEST(MediaFoundation, software_copy) {
  Opened o;
  Script& s = o.platform->add("Soft");
  s.d3d11_aware = std::nullopt;
  o.device->pitch = 1536;
  o.device->pixels.assign(std::size_t{1536} * (720 + 360), 0);
  for (std::uint32_t y = 0; y < 720 + 360; ++y) {
    for (std::uint32_t x = 0; x < 1280; ++x) o.device->pixels[std::size_t{y} * 1536 + x] = static_cast<std::uint8_t>(y + x);
  }
  auto enc = o.open(false);
  ASSERT_TRUE(enc);
  ASSERT_TRUE((*enc)->register_input(0, texture(1280, 720)));
  s.outputs.push_back({});
  ASSERT_TRUE((*enc)->encode(0, {}));
  ASSERT_EQ(s.inputs.size(), 1u);
  const auto& bytes = s.inputs[0].bytes;
  ASSERT_EQ(bytes.size(), 1382400u);
  EXPECT_EQ(bytes[1280 + 5], static_cast<std::uint8_t>(1 + 5));            // luma row 1
  EXPECT_EQ(bytes[921600], static_cast<std::uint8_t>(720));                 // chroma row 0 = mapped row 720
  EXPECT_EQ(bytes[921600 + 1280 * 2 + 7], static_cast<std::uint8_t>(722 + 7));
  EXPECT_EQ(o.device->maps, 1);
  EXPECT_EQ(o.device->unmaps, 1);
  o.device->map_failure = MapFailure{kFail, false};
  EXPECT_EQ((*enc)->encode(0, {}).error(), EncodeError::system(kFail));
  o.device->map_failure = MapFailure{0, true};
  EXPECT_EQ((*enc)->encode(0, {}).error(), EncodeError::invalid_config());
  EXPECT_EQ(o.device->unmaps, 1);
}

// A picture the compositor read back into memory (a device that draws into no NV12 target), with or
// without the NV12 texture it was copied into.
class MemoryPicture final : public Texture {
 public:
  MemoryPicture(TextureDesc desc, bool with_texture) : desc_(desc), pixels_(tight_picture_size(desc)), texture_(with_texture) {
    for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  TextureDesc desc() const override { return desc_; }
  std::span<std::uint8_t> cpu_pixels() override { return pixels_; }
  void* native() const override { return texture_ ? const_cast<MemoryPicture*>(this) : nullptr; }
  std::vector<std::uint8_t> pixels() const { return pixels_; }

 private:
  TextureDesc desc_;
  std::vector<std::uint8_t> pixels_;
  bool texture_;
};

TEST(MediaFoundation, a_picture_in_memory_is_taken_as_it_is) {
  // Software transforms take the read-back picture instead of a copy of their own; a hardware one takes
  // its texture where there is one and the picture in memory where there is none.
  struct Case {
    const char* name;
    bool hardware, with_texture, from_memory;
  };
  for (const Case c : {Case{"software, picture and texture", false, true, true}, Case{"software, picture alone", false, false, true},
                       Case{"hardware, picture alone", true, false, true}, Case{"hardware, picture and texture", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Opened o;
    Script& s = o.platform->add("T");
    if (!c.hardware) s.d3d11_aware = std::nullopt;
    auto enc = o.open(c.hardware);
    ASSERT_TRUE(enc);
    const auto picture = std::make_shared<MemoryPicture>(TextureDesc{1280, 720, TextureFormat::Nv12}, c.with_texture);
    ASSERT_TRUE((*enc)->register_input(0, picture));
    s.outputs.push_back({});
    ASSERT_TRUE((*enc)->encode(0, {}));
    ASSERT_EQ(s.inputs.size(), 1u);
    EXPECT_EQ(s.inputs[0].surface, !c.from_memory);
    if (c.from_memory) {
      EXPECT_EQ(s.inputs[0].bytes, picture->pixels());
    }
    EXPECT_EQ(o.device->maps, 0);
    EXPECT_EQ(o.device->own_copies.size(), c.from_memory ? 0u : 1u);
  }
  // A picture in memory of another size or format is refused when it is registered, never overrun.
  Opened o;
  o.platform->add("T");
  auto enc = o.open(true);
  ASSERT_TRUE(enc);
  for (const TextureDesc wrong : {TextureDesc{1280, 718, TextureFormat::Nv12}, TextureDesc{1280, 720, TextureFormat::P010}}) {
    const auto r = (*enc)->register_input(0, std::make_shared<MemoryPicture>(wrong, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EncodeError::invalid_config());
  }
}

TEST(MediaFoundation, copies_on_the_shared_context_run_inside_the_encoders_sections) {
  // The software path's copy, map, read and unmap, and the hardware path's copy into its own texture,
  // are sequences on the device's immediate context, which the compositor draws on from the video
  // thread meanwhile: none of their calls falls inside the other's section, nor its inside theirs.
  for (const bool hardware : {false, true}) {
    SCOPED_TRACE(hardware ? "hardware" : "software");
    Opened o;
    Script& s = o.platform->add("MFT");
    s.info = {0, 10};
    if (!hardware) s.d3d11_aware = std::nullopt;
    o.device->pitch = 1280;
    o.device->pixels.assign(std::size_t{1280} * (720 + 360), 7);
    auto enc = o.open(hardware);
    ASSERT_TRUE(enc);
    ASSERT_TRUE((*enc)->register_input(0, texture(1280, 720)));
    {
      fakes::ContextNeighbour compositor(*o.device->lock);
      for (int i = 0; i < 20; ++i) {
        s.outputs.push_back({});
        ASSERT_TRUE((*enc)->encode(0, {})) << i;
      }
    }
    EXPECT_EQ(o.device->lock->faults({"map_copy", "unmap", "copy_to_own", "Draw"}), std::vector<std::string>{});
    // The software path maps, reads and unmaps in one section.
    int sections = 0;
    for (const auto& e : o.device->lock->events()) {
      if (e.what == "enter" && e.thread == std::this_thread::get_id()) ++sections;
    }
    EXPECT_EQ(sections, 20);
    EXPECT_EQ(hardware ? o.device->own_copies.size() : static_cast<std::size_t>(o.device->maps), 20u);
  }
}

// The waits against a pump over a scripted source.
struct Pump {
  std::shared_ptr<Platform> platform = std::make_shared<Platform>();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  MfEventThread events{*platform, source};
  ~Pump() { source->end(); }
};

TEST(MediaFoundation, event_waits) {
  const auto now = [] { return steady_clock::now(); };
  {
    // A credit left from an earlier call: nothing is waited for.
    Pump p;
    EventCounts counts{1, 0};
    EXPECT_TRUE(await_announcement(&p.events, counts, true, now() + std::chrono::hours(1)));
    EXPECT_EQ(counts.input_credits, 1u);
  }
  {
    // 602, 602, 601 queued: two outputs counted on the way to the credit; the output wait is then free.
    Pump p;
    p.source->raise({602, 602, 601});
    EventCounts counts;
    ASSERT_TRUE(await_announcement(&p.events, counts, true, now()));
    EXPECT_EQ(counts.input_credits, 1u);
    EXPECT_EQ(counts.pending_outputs, 2u);
    EXPECT_TRUE(await_announcement(&p.events, counts, false, now()));
  }
  {
    // Only 601 after the input: counted as a credit, then the output wait runs out.
    Pump p;
    p.source->raise({601, 0, 603});
    EventCounts counts;
    const auto started = now();
    EXPECT_FALSE(await_announcement(&p.events, counts, false, started + kEventWait));
    EXPECT_GE(now() - started, kEventWait);
    EXPECT_EQ(counts.input_credits, 1u);
    EXPECT_EQ(counts.pending_outputs, 0u);
  }
  {
    // Queued before a deadline already past: still taken. Types 0 and 603 change no counter.
    Pump p;
    p.source->raise({0, 603, 602});
    EventCounts counts;
    EXPECT_TRUE(await_announcement(&p.events, counts, false, now() - milliseconds(5)));
    EXPECT_EQ(counts.pending_outputs, 1u);
    EXPECT_EQ(counts.input_credits, 0u);
  }
  {
    // The generator fails (the transform went away): the wait fails at once, not at its deadline.
    Pump p;
    p.source->end();
    EventCounts counts;
    EXPECT_FALSE(await_announcement(&p.events, counts, true, now() + std::chrono::hours(1)));
  }
  {
    // The pump's thread: its name and the 2 MiB stack it asked for.
    Pump p;
    p.source->raise({603});
    EXPECT_EQ(p.source->thread_name(), "quorblend-mf-eventos");
    EXPECT_EQ(p.platform->requested_stack, std::size_t{2} << 20);
    // The system may keep a guard page out of what it reports.
    EXPECT_GE(p.source->stack_bytes(), (std::size_t{2} << 20) - 65536);
#ifndef _WIN32
    EXPECT_LE(p.source->stack_bytes(), std::size_t{2} << 20);  // not the 8 MiB default
#endif
  }
  {
    // No thread: every wait fails at once.
    auto platform = std::make_shared<Platform>();
    platform->refuse_threads = true;
    MfEventThread events(*platform, std::make_shared<FakeSource>());
    EventCounts counts;
    EXPECT_FALSE(await_announcement(&events, counts, true, now() + std::chrono::hours(1)));
  }
}

TEST(MediaFoundation, asynchronous_frames) {
  Opened o;
  Script& s = o.platform->add("Async");
  s.async = 1;
  s.events_at_start = {601};
  s.events_on_input = {{602, 601}, {}, {602}};
  auto enc = o.open(true);
  ASSERT_TRUE(enc);
  EXPECT_NE(std::find(s.calls.begin(), s.calls.end(), "set ASYNC_UNLOCK"), s.calls.end());
  VideoEncoder& e = **enc;
  ASSERT_TRUE(e.register_input(0, texture(1280, 720)));
  // need-input, then have-output (and the next need-input) after the frame went in.
  s.outputs.push_back({});
  EncodeRequest r;
  r.timestamp = 1;
  auto first = e.encode(0, r);
  ASSERT_TRUE(first) << display_encode_error(first.error());
  EXPECT_EQ(first->timestamp, 1u);
  // A stalled transform: the frame goes in on the credit left, no output is announced: Busy.
  r.timestamp = 2;
  EXPECT_EQ(e.encode(0, r).error(), EncodeError::busy());
  EXPECT_EQ(s.inputs.size(), 2u);
  // No credit left and none announced: the frame is not submitted.
  r.timestamp = 3;
  EXPECT_EQ(e.encode(0, r).error(), EncodeError::busy());
  EXPECT_EQ(s.inputs.size(), 2u);
  // The transform asks again; the output that comes carries the stalled frame's timestamp.
  s.source->raise({601});
  s.outputs.push_back({});
  r.timestamp = 4;
  auto late = e.encode(0, r);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->timestamp, 2u);
  // Dropping ends though the transform raises nothing more: the shutdown fails its GetEvent.
  enc->reset();
  EXPECT_TRUE(s.shut_down);
}

}  // namespace
}  // namespace quorblend::encode
