// WinVerifyTrust on installers signed by osslsigncode with a test root that the test trusts for the
// current user while it runs.
#include <windows.h>
// After windows.h:
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::zq {
namespace {

const std::filesystem::path kFixtures = QB_SIGNED_FIXTURES;

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<BYTE> der_of_pem(const std::string& pem) {
  DWORD size = 0;
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  return der;
}

TEST(InstallerSignature, only_an_intact_installer_signed_with_the_pinned_key_of_the_maker_passes) {
  const auto pin = platform::read_file(kFixtures / "signer-key.txt");
  ASSERT_TRUE(pin);
  const std::vector<std::string> keys{std::string(pin->substr(0, 64))};
  const std::vector<std::string> other_key{std::string(64, '0')};
  EXPECT_FALSE(platform_signature_check(kFixtures / "unsigned.exe", "Quorblend", keys));
  // Signed, but by a root nobody trusts: Windows refuses it; Wine's trust provider does not look at the
  // root, so there this case only runs on Windows itself.
  if (!running_under_wine()) {
    EXPECT_FALSE(platform_signature_check(kFixtures / "signed.exe", "Quorblend", keys));
  }

  const auto pem = platform::read_file(kFixtures / "test-root.pem");
  ASSERT_TRUE(pem);
  const auto der = der_of_pem(*pem);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  ASSERT_NE(root, nullptr);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added));
  const auto accepted = platform_signature_check(kFixtures / "signed.exe", "Quorblend", keys);
  const auto other_maker = platform_signature_check(kFixtures / "signed.exe", "Otra Empresa", keys);
  // The right name on a certificate with another key: anyone can have a certificate made out to a name.
  const auto other_signer_key = platform_signature_check(kFixtures / "signed.exe", "Quorblend", other_key);
  const auto nothing_pinned = platform_signature_check(kFixtures / "signed.exe", "Quorblend", {});
  const auto tampered = platform_signature_check(kFixtures / "tampered.exe", "Quorblend", keys);
  CertDeleteCertificateFromStore(added);
  CertCloseStore(root, 0);

  EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error());
  ASSERT_FALSE(other_maker);
  EXPECT_EQ(other_maker.error(), "firmado por Quorblend");
  ASSERT_FALSE(other_signer_key);
  EXPECT_EQ(other_signer_key.error(), "clave del firmante no fijada: " + keys[0]);
  ASSERT_FALSE(nothing_pinned);
  EXPECT_EQ(nothing_pinned.error(), "esta compilación no fija ninguna clave de firmante");
  EXPECT_FALSE(tampered);
}

}  // namespace
}  // namespace quorblend::zq
