// Keeping the host identity across starts: three files in the host data folder, the private key
// sealed for the current user.
#include <optional>
#include <string>

#include "platform/log.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/sealed.hpp"
#include "stream_host/state/host_identity.hpp"
#include "core/utf8_text.hpp"

namespace quorblend::host {
namespace {

// Binds the sealed key to this one file: a blob of another store cannot be opened as the host key.
constexpr std::string_view kIdentityEntropy = "quorblend-host-identity-v1";
static_assert(kIdentityEntropy.size() == 26);

constexpr std::string_view kLogArea = "host de streaming: ";

struct StoredParts {
  platform::Bytes sealed_key;
  std::string cert_pem;
  std::string unique_id;
};

// Why a stored identity cannot be used as it is; the text ends up in the log.
struct Incomplete {
  std::string reason;
};

std::optional<std::string> read_text(const std::filesystem::path& path, std::string_view name,
                                     std::optional<Incomplete>& incomplete) {
  auto data = platform::read_file(path);
  if (!data) {
    // A missing file is the normal first start; a file that is there but cannot be read is worth
    // telling apart, since replacing it throws away an identity clients have pinned.
    if (!incomplete) {
      incomplete = Incomplete{data.error().kind == platform::ErrorKind::NotFound
                                  ? "falta " + std::string(name)
                                  : "no se pudo leer " + std::string(name) + " (" +
                                        platform::to_text(data.error()) + ")"};
    }
    return std::nullopt;
  }
  return std::move(*data);
}

std::expected<void, IdentityError> store_identity(const std::filesystem::path& dir, const HostIdentity& identity) {
  if (!platform::ensure_dir(dir)) return std::unexpected(IdentityError::Unwritable);
  auto sealed = platform::seal_for_user(
      std::span(reinterpret_cast<const std::uint8_t*>(identity.key_pem.data()), identity.key_pem.size()),
      kIdentityEntropy);
  if (!sealed) return std::unexpected(IdentityError::Unwritable);
  // Each file goes to a sibling temporary first and is moved into place, so an interrupted write
  // leaves the previous file whole rather than a torn one.
  if (!platform::replace_file(dir / platform::path_from_utf8(kHostKeyFile), std::span<const std::uint8_t>(*sealed),
                              platform::sibling_temp(dir / platform::path_from_utf8(kHostKeyFile)))) {
    return std::unexpected(IdentityError::Unwritable);
  }
  if (!platform::replace_file(dir / platform::path_from_utf8(kHostCertFile), identity.cert_pem)) {
    return std::unexpected(IdentityError::Unwritable);
  }
  if (!platform::replace_file(dir / platform::path_from_utf8(kHostIdFile), identity.unique_id)) {
    return std::unexpected(IdentityError::Unwritable);
  }
  return {};
}

std::expected<LoadedIdentity, IdentityError> create_identity(const std::filesystem::path& dir,
                                                             const Incomplete& why) {
  // Said first, so a failure to store it still leaves the reason in the log.
  platform::log_message(std::string(kLogArea) + why.reason + ": se hace una identidad nueva y se guarda");
  auto identity = new_host_identity();
  if (!identity) return std::unexpected(identity.error());
  if (auto stored = store_identity(dir, *identity); !stored) return std::unexpected(stored.error());
  return LoadedIdentity{std::move(*identity), true};
}

}  // namespace

std::expected<LoadedIdentity, IdentityError> load_host_identity(const std::filesystem::path& host_dir) {
  std::optional<Incomplete> incomplete;
  StoredParts parts;

  // All three reads are made, so the log names the first file that is missing or unreadable.
  auto key = read_text(host_dir / platform::path_from_utf8(kHostKeyFile), kHostKeyFile, incomplete);
  auto cert = read_text(host_dir / platform::path_from_utf8(kHostCertFile), kHostCertFile, incomplete);
  auto id = read_text(host_dir / platform::path_from_utf8(kHostIdFile), kHostIdFile, incomplete);
  if (cert && !is_valid_utf8(*cert) && !incomplete) incomplete = Incomplete{std::string(kHostCertFile) + " no es texto"};
  if (id && !is_valid_utf8(*id) && !incomplete) incomplete = Incomplete{std::string(kHostIdFile) + " no es texto"};
  if (incomplete) return create_identity(host_dir, *incomplete);

  auto unsealed = platform::unseal_for_user(
      std::span(reinterpret_cast<const std::uint8_t*>(key->data()), key->size()), kIdentityEntropy);
  if (!unsealed) return std::unexpected(IdentityError::Unreadable);
  std::string key_pem(unsealed->begin(), unsealed->end());
  std::fill(unsealed->begin(), unsealed->end(), std::uint8_t{0});
  if (!is_valid_utf8(key_pem)) return std::unexpected(IdentityError::Unreadable);

  auto identity = host_identity_from_parts(std::move(key_pem), std::move(*cert), std::string(trim_white_space(*id)));
  if (!identity) return std::unexpected(identity.error());
  // A start that was cut off between the writes of a new identity leaves a key with someone else's
  // certificate; such a pair could never serve TLS, so it counts as no identity at all.
  if (!identity_key_matches_certificate(*identity)) {
    return create_identity(host_dir, Incomplete{"el certificado guardado no es de la clave guardada"});
  }
  return LoadedIdentity{std::move(*identity), false};
}

}  // namespace quorblend::host
