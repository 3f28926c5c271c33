/*
 * Opens the application side of a link: it sends a login record, then a hello record with the PC's
 * capabilities, and returns the link ready for use. The optional callbacks in HelloServices decide
 * which capabilities are offered; one that is not set counts as an absent feature. After the
 * hello, the microphone state is queued as text for the phone and logged.
 */
#include "zq/link/login.hpp"

#include <algorithm>
#include <cstdio>

#include "zq/core/log.hpp"

namespace quorblend::zq::link {
namespace {

constexpr std::size_t kNameField = 64;

// The rest of the field is not written, so the record must come in zero-filled and be large enough
// for the field.
void put_name(Bytes& record, std::size_t at, std::string_view text) {
  // At most 63 bytes, so the field always ends with a NUL.
  const std::size_t n = utf8_prefix_length(text, kNameField - 1);
  std::copy_n(text.begin(), n, record.begin() + static_cast<std::ptrdiff_t>(at));
}

std::optional<std::string> find_cable(const HelloServices& services) {
  if (!services.find_virtual_audio_cable) return std::nullopt;
  return services.find_virtual_audio_cable();
}

void queue_for_phone(const HelloServices& services, std::string_view text) {
  if (services.queue_text_for_phone) services.queue_text_for_phone(text);
}

}  // namespace

// Behind the head come two 64-byte name fields, at 33 and 97, and a 32-bit word at 161. The
// payload length in the head counts all of them.
Bytes build_login_record(std::string_view app_name, std::string_view pc_name) {
  Bytes record(kLoginRecordLen, 0);
  record[0] = static_cast<std::uint8_t>(LinkRecordType::Login);
  store_le<std::uint32_t>(record, 29, static_cast<std::uint32_t>(kLoginRecordLen - kRecordHeadLen));
  put_name(record, 33, app_name);
  put_name(record, 97, pc_name);
  store_le<std::uint32_t>(record, 161, kLoginWord);
  return record;
}

std::uint32_t hello_capabilities(const HelloServices& services) {
  std::uint32_t caps = kCapsAlways;
  // Both optional bits are probed on every call, so two calls may give different results.
  if (find_cable(services)) caps |= kCapPhoneMic;
  if (services.pad_bus_available && services.pad_bus_available()) caps |= kCapPhonePad;
  return caps;
}

Bytes build_kj_hello(const HelloServices& services) {
  Bytes record(kHelloRecordLen, 0);
  record[0] = static_cast<std::uint8_t>(LinkRecordType::Hello);
  // Six payload bytes: a 16-bit version at 33 and the 32-bit capabilities at 35.
  store_le<std::uint32_t>(record, 29, 6);
  store_le<std::uint16_t>(record, 33, 1);
  store_le<std::uint32_t>(record, 35, hello_capabilities(services));
  return record;
}

std::string hello_log_line(std::uint32_t capabilities) {
  char hex[16];
  // Pads to at least two digits and never cuts: 5 prints as 05, 0x1ff as 1ff.
  std::snprintf(hex, sizeof hex, "%02x", capabilities);
  std::string line = "extensión KJ: saludo 0x40 enviado tras el login (v1, capacidades 0x";
  line += hex;
  line += ": hápticas, latencia, puntero, teclado, calidad, codificador, portapapeles";
  line += (capabilities & kCapPhonePad) != 0 ? " y MANDO del móvil"
                                             : " — SIN mando del móvil: falta el controlador de mandos virtuales";
  line += ")";
  return line;
}

asio::awaitable<IoResult<PhoneLink>> send_login_and_hello(std::unique_ptr<AsyncLinkReader> reader,
                                                          std::unique_ptr<AsyncLinkWriter> writer,
                                                          std::string_view app_name, std::string_view pc_name,
                                                          const HelloServices& services) {
  PhoneLink link{std::move(reader), LinkWriter(std::move(writer))};
  // The login has to go out before the hello. If either write fails, the error is returned and the
  // link, which already owns both stream halves, is destroyed.
  if (auto sent = co_await write_framed(link.writer, build_login_record(app_name, pc_name)); !sent) {
    co_return std::unexpected(sent.error());
  }
  const Bytes hello = build_kj_hello(services);
  if (auto sent = co_await write_framed(link.writer, hello); !sent) co_return std::unexpected(sent.error());
  // Reads the capabilities back from the bytes just sent, so the log shows exactly what the phone
  // was told without probing again.
  log_message(hello_log_line(load_le<std::uint32_t>(hello, 35)));

  // The cable is looked for again: the phone is told what holds now, not what held for the hello.
  const std::optional<std::string> cable = find_cable(services);
  queue_for_phone(services, cable ? "mic.available=true" : "mic.available=false");
  if (cable) {
    queue_for_phone(services, "mic.device=" + *cable);
    log_message("micrófono del móvil: disponible; se oirá en el PC como «" + *cable + "»");
  } else {
    log_message(
        "micrófono del móvil: no disponible — este PC no tiene una tubería de audio virtual (VB-Cable, "
        "Voicemeeter, SteelSeries Sonar…)");
  }
  co_return link;
}

}  // namespace quorblend::zq::link
