#pragma once
// The NVIDIA driver profile "Quorblend": the program's executable in a driver profile that prefers
// maximum performance, applied or undone through the driver's settings database (nvapi64.dll, loaded
// at run time). One run opens its own settings session, changes what is needed, saves and closes it;
// runs of this process never overlap (a second one waits for the first).

#include <expected>
#include <string>
#include <variant>

namespace quorblend::host {

inline constexpr std::string_view kNvidiaProfileName = "Quorblend";

namespace nvidia_outcome {
struct Created {};
struct AlreadyThere {};
struct Corrected {};
struct InUserProfile {
  std::string profile_name;
};
struct Undone {};
struct NothingToUndo {};
}  // namespace nvidia_outcome
using NvidiaProfileOutcome =
    std::variant<nvidia_outcome::Created, nvidia_outcome::AlreadyThere, nvidia_outcome::Corrected,
                 nvidia_outcome::InUserProfile, nvidia_outcome::Undone, nvidia_outcome::NothingToUndo>;

// The driver's nvapi_QueryInterface: the function of an interface id, or null.
using NvapiQuery = void* (*)(std::uint32_t id);

// Loads nvapi64.dll and starts its interface; the query function, or why not. The library stays loaded.
// The simulated PC gives its fake driver settings when one is installed (stream_host/sim/nvidia_drs.hpp).
std::expected<NvapiQuery, std::string> load_nvapi();

// The driver's message for a status: "{message} ({status})", or "código {status}".
std::string nvapi_error_text(NvapiQuery query, std::int32_t status);

// Applies (apply true) or undoes the profile for the program, through this interface.
std::expected<NvidiaProfileOutcome, std::string> nvidia_profile_apply_with(NvapiQuery query, const std::string& program,
                                                                           bool apply);
// The same through load_nvapi.
std::expected<NvidiaProfileOutcome, std::string> nvidia_profile_apply(const std::string& program, bool apply);

std::string describe_nvidia_outcome(const NvidiaProfileOutcome& outcome, const std::string& program);

// The running executable's file name, or "Quorblend.exe".
std::string nvidia_program_name();

// The thread body: ends silently without an NVIDIA driver; otherwise runs the profile step and logs one
// line. Waits for a run of this process that is still going.
void run_nvidia_profile_step(bool apply);
// Starts "quorblend-nvidia" with that body and returns at once.
void spawn_nvidia_thread(bool apply);

}  // namespace quorblend::host
