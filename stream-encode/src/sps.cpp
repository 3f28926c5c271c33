/*
 * Reads H.264 and HEVC sequence parameter sets far enough to learn how many frames a decoder may
 * reorder and hold, then puts that into a short text. The parse functions check the NAL type, drop
 * the header and the emulation prevention bytes, and hand a BitReader to the reader for that
 * codec. Fields have variable length, so everything before a wanted value must be consumed in
 * exact order; one wrong skip shifts all that follows. Running out of data makes the parse give
 * nullopt, while an HEVC set that cannot be followed to its end still gives the values read early
 * on.
 */
#include "stream_encode/sps.hpp"

#include <algorithm>

namespace quorblend::encode {

// Bits come out most significant first: at position 10 the shift is 5, which picks the third bit
// from the top of the second byte.
std::optional<std::uint32_t> BitReader::read_bit() {
  if (pos_ >= size_bits()) return std::nullopt;
  const std::uint32_t bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
  ++pos_;
  return bit;
}

bool BitReader::skip(std::uint64_t n) {
  // Comparing with the bits left, instead of adding n to the position, cannot overflow for a huge
  // n. The position never passes the end, so the subtraction cannot wrap, and a refused skip
  // leaves it unchanged.
  if (n > size_bits() - pos_) return false;
  pos_ += n;
  return true;
}

std::optional<std::uint32_t> BitReader::read_bits(unsigned n) {
  // The length is checked up front, so the unchecked dereference of read_bit below cannot hit an
  // empty optional. Asking for 0 bits gives 0.
  if (n > 32 || n > size_bits() - pos_) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 1) | *read_bit();
  return static_cast<std::uint32_t>(v);
}

// Exp-Golomb code: count the zeros before the first 1, then read that many more bits. For 00101
// there are 2 zeros and the rest is 01, giving 4 - 1 + 1 = 4.
std::optional<std::uint32_t> BitReader::read_ue() {
  unsigned zeros = 0;
  for (;;) {
    const auto bit = read_bit();
    if (!bit) return std::nullopt;
    if (*bit == 1) break;
    // At most 31 zeros are accepted, so the largest result is 2^32 - 2 and fits the return type.
    if (++zeros == 32) return std::nullopt;
  }
  const auto b = read_bits(zeros);
  if (!b) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *b);
}

// Maps the unsigned code to alternating signs: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2. The 64-bit
// result leaves room for the largest codes.
std::optional<std::int64_t> BitReader::read_se() {
  const auto k = read_ue();
  if (!k) return std::nullopt;
  if (*k % 2 == 1) return static_cast<std::int64_t>((std::uint64_t{*k} + 1) / 2);
  return -static_cast<std::int64_t>(*k / 2);
}

bool BitReader::skip_uvlc() {
  unsigned zeros = 0;
  for (;;) {
    const auto bit = read_bit();
    if (!bit) return false;
    if (*bit == 1) break;
    if (++zeros == 32) return true;
  }
  return skip(zeros);
}

std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  unsigned zeros = 0;
  for (const std::uint8_t b : bytes) {
    // A 3 after two zero bytes was inserted by the encoder to avoid a false start code, so 00 00
    // 03 01 becomes 00 00 01. The count restarts at the dropped byte, so the zeros before it
    // cannot make a later 3 look inserted.
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

namespace {

// Each helper answers false when the data ran out.
#define QB_TRY(expr) \
  if (!(expr)) return false

bool bit_into(BitReader& r, std::uint32_t& out) {
  const auto v = r.read_bit();
  if (!v) return false;
  out = *v;
  return true;
}
bool ue_into(BitReader& r, std::uint32_t& out) {
  const auto v = r.read_ue();
  if (!v) return false;
  out = *v;
  return true;
}
bool skip_ue(BitReader& r, int count = 1) {
  for (int i = 0; i < count; ++i) QB_TRY(r.read_ue());
  return true;
}
bool skip_se(BitReader& r) { return r.read_se().has_value(); }

// Values are coded as differences from the previous one. Once next becomes 0 no more differences
// are in the stream, so the remaining rounds must read nothing.
bool skip_scaling_list(BitReader& r, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const auto delta = r.read_se();
      if (!delta) return false;
      // The second modulo keeps the result in 0 to 255 for large negative differences: 8 - 300 +
      // 256 is -36, which becomes 220.
      next = ((last + *delta + 256) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

// Aspect ratio, overscan, video signal type and chroma location: the same in both VUIs.
bool skip_vui_start(BitReader& r) {
  std::uint32_t flag = 0;
  QB_TRY(bit_into(r, flag));
  if (flag) {
    const auto idc = r.read_bits(8);
    QB_TRY(idc);
    // The value 255 means an explicit aspect ratio follows, as two 16-bit numbers.
    if (*idc == 255) QB_TRY(r.skip(32));
  }
  QB_TRY(bit_into(r, flag));
  if (flag) QB_TRY(r.read_bit());
  QB_TRY(bit_into(r, flag));
  if (flag) {
    const auto colour = r.read_bits(5);  // video_format, video_full_range_flag, colour_description_present_flag
    QB_TRY(colour);
    if (*colour & 1) QB_TRY(r.skip(24));
  }
  QB_TRY(bit_into(r, flag));
  if (flag) QB_TRY(skip_ue(r, 2));
  return true;
}

bool skip_h264_hrd(BitReader& r) {
  std::uint32_t cpb_cnt_minus1 = 0;
  QB_TRY(ue_into(r, cpb_cnt_minus1));
  QB_TRY(r.skip(8));
  // The count is stored minus one, hence the inclusive bound. A 64-bit counter can pass even the
  // largest 32-bit count, so the loop ends; bad counts stop earlier, when the data runs out.
  for (std::uint64_t i = 0; i <= cpb_cnt_minus1; ++i) {
    QB_TRY(skip_ue(r, 2));
    QB_TRY(r.read_bit());
  }
  return r.skip(20);
}

// Profiles whose parameter set carries the extra chroma, bit depth and scaling fields. A profile
// missing from the list would have those bits read as the fields after them.
bool is_high_profile(std::uint32_t profile_idc) {
  static constexpr std::uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kHigh), std::end(kHigh), profile_idc) != std::end(kHigh);
}

bool read_h264(BitReader& r, SpsInfo& info) {
  const auto profile_idc = r.read_bits(8);
  QB_TRY(profile_idc);
  QB_TRY(r.skip(16));
  QB_TRY(skip_ue(r));
  if (is_high_profile(*profile_idc)) {
    std::uint32_t chroma_format_idc = 0, flag = 0;
    QB_TRY(ue_into(r, chroma_format_idc));
    if (chroma_format_idc == 3) QB_TRY(r.read_bit());
    QB_TRY(skip_ue(r, 2));
    QB_TRY(r.read_bit());
    QB_TRY(bit_into(r, flag));
    if (flag) {
      // 4:4:4 chroma has 12 lists instead of 8. The first six are 4x4, with 16 values, and the
      // others 8x8, with 64.
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        std::uint32_t present = 0;
        QB_TRY(bit_into(r, present));
        if (present) QB_TRY(skip_scaling_list(r, i < 6 ? 16 : 64));
      }
    }
  }
  std::uint32_t poc_type = 0;
  QB_TRY(skip_ue(r));
  QB_TRY(ue_into(r, poc_type));
  // The braces matter: QB_TRY expands to a bare if, so without them the else would attach to the
  // macro's own test.
  if (poc_type == 0) {
    QB_TRY(skip_ue(r));
  } else if (poc_type == 1) {
    QB_TRY(r.read_bit());
    QB_TRY(skip_se(r));
    QB_TRY(skip_se(r));
    std::uint32_t cycle = 0;
    QB_TRY(ue_into(r, cycle));
    for (std::uint64_t i = 0; i < cycle; ++i) QB_TRY(skip_se(r));
  }
  QB_TRY(ue_into(r, info.max_ref_frames));
  QB_TRY(r.read_bit());
  QB_TRY(skip_ue(r, 2));
  std::uint32_t flag = 0;
  QB_TRY(bit_into(r, flag));
  if (!flag) QB_TRY(r.read_bit());
  QB_TRY(r.read_bit());
  QB_TRY(bit_into(r, flag));
  if (flag) QB_TRY(skip_ue(r, 4));
  QB_TRY(bit_into(r, flag));
  // Without a VUI the read still succeeds; bitstream_restriction and the VUI values keep their
  // defaults.
  if (!flag) return true;

  QB_TRY(skip_vui_start(r));
  QB_TRY(bit_into(r, flag));
  // Timing information: two 32-bit numbers and one flag.
  if (flag) QB_TRY(r.skip(65));
  std::uint32_t nal_hrd = 0, vcl_hrd = 0;
  QB_TRY(bit_into(r, nal_hrd));
  if (nal_hrd) QB_TRY(skip_h264_hrd(r));
  QB_TRY(bit_into(r, vcl_hrd));
  if (vcl_hrd) QB_TRY(skip_h264_hrd(r));
  // This flag is present once if either HRD block was, not once per block.
  if (nal_hrd || vcl_hrd) QB_TRY(r.read_bit());
  QB_TRY(r.read_bit());
  QB_TRY(bit_into(r, flag));
  info.bitstream_restriction = flag != 0;
  if (flag) {
    QB_TRY(r.read_bit());
    QB_TRY(skip_ue(r, 4));
    std::uint32_t reorder = 0, buffering = 0;
    QB_TRY(ue_into(r, reorder));
    QB_TRY(ue_into(r, buffering));
    info.vui_max_num_reorder_frames = reorder;
    info.vui_max_dec_frame_buffering = buffering;
  }
  return true;
}

// Failed means the data ran out. Early means reading stopped at a point where the later fields are
// absent or not followed, with the reordering values already stored.
enum class HevcRead { Failed, Early, Full };

HevcRead read_hevc(BitReader& r, SpsInfo& info) {
#define QB_HTRY(expr) \
  if (!(expr)) return HevcRead::Failed
  QB_HTRY(r.skip(4));
  const auto n = r.read_bits(3);
  QB_HTRY(n);
  // One flag, then the general profile (88 bits) and level (8 bits).
  QB_HTRY(r.skip(1 + 96));
  QB_HTRY(sps_detail::skip_hevc_sub_layers(r, *n));
  std::uint32_t chroma_format_idc = 0, flag = 0, log2_poc_minus4 = 0;
  QB_HTRY(skip_ue(r));
  QB_HTRY(ue_into(r, chroma_format_idc));
  if (chroma_format_idc == 3) QB_HTRY(r.read_bit());
  QB_HTRY(skip_ue(r, 2));
  QB_HTRY(bit_into(r, flag));
  if (flag) QB_HTRY(skip_ue(r, 4));
  QB_HTRY(skip_ue(r, 2));
  QB_HTRY(ue_into(r, log2_poc_minus4));
  QB_HTRY(bit_into(r, flag));
  // Without per-layer values the stream holds a single entry, so the loop starts at n and runs
  // once. Otherwise it runs from 0 to n and each round overwrites the last, leaving the values of
  // the highest sub-layer.
  for (std::uint32_t i = flag ? 0 : *n; i <= *n; ++i) {
    std::uint32_t dpb = 0, reorder = 0;
    QB_HTRY(ue_into(r, dpb));
    QB_HTRY(ue_into(r, reorder));
    QB_HTRY(skip_ue(r));
    info.sps_max_num_reorder = reorder;
    // The stream holds the buffer size minus one.
    info.max_ref_frames = dpb + 1;
  }
  QB_HTRY(skip_ue(r, 6));
  QB_HTRY(bit_into(r, flag));
  if (flag) {
    QB_HTRY(bit_into(r, flag));
    if (flag) return HevcRead::Early;  // scaling_list_data() is not read
  }
  QB_HTRY(r.skip(2));
  QB_HTRY(bit_into(r, flag));
  if (flag) {
    QB_HTRY(r.skip(8));
    QB_HTRY(skip_ue(r, 2));
    QB_HTRY(r.read_bit());
  }
  std::uint32_t num_sets = 0;
  QB_HTRY(ue_into(r, num_sets));
  // Sizes of the sets read so far. A predicted set has one entry more than the set before it, so
  // its length is unknown without this list.
  std::vector<std::uint64_t> num_delta_pocs;
  for (std::uint64_t i = 0; i < num_sets; ++i) {
    std::uint32_t predict = 0;
    // The first set has no predecessor and no prediction flag, which also keeps back() from being
    // called on an empty list.
    if (i > 0) QB_HTRY(bit_into(r, predict));
    if (predict) {
      QB_HTRY(r.read_bit());
      QB_HTRY(skip_ue(r));
      std::uint64_t count = 0;
      for (std::uint64_t j = 0; j <= num_delta_pocs.back(); ++j) {
        std::uint32_t used = 0, use_delta = 0;
        QB_HTRY(bit_into(r, used));
        // The second flag is sent just when the first is 0. An entry counts towards this set's
        // size if either is 1.
        if (!used) QB_HTRY(bit_into(r, use_delta));
        if (used || use_delta) ++count;
      }
      num_delta_pocs.push_back(count);
    } else {
      std::uint32_t negative = 0, positive = 0;
      QB_HTRY(ue_into(r, negative));
      QB_HTRY(ue_into(r, positive));
      const std::uint64_t total = std::uint64_t{negative} + positive;
      for (std::uint64_t k = 0; k < total; ++k) {
        QB_HTRY(skip_ue(r));
        QB_HTRY(r.read_bit());
      }
      num_delta_pocs.push_back(total);
    }
  }
  QB_HTRY(bit_into(r, flag));
  if (flag) {
    std::uint32_t count = 0;
    QB_HTRY(ue_into(r, count));
    // Each entry is a picture order value of log2_poc_minus4 + 4 bits plus one flag, so 4 in the
    // field means 9 bits per entry.
    for (std::uint64_t k = 0; k < count; ++k) QB_HTRY(r.skip(std::uint64_t{log2_poc_minus4} + 4 + 1));
  }
  QB_HTRY(r.skip(2));
  QB_HTRY(bit_into(r, flag));
  if (!flag) return HevcRead::Early;
  QB_HTRY(skip_vui_start(r));
  QB_HTRY(r.skip(3));
  QB_HTRY(bit_into(r, flag));
  if (flag) QB_HTRY(skip_ue(r, 4));
  QB_HTRY(bit_into(r, flag));
  if (flag) {
    QB_HTRY(r.skip(64));
    QB_HTRY(bit_into(r, flag));
    if (flag) QB_HTRY(skip_ue(r));
    QB_HTRY(bit_into(r, flag));
    if (flag) return HevcRead::Early;  // hrd_parameters() is not read
  }
  QB_HTRY(bit_into(r, flag));
  if (flag) {
    QB_HTRY(r.skip(2));
    std::uint32_t restricted = 0;
    QB_HTRY(bit_into(r, restricted));
    info.bitstream_restriction = true;
    info.restricted_ref_pic_lists = restricted != 0;
  }
  return HevcRead::Full;
#undef QB_HTRY
}

}  // namespace

namespace sps_detail {
bool skip_hevc_sub_layers(BitReader& r, std::uint32_t n) {
  std::uint32_t profile_present[8] = {}, level_present[8] = {};
  for (std::uint32_t i = 0; i < n; ++i) {
    QB_TRY(bit_into(r, profile_present[i]));
    QB_TRY(bit_into(r, level_present[i]));
  }
  // With at least one sub-layer, the flag pairs are padded to eight: for n = 2, 12 more bits
  // follow the 4 just read.
  if (n > 0) QB_TRY(r.skip(2 * (8 - n)));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (profile_present[i]) QB_TRY(r.skip(88));
    if (level_present[i]) QB_TRY(r.skip(8));
  }
  return true;
}
}  // namespace sps_detail

std::optional<SpsInfo> parse_h264_sps(std::span<const std::uint8_t> nal) {
  // The low five bits of the header byte are the NAL type, and 7 is a sequence parameter set. A
  // start code must already be removed.
  if (nal.empty() || (nal[0] & 0x1F) != 7) return std::nullopt;
  BitReader r(remove_emulation_prevention(nal.subspan(1)));
  SpsInfo info;
  if (!read_h264(r, info)) return std::nullopt;
  return info;
}

std::optional<SpsInfo> parse_hevc_sps(std::span<const std::uint8_t> nal) {
  // The type sits in the six bits under the top one: 0x42 is type 33, a sequence parameter set.
  // The header takes two bytes.
  if (nal.size() < 2 || (nal[0] & 0x7E) != 0x42) return std::nullopt;
  BitReader r(remove_emulation_prevention(nal.subspan(2)));
  // The fixed fields before the sub-layers take 4 + 3 + 1 + 96 = 104 bits.
  if (r.size_bits() < 104) return std::nullopt;
  SpsInfo info;
  switch (read_hevc(r, info)) {
    case HevcRead::Failed: return std::nullopt;
    case HevcRead::Early: {
      // A fresh object carries over just the two values from before the stopping point, so the VUI
      // fields keep their defaults.
      SpsInfo early;
      early.sps_max_num_reorder = info.sps_max_num_reorder;
      early.max_ref_frames = info.max_ref_frames;
      return early;
    }
    case HevcRead::Full: return info;
  }
  return std::nullopt;
}

std::optional<std::string> describe_sps_reordering(const std::optional<SpsInfo>& info) {
  if (!info) return std::nullopt;
  // The VUI value wins when present. HEVC has none there, so its text uses the number from the set
  // itself.
  const std::optional<std::uint32_t> reorder =
      info->vui_max_num_reorder_frames ? info->vui_max_num_reorder_frames : info->sps_max_num_reorder;
  const std::string reorder_text = reorder ? std::to_string(*reorder) : "sin decir";
  if (!info->bitstream_restriction) {
    return "SPS SIN restricción de reordenación en el VUI (reordenación " + reorder_text + ", referencias " +
           std::to_string(info->max_ref_frames) + ")";
  }
  if (reorder && *reorder == 0) {
    // With no buffer size in the VUI, the reference count is shown instead.
    const std::uint32_t buffer = info->vui_max_dec_frame_buffering.value_or(info->max_ref_frames);
    std::string lists;
    if (info->restricted_ref_pic_lists) lists = std::string(", listas restringidas ") + (*info->restricted_ref_pic_lists ? "sí" : "no");
    return "SPS con reordenación 0 y búfer " + std::to_string(buffer) + lists;
  }
  return "SPS con reordenación " + reorder_text + " (no 0)";
}

}  // namespace quorblend::encode
