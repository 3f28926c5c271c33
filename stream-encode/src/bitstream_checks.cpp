/*
 * Checks that an encoded frame holds the units its codec needs and reads profile and bit depth out
 * of its headers. inspect_keyframe picks a reader by codec: split_annexb cuts H.264 and HEVC
 * frames, parse_obus cuts AV1 ones, and required units are looked up before header bits are
 * parsed. check_picture uses the same splitters for a lighter test. Units and OBU payloads are
 * views into the caller's buffer and must not outlive it.
 */
#include "stream_encode/bitstream_checks.hpp"

#include <algorithm>

namespace quorblend::encode {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::string types_text(const std::vector<Bytes>& units, Codec codec) {
  std::string out = "[";
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i) out += ", ";
    const unsigned type = codec == Codec::Hevc ? (units[i][0] >> 1) & 0x3F : units[i][0] & 0x1F;
    out += std::to_string(type);
  }
  return out + "]";
}

// True for the profile_idc values whose SPS carries chroma format and bit depth fields. Elsewhere
// the bits in that place mean something else, and reading them would yield a false depth.
bool h264_high_depth_profile(std::uint32_t idc) {
  static constexpr std::uint32_t kList[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kList), std::end(kList), idc) != std::end(kList);
}

std::expected<KeyframeInfo, std::string> inspect_h264(Bytes frame) {
  const auto units = split_annexb(frame);
  if (units.empty()) return std::unexpected(std::string("no es Annex-B (sin código de inicio)"));
  const auto of_type = [&](unsigned t) {
    return std::find_if(units.begin(), units.end(), [&](Bytes u) { return (u[0] & 0x1Fu) == t; });
  };
  const auto sps = of_type(7);
  if (sps == units.end()) return std::unexpected(std::string("clave sin SPS"));
  if (of_type(8) == units.end()) return std::unexpected(std::string("clave sin PPS"));
  if (of_type(5) == units.end()) {
    return std::unexpected("clave sin slice IDR (NAL " + types_text(units, Codec::H264) + ")");
  }
  // Emulation prevention bytes have to go first, since each inserted 0x03 would shift every field
  // behind it. Index 0 is still the NAL header, so profile_idc is at 1.
  const std::vector<std::uint8_t> raw = remove_emulation_prevention(*sps);
  const std::uint32_t profile_idc = raw.size() > 1 ? raw[1] : 0;
  KeyframeInfo info;
  switch (profile_idc) {
    case 66: info.profile = "Baseline"; break;
    case 77: info.profile = "Main"; break;
    case 100: info.profile = "High"; break;
    case 110: info.profile = "High 10"; break;
    default: info.profile = "perfil " + std::to_string(profile_idc); break;
  }
  if (h264_high_depth_profile(profile_idc)) {
    // Starts at seq_parameter_set_id, past the NAL header, profile, constraint and level bytes.
    BitReader r(raw.size() > 4 ? std::vector<std::uint8_t>(raw.begin() + 4, raw.end()) : std::vector<std::uint8_t>{});
    if (r.read_ue()) {
      // Chroma format 3 is followed by a separate plane flag, which must be consumed whatever its
      // value. The depth is coded minus 8, so 2 gives 10, and the cap holds the result to 16
      // before it is narrowed to a byte.
      if (const auto cf = r.read_ue(); cf && (*cf != 3 || r.read_bit())) {
        if (const auto depth = r.read_ue()) info.bit_depth = static_cast<std::uint8_t>(8 + std::min<std::uint32_t>(*depth, 8));
      }
    }
  } else {
    info.bit_depth = 8;
  }
  info.sps = parse_h264_sps(*sps);
  return info;
}

std::expected<KeyframeInfo, std::string> inspect_hevc(Bytes frame) {
  const auto units = split_annexb(frame);
  if (units.empty()) return std::unexpected(std::string("no es Annex-B (sin código de inicio)"));
  const auto type_of = [](Bytes u) { return (u[0] >> 1) & 0x3Fu; };
  const auto of_type = [&](unsigned t) {
    return std::find_if(units.begin(), units.end(), [&](Bytes u) { return type_of(u) == t; });
  };
  if (of_type(32) == units.end()) return std::unexpected(std::string("clave sin VPS"));
  const auto sps = of_type(33);
  if (sps == units.end()) return std::unexpected(std::string("clave sin SPS"));
  if (of_type(34) == units.end()) return std::unexpected(std::string("clave sin PPS"));
  if (std::none_of(units.begin(), units.end(), [&](Bytes u) { return type_of(u) >= 16 && type_of(u) <= 21; })) {
    return std::unexpected("clave sin slice IRAP (NAL " + types_text(units, Codec::Hevc) + ")");
  }
  return inspect_hevc_sps(*sps);
}

// sequence_header_obu() up to color_config's high_bitdepth and twelve_bit.
std::optional<std::uint8_t> av1_depth(Bytes payload, std::uint32_t seq_profile) {
  if (payload.empty()) return std::nullopt;
  BitReader r(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  auto bit = [&](std::uint32_t& v) {
    const auto b = r.read_bit();
    if (!b) return false;
    v = *b;
    return true;
  };
  auto bits = [&](unsigned n, std::uint32_t& v) {
    const auto b = r.read_bits(n);
    if (!b) return false;
    v = *b;
    return true;
  };
// Leaves av1_depth without a value as soon as the bits run out, so no later field builds on a
// failed read. It expands to a bare if: an else right after an unbraced use would attach to it.
#define QB_AV1(expr) \
  if (!(expr)) return std::nullopt
  std::uint32_t v = 0, still = 0, reduced = 0;
  QB_AV1(bits(3, v));
  QB_AV1(bit(still));
  QB_AV1(bit(reduced));
  if (reduced) {
    if (payload.size() == 1) return std::nullopt;
    QB_AV1(bits(5, v));  // seq_level_idx[0]
  } else {
    std::uint32_t timing = 0, decoder_model = 0, initial_display = 0, buffer_delay_minus1 = 0, count_minus1 = 0;
    QB_AV1(bit(timing));
    if (timing) {
      QB_AV1(r.skip(64));
      std::uint32_t equal = 0;
      QB_AV1(bit(equal));
      if (equal) QB_AV1(r.skip_uvlc());
      QB_AV1(bit(decoder_model));
      if (decoder_model) {
        QB_AV1(bits(5, buffer_delay_minus1));
        QB_AV1(r.skip(32 + 5 + 5));
      }
    }
    QB_AV1(bit(initial_display));
    QB_AV1(bits(5, count_minus1));
    for (std::uint32_t i = 0; i <= count_minus1; ++i) {
      std::uint32_t level = 0, present = 0;
      QB_AV1(r.skip(12));
      QB_AV1(bits(5, level));
      if (level > 7) QB_AV1(r.skip(1));
      if (decoder_model) {
        QB_AV1(bit(present));
        // Two delays of buffer_delay_minus1 + 1 bits each and a low-delay flag: a value of 9 skips
        // 2 * 10 + 1 = 21 bits.
        if (present) QB_AV1(r.skip(2 * (std::uint64_t{buffer_delay_minus1} + 1) + 1));
      }
      if (initial_display) {
        QB_AV1(bit(present));
        if (present) QB_AV1(r.skip(4));
      }
    }
  }
  std::uint32_t wbits = 0, hbits = 0;
  QB_AV1(bits(4, wbits));
  QB_AV1(bits(4, hbits));
  // The maximum frame width and height, each one bit longer than its stored length: 10 and 10 skip
  // 22 bits.
  QB_AV1(r.skip(std::uint64_t{wbits} + 1 + hbits + 1));
  if (reduced) {
    QB_AV1(r.skip(3));
  } else {
    std::uint32_t ids = 0, order_hint = 0, choose_sct = 0, force_sct = 0, choose_mv = 0;
    QB_AV1(bit(ids));
    if (ids) QB_AV1(r.skip(4 + 3));
    QB_AV1(r.skip(7));  // use_128x128_superblock .. enable_dual_filter
    QB_AV1(bit(order_hint));
    if (order_hint) QB_AV1(r.skip(2));
    QB_AV1(bit(choose_sct));
    if (choose_sct) {
      force_sct = 2;
    } else {
      QB_AV1(bit(force_sct));
    }
    if (force_sct > 0) {
      QB_AV1(bit(choose_mv));
      if (!choose_mv) QB_AV1(r.skip(1));
    }
    if (order_hint) QB_AV1(r.skip(3));
  }
  QB_AV1(r.skip(3));  // enable_superres, enable_cdef, enable_restoration
  std::uint32_t high = 0;
  QB_AV1(bit(high));
  // The twelve_bit flag exists only in profile 2 with high_bitdepth set; reading it otherwise
  // would take a bit of the next field.
  if (seq_profile == 2 && high) {
    std::uint32_t twelve = 0;
    QB_AV1(bit(twelve));
    return twelve ? 12 : 10;
  }
  if (seq_profile == 2) return 8;
  return high ? 10 : 8;
#undef QB_AV1
}

std::expected<KeyframeInfo, std::string> inspect_av1(Bytes frame) {
  auto obus = parse_obus(frame);
  if (!obus) return std::unexpected(obus.error());
  const auto header = std::find_if(obus->begin(), obus->end(), [](const Obu& o) { return o.obu_type == 1; });
  if (header == obus->end()) return std::unexpected(std::string("clave sin cabecera de secuencia"));
  if (std::none_of(obus->begin(), obus->end(), [](const Obu& o) { return o.obu_type == 3 || o.obu_type == 6; })) {
    return std::unexpected(std::string("clave sin fotograma"));
  }
  KeyframeInfo info;
  if (header->payload.empty()) {
    info.profile = "Main";
    return info;
  }
  const std::uint32_t seq_profile = header->payload[0] >> 5;
  static constexpr const char* kNames[] = {"Main", "High", "Professional"};
  info.profile = seq_profile < 3 ? kNames[seq_profile] : "perfil " + std::to_string(seq_profile);
  info.bit_depth = av1_depth(header->payload, seq_profile);
  return info;
}

}  // namespace

// Returns the NAL units without start codes, header byte first. Trailing zeros are dropped, which
// also removes the extra zero of a following four-byte start code: 00 00 01 65 88 00 00 00 01 41
// gives 65 88 and 41. Empty units are left out, so callers can read u[0] of any entry; without a
// start code the list is empty.
std::vector<Bytes> split_annexb(Bytes b) {
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t p = 0; p + 2 < b.size(); ++p) {
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
      starts.push_back(p + 3);
      p += 2;
    }
  }
  std::vector<Bytes> units;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : b.size();
    const std::size_t begin = starts[i];
    while (end > begin && b[end - 1] == 0) --end;
    if (end > begin) units.push_back(b.subspan(begin, end - begin));
  }
  return units;
}

// Walks the frame OBU by OBU, each starting where the last one ended. One without a size field
// takes the rest of the frame, and an empty frame gives an empty list rather than an error.
std::expected<std::vector<Obu>, std::string> parse_obus(Bytes b) {
  std::vector<Obu> out;
  std::size_t pos = 0;
  while (pos < b.size()) {
    const std::uint8_t header = b[pos];
    if (header & 0x80) return std::unexpected("OBU con el bit prohibido en el byte " + std::to_string(pos));
    const std::uint8_t type = header >> 3;
    pos += (header & 0x04) ? 2 : 1;
    std::size_t size = 0;
    if (header & 0x02) {
      std::uint64_t value = 0;
      for (int i = 0;; ++i) {
        if (pos >= b.size()) return std::unexpected(std::string("tamaño de OBU cortado"));
        const std::uint8_t byte = b[pos++];
        // LEB128: seven bits per byte, lowest first, with the top bit marking continuation, so AC
        // 02 is 44 + (2 << 7) = 300.
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if (!(byte & 0x80)) break;
        if (i == 7) return std::unexpected(std::string("tamaño de OBU de más de 8 bytes"));
      }
      if (pos > b.size() || value > b.size() - pos) {
        return std::unexpected("OBU de tipo " + std::to_string(type) + " más larga que el fotograma");
      }
      size = static_cast<std::size_t>(value);
    } else {
      // An extension flag in the last byte moves pos past the end, where the subtraction below
      // would wrap.
      if (pos > b.size()) return std::unexpected("OBU de tipo " + std::to_string(type) + " más larga que el fotograma");
      size = b.size() - pos;
    }
    out.push_back({type, b.subspan(pos, size)});
    pos += size;
  }
  return out;
}

KeyframeInfo inspect_hevc_sps(Bytes nal) {
  const std::vector<std::uint8_t> raw = remove_emulation_prevention(nal);
  KeyframeInfo info;
  const std::uint32_t profile_idc = raw.size() > 3 ? raw[3] & 0x1F : 0;
  switch (profile_idc) {
    case 1: info.profile = "Main"; break;
    case 2: info.profile = "Main 10"; break;
    case 3: info.profile = "Main Still"; break;
    case 4: info.profile = "Range Extensions"; break;
    default: info.profile = "perfil " + std::to_string(profile_idc); break;
  }
  // Two NAL header bytes, then 13 bytes (the 104 bits skipped below) with the sub-layer count and
  // the general profile, tier and level; a shorter SPS leaves the depth unread.
  if (raw.size() >= 2 + 13) {
    const std::uint32_t n = (raw[2] >> 1) & 0x07;
    BitReader r(std::vector<std::uint8_t>(raw.begin() + 2, raw.end()));
    if (r.skip(104) && sps_detail::skip_hevc_sub_layers(r, n) && r.read_ue()) {
      const auto cf = r.read_ue();
      // Chroma format, width, height and the optional conformance window with its four offsets
      // stand before the luma depth. Their values are dropped, but each read must succeed to keep
      // the position right.
      bool ok = cf && (*cf != 3 || r.read_bit()) && r.read_ue() && r.read_ue();
      if (ok) {
        const auto window = r.read_bit();
        ok = window && (!*window || (r.read_ue() && r.read_ue() && r.read_ue() && r.read_ue()));
      }
      if (ok) {
        if (const auto depth = r.read_ue()) info.bit_depth = static_cast<std::uint8_t>(8 + std::min<std::uint32_t>(*depth, 8));
      }
    }
  }
  info.sps = parse_hevc_sps(nal);
  return info;
}

std::expected<KeyframeInfo, std::string> inspect_keyframe(Codec codec, Bytes frame) {
  switch (codec) {
    case Codec::H264: return inspect_h264(frame);
    case Codec::Hevc: return inspect_hevc(frame);
    case Codec::Av1: return inspect_av1(frame);
  }
  return inspect_h264(frame);
}

// Accepts a frame with at least one picture unit: a frame header or frame OBU for AV1, a type
// below 32 for HEVC, types 1 to 5 for H.264. The B-slice test is made for H.264 only, and its
// error returns at once, before the missing picture is considered.
std::expected<void, std::string> check_picture(Codec codec, Bytes frame) {
  const std::string no_picture = "fotograma sin imagen dentro";
  if (codec == Codec::Av1) {
    auto obus = parse_obus(frame);
    if (!obus) return std::unexpected(obus.error());
    if (std::none_of(obus->begin(), obus->end(), [](const Obu& o) { return o.obu_type == 3 || o.obu_type == 6; })) {
      return std::unexpected(no_picture);
    }
    return {};
  }
  const auto units = split_annexb(frame);
  if (codec == Codec::Hevc) {
    if (std::none_of(units.begin(), units.end(), [](Bytes u) { return (u[0] & 0x40) == 0; })) {
      return std::unexpected(no_picture);
    }
    return {};
  }
  bool picture = false;
  for (Bytes u : units) {
    const unsigned type = u[0] & 0x1F;
    if (type >= 1 && type <= 5) picture = true;
    if (type != 1 && type != 5) continue;
    // first_mb_in_slice and slice_type (1 and 6 are B) open the slice header, so at most 15 bytes
    // after the NAL header are unescaped instead of the whole slice. A unit whose fields can't be
    // read still counts as a picture.
    BitReader r(remove_emulation_prevention(u.subspan(1, std::min<std::size_t>(u.size(), 16) - 1)));
    if (!r.read_ue()) continue;
    const auto slice_type = r.read_ue();
    if (slice_type && (*slice_type == 1 || *slice_type == 6)) return std::unexpected(std::string("usa fotogramas B"));
  }
  if (!picture) return std::unexpected(no_picture);
  return {};
}

}  // namespace quorblend::encode
