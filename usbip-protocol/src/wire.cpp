/*
 * Turns USB/IP messages and raw USB descriptors into C++ values and back, without doing socket I/O
 * itself. Descriptor bytes are parsed into a summary, the summary is widened into an exported
 * device, and the reply writers serialise that device behind an op header. In the other direction
 * an op header is parsed first and then decoded together with the busid field; after an import
 * come fixed-size command headers, with a separate check for how much payload follows. The
 * functions share no state, and malformed input comes back as a WireError, which BridgeError
 * carries alongside I/O failures.
 */
#include "usbip_protocol/wire.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"
#include "usbip_protocol/stream_io.hpp"

namespace quorblend::usbip {
namespace {

using platform::get_be16;
using platform::get_be32;
using platform::get_le16;
using platform::put_be16;
using platform::put_be32;

void put_op_header(std::vector<std::uint8_t>& out, std::uint16_t code, std::uint32_t status) {
  // The span has to be taken after the resize, because growing the vector may move its storage.
  out.resize(out.size() + kOpHeaderBytes);
  std::span<std::uint8_t> s(out.data() + out.size() - kOpHeaderBytes, kOpHeaderBytes);
  put_be16(s, 0, kVersion);
  put_be16(s, 2, code);
  put_be32(s, 4, status);
}

// Guards put_record, which copies both texts without a bounds check. The comparison is >= so that
// a zero byte is left as terminator: a busid of 31 bytes passes, one of 32 is refused.
std::expected<void, WireError> check_texts(const ExportedDevice& d) {
  if (d.path.size() >= 256) return std::unexpected(WireError::string_too_long("path", 256, d.path.size()));
  if (d.busid.size() >= 32) return std::unexpected(WireError::string_too_long("busid", 32, d.busid.size()));
  return {};
}

void put_record(std::vector<std::uint8_t>& out, const ExportedDevice& d) {
  const std::size_t at = out.size();
  // The zero fill supplies the terminators and padding after the two texts. Path takes bytes 0 to
  // 255 and busid 256 to 287, so the numbers start at 288 and the last single byte, 311, ends the
  // record.
  out.resize(at + kDeviceRecordBytes, 0);
  std::span<std::uint8_t> r(out.data() + at, kDeviceRecordBytes);
  std::copy(d.path.begin(), d.path.end(), r.begin());
  std::copy(d.busid.begin(), d.busid.end(), r.begin() + 256);
  put_be32(r, 288, d.busnum);
  put_be32(r, 292, d.devnum);
  put_be32(r, 296, d.speed);
  put_be16(r, 300, d.id_vendor);
  put_be16(r, 302, d.id_product);
  put_be16(r, 304, d.bcd_device);
  r[306] = d.device_class;
  r[307] = d.device_subclass;
  r[308] = d.device_protocol;
  r[309] = d.configuration_value;
  r[310] = d.num_configurations;
  r[311] = d.num_interfaces;
}

}  // namespace

// These factories set just the members that belong to their kind; text() and debug() pick what to
// print by kind in the same way.
WireError WireError::string_too_long(std::string_view field, std::size_t max, std::size_t len) {
  WireError e;
  e.kind = Kind::StringTooLong;
  e.field = field;
  e.max = max;
  e.len = len;
  return e;
}
WireError WireError::truncated(std::size_t expected, std::size_t got) {
  WireError e;
  e.kind = Kind::Truncated;
  e.expected = expected;
  e.got = got;
  return e;
}
WireError WireError::invalid_value(std::string_view field, std::uint32_t value) {
  WireError e;
  e.kind = Kind::InvalidValue;
  e.field = field;
  e.value = value;
  return e;
}

std::string WireError::text() const {
  // Built by appending: GCC 12 warns falsely about chains of string concatenations here.
  std::string out;
  switch (kind) {
    case Kind::StringTooLong:
      out.append("`").append(field).append("` ocupa ").append(std::to_string(len));
      out.append(" bytes y el campo admite ").append(std::to_string(max)).append(" contando el terminador");
      break;
    case Kind::Truncated:
      out.append("se esperaban ").append(std::to_string(expected)).append(" bytes y llegaron ");
      out.append(std::to_string(got));
      break;
    case Kind::InvalidValue:
      out.append("valor ").append(std::to_string(value)).append(" no válido para `").append(field).append("`");
      break;
  }
  return out;
}

std::string WireError::debug() const {
  switch (kind) {
    case Kind::StringTooLong:
      return "StringTooLong { field: \"" + std::string(field) + "\", max: " + std::to_string(max) +
             ", len: " + std::to_string(len) + " }";
    case Kind::Truncated:
      return "Truncated { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) + " }";
    case Kind::InvalidValue:
      return "InvalidValue { field: \"" + std::string(field) + "\", value: " + std::to_string(value) + " }";
  }
  // Reached only if kind holds none of the three enumerators, since each case returns.
  return {};
}

std::string BridgeError::text() const {
  // A wire error words itself and gets a prefix. In the other case the message comes from io_text,
  // not from the error code.
  if (const auto* w = std::get_if<WireError>(&error)) return "formato USB/IP inválido: " + w->text();
  return "error de E/S en el puente: " + io_text;
}

std::string BridgeError::debug() const {
  if (const auto* w = std::get_if<WireError>(&error)) return "Wire(" + w->debug() + ")";
  return "Io(" + io_text + ")";
}

BridgeError io_error(std::error_code code, std::string text) { return BridgeError{code, std::move(text)}; }
// The code is the general io_error, so only the text tells an early end of stream from other I/O
// failures.
BridgeError early_eof() { return io_error(std::make_error_code(std::errc::io_error), "early eof"); }

// Expects the device descriptor at offset 0 and one configuration directly after it at offset 18.
// Further configurations are not read, even when num_configurations is above 1.
std::expected<UsbDeviceSummary, WireError> parse_usb_descriptors(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n < 18) return std::unexpected(WireError::truncated(18, n));
  // Byte 0 is the descriptor's length and byte 1 its type. A length above 18 is accepted, but the
  // configuration is still looked for at 18.
  if (d[0] < 18 || d[1] != 1) return std::unexpected(WireError::invalid_value("device", d[1]));
  UsbDeviceSummary s;
  s.id_vendor = get_le16(d, 8);
  s.id_product = get_le16(d, 10);
  s.bcd_device = get_le16(d, 12);
  s.device_class = d[4];
  s.device_subclass = d[5];
  s.device_protocol = d[6];
  s.num_configurations = d[17];
  if (n < 27) return std::unexpected(WireError::truncated(27, n));
  if (d[18] < 9 || d[19] != 2) return std::unexpected(WireError::invalid_value("configuration", d[19]));
  s.num_interfaces = d[22];
  s.configuration_value = d[23];
  // Bytes 20 and 21 give the total length of the configuration with everything nested in it,
  // counted from offset 18. A total of 41 gives end 59, so a 50-byte dump is reported as
  // truncated; bytes beyond end are ignored.
  const std::size_t end = std::size_t{get_le16(d, 20)} + 18;
  if (end > n) return std::unexpected(WireError::truncated(end, n));
  // The configuration descriptor may be longer than its 9 standard bytes: the walk starts after it.
  for (std::size_t at = 18 + d[18]; at < end;) {
    const std::size_t len = d[at];
    // A length of 0 would keep the walk on the same spot forever, and 2 is the least that holds
    // the length and type bytes read below. The second test keeps each descriptor inside end,
    // which is already known to lie within the dump.
    if (len < 2 || at + len > end) return std::unexpected(WireError::invalid_value("bLength", static_cast<std::uint32_t>(len)));
    // Type 4 is an interface descriptor, and the 9-byte minimum covers the reads up to at + 7.
    // Only alternate setting 0 is taken, so an interface with several settings is counted once and
    // the total can be compared with num_interfaces.
    if (len >= 9 && d[at + 1] == 4 && d[at + 3] == 0) s.interfaces.push_back({d[at + 5], d[at + 6], d[at + 7]});
    at += len;
  }
  if (s.interfaces.size() != s.num_interfaces) return std::unexpected(WireError::invalid_value("bNumInterfaces", s.num_interfaces));
  return s;
}

// Path, busid, busnum and devnum are not set here and keep the defaults of ExportedDevice.
ExportedDevice build_exported_usb_device(const UsbDeviceSummary& s, std::uint32_t speed) {
  ExportedDevice d;
  d.speed = speed;
  d.id_vendor = s.id_vendor;
  d.id_product = s.id_product;
  d.bcd_device = s.bcd_device;
  d.device_class = s.device_class;
  d.device_subclass = s.device_subclass;
  d.device_protocol = s.device_protocol;
  d.configuration_value = s.configuration_value;
  d.num_configurations = s.num_configurations;
  d.num_interfaces = s.num_interfaces;
  return d;
}

std::vector<ExportedDevice> box_exported_device(const ExportedDevice& device) { return {device}; }

std::expected<std::vector<std::uint8_t>, WireError> write_devlist_reply(std::span<const ExportedDevice> devices) {
  std::vector<std::uint8_t> out;
  put_op_header(out, kOpRepDevlist, 0);
  out.resize(out.size() + 4);
  // Writing at kOpHeaderBytes is right only because out began empty, which puts the count directly
  // after the header.
  put_be32(out, kOpHeaderBytes, static_cast<std::uint32_t>(devices.size()));
  for (const ExportedDevice& d : devices) {
    if (auto ok = check_texts(d); !ok) return std::unexpected(ok.error());
    put_record(out, d);
    // Each interface gets four bytes after the record, left at zero: the class triples from the
    // summary are not sent. With three interfaces one device gives 8 + 4 + 312 + 12 = 336 bytes.
    out.resize(out.size() + 4 * std::size_t{d.num_interfaces}, 0);
  }
  return out;
}

// Unlike the device list, this reply has no count and no interface entries, so it is 8 + 312 = 320
// bytes whatever num_interfaces says.
std::expected<std::vector<std::uint8_t>, WireError> write_import_reply(const ExportedDevice& d) {
  if (auto ok = check_texts(d); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out;
  out.reserve(kImportReplyBytes);
  put_op_header(out, kOpRepImport, 0);
  put_record(out, d);
  return out;
}

std::vector<std::uint8_t> import_refusal() {
  std::vector<std::uint8_t> out;
  // A nonzero status with no device record behind it: the refusal is the bare 8-byte header.
  put_op_header(out, kOpRepImport, 4);
  return out;
}

// Only splits the fields; the version is checked later, in decode_op_request.
OpHeader parse_op_header(std::span<const std::uint8_t, kOpHeaderBytes> b) {
  return OpHeader{get_be16(b, 0), get_be16(b, 2), get_be32(b, 4)};
}

std::string unknown_op_code_text(std::uint16_t code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "código 0x%04x", static_cast<unsigned>(code));
  return buf;
}

std::expected<OpRequest, WireError> decode_op_request(const OpHeader& h, std::span<const std::uint8_t> busid_field) {
  if (h.version != kVersion) return std::unexpected(WireError::invalid_value("version", h.version));
  // Any code other than the list request is decoded as an import from here on, so unknown codes
  // must be turned away before this call.
  if (h.code == kOpReqDevlist) return DevlistRequest{};
  const std::size_t len = std::min<std::size_t>(busid_field.size(), kBusidFieldBytes);
  const auto field = busid_field.first(len);
  // The busid ends at the first zero byte, or at the field's end if there is none. Invalid UTF-8
  // is replaced rather than refused, so this step yields no error.
  const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
  const std::string_view raw(reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(nul - field.begin()));
  return ImportRequest{platform::utf8_lossy(raw, platform::Utf8Replacement::kMaximalSubpart)};
}

std::expected<Command, WireError> decode_command_header(std::span<const std::uint8_t, kCommandHeaderBytes> b) {
  const std::uint32_t command = get_be32(b, 0);
  // Keeps the unlink command's own sequence number, which ret_unlink echoes, and not the number of
  // the request to be cancelled.
  if (command == kCmdUnlink) return UnlinkCommand{get_be32(b, 4)};
  if (command != kCmdSubmit) return std::unexpected(WireError::invalid_value("command", command));
  SubmitCommand s;
  s.seqnum = get_be32(b, 4);
  s.devid = get_be32(b, 8);
  s.direction = get_be32(b, 12);
  if (s.direction > 1) return std::unexpected(WireError::invalid_value("direction", s.direction));
  s.ep = get_be32(b, 16);
  s.transfer_flags = get_be32(b, 20);
  const auto length = static_cast<std::int32_t>(get_be32(b, 24));
  // The length is signed on the wire, and a negative one counts as zero: 0xFFFFFFF0 is -16 and
  // becomes 0. Without the clamp it would turn into a huge unsigned length.
  s.transfer_buffer_length = length < 0 ? 0 : static_cast<std::uint32_t>(length);
  s.start_frame = get_be32(b, 28);
  s.number_of_packets = get_be32(b, 32);
  s.interval = get_be32(b, 36);
  std::copy(b.begin() + 40, b.begin() + 48, s.setup.begin());
  return s;
}

// Tells how many payload bytes follow a submit header. For direction 1 it is zero whatever length
// is asked for, so the cap limits OUT transfers only; a length equal to the cap still passes.
std::expected<std::size_t, WireError> out_bytes_to_read(const SubmitCommand& s) {
  if (s.direction != 0) return 0;
  if (s.transfer_buffer_length > kMaxOutTransferBytes) {
    return std::unexpected(WireError::invalid_value("transfer_buffer_length", s.transfer_buffer_length));
  }
  return s.transfer_buffer_length;
}

std::array<std::uint8_t, kCommandHeaderBytes> ret_submit_header(std::uint32_t seqnum, std::int32_t status,
                                                               std::uint32_t actual_length) {
  std::array<std::uint8_t, kCommandHeaderBytes> h{};
  put_be32(h, 0, kRetSubmit);
  put_be32(h, 4, seqnum);
  // A negative status travels as two's complement: -32 is sent as FF FF FF E0.
  put_be32(h, 20, static_cast<std::uint32_t>(status));
  put_be32(h, 24, actual_length);
  // This is the packet count's place, and all ones marks a transfer that is not isochronous.
  put_be32(h, 32, 0xFFFFFFFFu);
  return h;
}

// Bytes 8 to 47 stay zero, the status at offset 20 among them.
std::array<std::uint8_t, kCommandHeaderBytes> ret_unlink(std::uint32_t seqnum) {
  std::array<std::uint8_t, kCommandHeaderBytes> h{};
  put_be32(h, 0, kRetUnlink);
  put_be32(h, 4, seqnum);
  return h;
}

std::string read_fixed_str(std::span<const std::uint8_t> field) {
  // Looks at 64 bytes at most, so a 70-byte field without a zero byte gives a 64-byte text. A
  // shorter or empty field is used as it is.
  const auto f = field.first(std::min<std::size_t>(field.size(), 64));
  const auto nul = std::find(f.begin(), f.end(), std::uint8_t{0});
  const std::string_view raw(reinterpret_cast<const char*>(f.data()), static_cast<std::size_t>(nul - f.begin()));
  return platform::utf8_lossy(raw, platform::Utf8Replacement::kMaximalSubpart);
}

}  // namespace quorblend::usbip
