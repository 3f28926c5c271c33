// One Epic manifest (.item) in the manifests folder, read by the library scan.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "stream_host/apps/game_library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // The folder goes when the run ends.
  static const struct Folder {
    fs::path dir = fs::temp_directory_path() / ("qb-epic-fuzz-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(dir / "Manifests"); }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } folder;
  const fs::path& dir = folder.dir;
  {
    std::ofstream f(dir / "Manifests" / "a.item", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)quorblend::host::scan_epic_manifests(dir / "Manifests");
  return 0;
}
