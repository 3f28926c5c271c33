#include "client_host/webview_runtime.hpp"

#include <system_error>

#include "platform/decimal.hpp"
#include "platform/folders.hpp"
#include "platform/registry.hpp"

namespace quorblend::shell {
namespace {

using platform::RegistryRoot;

std::filesystem::path client_dll_in(const std::filesystem::path& version_folder) {
  return version_folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

// The last part of a Windows path as the registry gives it ('\' or '/' between parts, one at the end
// allowed).
std::string_view last_part(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string version_text(const RuntimeVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

std::string root_name(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? "HKLM\\" : "HKCU\\"; }

// A runtime named by the registry: its version folder and the version the key gives for it.
void consider(RuntimeLookup& out, RuntimeLookupSystem& system, const std::string& where, std::string_view folder_text,
              std::string_view version) {
  const auto parsed = parse_runtime_version(version);
  if (!parsed) {
    out.refused.push_back(where + ": versión ilegible \"" + std::string(version) + "\"");
    return;
  }
  if (*parsed < kMinimumRuntimeVersion) {
    out.refused.push_back(where + ": versión " + version_text(*parsed) + " anterior a " +
                          version_text(kMinimumRuntimeVersion));
    return;
  }
  while (!folder_text.empty() && (folder_text.back() == '\\' || folder_text.back() == '/')) folder_text.remove_suffix(1);
  const auto dll = client_dll_in(platform::path_from_utf8(folder_text));
  if (!system.file_exists(dll)) {
    out.refused.push_back(where + ": falta " + platform::path_to_utf8(dll));
    return;
  }
  // Both keys usually name the same install; it is tried once.
  for (const auto& c : out.candidates) {
    if (c.dll == dll) return;
  }
  out.candidates.push_back({RuntimeKind::ClientDll, dll, {}, 0, where});
}

class SystemLookup final : public RuntimeLookupSystem {
 public:
  std::optional<std::string> registry_text(RegistryRoot root, std::string_view key, std::string_view value) override {
    return platform::read_registry_string(root, key, value);
  }
  bool file_exists(const std::filesystem::path& file) override {
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec);
  }
};

}  // namespace

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  RuntimeVersion v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto dot = text.find('.');
    const bool last = i + 1 == v.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part = platform::parse_decimal<std::uint32_t>(text.substr(0, dot));
    if (!part) return std::nullopt;
    v[i] = *part;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

RuntimeLookupSystem& system_runtime_lookup() {
  static SystemLookup lookup;
  return lookup;
}

RuntimeLookup find_webview_runtime(RuntimeLookupSystem& system, const std::filesystem::path& exe_folder) {
  RuntimeLookup out;
  const auto fixed = exe_folder / platform::path_from_utf8(kFixedRuntimeFolderName);
  const auto fixed_dll = client_dll_in(fixed);
  const bool has_fixed = system.file_exists(fixed_dll);
  if (const auto loader = exe_folder / platform::path_from_utf8(kLoaderDllName); system.file_exists(loader)) {
    out.candidates.push_back({RuntimeKind::Loader, loader, has_fixed ? fixed : std::filesystem::path(), 0,
                              platform::path_to_utf8(loader)});
  }
  if (has_fixed) out.candidates.push_back({RuntimeKind::ClientDll, fixed_dll, {}, 1, platform::path_to_utf8(fixed)});

  // The client-state key names the version folder itself; its last part is the version.
  for (const auto& [root, key] : {std::pair{RegistryRoot::LocalMachine, kMachineClientStateKey},
                                  std::pair{RegistryRoot::CurrentUser, kUserClientStateKey}}) {
    const auto folder = system.registry_text(root, key, "EBWebView");
    if (!folder || folder->empty()) continue;
    consider(out, system, root_name(root) + std::string(key) + "\\EBWebView", *folder, last_part(*folder));
  }
  // The clients key names the install folder and the version apart.
  for (const auto& [root, key] : {std::pair{RegistryRoot::LocalMachine, kMachineClientsKey},
                                  std::pair{RegistryRoot::CurrentUser, kUserClientsKey}}) {
    const auto location = system.registry_text(root, key, "location");
    if (!location || location->empty()) continue;
    const auto version = system.registry_text(root, key, "pv");
    if (!version) {
      out.refused.push_back(root_name(root) + std::string(key) + ": sin pv");
      continue;
    }
    std::string folder = *location;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    folder += '\\';
    folder += *version;
    consider(out, system, root_name(root) + std::string(key), folder, *version);
  }
  return out;
}

}  // namespace quorblend::shell
