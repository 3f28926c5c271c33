/*
 * Scans encoded H.264 and HEVC output for Annex-B start codes and classifies each unit by its
 * header byte: to cut access unit delimiters, to look for a parameter set, or to find where slices
 * begin. The functions are independent and hold no state. AV1 carries no start codes, so stripping
 * copies it whole and its slice list is just {0}.
 */
#include "stream_encode/annexb.hpp"

namespace quorblend::encode {
namespace {

bool is_delimiter(std::uint8_t header, Codec codec) {
  if (codec == Codec::H264) return (header & 0x1F) == 9;
  if (codec == Codec::Hevc) return (header & 0x7E) == 0x46;
  return false;
}

}  // namespace

std::vector<std::uint8_t> strip_access_unit_delimiters(std::span<const std::uint8_t> b, Codec codec) {
  if (codec == Codec::Av1) return {b.begin(), b.end()};
  struct Unit {
    std::size_t begin;
    bool delimiter;
  };
  std::vector<Unit> units;
  for (std::size_t p = 0; p + 3 < b.size();) {
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
      // A zero before the three-byte code belongs to a four-byte one, so it is kept with this
      // unit; otherwise cutting a delimiter would shorten the start code that follows it.
      const std::size_t begin = (p > 0 && b[p - 1] == 0) ? p - 1 : p;
      units.push_back({begin, is_delimiter(b[p + 3], codec)});
      p += 3;
    } else {
      ++p;
    }
  }
  bool any = false;
  for (const Unit& u : units) any = any || u.delimiter;
  if (!any) return {b.begin(), b.end()};
  std::vector<std::uint8_t> out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].delimiter) continue;
    const std::size_t end = i + 1 < units.size() ? units[i + 1].begin : b.size();
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(units[i].begin),
               b.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

bool has_parameter_set(std::span<const std::uint8_t> b, Codec codec) {
  for (std::size_t p = 0; p + 3 < b.size(); ++p) {
    if (b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) continue;
    const std::uint8_t h = b[p + 3];
    if (codec == Codec::Hevc ? (h & 0x7E) == 0x40 : (h & 0x1F) == 7) return true;
    p += 2;  // resume at the header byte
  }
  return false;
}

std::vector<std::size_t> vcl_nal_offsets(std::span<const std::uint8_t> b, Codec codec) {
  std::vector<std::size_t> out;
  if (codec != Codec::Av1) {
    for (std::size_t i = 0; i + 3 < b.size();) {
      std::size_t header = 0;
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
        header = i + 3;
      } else if (i + 4 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
        header = i + 4;
      } else {
        ++i;
        continue;
      }
      const std::uint8_t h = b[header];
      const bool slice = codec == Codec::H264 ? ((h & 0x1F) >= 1 && (h & 0x1F) <= 5) : (h & 0x40) == 0;
      if (slice) out.push_back(i);
      i = header + 1;
    }
  }
  if (out.empty()) return {0};
  // Whatever precedes the first slice, such as parameter sets, joins it: slices found at 30 and
  // 500 give {0, 500}.
  out[0] = 0;
  return out;
}

}  // namespace quorblend::encode
