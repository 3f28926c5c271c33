/*
 * Reads strings, numbers and subkey names from the current user's or the machine's registry. Each
 * call works from a root and a key path and keeps nothing open afterwards. Failures are not told
 * apart: a missing value, a wrong type and refused access all give no value, or an empty list for
 * subkeys.
 */
#include <windows.h>

#include <array>

#include "platform/registry.hpp"
#include "platform/text.hpp"

namespace quorblend::platform {
namespace {

HKEY root_key(RegistryRoot root) { return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Owns an open registry key.
class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  // For RegOpenKeyExW to fill. Use it only while no key is held, since overwriting key_ would leak
  // the earlier one.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view key, std::string_view value) {
  const WideString wkey = to_wide_nul(key);
  const WideString wvalue = to_wide_nul(value);
  // The buffer counts 2-byte units while RegGetValueW takes its size in bytes, hence the division.
  // Longer text makes the call fail, so it is not returned cut short.
  std::array<wchar_t, kRegistryTextBytes / 2> buffer{};
  DWORD size = static_cast<DWORD>(kRegistryTextBytes);
  // RRF_RT_REG_SZ also takes REG_EXPAND_SZ values, expanded (RRF_NOEXPAND is not given).
  const LSTATUS rc = ::RegGetValueW(root_key(root), wkey.c_str(), wvalue.c_str(), RRF_RT_REG_SZ,
                                    nullptr, buffer.data(), &size);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  // size includes the terminator, so the text is measured up to the first null instead.
  std::size_t count = 0;
  while (count < buffer.size() && buffer[count] != 0) ++count;
  return from_wide_lossy(WideStringView(buffer.data(), count));
}

std::optional<std::uint32_t> read_registry_dword(RegistryRoot root, std::string_view key, std::string_view value) {
  const WideString wkey = to_wide_nul(key);
  const WideString wvalue = to_wide_nul(value);
  DWORD data = 0;
  DWORD size = sizeof data;
  if (::RegGetValueW(root_key(root), wkey.c_str(), wvalue.c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(data);
}

std::vector<std::string> list_registry_subkeys(RegistryRoot root, std::string_view key) {
  std::vector<std::string> out;
  const WideString wkey = to_wide_nul(key);
  KeyHandle handle;
  if (::RegOpenKeyExW(root_key(root), wkey.c_str(), 0, KEY_READ, handle.out()) != ERROR_SUCCESS) return out;
  for (DWORD index = 0; index < kRegistrySubkeyCap; ++index) {
    // A key name has at most 255 characters, so 256 leaves room for the terminator.
    std::array<wchar_t, 256> name{};
    // Set again on each pass, because the call replaces the capacity with the length of the name
    // it found.
    DWORD length = static_cast<DWORD>(name.size());
    if (::RegEnumKeyExW(handle.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      // Reached at the end of the list and on an error alike; the names gathered so far are kept.
      break;
    }
    out.push_back(from_wide_lossy(WideStringView(name.data(), length)));
  }
  return out;
}

}  // namespace quorblend::platform
