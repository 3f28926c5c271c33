#pragma once
// Where the web view's runtime comes from, found as the SDK's loader finds it but without that DLL (the
// program does not ship it): a fixed-version runtime folder named by the documented overrides (the
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER variable, then the BrowserExecutableFolder policy for this
// program), the loader beside the program when one is there, a fixed-version runtime folder beside the
// program, then the installed runtimes named by Edge Update's registry keys: the Evergreen runtime and
// the browser's Beta, Dev and Canary channels, in that order or the other way round when the
// release-channel preference (variable or policy) is 1.
// The look-up reads the registry and the file system only through `RuntimeLookupSystem`, so the order
// can be followed call by call; starting a candidate is the Windows shell's job.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace quorblend::shell {

// The Evergreen runtime's Edge Update client id.
inline constexpr std::string_view kWebViewClientId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Machine-wide installs are kept in the 32-bit view; a 64-bit program reaches it through WOW6432Node.
inline constexpr std::string_view kMachineClientStateKey =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kUserClientStateKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kMachineClientsKey =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kUserClientsKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The other release channels, which carry a runtime of their own, in the loader's default order.
inline constexpr std::string_view kBetaChannelId = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
inline constexpr std::string_view kDevChannelId = "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
inline constexpr std::string_view kCanaryChannelId = "{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
// The overrides: each names a fixed-version folder (holding EBWebView\x64\...) or the channel order.
// The policy values are named after the program's executable file ("quorblend.exe").
inline constexpr std::string_view kBrowserFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr std::string_view kChannelPreferenceVariable = "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE";
inline constexpr std::string_view kBrowserFolderPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
inline constexpr std::string_view kChannelPreferencePolicyKey =
    "SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\ReleaseChannelPreference";
inline constexpr std::string_view kLoaderDllName = "WebView2Loader.dll";
// A fixed-version runtime unpacked beside the program.
inline constexpr std::string_view kFixedRuntimeFolderName = "WebView2Runtime";
// The runtime's own client DLL is <version folder>\EBWebView\x64\EmbeddedBrowserWebView.dll; its entry:
inline constexpr std::string_view kClientDllEntry = "CreateWebViewEnvironmentWithOptionsInternal";

// A runtime version: four numbers, compared in order.
using RuntimeVersion = std::array<std::uint32_t, 4>;
// Older runtimes lack the interfaces the program uses.
inline constexpr RuntimeVersion kMinimumRuntimeVersion{86, 0, 616, 0};
// "a.b.c.d" in decimal, nothing else.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text);

// What the look-up reads.
class RuntimeLookupSystem {
 public:
  virtual ~RuntimeLookupSystem() = default;
  // A text value; none when the key or value is missing.
  virtual std::optional<std::string> registry_text(platform::RegistryRoot root, std::string_view key,
                                                   std::string_view value) = 0;
  virtual bool file_exists(const std::filesystem::path& file) = 0;
  // An environment variable's text; none when it is unset.
  virtual std::optional<std::string> environment_text(std::string_view name) = 0;
  // A DLL's file version (its version resource); none when it has none.
  virtual std::optional<RuntimeVersion> file_version(const std::filesystem::path& file) = 0;
};

// Platform: the file version of a DLL as Windows reads it (none on the simulated PC).
std::optional<RuntimeVersion> dll_file_version(const std::filesystem::path& file);

// The registry and the files of this PC.
RuntimeLookupSystem& system_runtime_lookup();

enum class RuntimeKind {
  Loader,     // the SDK's WebView2Loader.dll: it finds the runtime itself
  ClientDll,  // the runtime's EmbeddedBrowserWebView.dll, called directly
};

struct RuntimeCandidate {
  RuntimeKind kind = RuntimeKind::ClientDll;
  std::filesystem::path dll;
  // The fixed-version folder handed to the loader (empty: the loader's own choice).
  std::filesystem::path browser_folder;
  // The client DLL's runtime type argument: 0 an installed runtime, 1 a fixed-version one.
  int runtime_type = 0;
  std::string where;  // for the log: which key or folder named it
};

struct RuntimeLookup {
  std::vector<RuntimeCandidate> candidates;  // in the order to try them
  std::vector<std::string> refused;          // why a named runtime was passed over, for the log
};

// Every usable candidate in order: the folder of the variable, the folders of the policy (machine-wide,
// then this user's), the loader beside the program, the fixed-version folder beside it, then for each
// channel the `EBWebView` value of the client-state key (machine-wide, then this user's) and `location`
// joined with `pv` of the clients key (the same two). A runtime older than kMinimumRuntimeVersion (by
// its folder's name for an install, by its DLL's file version for a fixed-version folder), or whose
// client DLL is missing, is passed over with its reason.
RuntimeLookup find_webview_runtime(RuntimeLookupSystem& system, const std::filesystem::path& exe_folder,
                                   std::string_view exe_name = "quorblend.exe");

}  // namespace quorblend::shell
