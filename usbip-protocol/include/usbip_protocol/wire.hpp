#pragma once
// The USB/IP wire layer of the local server that exports the phone's pad (protocol version 0x0111,
// every integer big-endian): the device list and import requests and replies, the submit and unlink
// commands and their replies, the device record of the exported pad and the parse of the USB
// descriptor dump behind it. Nothing here keeps state or does I/O; usbip_protocol/stream_io.hpp reads
// the messages from a connection.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quorblend::usbip {

inline constexpr std::uint16_t kVersion = 0x0111;
inline constexpr std::uint16_t kOpReqDevlist = 0x8005, kOpRepDevlist = 0x0005;
inline constexpr std::uint16_t kOpReqImport = 0x8003, kOpRepImport = 0x0003;
inline constexpr std::uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
inline constexpr std::size_t kOpHeaderBytes = 8, kBusidFieldBytes = 32, kDeviceRecordBytes = 312;
inline constexpr std::size_t kImportReplyBytes = 320, kCommandHeaderBytes = 48;
inline constexpr std::string_view kExportedPath = "/sys/devices/platform/vhci_hcd.0/usb1/1-1";
inline constexpr std::string_view kExportedBusid = "1-1";
// The largest OUT transfer a submit may carry; a pad's transfers are far smaller. A larger one ends
// the relay before anything is allocated.
inline constexpr std::uint32_t kMaxOutTransferBytes = 64 * 1024;

struct WireError {
  enum class Kind { StringTooLong, Truncated, InvalidValue };
  Kind kind = Kind::Truncated;
  std::string_view field;  // StringTooLong, InvalidValue
  std::size_t max = 0;     // StringTooLong
  std::size_t len = 0;     // StringTooLong
  std::size_t expected = 0, got = 0;  // Truncated
  std::uint32_t value = 0;            // InvalidValue

  static WireError string_too_long(std::string_view field, std::size_t max, std::size_t len);
  static WireError truncated(std::size_t expected, std::size_t got);
  static WireError invalid_value(std::string_view field, std::uint32_t value);
  std::string text() const;   // the display form
  std::string debug() const;  // the variant and its fields
  bool operator==(const WireError&) const = default;
};

// Errors of the local USB/IP server as a whole.
struct BridgeError {
  std::variant<WireError, std::error_code> error;
  std::string io_text;  // the I/O error's own text (an Io error)
  std::string text() const;   // "formato USB/IP inválido: ..." or "error de E/S en el puente: ..."
  std::string debug() const;  // "Wire(...)" or "Io(...)"
};

struct UsbInterfaceClass {
  std::uint8_t class_code = 0, subclass = 0, protocol = 0;
  bool operator==(const UsbInterfaceClass&) const = default;
};

struct UsbDeviceSummary {
  std::vector<UsbInterfaceClass> interfaces;  // alternate setting 0 only, in dump order
  std::uint16_t id_vendor = 0, id_product = 0, bcd_device = 0;
  std::uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
  std::uint8_t num_configurations = 0, configuration_value = 0, num_interfaces = 0;
  bool operator==(const UsbDeviceSummary&) const = default;
};

struct ExportedDevice {
  std::string path{kExportedPath};
  std::string busid{kExportedBusid};
  std::uint32_t speed = 2;  // 1 low, 2 full, 3 high, 5 super, 6 super-plus
  std::uint32_t busnum = 1, devnum = 2;
  std::uint16_t id_vendor = 0, id_product = 0, bcd_device = 0;
  std::uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
  std::uint8_t configuration_value = 0, num_configurations = 0, num_interfaces = 0;
  bool operator==(const ExportedDevice&) const = default;
};

// The device descriptor followed by the configuration descriptor and all that belongs to it.
std::expected<UsbDeviceSummary, WireError> parse_usb_descriptors(std::span<const std::uint8_t> dump);
ExportedDevice build_exported_usb_device(const UsbDeviceSummary& summary, std::uint32_t speed);
std::vector<ExportedDevice> box_exported_device(const ExportedDevice& device);

std::expected<std::vector<std::uint8_t>, WireError> write_devlist_reply(std::span<const ExportedDevice> devices);
std::expected<std::vector<std::uint8_t>, WireError> write_import_reply(const ExportedDevice& device);
// The refusal of an import: 01 11 00 03 00 00 00 04.
std::vector<std::uint8_t> import_refusal();

// ---- Operation requests (the list/import phase) -------------------------------------------------

struct DevlistRequest {
  bool operator==(const DevlistRequest&) const = default;
};
struct ImportRequest {
  std::string busid;
  bool operator==(const ImportRequest&) const = default;
};
using OpRequest = std::variant<DevlistRequest, ImportRequest>;

// What the 8-byte header says is left to read: the busid field of an import, nothing for a list.
struct OpHeader {
  std::uint16_t version = 0, code = 0;
  std::uint32_t status = 0;
};
OpHeader parse_op_header(std::span<const std::uint8_t, kOpHeaderBytes> bytes);
// "código 0x%04x" for a code other than the two requests.
std::string unknown_op_code_text(std::uint16_t code);
// The request from its header and (for an import) its 32-byte busid field.
std::expected<OpRequest, WireError> decode_op_request(const OpHeader& header, std::span<const std::uint8_t> busid_field);

// ---- Commands (after an import) --------------------------------------------------------------------

struct SubmitCommand {
  std::uint32_t seqnum = 0, devid = 0, direction = 0, ep = 0;
  std::uint32_t transfer_flags = 0;
  std::uint32_t transfer_buffer_length = 0;  // a negative length on the wire counts as 0
  std::uint32_t start_frame = 0, number_of_packets = 0, interval = 0;
  std::array<std::uint8_t, 8> setup{};
  std::vector<std::uint8_t> out_data;  // direction 0 only
  bool operator==(const SubmitCommand&) const = default;
};
struct UnlinkCommand {
  std::uint32_t seqnum = 0;
  bool operator==(const UnlinkCommand&) const = default;
};
using Command = std::variant<SubmitCommand, UnlinkCommand>;

// The 48-byte header alone; a submit's OUT data is read after it (`out_bytes_to_read`).
std::expected<Command, WireError> decode_command_header(std::span<const std::uint8_t, kCommandHeaderBytes> bytes);
// How many OUT bytes follow a decoded submit; an error above kMaxOutTransferBytes.
std::expected<std::size_t, WireError> out_bytes_to_read(const SubmitCommand& submit);

std::array<std::uint8_t, kCommandHeaderBytes> ret_submit_header(std::uint32_t seqnum, std::int32_t status,
                                                               std::uint32_t actual_length);
std::array<std::uint8_t, kCommandHeaderBytes> ret_unlink(std::uint32_t seqnum);

// The text of a fixed 64-byte NUL-terminated field (the first 64 bytes of `field`), invalid UTF-8
// replaced by U+FFFD.
std::string read_fixed_str(std::span<const std::uint8_t> field);

}  // namespace quorblend::usbip
