/*
 * Runs find_webview_runtime against a PC made of maps, so the order of its reads and its choice of
 * candidates are checked without a real registry or disk. A test fills RecordingLookup, calls the
 * lookup with the program folder kExe, then compares the candidates with expected paths and the
 * refused list by its length. Overrides and folders beside the program come first, then installs
 * found through the registry. Paths are compared as plain text, so they are brought to backslashes
 * by windows_style. The last test checks the version parser on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "client_host/webview_runtime.hpp"
#include "platform/folders.hpp"

namespace quorblend::shell {
namespace {

using platform::RegistryRoot;

// Registry values and files as a PC would have them; every read is recorded in order.
class RecordingLookup final : public RuntimeLookupSystem {
 public:
  // A missing entry reads as nullopt, while an entry holding "" is handed back as a present, empty
  // value; the case "an empty value is no runtime" needs that difference.
  std::map<std::string, std::string> values;  // "HKLM\<key>\<value>" -> text
  // Kept apart from versions, so a test can have a DLL that exists but has no version resource.
  // Names must match exactly, including upper and lower case, unlike on a Windows disk.
  std::set<std::string> files;                // Windows-style paths
  std::map<std::string, RuntimeVersion> versions;  // a DLL's version resource, by its path
  std::map<std::string, std::string> variables;
  std::vector<std::string> reads;

  std::optional<std::string> registry_text(RegistryRoot root, std::string_view key, std::string_view value) override {
    // The hive prefix is part of the name, so the same key under HKLM and HKCU gives two separate
    // entries. Any root but LocalMachine is written as HKCU.
    const std::string name = std::string(root == RegistryRoot::LocalMachine ? "HKLM\\" : "HKCU\\") + std::string(key) +
                             "\\" + std::string(value);
    reads.push_back("reg " + name);
    const auto hit = values.find(name);
    if (hit == values.end()) return std::nullopt;
    return hit->second;
  }
  bool file_exists(const std::filesystem::path& file) override {
    const std::string name = windows_style(file);
    reads.push_back("file " + name);
    return files.contains(name);
  }
  std::optional<std::string> environment_text(std::string_view name) override {
    reads.push_back("env " + std::string(name));
    const auto hit = variables.find(std::string(name));
    if (hit == variables.end()) return std::nullopt;
    return hit->second;
  }
  std::optional<RuntimeVersion> file_version(const std::filesystem::path& file) override {
    const std::string name = windows_style(file);
    reads.push_back("version " + name);
    const auto hit = versions.find(name);
    if (hit == versions.end()) return std::nullopt;
    return hit->second;
  }
  // std::filesystem joins with '/' on systems other than Windows, so without the replacement the
  // names built by the lookup would not match the backslash names in the maps when the tests run
  // there.
  static std::string windows_style(const std::filesystem::path& file) {
    std::string name = platform::path_to_utf8(file);
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
  }
};

const std::string kExe = "C:\\Juegos\\Quorblend";
// Full name of a registry value in the form registry_text builds: hive, key, value name. Its text
// is the version folder itself, whereas the clients keys need "location" and "pv" joined.
const std::string kMachineState = "HKLM\\" + std::string(kMachineClientStateKey) + "\\EBWebView";
const std::string kUserState = "HKCU\\" + std::string(kUserClientStateKey) + "\\EBWebView";
const std::string kMachineClients = "HKLM\\" + std::string(kMachineClientsKey);
const std::string kUserClients = "HKCU\\" + std::string(kUserClientsKey);
const std::string kEdge = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\";
// Expects a folder without a trailing separator. The cases that feed a folder ending in one still
// expect this path, so the lookup has to drop it before joining.
std::string client_dll(const std::string& folder) { return folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"; }

// Keeps the order of the candidates, so comparing with an expected list checks priority as well as
// content. A Loader candidate takes a place too, which is why the loader test looks at index 2.
std::vector<std::string> dlls(const RuntimeLookup& found) {
  std::vector<std::string> out;
  for (const auto& c : found.candidates) out.push_back(RecordingLookup::windows_style(c.dll));
  return out;
}

TEST(WebViewRuntime, reads_keys_and_views_in_order_and_finds_nothing_on_a_bare_pc) {
  RecordingLookup pc;
  const auto found = find_webview_runtime(pc, platform::path_from_utf8(kExe));
  EXPECT_TRUE(found.candidates.empty());
  EXPECT_TRUE(found.refused.empty());
  std::vector<std::string> expected = {
      "env WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
      "reg HKLM\\" + std::string(kBrowserFolderPolicyKey) + "\\quorblend.exe",
      "reg HKCU\\" + std::string(kBrowserFolderPolicyKey) + "\\quorblend.exe",
      "file " + kExe + "\\WebView2Runtime\\EBWebView\\x64\\EmbeddedBrowserWebView.dll",
      "file " + kExe + "\\WebView2Loader.dll",
      "env WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
      "reg HKLM\\" + std::string(kChannelPreferencePolicyKey) + "\\quorblend.exe",
      "reg HKCU\\" + std::string(kChannelPreferencePolicyKey) + "\\quorblend.exe",
  };
  // The Evergreen runtime, then the browser's Beta, Dev and Canary channels.
  for (const auto id : {kWebViewClientId, kBetaChannelId, kDevChannelId, kCanaryChannelId}) {
    const std::string channel(id);
    // The key paths are spelled out here, not taken from the constants, so a change in the paths
    // the lookup reads fails this test. The machine's keys go through WOW6432Node, the user's do
    // not.
    expected.push_back("reg HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\" + channel + "\\EBWebView");
    expected.push_back("reg HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + channel + "\\EBWebView");
    // No read of "pv" is expected: without a location there is nothing to join a version to.
    expected.push_back("reg HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + channel + "\\location");
    expected.push_back("reg HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + channel + "\\location");
  }
  EXPECT_EQ(pc.reads, expected);
}

// The documented overrides name a fixed-version folder, whose DLL's own version is checked; the
// release-channel preference turns the channel order round.
TEST(WebViewRuntime, overrides_fixed_folders_and_channels) {
  const std::string fixed = "D:\\WebView2\\120";
  const std::string old = "D:\\WebView2\\85";
  const std::string policy = "HKLM\\" + std::string(kBrowserFolderPolicyKey) + "\\quorblend.exe";
  const std::string user_policy = "HKCU\\" + std::string(kBrowserFolderPolicyKey) + "\\quorblend.exe";
  const std::string preference = "HKLM\\" + std::string(kChannelPreferencePolicyKey) + "\\quorblend.exe";
  const std::string v120 = kEdge + "120.0.2210.91";
  const std::string beta_location = "C:\\Program Files (x86)\\Microsoft\\Edge Beta\\Application";
  const std::string beta_clients =
      "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + std::string(kBetaChannelId);
  const std::string canary_state =
      "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + std::string(kCanaryChannelId) + "\\EBWebView";
  const std::string canary = "C:\\Users\\ana\\AppData\\Local\\Microsoft\\Edge SxS\\Application\\122.0.2300.0";
  const std::string beta = beta_location + "\\121.0.2277.4";
  struct Case {
    const char* what;
    std::map<std::string, std::string> variables;
    std::map<std::string, std::string> values;
    std::map<std::string, RuntimeVersion> versions;
    std::vector<std::string> found;
    // One entry per candidate in found: 1 for a fixed-version folder, 0 for an install found
    // through a channel.
    std::vector<int> types;
    std::size_t refused;
  };
  // The three installs use three routes: the Evergreen runtime the machine's client state, Beta
  // the machine's location plus pv, Canary the user's client state. Dev is absent, so a gap in the
  // middle of the order is covered too.
  const std::map<std::string, std::string> installs = {
      {kMachineState, v120}, {beta_clients + "\\location", beta_location}, {beta_clients + "\\pv", "121.0.2277.4"},
      {canary_state, canary}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto all = installs;
    all.insert(extra.begin(), extra.end());
    return all;
  };
  const RuntimeVersion v120_version{120, 0, 2210, 91};
  const Case cases[] = {
      {"the channels in the loader's order", {}, installs, {}, {client_dll(v120), client_dll(beta), client_dll(canary)},
       {0, 0, 0}, 0},
      {"the preference variable turns them round", {{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"}}, installs, {},
       {client_dll(canary), client_dll(beta), client_dll(v120)}, {0, 0, 0}, 0},
      {"so does the preference policy", {}, with({{preference, "1"}}), {},
       {client_dll(canary), client_dll(beta), client_dll(v120)}, {0, 0, 0}, 0},
      {"the variable's 0 comes before the policy's 1", {{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "0"}},
       with({{preference, "1"}}), {}, {client_dll(v120), client_dll(beta), client_dll(canary)}, {0, 0, 0}, 0},
      {"the folder variable comes first", {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed + "\\"}}, installs,
       {{client_dll(fixed), v120_version}},
       {client_dll(fixed), client_dll(v120), client_dll(beta), client_dll(canary)}, {1, 0, 0, 0}, 0},
      {"then the machine's policy and the user's", {}, with({{policy, fixed}, {user_policy, old}}),
       {{client_dll(fixed), v120_version}, {client_dll(old), RuntimeVersion{85, 0, 564, 44}}},
       {client_dll(fixed), client_dll(v120), client_dll(beta), client_dll(canary)}, {1, 0, 0, 0}, 1},
      {"a fixed folder's DLL without a version", {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed}}, {}, {}, {}, {}, 1},
      {"a fixed folder without the DLL", {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "D:\\nada"}}, {}, {}, {}, {}, 1},
      {"the same folder twice is tried once", {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed}}, {{policy, fixed}},
       {{client_dll(fixed), v120_version}}, {client_dll(fixed)}, {1}, 0},
  };
  for (const auto& c : cases) {
    RecordingLookup pc;
    pc.variables = c.variables;
    pc.values = c.values;
    pc.versions = c.versions;
    // These DLLs are present in every case, so a refusal is due to a version or, for "D:\nada", to
    // a folder with no DLL in it.
    pc.files = {client_dll(v120), client_dll(beta), client_dll(canary), client_dll(fixed), client_dll(old)};
    const auto found = find_webview_runtime(pc, platform::path_from_utf8(kExe));
    EXPECT_EQ(dlls(found), c.found) << c.what;
    std::vector<int> types;
    for (const auto& cand : found.candidates) types.push_back(cand.runtime_type);
    EXPECT_EQ(types, c.types) << c.what;
    EXPECT_EQ(found.refused.size(), c.refused) << c.what;
  }
}

// The fixed-version folder beside the program is checked by its DLL's version as well; the loader is
// handed the folder and checks it itself.
TEST(WebViewRuntime, the_fixed_folder_beside_the_program_needs_a_usable_version) {
  const std::string beside = kExe + "\\WebView2Runtime";
  struct Case {
    std::optional<RuntimeVersion> version;
    std::size_t candidates;
  };
  for (const Case& c : {Case{RuntimeVersion{86, 0, 616, 0}, 1}, Case{RuntimeVersion{86, 0, 615, 99}, 0}, Case{std::nullopt, 0}}) {
    RecordingLookup pc;
    pc.files = {client_dll(beside)};
    if (c.version) pc.versions[client_dll(beside)] = *c.version;
    const auto found = find_webview_runtime(pc, platform::path_from_utf8(kExe));
    EXPECT_EQ(found.candidates.size(), c.candidates);
    // The folder ends in exactly one of the two lists: 1 - 1 = 0 refusals when it is a candidate,
    // 1 - 0 = 1 when it is not.
    EXPECT_EQ(found.refused.size(), 1 - c.candidates);
  }
}

TEST(WebViewRuntime, the_loader_and_the_fixed_folder_beside_the_program_come_first) {
  RecordingLookup pc;
  // The fixed folder yields two candidates: first the loader pointed at it, then its own client
  // DLL with type 1. The install registered for the machine comes third, with type 0.
  pc.files = {kExe + "\\WebView2Loader.dll", client_dll(kExe + "\\WebView2Runtime"), client_dll(kEdge + "120.0.2210.91")};
  pc.versions[client_dll(kExe + "\\WebView2Runtime")] = RuntimeVersion{109, 0, 1518, 78};
  pc.values[kMachineState] = kEdge + "120.0.2210.91";
  const auto found = find_webview_runtime(pc, platform::path_from_utf8(kExe));
  ASSERT_EQ(found.candidates.size(), 3u);
  EXPECT_EQ(found.candidates[0].kind, RuntimeKind::Loader);
  EXPECT_EQ(RecordingLookup::windows_style(found.candidates[0].browser_folder), kExe + "\\WebView2Runtime")
      << "the loader is pointed at the fixed-version runtime";
  EXPECT_EQ(found.candidates[1].kind, RuntimeKind::ClientDll);
  EXPECT_EQ(found.candidates[1].runtime_type, 1);
  EXPECT_EQ(found.candidates[2].runtime_type, 0);
  EXPECT_EQ(dlls(found)[2], client_dll(kEdge + "120.0.2210.91"));
}

// Which key names the runtime, and what passes one over: a table of PCs.
TEST(WebViewRuntime, registry_keys_versions_and_missing_dlls) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> values;
    std::set<std::string> files;
    std::vector<std::string> found;
    std::size_t refused;
  };
  const std::string v120 = kEdge + "120.0.2210.91";
  const std::string user = "C:\\Users\\ana\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\";
  const Case cases[] = {
      {"machine-wide client state", {{kMachineState, v120}}, {client_dll(v120)}, {client_dll(v120)}, 0},
      {"a trailing separator", {{kMachineState, v120 + "\\"}}, {client_dll(v120)}, {client_dll(v120)}, 0},
      {"this user's client state", {{kUserState, user + "121.0.1.2"}}, {client_dll(user + "121.0.1.2")},
       {client_dll(user + "121.0.1.2")}, 0},
      {"machine first, then the user",
       {{kMachineState, v120}, {kUserState, user + "121.0.1.2"}},
       {client_dll(v120), client_dll(user + "121.0.1.2")},
       {client_dll(v120), client_dll(user + "121.0.1.2")},
       0},
      {"location and pv of the clients key",
       {{kMachineClients + "\\location", kEdge}, {kMachineClients + "\\pv", "120.0.2210.91"}},
       {client_dll(v120)}, {client_dll(v120)}, 0},
      {"the same install through both keys is tried once",
       {{kMachineState, v120}, {kMachineClients + "\\location", kEdge}, {kMachineClients + "\\pv", "120.0.2210.91"}},
       {client_dll(v120)}, {client_dll(v120)}, 0},
      {"exactly the oldest usable version", {{kMachineState, kEdge + "86.0.616.0"}},
       {client_dll(kEdge + "86.0.616.0")}, {client_dll(kEdge + "86.0.616.0")}, 0},
      {"older than 86.0.616.0", {{kMachineState, kEdge + "86.0.615.99"}}, {client_dll(kEdge + "86.0.615.99")}, {}, 1},
      {"an old one passed over for the user's newer one",
       {{kMachineState, kEdge + "85.1.0.0"}, {kUserState, user + "121.0.1.2"}},
       {client_dll(kEdge + "85.1.0.0"), client_dll(user + "121.0.1.2")},
       {client_dll(user + "121.0.1.2")},
       1},
      {"the DLL is missing", {{kMachineState, v120}}, {}, {}, 1},
      {"an unreadable version folder", {{kMachineState, kEdge + "latest"}}, {client_dll(kEdge + "latest")}, {}, 1},
      {"location without pv", {{kUserClients + "\\location", kEdge}}, {client_dll(v120)}, {}, 1},
      {"an empty value is no runtime", {{kMachineState, ""}}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    RecordingLookup pc;
    pc.values = c.values;
    pc.files = c.files;
    const auto found = find_webview_runtime(pc, platform::path_from_utf8(kExe));
    EXPECT_EQ(dlls(found), c.found) << c.what;
    EXPECT_EQ(found.refused.size(), c.refused) << c.what;
    for (const auto& cand : found.candidates) {
      EXPECT_EQ(cand.kind, RuntimeKind::ClientDll) << c.what;
      EXPECT_EQ(cand.runtime_type, 0) << c.what;
    }
  }
}

// The whole text has to match: signs, spaces, an empty part and a fifth part are refused instead
// of skipped, and 4294967296 is one more than a 32-bit unsigned number holds.
TEST(WebViewRuntime, versions_are_four_decimal_numbers) {
  EXPECT_EQ(parse_runtime_version("120.0.2210.91"), (RuntimeVersion{120, 0, 2210, 91}));
  EXPECT_EQ(parse_runtime_version("86.0.616.0"), kMinimumRuntimeVersion);
  for (const char* bad : {"", "120", "120.0.2210", "120.0.2210.91.1", "120..2210.91", "+1.0.0.0", "1.0.0.0 ",
                          "1.0.0.x", "4294967296.0.0.0", "1.0.0.0."}) {
    EXPECT_EQ(parse_runtime_version(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorblend::shell
