/*
 * Supplies the driver loader and the program name on a simulated PC. The loader hands out the
 * fake's query function only when a test installed it and its Initialize call succeeds; the name
 * comes from the /proc link to the running executable.
 */
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "../win32/nvapi_interface.hpp"
#include "platform/process.hpp"
#include "stream_host/pc/nvidia_profile.hpp"
#include "stream_host/pc/sim/nvidia_drs.hpp"

namespace quorblend::host {

// The simulated PC's driver is the fake settings database, when a test installed it.
std::expected<NvapiQuery, std::string> load_nvapi() {
  bool installed = false;
  // Only the flag is read inside the callback. Initialize takes the same mutex, so calling it
  // there would deadlock.
  sim::with_fake_drs([&](sim::FakeDrs& drs) { installed = drs.installed; });
  if (!installed) return std::unexpected("no se pudo cargar nvapi64.dll: " + platform::system_error_message(ENOENT));
  const NvapiQuery query = sim::fake_nvapi_query();
  const auto initialize = reinterpret_cast<nvapi::InitializeFn>(query(static_cast<std::uint32_t>(nvapi::Id::Initialize)));
  if (!initialize) return std::unexpected(std::string("el controlador no ofrece el arranque del interfaz"));
  if (const nvapi::Status s = initialize(); s != nvapi::kOk) {
    return std::unexpected("el interfaz del controlador no arrancó (" + std::to_string(s) + ")");
  }
  return query;
}

std::string nvidia_program_name() {
  std::error_code ec;
  // The error_code form does not throw; a failed read falls through to the fixed name.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return "Quorblend.exe";
  return exe.filename().string();
}

}  // namespace quorblend::host
