// Record codecs: text records both ways, every input subtype at its minimum length and one byte
// shorter, LZ4 records (blocks made here with liblz4's compressor; the interop tests add blocks from an
// independent encoder), the descriptor cut and the two error helpers.
#include <gtest/gtest.h>

#include <lz4.h>

#include "link_test_support.hpp"
#include "zq/link/records.hpp"

namespace {

using namespace quorblend::zq::link;
using linktest::hex_of;

// The declared length is separate from the real one, so a record can lie about its text: ("abc",
// 4) makes 42 bytes that claim 43. The type is at 0, two 32-bit values at 25 and 33, the length at
// 37 and the text from 39; extra adds zero bytes behind it.
Bytes text_record(std::string_view text, std::size_t declared, std::size_t extra = 0) {
  Bytes r(39 + text.size() + extra, 0);
  r[0] = 0x47;
  store_le<std::uint32_t>(r, 25, 0xAABBCCDD);
  store_le<std::uint32_t>(r, 33, 0x11223344);
  store_le<std::uint16_t>(r, 37, static_cast<std::uint16_t>(declared));
  std::copy(text.begin(), text.end(), r.begin() + 39);
  return r;
}

TEST(TextRecordTest, parse_limits) {
  auto empty = parse_text_record(text_record("", 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (TextRecord{0xAABBCCDD, "", 0x11223344}));
  // The length counts bytes, not characters: the ñ takes two, so these 8 characters declare 9. The
  // 5 bytes after the text are ignored.
  auto accented = parse_text_record(text_record("clip=año", 9, 5));
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->text, "clip=año");

  const std::string big(513, 'x');
  EXPECT_TRUE(parse_text_record(text_record(big.substr(0, 512), 512)));
  EXPECT_FALSE(parse_text_record(text_record(big, 513)));          // 513 even with room for it
  EXPECT_FALSE(parse_text_record(text_record("abc", 4)));          // overruns the record
  // 0xC3 opens a two-byte character that never ends. The declared 2 bytes do fit, so it is the
  // UTF-8 check that refuses.
  EXPECT_FALSE(parse_text_record(text_record("a\xC3", 2)));        // not UTF-8
  Bytes short_record = text_record("", 0);
  short_record.pop_back();
  EXPECT_FALSE(parse_text_record(short_record));
  Bytes wrong_type = text_record("a", 1);
  wrong_type[0] = 0x48;
  EXPECT_FALSE(parse_text_record(wrong_type));
}

TEST(TextRecordTest, build_cuts_long_texts_on_a_character_boundary) {
  const Bytes r = build_text_record(std::string(600, 'a'), 3, 9);
  // 600 bytes are cut to 512, and the 39 before the text make 551. The 518 at offset 29 equals the
  // bytes from offset 33 to the end, 551 - 33.
  EXPECT_EQ(r.size(), 551u);
  EXPECT_EQ(r[0], 0x48);
  EXPECT_EQ(load_le<std::uint32_t>(r, 25), 9u);
  EXPECT_EQ(load_le<std::uint32_t>(r, 29), 518u);
  EXPECT_EQ(load_le<std::uint32_t>(r, 33), 3u);
  EXPECT_EQ(load_le<std::uint16_t>(r, 37), 512u);

  // 511 ASCII bytes then "ñ" (2 bytes) would be cut inside the character at byte 512.
  const std::string text = std::string(511, 'a') + "ñ" + "b";
  // The text has 514 bytes and the ñ occupies bytes 511 and 512, counted from 0. A cut at 512
  // would keep half of it, so the cut moves back to 511. In the next case the ñ ends exactly at
  // 512 and stays whole.
  const Bytes cut = build_text_record(text, 0, 0);
  EXPECT_EQ(load_le<std::uint16_t>(cut, 37), 511u);
  EXPECT_EQ(cut.size(), 39u + 511u);
  EXPECT_TRUE(is_valid_utf8(std::span(cut).subspan(39)));
  const Bytes exact = build_text_record(std::string(510, 'a') + "ñ", 0, 0);
  EXPECT_EQ(load_le<std::uint16_t>(exact, 37), 512u);
}

// Every byte from 41 on holds its own offset (modulo 256), so a field read from the wrong place
// gives a telling value. The length guards let a test ask for records too short for the common
// fields; length must be at least 1.
Bytes input_record(std::uint8_t subtype, std::size_t length) {
  Bytes r(length, 0);
  r[0] = 0x50;
  if (length > 33) r[33] = subtype;
  if (length >= 41) {
    store_le<std::uint32_t>(r, 35, 0xDEADBEEF);
    store_le<std::uint16_t>(r, 39, 4242);
  }
  for (std::size_t i = 41; i < length; ++i) r[i] = static_cast<std::uint8_t>(i);
  return r;
}

TEST(InputRecordTest, every_subtype_at_its_minimum_and_one_byte_shorter) {
  // Indexed by subtype; entry 0 is a filler because subtypes start at 1.
  const std::size_t minimum[] = {0, 45, 43, 45, 54, 45, 45, 42, 49, 47, 45, 41};
  for (std::uint8_t subtype = 1; subtype <= 11; ++subtype) {
    SCOPED_TRACE(int(subtype));
    EXPECT_EQ(min_input_record_length(subtype), minimum[subtype]);
    Bytes r = input_record(subtype, minimum[subtype]);
    // The clipboard text length sits at 43. The filler bytes 43 and 44 would declare 0x2C2B, or
    // 11307 bytes, and the record would be refused as overrunning.
    if (subtype == 10) store_le<std::uint16_t>(r, 43, 0);
    auto event = parse_input_record(r);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->subtype, subtype);
    // The variant's alternatives stand in subtype order, subtype 1 at index 0. Reordering them
    // breaks this.
    EXPECT_EQ(event->input.index() + 1, subtype);
    EXPECT_EQ(event->value, 0xDEADBEEFu);
    EXPECT_EQ(event->input_seq, 4242u);
    r.pop_back();
    EXPECT_FALSE(parse_input_record(r));
  }
  // 60 bytes exceed the largest minimum, 54, so it is the subtype that gets these refused.
  EXPECT_FALSE(parse_input_record(input_record(0, 60)));
  EXPECT_FALSE(parse_input_record(input_record(12, 60)));
  Bytes wrong = input_record(1, 45);
  wrong[0] = 0x51;
  EXPECT_FALSE(parse_input_record(wrong));
}

TEST(InputRecordTest, field_layouts) {
  Bytes pad = input_record(4, 54);
  pad[41] = 2;
  store_le<std::uint16_t>(pad, 42, 0x1001);
  pad[44] = 200;
  pad[45] = 10;
  // Negative values are stored as their two's complement bits, -32768 as 0x8000. The two extremes
  // show that the parser reads these fields as signed.
  store_le<std::uint16_t>(pad, 46, static_cast<std::uint16_t>(-32768));
  store_le<std::uint16_t>(pad, 48, 32767);
  store_le<std::uint16_t>(pad, 50, static_cast<std::uint16_t>(-1));
  store_le<std::uint16_t>(pad, 52, 5);
  auto p = parse_input_record(pad);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<input::Pad>(p->input), (input::Pad{2, PadState{0x1001, 200, 10, -32768, 32767, -1, 5}}));

  Bytes move = input_record(1, 45);
  store_le<std::uint16_t>(move, 41, static_cast<std::uint16_t>(-3));
  store_le<std::uint16_t>(move, 43, 7);
  EXPECT_EQ(std::get<input::PointerMove>(parse_input_record(move)->input), (input::PointerMove{-3, 7}));

  Bytes stream = input_record(8, 49);
  store_le<std::uint32_t>(stream, 41, 20000);
  store_le<std::uint16_t>(stream, 45, 60);
  // Byte 47 keeps its filler and appears in no expected field: the last value comes from 48, not
  // from right behind the 60.
  stream[48] = 15;
  EXPECT_EQ(std::get<input::StreamRequest>(parse_input_record(stream)->input), (input::StreamRequest{20000, 60, 15}));

  Bytes tuning = input_record(9, 47);
  // Only the 16-bit field at 44 is set. The expected 41, 42, 43 and 46 are the filler bytes at
  // those offsets.
  store_le<std::uint16_t>(tuning, 44, 150);
  EXPECT_EQ(std::get<input::EncoderTuning>(parse_input_record(tuning)->input), (input::EncoderTuning{41, 42, 43, 150, 46}));

  Bytes key = input_record(5, 45);
  store_le<std::uint16_t>(key, 41, 0x5A);
  key[43] = 0;
  EXPECT_EQ(std::get<input::Key>(parse_input_record(key)->input), (input::Key{0x5A, false}));
}

TEST(InputRecordTest, clipboard_text_limits) {
  // n is the declared text length and length the size of the whole record, so the two can
  // disagree. The fill byte decides whether the text is valid UTF-8.
  auto clip = [](std::size_t n, std::size_t length, std::uint8_t fill = 'x') {
    Bytes r = input_record(10, length);
    r[41] = 0x03;
    store_le<std::uint16_t>(r, 43, static_cast<std::uint16_t>(n));
    std::fill(r.begin() + 45, r.end(), fill);
    return r;
  };
  auto full = parse_input_record(clip(64000, 45 + 64000));
  ASSERT_TRUE(full);
  const auto& text = std::get<input::ClipboardText>(full->input);
  EXPECT_TRUE(text.cut);
  EXPECT_EQ(text.text.size(), 64000u);
  // 64001 still fits the 16-bit length field and the record really holds that many bytes, so the
  // refusal comes from the 64000 limit.
  EXPECT_FALSE(parse_input_record(clip(64001, 45 + 64001)));
  EXPECT_FALSE(parse_input_record(clip(10, 45 + 9)));
  EXPECT_FALSE(parse_input_record(clip(2, 47, 0xFF)));
}

// Makes a raw LZ4 block, which does not store its unpacked size. LZ4_compressBound gives the worst
// case, so the output always has room; the result is then cut to the n bytes written.
Bytes lz4_block(const Bytes& plain) {
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(plain.size()), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Writes no terminator: the NUL after a text comes from the zero-filled record, which must have
// room for the text.
void put_text(Bytes& r, std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), r.begin() + static_cast<std::ptrdiff_t>(at)); }

TEST(PadRecordTest, decodes_fields_and_refuses_other_sizes) {
  Bytes r(572, 0);
  store_le<std::uint16_t>(r, 33, 0x054C);
  store_le<std::uint16_t>(r, 35, 0x09CC);
  put_text(r, 37, "DualShock");
  std::fill(r.begin() + 101, r.begin() + 165, 'N');  // no NUL in its 64 bytes
  store_le<std::uint32_t>(r, 165, 77);
  r[169] = 0;
  r[175] = 0xEE;
  store_le<std::uint32_t>(r, 186, 1);
  // The literal is split because a hex escape takes every hex digit that follows, b included. The
  // lone 0xFF decodes to U+FFFD, the three bytes EF BF BD.
  put_text(r, 190, "a\xFF" "b");
  store_le<std::uint32_t>(r, 254, 2);
  r[258] = 9;
  put_text(r, 259, "t259");
  put_text(r, 339, "t339");
  put_text(r, 467, "t467");
  auto pad = decode_pad_record(lz4_block(r));
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->vendor_id, 0x054C);
  EXPECT_EQ(pad->product_id, 0x09CC);
  EXPECT_EQ(pad->meta_text, "DualShock");
  EXPECT_EQ(pad->pad_name, std::string(64, 'N'));
  EXPECT_EQ(pad->pad_handle, 77u);
  EXPECT_FALSE(pad->in_use);
  EXPECT_TRUE(pad->idle);
  // bytes_170 starts at offset 170, so the 0xEE at 175 is its element 5.
  EXPECT_EQ(pad->bytes_170[5], 0xEE);
  EXPECT_EQ(pad->text_190, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(pad->value_186, 1u);
  EXPECT_EQ(pad->value_254, 2u);
  EXPECT_EQ(pad->byte_258, 9);
  EXPECT_EQ(pad->text_259, "t259");
  EXPECT_EQ(pad->text_339, "t339");
  EXPECT_EQ(pad->text_467, "t467");

  EXPECT_FALSE(decode_pad_record(lz4_block(Bytes(571, 0))));
  EXPECT_FALSE(decode_pad_record(lz4_block(Bytes(573, 0))));
  // The first two bytes announce 15 literal bytes and only one follows, so this is no valid LZ4
  // block.
  EXPECT_FALSE(decode_pad_record(Bytes{0xFF, 0x00, 0x01}));
  EXPECT_FALSE(decode_pad_record({}));
}

TEST(DeviceNameRecordTest, decodes_the_three_texts) {
  Bytes r(757, 0);
  // Fills all 128 bytes up to 162, where the second text begins. With no NUL between them, a
  // reader that ignored the field's end would run into "segundo".
  std::fill(r.begin() + 34, r.begin() + 162, 'D');
  put_text(r, 162, "segundo");
  put_text(r, 221, "tercero");
  auto name = decode_device_name_record(lz4_block(r));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->device_name, std::string(128, 'D'));
  EXPECT_EQ(name->second, "segundo");
  EXPECT_EQ(name->third, "tercero");
  EXPECT_FALSE(decode_device_name_record(lz4_block(Bytes(756, 0))));
}

TEST(DescriptorBlobTest, cuts_after_the_configuration) {
  Bytes blob(18 + 34 + 10, 0xEE);
  blob[0] = 18;
  blob[1] = 1;
  blob[18] = 9;
  blob[19] = 2;
  store_le<std::uint16_t>(blob, 20, 34);
  // An 18-byte device descriptor and a configuration with a total length of 34 make 52; the 10
  // bytes behind them are dropped. A total of 1000 passes the end, so the blob keeps its full 62
  // bytes.
  EXPECT_EQ(trim_descriptor_blob(blob).size(), 52u);
  store_le<std::uint16_t>(blob, 20, 1000);
  EXPECT_EQ(trim_descriptor_blob(blob).size(), blob.size());
  blob[19] = 4;
  EXPECT_EQ(trim_descriptor_blob(blob), blob);
  EXPECT_TRUE(trim_descriptor_blob({}).empty());
  // 21 bytes end inside the total length field at 20 and 21, so there is nothing to cut by.
  const Bytes tiny(21, 0);
  EXPECT_EQ(trim_descriptor_blob(tiny), tiny);
}

TEST(PhoneMicRecordTest, layout_and_limits) {
  auto mic = [](std::size_t n, std::size_t extra = 0) {
    Bytes r(43 + n + extra, 0);
    r[0] = 0x52;
    store_le<std::uint32_t>(r, 33, 1234);
    r[37] = r[38] = r[40] = 0xFF;  // not read
    r[39] = 0x02;
    store_le<std::uint16_t>(r, 41, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) r[43 + i] = static_cast<std::uint8_t>(i);
    return r;
  };
  auto packet = parse_phone_mic_record(mic(3, 2));
  ASSERT_TRUE(packet);
  // The flag byte 0x02 has only bit 1 set and decodes as false, true. The 2 extra bytes stay out
  // of the data.
  EXPECT_EQ(*packet, (PhoneMicRecord{1234, false, true, {0, 1, 2}}));
  EXPECT_TRUE(parse_phone_mic_record(mic(0)));
  EXPECT_TRUE(parse_phone_mic_record(mic(1275)));
  EXPECT_FALSE(parse_phone_mic_record(mic(1276)));
  Bytes overrun = mic(10);
  overrun.pop_back();
  EXPECT_FALSE(parse_phone_mic_record(overrun));
  Bytes wrong = mic(1);
  wrong[0] = 0x53;
  EXPECT_FALSE(parse_phone_mic_record(wrong));
  // Every byte is the right type value, so only the size can refuse it: 42 is one short of the 43
  // before the data.
  EXPECT_FALSE(parse_phone_mic_record(Bytes(42, 0x52)));
}

TEST(RecordErrorsTest, texts) {
  EXPECT_EQ(make_code_error(0x8001).text, "código 0x8001");
  EXPECT_EQ(make_code_error(0x0a).text, "código 0x000a");
  EXPECT_EQ(descriptor_tree_error("se esperaban 18 bytes y llegaron 4").text,
            "árbol de descriptores: se esperaban 18 bytes y llegaron 4");
}

TEST(Utf8Test, lossy_decoding_replaces_maximal_subparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A truncated but valid start counts as one error: E2 82 gives a single replacement. A byte that
  // cannot continue the sequence ends it at once, so the surrogate ED A0 80 gives three, and F4 90
  // 80 80, beyond U+10FFFF, gives four.
  const Case cases[] = {
      {"abc", "abc"},       {"\xC3\xB1", "\xC3\xB1"}, {"\xE2\x82" "A", r + "A"}, {"\x80\x80", r + r},
      {"\xED\xA0\x80", r + r + r}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(as_bytes(c.in)), c.out) << hex_of(as_bytes(c.in));
}

}  // namespace
