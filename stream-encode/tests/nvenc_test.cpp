// The NVENC back end against a scripted driver: a function list whose entries record every call and the
// structures they were given, and answer from a script (statuses, capabilities, bitstream output).

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fake_gpu.hpp"
#ifndef _WIN32
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#endif
#include "nvenc/nvenc_encoder.hpp"

namespace quorblend::encode {
namespace {

using fakes::FakeDevice;
using fakes::texture;

// Compares the raw bytes, which is enough because a GUID is 16 bytes without padding. The tests
// need it since EXPECT_EQ would depend on the platform's header offering an equality operator.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// What one successful nvEncLockBitstream call answers. The defaults describe a predicted picture
// of six bytes in a single slice, and they also serve when no script is queued. The picture type
// is told by `type`, not by the bytes: the frame test expects Predicted for this default although
// its NAL header byte is 0x65.
struct LockScript {
  std::vector<std::uint8_t> bytes = {0, 0, 0, 1, 0x65, 0x88};
  // Copied in full into the lock structure, independently of num_slices, so a script can make the
  // two disagree, as the zero-slice picture in the frame test does.
  std::vector<std::uint32_t> offsets = {0};
  std::uint32_t num_slices = 1;
  NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_P;
  bool ltr = false;
  std::uint32_t ltr_idx = 0, ltr_bitmap = 0, avg_qp = 0;
};

// Stands in for the driver library and for the session at once. The entries it hands out are plain
// C function pointers, so their lambdas capture nothing and find the object through the session
// handle, which is this object's address. The fake must therefore stay in place and outlive the
// encoder opened on it. Calls record what they were given before they answer, so refused calls
// appear in the record too.
class FakeNvenc final : public nvenc::NvencLibrary {
 public:
  // Script.
  std::uint32_t max_version = nvenc::kRequiredVersion;
  // Answered by the version query, which writes max_version even when this is an error; the caller
  // has to look at the status first.
  NVENCSTATUS version_status = NV_ENC_SUCCESS;
  NVENCSTATUS instance_status = NV_ENC_SUCCESS;
  // A capability that is not listed reads as 0, so erasing an entry is how a test takes a feature
  // away. The 300 temporal layers exceed what the encoder reports, to exercise its cap of 255.
  std::map<int, int> caps = {{NV_ENC_CAPS_WIDTH_MAX, 4096},
                             {NV_ENC_CAPS_HEIGHT_MAX, 4096},
                             {NV_ENC_CAPS_NUM_MAX_LTR_FRAMES, 4},
                             {NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE, 1},
                             {NV_ENC_CAPS_SUPPORT_INTRA_REFRESH, 1},
                             {NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS, 300},
                             {NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, 1},
                             {NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, 1}};
  // An absent or drained queue means success, so a test lists statuses up to the last failure it
  // wants: {SUCCESS, OUT_OF_MEMORY} lets the first call pass, fails the second and lets the third
  // pass.
  std::map<std::string, std::deque<NVENCSTATUS>> statuses;  // per function, consumed in order
  // One entry is used up by each lock that succeeds; a lock refused through `statuses` leaves the
  // queue as it was.
  std::deque<LockScript> locks;
  const char* last_error = "";
  // Read while the function list is filled, so it has no effect unless set before the encoder is
  // opened.
  bool leave_reconfigure_empty = false;

  // Record.
  std::vector<std::string> calls;
  void* device = nullptr;
  std::uint32_t api_version = 0;
  GUID preset_guid{};
  NV_ENC_TUNING_INFO preset_tuning{};
  // Copies of the caller's structures. Their encodeConfig pointers still refer to the caller's
  // memory, which may have changed or gone by the time a test looks, so the configuration is
  // copied separately into init_configs under the same index. The reconfigure pair below works the
  // same way.
  std::vector<NV_ENC_INITIALIZE_PARAMS> inits;
  std::vector<NV_ENC_CONFIG> init_configs;
  std::vector<NV_ENC_RECONFIGURE_PARAMS> reconfigures;
  std::vector<NV_ENC_CONFIG> reconfigure_configs;
  std::vector<NV_ENC_REGISTER_RESOURCE> registers;
  std::vector<void*> unregistered;
  // Includes pictures the script refuses, because the copy is made before the status is taken.
  std::vector<NV_ENC_PIC_PARAMS> pictures;
  // Each picture gets an entry, empty for H.264, so the indices match `pictures`. The payload
  // bytes are copied because the structures hold just pointers to them.
  std::vector<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> sei;  // per picture (HEVC)
  std::vector<void*> locked_outputs;
  std::vector<void*> unmapped;
  std::vector<std::uint64_t> invalidated;
  int next_handle = 1;

  NVENCSTATUS get_max_supported_version(std::uint32_t* version) override {
    calls.push_back("NvEncodeAPIGetMaxSupportedVersion");
    *version = max_version;
    return version_status;
  }

  NVENCSTATUS create_instance(NV_ENCODE_API_FUNCTION_LIST* f) override {
    calls.push_back("NvEncodeAPICreateInstance");
    EXPECT_EQ(f->version, NV_ENCODE_API_FUNCTION_LIST_VER);
    // The open entry has no session handle yet from which to find the fake, so it goes through
    // this static pointer. The fake that filled a list last wins: with two fakes in a test, each
    // has to open its session before the other creates its instance.
    current = this;
    if (instance_status != NV_ENC_SUCCESS) return instance_status;
    f->nvEncOpenEncodeSessionEx = [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** session) {
      current->device = p->device;
      current->api_version = p->apiVersion;
      EXPECT_EQ(p->version, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER);
      EXPECT_EQ(p->deviceType, NV_ENC_DEVICE_TYPE_DIRECTX);
      const NVENCSTATUS st = current->status("nvEncOpenEncodeSessionEx");
      // On a refusal the handle is left untouched, and the encoder must not destroy a session it
      // did not get; the busy case in opening_refusals counts on that.
      if (st == NV_ENC_SUCCESS) *session = current;  // the session handle is the fake itself
      return st;
    };
    // Logs the capability number with the name, so the order of the queries can be checked. It
    // bypasses status(), so a capability query cannot be scripted to fail and is not reported to
    // the context section.
    f->nvEncGetEncodeCaps = [](void* s, GUID, NV_ENC_CAPS_PARAM* p, int* v) {
      EXPECT_EQ(p->version, NV_ENC_CAPS_PARAM_VER);
      auto& me = self(s);
      me.calls.push_back("nvEncGetEncodeCaps " + std::to_string(p->capsToQuery));
      auto it = me.caps.find(p->capsToQuery);
      *v = it == me.caps.end() ? 0 : it->second;
      return NV_ENC_SUCCESS;
    };
    // Checks both version fields, since the outer structure and the configuration nested in it
    // each carry their own.
    f->nvEncGetEncodePresetConfigEx = [](void* s, GUID, GUID preset, NV_ENC_TUNING_INFO tuning,
                                         NV_ENC_PRESET_CONFIG* p) {
      auto& me = self(s);
      EXPECT_EQ(p->version, NV_ENC_PRESET_CONFIG_VER);
      EXPECT_EQ(p->presetCfg.version, NV_ENC_CONFIG_VER);
      me.preset_guid = preset;
      me.preset_tuning = tuning;
      p->presetCfg.rcParams.constQP.qpIntra = 77;  // a preset value nobody overrides
      return me.status("nvEncGetEncodePresetConfigEx");
    };
    f->nvEncInitializeEncoder = [](void* s, NV_ENC_INITIALIZE_PARAMS* p) {
      auto& me = self(s);
      me.inits.push_back(*p);
      me.init_configs.push_back(*p->encodeConfig);
      return me.status("nvEncInitializeEncoder");
    };
    // The handle is written and the call logged even when the script refuses the buffer, so
    // counting these calls counts attempts, not buffers that exist.
    f->nvEncCreateBitstreamBuffer = [](void* s, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
      auto& me = self(s);
      p->bitstreamBuffer = me.handle();
      return me.status("nvEncCreateBitstreamBuffer");
    };
    f->nvEncDestroyBitstreamBuffer = [](void* s, NV_ENC_OUTPUT_PTR) { return self(s).status("nvEncDestroyBitstreamBuffer"); };
    f->nvEncDestroyEncoder = [](void* s) { return self(s).status("nvEncDestroyEncoder"); };
    f->nvEncRegisterResource = [](void* s, NV_ENC_REGISTER_RESOURCE* p) {
      auto& me = self(s);
      // Assigned before the structure is copied, so the record holds the handle and a test can
      // match it against the one later given to nvEncUnregisterResource.
      p->registeredResource = me.handle();
      me.registers.push_back(*p);
      return me.status("nvEncRegisterResource");
    };
    f->nvEncUnregisterResource = [](void* s, NV_ENC_REGISTERED_PTR r) {
      auto& me = self(s);
      me.unregistered.push_back(r);
      return me.status("nvEncUnregisterResource");
    };
    f->nvEncMapInputResource = [](void* s, NV_ENC_MAP_INPUT_RESOURCE* p) {
      auto& me = self(s);
      // Mapping gives the registered handle back, so `unmapped` can be compared with the
      // registrations. The format answered is NV12 whatever was registered.
      p->mappedResource = p->registeredResource;
      p->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
      return me.status("nvEncMapInputResource");
    };
    f->nvEncUnmapInputResource = [](void* s, NV_ENC_INPUT_PTR r) {
      auto& me = self(s);
      me.unmapped.push_back(r);
      return me.status("nvEncUnmapInputResource");
    };
    f->nvEncEncodePicture = [](void* s, NV_ENC_PIC_PARAMS* p) {
      auto& me = self(s);
      me.pictures.push_back(*p);
      auto& sei = me.sei.emplace_back();
      const NV_ENC_PIC_PARAMS_HEVC& h = p->codecPicParams.hevcPicParams;
      // The codec parameters are a union, so the HEVC view means something only when the session
      // was initialised for HEVC. In an H.264 session the same bytes hold other fields, and
      // reading a payload count from them would walk a meaningless array; the loop tests `hevc`
      // first for that reason.
      const bool hevc = !me.inits.empty() && same_guid(me.inits.back().encodeGUID, NV_ENC_CODEC_HEVC_GUID);
      for (std::uint32_t i = 0; hevc && i < h.seiPayloadArrayCnt; ++i) {
        const NV_ENC_SEI_PAYLOAD& e = h.seiPayloadArray[i];
        sei.emplace_back(e.payloadType, std::vector<std::uint8_t>(e.payload, e.payload + e.payloadSize));
      }
      return me.status("nvEncEncodePicture");
    };
    f->nvEncLockBitstream = [](void* s, NV_ENC_LOCK_BITSTREAM* p) {
      auto& me = self(s);
      me.locked_outputs.push_back(p->outputBitstream);
      EXPECT_EQ(p->version, NV_ENC_LOCK_BITSTREAM_VER);
      // The encoder must ask for a blocking lock: with one frame out of each call, it has to wait
      // until the bitstream is ready.
      EXPECT_EQ(p->doNotWait, 0u);
      const auto st = me.status("nvEncLockBitstream");
      if (st != NV_ENC_SUCCESS) return st;
      // Static because the caller reads the bytes through bitstreamBufferPtr after this function
      // has returned. The next successful lock, on any fake, overwrites them, so the encoder has
      // to copy the data before it locks again.
      static LockScript script;
      script = me.locks.empty() ? LockScript{} : me.locks.front();
      if (!me.locks.empty()) me.locks.pop_front();
      p->bitstreamBufferPtr = script.bytes.data();
      p->bitstreamSizeInBytes = static_cast<std::uint32_t>(script.bytes.size());
      p->numSlices = script.num_slices;
      // sliceOffsets is the caller's array and must have room for all the scripted offsets, also
      // when num_slices announces fewer.
      for (std::size_t i = 0; i < script.offsets.size(); ++i) p->sliceOffsets[i] = script.offsets[i];
      // The time stamp of the latest submitted picture. This matches the right frame because each
      // encode call submits one picture and locks its output before the next is submitted.
      p->outputTimeStamp = me.pictures.empty() ? 0 : me.pictures.back().inputTimeStamp;
      p->pictureType = script.type;
      p->ltrFrame = script.ltr ? 1 : 0;
      p->ltrFrameIdx = script.ltr_idx;
      p->ltrFrameBitmap = script.ltr_bitmap;
      p->frameAvgQP = script.avg_qp;
      return st;
    };
    f->nvEncUnlockBitstream = [](void* s, NV_ENC_OUTPUT_PTR) { return self(s).status("nvEncUnlockBitstream"); };
    // Left out, the entry keeps what the caller's list held, which the encoder must recognise as a
    // driver without reconfiguration.
    if (!leave_reconfigure_empty) {
      f->nvEncReconfigureEncoder = [](void* s, NV_ENC_RECONFIGURE_PARAMS* p) {
        auto& me = self(s);
        me.reconfigures.push_back(*p);
        me.reconfigure_configs.push_back(*p->reInitEncodeParams.encodeConfig);
        return me.status("nvEncReconfigureEncoder");
      };
    }
    f->nvEncInvalidateRefFrames = [](void* s, std::uint64_t t) {
      auto& me = self(s);
      me.invalidated.push_back(t);
      return me.status("nvEncInvalidateRefFrames");
    };
    f->nvEncGetLastErrorString = [](void* s) { return self(s).last_error; };
    return NV_ENC_SUCCESS;
  }

  // Matches whole strings, so the capability queries, logged with a number after the name, are not
  // found under the bare name.
  std::size_t count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }
  // The device's context section, where the calls are logged.
  fakes::RecordingContextLock* context = nullptr;

 private:
  static inline FakeNvenc* current = nullptr;
  static FakeNvenc& self(void* session) { return *static_cast<FakeNvenc*>(session); }
  // Common end of the scriptable entries: logs the name, reports it to the context section so that
  // it is known whether the call fell inside, then takes the next scripted status. Looking the
  // queue up creates an empty one for a name no test scripted, which reads as success.
  NVENCSTATUS status(const std::string& name) {
    calls.push_back(name);
    if (context) context->call(name);
    auto& q = statuses[name];
    if (q.empty()) return NV_ENC_SUCCESS;
    const NVENCSTATUS st = q.front();
    q.pop_front();
    return st;
  }
  // Handles count up from 0x1001, so they are distinct and not null. They are labels to compare
  // and point at nothing.
  void* handle() { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + next_handle++)); }
};

// The baseline the tests vary. At 20,000,000 bit/s and 60 frames a second, one frame's share is
// 333,333 bits, the figure the buffer sizes below are derived from.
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

// The order of the members matters: they are destroyed in reverse, so the encoder goes first and
// can still unregister, unmap and close its session through a living driver and device.
struct Opened {
  FakeNvenc driver;
  FakeDevice device;
  EncodeResult<std::unique_ptr<VideoEncoder>> encoder;
};

// The context section is connected before opening, so the calls made while opening are logged in
// it as well. Changes to the driver's script have to be made before this call if they are to
// affect the opening.
void open(Opened& o, const EncoderSettings& s) {
  o.driver.context = o.device.lock.get();
  o.encoder = nvenc::open_nvenc_encoder(o.driver, o.device, s);
}

TEST(Nvenc, opening_refusals) {
  struct Case {
    const char* name;
    // Runs before the encoder is opened and may change the driver, the settings or both. Being a
    // plain function pointer, it cannot capture anything.
    void (*script)(FakeNvenc&, EncoderSettings&);
    EncodeError error;
  } cases[] = {
      {"driver interface older than the one built against", [](FakeNvenc& d, EncoderSettings&) { d.max_version = 0xB0; },
       EncodeError::driver_too_old(0xB0, 0xB1)},
      {"version query refused as too old",
       [](FakeNvenc& d, EncoderSettings&) { d.version_status = NV_ENC_ERR_INVALID_VERSION; },
       EncodeError::driver_too_old(0, 0xB1)},
      {"no encode device", [](FakeNvenc& d, EncoderSettings&) { d.instance_status = NV_ENC_ERR_NO_ENCODE_DEVICE; },
       EncodeError::unavailable()},
      {"session busy",
       [](FakeNvenc& d, EncoderSettings&) { d.statuses["nvEncOpenEncodeSessionEx"] = {NV_ENC_ERR_ENCODER_BUSY}; },
       EncodeError::busy()},
      {"codec without width limit", [](FakeNvenc& d, EncoderSettings&) { d.caps[NV_ENC_CAPS_WIDTH_MAX] = 0; },
       EncodeError::unsupported_codec(Codec::H264)},
      {"AV1 is not in the interface", [](FakeNvenc&, EncoderSettings& s) { s.codec = Codec::Av1; },
       EncodeError::unsupported_codec(Codec::Av1)},
      {"one pixel too wide", [](FakeNvenc&, EncoderSettings& s) { s.width = 4097; }, EncodeError::invalid_config()},
      {"one pixel too high", [](FakeNvenc&, EncoderSettings& s) { s.height = 4097; }, EncodeError::invalid_config()},
      {"10 bits with H.264", [](FakeNvenc&, EncoderSettings& s) { s.ten_bit = true; },
       EncodeError::unsupported_codec(Codec::H264)},
      {"10 bits on a card without them",
       [](FakeNvenc& d, EncoderSettings& s) {
         // HEVC is set along with the 10 bits; with H.264 the codec refusal of the case above
         // would come first and the missing capability would go untested.
         s.ten_bit = true;
         s.codec = Codec::Hevc;
         d.caps.erase(NV_ENC_CAPS_SUPPORT_10BIT_ENCODE);
       },
       EncodeError::invalid_config()},
      {"preset refused", [](FakeNvenc& d, EncoderSettings&) { d.statuses["nvEncGetEncodePresetConfigEx"] = {NV_ENC_ERR_INVALID_PARAM}; },
       EncodeError::invalid_config()},
      {"initialisation refused", [](FakeNvenc& d, EncoderSettings&) { d.statuses["nvEncInitializeEncoder"] = {NV_ENC_ERR_GENERIC}; },
       EncodeError::backend(NV_ENC_ERR_GENERIC)},
      {"no output buffer",
       [](FakeNvenc& d, EncoderSettings&) {
         // The first of the two output buffers is created and the second refused, so the encoder
         // has to clean up a half-finished opening.
         d.statuses["nvEncCreateBitstreamBuffer"] = {NV_ENC_SUCCESS, NV_ENC_ERR_OUT_OF_MEMORY};
       },
       EncodeError::backend(NV_ENC_ERR_OUT_OF_MEMORY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    EncoderSettings s = hd();
    c.script(o.driver, s);
    open(o, s);
    ASSERT_FALSE(o.encoder);
    EXPECT_EQ(o.encoder.error(), c.error);
    // A session that was opened is always destroyed again, after its buffers.
    const bool session_opened = o.driver.count("nvEncOpenEncodeSessionEx") == 1 && c.error != EncodeError::busy();
    // Busy is the one case whose open call itself fails, so it leaves no session to destroy. In
    // the cases refused before that point the open call is not made at all, and the count is 0 as
    // well.
    EXPECT_EQ(o.driver.count("nvEncDestroyEncoder"), session_opened ? 1u : 0u);
    // Creation attempts include the refused one. In the out-of-memory case there are two attempts
    // and one real buffer, so 2 - 1 = 1 destruction is expected; the other cases create and
    // destroy equal numbers.
    EXPECT_EQ(o.driver.count("nvEncDestroyBitstreamBuffer"), o.driver.count("nvEncCreateBitstreamBuffer") -
                                                                 (c.error == EncodeError::backend(NV_ENC_ERR_OUT_OF_MEMORY) ? 1u : 0u));
  }
  {
    // The limit is inclusive: a width of 4096 equals the scripted maximum and opens, while 4097
    // above is refused.
    Opened o;
    EncoderSettings s = hd();
    s.width = 4096;
    open(o, s);
    EXPECT_TRUE(o.encoder);
  }
}

// Opens with nearly every setting moved away from the baseline and reads back the structures the
// driver received. Several values are out of range or zero on purpose: min_qp 60 must arrive as
// 51, slices 0 as one slice, and preset 0 as the lowest preset.
TEST(Nvenc, configuration_follows_the_settings) {
  Opened o;
  EncoderSettings s = hd(Codec::Hevc);
  s.preset = 0;
  s.ltr_frames = 4;
  s.ref_frames = 0;
  s.slices = 0;
  s.intra_refresh_period = 120;
  s.intra_refresh_frames = 10;
  s.aq_threshold_kbps = 30'000;  // 20000 kbit/s is below it: AQ on
  s.min_qp = 60;
  s.vbv_percent = 150;
  s.two_pass = 1;
  s.ten_bit = true;
  s.colour_space = ColourSpace::Bt2020;
  s.pq = true;
  s.full_range = true;
  s.repeat_headers = true;
  open(o, s);
  ASSERT_TRUE(o.encoder) << display_encode_error(o.encoder.error());
  EXPECT_EQ(o.driver.device, &o.device);
  EXPECT_EQ(o.driver.api_version, static_cast<std::uint32_t>(NVENCAPI_VERSION));
  EXPECT_TRUE(same_guid(o.driver.preset_guid, NV_ENC_PRESET_P1_GUID));
  EXPECT_EQ(o.driver.preset_tuning, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);

  ASSERT_EQ(o.driver.inits.size(), 1u);
  const NV_ENC_INITIALIZE_PARAMS& init = o.driver.inits[0];
  EXPECT_EQ(init.version, NV_ENC_INITIALIZE_PARAMS_VER);
  EXPECT_TRUE(same_guid(init.encodeGUID, NV_ENC_CODEC_HEVC_GUID));
  EXPECT_EQ(init.encodeWidth, 1920u);
  EXPECT_EQ(init.darHeight, 1080u);
  EXPECT_EQ(init.maxEncodeWidth, 1920u);
  EXPECT_EQ(init.frameRateNum, 60u);
  EXPECT_EQ(init.frameRateDen, 1u);
  EXPECT_EQ(init.enableEncodeAsync, 0u);
  EXPECT_EQ(init.enablePTD, 1u);
  EXPECT_EQ(init.reportSliceOffsets, 1u);
  EXPECT_EQ(init.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);

  const NV_ENC_CONFIG& c = o.driver.init_configs[0];
  EXPECT_TRUE(same_guid(c.profileGUID, NV_ENC_HEVC_PROFILE_MAIN10_GUID));
  // No periodic key frames: the group of pictures has no end here, and idrPeriod below says the
  // same for the codec, so key frames after the first come from requests.
  EXPECT_EQ(c.gopLength, NVENC_INFINITE_GOPLENGTH);
  EXPECT_EQ(c.frameIntervalP, 1);
  EXPECT_EQ(c.rcParams.constQP.qpIntra, 77u);  // the preset's own values stay
  EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
  EXPECT_EQ(c.rcParams.averageBitRate, 20'000'000u);
  EXPECT_EQ(c.rcParams.maxBitRate, 20'000'000u);
  // Both divisions truncate: 20,000,000 / 60 = 333,333, and 333,333 * 150 / 100 = 499,999.
  // Multiplying everything before dividing would give 500,000 and fail here.
  EXPECT_EQ(c.rcParams.vbvBufferSize, 499'999u);  // 333333 * 150 / 100
  EXPECT_EQ(c.rcParams.vbvInitialDelay, 499'999u);
  EXPECT_EQ(c.rcParams.enableAQ, 1u);
  EXPECT_EQ(c.rcParams.enableMinQP, 1u);
  EXPECT_EQ(c.rcParams.minQP.qpIntra, 51u);
  EXPECT_EQ(c.rcParams.minQP.qpInterP, 51u);
  EXPECT_EQ(c.rcParams.zeroReorderDelay, 1u);
  EXPECT_EQ(c.rcParams.lowDelayKeyFrameScale, 1u);
  EXPECT_EQ(c.rcParams.multiPass, NV_ENC_TWO_PASS_QUARTER_RESOLUTION);
  const NV_ENC_CONFIG_HEVC& h = c.encodeCodecConfig.hevcConfig;
  EXPECT_EQ(h.idrPeriod, 0xFFFFFFFFu);
  EXPECT_EQ(h.repeatSPSPPS, 1u);
  EXPECT_EQ(h.enableIntraRefresh, 1u);
  EXPECT_EQ(h.intraRefreshPeriod, 120u);
  EXPECT_EQ(h.intraRefreshCnt, 10u);
  EXPECT_EQ(h.enableLTR, 1u);
  EXPECT_EQ(h.ltrNumFrames, 4u);
  EXPECT_EQ(h.maxNumRefFramesInDPB, 6u);  // ref_frames 0 with 4 long-term frames
  EXPECT_EQ(h.sliceMode, 3u);
  EXPECT_EQ(h.sliceModeData, 1u);
  EXPECT_EQ(h.pixelBitDepthMinus8, 2u);
  EXPECT_EQ(h.hevcVUIParameters.videoFullRangeFlag, 1u);
  EXPECT_EQ(h.hevcVUIParameters.videoFormat, 5u);
  EXPECT_EQ(h.hevcVUIParameters.colourPrimaries, 9u);
  EXPECT_EQ(h.hevcVUIParameters.transferCharacteristics, 16u);
  EXPECT_EQ(h.hevcVUIParameters.colourMatrix, 9u);
  EXPECT_EQ(h.hevcVUIParameters.bitstreamRestrictionFlag, 1u);

  const EncoderCaps& caps = (*o.encoder)->caps();
  EXPECT_TRUE(caps.ltr);
  EXPECT_EQ(caps.max_ltr_frames, 4u);
  // The driver's answer of 300 is limited to 255, not wrapped to 44 as a plain conversion to eight
  // bits would do.
  EXPECT_EQ(caps.max_temporal_layers, 255);
  EXPECT_TRUE(caps.ref_pic_invalidation);
  EXPECT_TRUE(caps.slices);
  // The capability script has no entry for this, so the query reads 0.
  EXPECT_FALSE(caps.subframe_readback);
  EXPECT_EQ(caps.max_width, 4096u);
  // The ten capability queries after the codec check, in their order.
  std::vector<std::string> queries;
  // rfind with position 0 tests for a prefix. The name has 18 characters and a space follows, so
  // the capability number starts at offset 19.
  for (const auto& call : o.driver.calls) {
    if (call.rfind("nvEncGetEncodeCaps", 0) == 0) queries.push_back(call.substr(19));
  }
  // The first number is the codec check, the other ten are the queries that follow it. The
  // comparison is exact, so adding, dropping or reordering a query in the encoder has to be
  // reflected here.
  EXPECT_EQ(queries, (std::vector<std::string>{"16", "40", "40", "20", "25", "10", "23", "28", "39", "16", "17"}));
}

TEST(Nvenc, presets_reference_frames_and_the_key_frame_cap) {
  struct Case {
    // Presets outside 1 to 7 are brought to the nearest end: 0 opens as P1 and 9 as P7. A
    // ref_frames of 0 leaves the choice to the encoder, which takes 5 without long-term frames and
    // 6 with four; eight explicit frames without long-term ones are kept as 8.
    std::uint32_t preset, ref_frames, ltr_frames;
    GUID guid;
    std::uint32_t dpb;
  } cases[] = {
      {0, 0, 4, NV_ENC_PRESET_P1_GUID, 6}, {1, 2, 4, NV_ENC_PRESET_P1_GUID, 5}, {4, 8, 0, NV_ENC_PRESET_P4_GUID, 8},
      {7, 0, 0, NV_ENC_PRESET_P7_GUID, 5}, {9, 0, 9, NV_ENC_PRESET_P7_GUID, 6},  // 9 long-term capped at 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    Opened o;
    EncoderSettings s = hd();
    s.preset = c.preset;
    s.ref_frames = c.ref_frames;
    s.ltr_frames = c.ltr_frames;
    open(o, s);
    ASSERT_TRUE(o.encoder);
    EXPECT_TRUE(same_guid(o.driver.preset_guid, c.guid));
    const NV_ENC_CONFIG_H264& h = o.driver.init_configs[0].encodeCodecConfig.h264Config;
    EXPECT_EQ(h.maxNumRefFrames, c.dpb);
    EXPECT_TRUE(same_guid(o.driver.init_configs[0].profileGUID, NV_ENC_H264_PROFILE_HIGH_GUID));
    EXPECT_EQ(h.entropyCodingMode, NV_ENC_H264_ENTROPY_CODING_MODE_CABAC);
    EXPECT_EQ(h.idrPeriod, 0xFFFFFFFFu);
  }
  // A bitrate whose key frame would not fit the packetiser runs with the capped buffer.
  Opened o;
  EncoderSettings s = hd();
  s.bitrate = 150'000'000;
  // Uncapped, the buffer would be 150,000,000 / 60 * 400 / 100 = 10,000,000 bits, or 1,250,000
  // bytes for a single key frame. The expected value is the packetiser's limit instead, converted
  // from bytes to bits.
  s.vbv_percent = 400;
  open(o, s);
  ASSERT_TRUE(o.encoder);
  EXPECT_EQ(o.driver.init_configs[0].rcParams.vbvBufferSize, kMaxFrameBytes * 8);
  // hd() leaves the AQ threshold and the minimum QP at their defaults, and with those neither
  // feature may be switched on.
  EXPECT_EQ(o.driver.init_configs[0].rcParams.enableAQ, 0u);
  EXPECT_EQ(o.driver.init_configs[0].rcParams.enableMinQP, 0u);
}

TEST(Nvenc, inputs_must_match_format_depth_and_size) {
  struct Case {
    bool ten_bit;
    TextureFormat format;
    std::uint32_t width;
    bool ok;
    // Compared only for accepted inputs; the refused cases leave it empty because no registration
    // reaches the driver.
    NV_ENC_BUFFER_FORMAT nv;
  } cases[] = {
      {false, TextureFormat::Nv12, 1920, true, NV_ENC_BUFFER_FORMAT_NV12},
      {false, TextureFormat::Bgra8, 1920, true, NV_ENC_BUFFER_FORMAT_ARGB},
      {true, TextureFormat::P010, 1920, true, NV_ENC_BUFFER_FORMAT_YUV420_10BIT},
      {true, TextureFormat::Bgra8, 1920, false, {}},
      {false, TextureFormat::P010, 1920, false, {}},
      {false, TextureFormat::Nv12, 1919, false, {}},
  };
  for (const Case& c : cases) {
    Opened o;
    // HEVC for all the cases, as H.264 refuses to open with 10 bits and the format check would not
    // be reached.
    EncoderSettings s = hd(Codec::Hevc);
    s.ten_bit = c.ten_bit;
    open(o, s);
    ASSERT_TRUE(o.encoder);
    auto t = texture(c.width, 1080, c.format);
    auto r = (*o.encoder)->register_input(0, t);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), EncodeError::invalid_config());
      // The mismatch is found before the driver is asked, so a refused texture leaves nothing to
      // unregister.
      EXPECT_TRUE(o.driver.registers.empty());
      continue;
    }
    ASSERT_EQ(o.driver.registers.size(), 1u);
    const NV_ENC_REGISTER_RESOURCE& reg = o.driver.registers[0];
    EXPECT_EQ(reg.version, NV_ENC_REGISTER_RESOURCE_VER);
    EXPECT_EQ(reg.resourceType, NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX);
    EXPECT_EQ(reg.resourceToRegister, t->native());
    EXPECT_EQ(reg.bufferFormat, c.nv);
    EXPECT_EQ(reg.bufferUsage, NV_ENC_INPUT_IMAGE);
    EXPECT_EQ(reg.pitch, 0u);
  }
}

// Follows the ownership of a registered texture through its reference count: 2 while the encoder
// holds it beside the test, 1 once it has been replaced or the encoder dropped.
TEST(Nvenc, registering_again_replaces_and_dropping_releases_everything) {
  Opened o;
  open(o, hd());
  ASSERT_TRUE(o.encoder);
  auto first = texture(1920, 1080);
  auto second = texture(1920, 1080);
  ASSERT_TRUE((*o.encoder)->register_input(2, first));
  EXPECT_EQ(first.use_count(), 2);  // the encoder holds its own reference
  ASSERT_TRUE((*o.encoder)->register_input(2, second));
  EXPECT_EQ(first.use_count(), 1);
  ASSERT_EQ(o.driver.unregistered.size(), 1u);
  // The handle given back is the one issued for the first texture, not the one of its replacement.
  EXPECT_EQ(o.driver.unregistered[0], o.driver.registers[0].registeredResource);
  EXPECT_EQ((*o.encoder)->encode(1, {}).error(), EncodeError::invalid_config());  // nothing at index 1
  EXPECT_EQ((*o.encoder)->encode(7, {}).error(), EncodeError::invalid_config());
  // Cleared so that the comparison below sees the teardown alone.
  o.driver.calls.clear();
  o.encoder->reset();
  EXPECT_EQ(second.use_count(), 1);
  // The session goes last, because the other three calls need its handle. No unlock or unmap
  // appears, since both encode calls above were refused before reaching the driver.
  EXPECT_EQ(o.driver.calls, (std::vector<std::string>{"nvEncUnregisterResource", "nvEncDestroyBitstreamBuffer",
                                                      "nvEncDestroyBitstreamBuffer", "nvEncDestroyEncoder"}));
}

TEST(Nvenc, calls_on_the_shared_context_run_inside_the_encoders_sections) {
  // The driver uses the device's immediate context in these calls; the compositor draws on the same
  // context from the video thread meanwhile. None may fall inside the other's section.
  const std::vector<std::string> on_context = {"nvEncRegisterResource", "nvEncUnregisterResource",
                                               "nvEncMapInputResource", "nvEncUnmapInputResource",
                                               "nvEncEncodePicture", "Draw"};
  Opened o;
  open(o, hd());
  ASSERT_TRUE(o.encoder);
  {
    // Lives in its own block, so it is gone before the log is examined. The encoder is reset
    // inside the block so that the unregistering at teardown is also tried against the neighbour's
    // drawing.
    fakes::ContextNeighbour compositor(*o.device.lock);
    ASSERT_TRUE((*o.encoder)->register_input(0, texture(1920, 1080)));
    ASSERT_TRUE((*o.encoder)->register_input(1, texture(1920, 1080)));
    for (unsigned i = 0; i < 40; ++i) {
      // Alternates between the two registered inputs, as a compositor with two pictures would.
      EncodeRequest r;
      r.timestamp = i;
      ASSERT_TRUE((*o.encoder)->encode(i % 2, r));
    }
    o.encoder->reset();
  }
  EXPECT_EQ(o.device.lock->faults(on_context), std::vector<std::string>{});
  // Shows that the forty pictures reached the driver; without it, an empty list of faults could
  // also mean that nothing had run.
  EXPECT_EQ(o.driver.count("nvEncEncodePicture"), 40u);
  // The wait for the bitstream is outside: the compositor goes on meanwhile.
  for (const auto& e : o.device.lock->events()) {
    // Holding the section during this blocking wait would stall the compositor for as long as the
    // picture takes to encode.
    if (e.what == "nvEncLockBitstream") {
      EXPECT_FALSE(e.inside);
    }
  }
}

TEST(Nvenc, frames_carry_the_request_and_report_what_the_driver_did) {
  Opened o;
  EncoderSettings s = hd();
  s.slices = 4;
  s.ltr_frames = 2;
  open(o, s);
  ASSERT_TRUE(o.encoder);
  ASSERT_TRUE((*o.encoder)->register_input(0, texture(1920, 1080)));
  auto& enc = **o.encoder;

  // A key frame of three slices whose first offset is 5. The encoder must report 0 for it, so that
  // the first slice covers whatever precedes it in the data, and pass the other two offsets on
  // unchanged.
  LockScript key;
  key.type = NV_ENC_PIC_TYPE_IDR;
  key.num_slices = 3;
  key.offsets = {5, 100, 200};
  key.ltr = true;
  key.ltr_idx = 1;
  key.avg_qp = 23;
  // One script for each of the three encode calls, in order: the key frame, the default predicted
  // picture, and a B picture that reports no slices.
  o.driver.locks = {key, LockScript{}, LockScript{.num_slices = 0, .type = NV_ENC_PIC_TYPE_B}};

  EncodeRequest r1;
  r1.timestamp = 41;
  r1.force_keyframe = true;
  r1.mark_ltr = true;
  r1.ltr_slot = 1;
  auto f1 = enc.encode(0, r1);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->frame_type, FrameType::Key);
  EXPECT_EQ(f1->timestamp, 41u);
  EXPECT_EQ(f1->slice_offsets, (std::vector<std::size_t>{0, 100, 200}));  // the first is always 0
  EXPECT_TRUE(f1->is_ltr);
  EXPECT_EQ(f1->ltr_index, 1u);
  EXPECT_EQ(f1->avg_qp, 23u);
  EXPECT_EQ(f1->data, key.bytes);

  EncodeRequest r2;
  r2.timestamp = 42;
  // A bitmap of slots: 0x2 is bit 1, the slot the first request marked as long-term.
  r2.ltr_refs = 0x2;
  r2.intra_refresh_frames = 8;
  auto f2 = enc.encode(0, r2);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->frame_type, FrameType::Predicted);
  // The script's ltr_idx is 0 here, but its ltr flag is not set, so the index must be absent and
  // not read as slot 0.
  EXPECT_FALSE(f2->ltr_index);
  EncodeRequest r3;
  r3.timestamp = 43;
  auto f3 = enc.encode(0, r3);
  ASSERT_TRUE(f3);
  // A B picture is neither a key frame nor a predicted one to the caller and comes out as Other.
  EXPECT_EQ(f3->frame_type, FrameType::Other);
  EXPECT_EQ(f3->slice_offsets, (std::vector<std::size_t>{0}));  // no slices reported counts as one

  ASSERT_EQ(o.driver.pictures.size(), 3u);
  const NV_ENC_PIC_PARAMS& p1 = o.driver.pictures[0];
  EXPECT_EQ(p1.version, NV_ENC_PIC_PARAMS_VER);
  // The literal pins the value on the wire, 2 + 4; the next line ties it to the names of the two
  // flags.
  EXPECT_EQ(p1.encodePicFlags, 6u);  // an IDR with its parameter sets
  EXPECT_EQ(p1.encodePicFlags, static_cast<std::uint32_t>(NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS));
  EXPECT_EQ(p1.frameIdx, 0u);
  EXPECT_EQ(p1.inputTimeStamp, 41u);
  EXPECT_EQ(p1.inputPitch, 1920u);
  EXPECT_EQ(p1.pictureStruct, NV_ENC_PIC_STRUCT_FRAME);
  EXPECT_EQ(p1.codecPicParams.h264PicParams.ltrMarkFrame, 1u);
  EXPECT_EQ(p1.codecPicParams.h264PicParams.ltrMarkFrameIdx, 1u);
  EXPECT_EQ(p1.codecPicParams.h264PicParams.ltrUseFrames, 0u);
  const NV_ENC_PIC_PARAMS& p2 = o.driver.pictures[1];
  EXPECT_EQ(p2.encodePicFlags, 0u);
  EXPECT_EQ(p2.frameIdx, 1u);
  EXPECT_EQ(p2.codecPicParams.h264PicParams.ltrMarkFrame, 0u);
  // The driver needs the flag as well as the bitmap: ltrUseFrames says that the bitmap counts. The
  // first picture referred to no long-term frame and left the flag at 0.
  EXPECT_EQ(p2.codecPicParams.h264PicParams.ltrUseFrames, 1u);
  EXPECT_EQ(p2.codecPicParams.h264PicParams.ltrUseFrameBitmap, 0x2u);
  EXPECT_EQ(p2.codecPicParams.h264PicParams.forceIntraRefreshWithFrameCnt, 8u);
  // The two output buffers are used in turn; every mapping is undone.
  EXPECT_EQ(o.driver.locked_outputs[0], o.driver.locked_outputs[2]);
  // With two buffers, the third frame returns to the first one, while neighbouring frames use
  // different ones.
  EXPECT_NE(o.driver.locked_outputs[0], o.driver.locked_outputs[1]);
  EXPECT_EQ(o.driver.unmapped.size(), 3u);
}

TEST(Nvenc, a_failed_frame_unmaps_its_input_and_keeps_the_driver_text) {
  Opened o;
  open(o, hd());
  ASSERT_TRUE(o.encoder);
  auto& enc = **o.encoder;
  ASSERT_TRUE(enc.register_input(0, texture(1920, 1080)));
  // The byte 0xff cannot occur in UTF-8. The encoder must replace it with U+FFFD, the bytes EF BF
  // BD, and keep the rest of the driver's text.
  o.driver.last_error = "GPU perdida \xff";
  o.driver.statuses["nvEncEncodePicture"] = {NV_ENC_ERR_ENCODER_BUSY};
  EXPECT_EQ(enc.encode(0, {}).error(), EncodeError::busy());
  EXPECT_EQ(enc.last_error_detail(), "GPU perdida \xEF\xBF\xBD");
  EXPECT_EQ(o.driver.unmapped.size(), 1u);
  // Here the picture was accepted and its bitstream locked, and the failure comes at the unlock.
  // The frame is lost to the caller, yet its input still has to be unmapped.
  o.driver.statuses["nvEncUnlockBitstream"] = {NV_ENC_ERR_LOCK_BUSY};
  EXPECT_EQ(enc.encode(0, {}).error(), EncodeError::backend(NV_ENC_ERR_LOCK_BUSY));
  EXPECT_EQ(o.driver.unmapped.size(), 2u);
  // Fails before there is a mapping, so the count of unmapped inputs must stay at 2: undoing a
  // mapping that was not made would be an error of its own.
  o.driver.statuses["nvEncMapInputResource"] = {NV_ENC_ERR_RESOURCE_NOT_MAPPED};
  EXPECT_FALSE(enc.encode(0, {}));
  EXPECT_EQ(o.driver.unmapped.size(), 2u);  // nothing was mapped
  ASSERT_TRUE(enc.encode(0, {}));
  // The refused picture did not count: frame numbers 0, 1 (its frame dropped at unlock), 2.
  ASSERT_EQ(o.driver.pictures.size(), 3u);
  // A number is used up when the driver accepts the picture. The busy refusal leaves it at 0, so
  // the second picture carries 0 again; that one was accepted, so the last call gets 1. The call
  // whose mapping failed submitted no picture, hence three entries for four calls.
  EXPECT_EQ(o.driver.pictures[0].frameIdx, 0u);
  EXPECT_EQ(o.driver.pictures[1].frameIdx, 0u);
  EXPECT_EQ(o.driver.pictures[2].frameIdx, 1u);
}

TEST(Nvenc, live_changes_reconfigure_and_keep_values_only_on_success) {
  Opened o;
  open(o, hd());
  ASSERT_TRUE(o.encoder);
  auto& enc = **o.encoder;
  EXPECT_TRUE(enc.set_bitrate(20'000'000));  // unchanged: no call
  EXPECT_TRUE(o.driver.reconfigures.empty());

  ASSERT_TRUE(enc.set_bitrate(6'000'000));
  ASSERT_EQ(o.driver.reconfigures.size(), 1u);
  EXPECT_EQ(o.driver.reconfigures[0].version, NV_ENC_RECONFIGURE_PARAMS_VER);
  EXPECT_EQ(o.driver.reconfigures[0].resetEncoder, 0u);
  EXPECT_EQ(o.driver.reconfigures[0].forceIDR, 0u);
  EXPECT_EQ(o.driver.reconfigures[0].reInitEncodeParams.encodeWidth, 1920u);
  EXPECT_EQ(o.driver.reconfigure_configs[0].rcParams.averageBitRate, 6'000'000u);
  EXPECT_EQ(o.driver.reconfigure_configs[0].rcParams.maxBitRate, 6'000'000u);
  // One frame's share at the new rate: 6,000,000 / 60 = 100,000. The buffer has to follow the
  // bitrate, or it would keep the size meant for 20 Mbit/s.
  EXPECT_EQ(o.driver.reconfigure_configs[0].rcParams.vbvBufferSize, 100'000u);
  EXPECT_EQ(enc.settings().bitrate, 6'000'000u);

  o.driver.statuses["nvEncReconfigureEncoder"] = {NV_ENC_ERR_INVALID_PARAM};
  o.driver.last_error = "bitrate fuera de rango";
  EXPECT_EQ(enc.set_bitrate(1), std::unexpected(EncodeError::invalid_config()));
  // The encoder must change a copy and keep it once the driver agrees. If the refused value were
  // kept, the settings would differ from what the driver runs with.
  EXPECT_EQ(enc.settings().bitrate, 6'000'000u);
  EXPECT_EQ(enc.last_error_detail(), "bitrate fuera de rango");

  // A refused frame rate is not kept, so asking for it again reaches the driver again.
  o.driver.statuses["nvEncReconfigureEncoder"] = {NV_ENC_ERR_INVALID_PARAM};
  EXPECT_FALSE(enc.set_frame_rate(30, 1));
  EXPECT_EQ(enc.settings().fps_num, 60u);
  // A denominator of 0 is taken as 1, as the frameRateDen check below shows.
  ASSERT_TRUE(enc.set_frame_rate(30, 0));
  // Four calls so far: the bitrate accepted, the bitrate refused, the frame rate refused and the
  // frame rate accepted.
  EXPECT_EQ(o.driver.reconfigures.size(), 4u);
  EXPECT_EQ(o.driver.reconfigures.back().reInitEncodeParams.frameRateNum, 30u);
  EXPECT_EQ(o.driver.reconfigures.back().reInitEncodeParams.frameRateDen, 1u);
  // 6,000,000 / 30 = 200,000: fewer frames a second give each a larger share, so a new frame rate
  // resizes the buffer too.
  EXPECT_EQ(o.driver.reconfigure_configs.back().rcParams.vbvBufferSize, 200'000u);
  EXPECT_EQ(enc.settings().fps_num, 30u);
  // Equal to the 30/0 accepted above once its denominator is normalised, so no fifth call is made.
  EXPECT_TRUE(enc.set_frame_rate(30, 1));
  EXPECT_EQ(o.driver.reconfigures.size(), 4u);
  // The kept configuration carries the earlier changes into the next one.
  ASSERT_TRUE(enc.set_rate_control(200, 7000, 20));
  const NV_ENC_CONFIG& c = o.driver.reconfigure_configs.back();
  EXPECT_EQ(c.rcParams.averageBitRate, 6'000'000u);
  // The frame share of 200,000 at the new 200 percent.
  EXPECT_EQ(c.rcParams.vbvBufferSize, 400'000u);
  EXPECT_EQ(c.rcParams.enableAQ, 1u);  // 6000 kbit/s < 7000
  EXPECT_EQ(c.rcParams.enableMinQP, 1u);
  EXPECT_EQ(c.rcParams.minQP.qpInterB, 20u);
  EXPECT_EQ(o.driver.reconfigures.back().reInitEncodeParams.frameRateNum, 30u);
  EXPECT_EQ(enc.settings().vbv_percent, 200u);
  EXPECT_EQ(enc.settings().min_qp, 20);
  // Without the reconfigure entry, every change fails as unavailable.
  Opened bare;
  // Has to precede the opening, because the function list is filled there.
  bare.driver.leave_reconfigure_empty = true;
  open(bare, hd());
  ASSERT_TRUE(bare.encoder);
  EXPECT_EQ((*bare.encoder)->set_bitrate(1), std::unexpected(EncodeError::unavailable()));
}

TEST(Nvenc, reference_invalidation_within_the_dpb) {
  Opened o;
  EncoderSettings s = hd();
  s.ref_frames = 0;  // DPB of 5 + 1 with the four long-term frames
  s.ltr_frames = 4;
  open(o, s);
  ASSERT_TRUE(o.encoder);
  auto& enc = **o.encoder;
  // The ends may come in either order; the driver is told one frame at a time, from the lowest to
  // the highest.
  ASSERT_TRUE(enc.invalidate_ref_frames(10, 7));
  EXPECT_EQ(o.driver.invalidated, (std::vector<std::uint64_t>{7, 8, 9, 10}));
  o.driver.invalidated.clear();
  // Frames 0 to 5 are six, as many as the DPB holds, and the range is refused as a whole before
  // the driver hears of any of them.
  EXPECT_EQ(enc.invalidate_ref_frames(0, 5), std::unexpected(EncodeError::invalid_config()));
  // The widest range: last - first + 1 would wrap to 0 in 64 bits and look like an empty range, so
  // the size check has to hold without that sum.
  EXPECT_EQ(enc.invalidate_ref_frames(0, UINT64_MAX), std::unexpected(EncodeError::invalid_config()));
  EXPECT_TRUE(o.driver.invalidated.empty());
  // Frame 3 succeeds and frame 4 fails. The fake records a frame before it answers, so 4 is in the
  // list, while 5 and 6 are not asked for.
  o.driver.statuses["nvEncInvalidateRefFrames"] = {NV_ENC_SUCCESS, NV_ENC_ERR_GENERIC};
  EXPECT_EQ(enc.invalidate_ref_frames(3, 6), std::unexpected(EncodeError::backend(NV_ENC_ERR_GENERIC)));
  EXPECT_EQ(o.driver.invalidated, (std::vector<std::uint64_t>{3, 4}));  // the first failure stops

  Opened without;
  without.driver.caps.erase(NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION);
  open(without, hd());
  ASSERT_TRUE(without.encoder);
  EXPECT_EQ((*without.encoder)->invalidate_ref_frames(1, 1), std::unexpected(EncodeError::invalid_config()));
}

// The text is compared exactly, as users see it. H.264 gives the same answer for Driver and
// Forced, while for HEVC a request the interface cannot meet is named as refused together with
// what applies instead.
TEST(Nvenc, describes_its_split_state) {
  struct Case {
    Codec codec;
    SplitMode split;
    const char* text;
  } cases[] = {
      {Codec::H264, SplitMode::Driver, "NVENC · por mitades: no con H.264"},
      {Codec::H264, SplitMode::Forced, "NVENC · por mitades: no con H.264"},
      {Codec::H264, SplitMode::Off, "NVENC · por mitades: apagada"},
      {Codec::Hevc, SplitMode::Driver, "NVENC · por mitades: la decide el controlador"},
      {Codec::Hevc, SplitMode::Forced,
       "NVENC · por mitades: forzada pedida, rechazada (la interfaz del controlador no la ofrece); la decide el "
       "controlador"},
      {Codec::Hevc, SplitMode::Off,
       "NVENC · por mitades: apagada pedida, rechazada (la interfaz del controlador no la ofrece); la decide el "
       "controlador"},
  };
  for (const Case& c : cases) {
    Opened o;
    EncoderSettings s = hd(c.codec);
    s.split = c.split;
    open(o, s);
    ASSERT_TRUE(o.encoder);
    EXPECT_EQ((*o.encoder)->describe(), c.text);
    EXPECT_EQ(o.driver.inits.size(), 1u);  // nothing to retry: the request never reaches the driver
  }
}

// The HDR records of a key frame, as the encoder hands them to the driver, made into an SEI NAL unit
// of a real HEVC key frame: ffprobe must read the same display back.
TEST(Nvenc, hdr_key_frames_carry_mastering_display_and_light_level) {
  Opened o;
  EncoderSettings s = hd(Codec::Hevc);
  s.ten_bit = true;
  s.colour_space = ColourSpace::Bt2020;
  // Together with the metadata below and a codec other than H.264, this makes the stream HDR; the
  // baseline HEVC encoder opened further down has none of it and must attach nothing.
  s.pq = true;
  // BT.2020 primaries and D65 in units of 0.00002, 1000 nits down to 0.005 nits, 1000 / 400 nits.
  s.hdr = HdrMetadata{35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 1000, 400};
  open(o, s);
  ASSERT_TRUE(o.encoder);
  auto& enc = **o.encoder;
  ASSERT_TRUE(enc.register_input(0, texture(1920, 1080, TextureFormat::P010)));
  EncodeRequest key;
  key.force_keyframe = true;
  ASSERT_TRUE(enc.encode(0, key));
  ASSERT_TRUE(enc.encode(0, {}));
  ASSERT_EQ(o.driver.sei.size(), 2u);
  EXPECT_TRUE(o.driver.sei[1].empty());  // only key frames carry them
  ASSERT_EQ(o.driver.sei[0].size(), 2u);
  // 137 is the HEVC payload type for the mastering display colour volume and 144 the one for the
  // content light level.
  EXPECT_EQ(o.driver.sei[0][0].first, 137u);
  EXPECT_EQ(o.driver.sei[0][1].first, 144u);
  // Two 16-bit numbers, high byte first: 1000 is 0x03E8 and 400 is 0x0190.
  EXPECT_EQ(o.driver.sei[0][1].second, (std::vector<std::uint8_t>{0x03, 0xE8, 0x01, 0x90}));
  // Without metadata, or in H.264, nothing is attached.
  Opened sdr;
  sdr.encoder = nvenc::open_nvenc_encoder(sdr.driver, sdr.device, hd(Codec::Hevc));
  ASSERT_TRUE(sdr.encoder);
  ASSERT_TRUE((*sdr.encoder)->register_input(0, texture(1920, 1080)));
  ASSERT_TRUE((*sdr.encoder)->encode(0, key));
  EXPECT_TRUE(sdr.driver.sei[0].empty());

#ifndef _WIN32
  std::ifstream in(std::filesystem::path(QB_ENCODE_FIXTURES) / "hevc_main10.hevc", std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(stream.empty());
  // Start codes of the VCL NAL units (types below 32): the SEI goes before the first, and the
  // second one ends the key frame.
  std::vector<std::size_t> vcl;
  // Looks for the three-byte start code 00 00 01 and reads the NAL type from the six bits after
  // the top one of the next byte. It stops at two VCL units, which bounds the first picture
  // provided that picture is a single slice.
  for (std::size_t i = 0; i + 3 < stream.size() && vcl.size() < 2; ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && ((stream[i + 3] >> 1) & 0x3F) < 32) {
      // A start code may have a fourth byte, a zero in front. The position is moved back onto it
      // so that the cut does not leave it at the end of the preceding unit.
      vcl.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
  }
  ASSERT_EQ(vcl.size(), 2u);
  std::vector<std::uint8_t> rbsp;
  // Type and size fit in one byte each because both are below 255; larger values would need the
  // 0xFF extension bytes of the SEI syntax.
  for (const auto& [type, payload] : o.driver.sei[0]) {
    rbsp.push_back(static_cast<std::uint8_t>(type));
    rbsp.push_back(static_cast<std::uint8_t>(payload.size()));
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
  }
  // The stop bit followed by zero bits up to the end of the byte, which closes the SEI payload.
  rbsp.push_back(0x80);
  // 0x4E shifted right by one is 39, the prefix SEI type; the 0x01 is the lowest temporal layer.
  // These bytes are written before the escaping below, which must not touch the start code.
  std::vector<std::uint8_t> nal = {0, 0, 0, 1, 0x4E, 0x01};  // prefix SEI
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    // Emulation prevention: two zeros followed by a byte of 3 or less would look like a start code
    // or an escape, so a 3 goes between. The minimum luminance of 50 is 00 00 00 32 and becomes 00
    // 00 03 00 32. The count starts again after the inserted byte.
    if (zeros == 2 && b <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // Rebuilds one access unit: the parameter sets and whatever else precedes the first slice, then
  // the new SEI, then the slice itself. An SEI of this kind has to stand before the picture it
  // describes.
  std::vector<std::uint8_t> frame(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(vcl[0]));
  frame.insert(frame.end(), nal.begin(), nal.end());
  frame.insert(frame.end(), stream.begin() + static_cast<std::ptrdiff_t>(vcl[0]),
               stream.begin() + static_cast<std::ptrdiff_t>(vcl[1]));
  // The process number keeps test runs at the same time from writing to one another's file.
  const auto path = std::filesystem::temp_directory_path() / ("qb_nvenc_hdr_" + std::to_string(::getpid()) + ".hevc");
  {
    // The block closes the file, so its contents are on disk before ffprobe opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  const std::string command = "timeout 60 ffprobe -v error -show_frames -show_entries frame_side_data " + path.string() + " 2>/dev/null";
  std::string report;
  // If ffprobe cannot be run or finds nothing, the report stays empty and the checks below fail;
  // the test does not pass for want of the tool.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) report += buffer;
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  // ffprobe prints the raw numbers over their units: 35400/50000 is 0.708. Luminance counts in
  // 0.0001 nits, so the 1000 nits given to the encoder must have been multiplied to 10000000,
  // while the minimum of 50 was already in that unit.
  for (const char* line : {"red_x=35400/50000", "red_y=14600/50000", "green_x=8500/50000", "green_y=39850/50000",
                           "blue_x=6550/50000", "blue_y=2300/50000", "white_point_x=15635/50000",
                           "white_point_y=16450/50000", "min_luminance=50/10000", "max_luminance=10000000/10000",
                           "max_content=1000", "max_average=400"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
#endif
}

TEST(Nvenc, status_mapping) {
  EXPECT_EQ(nvenc::nvenc_status_error(NV_ENC_ERR_NO_ENCODE_DEVICE), EncodeError::unavailable());
  EXPECT_EQ(nvenc::nvenc_status_error(NV_ENC_ERR_UNSUPPORTED_DEVICE), EncodeError::unavailable());
  EXPECT_EQ(nvenc::nvenc_status_error(NV_ENC_ERR_INVALID_PARAM), EncodeError::invalid_config());
  // A status alone does not tell which version the driver has, so it is reported as 0 beside the
  // required one.
  EXPECT_EQ(nvenc::nvenc_status_error(NV_ENC_ERR_INVALID_VERSION), EncodeError::driver_too_old(0, 0xB1));
  // Not a failure of the session: like a busy encoder, it tells the caller that there is no frame
  // this time.
  EXPECT_EQ(nvenc::nvenc_status_error(NV_ENC_ERR_NEED_MORE_INPUT), EncodeError::busy());
  EXPECT_EQ(nvenc::nvenc_status_error(NV_ENC_ERR_ENCODER_BUSY), EncodeError::busy());
  // Statuses without a meaning of their own keep their number, here 20, so that it can still be
  // shown.
  EXPECT_EQ(nvenc::nvenc_status_error(NV_ENC_ERR_GENERIC), EncodeError::backend(20));
}

}  // namespace
}  // namespace quorblend::encode
