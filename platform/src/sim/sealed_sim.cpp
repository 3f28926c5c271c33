// The simulated PC's data protection: AES-256-GCM under a 32-byte key that stands for the user's
// credentials. The key lives in a file only its owner can read; a blob sealed under another user's key
// (another file) or with another entropy text fails to open.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/sealed.hpp"
#include "platform/sim/control.hpp"

namespace quorblend::platform {
namespace {

// A sealed blob is this mark, the nonce, the tag and then the ciphertext, which is as long as the
// plain text. The fixed part takes 4 + 12 + 16 = 32 bytes.
constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'B', 'S', '1'};
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// Lets the early returns free the context without code of their own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to shared state, so callers hold key_mutex while they use it.
std::optional<std::filesystem::path>& key_file_override() {
  static std::optional<std::filesystem::path> p;
  return p;
}

std::filesystem::path default_key_file() {
  std::filesystem::path base;
  // A variable that is set but empty counts as unset and the next choice applies.
  if (auto xdg = env_var_exact("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = path_from_utf8(*xdg);
  } else if (auto home = env_var_exact("HOME"); home && !home->empty()) {
    base = path_from_utf8(*home) / ".config";
  } else {
    base = "/tmp";
  }
  // The user id in the name keeps users apart when they share a base folder.
  return base / "quorblend-sim" / ("usuario-" + std::to_string(::getuid()) + ".key");
}

// Reads the user's key, making it on first use. A key file that others could read, or that belongs to
// someone else, is refused rather than trusted.
Result<std::array<std::uint8_t, kKeyLen>> load_user_key() {
  // Held through reading and creation, so two threads of this process can't both make a key.
  std::lock_guard lock(key_mutex());
  const std::filesystem::path path = key_file_override().value_or(default_key_file());
  std::array<std::uint8_t, kKeyLen> key{};

  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    if (auto made = ensure_dir(path.parent_path()); !made) return std::unexpected(made.error());
    // The key is drawn before the file is created, so a failure here leaves no empty file behind.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return fail(ErrorKind::System, "sin aleatoriedad para la clave de usuario");
    }
    // O_EXCL lets just one creator win, so a key already in use is not overwritten. Mode 0600
    // meets the permission check that later reads apply.
    const int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (wfd >= 0) {
      // A short write or a failed fsync counts as failure, and the file is removed so that the
      // next call doesn't find a partial key. Syncing first matters because data sealed under a
      // key lost in a crash could not be opened again.
      const bool ok = ::write(wfd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(wfd) == 0;
      ::close(wfd);
      if (!ok) {
        ::unlink(path.c_str());
        return fail(ErrorKind::Io, "no se pudo escribir la clave de usuario");
      }
      return key;
    }
    if (errno != EEXIST) return fail(ErrorKind::Io, "no se pudo crear la clave de usuario", static_cast<std::uint32_t>(errno));
    // Another process made it first: use theirs.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    return fail(errno == EACCES ? ErrorKind::AccessDenied : ErrorKind::Io, "no se pudo abrir la clave de usuario",
                static_cast<std::uint32_t>(errno));
  }
  struct stat st {};
  // Examines the open descriptor, not the path, so the file checked is the file read. The mask 077
  // covers the group and other bits: 0600 passes, 0640 is refused.
  const bool stat_ok = ::fstat(fd, &st) == 0;
  ssize_t n = -1;
  if (stat_ok && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
    n = ::read(fd, key.data(), key.size());
  }
  ::close(fd);
  // Tested again after the close so that a refused file is reported as such and not as an
  // incomplete key.
  if (!stat_ok || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail(ErrorKind::AccessDenied, "la clave de usuario no es solo de su dueño");
  }
  if (n != static_cast<ssize_t>(key.size())) return fail(ErrorKind::InvalidData, "clave de usuario incompleta");
  return key;
}

}  // namespace

namespace sim {
// An empty optional goes back to the default path. The key is not cached, so the change applies
// from the next seal or unseal.
void set_user_key_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(key_mutex());
  key_file_override() = std::move(path);
}
std::filesystem::path user_key_file() {
  std::lock_guard lock(key_mutex());
  return key_file_override().value_or(default_key_file());
}
}  // namespace sim

Result<Bytes> seal_for_user(std::span<const std::uint8_t> plain, std::string_view entropy) {
  auto key = load_user_key();
  if (!key) return std::unexpected(key.error());
  // Sized once for all four parts; the pointers below stay valid because the buffer is not
  // resized.
  Bytes out(kMagic.size() + kNonceLen + kTagLen + plain.size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::uint8_t* nonce = out.data() + kMagic.size();
  std::uint8_t* tag = nonce + kNonceLen;
  std::uint8_t* body = tag + kTagLen;
  // A fresh nonce for each seal: GCM loses its protection if one repeats under the same key.
  if (RAND_bytes(nonce, kNonceLen) != 1) return fail(ErrorKind::System, "sin aleatoriedad para el sello");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters and the chain stops at the first failure. The null output marks the entropy
  // text as authenticated data: it is neither encrypted nor stored, so the caller must give the
  // same text to unseal. The tag can be fetched only after the final step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                        static_cast<int>(entropy.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
  if (!ok) return fail(ErrorKind::System, "no se pudo sellar");
  return out;
}

Result<Bytes> unseal_for_user(std::span<const std::uint8_t> blob, std::string_view entropy) {
  // The length test runs first, so memcmp stays inside the blob and body_len below can't wrap: 32
  // bytes give an empty body, 42 give 10. Testing before the key is loaded also means a foreign
  // blob doesn't cause a key file to be made.
  if (blob.size() < kMagic.size() + kNonceLen + kTagLen ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
    return fail(ErrorKind::InvalidData, "el sello no es de este equipo");
  }
  auto key = load_user_key();
  if (!key) return std::unexpected(key.error());
  const std::uint8_t* nonce = blob.data() + kMagic.size();
  const std::uint8_t* tag = nonce + kNonceLen;
  const std::uint8_t* body = tag + kTagLen;
  const std::size_t body_len = blob.size() - kMagic.size() - kNonceLen - kTagLen;
  Bytes out(body_len);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The OpenSSL control call takes a non-const pointer, while the blob is read-only.
  std::array<std::uint8_t, kTagLen> tag_copy{};
  std::memcpy(tag_copy.data(), tag, kTagLen);
  // DecryptUpdate already writes plain text that is not yet verified; the tag is compared in
  // DecryptFinal, so it must be set before, and `out` is returned only once that has passed.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                        static_cast<int>(entropy.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(body_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag_copy.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) == 1;
  if (!ok) return fail(ErrorKind::InvalidData, "el sello no se abre con esta clave o esta entropía");
  return out;
}

}  // namespace quorblend::platform
