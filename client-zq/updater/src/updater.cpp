/*
 * Turns the service's reply into an offer, the offer into a checked installer on disk, and starts
 * that installer later, from the periodic task, the page's call or the program's exit.
 * record_check_outcome places the finished download in the shared state and install_ready_update
 * takes it out again, so a single installer waits at a time. The checking flag is taken by
 * compare-and-set before a check and released when its outcome is recorded, which keeps periodic
 * and page checks from overlapping. The state's mutex is held only to copy or swap values and to
 * log, not during requests, hashing or the start of the installer.
 */
#include "zq/updater/updater.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"
#include "zq/bus/async.hpp"
#include "zq/core/config.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::zq {

namespace asio = boost::asio;

namespace {

// The reply is collected in memory, so its length is capped; installers go to disk and do not pass
// through this limit.
constexpr std::size_t kOfferBodyLimit = 10 * 1024 * 1024;
constexpr std::size_t kPiece = 65536;
// The total limit of a download grows with its size: at least 1 MiB per 10 s after the first 2 min.
std::chrono::milliseconds download_total(std::uint64_t size, std::chrono::milliseconds base) {
  // Counts whole MiB: 50 MiB on a base of 120 s allows 620 s. An unknown size is 0 and leaves just
  // the base.
  return base + std::chrono::milliseconds(size / (1024 * 1024) * 10'000);
}

// A clock set before 1970 gives 0, which updater_task takes as "no usable time".
std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Reads one part whole or not at all: "+7" is 7, while "", "+", "3-beta" and a number beyond 64
// bits give nothing.
std::optional<std::uint64_t> read_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

std::string lower(std::string s) { return platform::ascii_lower(s); }

// A check as a job of the blocking pool: whatever goes wrong inside stays inside, as an interrupted
// check; nothing is caught across a suspension of the task.
struct CheckJob {
  std::expected<ReadyUpdate, std::string> outcome;
  // When set, record_check_outcome goes by this flag and does not look at the outcome.
  bool interrupted = false;
};
CheckJob run_check_job(std::string id);

}  // namespace

// Returns at least one part, since the loop pushes before it looks for the end: "" gives {0}, "2."
// gives {2, 0} and "1.2.x" gives {1, 2, 0}.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = version.find('.');
    parts.push_back(read_part(version.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

// Compares part by part as numbers, the first difference deciding, so "1.10" is newer than "1.9".
// Missing parts count as 0: "1.2" and "1.2.0" are equal, and equal is not newer.
bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = version_parts(candidate);
  const auto b = version_parts(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::expected<std::optional<OfferedUpdate>, std::string> parse_update_offer(std::string_view body) {
  nlohmann::json j;
  try {
    // The parser throws on anything that is not JSON, an empty body included; the exception's text
    // becomes the error.
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Must be a real boolean; the string "true" is refused like a missing member.
  if (!j.is_object() || !j.contains("update_available") || !j["update_available"].is_boolean()) {
    return std::unexpected(std::string("respuesta de update sin update_available"));
  }
  // Answers before the other members are read, so a reply without an update need not carry them.
  if (!j["update_available"].get<bool>()) return std::optional<OfferedUpdate>();
  // A member of the wrong type counts as absent: an error for the four required ones, simply no
  // notes for "notes".
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  };
  OfferedUpdate o;
  auto version = text("version");
  auto filename = text("filename");
  auto url = text("url");
  auto sha = text("sha256");
  if (!version || !filename || !url || !sha) return std::unexpected(std::string("respuesta de update incompleta"));
  o.version = *version;
  o.filename = *filename;
  o.url = *url;
  // The digest is later compared as plain text with lower-case hex, so the letter case is settled
  // here.
  o.sha256 = lower(*sha);
  o.notes = text("notes");
  // A size that is missing or not an unsigned number stays 0, meaning unknown: download_update
  // then neither resumes nor extends its time limit.
  if (j.contains("size") && j["size"].is_number_unsigned()) o.size = j["size"].get<std::uint64_t>();
  if (j.contains("mandatory") && j["mandatory"].is_boolean()) o.mandatory = j["mandatory"].get<bool>();
  return std::optional<OfferedUpdate>(std::move(o));
}

// Reduces the offered name to one that stays inside the updates folder: "../../x/setup.exe"
// becomes "setup.exe". The suffix test respects case, so "SETUP.EXE" is refused, as is ".exe"
// alone; the character test keeps out spaces and colons.
std::optional<std::string> installer_file_name(std::string_view offered) {
  const auto slash = offered.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? offered : offered.substr(slash + 1);
  if (name.size() <= 4 || !name.ends_with(".exe")) return std::nullopt;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(name);
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("no se pudo abrir " + platform::path_to_utf8(path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(std::string("SHA-256 no disponible"));
  std::vector<char> buf(kPiece);
  // The last read is usually short and sets the end-of-file state, yet gcount still reports its
  // bytes; they are hashed before the loop condition is looked at again. An empty file yields the
  // digest of no bytes.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  // Tells a real read error from the normal end of the file, which also stops the loop.
  if (in.bad()) return std::unexpected("no se pudo leer " + platform::path_to_utf8(path));
  std::uint8_t digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_lower(std::span<const std::uint8_t>(digest, len));
}

// Splits the build's comma-separated list and drops empty entries: "AB,,cd" gives {"ab", "cd"}.
// Without the macro the list is empty.
std::vector<std::string> built_in_signer_keys() {
  std::vector<std::string> keys;
#ifdef QB_INSTALLER_SIGNER_KEYS
  std::string_view rest = QB_INSTALLER_SIGNER_KEYS;
  while (!rest.empty()) {
    const auto cut = rest.find(',');
    const std::string_view key = platform::trim(rest.substr(0, cut));
    if (!key.empty()) keys.emplace_back(lower(std::string(key)));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
#endif
  return keys;
}

// Hashes the public key and not the certificate, so a renewed certificate with the same key keeps
// its digest and still matches its pin.
std::optional<std::string> certificate_key_sha256(std::span<const std::uint8_t> der) {
  const unsigned char* at = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())), X509_free);
  // d2i_X509 leaves the pointer behind what it read; anything after the certificate makes the
  // input unreadable.
  if (!cert || at != der.data() + der.size()) return std::nullopt;
  unsigned char* spki = nullptr;
  // Given a null pointer, OpenSSL allocates the output, which this function then owns. It is freed
  // before the hash result is examined, so both outcomes release it.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (length <= 0 || spki == nullptr) return std::nullopt;
  std::uint8_t digest[32];
  unsigned int digest_length = 0;
  const bool hashed = EVP_Digest(spki, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(spki);
  if (!hashed) return std::nullopt;
  return hex_lower(std::span<const std::uint8_t>(digest, digest_length));
}

// Made at the first call and shared by the whole process. It is handed out as a mutable reference
// without a lock, and most readers ask anew, so a change applies from their next call on.
UpdaterSettings& updater_settings() {
  static UpdaterSettings settings;
  return settings;
}

// Starts as the platform's check and can be replaced through the reference; install_ready_update
// calls whatever is set at that moment. installer_start works the same way.
SignatureCheck& signature_check() {
  static SignatureCheck check = platform_signature_check;
  return check;
}

InstallerStart& installer_start() {
  static InstallerStart start = platform_installer_start;
  return start;
}

// The settings' folder comes first, then the environment. Worked out at every call, and
// install_identifier takes this folder's parent, so changing it moves the identifier file too.
std::filesystem::path updates_dir() {
  if (updater_settings().folder) return *updater_settings().folder;
  const auto local = platform::env_var_exact("LOCALAPPDATA");
  const std::filesystem::path root = local ? platform::path_from_utf8(*local) : std::filesystem::path(".");
  return root / "Quorblend" / "updates";
}

// Each switch is an element of its own. No quotes are put around the log path here, even when it
// contains spaces.
std::vector<std::string> installer_arguments(const std::filesystem::path& folder) {
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
          "/LOG=" + platform::path_to_utf8(folder / "last-install.log")};
}

std::string update_service_base() {
  // The argument of value_or is evaluated in any case, so the user configuration is loaded even
  // when the settings name a service.
  std::string base = updater_settings().service_base.value_or(load_user_config().update_service);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Keeps an identifier only if it is exactly 32 lower-case hex digits; a file with anything else is
// replaced by a new one. 16 random bytes give the 32 digits.
std::string install_identifier() {
  const auto file = updates_dir().parent_path() / "install-id.txt";
  if (auto text = platform::read_file(file); text && text->size() == 32 &&
                                             text->find_first_not_of("0123456789abcdef") == std::string::npos) {
    return *text;
  }
  std::array<std::uint8_t, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  std::string made = hex_lower(raw);
  std::error_code ec;
  // A failure to create the folder or write the file is ignored: the new identifier still serves
  // this run, but the next call that finds no file makes another.
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)platform::replace_file(file, made);
  return made;
}

std::expected<std::optional<OfferedUpdate>, std::string> fetch_update_offer(std::string_view install_id) {
  const auto& settings = updater_settings();
  HttpsRequest request;
  request.url = update_service_base() + "/update?platform=windows&version=" + std::string(platform::program_version()) +
                "&install_id=" + std::string(install_id);
  std::string body;
  HttpsSink sink;
  sink.on_body = [&](std::string_view piece) -> std::optional<std::string> {
    // Tested before the piece is appended, so the collected body never exceeds the limit.
    if (body.size() + piece.size() > kOfferBodyLimit) return std::string("respuesta de update demasiado larga");
    body.append(piece);
    return std::nullopt;
  };
  HttpsOptions options = settings.https;
  // Can only shorten the configured limit: 300 s becomes 120 s, 5 s stays 5 s.
  // install_ready_update asks through here too, so this also bounds the wait at quit.
  options.total_timeout = std::min(options.total_timeout, std::chrono::milliseconds(120'000));
  if (auto got = https_get(request, options, sink); !got) return std::unexpected(got.error());
  return parse_update_offer(body);
}

// Returns a path only if the whole file on disk has the offer's digest. A complete earlier
// download is reused without a request, a partial one is continued, and anything else starts from
// the first byte.
std::expected<std::filesystem::path, std::string> download_update(const OfferedUpdate& offer,
                                                                  const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const auto name = installer_file_name(offer.filename);
  if (!name) return std::unexpected("nombre de instalador no válido: " + offer.filename);
  const std::filesystem::path path = folder / platform::path_from_utf8(*name);
  if (std::filesystem::exists(path, ec)) {
    // A file that cannot be read or has another digest falls through to the download below.
    if (auto digest = sha256_file_hex(path); digest && *digest == offer.sha256) return path;
  }
  const std::uint64_t have = std::filesystem::exists(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  // Resuming needs a known size and a file shorter than it: 400 bytes of 1000 ask for the rest
  // from byte 400. A file already as long as the offer but with the wrong digest is started over.
  const bool resume = offer.size != 0 && have != 0 && have < offer.size;
  std::ofstream out;
  // Append keeps the bytes already there; otherwise the old content is dropped at once.
  out.open(path, std::ios::binary | (resume ? std::ios::app : std::ios::trunc));
  if (!out) return std::unexpected("no se pudo abrir " + platform::path_to_utf8(path));
  HttpsRequest request;
  request.url = offer.url;
  if (resume) request.range_from = have;
  HttpsSink sink;
  sink.on_status = [&](unsigned status) -> std::optional<std::string> {
    // A server that honours the range answers 206. With 200 the body starts at byte 0, and
    // appending it to 400 old bytes would spoil the file, so the file is emptied first.
    if (resume && status == 200) {
      // The server ignored the range and sends the whole file.
      out.close();
      out.open(path, std::ios::binary | std::ios::trunc);
      if (!out) return "no se pudo abrir " + platform::path_to_utf8(path);
    }
    return std::nullopt;
  };
  sink.on_body = [&](std::string_view piece) -> std::optional<std::string> {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // A failed write, such as on a full disk, ends the transfer.
    if (!out) return "no se pudo escribir " + platform::path_to_utf8(path);
    return std::nullopt;
  };
  HttpsOptions options = updater_settings().https;
  options.total_timeout = download_total(offer.size, options.total_timeout);
  const auto got = https_get(request, options, sink);
  // Closing flushes what is still buffered; hashing before that could read a short file. After a
  // failed transfer the partial file stays on disk for a later attempt to resume.
  out.close();
  if (!got) return std::unexpected(got.error());
  // Hashes the file from disk and not the pieces as they arrive, so the bytes of an earlier
  // attempt are covered as well.
  const auto digest = sha256_file_hex(path);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != offer.sha256) {
    // Left in place, a wrong file shorter than the offer would be resumed next time and fail
    // again.
    std::filesystem::remove(path, ec);
    return std::unexpected("sha256 no coincide: esperado " + offer.sha256 + ", obtenido " + *digest);
  }
  return path;
}

// Joins the offer and the download. "No update" and an offer that is not newer both give the
// up-to-date marker, so an older version is never downloaded. The signature is not examined here
// but in install_ready_update, just before the start.
std::expected<ReadyUpdate, std::string> check_and_download(std::string_view install_id) {
  auto offer = fetch_update_offer(install_id);
  if (!offer) return std::unexpected(offer.error());
  if (!*offer || !is_newer_version((*offer)->version, platform::program_version())) return std::unexpected(std::string(kUpToDateMarker));
  auto path = download_update(**offer, updates_dir());
  if (!path) return std::unexpected(path.error());
  return ReadyUpdate{std::move(**offer), std::move(*path)};
}

namespace {
// Catches everything so that the awaiting coroutine always gets a value and reaches
// record_check_outcome; an exception passing it by would leave the checking flag set and block
// later checks.
CheckJob run_check_job(std::string id) {
  try {
    return CheckJob{check_and_download(id), false};
  } catch (...) {
    return CheckJob{std::unexpected(std::string("comprobación interrumpida")), true};
  }
}
}  // namespace

UpdaterState& updater_state() {
  static UpdaterState state;
  return state;
}

std::atomic<bool>& link_session_active() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<std::uint64_t>& link_session_ended_at() {
  // 0 makes the idle time in updater_task as long as the clock's whole count, so a PC that never
  // had a session is not held back.
  static std::atomic<std::uint64_t> at{0};
  return at;
}
std::atomic<bool>& host_session_active() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& updater_window_shown() {
  // Starts as shown, so until the window loop says otherwise the task installs nothing but
  // mandatory updates.
  static std::atomic<bool> flag{true};
  return flag;
}

// Leaves a note for the next start, since this process may be closed by the installer. Errors are
// ignored: a note that cannot be written does not stop the installation.
void write_update_state(std::string_view to_version) {
  const auto folder = updates_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string text = "{\"from\":" + platform::json_quote(platform::program_version()) + ",\"to\":" + platform::json_quote(to_version) +
                           ",\"at\":" + std::to_string(unix_seconds()) + "}";
  (void)platform::replace_file(folder / "update-state.json", text);
}

std::optional<std::string> previous_attempt_line() {
  const auto file = updates_dir() / "update-state.json";
  auto text = platform::read_file(file);
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  // Searches for the member as text without parsing the JSON, so it depends on write_update_state
  // writing it without spaces. A note to "1.3.0" counts as applied when 1.3.0 is running and as
  // failed when 1.2.0 still is.
  const std::string member = "\"to\":" + platform::json_quote(platform::program_version());
  std::string line = text->find(member) != std::string::npos
                         ? "update: actualización anterior aplicada correctamente (ahora " + std::string(platform::program_version()) + ")"
                         : "update: un intento de actualización NO subió la versión (sigo en " + std::string(platform::program_version()) +
                               "); se reintentará";
  std::error_code ec;
  // Removed so that one attempt is reported at one start only.
  std::filesystem::remove(file, ec);
  return line;
}

// Confirms the offer, checks the file again and starts it. True means the installer was started,
// not that it finished. When the service cannot be asked or the start fails, the update goes back
// to wait; when it is withdrawn, altered or not signed as required, its file is deleted. It blocks
// on the network and the disk.
bool install_ready_update(std::string_view install_id) {
  auto& state = updater_state();
  std::optional<ReadyUpdate> taken;
  {
    std::lock_guard lock(state.mutex);
    // Taking the update out under the lock makes this caller its only owner: a second caller finds
    // nothing and returns false, so one download is not started twice.
    taken.swap(state.ready);
  }
  if (!taken) return false;
  const std::string& v = taken->offer.version;
  std::error_code ec;
  // Asked again because the download may have waited a long time, and the service may have
  // withdrawn the version since.
  auto offer = fetch_update_offer(install_id);
  if (!offer) {
    log_message("update: no se pudo re-confirmar " + v + ", se pospone: " + offer.error());
    std::lock_guard lock(state.mutex);
    state.ready = std::move(taken);
    return false;
  }
  // A different version also discards this one; a later check then downloads what is offered now.
  if (!*offer || (*offer)->version != v) {
    log_message("update: " + v + " ya no se ofrece (apagada); descartada, no se instala");
    std::filesystem::remove(taken->path, ec);
    return false;
  }
  // The file was hashed when it was downloaded but may have changed on disk since.
  const auto digest = sha256_file_hex(taken->path);
  if (!digest || *digest != taken->offer.sha256) {
    log_message("update: el fichero descargado ya no verifica; descartado");
    std::filesystem::remove(taken->path, ec);
    return false;
  }
  // Only code signed by the maker runs: the digest came from the same reply as the address.
  if (auto signed_ok = signature_check()(taken->path, updater_settings().maker, updater_settings().signer_keys); !signed_ok) {
    log_message("update: el instalador no lleva la firma de " + updater_settings().maker + "; descartado: " + signed_ok.error());
    std::filesystem::remove(taken->path, ec);
    return false;
  }
  // Written before the start, because afterwards the installer may close the program at any
  // moment.
  write_update_state(v);
  log_message("update: lanzando instalador de " + v);
  if (!installer_start()(taken->path, installer_arguments(taken->path.parent_path()))) {
    log_message("update: no se pudo lanzar el instalador de " + v + "; se reintentará");
    std::lock_guard lock(state.mutex);
    // A check may have stored another update while this one was being started; that one is kept.
    if (!state.ready) state.ready = std::move(taken);
    return false;
  }
  return true;
}

void install_update_at_exit() {
  std::optional<std::string> id;
  {
    std::lock_guard lock(updater_state().mutex);
    // Copied so that the lock is released before install_ready_update locks the same mutex, which
    // is not recursive. No identifier means no check has run yet, and so nothing is waiting.
    id = updater_state().install_id;
  }
  if (!id || id->empty()) return;
  (void)install_ready_update(*id);
}

// Ends every check that took the checking flag, whatever its result. The flag is cleared after the
// state is written, so no new check starts before this outcome is in place.
void record_check_outcome(std::expected<ReadyUpdate, std::string> outcome, bool interrupted) {
  auto& state = updater_state();
  {
    std::lock_guard lock(state.mutex);
    if (interrupted) {
      state.error = "comprobación interrumpida";
    } else if (outcome) {
      log_message("update: " + outcome->offer.version + " descargada y verificada; se aplicará al cerrar o en bandeja");
      state.error.clear();
      state.ready = std::move(*outcome);
    } else if (outcome.error() == kUpToDateMarker) {
      // Nothing newer is a success: it clears an earlier error and leaves a waiting update alone.
      state.error.clear();
    } else {
      log_message("update: comprobación fallida (se reintenta luego): " + outcome.error());
      state.error = outcome.error();
    }
  }
  state.checking.store(false);
  // Set after failures too: it tells when a check last ended, not when one last succeeded.
  state.last_check.store(unix_seconds());
}

// Copies the guarded values under the lock and builds the text outside it. The atomics are read
// afterwards, so they may be slightly newer than the rest. No waiting update shows as an empty
// "ready".
std::string update_status_json() {
  auto& state = updater_state();
  std::string ready;
  bool mandatory = false;
  std::string error;
  {
    std::lock_guard lock(state.mutex);
    if (state.ready) {
      ready = state.ready->offer.version;
      mandatory = state.ready->offer.mandatory;
    }
    error = state.error;
  }
  return "{\"current\":" + platform::json_quote(platform::program_version()) + ",\"ready\":" + platform::json_quote(ready) +
         ",\"mandatory\":" + (mandatory ? "true" : "false") + ",\"checking\":" + (state.checking.load() ? "true" : "false") +
         ",\"lastCheck\":" + std::to_string(state.last_check.load()) + ",\"error\":" + platform::json_quote(error) +
         ",\"session\":" + (link_session_active().load() ? "true" : "false") + ",\"dev\":false}";
}

void request_update_check(asio::any_io_executor executor, std::shared_ptr<BlockingPool> blocking) {
  auto& state = updater_state();
  // One check at a time: the flag is taken before anything is spawned.
  bool idle = false;
  // If a check is already running, this call has nothing to do and that check's outcome serves the
  // page too.
  if (!state.checking.compare_exchange_strong(idle, true)) return;
  std::optional<std::string> id;
  {
    std::lock_guard lock(state.mutex);
    id = state.install_id;
  }
  // Before the task's first cycle the page's check reads (or makes) the identifier itself.
  if (!id && blocking) {
    if (std::string made = install_identifier(); !made.empty()) {
      std::lock_guard lock(state.mutex);
      // Stored as well as used, so that install_update_now and the exit path find it before the
      // task's first cycle.
      state.install_id = id = std::move(made);
    }
  }
  if (!id || !blocking) {
    // Nothing was spawned that would release the flag; left set, it would block every later check.
    state.checking.store(false);
    return;
  }
  // The identifier and the pool are passed as parameters, not captured: the coroutine's frame
  // keeps its parameters, while the lambda object is gone by the time the coroutine resumes.
  asio::co_spawn(
      executor,
      [](std::string id, std::shared_ptr<BlockingPool> blocking) -> asio::awaitable<void> {
        log_message("update: comprobación pedida desde Ajustes");
        CheckJob job = co_await blocking->run([&id] { return run_check_job(id); });
        record_check_outcome(std::move(job.outcome), job.interrupted);
      }(*id, std::move(blocking)),
      asio::detached);
}

// The waiting update is looked for first, then the sessions; a refusal at either point leaves the
// state untouched. The installation runs on the caller's thread and takes as long as the
// confirming request and the hashing do. The page gets one general text for a failure; the log has
// the reason.
std::optional<std::string> install_update_now() {
  auto& state = updater_state();
  std::optional<std::string> id;
  {
    std::lock_guard lock(state.mutex);
    if (!state.ready) return std::string("nada que instalar");
    id = state.install_id;
  }
  if (link_session_active().load() || host_session_active().load()) return std::string("hay una sesión en marcha");
  if (!id || !install_ready_update(*id)) return std::string("no se pudo lanzar el instalador");
  return std::nullopt;
}

// Takes the first "op=" of the query: "/__update?x=1&op=check" runs a check. A missing or unknown
// op changes nothing and just returns the status.
std::string update_call(std::string_view target, asio::any_io_executor executor, std::shared_ptr<BlockingPool> blocking) {
  std::string_view op;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("op=")) {
        op = piece.substr(3);
        break;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  std::optional<std::string> refusal;
  if (op == "check") request_update_check(executor, blocking);
  if (op == "apply") refusal = install_update_now();
  // Read after the operation, so the answer already reflects it.
  std::string status = update_status_json();
  if (refusal) {
    // Takes off the closing brace to add one more member, which relies on the status being an
    // object that ends in "}".
    status.pop_back();
    status += ",\"warn\":" + platform::json_quote(*refusal) + "}";
  }
  return status;
}

// Once a minute decides two separate things: whether a check is due, and whether a waiting update
// may be installed now. Requests and hashing go to the blocking pool, so the executor's thread is
// free meanwhile.
asio::awaitable<void> updater_task(std::shared_ptr<BlockingPool> blocking) {
  if (auto line = previous_attempt_line()) log_message(*line);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(updater_settings().first_cycle_delay);
  co_await timer.async_wait(asio::use_awaitable);
  auto& state = updater_state();
  // The highest value makes the first cycle check at once instead of after an hour.
  std::uint64_t counter = std::numeric_limits<std::uint64_t>::max();
  // Read once for the task's whole life, so even an identifier that could not be saved stays the
  // same until the program ends.
  const std::string id = install_identifier();
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (!id.empty()) state.install_id = id;
    }
    const std::uint64_t s = unix_seconds();
    // Spreads the checks over 3300 to 3900 s so that installations do not all ask in step. The
    // clock picks the offset anew each cycle: s = 2 gives (2 * 2654435761) % 601 = 526, a
    // threshold of 3826.
    const std::uint64_t threshold = s == 0 ? 3300 : 3300 + (s * 2654435761ULL) % 601;
    if (counter >= threshold) {
      // Reset even when the check below is skipped because an update is waiting or a check is
      // running; the next try then comes about an hour later.
      counter = 0;
      bool ready = false;
      {
        std::lock_guard lock(state.mutex);
        ready = state.ready.has_value();
      }
      bool idle = false;
      if (!ready && state.checking.compare_exchange_strong(idle, true)) {
        CheckJob job = co_await blocking->run([&id] { return run_check_job(id); });
        record_check_outcome(std::move(job.outcome), job.interrupted);
      }
    }
    bool ready = false;
    bool mandatory = false;
    {
      std::lock_guard lock(state.mutex);
      if (state.ready) {
        ready = true;
        mandatory = state.ready->offer.mandatory;
      }
    }
    bool install = false;
    // A running session holds back even a mandatory update. Without one, a mandatory update goes
    // ahead with the window open, while others wait for it to be hidden.
    if (ready && !link_session_active().load() && !host_session_active().load()) {
      if (mandatory) {
        install = true;
      } else if (!updater_window_shown().load()) {
        const std::uint64_t now = unix_seconds();
        const std::uint64_t ended = link_session_ended_at().load();
        // A session end later than the clock counts as no idle time. With an end at 1000, 1119 is
        // still too early (119 s) and 1120 installs.
        const std::uint64_t idle_s = now > ended ? now - ended : 0;
        install = now != 0 && idle_s > 119;
      }
    }
    if (install) {
      const bool launched = co_await blocking->run([&id] {
        try {
          return install_ready_update(id);
        } catch (...) {
          return false;  // a failed install job counts as an installer not launched
        }
      });
      if (launched) {
        log_message("update: instalador lanzado (inactivo); saliendo para actualizar");
        // The installer asks the program to quit as the tray's Quit does, and puts the new version in
        // its place; the program ends here only if that request never comes.
        timer.expires_after(updater_settings().installer_close_wait);
        co_await timer.async_wait(asio::use_awaitable);
        // _Exit runs no destructors or exit handlers and need not flush streams, so buffered
        // output is written out first.
        std::fflush(stdout);
        std::_Exit(0);
      }
    }
    timer.expires_after(updater_settings().cycle);
    co_await timer.async_wait(asio::use_awaitable);
    // Adds 60 per cycle whatever the cycle's real length, so shortened cycles still check after 55
    // to 65 of them. It stops at the maximum, because wrapping to a small number would postpone
    // the next check.
    counter = counter > std::numeric_limits<std::uint64_t>::max() - 60 ? std::numeric_limits<std::uint64_t>::max() : counter + 60;
  }
}

}  // namespace quorblend::zq
