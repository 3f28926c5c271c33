/*
 * Checks the parsers and writers behind two host settings, the rendezvous choice and the public
 * address, together with the strict IPv4 and IPv6 text functions. The setting tests run tables of
 * input text through a parser and compare the whole result, with nullopt standing for refused
 * input. Choices are also written out and parsed again, so the two directions have to change
 * together. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "zq/core/host_settings.hpp"

namespace quorblend::zq {
namespace {

TEST(RendezvousSetting, parses_by_the_rules) {
  struct Case {
    const char* text;
    std::optional<Choice> expected;
  };
  // Each label is 63 bytes, a length the parser accepts, so it is the total of 4 * 63 + 3 dots
  // that gets this host refused.
  const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(63, 'd');  // 255 bytes
  // 3 * 63 + 61 + 3 dots = 253 bytes, the longest host the parser accepts.
  const std::string host_253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(61, 'd');
  // Keywords are trimmed and matched in any case, while a host keeps the case it was typed in.
  // Blank text gives the same choice as the QUORBLEND keyword. A missing port becomes 7590, but a
  // colon with no number after it is refused; ports run from 1 to 65535 and may carry a plus sign.
  // An IPv6 address needs brackets, because its own colons could be mistaken for the one before a
  // port.
  const Case cases[] = {
      {"", Choice::quorblend()},
      {"   ", Choice::quorblend()},
      {"off", Choice::off()},
      {" OfF ", Choice::off()},
      {"QUORBLEND", Choice::quorblend()},
      {"mi.example", Choice::own("mi.example", 7590)},
      {"Mi.Example:8000", Choice::own("Mi.Example", 8000)},
      {"mi.example:+8000", Choice::own("mi.example", 8000)},
      {"10.0.0.1:65535", Choice::own("10.0.0.1", 65535)},
      {"solo", Choice::own("solo", 7590)},
      {"[2001:db8::1]", Choice::own("2001:db8::1", 7590)},
      {"[::ffff:1.2.3.4]:9", Choice::own("::ffff:1.2.3.4", 9)},
      {"mi.example:0", std::nullopt},
      {"mi.example:", std::nullopt},
      {"mi.example:+", std::nullopt},
      {"mi.example:-1", std::nullopt},
      {"mi.example:65536", std::nullopt},
      {"mi.example:80a", std::nullopt},
      {"-mi.example", std::nullopt},
      {"mi-.example", std::nullopt},
      {"mi..example", std::nullopt},
      {".mi.example", std::nullopt},
      {"mi.example.", std::nullopt},
      {"mi_host.example", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"[mi.example]:80", std::nullopt},
      {"[fe80::1%eth0]", std::nullopt},
      {"ñandú.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rendezvous_setting(c.text), c.expected);
  }
  EXPECT_EQ(parse_rendezvous_setting(host_253), Choice::own(host_253, 7590));
  // The last label only grows from 61 to 62 bytes, so the total length alone causes the refusal.
  EXPECT_EQ(parse_rendezvous_setting(host_253 + "d"), std::nullopt) << "254 bytes";
  EXPECT_EQ(parse_rendezvous_setting(long_host), std::nullopt);
}

TEST(RendezvousSetting, text_form_reads_back) {
  const Choice choices[] = {Choice::quorblend(), Choice::off(), Choice::own("Mi.Example", 8000),
                            Choice::own("2001:db8::1", 7590)};
  // The port is written even when it is the default 7590, and an IPv6 host gets its brackets back,
  // since the parser refuses it without them.
  const char* texts[] = {"quorblend", "off", "Mi.Example:8000", "[2001:db8::1]:7590"};
  for (std::size_t i = 0; i < std::size(choices); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(format_rendezvous_setting(choices[i]), texts[i]);
    EXPECT_EQ(parse_rendezvous_setting(texts[i]), choices[i]);
  }
  EXPECT_EQ(debug_text(Choice::own("h", 1)), "Own { host: \"h\", port: 1 }");
  EXPECT_EQ(debug_text(Choice::off()), "Off");
}

TEST(PublicAddress, normalises_or_refuses) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"203.0.113.5", std::nullopt},
      {"10.1.2.3", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"224.1.1.1", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"169.254.3.4", std::nullopt},
      {"172.31.255.255", std::nullopt},
      {"172.32.0.1", "172.32.0.1"},
      {"192.168.0.1", std::nullopt},
      {"192.0.2.1", std::nullopt},
      {"198.51.100.7", std::nullopt},
      {" 8.8.4.4 ", "8.8.4.4"},
      {"0.1.2.3", "0.1.2.3"},
      {"240.0.0.1", "240.0.0.1"},
      {"2001:db8::1", std::nullopt},
      {"2001:DB8::1", std::nullopt},
      {"2001:0:1::1", std::nullopt},
      {"2002:c000:204::1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"::1", std::nullopt},
      {"::ffff:8.8.8.8", std::nullopt},
      {"2a01:0db8:0000::0001", "2a01:db8::1"},
      {"2A00:1450:4001:0:0:0:0:200E", "2a00:1450:4001::200e"},
      {"2001:4860:0:0:1:0:0:1", "2001:4860::1:0:0:1"},
      {"2600:1:0:1:0:1:0:1", "2600:1:0:1:0:1:0:1"},
      {"Casa.Example.ORG.", "casa.example.org"},
      {"localhost", std::nullopt},
      {"host.123", std::nullopt},
      {"-host.example", std::nullopt},
      {"host..example", std::nullopt},
      {"host.example..", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"host.example:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_public_address(c.text), c.expected);
  }
}

TEST(IpText, strict_readers) {
  EXPECT_TRUE(parse_ipv4_text("1.2.3.4"));
  for (const char* bad : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", "1.2.3.4 ", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_ipv4_text(bad));
  }
  // The double colon may stand for a single group, as in 1:2:3:4:5:6:7::, and a dotted IPv4 tail
  // counts as two groups, so six may precede it.
  for (const char* good : {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
                           "1:2:3:4:5:6:1.2.3.4", "::ffff:1.2.3.4", "ABCD::ef"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(parse_ipv6_text(good));
  }
  // With eight groups already written, a double colon has nothing left to stand for. A dotted part
  // is accepted only at the end, and a zone suffix not at all.
  for (const char* bad : {"", ":", ":::", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "12345::", ":1::",
                          "1::2:", "::1.2.3", "1.2.3.4::", "g::1", "::1%1", "1:2:3:4:5:6:7:8::"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_ipv6_text(bad));
  }
  // The zero runs are two, three and one groups long; only the longest is shortened.
  EXPECT_EQ(format_ipv6_text(*parse_ipv6_text("0:0:1:0:0:0:1:0")), "0:0:1::1:0");
  EXPECT_EQ(format_ipv6_text(*parse_ipv6_text("1:0:0:2:0:0:3:4")), "1::2:0:0:3:4") << "first of equal runs";
  EXPECT_EQ(format_ipv6_text(*parse_ipv6_text("1:0:2:3:4:5:6:7")), "1:0:2:3:4:5:6:7") << "one zero group stays";
  EXPECT_EQ(format_ipv6_text(*parse_ipv6_text("::")), "::");
}

}  // namespace
}  // namespace quorblend::zq
