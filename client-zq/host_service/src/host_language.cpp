/*
 * Puts a host's desktop title and built-in command labels into the given language, each under its
 * own lock; a poisoned lock skips only the part it guards.
 */
#include "stream_host/state/host_shared.hpp"
#include "zq/bus/messages.hpp"
#include "zq/host_service/host_service.hpp"

namespace quorblend::zq {

void apply_host_language(host::HostShared& shared, std::string_view language) {
  {
    // Scoped so the catalog is let go before the commands are locked.
    auto catalog = shared.app_catalog.lock();
    if (!catalog.poisoned()) host::retitle_desktop(*catalog, translate_key(language, "host.apps.desktop"));
  }
  auto commands = shared.pc_commands.lock();
  if (commands.poisoned()) return;
  commands->labels = {
      {host::BuiltinCommand::Lock, translate_key(language, "host.cmd.lock")},
      {host::BuiltinCommand::DisplayOff, translate_key(language, "host.cmd.displayOff")},
      {host::BuiltinCommand::SteamRestart, translate_key(language, "host.cmd.steamRestart")},
  };
}

}  // namespace quorblend::zq
