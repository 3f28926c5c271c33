/*
 * Runs real TLS handshakes in memory to check which client certificates the host accepts. Each
 * test makes throwaway identities, puts some of them in the paired-clients store and connects
 * through a server context built by the host's own TLS configuration. The result is the server's
 * verdict, and refusals() then shows which rejection events the verifier sent. The verifier and
 * the tests share one store, so a change made between two handshakes counts for the second.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "qbtest/temp_dir.hpp"
#include "core/hex.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/state/paired_verifier.hpp"
#include "support/control_test_support.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

// One deleter for the four OpenSSL types: the pointer's type picks the overload, so each object
// goes to its own free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using CtxPtr = std::unique_ptr<SSL_CTX, Free>;
using SslPtr = std::unique_ptr<SSL, Free>;

KeyPtr new_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// A self-signed certificate; `not_after_s` below zero makes it expired already.
CertPtr self_signed(EVP_PKEY* key, long serial, long not_after_s = 86400) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // An expired certificate needs a start before its end: with -3600 it ran from 90000 seconds ago
  // to 3600 seconds ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_after_s < 0 ? not_after_s - 86400 : 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cliente"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

platform::Bytes der_of(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so the bytes are copied out and
  // the buffer is released with OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  platform::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

struct Identity {
  KeyPtr key;
  CertPtr cert;
};

Identity make_identity(long serial, long not_after_s = 86400) {
  Identity id;
  id.key = new_key();
  id.cert = self_signed(id.key.get(), serial, not_after_s);
  return id;
}

class VerifierHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = qbtest::make_test_host(dir_.path());
    verifier_ = std::make_shared<PairedVerifier>(host_.shared, default_signature_algorithms());
    // The HTTPS listener's own TLS configuration, so the test checks what the host runs.
    auto tls = build_tls_config(qbtest::test_identity(0), verifier_);
    ASSERT_TRUE(tls) << tls.error();
    tls_ = std::move(*tls);
    // A borrowed pointer: the context belongs to tls_, which must stay alive as long as handshakes
    // are made.
    server_ctx_ = tls_->context().native_handle();
  }

  // Stores the certificate as a pairing would and holds the lock just for this call, so the
  // verifier can take it during the handshake.
  void store(const std::string& uniqueid, const platform::Bytes& der) {
    auto clients = host_.shared->paired_clients.lock();
    upsert_paired_client(*clients, uniqueid, "Cliente " + uniqueid, der, "", 1);
  }

  // Runs one full handshake in memory; true when the server finished it.
  bool handshake(const Identity* client) {
    CtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
    if (client) {
      SSL_CTX_use_certificate(client_ctx.get(), client->cert.get());
      SSL_CTX_use_PrivateKey(client_ctx.get(), client->key.get());
    }
    SslPtr c(SSL_new(client_ctx.get()));
    SslPtr s(SSL_new(server_ctx_));
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    // SSL_set_bio hands the BIO over to the SSL object, which frees it, so neither BIO is released
    // here.
    SSL_set_bio(c.get(), client_bio, client_bio);
    SSL_set_bio(s.get(), server_bio, server_bio);
    SSL_set_connect_state(c.get());
    SSL_set_accept_state(s.get());
    bool client_done = false;
    for (int round = 0; round < 50; ++round) {
      if (!client_done) {
        const int r = SSL_do_handshake(c.get());
        // Once finished or failed, the client is not stepped again, but the server still has to
        // read what it sent last, be it a certificate or an alert.
        if (r == 1) client_done = true;
        else if (SSL_get_error(c.get(), r) != SSL_ERROR_WANT_READ) client_done = true;  // failed
      }
      const int r = SSL_do_handshake(s.get());
      if (r == 1) return true;
      if (SSL_get_error(s.get(), r) != SSL_ERROR_WANT_READ) return false;
    }
    // The limit of 50 rounds turns two sides that wait for each other into a failure instead of an
    // endless loop.
    return false;
  }

  // Empties the event queue and keeps the rejections, so a second call reports only what happened
  // since the first.
  std::vector<host_event::CertRejected> refusals() {
    std::vector<host_event::CertRejected> out;
    while (auto e = host_.host_events.try_receive()) {
      if (auto* r = std::get_if<host_event::CertRejected>(&*e)) out.push_back(*r);
    }
    return out;
  }

  qbtest::TempDir dir_;
  qbtest::TestHost host_;
  std::shared_ptr<TlsServerConfig> tls_;
  SSL_CTX* server_ctx_ = nullptr;
  std::shared_ptr<PairedVerifier> verifier_;
};

// The accepted handshake must send no event and the refused one exactly one, which carries the
// fingerprint of the certificate presented, not of the stored one.
TEST_F(VerifierHandshake, accepts_exactly_a_stored_certificate) {
  const Identity paired = make_identity(10);
  const Identity stranger = make_identity(11);
  store("u-paired", der_of(paired.cert.get()));
  EXPECT_TRUE(handshake(&paired));
  EXPECT_TRUE(refusals().empty());
  EXPECT_FALSE(handshake(&stranger));
  const auto refused = refusals();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].presented_fingerprint, short_fingerprint(der_of(stranger.cert.get())));
  EXPECT_EQ(host_event_log_line(refused[0]),
            "host de streaming: certificado de cliente rechazado (" + refused[0].presented_fingerprint + ")");
}

TEST_F(VerifierHandshake, a_client_without_a_certificate_fails_without_an_event) {
  // With a certificate in the store, the failure below comes from the client presenting none and
  // not from an empty store.
  store("u-paired", der_of(make_identity(10).cert.get()));
  EXPECT_FALSE(handshake(nullptr));
  EXPECT_TRUE(refusals().empty());
}

// The three handshakes use the same server context, so the differing results show that the store
// is consulted each time and not copied when the context is built.
TEST_F(VerifierHandshake, pairing_and_unpairing_take_effect_at_the_next_handshake) {
  const Identity phone = make_identity(20);
  EXPECT_FALSE(handshake(&phone));
  store("u-phone", der_of(phone.cert.get()));
  EXPECT_TRUE(handshake(&phone));
  remove_paired_client(*host_.shared->paired_clients.lock(), "u-phone");
  EXPECT_FALSE(handshake(&phone));
}

// The second certificate has the same key and subject but serial 31 instead of 30. Owning the
// paired key is not enough: the certificate itself must match.
TEST_F(VerifierHandshake, the_same_key_in_a_reissued_certificate_is_refused) {
  Identity original = make_identity(30);
  store("u1", der_of(original.cert.get()));
  Identity reissued;
  reissued.cert = self_signed(original.key.get(), 31);
  // Both identities will free this key, so it needs a second reference; without it the key would
  // be freed twice.
  EVP_PKEY_up_ref(original.key.get());
  reissued.key.reset(original.key.get());
  EXPECT_FALSE(handshake(&reissued));
  EXPECT_TRUE(handshake(&original));
}

// The certificate ended an hour ago and no authority vouches for it. Being in the store is what
// counts, so old pairings keep working.
TEST_F(VerifierHandshake, a_stored_expired_self_signed_certificate_is_accepted) {
  const Identity expired = make_identity(40, -3600);
  store("u-old", der_of(expired.cert.get()));
  EXPECT_TRUE(handshake(&expired));
}

TEST_F(VerifierHandshake, the_refusal_lists_every_decodable_stored_certificate_in_uniqueid_order) {
  const Identity a = make_identity(50), b = make_identity(51), c = make_identity(52), stranger = make_identity(53);
  // Stored as c, a, b so that the expected a, b, c cannot be mere insertion order.
  store("c", der_of(c.cert.get()));
  store("a", der_of(a.cert.get()));
  store("b", der_of(b.cert.get()));
  // "XYZ" is not hexadecimal, so this record has no certificate to fingerprint. It must be left
  // out of the list without spoiling the other three.
  host_.shared->paired_clients.lock()->by_unique_id["d-bad"] = PairedClient{"Roto", "XYZ", false, 0, 0, "", {}};
  EXPECT_FALSE(handshake(&stranger));
  const auto refused = refusals();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].stored_fingerprints,
            (std::vector<std::string>{short_fingerprint(der_of(a.cert.get())), short_fingerprint(der_of(b.cert.get())),
                                      short_fingerprint(der_of(c.cert.get()))}));
}

// When the store's lock is poisoned the verifier fails closed: even a stored certificate is
// refused. The event is still sent, with no stored fingerprints because the list cannot be read.
TEST_F(VerifierHandshake, a_poisoned_store_refuses_everyone_with_an_empty_list) {
  const Identity paired = make_identity(60);
  store("u", der_of(paired.cert.get()));
  qbtest::poison(host_.shared->paired_clients);
  EXPECT_FALSE(handshake(&paired));
  const auto refused = refusals();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].stored_fingerprints.empty());
}

TEST(PairedVerifierText, names_the_type_and_both_fields) {
  qbtest::TempDir dir;
  auto host = qbtest::make_test_host(dir.path());
  const PairedVerifier verifier(host.shared, default_signature_algorithms());
  const std::string text = debug_text(verifier);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("PairedVerifier { shared: HostShared { config: HostConfig {", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(", .. }, algs: [ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519, "
                             "rsa_pss_rsae_sha512, rsa_pss_rsae_sha384, rsa_pss_rsae_sha256, rsa_pkcs1_sha512, "
                             "rsa_pkcs1_sha384, rsa_pkcs1_sha256] }"))
      << text;
  // The codes stand in the same order as the names above, starting with 0x0503 for
  // ecdsa_secp384r1_sha384, and a change of order fails the test too.
  EXPECT_EQ(default_signature_algorithms().schemes,
            (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401}));
}

}  // namespace
}  // namespace quorblend::host
