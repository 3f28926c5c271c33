// The installer's Authenticode signature (WinVerifyTrust with revocation checks, then the signer's name
// and pinned public key), and its start: the file itself through CreateProcessW, its switches as
// arguments, never through the command interpreter.
#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <span>
#include <vector>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::zq {

namespace {

struct StoreCloser {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  ~StoreCloser() {
    if (store) ::CertCloseStore(store, 0);
    if (msg) ::CryptMsgClose(msg);
  }
};

struct Signer {
  std::string name;  // the simple display name
  std::optional<std::string> key_sha256;
};

// The embedded signature's signer certificate: its name and its public key's hash.
std::optional<Signer> signer_of(const std::wstring& file) {
  StoreCloser owned;
  DWORD encoding = 0, content = 0, format = 0;
  if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &owned.store, &owned.msg,
                          nullptr)) {
    return std::nullopt;
  }
  DWORD size = 0;
  if (!::CryptMsgGetParam(owned.msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!::CryptMsgGetParam(owned.msg, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) return std::nullopt;
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  PCCERT_CONTEXT cert = ::CertFindCertificateInStore(owned.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  if (cert == nullptr) return std::nullopt;
  wchar_t name[512]{};
  ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  Signer signer;
  signer.name = platform::from_wide_lossy(platform::WideStringView(name));
  signer.key_sha256 = certificate_key_sha256(std::span<const std::uint8_t>(cert->pbCertEncoded, cert->cbCertEncoded));
  ::CertFreeCertificateContext(cert);
  return signer;
}

}  // namespace

std::expected<void, std::string> platform_signature_check(const std::filesystem::path& path, std::string_view maker,
                                                          const std::vector<std::string>& signer_keys) {
  // A build that pins no key runs no installer, whoever signed it.
  if (signer_keys.empty()) return std::unexpected(std::string("esta compilación no fija ninguna clave de firmante"));
  const std::wstring file = path.wstring();
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // A signing certificate that its issuer has revoked (stolen, misissued) is refused along the chain.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status != ERROR_SUCCESS) {
    return std::unexpected("firma no válida: " + platform::system_error_message(static_cast<std::uint32_t>(status)));
  }
  const auto signer = signer_of(file);
  if (!signer) return std::unexpected(std::string("no se pudo leer el firmante"));
  if (signer->name != maker) return std::unexpected("firmado por " + signer->name);
  // The name is only what the certificate says; its key is what the maker holds.
  if (!signer->key_sha256 ||
      std::find(signer_keys.begin(), signer_keys.end(), *signer->key_sha256) == signer_keys.end()) {
    return std::unexpected("clave del firmante no fijada: " + signer->key_sha256.value_or("ilegible"));
  }
  return {};
}

bool platform_installer_start(const std::filesystem::path& installer, const std::vector<std::string>& args) {
  platform::ProcessStart start;
  start.program = installer;
  start.command_line = platform::quote_windows_arg(platform::path_to_utf8(installer));
  for (const auto& a : args) {
    start.command_line.push_back(' ');
    start.command_line.append(platform::quote_windows_arg(a));
  }
  // Never waited for: the installer closes this program itself.
  return platform::start_process(start).has_value();
}

}  // namespace quorblend::zq
