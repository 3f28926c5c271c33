// The Media Foundation back end against the test encoder transform registered in this test's Wine
// prefix (tests/mft_fixture): the synchronous software registration through the back end's software
// path, and the refusals the transform holds its callers to, asked of it directly through Media
// Foundation's own enumeration. The hardware-style registration runs through the whole program in the
// exe's session test.
#include <gtest/gtest.h>

#include <initguid.h>

#include <windows.h>
#include <codecapi.h>
#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <wrl/client.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "stream_encode/bitstream_checks.hpp"
#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/win32/d3d11.hpp"

__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)

namespace quorblend::encode {
namespace {

using Microsoft::WRL::ComPtr;

// A picture that exists only in memory, as the compositor hands it where the device makes no usable
// NV12 texture: a gradient whose luma moves with `frame`.
class MemoryPicture final : public Texture {
 public:
  MemoryPicture(std::uint32_t w, std::uint32_t h) : desc_{w, h, TextureFormat::Nv12}, pixels_(tight_picture_size(desc_)) {}
  void draw(std::uint32_t frame) {
    for (std::uint32_t y = 0; y < desc_.height; ++y) {
      for (std::uint32_t x = 0; x < desc_.width; ++x) pixels_[std::size_t{y} * desc_.width + x] = static_cast<std::uint8_t>(x + y + frame * 4);
    }
    std::fill(pixels_.begin() + std::size_t{desc_.width} * desc_.height, pixels_.end(), std::uint8_t{128});
  }
  TextureDesc desc() const override { return desc_; }
  std::span<std::uint8_t> cpu_pixels() override { return pixels_; }
  void* native() const override { return nullptr; }

 private:
  TextureDesc desc_;
  std::vector<std::uint8_t> pixels_;
};

std::shared_ptr<GpuDevice> make_device() {
  ComPtr<ID3D11Device> device;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  for (auto type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    if (SUCCEEDED(D3D11CreateDevice(nullptr, type, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION,
                                    &device, nullptr, nullptr))) {
      return win32::wrap_d3d11_device(device.Get());
    }
  }
  return nullptr;
}

std::vector<std::string> recorded_lines() {
  std::vector<std::string> lines;
  const char* path = std::getenv("QB_TEST_ENCODER_RECORD");
  if (path == nullptr) return lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TestEncoderTransform, the_software_registration_encodes_through_the_synchronous_path) {
  auto device = make_device();
  ASSERT_TRUE(device) << "no D3D11 device on this display";
  EncoderSettings s;
  s.width = 640;
  s.height = 360;
  s.fps_num = 60;
  s.fps_den = 1;
  s.bitrate = 4'000'000;
  s.vbv_percent = 110;
  s.codec = Codec::H264;
  s.preset = 1;
  auto opened = open_encoder_backend(BackendKind::MfSoftware, *device, s);
  ASSERT_TRUE(opened) << display_encode_error(opened.error()) << " — " << last_mf_open_note(false);
  VideoEncoder& encoder = **opened;
  EXPECT_EQ(encoder.kind(), BackendKind::MfSoftware);
  const auto picture = std::make_shared<MemoryPicture>(s.width, s.height);
  ASSERT_TRUE(encoder.register_input(0, picture));
  std::vector<EncodedFrame> frames;
  for (std::uint32_t i = 0; i < 8; ++i) {
    picture->draw(i);
    EncodeRequest request;
    request.timestamp = 100 + i;
    request.force_keyframe = i == 0 || i == 5;
    auto frame = encoder.encode(0, request);
    ASSERT_TRUE(frame) << i << ": " << display_encode_error(frame.error()) << " (" << encoder.last_error_detail() << ")";
    frames.push_back(std::move(*frame));
  }
  // A synchronous transform gives each frame back from its own call, the asked key frames as key frames.
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timestamp, 100 + i);
    EXPECT_EQ(frames[i].frame_type == FrameType::Key, i == 0 || i == 5) << i;
    EXPECT_FALSE(frames[i].data.empty()) << i;
  }
  const auto key = inspect_keyframe(Codec::H264, frames[5].data);
  ASSERT_TRUE(key) << key.error();
  opened->reset();
  // The transform's record: no events on this path, samples offered by the back end, pictures in memory.
  const std::vector<std::string> lines = recorded_lines();
  ASSERT_FALSE(lines.empty()) << "QB_TEST_ENCODER_RECORD names no record";
  int inputs = 0, outputs = 0;
  for (const std::string& line : lines) {
    if (line.find("\"kind\":\"software\"") == std::string::npos) continue;
    EXPECT_EQ(line.find("\"call\":\"GetEvent\""), std::string::npos) << line;
    if (line.find("\"call\":\"ProcessInput\"") != std::string::npos) {
      ++inputs;
      EXPECT_NE(line.find("\"buffer\":\"memory\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"hr\":\"0x00000000\""), std::string::npos) << line;
    }
    if (line.find("\"call\":\"ProcessOutput\"") != std::string::npos && line.find("\"hr\":\"0x00000000\"") != std::string::npos) {
      ++outputs;
    }
  }
  EXPECT_EQ(inputs, 8);
  EXPECT_EQ(outputs, 8);
}

// The hardware-style registration, activated as Media Foundation enumerates it.
ComPtr<IMFTransform> hardware_transform() {
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** items = nullptr;
  UINT32 count = 0;
  ComPtr<IMFTransform> transform;
  if (FAILED(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, &input, &output,
                       &items, &count))) {
    return transform;
  }
  for (UINT32 i = 0; i < count; ++i) {
    if (!transform) items[i]->ActivateObject(IID_PPV_ARGS(&transform));
    items[i]->Release();
  }
  CoTaskMemFree(items);
  return transform;
}

TEST(TestEncoderTransform, refuses_what_an_asynchronous_encoder_refuses) {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
  ComPtr<IMFTransform> t = hardware_transform();
  ASSERT_TRUE(t) << "the hardware-style registration is not enumerated";
  DWORD inputs = 0, outputs = 0;
  // Locked until the caller sets the unlock attribute.
  EXPECT_EQ(t->GetStreamCount(&inputs, &outputs), MF_E_TRANSFORM_ASYNC_LOCKED);
  ComPtr<IMFAttributes> attributes;
  ASSERT_EQ(t->GetAttributes(&attributes), S_OK);
  UINT32 async = 0;
  EXPECT_EQ(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async), S_OK);
  EXPECT_EQ(async, 1u);
  ASSERT_EQ(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE), S_OK);
  EXPECT_EQ(t->GetStreamCount(&inputs, &outputs), S_OK);
  // A VARIANT of another type than the property's documented one, and a value out of range.
  ComPtr<ICodecAPI> codec;
  ASSERT_EQ(t.As(&codec), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = 1;
  EXPECT_EQ(codec->SetValue(&CODECAPI_AVLowLatencyMode, &v), E_INVALIDARG);
  v.vt = VT_BOOL;
  v.boolVal = 1;  // neither VARIANT_TRUE nor VARIANT_FALSE
  EXPECT_EQ(codec->SetValue(&CODECAPI_AVLowLatencyMode, &v), E_INVALIDARG);
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(codec->SetValue(&CODECAPI_AVLowLatencyMode, &v), S_OK);
  v.vt = VT_I4;
  v.lVal = 8'000'000;
  EXPECT_EQ(codec->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &v), E_INVALIDARG);
  v.vt = VT_UI4;
  v.ulVal = 99;
  EXPECT_EQ(codec->SetValue(&CODECAPI_AVEncVideoMaxQP, &v), E_INVALIDARG);
  EXPECT_EQ(codec->IsSupported(&CODECAPI_AVEncH264CABACEnable), E_NOTIMPL);
  // An encoder takes its output type first; input and output only when announced by events.
  ComPtr<IMFMediaType> in_type;
  ASSERT_EQ(MFCreateMediaType(&in_type), S_OK);
  in_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  in_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  MFSetAttributeSize(in_type.Get(), MF_MT_FRAME_SIZE, 640, 360);
  MFSetAttributeRatio(in_type.Get(), MF_MT_FRAME_RATE, 60, 1);
  EXPECT_EQ(t->SetInputType(0, in_type.Get(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  ComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  EXPECT_EQ(t->ProcessInput(0, sample.Get(), 0), MF_E_NOTACCEPTING);
  MFT_OUTPUT_DATA_BUFFER out{};
  DWORD status = 0;
  EXPECT_EQ(t->ProcessOutput(0, 1, &out, &status), E_UNEXPECTED);
  // After the shutdown every call fails.
  ComPtr<IMFShutdown> shutdown;
  ASSERT_EQ(t.As(&shutdown), S_OK);
  EXPECT_EQ(shutdown->Shutdown(), S_OK);
  EXPECT_EQ(t->GetStreamCount(&inputs, &outputs), MF_E_SHUTDOWN);
  MFShutdown();
}

}  // namespace
}  // namespace quorblend::encode
