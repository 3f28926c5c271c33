#pragma once
// The VARIANT that ICodecAPI::SetValue gets for a codec property's value, in the property's
// documented type.

#include <windows.h>
#include <oleauto.h>

#include "mf/mf_api.hpp"

namespace quorblend::encode::backend {

inline VARIANT codec_variant(mf::CodecValue value) {
  VARIANT v;
  VariantInit(&v);
  switch (value.type) {
    case mf::CodecValueType::Bool:
      v.vt = VT_BOOL;
      v.boolVal = value.value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case mf::CodecValueType::UInt32:
      v.vt = VT_UI4;
      v.ulVal = value.value;
      break;
  }
  return v;
}

}  // namespace quorblend::encode::backend
