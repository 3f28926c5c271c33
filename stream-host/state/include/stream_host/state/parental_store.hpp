#pragma once
// Parental controls: per-device limits (`Profile`) and daily usage, kept in parental.json in the host
// data folder, and the host's in-memory parental state around them. Every member of
// `ParentalControl` has a lock of its own; no operation here holds two of them at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/guarded.hpp"
#include "stream_host/state/store_file.hpp"

namespace quorblend::host {

// The client key of the profile that newly paired devices get.
inline constexpr std::string_view kNewClientTemplateKey = "*new*";

enum class InputScope : std::uint8_t { Pad = 0, PadTouch = 1, All = 2 };

// One allowed weekly window: weekday bits (bit 0 Monday .. bit 6 Sunday), minutes after local
// midnight, `to` exclusive. A window never wraps past midnight.
struct Slot {
  std::uint8_t days = 0;
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
};

struct Profile {
  std::string name;              // empty: the paired device's own name is shown
  std::uint32_t session_min = 0;  // 0: no session limit
  std::uint32_t day_min = 0;      // 0: no daily limit
  std::vector<Slot> windows;      // empty: no window restriction
  std::optional<std::vector<std::uint32_t>> apps;  // none: every app except the desktop
  InputScope input = InputScope::Pad;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// date ("YYYY-MM-DD") -> client key -> app title -> seconds
using UsageMap = std::map<std::string, std::map<std::string, std::map<std::string, std::uint64_t>>>;

struct Store {
  std::map<std::string, Profile> profiles;
  UsageMap usage;
  friend bool operator==(const Store&, const Store&) = default;
};

struct PendingTimeRequest {
  std::string client_key;
  std::string name;
  std::uint64_t created = 0;  // Unix seconds
  std::uint32_t minutes = 0;
  friend bool operator==(const PendingTimeRequest&, const PendingTimeRequest&) = default;
};

// The limited session now running.
struct ActiveLimits {
  std::string client_key;
  std::string app;
  std::uint64_t played = 0;  // seconds, carried-over seconds included
};

// A device's last limited session: when it ended (Unix seconds) and the seconds played in it.
struct CarryOver {
  std::uint64_t ended = 0;
  std::uint64_t played = 0;
};

class ParentalControl {
 public:
  ParentalControl(std::filesystem::path path, Store store) : path(std::move(path)), store(std::move(store)) {}
  ParentalControl(const ParentalControl&) = delete;
  ParentalControl& operator=(const ParentalControl&) = delete;

  const std::filesystem::path path;
  platform::Guarded<Store> store;
  platform::Guarded<std::vector<PendingTimeRequest>> pending_requests;
  platform::Guarded<std::unordered_map<std::string, std::uint64_t>> last_asks;
  platform::Guarded<std::unordered_map<std::string, std::uint64_t>> extensions;
  platform::Guarded<std::vector<std::pair<std::string, std::uint64_t>>> grant_notices;
  platform::Guarded<std::unordered_map<std::string, CarryOver>> carry_over;
  platform::Guarded<std::optional<ActiveLimits>> active_limits;
  std::atomic<std::uint64_t> last_usage_save{0};

 private:
  friend void save_parental_store(ParentalControl& parental);
  // Held across serialising, writing and moving, so an older snapshot never lands after a newer one.
  std::mutex save_lock_;
};

std::string_view input_scope_file_name(InputScope scope);  // "Pad", "PadTouch", "All"

// parental.json as it is read, or why it is unreadable; and as it is written (pretty JSON, two-space
// indent, no final newline).
std::expected<Store, std::string> read_parental_file(std::string_view text);
std::string write_parental_file(const Store& store);

// The path of parental.json beside the paired-client store.
std::filesystem::path parental_path_beside(const std::filesystem::path& paired_path);

// Reads parental.json at `path`; an unusable file gives an empty store and is set aside.
Store load_parental_store(const std::filesystem::path& path, StoreLoad& load);

// Writes the store to its path; failures are dropped, the store in memory stays as it is.
void save_parental_store(ParentalControl& parental);

std::optional<Profile> parental_profile_for(ParentalControl& parental, std::string_view client_key);
std::map<std::string, Profile> snapshot_parental_profiles(ParentalControl& parental);
void put_parental_profile(ParentalControl& parental, std::string_view client_key, Profile profile);
bool remove_parental_profile(ParentalControl& parental, std::string_view client_key);
// Gives a newly paired device a copy of the "*new*" profile unless it has one; true when it did.
bool apply_new_client_template(ParentalControl& parental, std::string_view client_key, std::string_view device_name);
// Moves a device's profile and usage from its old client key to a new one.
void rekey_parental_client(ParentalControl& parental, std::string_view old_key, std::string_view new_key);
// No app list: every app except the desktop (id 1); with a list: exactly the listed ids.
bool profile_allows_app(const Profile& profile, std::uint32_t app_id);

}  // namespace quorblend::host
