// Makes PEM certificates trusted roots of this Wine prefix's user (the CurrentUser Root store), as an
// administrator would with certutil: the installer tests' code-signing root and update-service root.
//   trust_root.exe ROOT.pem...
#include <windows.h>
// After windows.h:
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (root == nullptr) {
    std::fprintf(stderr, "trust_root: no Root store (%lu)\n", GetLastError());
    return 1;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    std::vector<BYTE> der;
    if (CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      der.resize(size);
      CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
    }
    if (der.empty() || !CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      std::fprintf(stderr, "trust_root: %ls was not added (%lu)\n", argv[i], GetLastError());
      ++failed;
    }
  }
  CertCloseStore(root, 0);
  return failed == 0 ? 0 : 1;
}
