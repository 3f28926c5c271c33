/*
 * Keeps the list of commands that can be run on the PC, both built-in ones and the owner's own,
 * and stores it as a JSON file. Loading parses the text strictly, drops entries that cannot be
 * used and falls back to the built-ins when there is no usable file. Changes go through the
 * guarded store: each function holds its lock from the first check to the save, so list and file
 * change in step. New ids are made from the command's name so that they pass the same id check on
 * the next load.
 */
#include "stream_host/state/pc_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"
#include "store_file_internal.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace {

using json::Value;

// These names must match those of builtin_command_name, or a saved file could not be read back.
std::optional<BuiltinCommand> builtin_from_name(std::string_view name) {
  if (name == "lock") return BuiltinCommand::Lock;
  if (name == "display-off") return BuiltinCommand::DisplayOff;
  if (name == "steam-restart") return BuiltinCommand::SteamRestart;
  return std::nullopt;
}

// Only the id is required. Other missing fields keep the defaults of PcCommand, but a field of the
// wrong type rejects the command.
std::optional<PcCommand> read_command(const Value& v) {
  const auto r = json::open_object_record(v, {"id", "name", "cmd", "builtin", "timeout_s"});
  if (!r) return std::nullopt;
  const Value* id = r->get("id");
  if (!id) return std::nullopt;
  PcCommand c;
  const std::string* id_text = json::as_string(*id);
  if (!id_text) return std::nullopt;
  c.id = *id_text;
  for (auto [field, out] : {std::pair{"name", &c.name}, std::pair{"cmd", &c.cmd}}) {
    if (const Value* text = r->get(field)) {
      const std::string* s = json::as_string(*text);
      if (!s) return std::nullopt;
      *out = *s;
    }
  }
  // Null means the same as a missing field, because write_commands_file writes null for the
  // owner's own commands.
  if (const Value* builtin = r->get("builtin"); builtin && builtin->kind != Value::Kind::Null) {
    const std::string* s = json::as_string(*builtin);
    if (!s) return std::nullopt;
    c.builtin = builtin_from_name(*s);
    if (!c.builtin) return std::nullopt;
  }
  if (const Value* timeout = r->get("timeout_s")) {
    const auto t = json::as_u32(*timeout);
    if (!t) return std::nullopt;
    c.timeout_s = *t;
  }
  return c;
}

// An id has 1 to 32 characters out of a-z, 0-9 and "-".
bool loadable_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'; });
}

bool has_kind(const std::vector<PcCommand>& list, BuiltinCommand kind) {
  return std::any_of(list.begin(), list.end(), [&](const PcCommand& c) { return c.builtin == kind; });
}

// Lower case for the letters whose lower case the slug keeps; every other letter turns into "-"
// anyway, so a full case table buys nothing.
void append_lower(std::u32string& out, char32_t cp) {
  // Both ranges lie 0x20 below their lower case, so 0xC9 (É) becomes 0xE9 (é). 0xD7 is the
  // multiplication sign, which sits among the letters but has no lower case.
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) {
    out.push_back(cp + 0x20);
  } else if (cp == 0x0130) {  // İ lower-cases to i followed by a combining dot
    out.push_back('i');
    out.push_back(0x0307);
  } else if (cp == 0x212A) {  // KELVIN SIGN
    out.push_back('k');
  } else {
    out.push_back(cp);
  }
}

// Expects input from append_lower; a capital would become a dash. Letters not listed, such as ç,
// become dashes as well and so split the word in the id.
char slug_char(char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) return static_cast<char>(cp);
  switch (cp) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE4: return 'a';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF1: return 'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    default: return '-';
  }
}

}  // namespace

std::string_view builtin_command_name(BuiltinCommand kind) {
  switch (kind) {
    case BuiltinCommand::Lock: return "lock";
    case BuiltinCommand::DisplayOff: return "display-off";
    case BuiltinCommand::SteamRestart: return "steam-restart";
  }
  return "lock";
}

std::vector<PcCommand> default_pc_commands() {
  return {
      PcCommand{"lock", "", "", BuiltinCommand::Lock, 15},
      PcCommand{"display-off", "", "", BuiltinCommand::DisplayOff, 15},
      PcCommand{"steam-restart", "", "", BuiltinCommand::SteamRestart, 45},
  };
}

// All or nothing: one bad entry rejects the whole file, and the error gives its position counted
// from 1. The loader records that error as the reason for setting the file aside.
std::expected<std::vector<PcCommand>, std::string> read_commands_file(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.value) return std::unexpected(std::move(parsed.error));
  if (!parsed.value->is_array()) return std::unexpected(std::string("no es una lista de órdenes"));
  std::vector<PcCommand> out;
  for (std::size_t i = 0; i < parsed.value->items.size(); ++i) {
    auto c = read_command(parsed.value->items[i]);
    if (!c) return std::unexpected("la orden " + std::to_string(i + 1) + " no es válida");
    out.push_back(std::move(*c));
  }
  return out;
}

std::string write_commands_file(const std::vector<PcCommand>& commands) {
  auto root = nlohmann::ordered_json::array();
  for (const auto& c : commands) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = c.id;
    item["name"] = c.name;
    item["cmd"] = c.cmd;
    if (c.builtin) {
      item["builtin"] = builtin_command_name(*c.builtin);
    } else {
      item["builtin"] = nullptr;
    }
    item["timeout_s"] = c.timeout_s;
    root.push_back(std::move(item));
  }
  // Bytes that are not valid UTF-8 are written as the replacement character; the library's default
  // handler would throw here instead.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Order matters, because earlier entries win the places under the limit.
std::vector<PcCommand> keep_loadable_commands(std::vector<PcCommand> commands) {
  std::vector<PcCommand> kept;
  for (auto& c : commands) {
    if (!loadable_id(c.id)) continue;
    // A built-in has no command text of its own, so only the owner's commands are dropped for a
    // blank one.
    if (!c.builtin && trim_unicode(c.cmd).empty()) continue;
    if (kept.size() >= kMaxPcCommands) {
      // Restoring the built-ins may put them past the limit; they must survive the next start, or the
      // owner's restore would silently be undone.
      if (!c.builtin || has_kind(kept, *c.builtin)) continue;
    }
    kept.push_back(std::move(c));
  }
  return kept;
}

std::filesystem::path commands_path_beside(const std::filesystem::path& paired_path) {
  return paired_path.parent_path() / "commands.json";
}

// Defaults stand in for a missing, unreadable or invalid file. A valid file with an empty list
// stays empty, so removing every command survives a restart.
PcCommandStore load_pc_commands(const std::filesystem::path& path, StoreLoad& load) {
  PcCommandStore store;
  store.path = path;
  auto text = detail::read_store_file(path, load);
  if (!text) {
    store.commands = default_pc_commands();
    return store;
  }
  auto read = read_commands_file(*text);
  if (!read) {
    // Moving the bad file away first keeps a later save from overwriting it with the defaults.
    detail::set_store_aside(path, std::move(read.error()), load);
    store.commands = default_pc_commands();
    return store;
  }
  store.commands = keep_loadable_commands(std::move(*read));
  return store;
}

std::expected<void, StoreError> save_pc_commands(const PcCommandStore& store) {
  // A store without a path lives in memory only, and saving it counts as success.
  if (!store.path) return {};
  return detail::write_store_file(*store.path, write_commands_file(store.commands), json_temp_path(*store.path));
}

// Builds a readable id that no command uses yet. "Añadir Café!" maps to "anadir-cafe-", which
// becomes "anadir-cafe", or "anadir-cafe-2" if that is taken.
std::string command_id_for_name(std::string_view trimmed_name, const std::vector<PcCommand>& existing) {
  std::u32string lowered;
  for (std::size_t pos = 0; pos < trimmed_name.size();) append_lower(lowered, next_code_point(trimmed_name, pos));
  std::string mapped;
  for (const char32_t cp : lowered) mapped.push_back(slug_char(cp));
  std::string base;
  std::size_t start = 0;
  // Rejoins the pieces between dashes with single dashes, which drops leading, trailing and
  // doubled ones. At the end of the text dash is set to the size, so start passes it and the loop
  // stops.
  while (start <= mapped.size()) {
    auto dash = mapped.find('-', start);
    if (dash == std::string::npos) dash = mapped.size();
    if (dash > start) {
      if (!base.empty()) base.push_back('-');
      base.append(mapped, start, dash - start);
    }
    start = dash + 1;
  }
  // 28 characters leave room for a suffix up to "-999" within the 32 that loadable_id accepts.
  if (base.size() > 28) base.resize(28);
  // A name with no letter or digit the slug keeps, such as one in Japanese, leaves nothing to
  // build on.
  if (base.empty()) base = "orden";
  const auto taken = [&](std::string_view id) {
    // The built-in ids stay reserved even while those commands are removed, so restoring them
    // later cannot clash with an owner's command.
    if (id == "lock" || id == "display-off" || id == "steam-restart") return true;
    return std::any_of(existing.begin(), existing.end(), [&](const PcCommand& c) { return c.id == id; });
  };
  if (!taken(base)) return base;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// Returns the new id, or a message key on refusal. The id is chosen and stored under one lock, so
// two simultaneous adds cannot get the same one. It vouches for the list in memory, not for the
// file.
std::expected<std::string, std::string> add_pc_command(platform::Guarded<PcCommandStore>& store, std::string_view name,
                                                       std::string_view cmd, std::uint32_t timeout_s) {
  auto locked = store.lock();
  if (locked.poisoned()) return std::unexpected(std::string("host.cmd.error.bad"));
  const std::string_view trimmed_name = trim_unicode(name);
  const std::string_view trimmed_cmd = trim_unicode(cmd);
  const std::size_t name_chars = count_code_points(trimmed_name);
  // The name is limited to 48 code points, so accents cost nothing extra, while the command is
  // limited to 2048 bytes.
  if (name_chars == 0 || name_chars > 48 || trimmed_cmd.empty() || trimmed_cmd.size() > 2048) {
    return std::unexpected(std::string("host.cmd.error.bad"));
  }
  if (locked->commands.size() >= kMaxPcCommands) return std::unexpected(std::string("host.cmd.error.tooMany"));
  PcCommand entry;
  entry.id = command_id_for_name(trimmed_name, locked->commands);
  entry.name = std::string(trimmed_name);
  entry.cmd = std::string(trimmed_cmd);
  // A timeout out of range is adjusted, not refused: 0 becomes 1 and 600 becomes 120.
  entry.timeout_s = std::clamp<std::uint32_t>(timeout_s, 1, 120);
  locked->commands.push_back(entry);
  (void)save_pc_commands(*locked);
  return entry.id;
}

bool remove_pc_command(platform::Guarded<PcCommandStore>& store, std::string_view id) {
  auto locked = store.lock();
  if (locked.poisoned()) return false;
  const auto removed = std::erase_if(locked->commands, [&](const PcCommand& c) { return c.id == id; });
  // An unknown id changes nothing, so the file is not written.
  if (removed == 0) return false;
  (void)save_pc_commands(*locked);
  return true;
}

void ensure_builtin_commands(platform::Guarded<PcCommandStore>& store) {
  auto locked = store.lock();
  if (locked.poisoned()) return;
  for (const auto& def : default_pc_commands()) {
    // Looks for the kind, not the id, and ignores the limit on purpose: keep_loadable_commands
    // lets the first of each built-in kind through even when the list is full.
    if (!has_kind(locked->commands, *def.builtin)) locked->commands.push_back(def);
  }
  (void)save_pc_commands(*locked);
}

// The command's own name comes first, then the label for its built-in kind, then the fixed
// built-in name. An owner's command without a name gives an empty label.
std::string command_label(const std::unordered_map<BuiltinCommand, std::string>& labels, const PcCommand& command) {
  const std::string_view name = trim_unicode(command.name);
  if (!name.empty() || !command.builtin) return std::string(name);
  if (const auto it = labels.find(*command.builtin); it != labels.end()) return it->second;
  return std::string(builtin_command_name(*command.builtin));
}

std::string commands_json_for_ui(platform::Guarded<PcCommandStore>& store) {
  auto locked = store.lock();
  if (locked.poisoned()) return R"({"commands":[]})";
  std::string items;
  for (const auto& c : locked->commands) {
    if (!items.empty()) items.push_back(',');
    // The shape differs from the stored file: "builtin" is only true or false here, and the name
    // is already the label to show.
    items += "{\"id\":" + json_quote(c.id) + ",\"name\":" + json_quote(command_label(locked->labels, c)) +
             ",\"cmd\":" + json_quote(c.cmd) + ",\"builtin\":" + (c.builtin ? "true" : "false") +
             ",\"timeout\":" + std::to_string(c.timeout_s) + "}";
  }
  return "{\"commands\":[" + items + "]}";
}

}  // namespace quorblend::host
