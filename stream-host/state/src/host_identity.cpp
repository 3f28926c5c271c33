/*
 * Creates and reads the host's identity: an RSA key, a self-signed certificate and a unique id. A
 * new identity is generated, written as PEM and then handed to host_identity_from_parts, the same
 * function that rebuilds a stored one, so both take one parsing path. Failures travel up as
 * IdentityError values, and nothing is written to disk here. Matching the certificate against the
 * key is a separate step, identity_key_matches_certificate, which the caller runs on a loaded
 * pair.
 */
#include "stream_host/state/host_identity.hpp"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "stream_host/state/pem.hpp"
#include "core/hex.hpp"
#include "core/openssl_handles.hpp"

namespace quorblend::host {
namespace {

// Goes into the certificate as both subject and issuer.
constexpr std::string_view kCommonName = "Quorblend Gamestream Host";
// The label of an unencrypted PKCS#8 section. read_key_pem compares it exactly, so a key under
// "RSA PRIVATE KEY" or "ENCRYPTED PRIVATE KEY" is reported as unreadable.
constexpr std::string_view kKeyLabel = "PRIVATE KEY";
constexpr std::string_view kCertLabel = "CERTIFICATE";

// These deleters let unique_ptr free OpenSSL objects on each early return; unique_ptr skips the
// call for a null pointer.
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};
struct Asn1IntegerFree {
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
struct X509NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

// Zeroes a secret buffer before its memory goes back.
struct Wiped {
  // Size this once, before the secret goes in: if the vector grew later, the old block would be
  // released without being wiped.
  std::vector<std::uint8_t> bytes;
  ~Wiped() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

std::expected<EvpPkeyPtr, IdentityError> generate_rsa_key() {
  // The algorithm is looked up by name in OpenSSL's default library context. keygen_init has to
  // succeed before the key size and the exponent can be set on the context.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return std::unexpected(IdentityError::Generate);
  // OpenSSL draws two distinct primes of 1024 bits whose product is exactly 2048 bits long.
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) return std::unexpected(IdentityError::Generate);
  // 65537 is the customary RSA public exponent. The set1 call copies the number, so e keeps
  // ownership and frees its own.
  BignumPtr e(BN_new());
  if (!e || BN_set_word(e.get(), 65537) != 1 || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
    return std::unexpected(IdentityError::Generate);
  }
  // Starts as null so that EVP_PKEY_generate allocates the key; the returned handle then owns it.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return std::unexpected(IdentityError::Generate);
  return EvpPkeyPtr(raw);
}

// Converts the key to PKCS#8, encodes that as DER and wraps it in PEM. The DER bytes sit in a
// Wiped buffer, so they are cleared on the failing paths too.
std::expected<std::string, IdentityError> encode_key_pem(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  if (!info) return std::unexpected(IdentityError::Generate);
  // With a null output the call just reports the encoded length; the second call below does the
  // writing.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (len <= 0) return std::unexpected(IdentityError::Generate);
  Wiped der;
  der.bytes.resize(static_cast<std::size_t>(len));
  // i2d moves the pointer it is given past the written bytes, so it gets a copy and der keeps the
  // start of the buffer.
  unsigned char* p = der.bytes.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != len) return std::unexpected(IdentityError::Generate);
  return pem::encode(kKeyLabel, der.bytes, "\n");
}

// The key text must open with a PKCS#8 section that holds an RSA key.
std::expected<EvpPkeyPtr, IdentityError> read_key_pem(std::string_view key_pem) {
  const std::vector<pem::Section> found = pem::sections(key_pem);
  // Just the first section counts: a file with a certificate ahead of its key is refused.
  if (found.empty() || found.front().label != kKeyLabel) return std::unexpected(IdentityError::Unreadable);
  auto decoded = pem::decode_base64(found.front().base64);
  if (!decoded) return std::unexpected(IdentityError::Unreadable);
  Wiped der{std::move(*decoded)};
  const unsigned char* p = der.bytes.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.bytes.size())));
  if (!info) return std::unexpected(IdentityError::Unreadable);
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  // PKCS#8 can hold other key types, so an elliptic curve key would decode without trouble and is
  // turned away at this point.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected(IdentityError::Unreadable);
  return key;
}

// Sets one end of the validity period. The set1 calls copy the time, so t is still freed here.
// Two-digit years below 50 mean 20xx: 46 is 2046, and 2049 is the last year this form can express.
bool set_fixed_time(X509* cert, const char* utc_time, bool not_before) {
  std::unique_ptr<ASN1_TIME, Asn1TimeFree> t(ASN1_TIME_new());
  // The two-digit-year form is UTCTime, as the certificate's validity must be written.
  if (!t || ASN1_UTCTIME_set_string(t.get(), utc_time) != 1) return false;
  return not_before ? X509_set1_notBefore(cert, t.get()) == 1 : X509_set1_notAfter(cert, t.get()) == 1;
}

// Builds a self-signed X.509 certificate for the key and returns it as PEM. The key is borrowed
// and must hold its private half, since it also signs.
std::expected<std::string, IdentityError> make_certificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 stands for X.509 v3.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return std::unexpected(IdentityError::Generate);

  std::array<std::uint8_t, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return std::unexpected(IdentityError::Generate);
  // Clears the top bit, so 0xFF becomes 0x7F. A DER integer is signed, and a first byte of 0x80 or
  // more would need an extra zero byte in front, making the serial 17 bytes long instead of 16.
  serial[0] &= 0x7F;
  BignumPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  // A failed BN_bin2bn is carried on as a null serial_int, so one check below covers both steps.
  std::unique_ptr<ASN1_INTEGER, Asn1IntegerFree> serial_int(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial_int || X509_set_serialNumber(cert.get(), serial_int.get()) != 1) {
    return std::unexpected(IdentityError::Generate);
  }

  std::unique_ptr<X509_NAME, X509NameFree> name(X509_NAME_new());
  // A plain string type (not MBSTRING_*) makes OpenSSL keep UTF8String instead of picking one.
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                          reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                          static_cast<int>(kCommonName.size()), -1, 0) != 1) {
    return std::unexpected(IdentityError::Generate);
  }
  // Subject and issuer are the same name, as a self-signed certificate requires.
  if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return std::unexpected(IdentityError::Generate);
  }
  // Fixed dates, whatever the clock says when the certificate is made.
  if (!set_fixed_time(cert.get(), "260101000000Z", true) || !set_fixed_time(cert.get(), "460101000000Z", false)) {
    return std::unexpected(IdentityError::Generate);
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return std::unexpected(IdentityError::Generate);
  // Signing comes after the other fields are set, because the signature covers them and a later
  // change would invalidate it. X509_sign returns the signature's size on success, hence the test
  // against zero and not against 1.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::unexpected(IdentityError::Generate);

  const int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return std::unexpected(IdentityError::Generate);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  if (i2d_X509(cert.get(), &p) != len) return std::unexpected(IdentityError::Generate);
  return pem::encode(kCertLabel, der, "\r\n");
}

}  // namespace

// Gives the text key for an error. The return after the switch covers a value outside the enum.
std::string_view identity_error_key(IdentityError error) {
  switch (error) {
    case IdentityError::Generate: return "identity.error.generate";
    case IdentityError::Unreadable: return "identity.error.unreadable";
    case IdentityError::Unwritable: return "identity.error.unwritable";
    case IdentityError::BadCertificate: return "identity.error.badCertificate";
  }
  return "identity.error.generate";
}

std::string new_host_unique_id() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes only fails when the OS gives OpenSSL no entropy at all; the id stays usable then but
  // would not be unique, which the caller cannot fix either.
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  // 16 bytes give 32 hex digits, cut below into groups of 8, 4, 4, 4 and 12. The result has the
  // shape of a UUID, but no version or variant bits are set.
  const std::string hex = encode_hex_upper(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// Uses the first CERTIFICATE section and skips sections with other labels. If that one cannot be
// decoded the call fails and does not try a later one; text without such a section gives
// BadCertificate too.
std::expected<PemCertificate, IdentityError> read_pem_certificate(std::string_view text) {
  for (const pem::Section& section : pem::sections(text)) {
    if (section.label != kCertLabel) continue;
    auto der = pem::decode_base64(section.base64);
    if (!der || der->empty()) return std::unexpected(IdentityError::BadCertificate);
    const unsigned char* p = der->data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (!cert) return std::unexpected(IdentityError::BadCertificate);
    PemCertificate out;
    const ASN1_BIT_STRING* sig = nullptr;
    // sig points into cert and is not owned, so its bytes are copied out before cert is freed at
    // the end of the block.
    X509_get0_signature(&sig, nullptr, cert.get());
    if (sig == nullptr) return std::unexpected(IdentityError::BadCertificate);
    out.signature.assign(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
    // Takes the whole SubjectPublicKeyInfo, algorithm included. i2d_PUBKEY writes the same
    // structure, which is what lets identity_key_matches_certificate compare plain bytes.
    const int spki_len = spki ? i2d_X509_PUBKEY(spki, nullptr) : -1;
    if (spki_len <= 0) return std::unexpected(IdentityError::BadCertificate);
    out.public_key_info.resize(static_cast<std::size_t>(spki_len));
    unsigned char* q = out.public_key_info.data();
    i2d_X509_PUBKEY(spki, &q);
    out.der = std::move(*der);
    return out;
  }
  return std::unexpected(IdentityError::BadCertificate);
}

// Views the same bytes as text without copying. The result owns its data, so the input may go away
// afterwards.
std::expected<PemCertificate, IdentityError> read_pem_certificate(std::span<const std::uint8_t> pem) {
  return read_pem_certificate(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
}

// Assembles an identity from its stored pieces. The key must parse; without a certificate, one is
// made from that key. It does not check that a given certificate belongs to the key, and unique_id
// is taken as it comes.
std::expected<HostIdentity, IdentityError> host_identity_from_parts(std::string key_pem,
                                                                    std::optional<std::string> cert_pem,
                                                                    std::string unique_id) {
  auto key = read_key_pem(key_pem);
  if (!key) return std::unexpected(key.error());
  if (!cert_pem) {
    auto made = make_certificate(key->get());
    if (!made) return std::unexpected(made.error());
    cert_pem = std::move(*made);
  }
  // A certificate made just above is parsed back from its text as well, so the DER, signature and
  // public key fields are derived the same way in both cases.
  auto cert = read_pem_certificate(*cert_pem);
  if (!cert) return std::unexpected(cert.error());
  HostIdentity identity;
  // The key is given up here, so this has to stay after make_certificate, which borrows it.
  identity.signing_key = share_pkey(std::move(*key));
  identity.key_pem = std::move(key_pem);
  identity.cert_pem = std::move(*cert_pem);
  identity.cert_der = std::move(cert->der);
  identity.cert_signature = std::move(cert->signature);
  identity.cert_public_key_info = std::move(cert->public_key_info);
  identity.unique_id = std::move(unique_id);
  return identity;
}

std::expected<HostIdentity, IdentityError> new_host_identity() {
  auto key = generate_rsa_key();
  if (!key) return std::unexpected(key.error());
  auto key_pem = encode_key_pem(key->get());
  if (!key_pem) return std::unexpected(key_pem.error());
  // The key is read back from its text, so a new identity and a reloaded one are built alike.
  return host_identity_from_parts(std::move(*key_pem), std::nullopt, new_host_unique_id());
}

// Encodes the public half of the signing key and compares it with the bytes taken from the
// certificate. An identity without a key, or with one that cannot be encoded, counts as no match.
bool identity_key_matches_certificate(const HostIdentity& identity) {
  if (!identity.signing_key) return false;
  const int len = i2d_PUBKEY(identity.signing_key.get(), nullptr);
  if (len <= 0) return false;
  std::vector<std::uint8_t> spki(static_cast<std::size_t>(len));
  unsigned char* p = spki.data();
  i2d_PUBKEY(identity.signing_key.get(), &p);
  return spki == identity.cert_public_key_info;
}

}  // namespace quorblend::host
