// The VARIANTs the Windows side hands ICodecAPI::SetValue: each codec property's value in its
// documented type (VT_BOOL holds VARIANT_TRUE, -1, for true).
#include <gtest/gtest.h>

#include "win32/codec_variant.hpp"

namespace quorblend::encode::backend {
namespace {

using mf::CodecProperty;

// Each value passes through mf::codec_value and then codec_variant, and the VARIANT is read back
// as a codec would read it: vt first, then the union member that vt selects.
TEST(MediaFoundationWin32, codec_values_go_as_their_documented_variant_types) {
  struct Case {
    CodecProperty property;
    VARTYPE type;
  };
  const Case cases[] = {
      {CodecProperty::RateControlMode, VT_UI4}, {CodecProperty::MeanBitRate, VT_UI4},
      {CodecProperty::BufferSize, VT_UI4},      {CodecProperty::LowLatency, VT_BOOL},
      {CodecProperty::BPictureCount, VT_UI4},   {CodecProperty::GopSize, VT_UI4},
      {CodecProperty::QualityVsSpeed, VT_UI4},  {CodecProperty::MaxQp, VT_UI4},
      {CodecProperty::MaxNumRefFrame, VT_UI4},  {CodecProperty::SliceControlMode, VT_UI4},
      {CodecProperty::SliceControlSize, VT_UI4}, {CodecProperty::ForceKeyFrame, VT_UI4},
  };
  for (const Case& c : cases) {
    // Zero and non-zero both matter: for a VT_BOOL property 1 and 8'000'000 must both become
    // VARIANT_TRUE, while a VT_UI4 property must carry 8'000'000 unchanged in ulVal.
    for (const std::uint32_t value : {0u, 1u, 8'000'000u}) {
      VARIANT v = codec_variant(mf::codec_value(c.property, value));
      // The cases share one assertion, so the streamed property number tells which of them failed.
      EXPECT_EQ(v.vt, c.type) << static_cast<int>(c.property);
      if (v.vt == VT_BOOL) {
        EXPECT_EQ(v.boolVal, value != 0 ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(VARIANT_TRUE, -1);
      } else {
        EXPECT_EQ(v.ulVal, value);
      }
      EXPECT_EQ(VariantClear(&v), S_OK);
    }
  }
}

}  // namespace
}  // namespace quorblend::encode::backend
