/*
 * Builds the ordered list of WebView2 runtimes worth trying, and beside it the reasons for those
 * passed over. find_webview_runtime gathers them from the overrides, the program's own folder and
 * the registry keys of four channels. create_webview tries them in list order, so the order of the
 * pushes is the priority. Questions to the machine go through a RuntimeLookupSystem, which
 * SystemLookup answers from the real registry, environment and disk. A refused entry adds a text
 * for the log and the search goes on.
 */
#include "client_host/webview_runtime.hpp"

#include <algorithm>
#include <system_error>

#include "platform/decimal.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/registry.hpp"
#include "platform/text.hpp"

namespace quorblend::shell {
namespace {

using platform::RegistryRoot;

// The fixed place of the client DLL below a version folder. Candidates are compared by this full
// path, so each route to a runtime must build it here.
std::filesystem::path client_dll_in(const std::filesystem::path& version_folder) {
  return version_folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

// The last part of a Windows path as the registry gives it ('\' or '/' between parts, one at the end
// allowed).
std::string_view last_part(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  // A text made of separators alone is empty by now and stays so; parse_runtime_version then
  // refuses it.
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
  // The version is taken from the registry's text here; the DLL's own version resource is read
  // only for fixed folders.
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
  // A key can outlast the files it names, so the DLL must be there before it becomes a candidate.
  if (!system.file_exists(dll)) {
    out.refused.push_back(where + ": falta " + platform::path_to_utf8(dll));
    return;
  }
  // Both keys usually name the same install; it is tried once.
  for (const auto& c : out.candidates) {
    if (c.dll == dll) return;
  }
  // Type 0 marks an installed runtime, where consider_fixed gives 1; start_environment hands the
  // number to the DLL's entry function.
  out.candidates.push_back({RuntimeKind::ClientDll, dll, {}, 0, where});
}

// A fixed-version folder: its name says nothing, so its DLL's own version is checked.
bool fixed_folder_usable(RuntimeLookup& out, RuntimeLookupSystem& system, const std::string& where,
                         const std::filesystem::path& dll) {
  if (!system.file_exists(dll)) {
    out.refused.push_back(where + ": falta " + platform::path_to_utf8(dll));
    return false;
  }
  // A DLL without a readable version is refused rather than tried, since nothing else here tells
  // how old it is.
  const auto version = system.file_version(dll);
  if (!version) {
    out.refused.push_back(where + ": " + platform::path_to_utf8(dll) + " sin versión");
    return false;
  }
  if (*version < kMinimumRuntimeVersion) {
    out.refused.push_back(where + ": versión " + version_text(*version) + " anterior a " +
                          version_text(kMinimumRuntimeVersion));
    return false;
  }
  return true;
}

void consider_fixed(RuntimeLookup& out, RuntimeLookupSystem& system, const std::string& where, std::string_view folder_text) {
  while (!folder_text.empty() && (folder_text.back() == '\\' || folder_text.back() == '/')) folder_text.remove_suffix(1);
  const auto dll = client_dll_in(platform::path_from_utf8(folder_text));
  if (!fixed_folder_usable(out, system, where, dll)) return;
  for (const auto& c : out.candidates) {
    // The variable and a policy may name the same folder: the first to do so keeps its place and
    // its label.
    if (c.dll == dll) return;
  }
  out.candidates.push_back({RuntimeKind::ClientDll, dll, {}, 1, where});
}

// The installs of one channel: its client-state key names the version folder itself (its last part is
// the version); its clients key names the install folder and the version apart.
void consider_channel(RuntimeLookup& out, RuntimeLookupSystem& system, std::string_view channel) {
  const std::string id(channel);
  const std::string machine_state = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\" + id;
  const std::string user_state = "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + id;
  const std::string machine_clients = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + id;
  const std::string user_clients = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + id;
  // The machine's key goes before the user's. When both lead to one DLL, consider keeps the first,
  // so the candidate carries the machine key's name in the log.
  for (const auto& [root, key] : {std::pair{RegistryRoot::LocalMachine, machine_state},
                                  std::pair{RegistryRoot::CurrentUser, user_state}}) {
    const auto folder = system.registry_text(root, key, "EBWebView");
    // A missing or empty value just means the channel is not installed this way, so it is not
    // listed as refused.
    if (!folder || folder->empty()) continue;
    consider(out, system, root_name(root) + key + "\\EBWebView", *folder, last_part(*folder));
  }
  // The second source for the same channel. A DLL already found above is not added again, but an
  // install that is refused can be listed once for each key.
  for (const auto& [root, key] : {std::pair{RegistryRoot::LocalMachine, machine_clients},
                                  std::pair{RegistryRoot::CurrentUser, user_clients}}) {
    const auto location = system.registry_text(root, key, "location");
    if (!location || location->empty()) continue;
    const auto version = system.registry_text(root, key, "pv");
    // A location without a version is half an entry: the version folder's name cannot be built, so
    // it is reported and skipped.
    if (!version) {
      out.refused.push_back(root_name(root) + key + ": sin pv");
      continue;
    }
    // The separators at the end are cut first so that exactly one joins the parts: location
    // "C:\R\" with pv "120.0.2210.91" gives "C:\R\120.0.2210.91".
    std::string folder = *location;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    folder += '\\';
    folder += *version;
    consider(out, system, root_name(root) + key, folder, *version);
  }
}

class SystemLookup final : public RuntimeLookupSystem {
 public:
  std::optional<std::string> registry_text(RegistryRoot root, std::string_view key, std::string_view value) override {
    return platform::read_registry_string(root, key, value);
  }
  bool file_exists(const std::filesystem::path& file) override {
    // With the error code, a path that cannot be examined counts as absent instead of throwing out
    // of the search.
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec);
  }
  std::optional<std::string> environment_text(std::string_view name) override {
    return platform::env_var_exact(std::string(name));
  }
  std::optional<RuntimeVersion> file_version(const std::filesystem::path& file) override { return dll_file_version(file); }
};

}  // namespace

// Accepts exactly four decimal parts: "120.0.2210.91" gives {120, 0, 2210, 91}.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  RuntimeVersion v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto dot = text.find('.');
    const bool last = i + 1 == v.size();
    // A dot must follow each part except the last. "120.0.2210" fails at the third part, which has
    // no dot after it, and "1.2.3.4.5" at the fourth, which still has one.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part = platform::parse_decimal<std::uint32_t>(text.substr(0, dot));
    if (!part) return std::nullopt;
    v[i] = *part;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

RuntimeLookupSystem& system_runtime_lookup() {
  // One object for the process, made at the first call; it holds no state, so callers share
  // nothing through it.
  static SystemLookup lookup;
  return lookup;
}

RuntimeLookup find_webview_runtime(RuntimeLookupSystem& system, const std::filesystem::path& exe_folder,
                                   std::string_view exe_name) {
  RuntimeLookup out;
  // The documented overrides name a fixed-version folder for this program.
  if (const auto folder = system.environment_text(kBrowserFolderVariable); folder && !folder->empty()) {
    consider_fixed(out, system, std::string(kBrowserFolderVariable), *folder);
  }
  // In the policy key each value is named after an exe, so only the one with this program's file
  // name applies.
  for (const auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
    const auto folder = system.registry_text(root, kBrowserFolderPolicyKey, exe_name);
    if (!folder || folder->empty()) continue;
    consider_fixed(out, system, root_name(root) + std::string(kBrowserFolderPolicyKey) + "\\" + std::string(exe_name),
                   *folder);
  }

  const auto fixed = exe_folder / platform::path_from_utf8(kFixedRuntimeFolderName);
  const auto fixed_dll = client_dll_in(fixed);
  // Asked once and used twice: for the folder handed to the loader and for the direct call to the
  // same folder's DLL.
  const bool has_fixed = system.file_exists(fixed_dll);
  // The loader checks a folder it is handed itself; only the direct call needs the version checked here.
  if (const auto loader = exe_folder / platform::path_from_utf8(kLoaderDllName); system.file_exists(loader)) {
    // An empty browser folder becomes a null argument in start_environment, which leaves the
    // loader to find an installed runtime itself.
    out.candidates.push_back({RuntimeKind::Loader, loader, has_fixed ? fixed : std::filesystem::path(), 0,
                              platform::path_to_utf8(loader)});
  }
  if (has_fixed && fixed_folder_usable(out, system, platform::path_to_utf8(fixed), fixed_dll)) {
    out.candidates.push_back({RuntimeKind::ClientDll, fixed_dll, {}, 1, platform::path_to_utf8(fixed)});
  }

  // Stable first, or the newest channel first when asked (the variable, else the policy).
  auto preference = system.environment_text(kChannelPreferenceVariable);
  // Any value the variable holds settles the matter, so a "0" there keeps a policy of "1" from
  // being read.
  if (!preference) preference = system.registry_text(RegistryRoot::LocalMachine, kChannelPreferencePolicyKey, exe_name);
  if (!preference) preference = system.registry_text(RegistryRoot::CurrentUser, kChannelPreferencePolicyKey, exe_name);
  std::array<std::string_view, 4> channels{kWebViewClientId, kBetaChannelId, kDevChannelId, kCanaryChannelId};
  // Only "1", spaces around it aside, turns the order round, to Canary, Dev, Beta, stable.
  if (preference && platform::trim(*preference) == "1") std::reverse(channels.begin(), channels.end());
  for (const auto channel : channels) consider_channel(out, system, channel);
  return out;
}

}  // namespace quorblend::shell
