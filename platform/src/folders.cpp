/*
 * Locates the program's data folders, creates folders and converts paths to and from UTF-8. Each
 * folder is built on its parent, so a missing root comes out as nullopt all the way down.
 */
#include "platform/folders.hpp"

#include <system_error>

namespace quorblend::platform {

std::optional<std::filesystem::path> app_data_dir() {
  auto root = local_app_data_root();
  if (!root) return std::nullopt;
  return *root / path_from_utf8(kAppFolderName);
}

std::optional<std::filesystem::path> host_data_dir() {
  auto app = app_data_dir();
  if (!app) return std::nullopt;
  return *app / path_from_utf8(kHostFolderName);
}

Result<void> ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail(ec == std::errc::permission_denied ? ErrorKind::AccessDenied : ErrorKind::Io,
                "no se pudo crear la carpeta " + path_to_utf8(dir), static_cast<std::uint32_t>(ec.value()));
  }
  // A folder that already exists is no error above; this confirms that the path really is one.
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail(ErrorKind::Io, "no es una carpeta: " + path_to_utf8(dir));
  }
  return {};
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  // Goes through char8_t because Windows would read a plain char string in its narrow code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace quorblend::platform
