/*
 * Checks the wire layer on byte arrays held in memory, with no sockets. pad_dump builds a
 * well-formed descriptor dump, which the tests either parse as it stands or damage at a known
 * offset to provoke one particular error. The parsed summary is also carried on into the reply
 * writers, so sizes and offsets are checked from descriptor to finished message. Command headers
 * and fixed text fields are tested from hand-set bytes.
 */
#include <gtest/gtest.h>

#include "usbip_protocol/wire.hpp"

namespace quorblend::usbip {
namespace {

// A pad's dump: device descriptor, a 9-byte configuration with `interfaces` interface descriptors (each
// with one endpoint), wTotalLength counting them all.
std::vector<std::uint8_t> pad_dump(int interfaces, std::uint8_t declared, std::uint8_t config_len = 9) {
  // Multi-byte values are little-endian here, so 5E 04 reads as 0x045E. The replies hold the same
  // ids in big-endian order.
  std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0xFF, 0x47, 0xD0, 64, 0x5E, 0x04, 0xEA, 0x02, 0x08, 0x05, 1, 2, 3, 1};
  const std::size_t cfg = d.size();
  // The two zeros after the type are the total length, filled in once the size is known. declared
  // is separate from interfaces, so a test can make the two disagree.
  d.insert(d.end(), {config_len, 2, 0, 0, declared, 1, 0, 0x80, 0xFA});
  // Pads a longer configuration descriptor with zeros. A walk that started inside them would meet
  // a length of 0 and fail, which is how the 12-byte case proves they are skipped.
  d.resize(cfg + config_len, 0);
  for (int i = 0; i < interfaces; ++i) {
    d.insert(d.end(), {9, 4, static_cast<std::uint8_t>(i), 0, 1, 0xFF, 0x47, 0xD0, 0});
    d.insert(d.end(), {7, 5, 0x81, 3, 64, 0, 4});
  }
  // Each interface adds 9 + 7 = 16 bytes, so two of them give 9 + 32 = 41.
  const std::size_t total = d.size() - cfg;
  d[cfg + 2] = static_cast<std::uint8_t>(total);
  d[cfg + 3] = static_cast<std::uint8_t>(total >> 8);
  return d;
}

TEST(UsbDescriptors, SummaryOfAPad) {
  auto s = parse_usb_descriptors(pad_dump(2, 2));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->id_vendor, 0x045E);
  EXPECT_EQ(s->id_product, 0x02EA);
  EXPECT_EQ(s->bcd_device, 0x0508);
  EXPECT_EQ(s->device_class, 0xFF);
  EXPECT_EQ(s->num_configurations, 1);
  EXPECT_EQ(s->configuration_value, 1);
  EXPECT_EQ(s->num_interfaces, 2);
  EXPECT_EQ(s->interfaces, (std::vector<UsbInterfaceClass>{{0xFF, 0x47, 0xD0}, {0xFF, 0x47, 0xD0}}));
  // A configuration descriptor longer than 9 bytes: its extra bytes are not read as descriptors.
  auto longer = parse_usb_descriptors(pad_dump(1, 1, 12));
  ASSERT_TRUE(longer) << longer.error().text();
  EXPECT_EQ(longer->interfaces.size(), 1u);
}

TEST(UsbDescriptors, Errors) {
  // An empty text means that only the error value is compared.
  struct Case {
    std::vector<std::uint8_t> dump;
    WireError want;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({std::vector<std::uint8_t>(17, 0), WireError::truncated(18, 17), "se esperaban 18 bytes y llegaron 17"});
  auto bad_type = pad_dump(1, 1);
  bad_type[1] = 2;
  cases.push_back({bad_type, WireError::invalid_value("device", 2), "valor 2 no válido para `device`"});
  auto short_total = pad_dump(0, 0);
  // The dump is now 50 bytes long while a total of 41 after the 18-byte device descriptor needs
  // 59.
  short_total[20] = 41;
  short_total.resize(50, 0);
  cases.push_back({short_total, WireError::truncated(59, 50), ""});
  // Offset 27 is the length of the first descriptor after the configuration. 0 would never advance
  // the walk, and 1 is too short to hold a type byte.
  for (std::uint8_t len : {0, 1}) {
    auto d = pad_dump(1, 1);
    d[27] = len;
    cases.push_back({d, WireError::invalid_value("bLength", len), ""});
  }
  auto overrun = pad_dump(1, 1);
  // The endpoint starts at 27 + 9 = 36 and the configuration ends at 43, so a length of 40 would
  // reach 76.
  overrun[36] = 40;  // the endpoint runs past the end
  cases.push_back({overrun, WireError::invalid_value("bLength", 40), ""});
  auto alt = pad_dump(2, 2);
  // The second interface starts at 27 + 16 = 43, with its number at +2 and its alternate setting
  // at +3. The parser skips it for the nonzero setting, finds one interface and reports the two
  // declared.
  alt[27 + 16 + 2] = 0;  // the second interface becomes interface 0, alternate setting 1
  alt[27 + 16 + 3] = 1;
  cases.push_back({alt, WireError::invalid_value("bNumInterfaces", 2), ""});
  for (const Case& c : cases) {
    auto got = parse_usb_descriptors(c.dump);
    ASSERT_FALSE(got) << c.want.debug();
    EXPECT_EQ(got.error(), c.want) << got.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text);
    }
  }
}

TEST(UsbipReplies, DevlistImportAndRefusal) {
  auto summary = parse_usb_descriptors(pad_dump(3, 3));
  ASSERT_TRUE(summary);
  const ExportedDevice dev = build_exported_usb_device(*summary, 2);
  auto list = write_devlist_reply(box_exported_device(dev));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 336u);
  EXPECT_EQ(std::vector<std::uint8_t>(list->begin(), list->begin() + 12),
            (std::vector<std::uint8_t>{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The last 12 bytes are the entries of the three interfaces, zero although the dump gives them a
  // class.
  EXPECT_EQ(std::vector<std::uint8_t>(list->end() - 12, list->end()), std::vector<std::uint8_t>(12, 0));
  auto import = write_import_reply(dev);
  ASSERT_TRUE(import);
  EXPECT_EQ(import->size(), 320u);
  EXPECT_EQ(import_refusal(), (std::vector<std::uint8_t>{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 4}));

  ExportedDevice longer = dev;
  // 31 characters are the longest that leave room for the terminator; one more is refused by both
  // writers.
  longer.busid = std::string(31, 'b');
  EXPECT_TRUE(write_import_reply(longer));
  longer.busid = std::string(32, 'b');
  EXPECT_EQ(write_import_reply(longer).error(), WireError::string_too_long("busid", 32, 32));
  EXPECT_EQ(write_devlist_reply(box_exported_device(longer)).error().text(),
            "`busid` ocupa 32 bytes y el campo admite 32 contando el terminador");
}

TEST(UsbipCommands, HeadersDecodedAndChecked) {
  std::array<std::uint8_t, kCommandHeaderBytes> h{};
  // Fields are big-endian, so index 3 is the low byte of the command and index 15 the low byte of
  // the direction.
  h[3] = 3;
  EXPECT_EQ(decode_command_header(h).error(), WireError::invalid_value("command", 3));
  h[3] = 1;
  h[15] = 2;
  EXPECT_EQ(decode_command_header(h).error(), WireError::invalid_value("direction", 2));
  h[15] = 0;
  // 0xFFFFFFF0 is -16 as a signed length, which the decoder turns into 0.
  h[24] = 0xFF, h[25] = 0xFF, h[26] = 0xFF, h[27] = 0xF0;  // negative length
  auto sub = decode_command_header(h);
  ASSERT_TRUE(sub);
  EXPECT_EQ(std::get<SubmitCommand>(*sub).transfer_buffer_length, 0u);
  SubmitCommand big;
  big.transfer_buffer_length = kMaxOutTransferBytes + 1;
  // Relies on a fresh SubmitCommand having direction 0, since the cap applies to that direction
  // alone.
  EXPECT_FALSE(out_bytes_to_read(big));
  big.direction = 1;  // an IN request only asks; nothing follows it
  EXPECT_EQ(out_bytes_to_read(big), 0u);

  // -32 appears at offset 20 as FF FF FF E0, and the four FF bytes at offset 32 are the packet
  // count.
  const auto ret = ret_submit_header(7, -32, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(ret.begin(), ret.begin() + 36),
            (std::vector<std::uint8_t>{0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0xFF, 0xFF, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  const auto unlink = ret_unlink(9);
  EXPECT_EQ(unlink[3], 4);
  EXPECT_EQ(unlink[7], 9);
}

TEST(UsbipText, FixedFields) {
  std::vector<std::uint8_t> f(64, 0);
  const std::string mando = "Mando";
  std::copy(mando.begin(), mando.end(), f.begin());
  EXPECT_EQ(read_fixed_str(f), "Mando");
  // Longer than the limit and without a zero byte, so the cut comes from the 64-byte cap and not
  // from a terminator.
  std::vector<std::uint8_t> full(70, 'x');
  EXPECT_EQ(read_fixed_str(full), std::string(64, 'x'));
  EXPECT_EQ(unknown_op_code_text(0x8004), "código 0x8004");
}

}  // namespace
}  // namespace quorblend::usbip
