/*
 * Finds and reads the fixture files under the directory in the QB_STREAM_HOST_FIXTURES macro, and
 * reads and writes whole files elsewhere. Binary mode keeps line endings as they are.
 */
#pragma once
// The small store files beside the tests, byte for byte.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qbtest {

inline std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(QB_STREAM_HOST_FIXTURES) / std::string(name);
}

inline std::string fixture(std::string_view name) {
  // A file that can't be opened gives an empty string, not an error.
  std::ifstream in(fixture_path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::filesystem::path& path, std::string_view bytes) {
  // Missing parent folders are made first, since opening a stream doesn't create them.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qbtest
