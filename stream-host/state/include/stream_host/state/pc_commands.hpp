#pragma once
// The PC command list: three built-in actions (lock the session, switch the displays off, restart
// Steam) and the owner's command lines, kept in commands.json in the host data folder. The list
// lives in the shared host record behind its own lock; every operation here holds that lock for its
// whole length, saving included, so saves never interleave with edits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/guarded.hpp"
#include "stream_host/state/store_file.hpp"

namespace quorblend::host {

inline constexpr std::size_t kMaxPcCommands = 16;
inline constexpr std::uint32_t kDefaultCommandTimeoutS = 15;

enum class BuiltinCommand : std::uint8_t { Lock, DisplayOff, SteamRestart };

// "lock", "display-off", "steam-restart"
std::string_view builtin_command_name(BuiltinCommand kind);

struct PcCommand {
  std::string id;
  std::string name;
  std::string cmd;
  std::optional<BuiltinCommand> builtin;
  std::uint32_t timeout_s = kDefaultCommandTimeoutS;
  friend bool operator==(const PcCommand&, const PcCommand&) = default;
};

struct PcCommandStore {
  std::vector<PcCommand> commands;
  std::optional<std::filesystem::path> path;  // none: saving writes nothing
  // The built-in kinds' labels in the page's language; filled by the UI bridge.
  std::unordered_map<BuiltinCommand, std::string> labels;
};

// lock (15 s), display-off (15 s), steam-restart (45 s), in this order.
std::vector<PcCommand> default_pc_commands();

// commands.json as the reader takes it (before the keep rules), or why it is unreadable; and as it is
// written (a pretty JSON array, two-space indent, no final newline).
std::expected<std::vector<PcCommand>, std::string> read_commands_file(std::string_view text);
std::string write_commands_file(const std::vector<PcCommand>& commands);

// The keep rules of a readable file: ids of 1-32 bytes of a-z, 0-9 and "-", and a built-in kind or a
// command line that is not blank; the first 16 such entries.
std::vector<PcCommand> keep_loadable_commands(std::vector<PcCommand> commands);

std::filesystem::path commands_path_beside(const std::filesystem::path& paired_path);

// Reads commands.json at `path`: the defaults when it is missing or unusable (an unusable file is set
// aside), else the kept entries; the label map starts empty.
PcCommandStore load_pc_commands(const std::filesystem::path& path, StoreLoad& load);

// Writes the list to the store's path (the caller holds the lock). Without a path: success.
std::expected<void, StoreError> save_pc_commands(const PcCommandStore& store);

// Adds a command line; the new id, or "host.cmd.error.bad" / "host.cmd.error.tooMany".
std::expected<std::string, std::string> add_pc_command(platform::Guarded<PcCommandStore>& store, std::string_view name,
                                                       std::string_view cmd, std::uint32_t timeout_s);
// Removes every entry with the id; true when one was removed.
bool remove_pc_command(platform::Guarded<PcCommandStore>& store, std::string_view id);
// Appends the built-ins that are missing, then saves.
void ensure_builtin_commands(platform::Guarded<PcCommandStore>& store);

// The entry's name trimmed; for an unnamed built-in the label of its kind, or the kind's name.
std::string command_label(const std::unordered_map<BuiltinCommand, std::string>& labels, const PcCommand& command);

// {"commands":[{"id":..,"name":..,"cmd":..,"builtin":..,"timeout":..},...]} for the page.
std::string commands_json_for_ui(platform::Guarded<PcCommandStore>& store);

// The id a new entry with this name would get among the given ones.
std::string command_id_for_name(std::string_view trimmed_name, const std::vector<PcCommand>& existing);

}  // namespace quorblend::host
