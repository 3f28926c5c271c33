#pragma once
// Launching and supervising the streamed app, the command runner of the preparation and undo
// commands, and the app's fate at a session's end (left running, closed as its entry asks, ended, and
// the deferred close of a launcher game that shows up late). The OS work goes through the platform's
// process, window and registry seam, so the simulated PC runs the same code.
//
// Threads: the service's methods are called from the session task and its worker pool (they lock the
// service's table of started apps); the undo and deferred-close threads it starts run on their own
// and hold only what they were handed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "stream_host/apps/launched_app.hpp"

namespace quorblend::host {

struct HostShared;

// The timings of this subsystem, in one place; tests shorten the sleeps through `sleep`.
struct AppTimings {
  std::chrono::seconds library_watch{90};      // a library game counts as running this long after launch
  std::chrono::seconds close_grace{10};        // time to save and quit after the windows were asked
  std::chrono::milliseconds command_poll{20};  // the command runner's poll
  std::chrono::milliseconds deferred_poll{500};
  // After a terminate the host waits this long for the process to end, then reports it and goes on.
  std::chrono::milliseconds terminate_wait{5000};
};

struct AppServiceOptions {
  platform::SteadyClock* clock = &platform::system_steady_clock();
  // How the runner and the deferred close wait; the default sleeps the thread.
  std::function<void(std::chrono::nanoseconds)> sleep;
  AppTimings timings;
};

// --- shared helpers (stateless; any thread) ---

// The folder as text, slashes made backslashes, trailing backslashes removed, lower-cased.
std::string normalize_folder_path(std::string_view folder);
// The processes of this session whose image lies under the folder; nothing for a folder with fewer
// than three components (a bare drive, a drive root, a relative name).
std::vector<std::uint32_t> find_processes_in_folder(std::string_view folder);
std::uint32_t terminate_processes(const std::vector<std::uint32_t>& pids);
std::vector<platform::TopWindow> list_visible_windows(const std::function<bool(std::uint32_t)>& owner_test);
std::uint32_t ask_windows_to_close(const std::function<bool(std::uint32_t)>& owner_test);
// Whether the host may end the processes it finds under a library game's folder: the folder lies at
// least two levels inside its drive or root (a launcher's own list of games must never reach a
// library root or a whole drive).
bool install_dir_may_be_ended(const std::filesystem::path& install_dir);

// "cmd.exe /D /S /C "line"" by its full System32 path, no window, null streams, polled until it ends or
// the limit passes (then ended, and reported as cut).
CommandOutcome run_command_with_timeout(const std::string& line, std::uint32_t limit_s,
                                        const AppServiceOptions& options = {});
// The undo halves from the last to the first, 15 s each, each reported as a log line.
void run_undo_commands(const std::string& title, std::span<const PrepCmd> prep, const SessionEventSender& events,
                       const AppServiceOptions& options = {});

void send_session_log_line(const SessionEventSender& events, std::string text);

struct DeferredCloseJob {
  std::filesystem::path install_dir;
  Instant watch_since{};
  std::string title;
  std::chrono::nanoseconds first_wait{};
  std::chrono::nanoseconds grace{};
  std::shared_ptr<std::atomic<std::uint64_t>> launch_counter;
  std::uint64_t launch_count = 0;
  SessionEventSender sender;
};
void run_deferred_close(DeferredCloseJob job, const AppServiceOptions& options);

// The apps of this PC as the session reaches them.
class HostAppService final : public AppService {
 public:
  // `shared` gives the running-app slot and the launch counter; a null record (tests) has neither.
  explicit HostAppService(std::shared_ptr<HostShared> shared, AppServiceOptions options = {});
  ~HostAppService() override;

  std::expected<LaunchedApp, AppsError> launch_app(const AppEntry& app) override;
  bool is_app_running(const LaunchedApp& app) override;
  std::vector<std::uint32_t> find_processes_in_folder(const std::string& folder) override;
  std::pair<std::uint32_t, std::uint32_t> move_app_windows_to_display(const LaunchedApp& app,
                                                                      const DesktopRect& rect) override;
  std::uint32_t close_app_windows(const LaunchedApp& app) override;
  void terminate_app(const LaunchedApp& app) override;
  void close_app_at_session_end(SessionEndReason reason, std::optional<LaunchedApp>& app, Instant now,
                                const SessionEventSender& events) override;
  void spawn_app_undo_thread(LaunchedApp app, const SessionEventSender& events) override;
  void spawn_undo_thread(std::string title, std::vector<PrepCmd> prep, SessionEventSender events) override;
  CommandOutcome run_command_with_timeout(const std::string& command, std::uint32_t limit_s) override;
  void run_undo_commands(const std::string& title, std::span<const PrepCmd> prep,
                         const SessionEventSender& events) override;

  // Whether the app was started into a job, for tests and the page.
  bool has_job(const LaunchedApp& app);

 private:
  struct Supervised;
  std::shared_ptr<Supervised> find(const LaunchedApp& app);
  bool running(Supervised& s);
  std::function<bool(std::uint32_t)> owner_test(Supervised& s);
  void close_app_by_entry(LaunchedApp& app, Supervised* s, const std::string& reason, const SessionEventSender& events);
  // Ends the app by force; the reason when it could not be ended.
  std::optional<std::string> terminate(Supervised& s, const std::string& title);
  Instant now() const { return options_.clock->now(); }

  std::shared_ptr<HostShared> shared_;
  AppServiceOptions options_;
  std::shared_ptr<std::atomic<std::uint64_t>> own_counter_;
  std::mutex mutex_;
  // Owned by the LaunchedApp records (their `resources`); known here while one of them lives.
  std::map<std::uint64_t, std::weak_ptr<Supervised>> apps_;
  std::uint64_t next_handle_ = 1;
};

}  // namespace quorblend::host
