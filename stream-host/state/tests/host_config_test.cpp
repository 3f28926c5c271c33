/*
 * Checks the settings that arrive as text and the debug dump of the configuration. Two tables map
 * input to a parsed or normalized value, with nullopt for refused text, and the rendezvous setting
 * is also written back to text. The tests share no state and touch no files.
 */
#include <gtest/gtest.h>

#include "stream_host/state/host_config.hpp"

namespace quorblend::host {
namespace {

Choice own(std::string host, std::uint16_t port) { return Choice::own(std::move(host), port); }

// Words ignore case and surrounding spaces, and empty text means the default service. Host names
// keep their case. The port defaults to 7590, may carry a plus sign and must lie between 1 and
// 65535. An IPv6 host needs brackets, which are not stored.
TEST(RendezvousSetting, parses_words_hosts_and_ports) {
  struct Case {
    std::string text;
    std::optional<Choice> choice;
  };
  const Case cases[] = {
      {"", Choice::quorblend()},
      {"  oFf ", Choice::off()},
      {"QUORBLEND", Choice::quorblend()},
      {"punto.example", own("punto.example", 7590)},
      {"Punto.Example:8000", own("Punto.Example", 8000)},
      {"10.0.0.2:+7591", own("10.0.0.2", 7591)},
      {"[2001:db8::1]", own("2001:db8::1", 7590)},
      {"[2001:db8::1]:9000", own("2001:db8::1", 9000)},
      {"punto.example:0", std::nullopt},
      {"punto.example:", std::nullopt},
      {"punto.example:+", std::nullopt},
      {"punto.example:-1", std::nullopt},
      {"punto.example:65536", std::nullopt},
      {"-punto.example", std::nullopt},
      {"punto-.example", std::nullopt},
      {"punto..example", std::nullopt},
      {".punto", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"[no-es-ipv6]:7590", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"2001:db8::1", std::nullopt},  // without brackets the last ':' leaves a bad host name
      {"punto_malo.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rendezvous_setting(c.text), c.choice) << c.text;
}

// The port is written even when it is the default, and an IPv6 host gets its brackets back, so
// "[2001:db8::1]" returns as "[2001:db8::1]:7590". Texts already in that full form come back
// unchanged.
TEST(RendezvousSetting, writes_the_text_it_reads) {
  EXPECT_EQ(format_rendezvous_setting(Choice::quorblend()), "quorblend");
  EXPECT_EQ(format_rendezvous_setting(Choice::off()), "off");
  EXPECT_EQ(format_rendezvous_setting(own("Punto.Example", 8000)), "Punto.Example:8000");
  EXPECT_EQ(format_rendezvous_setting(*parse_rendezvous_setting("[2001:db8::1]")), "[2001:db8::1]:7590");
  for (const char* text : {"quorblend", "off", "a.b:1", "[::1]:65535"}) {
    EXPECT_EQ(format_rendezvous_setting(*parse_rendezvous_setting(text)), text);
  }
}

TEST(PublicAddressSetting, keeps_only_usable_public_addresses) {
  struct Case {
    std::string text;
    std::optional<std::string> normalized;
  };
  const Case cases[] = {
      {"203.0.113.5", std::nullopt}, {"10.1.2.3", std::nullopt},  {"0.0.0.0", std::nullopt},
      {"224.1.1.1", std::nullopt},   {"255.255.255.255", std::nullopt}, {"172.31.0.1", std::nullopt},
      {"192.168.1.1", std::nullopt}, {"169.254.9.9", std::nullopt}, {"127.0.0.1", std::nullopt},
      {"198.51.100.7", std::nullopt}, {"192.0.2.1", std::nullopt},
      {" 8.8.4.4 ", "8.8.4.4"},      {"0.1.2.3", "0.1.2.3"},      {"240.0.0.1", "240.0.0.1"},
      {"172.32.0.1", "172.32.0.1"},
      {"2001:db8::1", std::nullopt}, {"2001:DB8::1", std::nullopt}, {"fe80::1", std::nullopt},
      {"2002:c000:204::1", std::nullopt}, {"2001:0:4136:e378::1", std::nullopt}, {"::1", std::nullopt},
      {"2a01:0db8:0000::0001", "2a01:db8::1"}, {"2A00:1450:4001:0:0:0:0:200E", "2a00:1450:4001::200e"},
      {"Casa.Mi-Dominio.Example.", "casa.mi-dominio.example"},
      {"localhost", std::nullopt}, {"casa.123", std::nullopt}, {"-casa.example", std::nullopt},
      {"casa..example", std::nullopt}, {"", std::nullopt}, {"casa example.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_public_address(c.text), c.normalized) << c.text;
}

TEST(HostConfigText, lists_the_fields_in_declaration_order) {
  HostConfig config;
  config.hostname = "Sala";
  config.rendezvous = own("punto.example", 7590);
  config.video_encoder = BackendKind::Amf;
  const std::string text = debug_text(config);
  // rfind with position 0 can match only at the start, so this pins the first fields and their
  // order.
  EXPECT_EQ(text.rfind("HostConfig { hostname: \"Sala\", local_ip: 127.0.0.1, mac: \"00:00:00:00:00:00\", http_port: 7577", 0), 0u)
      << text;
  EXPECT_NE(text.find("video_encoder: Some(Amf)"), std::string::npos);
  EXPECT_NE(text.find("encoder: EncoderTuning { preset: 0, two_pass: 0, aq: 0, vbv_percent: 0, min_qp: 0 }"),
            std::string::npos);
  EXPECT_NE(text.find("rendezvous: Own { host: \"punto.example\", port: 7590 }, stream_gamepad: false, "
                      "ref_pic_invalidation: false }"),
            std::string::npos);
  // The pretty form indents four spaces per level, puts a comma after the last field too, and ends
  // at the closing brace without a newline.
  const std::string pretty = debug_text(config, true);
  EXPECT_EQ(pretty.rfind("HostConfig {\n    hostname: \"Sala\",\n", 0), 0u);
  EXPECT_NE(pretty.find("    encoder: EncoderTuning {\n        preset: 0,\n"), std::string::npos);
  EXPECT_TRUE(pretty.ends_with("    ref_pic_invalidation: false,\n}"));
}

}  // namespace
}  // namespace quorblend::host
