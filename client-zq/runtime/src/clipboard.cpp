// Text between the phone and the PC's clipboard. Phone to PC: the text is put on the clipboard. PC to
// phone: the clipboard's text goes back as a 0x51 record through the outbox, only when the owner turned
// that on. Both only for a pinned phone over the encrypted link, and as a streaming client's rights say.

#include <thread>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"
#include "stream_host/session/session_services.hpp"
#include "zq/link/wire.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/runtime/runtime.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

// An event enters through clipboard_exchange, which first sorts out clipboard events, then applies
// the client's rights and the link check, and touches the clipboard only after both. Text from the
// phone is shortened to the byte limit, converted to UTF-16 and stored; a request reads the block,
// converts it to UTF-8, shortens it the same way and queues a record. Both directions open through
// the same retry helper and close only after a successful open.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)platform::next_code_point(text, pos);
  return n;
}

std::u16string to_utf16_nul(std::string_view text) {
  const platform::WideString wide = platform::to_wide_nul(text);
  std::u16string out(wide.begin(), wide.end());
  out.push_back(u'\0');
  return out;
}

}  // namespace

// Type at 0, length at 29, cut flag at 33, text length at 35, text from 37; the other bytes stay
// zero. The length at 29 also counts the four bytes 33 to 36, so "hola" gives a record of 41 bytes
// with 8 at 29 and 4 at 35.
platform::Bytes build_clipboard_record(std::string_view text, bool cut) {
  platform::Bytes record(37 + text.size(), 0);
  record[0] = kClipboardRecordType;
  platform::put_le32(record, 29, static_cast<std::uint32_t>(text.size() + 4));
  record[33] = cut ? 1 : 0;
  // Only 16 bits are stored, so callers must shorten the text first.
  platform::put_le16(record, 35, static_cast<std::uint16_t>(text.size()));
  std::copy(text.begin(), text.end(), record.begin() + 37);
  return record;
}

// Another program can hold the clipboard for a moment, so the pauses grow from 10 to 80 ms, 360 ms
// in all before false. After true the caller must call close().
bool open_clipboard_with_retry(ClipboardBackend& backend, const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int attempt = 1; attempt <= 8; ++attempt) {
    if (backend.open()) return true;
    const std::chrono::milliseconds pause(10 * attempt);
    if (sleep) sleep(pause);
    else std::this_thread::sleep_for(pause);
  }
  return false;
}

bool clipboard_exchange(const link::PhoneInputEvent& event, const ClipboardContext& context) {
  const std::optional<host::Permissions> permissions = host::streaming_client_permissions();
  const auto* incoming = std::get_if<link::input::ClipboardText>(&event.input);
  const bool request = std::holds_alternative<link::input::ClipboardRequest>(event.input);
  if (!incoming && !request) return false;
  if (permissions && !permissions->clipboard) {
    log_message("portapapeles: este aparato no tiene permiso; no se toca");
    return true;
  }
  if (!context.trusted_link) {
    log_message("portapapeles: enlace sin cifrar o aparato sin fijar; no se toca");
    return true;
  }
  ClipboardBackend& backend = context.backend ? *context.backend : system_clipboard();

  if (incoming) {
    const std::string_view text(incoming->text);
    const std::string_view kept = text.substr(0, link::utf8_prefix_length(text, link::kMaxClipboardBytes));
    // Starts as the failure text, so a failed open and a failed set_text are both reported without
    // further branches.
    std::string_view result = "NO se pudo copiar al PC";
    if (open_clipboard_with_retry(backend, context.sleep)) {
      if (backend.set_text(to_utf16_nul(kept))) result = "copiado al PC";
      backend.close();
    }
    log_message("portapapeles: " + std::string(result) + " del móvil (" + std::to_string(count_chars(text)) +
                " caracteres" + (incoming->cut ? ", recortado" : "") + ")");
    return true;
  }

  if (!context.serve_pc_text) {
    log_message("portapapeles: el móvil pidió el texto del PC y no lo tienes permitido en los ajustes");
    return true;
  }
  std::string text;
  bool cut = false;
  bool got = false;
  if (open_clipboard_with_retry(backend, context.sleep)) {
    if (auto units = backend.get_text_units()) {
      // The block may be larger than its text, which ends at the first zero unit. Without a zero,
      // npos makes substr take the whole block.
      const std::size_t end = units->find(u'\0');
      const std::u16string_view view = std::u16string_view(*units).substr(0, end);
      platform::WideString wide(view.begin(), view.end());
      text = platform::from_wide_lossy(wide);
      const std::size_t keep = link::utf8_prefix_length(text, link::kMaxClipboardBytes);
      // Must be worked out before the resize, which makes both sizes equal.
      cut = keep < text.size();
      text.resize(keep);
      got = true;
    }
    backend.close();
  }
  if (!got || text.empty()) {
    log_message("portapapeles: el móvil lo pidió y en el PC no hay texto copiado");
    return true;
  }
  queue_state_for_phone(build_clipboard_record(text, cut));
  log_message("portapapeles: enviado al móvil a petición suya (" + std::to_string(count_chars(text)) + " caracteres)");
  return true;
}

}  // namespace quorblend::zq
