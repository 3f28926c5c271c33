#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "win32/nvapi_interface.hpp"
#include "platform/text.hpp"
#include "stream_host/pc/sim/nvidia_drs.hpp"

namespace quorblend::host::sim {
namespace {

namespace nv = nvapi;

// A session's private working copy. The loaded flag gates save_settings: without it, a session
// that never loaded could replace the stored profiles with its empty list.
struct Session {
  std::vector<FakeDrsProfile> profiles;
  bool loaded = false;
};

// The mutex guards all the other fields. Sessions are keyed by the integer value of the handle
// given out.
struct State {
  std::mutex mutex;
  FakeDrs drs;
  std::map<std::uintptr_t, Session> sessions;
  // Starts at 1 so that no session handle is null, and only counts up, so a destroyed session's
  // handle is not given to a later one.
  std::uintptr_t next_session = 1;
};

State& state() {
  static State s;
  return s;
}

// Stops at the first zero or after 2048 units, so a name that fills its array without a terminator
// is not read past the end. The pointer must not be null.
std::string text_of(const nv::NvU16* name) {
  platform::WideString wide;
  for (std::size_t i = 0; i < nv::kUnicodeStringMax && name[i] != 0; ++i) wide.push_back(static_cast<platform::WideChar>(name[i]));
  return platform::from_wide_lossy(wide);
}

// Copies at most 2047 units after clearing the array, so the last unit stays zero and a longer
// name is cut rather than left unterminated.
void put(nv::UnicodeString out, const std::string& utf8) {
  std::memset(out, 0, sizeof(nv::UnicodeString));
  const auto wide = platform::to_wide_nul(utf8);
  for (std::size_t i = 0; i + 1 < nv::kUnicodeStringMax && i < wide.size() && wide[i] != 0; ++i) {
    out[i] = static_cast<nv::NvU16>(wide[i]);
  }
}


// Records the call; the status a test asked it to fail with, if any.
std::optional<nv::Status> record(State& s, const std::string& call, const std::string& detail = {}) {
  // Logged before the failure lookup, so a call told to fail still appears in the list. The detail
  // goes into the log entry only; failures are keyed by the bare call name, so "FindProfileByName"
  // fails for whichever name is asked.
  s.drs.calls.push_back(detail.empty() ? call : call + " " + detail);
  if (auto it = s.drs.failures.find(call); it != s.drs.failures.end()) return it->second;
  return std::nullopt;
}

// Null for a handle that was never given out or whose session is gone. Use the pointer only while
// the lock is held, since destroy_session erases the entry.
Session* session_of(State& s, nv::SessionHandle h) {
  auto it = s.sessions.find(reinterpret_cast<std::uintptr_t>(h));
  return it == s.sessions.end() ? nullptr : &it->second;
}

// Profile handles are the profile's position plus one in its session's copy.
nv::ProfileHandle handle_of(std::size_t index) { return reinterpret_cast<nv::ProfileHandle>(index + 1); }
// With two profiles, handles 1 and 2 are valid, while 0 (a null handle) and 3 give null. The
// pointer goes stale once the session's profile list grows or shrinks.
FakeDrsProfile* profile_of(Session& session, nv::ProfileHandle h) {
  const auto i = reinterpret_cast<std::uintptr_t>(h);
  return i >= 1 && i <= session.profiles.size() ? &session.profiles[i - 1] : nullptr;
}

// Takes its result from initialize_status and not from the failures map, so a start that fails is
// set up through that field.
nv::Status initialize() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.drs.calls.push_back("Initialize");
  return s.drs.initialize_status;
}

// Touches no shared state, so it takes no lock and leaves no entry in the call list. A status
// outside the three named ones reads as NVAPI_ERROR.
nv::Status error_message(nv::Status status, nv::ShortString text) {
  const char* name = status == nv::kProfileNotFound      ? "NVAPI_PROFILE_NOT_FOUND"
                     : status == nv::kExecutableNotFound ? "NVAPI_EXECUTABLE_NOT_FOUND"
                     : status == nv::kSettingNotFound    ? "NVAPI_SETTING_NOT_FOUND"
                                                         : "NVAPI_ERROR";
  std::snprintf(text, nv::kShortStringMax, "%s", name);
  return nv::kOk;
}

nv::Status create_session(nv::SessionHandle* out) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto f = record(s, "CreateSession")) return *f;
  const std::uintptr_t id = s.next_session++;
  // The new session has no profiles until load_settings runs, so a search before that finds
  // nothing.
  s.sessions[id] = Session{};
  *out = reinterpret_cast<nv::SessionHandle>(id);
  return nv::kOk;
}

nv::Status load_settings(nv::SessionHandle h) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto f = record(s, "LoadSettings")) return *f;
  Session* session = session_of(s, h);
  if (!session) return -1;
  // A full copy: later changes to the stored profiles stay unseen until the next load, and loading
  // again discards edits that were not saved.
  session->profiles = s.drs.profiles;
  session->loaded = true;
  return nv::kOk;
}

// The name is decoded first so that the log entry can carry it. Matching ignores ASCII case, and
// the out handle is left untouched when nothing matches.
nv::Status find_profile(nv::SessionHandle h, nv::NvU16* name, nv::ProfileHandle* out) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const std::string wanted = text_of(name);
  if (auto f = record(s, "FindProfileByName", wanted)) return *f;
  Session* session = session_of(s, h);
  if (!session) return -1;
  for (std::size_t i = 0; i < session->profiles.size(); ++i) {
    if (platform::ascii_iequal(session->profiles[i].name, wanted)) {
      *out = handle_of(i);
      return nv::kOk;
    }
  }
  return nv::kProfileNotFound;
}

nv::Status find_application(nv::SessionHandle h, nv::NvU16* name, nv::ProfileHandle* out, nv::ApplicationV1* app) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const std::string wanted = text_of(name);
  if (auto f = record(s, "FindApplicationByName", wanted)) return *f;
  Session* session = session_of(s, h);
  // The caller must set the version word before the call, even though the record is only written
  // to; a record with another value is refused.
  if (!session || !app || app->version != nv::kApplicationVer1) return -1;
  for (std::size_t i = 0; i < session->profiles.size(); ++i) {
    for (const auto& program : session->profiles[i].programs) {
      if (!platform::ascii_iequal(program, wanted)) continue;
      *out = handle_of(i);
      // Returns the spelling stored in the profile, which can differ in case from the one asked
      // for.
      put(app->app_name, program);
      return nv::kOk;
    }
  }
  return nv::kExecutableNotFound;
}

nv::Status profile_info(nv::SessionHandle h, nv::ProfileHandle p, nv::ProfileV1* info) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto f = record(s, "GetProfileInfo")) return *f;
  Session* session = session_of(s, h);
  FakeDrsProfile* profile = session ? profile_of(*session, p) : nullptr;
  if (!profile || !info || info->version != nv::kProfileVer1) return -1;
  put(info->profile_name, profile->name);
  info->num_of_apps = static_cast<nv::NvU32>(profile->programs.size());
  info->num_of_settings = static_cast<nv::NvU32>(profile->settings.size());
  return nv::kOk;
}

nv::Status create_profile(nv::SessionHandle h, nv::ProfileV1* info, nv::ProfileHandle* out) {
  std::chrono::milliseconds takes;
  {
    // The delay is read under the lock, but the sleep happens after this block releases it, so
    // calls from other threads can run in the meantime. The session is looked up after the sleep
    // because it may have been destroyed by then.
    auto& s = state();
    std::lock_guard lock(s.mutex);
    takes = s.drs.create_profile_takes;
  }
  std::this_thread::sleep_for(takes);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const std::string name = info ? text_of(info->profile_name) : std::string();
  if (auto f = record(s, "CreateProfile", name)) return *f;
  Session* session = session_of(s, h);
  if (!session || !info || info->version != nv::kProfileVer1) return -1;
  for (const auto& existing : session->profiles) {
    if (platform::ascii_iequal(existing.name, name)) return -1;  // the driver refuses a second profile of one name
  }
  // Appending leaves earlier positions alone, so handles already given out still fit. With two
  // profiles present, the new one lands at index 2 and gets handle 3.
  session->profiles.push_back(FakeDrsProfile{name, {}, {}});
  *out = handle_of(session->profiles.size() - 1);
  return nv::kOk;
}

nv::Status create_application(nv::SessionHandle h, nv::ProfileHandle p, nv::ApplicationV1* app) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const std::string name = app ? text_of(app->app_name) : std::string();
  // Both names go into the log entry, joined by " / ", so a test can check the friendly name,
  // which the profile itself does not store.
  if (auto f = record(s, "CreateApplication", name + " / " + (app ? text_of(app->user_friendly_name) : std::string()))) return *f;
  Session* session = session_of(s, h);
  FakeDrsProfile* profile = session ? profile_of(*session, p) : nullptr;
  if (!profile || !app || app->version != nv::kApplicationVer1) return -1;
  profile->programs.push_back(name);
  return nv::kOk;
}

nv::Status get_setting(nv::SessionHandle h, nv::ProfileHandle p, nv::NvU32 id, nv::SettingV1* setting) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto f = record(s, "GetSetting")) return *f;
  Session* session = session_of(s, h);
  FakeDrsProfile* profile = session ? profile_of(*session, p) : nullptr;
  if (!profile || !setting || setting->version != nv::kSettingVer1) return -1;
  const auto it = profile->settings.find(id);
  if (it == profile->settings.end()) return nv::kSettingNotFound;
  setting->setting_id = id;
  setting->setting_type = nv::kDwordType;
  // A setting not marked own is reported as coming from the global profile, which lets a test
  // present a value that the profile merely inherits.
  setting->setting_location = it->second.own ? nv::kCurrentProfile : nv::kGlobalProfile;
  setting->u32_current_value = it->second.value;
  return nv::kOk;
}

nv::Status set_setting(nv::SessionHandle h, nv::ProfileHandle p, nv::SettingV1* setting) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto f = record(s, "SetSetting")) return *f;
  Session* session = session_of(s, h);
  FakeDrsProfile* profile = session ? profile_of(*session, p) : nullptr;
  if (!profile || !setting || setting->version != nv::kSettingVer1 || setting->setting_type != nv::kDwordType) return -1;
  // Writing marks the value as the profile's own, so a previously inherited setting reads back as
  // kCurrentProfile.
  profile->settings[setting->setting_id] = FakeDrsSetting{setting->u32_current_value, true};
  return nv::kOk;
}

nv::Status delete_profile(nv::SessionHandle h, nv::ProfileHandle p) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto f = record(s, "DeleteProfile")) return *f;
  Session* session = session_of(s, h);
  FakeDrsProfile* profile = session ? profile_of(*session, p) : nullptr;
  if (!profile) return -1;
  // The pointer's distance from the start of the list is the index to erase. Later profiles move
  // down one place, so their handles change: after handle 1 is deleted, the old handle 2 becomes
  // 1.
  session->profiles.erase(session->profiles.begin() + (profile - session->profiles.data()));
  return nv::kOk;
}

nv::Status save_settings(nv::SessionHandle h) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto f = record(s, "SaveSettings")) return *f;
  Session* session = session_of(s, h);
  if (!session || !session->loaded) return -1;
  // Replaces the whole stored list, so when two sessions overlap, the last save wins.
  s.drs.profiles = session->profiles;
  return nv::kOk;
}

nv::Status destroy_session(nv::SessionHandle h) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The status from record is ignored here: the call is logged, and the session is removed even if
  // a failure is set for this name.
  record(s, "DestroySession");
  return s.sessions.erase(reinterpret_cast<std::uintptr_t>(h)) ? nv::kOk : -1;
}

// Ids listed in missing give null, as with a driver that lacks the function, and so do unknown
// ids. Callers cast the pointer back to the matching type in nvapi, so each function's signature
// must stay equal to its alias there.
void* query(std::uint32_t id) {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.drs.missing.contains(id)) return nullptr;
  }
  switch (static_cast<nv::Id>(id)) {
    case nv::Id::Initialize: return reinterpret_cast<void*>(&initialize);
    case nv::Id::GetErrorMessage: return reinterpret_cast<void*>(&error_message);
    case nv::Id::CreateSession: return reinterpret_cast<void*>(&create_session);
    case nv::Id::LoadSettings: return reinterpret_cast<void*>(&load_settings);
    case nv::Id::FindProfileByName: return reinterpret_cast<void*>(&find_profile);
    case nv::Id::FindApplicationByName: return reinterpret_cast<void*>(&find_application);
    case nv::Id::GetProfileInfo: return reinterpret_cast<void*>(&profile_info);
    case nv::Id::CreateProfile: return reinterpret_cast<void*>(&create_profile);
    case nv::Id::CreateApplication: return reinterpret_cast<void*>(&create_application);
    case nv::Id::GetSetting: return reinterpret_cast<void*>(&get_setting);
    case nv::Id::SetSetting: return reinterpret_cast<void*>(&set_setting);
    case nv::Id::DeleteProfile: return reinterpret_cast<void*>(&delete_profile);
    case nv::Id::SaveSettings: return reinterpret_cast<void*>(&save_settings);
    case nv::Id::DestroySession: return reinterpret_cast<void*>(&destroy_session);
  }
  return nullptr;
}

}  // namespace

// Leaves next_session running, so a handle from before the reset cannot match a session opened
// after it.
void reset_fake_drs(bool installed) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.drs = FakeDrs{};
  s.drs.installed = installed;
  s.sessions.clear();
}

// The callback runs with the lock held and the mutex is not recursive, so it must not call
// fake_drs or a function obtained from query().
void with_fake_drs(const std::function<void(FakeDrs&)>& change) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  change(s.drs);
}

// Returns a copy made under the lock, so the caller can inspect it while other threads go on.
FakeDrs fake_drs() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.drs;
}

NvapiQuery fake_nvapi_query() { return &query; }

}  // namespace quorblend::host::sim
