/*
 * Loads the real driver interface on Windows and finds the file name of the running program. The
 * library exports a lookup function, through which the other functions are fetched by id; it is
 * returned only after Initialize succeeds, since the interface must be started before other calls.
 */
#include <windows.h>

#include <filesystem>
#include <vector>

#include "nvapi_interface.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "stream_host/pc/nvidia_profile.hpp"

namespace quorblend::host {

std::expected<NvapiQuery, std::string> load_nvapi() {
  // Loaded once and never freed: the driver's functions stay valid for the life of the process. Only the
  // driver's copy in System32 is loaded, never a file of that name beside the program.
  HMODULE library = ::LoadLibraryExW(L"nvapi64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!library) {
    // Read at once, before another system call can overwrite the error code.
    const DWORD code = ::GetLastError();
    return std::unexpected("no se pudo cargar nvapi64.dll: " + platform::system_error_message(code) + " (" +
                           std::to_string(code) + ")");
  }
  const auto query = reinterpret_cast<NvapiQuery>(reinterpret_cast<void*>(::GetProcAddress(library, "nvapi_QueryInterface")));
  if (!query) return std::unexpected(std::string("nvapi64.dll no tiene el buscador de funciones"));
  const auto initialize = reinterpret_cast<nvapi::InitializeFn>(query(static_cast<std::uint32_t>(nvapi::Id::Initialize)));
  if (!initialize) return std::unexpected(std::string("el controlador no ofrece el arranque del interfaz"));
  if (const nvapi::Status s = initialize(); s != nvapi::kOk) {
    return std::unexpected("el interfaz del controlador no arrancó (" + std::to_string(s) + ")");
  }
  return query;
}

std::string nvidia_program_name() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // A path that does not fit is cut and the return value equals the buffer size, so only a
    // smaller value means a complete path.
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return "Quorblend.exe";
    if (n < buffer.size()) {
      const std::string path = platform::from_wide_lossy(platform::WideStringView(buffer.data(), n));
      const auto cut = path.find_last_of("\\/");
      const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
      return name.empty() ? "Quorblend.exe" : name;
    }
    // Doubling from 260 gives 520, 1040 and so on to 33280, the first size past this limit; if
    // that is still too small, the fixed name is used.
    if (buffer.size() >= 32768) return "Quorblend.exe";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quorblend::host
