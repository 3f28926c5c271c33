/*
 * Holds the file handling that the stores share: reading a file whole, moving a bad one out of the
 * way, writing one back, and wording what happened. A loader first calls read_store_file and, if
 * the text turns out to be unusable, set_store_aside; both record the outcome in the same
 * StoreLoad, whose log_line then gives the message. None of the failures stops the program: the
 * loader goes on with defaults.
 */
#include "stream_host/state/store_file.hpp"

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "store_file_internal.hpp"

namespace quorblend::host {

std::string_view store_error_key(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::Unreadable: return "host.store.error.unreadable";
    case StoreErrorKind::Unwritable: return "host.store.error.unwritable";
  }
  return "host.store.error.unwritable";
}

std::string to_text(const StoreError& error) {
  std::string out(store_error_key(error.kind));
  if (!error.detail.empty()) out += ": " + error.detail;
  return out;
}

// Appends to the full name, so "commands.json" becomes "commands.json.bad".
std::filesystem::path set_aside_path(const std::filesystem::path& store) {
  std::filesystem::path bad = store;
  bad += ".bad";
  return bad;
}

// Replaces the extension instead of appending, which gives "commands.json.tmp" in the same folder
// as the store.
std::filesystem::path json_temp_path(const std::filesystem::path& store) {
  std::filesystem::path temp = store;
  temp.replace_extension("json.tmp");
  return temp;
}

// Only an outcome that loses the stored values gives a line; a missing file is normal on a first
// start.
std::optional<std::string> StoreLoad::log_line() const {
  const std::string file = platform::path_to_utf8(path);
  switch (outcome) {
    case Outcome::Loaded:
    case Outcome::Missing:
      return std::nullopt;
    case Outcome::SetAside:
      return "host de streaming: no se pudo usar " + file + " (" + problem + "); se guarda aparte como " +
             platform::path_to_utf8(set_aside_path(path)) + " y se empieza con los valores por defecto";
    case Outcome::Kept:
      return "host de streaming: no se pudo usar " + file + " (" + problem + ") ni apartarlo (" + move_problem +
             "); se empieza con los valores por defecto y el archivo se sustituirá al guardar";
  }
  return std::nullopt;
}

namespace detail {

std::optional<std::string> read_store_file(const std::filesystem::path& path, StoreLoad& load) {
  load.path = path;
  // Set before the read, so a file that is not found can simply return.
  load.outcome = StoreLoad::Outcome::Missing;
  auto bytes = platform::read_file(path);
  if (bytes) {
    load.outcome = StoreLoad::Outcome::Loaded;
    return std::move(*bytes);
  }
  // Any other error means the file exists but cannot be used, so it must be moved away before a
  // save replaces it.
  if (bytes.error().kind == platform::ErrorKind::NotFound) return std::nullopt;
  set_store_aside(path, platform::to_text(bytes.error()), load);
  return std::nullopt;
}

// Overwrites the outcome that read_store_file recorded, so a file that was read but not understood
// no longer counts as loaded.
void set_store_aside(const std::filesystem::path& path, std::string problem, StoreLoad& load) {
  load.path = path;
  load.problem = std::move(problem);
  if (auto moved = platform::move_replacing(path, set_aside_path(path)); moved) {
    load.outcome = StoreLoad::Outcome::SetAside;
  } else {
    // The file stays where it is and the next save replaces it, as the log line warns.
    load.outcome = StoreLoad::Outcome::Kept;
    load.move_problem = platform::to_text(moved.error());
  }
}

std::expected<void, StoreError> write_store_file(const std::filesystem::path& path, std::string_view text,
                                                 const std::filesystem::path& temp) {
  // The folder must exist before the write. A bare file name has no parent folder, so there is
  // nothing to create.
  if (path.has_parent_path()) {
    if (auto made = platform::ensure_dir(path.parent_path()); !made) {
      return std::unexpected(StoreError{StoreErrorKind::Unwritable, platform::to_text(made.error())});
    }
  }
  if (auto written = platform::replace_file(path, text, temp); !written) {
    return std::unexpected(StoreError{StoreErrorKind::Unwritable, platform::to_text(written.error())});
  }
  return {};
}

}  // namespace detail
}  // namespace quorblend::host
