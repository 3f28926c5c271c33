// The game library on the simulated PC: a refresh over 2,000 Steam games (with an app-information cache
// of a size real Steam installs carry, most of it apps that are not installed), 300 GOG registry entries
// and 300 Epic manifests, split into the scan outside the catalogue's lock and the commit under it; and
// /applist for the 2,600 visible apps over HTTPS with a paired client certificate on loopback.
//
// The refresh takes the lock twice, briefly to read the switches and again to put the scanned entries in
// place; BM_LibraryCommitUnderLock times exactly that second hold, and each of its iterations is one
// hold — the same lock and swap over a catalogue already holding a scan (the refresh frees the old list
// after the lock is let go; the benchmark swaps the two lists back and forth and frees nothing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/sim/registry_control.hpp"
#include "stream_host/apps/app_list.hpp"
#include "stream_host/apps/game_library.hpp"
#include "https_bench_client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace host = quorblend::host;
namespace platform = quorblend::platform;
using platform::RegistryRoot;

constexpr std::uint32_t kSteamGames = 2000;
constexpr std::uint32_t kGogGames = 300;
constexpr std::uint32_t kEpicGames = 300;
// Steam keeps an entry for every app the account has seen, not only the installed ones.
constexpr std::uint32_t kAppInfoOtherApps = 6000;
constexpr std::size_t kAppInfoEntryPadding = 2400;
constexpr std::size_t kSteamLibraries = 4;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string escaped(const fs::path& p) {
  std::string out;
  for (char c : platform::path_to_utf8(p)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The newer appinfo.vdf layout: keys by index into the table after the entries.
struct AppInfoWriter {
  const std::vector<std::string> table{"appinfo", "appid", "common", "name", "type", "extended", "description"};
  std::string file;

  AppInfoWriter() {
    put32(file, host::kAppInfoMagicNew);
    put32(file, 41);
    file += std::string(8, '\0');
  }
  void key(std::string& s, const std::string& k) {
    put32(s, static_cast<std::uint32_t>(std::find(table.begin(), table.end(), k) - table.begin()));
  }
  void app(std::uint32_t id, const std::string& type) {
    std::string kv;
    kv += '\0', key(kv, "appinfo");
    kv += '\2', key(kv, "appid"), put32(kv, id);
    kv += '\0', key(kv, "extended");
    kv += '\1', key(kv, "description"), kv += std::string(kAppInfoEntryPadding, 'd'), kv += '\0';
    kv += '\x08';
    kv += '\0', key(kv, "common");
    kv += '\1', key(kv, "name"), kv += "App " + std::to_string(id), kv += '\0';
    kv += '\1', key(kv, "type"), kv += type, kv += '\0';
    kv += '\x08', kv += '\x08';
    put32(file, id);
    put32(file, static_cast<std::uint32_t>(60 + kv.size()));
    file += std::string(60, '\x5A');
    file += kv;
  }
  std::string finish() {
    put32(file, 0);
    const std::uint64_t offset = file.size();
    for (int i = 0; i < 8; ++i) file[8 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
    put32(file, static_cast<std::uint32_t>(table.size()));
    for (const auto& k : table) file += k + '\0';
    return std::move(file);
  }
};

// The launchers' folders and registry values of one PC, made once for the whole run.
struct LibraryPc {
  qbtest::TempDir dir;
  std::size_t appinfo_bytes = 0;

  LibraryPc() {
    platform::sim::registry_clear();
    const fs::path root = dir / "Steam";
    platform::sim::registry_set_text(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath",
                                     platform::path_to_utf8(root));
    std::vector<fs::path> libraries{root};
    for (std::size_t i = 1; i < kSteamLibraries; ++i) libraries.push_back(dir / ("SteamLibrary" + std::to_string(i)));
    std::string folders = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
      folders += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped(libraries[i]) + "\"\n\t}\n";
    }
    write_file(root / "steamapps" / "libraryfolders.vdf", folders + "}\n");

    AppInfoWriter appinfo;
    for (std::uint32_t n = 0; n < kSteamGames; ++n) {
      const std::uint32_t id = 10 + 10 * n;
      const std::string name = "Steam Game " + std::to_string(n);
      const std::string installdir = "SteamGame" + std::to_string(n);
      const fs::path& library = libraries[n % libraries.size()];
      fs::create_directories(library / "steamapps" / "common" / installdir);
      write_file(library / "steamapps" / ("appmanifest_" + std::to_string(id) + ".acf"),
                 "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(id) + "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"name\"\t\t\"" +
                     name + "\"\n\t\"installdir\"\t\t\"" + installdir + "\"\n\t\"LastPlayed\"\t\t\"" +
                     std::to_string(1'700'000'000 + n) + "\"\n\t\"SizeOnDisk\"\t\t\"123456789\"\n}\n");
      appinfo.app(id, "Game");
    }
    for (std::uint32_t n = 0; n < kAppInfoOtherApps; ++n) appinfo.app(1'000'001 + n, n % 3 == 0 ? "DLC" : "Game");
    const std::string file = appinfo.finish();
    appinfo_bytes = file.size();
    write_file(root / "appcache" / "appinfo.vdf", file);

    const std::string gog = "SOFTWARE\\WOW6432Node\\GOG.com\\Games";
    for (std::uint32_t n = 0; n < kGogGames; ++n) {
      const std::string key = gog + "\\" + std::to_string(1'200'000'000 + n);
      const fs::path folder = dir / "GOG" / ("Game" + std::to_string(n));
      fs::create_directories(folder);
      platform::sim::registry_create_key(RegistryRoot::LocalMachine, key);
      platform::sim::registry_set_text(RegistryRoot::LocalMachine, key, "gameName", "GOG Game " + std::to_string(n));
      platform::sim::registry_set_text(RegistryRoot::LocalMachine, key, "path", platform::path_to_utf8(folder));
      platform::sim::registry_set_text(RegistryRoot::LocalMachine, key, "exe", platform::path_to_utf8(folder / "game.exe"));
      platform::sim::registry_set_text(RegistryRoot::LocalMachine, key, "workingDir", platform::path_to_utf8(folder));
    }

    const fs::path epic_data = dir / "EpicData";
    platform::sim::registry_set_text(RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Epic Games\\EpicGamesLauncher",
                                     "AppDataPath", platform::path_to_utf8(epic_data));
    for (std::uint32_t n = 0; n < kEpicGames; ++n) {
      const fs::path folder = dir / "Epic" / ("Game" + std::to_string(n));
      fs::create_directories(folder);
      write_file(epic_data / "Manifests" / ("item" + std::to_string(n) + ".item"),
                 "{\"FormatVersion\": 0, \"AppName\": \"epic" + std::to_string(n) + "\", \"DisplayName\": \"Epic Game " +
                     std::to_string(n) + "\", \"InstallLocation\": \"" + escaped(folder) +
                     "\", \"CatalogNamespace\": \"ns" + std::to_string(n) + "\", \"CatalogItemId\": \"item" +
                     std::to_string(n) + "\", \"AppCategories\": [\"public\", \"games\", \"applications\"]}");
    }
  }
};

LibraryPc& library_pc() {
  static LibraryPc pc;
  return pc;
}

// The whole refresh, as the host runs it; nearly all of it outside the lock.
void BM_LibraryRefresh(benchmark::State& state) {
  auto& pc = library_pc();
  qbtest::NvhttpHost h;
  std::size_t games = 0;
  for (auto _ : state) {
    host::refresh_game_library(*h.shared, true);
    games = h.shared->app_catalog.lock()->library_games.size();
  }
  if (games != kSteamGames + kGogGames + kEpicGames) state.SkipWithError("the refresh did not find every game");
  state.counters["games"] = static_cast<double>(games);
  state.counters["appinfo_MB"] = static_cast<double>(pc.appinfo_bytes) / 1e6;
}
BENCHMARK(BM_LibraryRefresh)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The scan alone (no lock at all): what the refresh spends outside the catalogue's lock.
void BM_LibraryScanOutsideLock(benchmark::State& state) {
  library_pc();
  std::size_t games = 0;
  for (auto _ : state) {
    auto entries = host::scan_game_libraries(host::LibrarySettings{});
    games = entries.size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["games"] = static_cast<double>(games);
}
BENCHMARK(BM_LibraryScanOutsideLock)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The commit the refresh makes under the lock: lock, swap the scanned list in, stamp the scan time.
// Each iteration is exactly that hold and nothing else. The two full lists (the catalogue's and the
// fresh scan) trade places at every iteration, so each swap meets a catalogue already holding a scan as
// the refresh does, and nothing is copied or freed inside the loop (the refresh frees the old list
// after letting the lock go). The hold times of the first 100,000 iterations give median and maximum.
void BM_LibraryCommitUnderLock(benchmark::State& state) {
  library_pc();
  qbtest::NvhttpHost h;
  host::refresh_game_library(*h.shared, true);
  auto games = host::scan_game_libraries(host::LibrarySettings{});
  std::erase_if(games, [](const host::AppEntry& g) { return g.title.empty(); });
  const std::size_t scanned = games.size();
  constexpr std::size_t kSamples = 100'000;
  std::vector<double> holds_us;
  holds_us.reserve(kSamples);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto catalog = h.shared->app_catalog.lock();
      catalog->library_games.swap(games);
      catalog->last_library_scan = platform::system_steady_clock().now();
    }
    if (holds_us.size() < kSamples) {
      holds_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(holds_us.begin(), holds_us.end());
  if (!holds_us.empty()) {
    state.counters["median_us"] = holds_us[holds_us.size() / 2];
    state.counters["max_us"] = holds_us.back();
  }
  state.counters["games"] = static_cast<double>(scanned);
}
BENCHMARK(BM_LibraryCommitUnderLock)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One request per connection, full handshake, to the server's close: connect to the last reply byte.
void BM_ApplistOverHttps(benchmark::State& state) {
  static qbbench::HttpsBenchServer server([](qbtest::NvhttpHost& h) {
    library_pc();
    host::refresh_game_library(*h.shared, true);  // the requests below fall within the rescan interval
  });
  qbbench::HttpsBenchClient client(server.https);
  const std::string request = "GET /applist?uniqueid=bench-client HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t reply_bytes = 0;
  std::size_t apps = 0;
  for (auto _ : state) {
    const std::string reply = client.request(request);
    reply_bytes = reply.size();
    apps = count_of(reply, "<App>");
  }
  if (apps < kSteamGames + kGogGames + kEpicGames) state.SkipWithError("applist did not list every library game");
  state.counters["median_us"] = client.median_us();
  state.counters["apps"] = static_cast<double>(apps);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_ApplistOverHttps)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
