// The simulated PC has no Authenticode: its checker refuses until a test installs its own, and no
// installer is started until a test says how.
#include "zq/updater/updater.hpp"

namespace quorblend::zq {

std::expected<void, std::string> platform_signature_check(const std::filesystem::path&, std::string_view,
                                                          const std::vector<std::string>&) {
  return std::unexpected(std::string("el PC simulado no comprueba firmas"));
}

bool platform_installer_start(const std::filesystem::path&, const std::vector<std::string>&) { return false; }

}  // namespace quorblend::zq
