// One Epic manifest (.item) in the manifests folder, read by the library scan.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "stream_host/game_library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // Created once per process and reused for each input; the process id in the name keeps parallel
  // fuzzing processes from overwriting each other's manifest.
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("qb-epic-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d / "Manifests");
    fs::create_directories(d / "Game");
    return d;
  }();
  {
    // Truncating removes the previous input's tail, and the inner block closes the file so its
    // bytes are written out before the scan.
    std::ofstream f(dir / "Manifests" / "a.item", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)quorblend::host::scan_epic_manifests(dir / "Manifests");
  return 0;
}
