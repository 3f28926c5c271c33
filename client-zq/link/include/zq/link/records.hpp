#pragma once
// Codecs of the records the phone link runtime exchanges: text records both ways (0x47 from the phone,
// 0x48 to it), the phone's input events (0x50), the LZ4-compressed pad record (tag 572) and device-name
// record (tag 757), and the cut of the phone's USB descriptor dump (tag 65911). Offsets count from the
// start of the record; all numbers are little-endian. Every decoder gives nothing for a bad record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zq/link/wire.hpp"

namespace quorblend::zq::link {

inline constexpr std::size_t kMaxTextRecordBytes = 512;
inline constexpr std::size_t kMaxClipboardBytes = 64000;
inline constexpr std::size_t kPadRecordLen = 572;
inline constexpr std::size_t kDeviceNameRecordLen = 757;

struct TextRecord {
  std::uint32_t target = 0;  // at 25, passed through
  std::string text;          // at 39, UTF-8, at most 512 bytes
  std::uint32_t aux = 0;     // at 33, passed through
  bool operator==(const TextRecord&) const = default;
};

// A 0x47 record from the phone; nothing when it is short, of another type, longer than 512 text bytes,
// overrunning the record, or not UTF-8.
std::optional<TextRecord> parse_text_record(std::span<const std::uint8_t> record);

// The 0x48 record for the phone. A text over 512 bytes is cut to the longest prefix that ends on a
// character boundary, so the phone always gets well-formed UTF-8.
Bytes build_text_record(std::string_view text, std::uint32_t aux, std::uint32_t target);

// The common 12-byte pad state of subtype 4.
struct PadState {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_x = 0;
  std::int16_t left_y = 0;
  std::int16_t right_x = 0;
  std::int16_t right_y = 0;
  bool operator==(const PadState&) const = default;
};

namespace input {
struct PointerMove { std::int16_t dx = 0; std::int16_t dy = 0; bool operator==(const PointerMove&) const = default; };
struct MouseButton { std::uint8_t button = 0; bool pressed = false; bool operator==(const MouseButton&) const = default; };
struct Wheel { std::int16_t vertical = 0; std::int16_t horizontal = 0; bool operator==(const Wheel&) const = default; };
struct Pad { std::uint8_t slot = 0; PadState state; bool operator==(const Pad&) const = default; };
struct Key { std::uint16_t virtual_key = 0; bool pressed = false; bool operator==(const Key&) const = default; };
struct PointerAbsolute { std::uint16_t x = 0; std::uint16_t y = 0; bool operator==(const PointerAbsolute&) const = default; };
struct Flag { bool value = false; bool operator==(const Flag&) const = default; };
// Subtype 8: handed to the running streaming host.
struct StreamRequest {
  std::uint32_t kbps = 0;
  std::uint16_t fps = 0;
  std::uint8_t repair_percent = 0;
  bool operator==(const StreamRequest&) const = default;
};
struct EncoderTuning {
  std::uint8_t preset = 0;
  std::uint8_t passes = 0;
  std::uint8_t adaptive_quantisation = 0;
  std::uint16_t vbv_percent = 0;
  std::uint8_t min_qp = 0;
  bool operator==(const EncoderTuning&) const = default;
};
struct ClipboardText { bool cut = false; std::string text; bool operator==(const ClipboardText&) const = default; };
struct ClipboardRequest { bool operator==(const ClipboardRequest&) const = default; };
}  // namespace input

using PhoneInput = std::variant<input::PointerMove, input::MouseButton, input::Wheel, input::Pad, input::Key,
                                input::PointerAbsolute, input::Flag, input::StreamRequest, input::EncoderTuning,
                                input::ClipboardText, input::ClipboardRequest>;

struct PhoneInputEvent {
  std::uint8_t subtype = 0;   // 1 to 11, the index of `input` plus one
  PhoneInput input;
  std::uint32_t value = 0;    // at 35, kept, not interpreted
  std::uint16_t input_seq = 0;  // at 39
  bool operator==(const PhoneInputEvent&) const = default;
};

// The minimum record length of each subtype (index 1 to 11; subtype 10 adds its text).
std::size_t min_input_record_length(std::uint8_t subtype);

std::optional<PhoneInputEvent> parse_input_record(std::span<const std::uint8_t> record);

struct PadRecord {
  std::uint16_t vendor_id = 0;      // at 33
  std::uint16_t product_id = 0;     // at 35
  std::string meta_text;            // at 37
  std::string pad_name;             // at 101
  std::uint32_t pad_handle = 0;     // at 165
  bool in_use = false;              // state at 169 is 3
  bool idle = false;                // state at 169 is 0
  std::array<std::uint8_t, 16> bytes_170{};
  std::uint32_t value_186 = 0;
  std::string text_190;
  std::uint32_t value_254 = 0;
  std::uint8_t byte_258 = 0;
  std::string text_259;
  std::string text_339;
  std::string text_467;
  bool operator==(const PadRecord&) const = default;
};

// Inflates the LZ4 block to exactly 572 bytes and reads it.
std::optional<PadRecord> decode_pad_record(std::span<const std::uint8_t> content);

struct DeviceNameRecord {
  std::string device_name;  // at 34, 128 bytes
  std::string second;       // at 162, 32 bytes
  std::string third;        // at 221, 512 bytes
  bool operator==(const DeviceNameRecord&) const = default;
};

// Inflates the LZ4 block to exactly 757 bytes and reads it.
std::optional<DeviceNameRecord> decode_device_name_record(std::span<const std::uint8_t> content);

// The phone's microphone packet (0x52): the head, the packet's sequence number (u32 at 33), flags at 39
// (bit 0 starts a microphone stream, bit 1 ends it), the Opus packet's length (u16 at 41, at most 1275)
// and the packet from 43 (mono, 48 kHz, at most 20 ms). Bytes 37, 38 and 40 are not read.
inline constexpr std::size_t kMaxOpusPacketBytes = 1275;

struct PhoneMicRecord {
  std::uint32_t sequence = 0;
  bool stream_start = false;
  bool stream_end = false;
  Bytes opus;
  bool operator==(const PhoneMicRecord&) const = default;
};

// Nothing when the record is short, of another type, or announces more than 1275 bytes or more than it
// holds.
std::optional<PhoneMicRecord> parse_phone_mic_record(std::span<const std::uint8_t> record);

// A text field: the bytes up to the first NUL (all of them without one), with U+FFFD for bad sequences.
std::string read_fixed_str(std::span<const std::uint8_t> field);

// The descriptor dump from offset 38 on: a device descriptor followed by a configuration descriptor is
// cut to 18 + the configuration's total length; anything else is copied whole.
Bytes trim_descriptor_blob(std::span<const std::uint8_t> descriptors);

// Error values of the runtime: "árbol de descriptores: <cause>" and "código 0x8001".
struct RecordError {
  std::string text;
};
RecordError descriptor_tree_error(std::string_view cause);
RecordError make_code_error(std::uint16_t code);

}  // namespace quorblend::zq::link
