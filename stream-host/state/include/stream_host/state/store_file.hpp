#pragma once
// What loading one of the host's store files found, and the error of writing one. A store file that
// exists but cannot be used is set aside under its name plus ".bad" (replacing an older one) before
// its store starts from the defaults, so the next save can never silently destroy the owner's file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorblend::host {

enum class StoreErrorKind {
  Unreadable,  // the file exists but could not be read or is not the store's format
  Unwritable,  // the folder, the temporary file or the move over the store failed
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Unwritable;
  std::string detail;
};

// The UI message key of the kind ("host.store.error.unreadable", "host.store.error.unwritable").
std::string_view store_error_key(StoreErrorKind kind);
// "<key>: <detail>"
std::string to_text(const StoreError& error);

struct StoreLoad {
  enum class Outcome {
    Loaded,    // the file was read and used
    Missing,   // no file: the defaults, and nothing to say
    SetAside,  // the file was bad and was moved to its ".bad" name
    Kept,      // the file was bad and could not be moved aside; it stays where it is
  };
  Outcome outcome = Outcome::Missing;
  std::filesystem::path path;
  std::string problem;       // why the file could not be used
  std::string move_problem;  // Kept: why it could not be moved

  // The log line for a bad file, none for Loaded and Missing.
  std::optional<std::string> log_line() const;
};

// The ".bad" name beside a store file: "paired.json" -> "paired.json.bad".
std::filesystem::path set_aside_path(const std::filesystem::path& store);

// The temporary file of the JSON stores: the extension replaced by "json.tmp" ("apps.json" ->
// "apps.json.tmp"; a name without an extension gets it added).
std::filesystem::path json_temp_path(const std::filesystem::path& store);

}  // namespace quorblend::host
