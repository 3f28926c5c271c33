/*
 * Encrypts and decrypts small secrets with the Windows data protection API, tied to the current
 * user's account. The entropy text given when sealing must be given again when unsealing, or
 * decryption fails. Windows allocates the results, which are copied into Bytes and then released
 * with LocalFree.
 */
#include <windows.h>
// wincrypt.h after windows.h
#include <dpapi.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>

#include "platform/sealed.hpp"

namespace quorblend::platform {
namespace {

struct LocalFreer {
  void operator()(BYTE* p) const { ::LocalFree(p); }
};

// The blob only points at the caller's bytes, which must outlive the call. DATA_BLOB has no const
// pointer, hence the cast; the input is not written to.
DATA_BLOB blob_of(std::span<const std::uint8_t> bytes) {
  // An empty secret still needs a pointer: the API refuses a null one even with a zero length.
  static BYTE none = 0;
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = bytes.empty() ? &none : const_cast<BYTE*>(bytes.data());
  return b;
}

DATA_BLOB blob_of(std::string_view text) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(text.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(text.data()));
  return b;
}

}  // namespace

Result<Bytes> seal_for_user(std::span<const std::uint8_t> plain, std::string_view entropy) {
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show a prompt.
  if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(ErrorKind::System, "CryptProtectData", ::GetLastError());
  }
  // Takes ownership before the copy, so the buffer is freed even if allocating Bytes throws.
  std::unique_ptr<BYTE, LocalFreer> owned(out.pbData);
  return Bytes(out.pbData, out.pbData + out.cbData);
}

Result<Bytes> unseal_for_user(std::span<const std::uint8_t> blob, std::string_view entropy) {
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(ErrorKind::InvalidData, "CryptUnprotectData", ::GetLastError());
  }
  std::unique_ptr<BYTE, LocalFreer> owned(out.pbData);
  // Copied first because the plain text in the Windows buffer is then wiped before it is freed;
  // clearing the returned copy is up to the caller.
  Bytes plain(out.pbData, out.pbData + out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return plain;
}

}  // namespace quorblend::platform
