#pragma once
// A fake of the NVIDIA driver's settings database, for tests and the simulated PC: profiles with their
// programs and 32-bit settings (each set on the profile itself or inherited), sessions that work on a
// copy until they save, and a record of every call the driver interface received. Any interface id
// can be made missing and any call can be made to fail with a status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stream_host/pc/nvidia_profile.hpp"

namespace quorblend::host::sim {

struct FakeDrsSetting {
  std::uint32_t value = 0;
  bool own = true;  // false: inherited from the global profile
};

struct FakeDrsProfile {
  std::string name;
  std::vector<std::string> programs;
  std::map<std::uint32_t, FakeDrsSetting> settings;
};

struct FakeDrs {
  bool installed = false;  // whether the simulated PC's load_nvapi finds it
  std::vector<FakeDrsProfile> profiles;  // the saved database
  std::vector<std::string> calls;        // "CreateSession", "FindProfileByName Quorblend", ...
  std::set<std::uint32_t> missing;       // interface ids the driver does not give
  std::map<std::string, std::int32_t> failures;  // call name -> the status it answers
  std::int32_t initialize_status = 0;
  // How long CreateProfile takes, to let a test overlap two runs.
  std::chrono::milliseconds create_profile_takes{0};
};

void reset_fake_drs(bool installed);
// Runs `change` on the fake under its lock.
void with_fake_drs(const std::function<void(FakeDrs&)>& change);
FakeDrs fake_drs();
// The fake's nvapi_QueryInterface; it records "Initialize" when that is called through it.
NvapiQuery fake_nvapi_query();

}  // namespace quorblend::host::sim
