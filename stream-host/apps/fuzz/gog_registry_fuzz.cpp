// GOG's game records in the (simulated) registry, read by the library scan. The input is a list of
// records, one line each: "subkey|name=value|name=value…"; a value "@dir" stands for a folder that
// exists, so the scan reaches the records it keeps.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/folders.hpp"
#include "platform/sim/registry_control.hpp"
#include "stream_host/apps/game_library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  using quorblend::platform::RegistryRoot;
  namespace psim = quorblend::platform::sim;
  // The folder goes when the run ends.
  static const struct Folder {
    fs::path dir = fs::temp_directory_path() / ("qb-gog-fuzz-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(dir); }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } made;
  const std::string folder = quorblend::platform::path_to_utf8(made.dir);
  if (size > 4096) return 0;
  psim::registry_clear();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const bool with_client = size > 0 && (data[0] & 1) != 0;
  int records = 0;
  while (!rest.empty() && records++ < 16) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto bar = line.find('|');
    const std::string key = std::string((line.size() & 1) ? "SOFTWARE\\GOG.com\\Games\\" : "SOFTWARE\\WOW6432Node\\GOG.com\\Games\\") +
                            std::string(line.substr(0, bar));
    psim::registry_create_key(RegistryRoot::LocalMachine, key);
    std::string_view values = bar == std::string_view::npos ? std::string_view{} : line.substr(bar + 1);
    while (!values.empty()) {
      const auto next = values.find('|');
      const std::string_view pair = values.substr(0, next);
      values = next == std::string_view::npos ? std::string_view{} : values.substr(next + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view value = pair.substr(eq + 1);
      psim::registry_set_text(RegistryRoot::LocalMachine, key, pair.substr(0, eq), value == "@dir" ? std::string_view(folder) : value);
    }
  }
  (void)quorblend::host::scan_gog_games(with_client ? std::optional<fs::path>(fs::path(folder) / "GalaxyClient.exe")
                                                    : std::nullopt);
  return 0;
}
