// The AMF back end against a scripted runtime: every property set, surface, submission and output
// query is recorded, and the runtime answers from a script (rejected properties, Init results, outputs).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "amf/amf_encoder.hpp"
#include "fake_gpu.hpp"
#include "stream_encode/encoder_choice.hpp"

namespace quorblend::encode {
namespace {

using namespace amf;
using fakes::FakeDevice;
using fakes::texture;

// Turns a value into the text that the tests compare, such as 1920x1080 for a size or 60/1 for a
// rate. A buffer is shown only as a word, so its contents have to be checked separately, as
// hdr_bytes does.
std::string text_of(const AmfVariant& v) {
  switch (v.kind) {
    case AmfVariant::Kind::Bool: return v.boolean ? "true" : "false";
    case AmfVariant::Kind::Int64: return std::to_string(v.int64);
    case AmfVariant::Kind::Size: return std::to_string(v.width) + "x" + std::to_string(v.height);
    case AmfVariant::Kind::Rate: return std::to_string(v.num) + "/" + std::to_string(v.den);
    case AmfVariant::Kind::Buffer: return "buffer";
    default: return "?";
  }
}

// A buffer with a pretended memory type. convert changes the type only when it is scripted to
// succeed, and bytes answers whatever the type is, so this fake does not itself detect a read
// without conversion.
class FakeBuffer final : public AmfBuffer {
 public:
  explicit FakeBuffer(std::vector<std::uint8_t> b, int memory = kAmfMemoryHost, AmfResult convert_result = kAmfOk)
      : bytes_(std::move(b)), memory_(memory), convert_result_(convert_result) {}
  int memory_type() override { return memory_; }
  AmfResult convert(int type) override {
    if (convert_result_ == kAmfOk) memory_ = type;
    return convert_result_;
  }
  std::span<std::uint8_t> bytes() override { return bytes_; }
  std::vector<std::uint8_t> bytes_;

 private:
  int memory_;
  AmfResult convert_result_;
};

// A P slice of H.264.
std::vector<std::uint8_t> p_slice() { return {0, 0, 0, 1, 0x41, 0x9a}; }

// One scripted encoder output. The optional fields decide which properties FakeData reports, so a
// test can leave out the tag or type and see how the encoder copes without it.
struct Output {
  std::vector<std::uint8_t> bytes = p_slice();
  std::optional<std::int64_t> tag;  // absent: the output has no tag
  std::optional<std::int64_t> type;
  bool not_a_buffer = false;
  std::optional<std::int64_t> marked, referenced;
};

// Presents an Output as the runtime's data object. The property names come from the Script because
// they differ between codecs; the tag's name is fixed. Both an absent value and an unknown name
// answer nullopt.
class FakeData final : public AmfData {
 public:
  FakeData(Output o, const std::string& type_name, const std::string& marked_name, const std::string& ref_name)
      : o_(std::move(o)), type_(type_name), marked_(marked_name), ref_(ref_name) {}
  std::optional<AmfVariant> get_property(std::string_view name) override {
    if (name == "QuorblendTag" && o_.tag) return AmfVariant::of_int(*o_.tag);
    if (name == type_ && o_.type) return AmfVariant::of_int(*o_.type);
    if (name == marked_ && o_.marked) return AmfVariant::of_int(*o_.marked);
    if (name == ref_ && o_.referenced) return AmfVariant::of_int(*o_.referenced);
    return std::nullopt;
  }
  std::shared_ptr<AmfBuffer> as_buffer() override {
    if (o_.not_a_buffer) return nullptr;
    return std::make_shared<FakeBuffer>(o_.bytes, 3);  // in video memory: converted first
  }

 private:
  Output o_;
  std::string type_, marked_, ref_;
};

// Declared ahead because FakeSurface needs a reference to it; the surface's methods are defined
// after Script, once its members are known.
struct Script;

// Logs what is set on a surface into the Script. Its destructor lowers live_surfaces, which
// FakeContext raises on creation, so a test can see that no surface outlives its use.
class FakeSurface final : public AmfSurface {
 public:
  explicit FakeSurface(Script& s) : s_(s) {}
  ~FakeSurface() override;
  void set_pts(std::int64_t pts) override;
  void set_duration(std::int64_t d) override;
  AmfResult set_property(std::string_view name, const AmfVariant& v) override;

 private:
  Script& s_;
};

// What the runtime answers, and what it was asked.
struct Script {
  std::uint64_t version = 0x0001000400210000ull;  // 1.4.33.0
  AmfResult version_result = kAmfOk, init_result = kAmfOk, context_result = kAmfOk, component_result = kAmfOk;
  // A level without an entry succeeds, so an empty map means that the first level tried works.
  std::map<int, AmfResult> dx11;  // by level
  // Properties the component refuses: by name, optionally only for one value.
  std::map<std::string, AmfResult> reject;
  std::map<std::string, AmfResult> reject_value;  // "name=value"
  // Each Init takes one result from the front; once the queue is empty, Init succeeds. One queued
  // failure therefore fails the first attempt only.
  std::deque<AmfResult> init_results;
  std::optional<std::pair<std::int32_t, std::int32_t>> max_size;
  std::map<std::string, std::int64_t> caps;
  std::optional<std::vector<std::uint8_t>> extra_data;
  std::optional<std::int64_t> ltr_read_back;
  // Works like init_results: one answer per SubmitInput, then success.
  std::deque<AmfResult> submits;
  std::deque<std::optional<Output>> outputs;  // nullopt: no output yet; queue empty: none either
  // Looked at before outputs, one per query. A failure ends that query without using up an output,
  // while kAmfOk lets it go on to the outputs queue.
  std::deque<AmfResult> query_results;
  std::map<std::string, AmfResult> surface_reject;
  AmfResult surface_result = kAmfOk;

  std::vector<std::string> calls;
  // The device's context section, where the calls on the context are logged.
  fakes::RecordingContextLock* context = nullptr;
  std::vector<std::string> properties;  // "name=value" as the component received them
  // Filled in place of properties once the component is initialised, so opening and changes while
  // running can be checked apart.
  std::vector<std::string> live;        // set after Init
  std::vector<std::string> surface;     // per-surface settings
  std::vector<std::uint64_t> init_requested;
  std::vector<std::uint8_t> hdr_bytes;
  // components counts every component made and never goes down, which makes it the number of
  // opening attempts; live_surfaces goes both ways.
  int components = 0, live_surfaces = 0;
  bool initialised = false;
  std::string codec_prefix_type = "OutputDataType", marked = "MarkedLTRIndex", referenced = "ReferencedLTRIndexBitfield";
};

FakeSurface::~FakeSurface() { --s_.live_surfaces; }
void FakeSurface::set_pts(std::int64_t pts) { s_.surface.push_back("pts=" + std::to_string(pts)); }
void FakeSurface::set_duration(std::int64_t d) { s_.surface.push_back("duration=" + std::to_string(d)); }
AmfResult FakeSurface::set_property(std::string_view name, const AmfVariant& v) {
  // The setting is logged before the answer is looked up, so a refused one shows up too. A refusal
  // stays in force until the test removes it, unlike the queued results.
  s_.surface.push_back(std::string(name) + "=" + text_of(v));
  auto it = s_.surface_reject.find(std::string(name));
  return it == s_.surface_reject.end() ? kAmfOk : it->second;
}

// Reports the numeric capabilities placed in the Script. The size ranges start at 0 and exist only
// when max_size is set; without it the encoder learns of no limit.
class FakeCaps final : public AmfCaps {
 public:
  explicit FakeCaps(Script& s) : s_(s) {}
  std::optional<AmfVariant> get_property(std::string_view name) override {
    auto it = s_.caps.find(std::string(name));
    if (it == s_.caps.end()) return std::nullopt;
    return AmfVariant::of_int(it->second);
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> input_width_range() override {
    if (!s_.max_size) return std::nullopt;
    return std::pair{0, s_.max_size->first};
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> input_height_range() override {
    if (!s_.max_size) return std::nullopt;
    return std::pair{0, s_.max_size->second};
  }

 private:
  Script& s_;
};

// The scripted encoder component. All its state is in the Script, which outlives it, so the log
// can still be read after an attempt has failed and its component is gone.
class FakeComponent final : public AmfComponent {
 public:
  explicit FakeComponent(Script& s) : s_(s) { ++s_.components; }
  ~FakeComponent() override { s_.calls.push_back("component released"); }
  AmfResult set_property(std::string_view name, const AmfVariant& v) override {
    const std::string entry = std::string(name) + "=" + text_of(v);
    // Copies the metadata out at the moment it is set, as the entry text would only say that a
    // buffer came.
    if (name == "HevcInHDRMetadata" && v.buffer) {
      auto bytes = v.buffer->bytes();
      s_.hdr_bytes.assign(bytes.begin(), bytes.end());
    }
    (s_.initialised ? s_.live : s_.properties).push_back(entry);
    // A refusal of one exact value is looked up before a refusal of the name, so a test can turn
    // down one value and let the next one through.
    if (auto it = s_.reject_value.find(entry); it != s_.reject_value.end()) return it->second;
    if (auto it = s_.reject.find(std::string(name)); it != s_.reject.end()) return it->second;
    return kAmfOk;
  }
  std::expected<AmfVariant, AmfResult> get_property(std::string_view name) override {
    // Matches part of the name, so one script serves the differently prefixed properties of each
    // codec. Anything not scripted answers not found.
    if (name.find("ExtraData") != std::string_view::npos && s_.extra_data) {
      return AmfVariant::of_buffer(std::make_shared<FakeBuffer>(*s_.extra_data, 3));
    }
    if (name.find("LTRFrames") != std::string_view::npos && s_.ltr_read_back) return AmfVariant::of_int(*s_.ltr_read_back);
    return std::unexpected(kAmfNotFound);
  }
  std::unique_ptr<AmfCaps> get_caps() override { return std::make_unique<FakeCaps>(s_); }
  AmfResult init(int format, std::int32_t w, std::int32_t h) override {
    s_.calls.push_back("Init " + std::to_string(format) + " " + std::to_string(w) + "x" + std::to_string(h));
    AmfResult r = kAmfOk;
    if (!s_.init_results.empty()) {
      r = s_.init_results.front();
      s_.init_results.pop_front();
    }
    // Only a successful Init switches the log from properties to live.
    s_.initialised = r == kAmfOk;
    return r;
  }
  AmfResult terminate() override {
    s_.calls.push_back("component terminated");
    return kAmfOk;
  }
  AmfResult submit_input(AmfSurface&) override {
    s_.calls.push_back("SubmitInput");
    // Reports the call to the recording lock, which is how the test of the shared context checks
    // that it happened inside a section.
    if (s_.context) s_.context->call("SubmitInput");
    if (s_.submits.empty()) return kAmfOk;
    const AmfResult r = s_.submits.front();
    s_.submits.pop_front();
    return r;
  }
  // Answers OK without data both for an empty queue and for a nullopt entry. The difference is
  // that nullopt uses up one query, so a test can delay an output by a poll, while an empty queue
  // keeps the encoder waiting until its deadline.
  AmfResult query_output(std::unique_ptr<AmfData>& out) override {
    s_.calls.push_back("QueryOutput");
    if (!s_.query_results.empty()) {
      const AmfResult r = s_.query_results.front();
      s_.query_results.pop_front();
      if (r != kAmfOk) return r;
    }
    if (s_.outputs.empty()) return kAmfOk;
    std::optional<Output> o = s_.outputs.front();
    s_.outputs.pop_front();
    if (o) out = std::make_unique<FakeData>(*o, s_.codec_prefix_type, s_.marked, s_.referenced);
    return kAmfOk;
  }

 private:
  Script& s_;
};

// Makes the surfaces and buffers and logs the device setup. Its destructor logs a line of its own,
// so tests can tell termination from release and check their order.
class FakeContext final : public AmfContext {
 public:
  explicit FakeContext(Script& s) : s_(s) {}
  ~FakeContext() override { s_.calls.push_back("context released"); }
  AmfResult init_dx11(void*, int level) override {
    s_.calls.push_back("InitDX11 " + std::to_string(level));
    auto it = s_.dx11.find(level);
    return it == s_.dx11.end() ? kAmfOk : it->second;
  }
  AmfResult terminate() override {
    s_.calls.push_back("context terminated");
    return kAmfOk;
  }
  AmfResult alloc_buffer(int type, std::size_t size, std::shared_ptr<AmfBuffer>& out) override {
    // The encoder is expected to ask for host memory, since it fills the buffer from the CPU.
    EXPECT_EQ(type, kAmfMemoryHost);
    out = std::make_shared<FakeBuffer>(std::vector<std::uint8_t>(size));
    return kAmfOk;
  }
  AmfResult create_surface_from_dx11(void*, std::unique_ptr<AmfSurface>& out) override {
    // Reported to the recording lock before the scripted failure is considered, so a failing call
    // is checked for its section as well.
    if (s_.context) s_.context->call("CreateSurfaceFromDX11Native");
    if (s_.surface_result != kAmfOk) return s_.surface_result;
    ++s_.live_surfaces;
    out = std::make_unique<FakeSurface>(s_);
    return kAmfOk;
  }

 private:
  Script& s_;
};

// The top of the fake runtime: it hands out contexts and components that all write to the same
// Script.
class FakeRuntime final : public AmfRuntime {
 public:
  explicit FakeRuntime(Script& s) : s_(s) {}
  AmfResult query_version(std::uint64_t& v) override {
    v = s_.version;
    return s_.version_result;
  }
  AmfResult init(std::uint64_t requested, bool& has_factory) override {
    // Keeps the version the encoder asked for, which can be lower than the one query_version
    // reports.
    s_.init_requested.push_back(requested);
    has_factory = true;
    return s_.init_result;
  }
  AmfResult create_context(std::unique_ptr<AmfContext>& out) override {
    if (s_.context_result != kAmfOk) return s_.context_result;
    out = std::make_unique<FakeContext>(s_);
    return kAmfOk;
  }
  AmfResult create_component(AmfContext&, std::string_view id, std::unique_ptr<AmfComponent>& out) override {
    s_.calls.push_back("CreateComponent " + std::string(id));
    // Each new component starts uninitialised, so the settings of a second attempt are logged
    // under properties again, next to those of the first.
    s_.initialised = false;
    if (s_.component_result != kAmfOk) return s_.component_result;
    out = std::make_unique<FakeComponent>(s_);
    return kAmfOk;
  }
  void protect_device(void*) override { s_.calls.push_back("SetMultithreadProtected"); }
  std::shared_ptr<void> hold_device(void*) override {
    s_.calls.push_back("device held");
    // A shared_ptr runs its deleter even when it holds a null pointer, so the release is logged
    // without a real device. The deleter captures this runtime, which must therefore outlive the
    // encoder.
    return std::shared_ptr<void>(nullptr, [this](void*) { s_.calls.push_back("device released"); });
  }

 private:
  Script& s_;
};

// The common settings: 1080p at 60 frames and 20 Mbit/s. Several expected values below follow from
// them, such as a frame duration of 10,000,000 / 60 = 166666 units of 100 ns.
EncoderSettings hd(Codec codec = Codec::H264) {
  EncoderSettings s;
  s.width = 1920;
  s.height = 1080;
  s.fps_num = 60;
  s.fps_den = 1;
  s.bitrate = 20'000'000;
  s.codec = codec;
  return s;
}

// One test's whole setup. Order matters: runtime refers to script, so script comes first, and
// encoder is last so that it is destroyed first, while the fakes that its teardown calls and the
// log they write to still exist.
struct Rig {
  Script script;
  FakeRuntime runtime{script};
  FakeDevice device;
  int loads = 0;
  EncodeResult<std::unique_ptr<VideoEncoder>> encoder = std::unexpected(EncodeError::unavailable());

  void open(const EncoderSettings& s) {
    // Set before opening so that every context call of the encoder is recorded by the device's own
    // lock.
    script.context = device.lock.get();
    encoder = open_amf_encoder(
        [this]() -> std::expected<AmfRuntime*, std::string> {
          // Counts how often the encoder asks for the runtime; settings refused beforehand must
          // leave this at 0.
          ++loads;
          return &runtime;
        },
        device, s);
  }
  // Valid only after a successful open, hence the assertion on encoder before each use.
  VideoEncoder& enc() { return **encoder; }
  // True when the value was offered during opening by any attempt, accepted or not.
  bool has(const std::string& property) const {
    return std::find(script.properties.begin(), script.properties.end(), property) != script.properties.end();
  }
  // Counts every value tried for a name, so 0 proves that the property was never touched.
  std::size_t count_prefix(const std::string& prefix) const {
    return std::count_if(script.properties.begin(), script.properties.end(),
                         [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
  }
};

TEST(Amf, result_texts_presets_and_refresh_slots) {
  EXPECT_EQ(describe_amf_result(0), "AMF_OK");
  EXPECT_EQ(describe_amf_result(30), "AMF_CODEC_NOT_SUPPORTED");
  EXPECT_EQ(describe_amf_result(44), "AMF_NEED_MORE_INPUT");
  EXPECT_EQ(describe_amf_result(7), "AMF_RESULT 7");
  EXPECT_EQ(describe_amf_result(-3), "AMF_RESULT -3");
  EXPECT_EQ(quality_preset_value(Codec::H264, 0), 1);
  EXPECT_EQ(quality_preset_value(Codec::Hevc, 3), 15);
  EXPECT_EQ(quality_preset_value(Codec::Av1, 1), 70);
  // At 16 pixels per block, 1920 / 16 = 120 and 1080 / 16 = 67.5, which rounds up to 68: 8160
  // blocks over 60 frames are 136. With HEVC's 64-pixel blocks it is 510 / 60 = 8.5, so 9. One
  // block over 1000 frames still gives 1, never 0, while AV1 and a period of 0 give no value.
  EXPECT_EQ(intra_refresh_per_slot(Codec::H264, 1920, 1080, 60), 136);  // 120 x 68 blocks
  EXPECT_EQ(intra_refresh_per_slot(Codec::Hevc, 1920, 1080, 60), 9);    // 30 x 17, rounded up
  EXPECT_EQ(intra_refresh_per_slot(Codec::Hevc, 64, 64, 1000), 1);
  EXPECT_FALSE(intra_refresh_per_slot(Codec::Av1, 1920, 1080, 60));
  EXPECT_FALSE(intra_refresh_per_slot(Codec::H264, 1920, 1080, 0));
  // The version is four fields of 16 bits: 0x0001, 0x0004, 0x0021 and 0x0000, where 0x21 is 33.
  EXPECT_EQ(amf_version_text(0x0001000400210000ull), "1.4.33.0");
}

TEST(Amf, opening_refusals_and_their_notes) {
  // Each case spoils one thing and names the error, the exact note and whether the runtime was
  // loaded at all. The AV1 case also has a width of 0 and still gets the ten-bit note, which fixes
  // the order of the checks. The note names each attempt by its usage, ULL then LL, so it also
  // shows where the retries stopped.
  struct Case {
    const char* name;
    std::function<void(Script&, EncoderSettings&)> script;
    EncodeError error;
    std::string note;
    bool loads;
  } cases[] = {
      {"ten bits with H.264", [](Script&, EncoderSettings& s) { s.ten_bit = true; }, EncodeError::invalid_config(),
       "10 bits solo en HEVC (Main10)", false},
      {"ten bits with AV1", [](Script&, EncoderSettings& s) { s.ten_bit = true; s.codec = Codec::Av1; s.width = 0; },
       EncodeError::invalid_config(), "10 bits solo en HEVC (Main10)", false},
      {"no frame rate", [](Script&, EncoderSettings& s) { s.fps_num = 0; }, EncodeError::invalid_config(),
       "tamaño o ritmo a cero", false},
      {"version query", [](Script& sc, EncoderSettings&) { sc.version_result = kAmfFail; }, EncodeError::unavailable(),
       "AMFQueryVersion: AMF_FAIL", true},
      {"old runtime", [](Script& sc, EncoderSettings&) { sc.version = 0x0001000300020000ull; },
       EncodeError::driver_too_old(0x01030002, 0x01040000), "runtime AMF 1.3.2.0 < 1.4.0.0", true},
      {"factory", [](Script& sc, EncoderSettings&) { sc.init_result = kAmfNotSupported; }, EncodeError::unavailable(),
       "AMFInit(1.4.33.0): AMF_NOT_SUPPORTED", true},
      {"context", [](Script& sc, EncoderSettings&) { sc.context_result = kAmfFail; }, EncodeError::unavailable(),
       "CreateContext: AMF_FAIL", true},
      {"not an AMD device",
       [](Script& sc, EncoderSettings&) { sc.dx11 = {{111, kAmfFail}, {110, kAmfDirectXFailed}}; },
       EncodeError::unavailable(), "InitDX11: AMF_DIRECTX_FAILED (¿la tarjeta de captura no es de AMD?)", true},
      {"no component", [](Script& sc, EncoderSettings&) { sc.component_result = kAmfNotFound; },
       EncodeError::unsupported_codec(Codec::H264),
       "runtime 1.4.33.0 · ULL: CreateComponent(AMFVideoEncoderVCE_AVC): AMF_NOT_FOUND", true},
      {"too large for the card",
       [](Script& sc, EncoderSettings& s) {
         // 7680x4320 exceeds the scripted limit of 4096x2304. The long-term frames make the first
         // attempt one with extras, and the note has that attempt alone: no other usage would make
         // the picture fit.
         sc.max_size = {{4096, 2304}};
         s.width = 7680;
         s.height = 4320;
         s.ltr_frames = 2;
       },
       EncodeError::invalid_config(), "runtime 1.4.33.0 · ULL+extras: 7680x4320 > máximo 4096x2304", true},
      {"codec refused at Init",
       [](Script& sc, EncoderSettings&) {
         // A codec refused at Init also ends the attempts at once. The optional property refused
         // earlier is still listed, so the note shows everything the runtime turned down.
         sc.init_results = {kAmfCodecNotSupported};
         sc.reject["QueryTimeout"] = kAmfInvalidArg;
       },
       EncodeError::unsupported_codec(Codec::H264),
       "runtime 1.4.33.0 · ULL: Init: AMF_CODEC_NOT_SUPPORTED (no aceptadas: QueryTimeout (AMF_INVALID_ARG))", true},
      {"both usages refused",
       [](Script& sc, EncoderSettings&) { sc.reject["Usage"] = kAmfInvalidArg; }, EncodeError::invalid_config(),
       "runtime 1.4.33.0 · ULL: Usage rechazada (AMF_INVALID_ARG) · LL: Usage rechazada (AMF_INVALID_ARG)", true},
      {"no colour matrix",
       [](Script& sc, EncoderSettings&) {
         // Either of the two ways to state the colour matrix is enough, so both have to be refused
         // before opening fails. That counts against the attempt only, and the second usage is
         // tried too.
         sc.reject["OutMatrixCoeff"] = kAmfNotSupported;
         sc.reject["OutColorProfile"] = kAmfNotSupported;
       },
       EncodeError::invalid_config(),
       "runtime 1.4.33.0 · ULL: no acepta la matriz de color (ni por código ni por perfil) · LL: no acepta la matriz "
       "de color (ni por código ni por perfil)",
       true},
      {"no GOP length",
       [](Script& sc, EncoderSettings&) { sc.reject["IDRPeriod"] = kAmfOutOfRange; }, EncodeError::invalid_config(),
       "runtime 1.4.33.0 · ULL: IDRPeriod rechazada (AMF_OUT_OF_RANGE) · LL: IDRPeriod rechazada (AMF_OUT_OF_RANGE)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EncoderSettings s = hd();
    c.script(rig.script, s);
    rig.open(s);
    ASSERT_FALSE(rig.encoder);
    EXPECT_EQ(rig.encoder.error(), c.error);
    EXPECT_EQ(last_amf_open_note(), c.note);
    EXPECT_EQ(rig.loads, c.loads ? 1 : 0);
    // Every component made was terminated, and a context made is terminated and released.
    EXPECT_EQ(std::count(rig.script.calls.begin(), rig.script.calls.end(), "component terminated"), rig.script.components);
    // The first InitDX11 call is logged only if a context was made, so it tells which cases have a
    // context to clean up.
    const bool had_context = std::count(rig.script.calls.begin(), rig.script.calls.end(), "InitDX11 111") == 1;
    EXPECT_EQ(std::count(rig.script.calls.begin(), rig.script.calls.end(), "context terminated"), had_context ? 1 : 0);
  }
}

TEST(Amf, runtime_version_and_attempts) {
  {
    Rig rig;
    rig.script.version = 0x0001000600000000ull;
    rig.open(hd());
    ASSERT_TRUE(rig.encoder);
    EXPECT_EQ(rig.script.init_requested, (std::vector<std::uint64_t>{0x0001000500020000ull}));
    // A successful open leaves the note empty.
    EXPECT_EQ(last_amf_open_note(), "");
  }
  {
    // Without extras: ultra-low latency, then low latency, and no more.
    Rig rig;
    // Three failures are queued and only two components appear: the third would have been used by
    // an attempt too many.
    rig.script.init_results = {kAmfFail, kAmfFail, kAmfFail};
    rig.open(hd());
    ASSERT_FALSE(rig.encoder);
    EXPECT_EQ(rig.script.components, 2);
    EXPECT_EQ(rig.encoder.error(), EncodeError::backend(kAmfFail));
  }
  {
    // With extras: four attempts; the fallback without extras but with the ultra-low-latency usage wins.
    Rig rig;
    // Only the first Init fails. Unlike a refused codec, a refused resolution leads to another
    // attempt, since the extras may be what the runtime did not like.
    rig.script.init_results = {kAmfInvalidResolution};
    EncoderSettings s = hd();
    s.intra_refresh_period = 60;
    rig.open(s);
    ASSERT_TRUE(rig.encoder);
    EXPECT_EQ(rig.script.components, 2);
    // The log covers both attempts, so finding the property exactly once proves that the second
    // attempt left the intra refresh out.
    EXPECT_EQ(std::count(rig.script.properties.begin(), rig.script.properties.end(), "IntraRefreshMBsNumberPerSlot=136"), 1);
    EXPECT_FALSE(rig.enc().caps().intra_refresh);  // the winning attempt had none
    EXPECT_EQ(rig.enc().describe(), "AMF: AMFVideoEncoderVCE_AVC (driver 1.4.33.0)");
  }
}

TEST(Amf, hevc_property_set) {
  Rig rig;
  EncoderSettings s = hd(Codec::Hevc);
  s.ten_bit = true;
  s.colour_space = ColourSpace::Bt2020;
  s.pq = true;
  s.full_range = true;
  s.preset = 5;
  // Beyond the codec's range on purpose: 60 is expected to arrive as 51, the largest QP for HEVC
  // at eight bits.
  s.min_qp = 60;
  s.two_pass = 1;
  // The buffer is 150 percent of one frame's bits, with the division by the rate done first:
  // 20,000,000 / 60 = 333333, and 333333 * 150 / 100 = 499999. Multiplying first would give
  // 500000.
  s.vbv_percent = 150;
  s.hdr = HdrMetadata{1, 2, 3, 4, 5, 6, 7, 8, 1000, 50, 900, 400};
  rig.script.reject_value["HevcQualityPreset=0"] = kAmfNotSupported;
  // The longest GOP is refused, so the encoder has to fall back to 1000000. The expected
  // description below does not list this refusal, only that of the preset.
  rig.script.reject_value["HevcGOPSize=2147483647"] = kAmfOutOfRange;
  rig.script.caps["HevcMaxProfile"] = 2;
  rig.open(s);
  ASSERT_TRUE(rig.encoder) << last_amf_open_note();
  for (const char* p : {"HevcUsage=1", "HevcProfile=2", "HevcColorBitDepth=10", "HevcFrameSize=1920x1080",
                        "HevcFrameRate=60/1", "LowLatencyInternal=true", "HevcQueryTimeout=10",
                        "HevcRateControlMethod=3", "HevcTargetBitrate=20000000", "HevcPeakBitrate=20000000",
                        "HevcVBVBufferSize=499999", "HevcInitialVBVBufferFullness=64", "HevcEnforceHRD=true",
                        "HevcFillerDataEnable=false", "HevcRateControlSkipFrameEnable=false",
                        "HevcEnablePreAnalysis=false", "HevcRateControlPreAnalysisEnable=true",
                        "HevcEnableVBAQ=false", "HevcMinQP_I=51", "HevcMinQP_P=51", "HevcMaxQP_I=51",
                        "HevcGOPSize=1000000", "HevcGOPSPerIDR=1", "HevcHeaderInsertionMode=2",
                        "HevcSlicesPerFrame=1", "HevcOutColorPrimaries=9", "HevcOutColorTransferChar=16",
                        "HevcNominalRange=1", "HevcOutMatrixCoeff=9", "HevcOutColorProfile=8",
                        "HevcInColorProfile=8", "HevcInputFullRangeColor=true", "HevcInHDRMetadata=buffer"}) {
    EXPECT_TRUE(rig.has(p)) << p;
  }
  // Preset 5: quality refused, balanced taken, speed never tried.
  EXPECT_TRUE(rig.has("HevcQualityPreset=0"));
  EXPECT_TRUE(rig.has("HevcQualityPreset=5"));
  EXPECT_FALSE(rig.has("HevcQualityPreset=10"));
  // Not even a count of 0 is sent when no long-term frames were requested.
  EXPECT_EQ(rig.count_prefix("HevcMaxOfLTRFrames"), 0u);  // no extras asked for
  // The device is held only after Init has succeeded, as the last step of opening.
  EXPECT_EQ(rig.script.calls.back(), "device held");
  EXPECT_NE(std::find(rig.script.calls.begin(), rig.script.calls.end(), "Init 10 1920x1080"), rig.script.calls.end());
  // The metadata is little-endian: eight 16-bit values, two of 32 bits, then two of 16. The
  // maximum luminance is scaled by 10000, so 1000 becomes 10,000,000, or 0x00989680, while the
  // minimum of 50 goes in as it is. 900 is 0x0384 and 400 is 0x0190.
  const std::vector<std::uint8_t> hdr = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 0x80, 0x96, 0x98, 0x00,
                                         50, 0, 0, 0, 0x84, 0x03, 0x90, 0x01};
  EXPECT_EQ(rig.script.hdr_bytes, hdr);
  EXPECT_TRUE(rig.enc().caps().ten_bit);
  EXPECT_TRUE(rig.enc().caps().slices);
  EXPECT_FALSE(rig.enc().caps().ref_pic_invalidation);
  EXPECT_EQ(rig.enc().describe(),
            "AMF: AMFVideoEncoderHW_HEVC (driver 1.4.33.0) · no aceptó: HevcQualityPreset (AMF_NOT_SUPPORTED)");
  // Without long-term frames there is nothing to fall back on, so the encoder refuses to
  // invalidate references.
  EXPECT_EQ(rig.enc().invalidate_ref_frames(1, 2), std::unexpected(EncodeError::invalid_config()));
}

TEST(Amf, colour_profiles_and_long_term_frames) {
  struct Colour {
    ColourSpace space;
    const char* profile;
  } colours[] = {{ColourSpace::Bt601, "OutColorProfile=3"}, {ColourSpace::Bt709, "OutColorProfile=7"},
                 {ColourSpace::Bt2020, "OutColorProfile=8"}};
  // Each colour space must yield its own profile number, with full range set as a property of its
  // own.
  for (const Colour& c : colours) {
    Rig rig;
    EncoderSettings s = hd();
    s.colour_space = c.space;
    s.full_range = true;
    rig.open(s);
    ASSERT_TRUE(rig.encoder);
    EXPECT_TRUE(rig.has(c.profile)) << c.profile;
    EXPECT_TRUE(rig.has("FullRangeColor=true"));
  }
  {
    // Bound by the reference frames: no long-term count is set, the one reference frame is required.
    Rig rig;
    EncoderSettings s = hd();
    s.ltr_frames = 4;
    s.ref_frames = 1;
    rig.open(s);
    ASSERT_TRUE(rig.encoder);
    EXPECT_EQ(rig.count_prefix("MaxOfLTRFrames"), 0u);
    EXPECT_TRUE(rig.has("MaxNumRefFrames=1"));
    EXPECT_FALSE(rig.enc().caps().ltr);
  }
  {
    // Four wanted; 4 and 3 refused; 2 taken and read back as 2.
    Rig rig;
    EncoderSettings s = hd();
    s.ltr_frames = 4;
    // The encoder counts down from the number wanted until a value is accepted: 4, 3, then 2. One
    // more reference frame is added for ordinary prediction, which gives MaxNumRefFrames=3.
    rig.script.reject_value["MaxOfLTRFrames=4"] = kAmfOutOfRange;
    rig.script.reject_value["MaxOfLTRFrames=3"] = kAmfOutOfRange;
    // The count reported in caps is checked together with what the component reads back, so the
    // fake has to answer with the accepted number.
    rig.script.ltr_read_back = 2;
    rig.open(s);
    ASSERT_TRUE(rig.encoder);
    EXPECT_TRUE(rig.has("LTRMode=1"));
    EXPECT_TRUE(rig.has("MaxNumRefFrames=3"));
    EXPECT_TRUE(rig.enc().caps().ltr);
    EXPECT_EQ(rig.enc().caps().max_ltr_frames, 2u);
    EXPECT_EQ(rig.enc().describe(), "AMF: AMFVideoEncoderVCE_AVC (driver 1.4.33.0)");  // direct tries leave no note
  }
  {
    // The mode refused: the count goes back to 0 and the encoder runs without long-term frames.
    Rig rig;
    EncoderSettings s = hd();
    s.ltr_frames = 2;
    // The count of 2 is accepted before the mode is refused, which is why it has to be put back to
    // 0. Both facts appear in the description.
    rig.script.reject["LTRMode"] = kAmfNotSupported;
    rig.open(s);
    ASSERT_TRUE(rig.encoder);
    EXPECT_TRUE(rig.has("MaxOfLTRFrames=0"));
    EXPECT_FALSE(rig.enc().caps().ltr);
    EXPECT_EQ(rig.enc().describe(),
              "AMF: AMFVideoEncoderVCE_AVC (driver 1.4.33.0) · no aceptó: LTRMode (AMF_NOT_SUPPORTED), MaxOfLTRFrames "
              "(sin LTR)");
  }
}

// Opens with different extra data and encodes one key frame without parameter sets. Extra data
// that starts with an Annex B start code, of three or four bytes, is put in front of the frame.
// Data too short for one, data in another layout and anything for AV1 is left out.
TEST(Amf, parameter_sets_kept_only_as_annex_b) {
  struct Case {
    Codec codec;
    std::vector<std::uint8_t> extra;
    bool kept;
  } cases[] = {
      {Codec::H264, {0, 0, 0, 1, 0x67, 0x64}, true},
      {Codec::Hevc, {0, 0, 1, 0x40, 0x01}, true},
      {Codec::H264, {0, 0}, false},
      {Codec::H264, {1, 0x64, 0x00, 0x1f}, false},
      {Codec::Av1, {0, 0, 0, 1, 0x0a}, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.script.extra_data = c.extra;
    rig.open(hd(c.codec));
    ASSERT_TRUE(rig.encoder);
    ASSERT_TRUE(rig.enc().register_input(0, texture(1920, 1080)));
    Output key;
    key.bytes = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x65, 0x88};  // an H.264 AUD, then an IDR slice
    // The HEVC access unit delimiter has a two-byte header and one byte of payload, seven bytes
    // with its start code; the H.264 one takes six.
    if (c.codec == Codec::Hevc) key.bytes = {0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x26, 0x01, 0xaf};
    key.type = 0;
    rig.script.outputs = {key};
    EncodeRequest r;
    r.force_keyframe = true;
    auto f = rig.enc().encode(0, r);
    ASSERT_TRUE(f);
    if (c.codec == Codec::Av1) {
      // AV1 does not use these units, so its output must come back byte for byte.
      EXPECT_EQ(f->data, key.bytes);
      continue;
    }
    // The expected frame loses the delimiter: the first 7 bytes for HEVC and the first 6 for
    // H.264. Kept parameter sets then take its place at the front.
    std::vector<std::uint8_t> expect(key.bytes.begin() + 6 + (c.codec == Codec::Hevc ? 1 : 0), key.bytes.end());
    if (c.codec == Codec::H264) expect.assign(key.bytes.begin() + 6, key.bytes.end());
    if (c.kept) expect.insert(expect.begin(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(f->data, expect);
    // The first slice starts at 0 even with parameter sets in front, so they travel with it.
    EXPECT_EQ(f->slice_offsets.front(), 0u);
  }
  {
    // A key frame that carries its own SPS gets nothing in front.
    Rig rig;
    rig.script.extra_data = std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x64};
    rig.open(hd());
    ASSERT_TRUE(rig.enc().register_input(0, texture(1920, 1080)));
    Output key;
    // The frame starts with an SPS, unit type 7 in 0x67, though its bytes differ from the stored
    // one. That is enough to leave the frame alone, and SPS and slice share the single offset 0.
    key.bytes = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
    key.type = 0;
    rig.script.outputs = {key};
    auto f = rig.enc().encode(0, {});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, key.bytes);
    EXPECT_EQ(f->slice_offsets, (std::vector<std::size_t>{0}));
  }
}

TEST(Amf, inputs_are_checked_and_held) {
  Rig rig;
  rig.open(hd());
  ASSERT_TRUE(rig.encoder);
  auto& enc = rig.enc();
  // The format is refused even though the size is right; the next case has the right format and
  // the wrong size. Both texts name what came and what the session needs.
  EXPECT_EQ(enc.register_input(0, texture(1920, 1080, TextureFormat::Bgra8)),
            std::unexpected(EncodeError::invalid_config()));
  EXPECT_EQ(enc.last_error_detail(), "textura DXGI_FORMAT(87) 1920x1080 para una sesión 1920x1080");
  EXPECT_EQ(enc.register_input(0, texture(1280, 720)), std::unexpected(EncodeError::invalid_config()));
  EXPECT_EQ(enc.last_error_detail(), "textura DXGI_FORMAT(103) 1280x720 para una sesión 1920x1080");
  auto t = texture(1920, 1080);
  ASSERT_TRUE(enc.register_input(5, t));
  // The encoder keeps its own reference, so the caller may drop the texture once it is registered.
  EXPECT_EQ(t.use_count(), 2);
  // Slot 3 lies below the registered slot 5 but was never filled, and slot 6 lies beyond it. Both
  // must be refused.
  EXPECT_EQ(enc.encode(3, {}).error(), EncodeError::invalid_config());
  EXPECT_EQ(enc.encode(6, {}).error(), EncodeError::invalid_config());
  ASSERT_TRUE(enc.register_input(5, texture(1920, 1080)));
  EXPECT_EQ(t.use_count(), 1);  // the replaced one was released
  // Clears the log of the opening so that only the teardown remains. Each object is terminated
  // before it is released, the component goes before the context it was made from, and the device
  // is let go last.
  rig.script.calls.clear();
  rig.encoder->reset();
  EXPECT_EQ(rig.script.calls, (std::vector<std::string>{"component terminated", "component released",
                                                         "context terminated", "context released", "device released"}));
}

TEST(Amf, surfaces_carry_time_tag_and_requests) {
  Rig rig;
  EncoderSettings s = hd();
  s.ltr_frames = 4;
  rig.script.ltr_read_back = 4;
  rig.open(s);
  ASSERT_TRUE(rig.encoder);
  auto& enc = rig.enc();
  ASSERT_TRUE(enc.register_input(0, texture(1920, 1080)));
  // One untagged output per encode call, so that each call finds its frame and does not wait for
  // the deadline.
  rig.script.outputs = {Output{}, Output{}, Output{}};

  EncodeRequest key;
  key.timestamp = 7;
  key.force_keyframe = true;
  key.mark_ltr = true;
  key.ltr_slot = 4;  // beyond the four slots: not sent
  key.ltr_refs = 0xFF;
  ASSERT_TRUE(enc.encode(0, key));
  // The time comes from a frame counter and not from the request's timestamp, which travels in the
  // tag. The reference mask 0xFF is cut to the four slots there are, giving 15, and no mark is
  // sent for slot 4.
  EXPECT_EQ(rig.script.surface,
            (std::vector<std::string>{"pts=0", "duration=166666", "QuorblendTag=7", "ForcePictureType=2",
                                      "InsertSPS=true", "InsertPPS=true", "ForceLTRReferenceBitfield=15"}));
  rig.script.surface.clear();
  EncodeRequest next;
  next.timestamp = 8;
  next.mark_ltr = true;
  next.ltr_slot = 3;
  ASSERT_TRUE(enc.encode(0, next));
  EXPECT_EQ(rig.script.surface, (std::vector<std::string>{"pts=166666", "duration=166666", "QuorblendTag=8",
                                                           "MarkCurrentWithLTRIndex=3"}));
  rig.script.surface.clear();
  // An empty request still advances the counter: the third frame is at 2 * 166666 = 333332.
  ASSERT_TRUE(enc.encode(0, {}));
  EXPECT_EQ(rig.script.surface.front(), "pts=333332");
  EXPECT_EQ(rig.script.live_surfaces, 0);  // every surface released

  // A refused key-frame type is noted and the frame still goes.
  rig.script.surface_reject["ForcePictureType"] = kAmfInvalidArg;
  rig.script.outputs = {Output{}};
  ASSERT_TRUE(enc.encode(0, key));
  EXPECT_EQ(enc.last_error_detail(), "ForcePictureType rechazada");
}

// The requests stay in a list until an output claims them. The steps share one encoder, so what
// each leaves pending decides what the next one expects.
TEST(Amf, outputs_are_matched_to_their_requests) {
  Rig rig;
  rig.open(hd());
  ASSERT_TRUE(rig.encoder);
  auto& enc = rig.enc();
  ASSERT_TRUE(enc.register_input(0, texture(1920, 1080)));
  EncodeRequest r;

  // No output within the deadline: Busy after about 80 ms, the frame stays pending.
  r.timestamp = 100;
  r.force_keyframe = true;
  const auto t0 = std::chrono::steady_clock::now();
  // The outputs queue is empty, so every query answers that there is nothing yet, and the call has
  // to give up on its own.
  EXPECT_EQ(enc.encode(0, r), std::unexpected(EncodeError::busy()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(80));
  // Running out of time is no runtime error, so no text is left, in contrast to a busy result from
  // a refused surface.
  EXPECT_EQ(enc.last_error_detail(), "");

  // The next call gets the earlier frame: an output without a tag takes the oldest pending request.
  Output untagged;
  // At this point 100 and 101 are pending; the single output belongs to 100 and leaves 101 behind.
  rig.script.outputs = {untagged};
  r.timestamp = 101;
  r.force_keyframe = false;
  auto f = enc.encode(0, r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 100u);
  EXPECT_EQ(f->frame_type, FrameType::Key);  // no type reported: the request asked for a key frame

  // A tag that is pending picks its own request; one that is not takes the oldest.
  Output tagged;
  tagged.tag = 102;
  tagged.type = 2;
  Output stranger;
  stranger.tag = 999;
  stranger.type = 7;  // clamped to 3
  // The leading nullopt makes the first query come back empty, so the encoder has to ask again.
  // The tag then picks 102 although 101 is older.
  rig.script.outputs = {std::nullopt, tagged, stranger};
  r.timestamp = 102;
  f = enc.encode(0, r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 102u);
  EXPECT_EQ(f->frame_type, FrameType::Predicted);
  // Now 101 and 103 are pending. The tag 999 fits neither, so the oldest, 101, is taken.
  r.timestamp = 103;
  f = enc.encode(0, r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 101u);
  EXPECT_EQ(f->frame_type, FrameType::Other);
}

// Runs twenty frames while a second thread uses the same context and then asks the recording lock
// for faults. An empty list means that it found none among the named calls.
TEST(Amf, calls_on_the_shared_context_run_inside_the_encoders_sections) {
  // The runtime copies the texture on the device's immediate context when it wraps it and when it
  // takes the surface; the compositor draws on the same context from the video thread meanwhile.
  Rig rig;
  rig.open(hd());
  ASSERT_TRUE(rig.encoder);
  auto& enc = rig.enc();
  ASSERT_TRUE(enc.register_input(0, texture(1920, 1080)));
  {
    // The neighbour lives in an inner block so that it has ended before the recorded calls are
    // examined.
    fakes::ContextNeighbour compositor(*rig.device.lock);
    for (std::uint64_t i = 0; i < 20; ++i) {
      Output out;
      // Tag and timestamp match and each call has its output ready, so no frame is held over to
      // the next.
      out.tag = static_cast<std::int64_t>(i);
      rig.script.outputs = {out};
      EncodeRequest r;
      r.timestamp = i;
      ASSERT_TRUE(enc.encode(0, r)) << i;
    }
  }
  EXPECT_EQ(rig.device.lock->faults({"CreateSurfaceFromDX11Native", "SubmitInput", "Draw"}), std::vector<std::string>{});
  EXPECT_EQ(std::count(rig.script.calls.begin(), rig.script.calls.end(), "SubmitInput"), 20);
}

TEST(Amf, a_full_input_queue_keeps_outputs_for_later_calls) {
  Rig rig;
  rig.open(hd());
  ASSERT_TRUE(rig.encoder);
  auto& enc = rig.enc();
  ASSERT_TRUE(enc.register_input(0, texture(1920, 1080)));
  EncodeRequest r;
  r.timestamp = 1;
  // Nothing comes out for the first frame, so it stays pending and its output can turn up during
  // the next call.
  rig.script.outputs = {std::nullopt};
  EXPECT_EQ(enc.encode(0, r), std::unexpected(EncodeError::busy()));  // pending: 1

  // The runtime refuses the next surface until an output was taken: that output is kept, the
  // surface goes in, and the kept frame is returned.
  Output one;
  one.tag = 1;
  // The first submission is refused and the second accepted. In between the encoder takes the
  // queued output, which makes room in the input queue.
  rig.script.submits = {kAmfInputFull, kAmfOk};
  rig.script.outputs = {one};
  r.timestamp = 2;
  auto f = enc.encode(0, r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 1u);
  // One submission from the first call and two from this one: the refused try and its repeat.
  EXPECT_EQ(std::count(rig.script.calls.begin(), rig.script.calls.end(), "SubmitInput"), 3);

  // Failures map by result; a refused submission keeps its text.
  rig.script.submits = {kAmfInvalidArg};
  EXPECT_EQ(enc.encode(0, r), std::unexpected(EncodeError::invalid_config()));
  EXPECT_EQ(enc.last_error_detail(), "SubmitInput: AMF_INVALID_ARG");
  // A result without a mapping of its own is passed on as a backend error with its number, here
  // 23.
  rig.script.submits = {kAmfEof};
  EXPECT_EQ(enc.encode(0, r), std::unexpected(EncodeError::backend(23)));
  // The submission works here and the failure comes from the query, so the text names QueryOutput.
  rig.script.query_results = {kAmfCodecNotSupported};
  EXPECT_EQ(enc.encode(0, r), std::unexpected(EncodeError::unsupported_codec(Codec::H264)));
  EXPECT_EQ(enc.last_error_detail(), "QueryOutput: AMF_CODEC_NOT_SUPPORTED");
  Output odd;
  odd.not_a_buffer = true;
  rig.script.outputs = {odd};
  EXPECT_EQ(enc.encode(0, r), std::unexpected(EncodeError::backend(1)));
  EXPECT_EQ(enc.last_error_detail(), "la salida no es un búfer");
  // A full queue reported while wrapping the texture also becomes Busy, but with a text, since a
  // call did fail. A missing device becomes unavailable instead.
  rig.script.surface_result = kAmfInputFull;
  EXPECT_EQ(enc.encode(0, r), std::unexpected(EncodeError::busy()));
  EXPECT_EQ(enc.last_error_detail(), "CreateSurfaceFromDX11Native: AMF_INPUT_FULL");
  rig.script.surface_result = kAmfNoDevice;
  EXPECT_EQ(enc.encode(0, r), std::unexpected(EncodeError::unavailable()));
}

TEST(Amf, live_changes) {
  Rig rig;
  rig.open(hd());
  ASSERT_TRUE(rig.encoder);
  auto& enc = rig.enc();
  // The rate is already 20,000,000, so the call succeeds without touching the component.
  EXPECT_TRUE(enc.set_bitrate(20'000'000));
  EXPECT_TRUE(rig.script.live.empty());
  ASSERT_TRUE(enc.set_bitrate(6'000'000));
  // The buffer follows the rate: 6,000,000 / 60 frames = 100000 bits, one frame's worth.
  EXPECT_EQ(rig.script.live, (std::vector<std::string>{"TargetBitrate=6000000", "PeakBitrate=6000000",
                                                        "VBVBufferSize=100000"}));
  rig.script.live.clear();
  rig.script.reject["TargetBitrate"] = kAmfOutOfRange;
  EXPECT_EQ(enc.set_bitrate(1), std::unexpected(EncodeError::invalid_config()));
  EXPECT_EQ(enc.last_error_detail(), "TargetBitrate rechazada en caliente (AMF_OUT_OF_RANGE)");
  // The first property was refused, so the stored rate stays at the last accepted one, and the
  // single log entry shows that the peak rate and the buffer were not sent after it.
  EXPECT_EQ(enc.settings().bitrate, 6'000'000u);
  EXPECT_EQ(rig.script.live.size(), 1u);

  rig.script.live.clear();
  // Zeros are raised to 1/1, which avoids a division by zero. At one frame per second, the buffer
  // grows to the full 6,000,000 bits.
  ASSERT_TRUE(enc.set_frame_rate(0, 0));
  EXPECT_EQ(rig.script.live, (std::vector<std::string>{"FrameRate=1/1", "VBVBufferSize=6000000"}));
  EXPECT_EQ(enc.settings().fps_num, 1u);
  rig.script.live.clear();
  // The settings now hold 1/1, not the 0/0 that was passed, so asking for 1/1 changes nothing and
  // sends nothing.
  EXPECT_TRUE(enc.set_frame_rate(1, 1));
  EXPECT_TRUE(rig.script.live.empty());
  rig.script.reject["FrameRate"] = kAmfInvalidArg;
  EXPECT_FALSE(enc.set_frame_rate(30, 1));
  EXPECT_EQ(enc.settings().fps_num, 1u);

  rig.script.live.clear();
  rig.script.reject["MinQP"] = kAmfInvalidArg;
  EXPECT_EQ(enc.set_rate_control(100, 7000, 30), std::unexpected(EncodeError::invalid_config()));
  // Here a refusal does not stop the rest: MinQP is turned down and EnableVBAQ still goes out. The
  // buffer is 100 percent of 6,000,000 at one frame per second.
  EXPECT_EQ(rig.script.live, (std::vector<std::string>{"VBVBufferSize=6000000", "MinQP=30", "EnableVBAQ=true"}));
  EXPECT_EQ(enc.last_error_detail(), "MinQP rechazada en caliente (AMF_INVALID_ARG)");
  // Unlike the bit rate and the frame rate, the requested minimum QP is stored even though the
  // runtime refused it.
  EXPECT_EQ(enc.settings().min_qp, 30);
  // Two rejections: the buffer's is reported, with its own text.
  rig.script.reject["VBVBufferSize"] = kAmfOutOfRange;
  EXPECT_EQ(enc.set_rate_control(100, 7000, 30), std::unexpected(EncodeError::invalid_config()));
  EXPECT_EQ(enc.last_error_detail(), "VBVBufferSize rechazada en caliente (AMF_OUT_OF_RANGE)");
}

}  // namespace
}  // namespace quorblend::encode
