// The login and the hello: byte layouts, the cut of the names, the capability bits and what is logged
// and queued for the phone.
#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "zq/link/login.hpp"
#include "zq/core/log.hpp"

namespace {

using namespace quorblend::zq::link;
using linktest::hex_of;

// Checks the two records sent at the start of a link, first as bare payloads and then as framed
// bytes on a recorded stream. The builders are compared at fixed byte offsets, so a moved field
// fails even when its content is right. The sending tests run the coroutine on in-memory streams
// and look at three results: the bytes written, the texts queued for the phone and the log lines.
// HelloServices supplies the answers about the pad driver and the audio cable.
TEST(LoginRecordTest, layout_and_name_cut) {
  const Bytes login = build_login_record(kAppName, "SALON-PC");
  // 165 is 29 zero bytes, a 4-byte length, two name fields of 64 bytes and a last 4-byte number.
  // The length reads 0x84, which is 132 = 64 + 64 + 4, the bytes that follow it.
  ASSERT_EQ(login.size(), 165u);
  EXPECT_EQ(hex_of(std::span(login).first(33)), std::string(58, '0') + "84000000");
  EXPECT_EQ(std::string(login.begin() + 33, login.begin() + 42), "Quorblend");
  EXPECT_EQ(login[42], 0);
  EXPECT_EQ(std::string(login.begin() + 97, login.begin() + 105), "SALON-PC");
  EXPECT_EQ(load_le<std::uint32_t>(login, 161), 0x00020006u);

  // A name field keeps at least one zero at its end: of 70 letters 63 stay, at offsets 97 to 159,
  // and offset 160 is the terminator.
  const Bytes long_name = build_login_record(kAppName, std::string(70, 'P'));
  EXPECT_EQ(std::string(long_name.begin() + 97, long_name.begin() + 160), std::string(63, 'P'));
  EXPECT_EQ(long_name[160], 0);

  // Bytes 63 and 64 of the name form one character: the cut falls before it.
  const Bytes split = build_login_record(kAppName, std::string(62, 'a') + "é" + "zz");
  // "é" takes two bytes in UTF-8, and the limit of 63 would keep only its first. The name ends
  // after 62 bytes instead, so offset 159 is already zero and the "zz" is dropped too.
  EXPECT_EQ(std::string(split.begin() + 97, split.begin() + 159), std::string(62, 'a'));
  EXPECT_EQ(split[159], 0);
  EXPECT_EQ(split[160], 0);
}

TEST(KjHelloTest, capabilities_follow_the_pad_driver_and_the_cable) {
  struct Case {
    bool pad;
    bool cable;
    std::uint32_t caps;
  };
  // The base value is 0x1CF. The pad driver adds 0x10 and the cable 0x200, independently of each
  // other: 0x1CF + 0x10 + 0x200 = 0x3DF.
  for (const Case c : {Case{false, false, 0x1CF}, Case{true, false, 0x1DF}, Case{false, true, 0x3CF}, Case{true, true, 0x3DF}}) {
    HelloServices services;
    services.pad_bus_available = [&] { return c.pad; };
    services.find_virtual_audio_cable = [&]() -> std::optional<std::string> {
      if (!c.cable) return std::nullopt;
      return "CABLE Output";
    };
    const Bytes hello = build_kj_hello(services);
    ASSERT_EQ(hello.size(), 39u);
    // The last four bytes are copied from the hello itself, so this line fixes only the first 35;
    // the capabilities are checked below. The length of 6 covers the two bytes 01 00 and those
    // four.
    EXPECT_EQ(hex_of(hello), "40" + std::string(56, '0') + "06000000" "0100" + hex_of(std::span(hello).subspan(35)));
    EXPECT_EQ(load_le<std::uint32_t>(hello, 35), c.caps);
  }
  // Services left unset count as not available: the result equals the case without pad and cable.
  EXPECT_EQ(hello_capabilities(HelloServices{}), 0x1CFu);
  EXPECT_EQ(hello_log_line(0x1CF),
            "extensión KJ: saludo 0x40 enviado tras el login (v1, capacidades 0x1cf: hápticas, latencia, puntero, "
            "teclado, calidad, codificador, portapapeles — SIN mando del móvil: falta el controlador de mandos "
            "virtuales)");
  EXPECT_EQ(hello_log_line(0x3DF),
            "extensión KJ: saludo 0x40 enviado tras el login (v1, capacidades 0x3df: hápticas, latencia, puntero, "
            "teclado, calidad, codificador, portapapeles y MANDO del móvil)");
}

// Searches the whole log tail instead of its last line, because one send writes several lines.
// Matching the end skips whatever precedes the message.
bool logged(std::string_view line) {
  for (const auto& stamped : quorblend::zq::log_tail().lines()) {
    if (stamped.ends_with(line)) return true;
  }
  return false;
}

TEST(SendLoginAndHelloTest, sends_both_frames_and_tells_the_phone_about_the_microphone) {
  linktest::StoreFolder folder;  // keeps the log file in the test's folder
  for (bool cable : {false, true}) {
    SCOPED_TRACE(cable);
    Bytes sent;
    std::vector<std::string> queued;
    HelloServices services;
    services.pad_bus_available = [] { return true; };
    services.find_virtual_audio_cable = [&]() -> std::optional<std::string> {
      if (!cable) return std::nullopt;
      return "CABLE Output (VB-Audio Virtual Cable)";
    };
    services.queue_text_for_phone = [&](std::string_view text) { queued.emplace_back(text); };
    asio::io_context io;
    auto link = linktest::run_bounded(
        io, send_login_and_hello(std::make_unique<linktest::ScriptedReader>(),
                                 std::make_unique<linktest::RecordingWriter>(&sent), kAppName, "PC", services));
    // The outer optional is empty when the coroutine overran its time bound; the inner result
    // tells whether the sending worked.
    ASSERT_TRUE(link && *link);
    EXPECT_EQ((*link)->writer.next_sequence(), 1u);
    // Each payload follows an 8-byte frame header with its length at offset 4: 8 + 165 = 173 and 8
    // + 39 = 47. The second frame therefore starts at offset 173.
    ASSERT_EQ(sent.size(), 173u + 47u);
    EXPECT_EQ(load_le<std::uint32_t>(sent, 4), 165u);
    EXPECT_EQ(sent[8], 0x00);
    EXPECT_EQ(load_le<std::uint32_t>(sent, 173 + 4), 39u);
    EXPECT_EQ(sent[173 + 8], 0x40);
    EXPECT_EQ(load_le<std::uint32_t>(sent, 173 + 8 + 35), cable ? 0x3DFu : 0x1DFu);
    EXPECT_TRUE(logged(hello_log_line(cable ? 0x3DF : 0x1DF)));
    if (cable) {
      EXPECT_EQ(queued, (std::vector<std::string>{"mic.available=true", "mic.device=CABLE Output (VB-Audio Virtual Cable)"}));
      EXPECT_TRUE(logged("micrófono del móvil: disponible; se oirá en el PC como «CABLE Output (VB-Audio Virtual Cable)»"));
    } else {
      // Without a cable no device line is queued, not even an empty one.
      EXPECT_EQ(queued, (std::vector<std::string>{"mic.available=false"}));
      EXPECT_TRUE(logged("micrófono del móvil: no disponible — este PC no tiene una tubería de audio virtual "
                         "(VB-Cable, Voicemeeter, SteelSeries Sonar…)"));
    }
  }
}

TEST(SendLoginAndHelloTest, a_failed_write_ends_it) {
  Bytes sent;
  auto writer = std::make_unique<linktest::RecordingWriter>(&sent);
  // Set before the writer is moved away. RecordingWriter checks it ahead of storing anything, so
  // the very first write fails, and its message must reach the caller unchanged.
  writer->fail_with = IoError::of(IoErrorKind::Other, "cerrado");
  asio::io_context io;
  auto link = linktest::run_bounded(io, send_login_and_hello(std::make_unique<linktest::ScriptedReader>(),
                                                             std::move(writer), kAppName, "PC", HelloServices{}));
  ASSERT_TRUE(link);
  ASSERT_FALSE(*link);
  EXPECT_EQ(link->error().message, "cerrado");
}

}  // namespace
