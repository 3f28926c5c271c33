#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/state/host_identity.hpp"
#include "core/openssl_handles.hpp"
#include "platform/log.hpp"
#ifndef _WIN32
#include "platform/sim/control.hpp"
#endif

namespace quorblend::host {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

X509Ptr parse(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

class Identity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { made_ = new HostIdentity(*new_host_identity()); }
  static void TearDownTestSuite() { delete made_; }
#ifndef _WIN32
  void SetUp() override { platform::sim::set_user_key_file(dir_ / "usuario.key"); }
  void TearDown() override { platform::sim::set_user_key_file(std::nullopt); }
#endif
  std::filesystem::path host_dir() const { return dir_.path() / "Quorblend" / "host"; }

  static HostIdentity* made_;
  qbtest::TempDir dir_;
};
HostIdentity* Identity::made_ = nullptr;

TEST_F(Identity, a_new_certificate_has_exactly_the_fixed_fields) {
  const HostIdentity& id = *made_;
  X509Ptr cert = parse(id.cert_der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_get0_extensions(cert.get()), nullptr) << "no extensions field at all";
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)), ASN1_STRING_length(cn_value)),
            "Quorblend Gamestream Host");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  const ASN1_TIME* nb = X509_get0_notBefore(cert.get());
  const ASN1_TIME* na = X509_get0_notAfter(cert.get());
  EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(nb))), "260101000000Z");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(na))), "460101000000Z");
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "positive";
  EXPECT_LE(ASN1_STRING_length(serial), 16);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(id.cert_signature.size(), 256u);
  EvpPkeyPtr pub(X509_get_pubkey(cert.get()));
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  EXPECT_EQ(X509_verify(cert.get(), pub.get()), 1) << "self-signed";
  EXPECT_TRUE(identity_key_matches_certificate(id));
}

TEST_F(Identity, texts_end_their_lines_differently_and_the_id_has_its_shape) {
  const HostIdentity& id = *made_;
  EXPECT_TRUE(id.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(id.key_pem.ends_with("-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(id.key_pem.find('\r'), std::string::npos);
  EXPECT_TRUE(id.cert_pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_TRUE(id.cert_pem.ends_with("-----END CERTIFICATE-----\r\n"));
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < id.cert_pem.size(); ++i) {
    if (id.cert_pem[i] == '\n') {
      ++lf;
      if (i > 0 && id.cert_pem[i - 1] == '\r') ++crlf;
    }
  }
  EXPECT_EQ(lf, crlf);
  for (int i = 0; i < 20; ++i) {
    const std::string uid = new_host_unique_id();
    ASSERT_EQ(uid.size(), 36u);
    for (std::size_t p = 0; p < uid.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(uid[p], '-') << uid;
      } else {
        EXPECT_TRUE((uid[p] >= '0' && uid[p] <= '9') || (uid[p] >= 'A' && uid[p] <= 'F')) << uid;
      }
    }
  }
}

TEST_F(Identity, key_texts_that_are_not_pkcs8_rsa_are_unreadable) {
  // The same RSA key in its PKCS#1 form.
  const unsigned char* p = nullptr;
  BioPtr in(BIO_new_mem_buf(made_->key_pem.data(), static_cast<int>(made_->key_pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  BioPtr pkcs1(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(pkcs1.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(pkcs1.get(), &data);
  const std::string pkcs1_text(data, static_cast<std::size_t>(n));
  ASSERT_TRUE(pkcs1_text.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  (void)p;

  EvpPkeyPtr ec(EVP_EC_gen("P-256"));
  BioPtr ec_out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(ec_out.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  const long m = BIO_get_mem_data(ec_out.get(), &data);
  const std::string ec_text(data, static_cast<std::size_t>(m));

  for (const std::string& text : {pkcs1_text, ec_text, std::string("no pem here"),
                                  std::string("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n")}) {
    auto r = host_identity_from_parts(text, made_->cert_pem, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IdentityError::Unreadable);
    EXPECT_EQ(identity_error_key(r.error()), "identity.error.unreadable");
  }
}

TEST_F(Identity, given_certificates_are_used_as_they_are) {
  const HostIdentity other = *new_host_identity();
  // A certificate of another key is accepted here; the loader is the one that refuses the pair.
  auto mixed = host_identity_from_parts(made_->key_pem, other.cert_pem, " id ");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->cert_der, other.cert_der);
  EXPECT_EQ(mixed->unique_id, " id ");
  EXPECT_FALSE(identity_key_matches_certificate(*mixed));

  // Sections of other kinds are skipped; of several certificates the first counts.
  const std::string several = "junk\n" + made_->key_pem + other.cert_pem + made_->cert_pem;
  auto first = read_pem_certificate(several);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->der, other.cert_der);
  // LF-only line ends read the same.
  std::string lf_only = made_->cert_pem;
  std::erase(lf_only, '\r');
  auto lf = read_pem_certificate(lf_only);
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->der, made_->cert_der);

  for (const std::string& bad : {std::string("nothing"), std::string("-----BEGIN CERTIFICATE-----\r\nAAAA\r\n"
                                                                      "-----END CERTIFICATE-----\r\n"),
                                 made_->key_pem}) {
    auto r = host_identity_from_parts(made_->key_pem, bad, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IdentityError::BadCertificate);
  }
}

TEST_F(Identity, first_start_writes_three_files_and_the_next_reads_them_back) {
  auto first = load_host_identity(host_dir());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  ASSERT_FALSE(platform::log_tail().lines().empty());
  EXPECT_TRUE(platform::log_tail().lines().back().ends_with(
      "host de streaming: falta host-key.sealed: se hace una identidad nueva y se guarda"));
  EXPECT_EQ(slurp(host_dir() / "host-id.txt").size(), 36u);
  EXPECT_EQ(slurp(host_dir() / "host-id.txt"), first->identity.unique_id);
  EXPECT_EQ(slurp(host_dir() / "host-cert.pem"), first->identity.cert_pem);
  EXPECT_TRUE(first->identity.cert_pem.ends_with("\r\n"));
  const std::string sealed = slurp(host_dir() / "host-key.sealed");
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos) << "the key is stored sealed";
  EXPECT_FALSE(std::filesystem::exists(host_dir() / "host-key.sealed.tmp"));

  auto second = load_host_identity(host_dir());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->identity.unique_id, first->identity.unique_id);
  EXPECT_EQ(second->identity.cert_der, first->identity.cert_der);
  EXPECT_EQ(second->identity.key_pem, first->identity.key_pem);

  // An id file with a line end, or blanks around it, gives the bare id.
  put(host_dir() / "host-id.txt", "  " + first->identity.unique_id + "\r\n");
  auto trimmed = load_host_identity(host_dir());
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->identity.unique_id, first->identity.unique_id);
}

TEST_F(Identity, any_missing_file_makes_a_whole_new_identity) {
  auto first = load_host_identity(host_dir());
  ASSERT_TRUE(first);
  for (std::string_view file : {kHostKeyFile, kHostCertFile, kHostIdFile}) {
    auto before = load_host_identity(host_dir());
    ASSERT_TRUE(before);
    std::filesystem::remove(host_dir() / file);
    auto after = load_host_identity(host_dir());
    ASSERT_TRUE(after) << file;
    EXPECT_NE(platform::log_tail().lines().back().find("falta " + std::string(file)), std::string::npos);
    EXPECT_TRUE(after->created) << file;
    EXPECT_NE(after->identity.unique_id, before->identity.unique_id) << file;
    EXPECT_NE(after->identity.cert_der, before->identity.cert_der) << file;
    EXPECT_EQ(slurp(host_dir() / "host-id.txt"), after->identity.unique_id);
  }
}

TEST_F(Identity, a_key_that_does_not_belong_to_the_certificate_counts_as_no_identity) {
  auto first = load_host_identity(host_dir());
  ASSERT_TRUE(first);
  put(host_dir() / "host-cert.pem", made_->cert_pem);  // another key's certificate
  auto again = load_host_identity(host_dir());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created);
  EXPECT_TRUE(platform::log_tail().lines().back().ends_with(
      "host de streaming: el certificado guardado no es de la clave guardada: se hace una identidad nueva y se guarda"));
  EXPECT_TRUE(identity_key_matches_certificate(again->identity));
  EXPECT_NE(again->identity.cert_der, made_->cert_der);
}

TEST_F(Identity, stored_files_that_cannot_be_used_stop_the_start_and_stay) {
  auto first = load_host_identity(host_dir());
  ASSERT_TRUE(first);
  const std::string sealed = slurp(host_dir() / "host-key.sealed");

  put(host_dir() / "host-cert.pem", "this is not a certificate");
  auto bad_cert = load_host_identity(host_dir());
  ASSERT_FALSE(bad_cert);
  EXPECT_EQ(bad_cert.error(), IdentityError::BadCertificate);
  EXPECT_EQ(slurp(host_dir() / "host-cert.pem"), "this is not a certificate");
  put(host_dir() / "host-cert.pem", first->identity.cert_pem);

  put(host_dir() / "host-key.sealed", sealed.substr(0, sealed.size() - 3) + "xyz");
  auto damaged = load_host_identity(host_dir());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), IdentityError::Unreadable);
  EXPECT_EQ(slurp(host_dir() / "host-id.txt"), first->identity.unique_id);
  put(host_dir() / "host-key.sealed", sealed);

#ifndef _WIN32
  // The key sealed by another user of the PC.
  platform::sim::set_user_key_file(dir_ / "otro.key");
  auto other_user = load_host_identity(host_dir());
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error(), IdentityError::Unreadable);
  EXPECT_EQ(slurp(host_dir() / "host-key.sealed"), sealed);
#endif
}

TEST_F(Identity, a_file_that_is_there_but_unreadable_is_told_apart_from_a_missing_one) {
  auto first = load_host_identity(host_dir());
  ASSERT_TRUE(first);
  std::filesystem::remove(host_dir() / "host-id.txt");
  std::filesystem::create_directory(host_dir() / "host-id.txt");  // there, but no file to read
  auto r = load_host_identity(host_dir());
  ASSERT_FALSE(r) << "nor can the new id be written over it";
  EXPECT_EQ(r.error(), IdentityError::Unwritable);
  const std::string line = platform::log_tail().lines().back();
  EXPECT_NE(line.find("host de streaming: no se pudo leer host-id.txt ("), std::string::npos) << line;
  EXPECT_EQ(line.find("falta"), std::string::npos) << line;
}

TEST_F(Identity, a_folder_that_cannot_be_made_is_unwritable) {
  put(dir_ / "blocked", "a file where the folder should be");
  auto r = load_host_identity(dir_.path() / "blocked" / "host");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IdentityError::Unwritable);
  EXPECT_EQ(identity_error_key(r.error()), "identity.error.unwritable");
}

// At the first start the identity is made while the phone link makes its X25519 key and the UI server
// draws its token, all on their own threads. A libcrypto built without thread support (its locks and
// reference counts do nothing, and it sees every thread as the same one) corrupts its provider store
// there now and then; the thread ids show such a build every time, the keys being made side by side
// catch what it breaks.
TEST(IdentityThreads, identities_made_beside_other_key_work_on_other_threads_are_all_sound) {
  // Both threads live at once, so that the system cannot hand the first one's id to the second. The
  // meeting is a mutex and a condition variable: g++ 12's std::latch waits through a proxy where the
  // system has no futex (Windows), where an arrival can go unseen and leave the other thread waiting.
  CRYPTO_THREAD_ID ids[2]{};
  std::mutex mutex;
  std::condition_variable arrived;
  int present = 0;
  auto note = [&](int i) {
    ids[i] = CRYPTO_THREAD_get_current_id();
    std::unique_lock lock(mutex);
    if (++present == 2) arrived.notify_all();
    arrived.wait(lock, [&] { return present == 2; });
  };
  std::thread first(note, 0);
  std::thread second(note, 1);
  first.join();
  second.join();
  EXPECT_FALSE(CRYPTO_THREAD_compare_id(ids[0], ids[1])) << "libcrypto was built without thread support";

  constexpr int kThreads = 3;
  constexpr int kRounds = 2;
  std::vector<int> sound(kThreads, 0);
  std::vector<int> x25519(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto made = new_host_identity();
        if (made && parse(made->cert_der) != nullptr) ++sound[t];
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        if (key) ++x25519[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(sound[t], kRounds) << "thread " << t;
    EXPECT_EQ(x25519[t], 50) << "thread " << t;
  }
}

}  // namespace
}  // namespace quorblend::host
