#pragma once
// A started app as the session holds it, the outcome of a command, and the apps service the session
// runtime calls to start, supervise and close apps.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stream_host/state/apps_store.hpp"
#include "core/instant.hpp"
#include "stream_host/stream/session_events.hpp"
#include "stream_host/stream/stream_params.hpp"

namespace quorblend::host {

// The handle of a started app.
struct LaunchedApp {
  AppEntry app;
  std::uint32_t process_id = 0;
  std::uint64_t handle = 0;  // the apps module's own reference
  bool follows_session = false;
  std::optional<Instant> close_deadline;
  // What the apps module holds open for this start (the process, its thread, its job): released with
  // the last copy of this record, so a record the session drops leaves no handle behind.
  std::shared_ptr<void> resources;
};

// Why an app could not be started, as the log says it: the system's text for a start it refused.
std::string app_error_text(const AppsError& error);

struct CommandOutcome {
  enum class Kind { Exited, TimedOut, NotStarted } kind = Kind::Exited;
  std::int32_t code = 0;
  std::uint32_t limit_s = 0;
  std::string error;
  std::string text() const;
};

class AppService {
 public:
  virtual ~AppService() = default;
  virtual std::expected<LaunchedApp, AppsError> launch_app(const AppEntry& app) = 0;
  virtual bool is_app_running(const LaunchedApp& app) = 0;
  virtual std::vector<std::uint32_t> find_processes_in_folder(const std::string& folder) = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> move_app_windows_to_display(const LaunchedApp& app,
                                                                              const DesktopRect& rect) = 0;
  virtual std::uint32_t close_app_windows(const LaunchedApp& app) = 0;
  virtual void terminate_app(const LaunchedApp& app) = 0;
  // The app's fate at a session end, by reason and its settings; may set the close deadline.
  virtual void close_app_at_session_end(SessionEndReason reason, std::optional<LaunchedApp>& app, Instant now,
                                        const SessionEventSender& events) = 0;
  // Runs the undo commands or the deferred close of an app that ended (on its own thread).
  virtual void spawn_app_undo_thread(LaunchedApp app, const SessionEventSender& events) = 0;
  virtual void spawn_undo_thread(std::string title, std::vector<PrepCmd> prep, SessionEventSender events) = 0;
  virtual CommandOutcome run_command_with_timeout(const std::string& command, std::uint32_t limit_s) = 0;
  virtual void run_undo_commands(const std::string& title, std::span<const PrepCmd> prep,
                                 const SessionEventSender& events) = 0;
};

// A PC command's result: the same outcome the app-preparation commands give.
using PcCommandResult = CommandOutcome;

}  // namespace quorblend::host
