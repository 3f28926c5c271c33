#pragma once
// The encoder tuning record as the stream parameters carry it. Stand-in until the host configuration's
// own record lands; the fields, their order and the "0 asks for nothing" rule are the configuration's.

#include <cstdint>

namespace quorblend::host {

struct EncoderTuning {
  std::uint32_t preset = 0;
  std::uint8_t two_pass = 0;
  std::uint8_t aq = 0;
  std::uint32_t vbv_percent = 0;
  std::uint8_t min_qp = 0;

  bool operator==(const EncoderTuning&) const = default;
};

// Field by field: a non-zero field of `over` replaces the one in `base`.
inline EncoderTuning merge_tuning(EncoderTuning base, const EncoderTuning& over) {
  if (over.preset) base.preset = over.preset;
  if (over.two_pass) base.two_pass = over.two_pass;
  if (over.aq) base.aq = over.aq;
  if (over.vbv_percent) base.vbv_percent = over.vbv_percent;
  if (over.min_qp) base.min_qp = over.min_qp;
  return base;
}

}  // namespace quorblend::host
