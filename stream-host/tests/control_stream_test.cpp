/*
 * Checks the bytes of the control stream without a network or a session. Messages built by the
 * host are compared with fixed bytes, sealed packets with known AES-GCM vectors, and client
 * packets are opened and decoded from hex literals. A cipher object carries state from call to
 * call, namely the sending sequence and the window of sequences already received, so the order of
 * calls inside a test matters. Tests that need a clean window make a new cipher from the same
 * fixed key.
 */
#include <gtest/gtest.h>

#include "stream_host/transport/control_cipher.hpp"
#include "stream_host/session/control_messages.hpp"

namespace quorblend::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets a packet be written as a hex header followed by readable text. The left side is taken by
// value, so the original stays unchanged.
Bytes operator+(Bytes a, std::string_view text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

// Reads two digits per byte; an odd last digit is dropped, so "0a1" gives the single byte 0a.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The expected ciphertexts below hold for this key alone; changing it means computing them again.
ControlKey test_key() {
  ControlKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Vectors computed independently (Python's cryptography package over OpenSSL's AES-GCM) for the key
// 00 01 .. 0f.
TEST(ControlSealing, first_packets_match_independent_vectors) {
  auto cipher = make_control_cipher(test_key());
  const Bytes rumble = build_rumble_message(1, 0x1234, 0x5678);
  ASSERT_EQ(rumble.size(), 14u);
  // The 38 bytes are an 8-byte head, a 16-byte tag and 14 bytes of ciphertext. The head holds the
  // type, a little-endian length and the sequence; the length 0x22 = 34 counts what follows it: 4
  // + 16 + 14.
  const Bytes first = seal_control_message(cipher, rumble);
  EXPECT_EQ(first, hex("0100220000000000"
                       "3fc2493fd636a77ab15394248b31371f"
                       "f0dd40da4f38e822c98f91861cf7"));
  EXPECT_EQ(first.size(), 38u);
  // The same message again: the cipher has moved on to sequence 1, so the nonce, the tag and the
  // ciphertext all change.
  const Bytes second = seal_control_message(cipher, rumble);
  EXPECT_EQ(second, hex("0100220001000000"
                        "401bc4cf949cbbe166ace9c40a75d77f"
                        "2a320d70893e85d84b32bcc2b853"));
}

// Bytes 0 to 3 hold the sequence, low byte first, and byte 10 depends on the flag. Equal sequences
// with different flags thus give different nonces, which matters because AES-GCM must not use one
// nonce twice under the same key.
TEST(ControlSealing, nonce_layout) {
  EXPECT_EQ(control_nonce(0, true), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x43}));
  EXPECT_EQ(control_nonce(0x01020304, false),
            (std::array<std::uint8_t, 12>{4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0x43, 0x43}));
}

TEST(ControlOpening, client_vector_opens_and_tampering_fails) {
  auto cipher = make_control_cipher(test_key());
  const Bytes sealed = hex("0100180005000000" "9239d31a431b26e59de82e57510b0b49" "a1fe5c4c");
  auto opened = open_control_packet(&cipher, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (Bytes{0x00, 0x02, 0x00, 0x00}));
  // The first cipher has already taken sequence 5 and would refuse the genuine packet as a replay,
  // so the forgeries get a new one.
  auto fresh = make_control_cipher(test_key());
  // One flipped bit in each part: byte 4 is in the sequence, byte 9 in the tag and byte 25 in the
  // ciphertext.
  for (std::size_t flip : {std::size_t{4}, std::size_t{9}, std::size_t{25}}) {
    Bytes bad = sealed;
    bad[flip] ^= 0x01;
    auto r = open_control_packet(&fresh, bad);
    ASSERT_FALSE(r.has_value()) << flip;
    EXPECT_EQ(r.error(), OpenError::BadTag);
  }
  // A forged packet never moves the window: the genuine one still opens.
  EXPECT_TRUE(open_control_packet(&fresh, sealed).has_value());
  // A forged packet carrying a sequence already seen, or one far behind, is forged, not a replay.
  for (std::uint32_t sequence : {5u, 0u}) {
    Bytes forged = sealed;
    forged[4] = static_cast<std::uint8_t>(sequence);
    // Without this flip the packet with sequence 5 would be the genuine one again and count as a
    // replay.
    forged[12] ^= 0x01;
    EXPECT_EQ(open_control_packet(&fresh, forged).error(), OpenError::BadTag) << sequence;
  }
  // Moves the newest sequence to 79, which leaves 7 at 72 behind, outside the window. The forgery
  // below must still be reported as a bad tag, so the tag is judged before the window.
  for (std::uint32_t sequence = 6; sequence < 80; ++sequence) {
    ASSERT_TRUE(open_control_packet(&fresh, seal_as_client(fresh, sequence, Bytes{0x00, 0x02, 0x00, 0x00})));
  }
  Bytes old_forged = seal_as_client(fresh, 7, Bytes{0x00, 0x02, 0x00, 0x00});
  old_forged[26] ^= 0x01;
  EXPECT_EQ(open_control_packet(&fresh, old_forged).error(), OpenError::BadTag) << "64 behind and forged";
}

TEST(ControlOpening, replay_window_table) {
  struct Step {
    std::uint32_t sequence;
    bool accepted;
  };
  auto cipher = make_control_cipher(test_key());
  const Bytes msg = {0x00, 0x02, 0x00, 0x00};
  // first packet starts the window; jumps shift it; 63 behind is the oldest still open.
  const Step steps[] = {{100, true},  {100, false}, {99, true},   {99, false},  {37, true}, {36, false},
                        {200, true},  {137, true},  {136, false}, {150, true},  {150, false},
                        {1000, true}, {999, true},  {200, false}, {1063, true}, {999, false}, {1000, false}};
  // After 100, sequence 37 is 63 behind and opens, while 36 is 64 behind and does not. After 200
  // the edge moves to 137. At 1063, 1000 is still inside the window but was seen before, and 999
  // has fallen out. Every packet here is sealed correctly, so a refusal comes from the window
  // alone.
  for (const auto& s : steps) {
    const Bytes packet = seal_as_client(cipher, s.sequence, msg);
    auto r = open_control_packet(&cipher, packet);
    EXPECT_EQ(r.has_value(), s.accepted) << s.sequence;
    if (!s.accepted) {
      EXPECT_EQ(r.error(), OpenError::Replayed) << s.sequence;
    }
  }
}

TEST(ControlOpening, plain_and_short_packets_with_and_without_cipher) {
  const Bytes plain = {0x00, 0x02, 0x00, 0x00};
  // With no cipher at all, a plain packet passes through unchanged.
  EXPECT_TRUE(open_control_packet(nullptr, plain).has_value());
  auto cipher = make_control_cipher(test_key());
  cipher.require_encryption = false;
  EXPECT_TRUE(open_control_packet(&cipher, plain).has_value());
  cipher.require_encryption = true;
  EXPECT_EQ(open_control_packet(&cipher, plain).error(), OpenError::Malformed);
  // The head announces 0x10 = 16 bytes but only 4 follow. Allowing plain packets does not rescue
  // it, because its type marks it as sealed.
  const Bytes short_sealed = {0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0};
  cipher.require_encryption = false;
  EXPECT_EQ(open_control_packet(&cipher, short_sealed).error(), OpenError::Malformed);
  // One byte is too short to hold a type, so it counts as plain and is returned as it came.
  EXPECT_EQ(open_control_packet(&cipher, Bytes{0x01}).value(), Bytes{0x01});
}

TEST(HostMessages, golden_bytes) {
  // The header is little-endian but the code after it is big-endian: cd000001 is in reading order.
  EXPECT_EQ(build_termination_message(0xCD000001), hex("09010400cd000001"));
  EXPECT_EQ(build_rumble_message(2, 0x0102, 0xA0B0), hex("0b010a000000000002000201b0a0"));
  EXPECT_EQ(build_led_message(3, 0x10, 0x20, 0x30), hex("025505000300102030"));
  EXPECT_EQ(build_motion_message(1, 100, 2), hex("015505000100640002"));
  EXPECT_EQ(build_client_notice(ClientNoticeKind::TimeLeft, 900), hex("d20c050001840300" "00"));
  // The value field has 32 bits, so 2^32 is held at ffffffff and does not wrap to 0.
  EXPECT_EQ(build_client_notice(ClientNoticeKind::CommandFailed, std::uint64_t{1} << 32), hex("d20c050006ffffffff"));
  const Bytes hdr_off = build_hdr_message(HdrNotice{});
  // 31 bytes are the 4-byte header, one on/off byte and 13 values of 2 bytes. The length field
  // 0x1B = 27 leaves out the header.
  ASSERT_EQ(hdr_off.size(), 31u);
  EXPECT_EQ(Bytes(hdr_off.begin(), hdr_off.begin() + 5), (Bytes{0x0E, 0x01, 0x1B, 0x00, 0x00}));
  EXPECT_TRUE(std::all_of(hdr_off.begin() + 5, hdr_off.end(), [](std::uint8_t b) { return b == 0; }));
  HdrNotice on{true, {}};
  // Each value differs, so a shifted or swapped field shows. The last one, 0x010C, starts at byte
  // 5 + 24 = 29 with its low byte 0C.
  for (std::size_t i = 0; i < 13; ++i) on.values[i] = static_cast<std::uint16_t>(0x0100 + i);
  const Bytes hdr_on = build_hdr_message(on);
  EXPECT_EQ(hdr_on[4], 1);
  EXPECT_EQ(hdr_on[5], 0x00);
  EXPECT_EQ(hdr_on[6], 0x01);
  EXPECT_EQ(hdr_on[29], 0x0C);
}

// The reasons with a code of their own in the 0xCD range use it only when the client has the
// extension; otherwise they fall back to 0x80030023. PipelineFailed has the same code either way.
TEST(HostMessages, termination_code_table) {
  struct Case {
    SessionEndReason reason;
    bool extension;
    std::uint32_t code;
  };
  for (const Case c : {Case{SessionEndReason::ParentalWindowEnd, true, 0xCD000002},
                       Case{SessionEndReason::ParentalTime, true, 0xCD000001},
                       Case{SessionEndReason::ParentalWindowEnd, false, 0x80030023},
                       Case{SessionEndReason::ParentalTime, false, 0x80030023},
                       Case{SessionEndReason::PipelineFailed, false, 0x800E9403},
                       Case{SessionEndReason::PipelineFailed, true, 0x800E9403},
                       Case{SessionEndReason::ClientLeft, true, 0x80030023},
                       Case{SessionEndReason::Quit, false, 0x80030023},
                       Case{SessionEndReason::Replaced, true, 0x80030023},
                       Case{SessionEndReason::AppFailed, true, 0xCD000003},
                       Case{SessionEndReason::AppFailed, false, 0x80030023},
                       Case{SessionEndReason::AppExited, true, 0x80030023}}) {
    EXPECT_EQ(termination_code(c.reason, c.extension), c.code) << session_end_reason_name(c.reason);
  }
}

TEST(HostMessages, stream_report_arithmetic) {
  // Times are sent in units of 100 µs: the minimum 4100 becomes 41 (2900), and the mean 600000 /
  // 60 = 10000 becomes 100 (6400). The stage mean is 2000, sent as 20 (1400).
  StreamReportFigures f;
  f.frame_time_min_us = 4100;
  f.frame_time_max_us = 20000000;  // capped at 65535 after /100
  f.frame_time_sum_us = 600000;
  f.frame_time_samples = 60;
  f.stage_time_max_us = 3000;
  f.stage_time_sum_us = 120000;
  f.stage_time_samples = 60;
  f.longest_send_us = 900;
  f.sends = 7000;
  f.bytes_produced = 2'500'000;
  f.bytes_on_wire = 2'000'000;  // less than produced: 0
  f.encoder_bitrate_kbps = 20000;
  // Clamped down to 60, the 3c at byte 44 of the report.
  f.fec_percent = 80;
  // Too large for its 16-bit field, so it is sent as ffff.
  f.extra_packets = 70000;
  f.loop_events = 3;
  f.late_frames = 2;
  const Bytes m = build_stream_report(f);
  ASSERT_EQ(m.size(), 52u);
  const Bytes expected = hex(
      "d10c3000"
      "e803" "2900" "6400" "ffff" "1400" "1e00" "0900" "ffff"
      "3c000000" "3c000000" "581b0000" "a0252600" "00000000"
      "d007" "d007" "3c" "ff" "ffff" "0300" "0200");
  EXPECT_EQ(m, expected);
  const Bytes empty = build_stream_report(StreamReportFigures{});
  EXPECT_EQ(empty[6], 0);  // no samples: minimum 0, not the reset marker
  EXPECT_EQ(empty[44], 5);  // FEC clamped up to 5
}

TEST(ClientMessages, decode_table) {
  // kind is the position of the expected type in the message variant, so reordering the variant
  // changes this table.
  struct Case {
    Bytes packet;
    bool decodes;
    std::size_t kind;
  };
  // Two kinds of failure are kept apart. A packet whose header or length does not hold together
  // fails to decode, while a whole packet with an unknown type or contents that break a rule
  // decodes as kind 9. In the second row the inner big-endian length 4 matches the 4 bytes after
  // it; the third row claims 5 and becomes kind 9.
  const std::vector<Case> cases = {
      {hex("00020000"), true, 0},
      {hex("060208000000000401020304"), true, 1},
      {hex("060208000000000501020304"), true, 9},           // length field disagrees: seen, input dropped
      {hex("0602040000000000"), false, 0},                  // too short
      {hex("01030c00" "01000000" "00000000" "05000000"), true, 2},
      {hex("02030000"), true, 3},
      {hex("07030000"), true, 4},
      {hex("50030400" "2a000000"), true, 5},
      {hex("d30c1000") + std::string_view("0123456789abcdef"), true, 6},
      {hex("d30c1000") + std::string_view("0123456789ABCDEF"), true, 9},  // breaks its rule: unknown
      {hex("d30c0f00") + std::string_view("0123456789abcde"), true, 9},
      {hex("d40c0600") + std::string_view("reboot"), true, 7},
      {hex("d40c0600") + std::string_view("re boo"), true, 9},
      {hex("d40c0300") + std::string_view("Abc"), true, 9},
      {hex("d40c2100") + std::string_view("abcdefghijklmnopqrstuvwxyz0123456"), true, 9},
      {hex("d40c0000"), true, 9},
      {hex("02551000" "00000001" "000000000000" "0002" "0000" "0003"), true, 8},
      {hex("99990000"), true, 9},
      {hex("0002"), false, 0},
      {hex("00020500" "0102"), false, 0},                   // payload runs past the packet
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto m = decode_client_message(cases[i].packet);
    // Rows that must not decode stop being checked here, so their kind of 0 is only a filler.
    ASSERT_EQ(m.has_value(), cases[i].decodes) << i;
    if (m) {
      EXPECT_EQ(m->index(), cases[i].kind) << i;
    }
  }
  // Picks the 02551000 row by its position; a row added above it means changing this index. Its
  // fields are big-endian, unlike the packet header.
  auto led = decode_client_message(cases[16].packet);
  const auto& c = std::get<client_message::Controller5502>(*led);
  EXPECT_EQ(c.first, 1u);
  EXPECT_EQ(c.second, 2u);
  EXPECT_EQ(c.third, 3u);
}

}  // namespace
}  // namespace quorblend::host
