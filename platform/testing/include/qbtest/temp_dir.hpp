/*
 * Creates a uniquely named folder under the system's temporary path on construction and deletes it
 * with everything inside on destruction, so the folder lives exactly as long as the object.
 */
#pragma once
// A fresh folder for one test, removed afterwards; works the same under Wine.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace qbtest {

class TempDir {
 public:
  TempDir() {
    // Shared by the whole process, so two folders made within one clock tick still get different
    // names.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("qbtest-" + std::to_string(stamp) + "-" + std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error_code a failed removal is ignored; an exception leaving the destructor would
    // end the test binary.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qbtest
