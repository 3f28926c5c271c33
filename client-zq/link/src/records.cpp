/*
 * Converts link records between raw bytes and structs: text, input events and microphone audio
 * from the phone, text going to it, and LZ4-packed pad and device-name records. The parsers for
 * phone records check length and type byte, read little-endian fields at fixed offsets, and test
 * an embedded length against both its cap and the bytes present. The packed records are first
 * inflated to an exact size, which is what makes their fixed offsets valid. A record that does not
 * fit gives an empty optional, and no state is kept between calls.
 */
#include "zq/link/records.hpp"

#include <algorithm>
#include <cstdio>

#include <lz4.h>

#include "zq/link/frames.hpp"

namespace quorblend::zq::link {
namespace {

constexpr std::uint8_t kTextFromPhone = static_cast<std::uint8_t>(LinkRecordType::TextFromPhone);
constexpr std::uint8_t kTextToPhone = static_cast<std::uint8_t>(LinkRecordType::TextToPhone);
constexpr std::uint8_t kInputEvent = static_cast<std::uint8_t>(LinkRecordType::InputEvent);
// The text follows directly after its 16-bit length at offset 37.
constexpr std::size_t kTextHeadLen = 39;

// Indexed by subtype, with slot 0 as filler. Each entry covers the furthest fixed byte its case in
// parse_input_record reads: subtype 4 reads two bytes at 52, hence 54. A case that reads further
// needs a larger entry here.
constexpr std::size_t kMinInputLength[12] = {0, 45, 43, 45, 54, 45, 45, 42, 49, 47, 45, 41};

// Inflates one LZ4 block into exactly `size` bytes; a malformed block, one that would overflow, or one
// that comes out shorter gives nothing.
std::optional<Bytes> inflate_exact(std::span<const std::uint8_t> content, std::size_t size) {
  // Needed before the casts to int, which LZ4 takes for its sizes.
  if (content.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
  Bytes out(size, 0);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(content.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(content.size()), static_cast<int>(out.size()));
  if (n < 0 || static_cast<std::size_t>(n) != size) return std::nullopt;
  return out;
}

// Does no bounds check; callers use offsets inside a record whose size inflate_exact has already
// fixed.
std::string field(std::span<const std::uint8_t> record, std::size_t at, std::size_t width) {
  return read_fixed_str(record.subspan(at, width));
}

}  // namespace

std::optional<TextRecord> parse_text_record(std::span<const std::uint8_t> record) {
  if (record.size() < kTextHeadLen || record[0] != kTextFromPhone) return std::nullopt;
  const std::size_t n = load_le<std::uint16_t>(record, 37);
  // A declared length of 2 needs 39 + 2 = 41 bytes. Bytes beyond the declared text are accepted
  // and ignored.
  if (n > kMaxTextRecordBytes || kTextHeadLen + n > record.size()) return std::nullopt;
  const auto text = record.subspan(kTextHeadLen, n);
  if (!is_valid_utf8(text)) return std::nullopt;
  return TextRecord{load_le<std::uint32_t>(record, 25), std::string(as_text(text)), load_le<std::uint32_t>(record, 33)};
}

Bytes build_text_record(std::string_view text, std::uint32_t aux, std::uint32_t target) {
  // Text over the limit is shortened at a character boundary, so the record may carry slightly
  // less than the cap but no split character.
  const std::size_t n = utf8_prefix_length(text, kMaxTextRecordBytes);
  Bytes record(kTextHeadLen + n, 0);
  record[0] = kTextToPhone;
  store_le<std::uint32_t>(record, 25, target);
  // Counts what follows this field: four bytes of aux, two of text length, then the text. For "hi"
  // that is 2 + 6 = 8.
  store_le<std::uint32_t>(record, 29, static_cast<std::uint32_t>(n + 6));
  store_le<std::uint32_t>(record, 33, aux);
  store_le<std::uint16_t>(record, 37, static_cast<std::uint16_t>(n));
  std::copy_n(text.begin(), n, record.begin() + kTextHeadLen);
  return record;
}

// Returns 0 for a subtype outside 1 to 11, so 0 means unknown rather than that any length will do.
std::size_t min_input_record_length(std::uint8_t subtype) {
  return subtype >= 1 && subtype <= 11 ? kMinInputLength[subtype] : 0;
}

std::optional<PhoneInputEvent> parse_input_record(std::span<const std::uint8_t> r) {
  if (r.size() < 41 || r[0] != kInputEvent) return std::nullopt;
  const std::uint8_t subtype = r[33];
  // The range test must precede the table lookup, which has no entry beyond 11.
  if (subtype < 1 || subtype > 11 || r.size() < kMinInputLength[subtype]) return std::nullopt;
  PhoneInputEvent event;
  event.subtype = subtype;
  event.value = load_le<std::uint32_t>(r, 35);
  event.input_seq = load_le<std::uint16_t>(r, 39);
  switch (subtype) {
    case 1: event.input = input::PointerMove{load_i16_le(r, 41), load_i16_le(r, 43)}; break;
    case 2: event.input = input::MouseButton{r[41], r[42] != 0}; break;
    case 3: event.input = input::Wheel{load_i16_le(r, 41), load_i16_le(r, 43)}; break;
    case 4: {
      PadState state{load_le<std::uint16_t>(r, 42), r[44],           r[45],           load_i16_le(r, 46),
                     load_i16_le(r, 48),            load_i16_le(r, 50), load_i16_le(r, 52)};
      event.input = input::Pad{r[41], state};
      break;
    }
    case 5: event.input = input::Key{load_le<std::uint16_t>(r, 41), r[43] != 0}; break;
    case 6: event.input = input::PointerAbsolute{load_le<std::uint16_t>(r, 41), load_le<std::uint16_t>(r, 43)}; break;
    case 7: event.input = input::Flag{r[41] != 0}; break;
    case 8: event.input = input::StreamRequest{load_le<std::uint32_t>(r, 41), load_le<std::uint16_t>(r, 45), r[48]}; break;
    case 9: event.input = input::EncoderTuning{r[41], r[42], r[43], load_le<std::uint16_t>(r, 44), r[46]}; break;
    case 10: {
      const std::size_t n = load_le<std::uint16_t>(r, 43);
      // The table covers only the 45 fixed bytes, so the variable text is checked here: 10 bytes
      // of it need a record of 55.
      if (n > kMaxClipboardBytes || r.size() < 45 + n) return std::nullopt;
      const auto text = r.subspan(45, n);
      if (!is_valid_utf8(text)) return std::nullopt;
      event.input = input::ClipboardText{(r[41] & 1) != 0, std::string(as_text(text))};
      break;
    }
    // Only subtype 11 gets here, because the range check above has turned away the rest.
    default: event.input = input::ClipboardRequest{}; break;
  }
  return event;
}

std::optional<PhoneMicRecord> parse_phone_mic_record(std::span<const std::uint8_t> r) {
  constexpr std::size_t kPacketAt = 43;
  if (r.size() < kPacketAt || r[0] != static_cast<std::uint8_t>(LinkRecordType::MicAudio)) return std::nullopt;
  const std::size_t n = load_le<std::uint16_t>(r, 41);
  // The packet starts at 43, so one of 60 bytes needs a record of at least 103. A length of 0 is
  // accepted and gives an empty packet.
  if (n > kMaxOpusPacketBytes || kPacketAt + n > r.size()) return std::nullopt;
  PhoneMicRecord mic;
  mic.sequence = load_le<std::uint32_t>(r, 33);
  mic.stream_start = (r[39] & 0x01) != 0;
  mic.stream_end = (r[39] & 0x02) != 0;
  mic.opus.assign(r.begin() + kPacketAt, r.begin() + static_cast<std::ptrdiff_t>(kPacketAt + n));
  return mic;
}

// A field with no zero byte is taken at its full width, and bad UTF-8 goes through a lossy
// conversion instead of failing the record.
std::string read_fixed_str(std::span<const std::uint8_t> text_field) {
  const auto nul = std::find(text_field.begin(), text_field.end(), std::uint8_t{0});
  return utf8_lossy(text_field.first(static_cast<std::size_t>(nul - text_field.begin())));
}

// The last field ends at 467 + 64 = 531, so kPadRecordLen must not be smaller than that.
std::optional<PadRecord> decode_pad_record(std::span<const std::uint8_t> content) {
  auto inflated = inflate_exact(content, kPadRecordLen);
  if (!inflated) return std::nullopt;
  const std::span<const std::uint8_t> r(*inflated);
  PadRecord pad;
  pad.vendor_id = load_le<std::uint16_t>(r, 33);
  pad.product_id = load_le<std::uint16_t>(r, 35);
  pad.meta_text = field(r, 37, 64);
  pad.pad_name = field(r, 101, 64);
  pad.pad_handle = load_le<std::uint32_t>(r, 165);
  // Byte 169 feeds both flags: 3 means in use, 0 means idle, and another value leaves both false.
  pad.in_use = r[169] == 3;
  pad.idle = r[169] == 0;
  std::copy_n(r.begin() + 170, 16, pad.bytes_170.begin());
  pad.value_186 = load_le<std::uint32_t>(r, 186);
  pad.text_190 = field(r, 190, 64);
  pad.value_254 = load_le<std::uint32_t>(r, 254);
  pad.byte_258 = r[258];
  pad.text_259 = field(r, 259, 64);
  pad.text_339 = field(r, 339, 64);
  pad.text_467 = field(r, 467, 64);
  return pad;
}

std::optional<DeviceNameRecord> decode_device_name_record(std::span<const std::uint8_t> content) {
  auto inflated = inflate_exact(content, kDeviceNameRecordLen);
  if (!inflated) return std::nullopt;
  const std::span<const std::uint8_t> r(*inflated);
  return DeviceNameRecord{field(r, 34, 128), field(r, 162, 32), field(r, 221, 512)};
}

// Recognises an 18-byte USB device descriptor followed by a configuration descriptor, whose total
// length sits at bytes 20 and 21. A total of 32 keeps 18 + 32 = 50 bytes; a total past the end
// keeps what is there. Other input is copied whole.
Bytes trim_descriptor_blob(std::span<const std::uint8_t> d) {
  if (d.size() > 21 && d[1] == 1 && d[19] == 2) {
    const std::size_t total = load_le<std::uint16_t>(d, 20);
    return Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min(18 + total, d.size())));
  }
  return Bytes(d.begin(), d.end());
}

RecordError descriptor_tree_error(std::string_view cause) {
  return RecordError{"árbol de descriptores: " + std::string(cause)};
}

RecordError make_code_error(std::uint16_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", code);
  return RecordError{std::string("código ") + buf};
}

}  // namespace quorblend::zq::link
