/*
 * Starts apps, watches whether they still run, and closes them when a session ends or asks for it.
 * launch_app creates a Supervised record held by the returned LaunchedApp; the service keeps a
 * weak pointer to it under a handle, and later calls look it up by that handle.
 * close_app_at_session_end may ask windows to close, end processes by force or leave the app open
 * for a resume; once the app is given up, spawn_app_undo_thread starts its undo commands on a
 * detached thread. mutex_ guards the handle table, not the fields of the records.
 */
#include "stream_host/apps/app_service.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/host_log.hpp"
#include "platform/decimal.hpp"
#include "platform/folders.hpp"
#include "platform/registry.hpp"
#include "platform/threads.hpp"
#include "stream_host/apps/game_library.hpp"
#include "stream_host/state/host_shared.hpp"
#include "core/text.hpp"
#include "core/utf8_text.hpp"

namespace quorblend::host {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Seconds that each undo command may run before it is cut.
constexpr std::uint32_t kPrepLimitS = 15;
constexpr std::string_view kReasonEntry = "su entrada pide cerrarlo al terminar";
constexpr std::string_view kReasonDevice = "lo pidió el aparato";

void pause(const AppServiceOptions& o, std::chrono::nanoseconds d) {
  if (o.sleep) {
    o.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::string q(std::string_view s) { return "«" + std::string(s) + "»"; }

// The path split into components: a drive ("C:") or UNC prefix, the root separator, then the names.
std::pair<std::size_t, std::size_t> count_components(std::string_view p) {
  // "C:\Games\Foo" gives {2, 2}, "C:Games" gives {1, 1}, "\\srv\share\Foo" gives {2, 1} and
  // "Games\Foo" gives {0, 2}.
  std::size_t prefix = 0, names = 0, i = 0;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    // \\server\share counts as the prefix.
    i = 2;
    for (int part = 0; part < 2 && i < p.size(); ++part) {
      while (i < p.size() && !sep(p[i])) ++i;
      // Steps over the separator between server and share only; the one after the share is left to
      // be counted as the root.
      if (part == 0 && i < p.size()) ++i;
    }
    prefix = 1;
  } else if (p.size() >= 2 && p[1] == ':') {
    prefix = 1;
    i = 2;
  }
  if (i < p.size() && sep(p[i])) {
    ++prefix;
    while (i < p.size() && sep(p[i])) ++i;
  }
  while (i < p.size()) {
    while (i < p.size() && sep(p[i])) ++i;
    if (i >= p.size()) break;
    ++names;
    while (i < p.size() && !sep(p[i])) ++i;
  }
  return {prefix, names};
}

// A key that doesn't parse gives nothing, and the game is then watched by its folder alone.
std::optional<std::uint32_t> parse_steam_id(std::string_view s) {
  return platform::parse_decimal<std::uint32_t>(s, platform::LeadingPlus::Allowed);
}

// "C:\Games\a.exe" gives "C:\Games", "C:\a.exe" gives "C:\" and "\a.exe" gives "\". A bare "a.exe"
// gives an empty text, and launch_app then sets no working folder.
std::string folder_of(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return {};
  // A program at a drive's root works in that root: "C:" alone would be the drive's current folder.
  const bool drive_root = slash == 2 && path[1] == ':';
  return std::string(path.substr(0, slash == 0 || drive_root ? slash + 1 : slash));
}

// A program named without a folder is looked for in the system folder only, never in the host's
// current folder or its own: a bare name must not pick up a file someone dropped there.
fs::path resolve_program(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return platform::path_from_utf8(program);
  std::string name = program;
  // "notepad" becomes "notepad.exe"; a name that has a dot, such as "tool.com", is left as it is.
  if (name.find('.') == std::string::npos) name += ".exe";
  return platform::system_program(name);
}

// rundll32 hands the target to the program registered for it and may exit long before that program
// does, so the end of this process says nothing about the app.
platform::ProcessStart shell_open(std::string_view target) {
  platform::ProcessStart start;
  start.program = platform::system_program("rundll32.exe");
  start.command_line = platform::quote_windows_arg(platform::path_to_utf8(start.program)) +
                       " url.dll,FileProtocolHandler " + platform::quote_windows_arg(target);
  return start;
}

platform::ProcessStart direct_start(const std::string& program, std::string_view args) {
  platform::ProcessStart start;
  start.program = resolve_program(program);
  // Only the program is quoted here. The arguments follow unchanged, so quotes inside them reach
  // the program as written.
  start.command_line = platform::quote_windows_arg(platform::path_to_utf8(start.program));
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on " " + std::string here.
  if (!args.empty()) {
    start.command_line += ' ';
    start.command_line.append(args);
  }
  return start;
}

}  // namespace

// --- helpers ---

std::string normalize_folder_path(std::string_view folder) {
  // Both sides of a comparison pass through here, so "C:/Games/Foo/" and "c:\games\foo" become the
  // same text.
  std::string s = utf8_lossy(folder);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return platform::unicode_lower(s);
}

// Matches by the text of the image path, within the host's own session. An empty result also
// stands for a folder that is too shallow and for a failed session or process query, so a caller
// can't tell those from a folder where nothing runs.
std::vector<std::uint32_t> find_processes_in_folder(std::string_view folder) {
  std::vector<std::uint32_t> out;
  const auto [prefix, names] = count_components(folder);
  // "C:\Games" (2 + 1) is searched but "C:\" (2 + 0) is not: a drive's root would match nearly
  // every process on it.
  if (prefix + names < 3) return out;
  // The closing separator keeps "C:\Games\Foo" from matching "C:\Games\Foo2\a.exe".
  const std::string wanted = normalize_folder_path(folder) + "\\";
  const auto session = platform::current_session_id();
  if (!session) return out;
  const auto snapshot = platform::list_processes();
  if (!snapshot) return out;
  const std::uint32_t self = platform::current_process_id();
  for (const auto& p : *snapshot) {
    // Pids 0 and 4 belong to Windows itself. Skipping the host's own pid keeps it alive when it is
    // installed under the searched folder.
    if (p.pid <= 4 || p.pid == self) continue;
    // A process whose session or image path can't be read is left out rather than taken for a
    // match.
    if (!p.session_id || *p.session_id != *session || !p.image_path) continue;
    if (normalize_folder_path(*p.image_path).starts_with(wanted)) out.push_back(p.pid);
  }
  return out;
}

std::uint32_t terminate_processes(const std::vector<std::uint32_t>& pids) {
  std::uint32_t ended = 0;
  const std::uint32_t self = platform::current_process_id();
  for (auto pid : pids) {
    // The host's own pid is tested here too, since this function accepts a list from any caller.
    if (pid != self && platform::terminate_process_id(pid, 1)) ++ended;
  }
  return ended;
}

std::vector<platform::TopWindow> list_visible_windows(const std::function<bool(std::uint32_t)>& owner_test) {
  std::vector<platform::TopWindow> out;
  for (const auto& w : platform::list_top_level_windows()) {
    if (w.visible && w.owner_pid != 0 && owner_test(w.owner_pid)) out.push_back(w);
  }
  return out;
}

// Counts the windows that the close message was posted to, not those that closed: an app may show
// a save prompt or ignore the message. Callers read zero as having nobody to ask.
std::uint32_t ask_windows_to_close(const std::function<bool(std::uint32_t)>& owner_test) {
  std::uint32_t asked = 0;
  for (const auto& w : list_visible_windows(owner_test)) asked += platform::post_close_message(w.id) ? 1 : 0;
  return asked;
}

// Stricter than the search above, because this decides whether processes may be ended by force.
// "C:\Games\Foo" passes; "C:\Games" has too few names and "Games\Foo" has no root.
bool install_dir_may_be_ended(const fs::path& install_dir) {
  const std::string text = platform::path_to_utf8(install_dir);
  const auto [prefix, names] = count_components(text);
  if (prefix == 0 || names < 2) return false;
  // A dot component counts as a name without leading any deeper: "C:\Games\.." has two names but
  // means the drive's root. The separator added below lets a final ".." match as well.
  for (std::string_view part : {"\\..\\", "/../", "\\.\\", "/./"}) {
    if ((text + "\\").find(part) != std::string::npos || (text + "/").find(part) != std::string::npos) return false;
  }
  return true;
}

void send_session_log_line(const SessionEventSender& events, std::string text) { send_log(events, std::move(text)); }

// Polls instead of blocking, so the clock and sleep in the options drive the timing. The exit code
// is looked at before the deadline, so a command that has already ended counts as Exited even with
// a limit of 0. NotStarted also covers a process whose exit code can't be read.
CommandOutcome run_command_with_timeout(const std::string& line, std::uint32_t limit_s, const AppServiceOptions& o) {
  // The /D switch used below keeps the interpreter from running the AutoRun commands set in the
  // registry before the line.
  platform::ProcessStart start;
  start.program = platform::system_program("cmd.exe");
  // The line goes to the interpreter exactly as given, inside one pair of quotes that /S takes off.
  start.command_line = platform::quote_windows_arg(platform::path_to_utf8(start.program)) + " /D /S /C \"" + line + "\"";
  start.no_window = true;
  auto started = platform::start_process(start);
  CommandOutcome out;
  if (!started) {
    out.kind = CommandOutcome::Kind::NotStarted;
    out.error = started.error().detail;
    return out;
  }
  platform::Process& p = **started;
  const Instant deadline = o.clock->now() + std::chrono::seconds(limit_s);
  while (true) {
    // Three outcomes: an error, an empty value while the process runs, or its exit code.
    auto code = p.exit_code();
    if (!code) {
      out.kind = CommandOutcome::Kind::NotStarted;
      out.error = code.error().detail;
      return out;
    }
    if (code->has_value()) {
      out.kind = CommandOutcome::Kind::Exited;
      out.code = **code;
      return out;
    }
    if (o.clock->now() >= deadline) {
      (void)p.terminate(1);
      // Never wait for good: an interpreter that does not end after its terminate is reported and left.
      if (!p.wait_for(o.timings.terminate_wait)) {
        detail::host_log("aviso: la orden «" + line + "» no terminó al cortarla; se deja de esperar");
      }
      out.kind = CommandOutcome::Kind::TimedOut;
      out.limit_s = limit_s;
      return out;
    }
    pause(o, o.timings.command_poll);
  }
}

void run_undo_commands(const std::string& title, std::span<const PrepCmd> prep, const SessionEventSender& events,
                       const AppServiceOptions& o) {
  // Last prepared, first undone: entries A, B, C are undone as C, B, A. A command that fails or is
  // cut is logged and doesn't stop the ones left.
  for (auto it = prep.rbegin(); it != prep.rend(); ++it) {
    if (it->undo.empty()) continue;
    const auto start = std::chrono::steady_clock::now();
    const CommandOutcome out = run_command_with_timeout(it->undo, kPrepLimitS, o);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    send_session_log_line(events, "al cerrar " + q(title) + ": " + q(it->undo) + " → " + out.text() + " (" +
                                      std::to_string(ms) + " ms)");
  }
}

// Waits for a game that was asked to close before it had appeared. The first loop gives it
// first_wait to show a process in its folder; the second asks its windows to close and, once the
// grace is over, ends the processes. A launch counter that has moved on cancels the job in either
// loop, so a game opened afresh is not closed by an old request.
void run_deferred_close(DeferredCloseJob job, const AppServiceOptions& o) {
  const std::string dir = platform::path_to_utf8(job.install_dir);
  auto changed = [&] { return job.launch_counter && job.launch_counter->load() != job.launch_count; };
  const std::string cancelled = "cierre diferido de " + q(job.title) + " cancelado: se ha abierto otra cosa";
  const Instant first_deadline = o.clock->now() + job.first_wait;
  while (true) {
    // A find leaves the loop before changed() is tested; the second loop tests it before it
    // touches any process.
    if (!find_processes_in_folder(dir).empty()) break;
    if (changed()) return send_session_log_line(job.sender, cancelled);
    if (o.clock->now() >= first_deadline) {
      return send_session_log_line(job.sender, "cierre diferido: " + q(job.title) + " no llegó a abrirse");
    }
    pause(o, o.timings.deferred_poll);
  }
  const auto since = o.clock->now() - job.watch_since;
  // Counted from the launch, not from the start of this job: a game launched 20 s before the job
  // and found 15 s into it is logged as 35 s. A negative difference is shown as 0.
  const auto appeared_s = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const Instant grace_deadline = o.clock->now() + job.grace;
  bool asked = false;
  while (true) {
    if (changed()) return send_session_log_line(job.sender, cancelled);
    const auto pids = find_processes_in_folder(dir);
    if (pids.empty()) {
      return send_session_log_line(job.sender, "cierre diferido: " + q(job.title) + " apareció a los " +
                                                   std::to_string(appeared_s) + " s y se cerró");
    }
    if (o.clock->now() >= grace_deadline) {
      // spawn_app_undo_thread creates this job only when may_end_folder is set, which is why the
      // folder isn't judged again here.
      const auto ended = terminate_processes(pids);
      return send_session_log_line(
          job.sender, "cierre diferido: " + q(job.title) + " apareció a los " + std::to_string(appeared_s) +
                          " s y no se cerró en " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(job.grace).count()) +
                          " s: se cierra a la fuerza (" + std::to_string(ended) + " proceso(s))");
    }
    if (!asked) {
      // A game that has just started may have no window yet, so asking is repeated until at least
      // one window takes the message. After that it stops, and a save prompt gets no further close
      // messages.
      asked = ask_windows_to_close([&](std::uint32_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }) > 0;
    }
    pause(o, o.timings.deferred_poll);
  }
}

// --- the service ---

struct HostAppService::Supervised {
  // The process that was started; for a target opened through the shell this is rundll32, not the
  // app.
  std::unique_ptr<platform::Process> process;
  // Set when a directly started program could be put into a job; its child processes then count as
  // part of the app.
  std::unique_ptr<platform::Job> job;
  // Set for library games only. running, owner_test and terminate then go by this folder instead
  // of the process.
  std::optional<fs::path> install_dir;
  bool may_end_folder = false;
  std::optional<std::uint32_t> steam_app_id;
  Instant watch_since{};
  // Once set, a library game with no sign of life counts as ended at once instead of being given
  // the rest of library_watch.
  bool close_requested = false;
  // Set when running() has found the game. If it is still false when the app is given up, a
  // deferred close may follow.
  bool seen = false;
  // Kept once it has been read; -1 stands for a code that couldn't be had.
  std::optional<std::int32_t> exit_code;
  // False when the system opened the target and nothing here can tell when it ends; running() then
  // keeps answering true.
  bool tracked = false;
  bool close_with_session = false;
};

HostAppService::HostAppService(std::shared_ptr<HostShared> shared, AppServiceOptions options)
    : shared_(std::move(shared)), options_(std::move(options)),
      own_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // The other functions use the clock without testing it, so a null one is replaced here.
  if (options_.clock == nullptr) options_.clock = &platform::system_steady_clock();
}

HostAppService::~HostAppService() = default;

// Null when the handle is unknown or the record's last holder is gone. The pointer returned keeps
// the record alive after the lock is released.
std::shared_ptr<HostAppService::Supervised> HostAppService::find(const LaunchedApp& app) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(app.handle);
  return it == apps_.end() ? nullptr : it->second.lock();
}

bool HostAppService::has_job(const LaunchedApp& app) {
  auto s = find(app);
  return s && s->job;
}

// A library game is followed by its folder whatever its target kind, another program by its
// process and job, and anything else is not tracked. A start that fails returns before
// registration, so it uses up no handle.
std::expected<LaunchedApp, AppsError> HostAppService::launch_app(const AppEntry& app) {
  LaunchedApp out;
  out.app = app;
  const AppTargetKind kind = classify_app_target(app.target);
  // Nothing to start (the desktop): handle 0, never watched, its undo runs when the session ends.
  if (kind == AppTargetKind::Empty) return out;
  const std::string target(trim_unicode(app.target));
  platform::ProcessStart start;
  if (kind == AppTargetKind::Program) {
    start = direct_start(target, trim_unicode(app.args));
    // The entry's own working folder wins; otherwise the program's folder is used, as many
    // programs look for their files there.
    const std::string folder = app.working_dir.empty() ? folder_of(target) : app.working_dir;
    if (!folder.empty()) start.working_dir = platform::path_from_utf8(folder);
  } else {
    start = shell_open(target);
  }
  auto started = platform::start_process(start);
  if (!started) return std::unexpected(AppsError{AppsErrorKind::SpawnFailed, started.error().detail});
  auto s = std::make_shared<Supervised>();
  s->process = std::move(*started);
  if (app.library_origin) {
    s->install_dir = app.library_origin->install_dir;
    s->may_end_folder = install_dir_may_be_ended(app.library_origin->install_dir);
    // The waiting time in running() counts from here, since a launcher may need a while to bring
    // the game up.
    s->watch_since = now();
    if (app.library_origin->launcher == LauncherKind::Steam) s->steam_app_id = parse_steam_id(app.library_origin->key);
    s->tracked = true;
  } else if (kind == AppTargetKind::Program) {
    // The job is kept only if the process was put into it; without one, the process alone is
    // watched.
    if (auto job = platform::create_job(); job && job->assign(*s->process)) s->job = std::move(job);
    s->tracked = true;
  }
  const bool direct = kind == AppTargetKind::Program && !app.library_origin;
  out.follows_session = app.session_follows_app && direct;
  s->close_with_session = app.close_with_session && direct;
  out.process_id = s->process->id();
  // This is the lasting strong reference. The table's is weak, so dropping the LaunchedApp frees
  // the record.
  out.resources = s;
  std::lock_guard lock(mutex_);
  // Clears out records whose holders are gone, so the table doesn't grow with each launch.
  std::erase_if(apps_, [](const auto& entry) { return entry.second.expired(); });
  out.handle = next_handle_++;
  apps_[out.handle] = s;
  return out;
}

bool HostAppService::running(Supervised& s) {
  if (!s.tracked) return true;
  if (!s.install_dir) {
    if (!s.exit_code) {
      auto code = s.process->exit_code();
      if (code && !code->has_value()) return true;
      s.exit_code = code ? **code : -1;
    }
    // A starter program may exit while its children go on, so the app runs until the job has no
    // active process. A count that can't be read is taken as zero.
    if (s.job) return s.job->active_processes().value_or(0) != 0;
    return false;
  }
  if (s.steam_app_id) {
    const auto running_id = platform::read_registry_dword(platform::RegistryRoot::CurrentUser, kSteamRegistryKey, "RunningAppID");
    // Steam writes 0 when no game runs, so 0 must not match an app id.
    if (running_id && *running_id != 0 && *running_id == *s.steam_app_id) {
      s.seen = true;
      return true;
    }
  }
  if (!host::find_processes_in_folder(platform::path_to_utf8(*s.install_dir)).empty()) {
    s.seen = true;
    return true;
  }
  if (s.close_requested) return false;
  const auto since = now() - s.watch_since;
  // With no sign of the game it still counts as running for a while, because the launcher may be
  // loading it. If library_watch were 120 s, a game absent at 50 s would count as running and one
  // absent at 120 s would not.
  return since < options_.timings.library_watch;
}

bool HostAppService::is_app_running(const LaunchedApp& app) {
  if (app.handle == 0) return true;
  auto s = find(app);
  // A handle that is no longer known counts as not running.
  return s && running(*s);
}

std::vector<std::uint32_t> HostAppService::find_processes_in_folder(const std::string& folder) {
  return host::find_processes_in_folder(folder);
}

// For a library game the pids are a snapshot taken now, so a fresh test is built for each use: a
// process started later isn't in it. For a program the returned function holds the job by raw
// pointer and must not outlive the record.
std::function<bool(std::uint32_t)> HostAppService::owner_test(Supervised& s) {
  if (s.install_dir) {
    auto pids = host::find_processes_in_folder(platform::path_to_utf8(*s.install_dir));
    return [pids = std::move(pids)](std::uint32_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); };
  }
  const std::uint32_t own = s.process->id();
  platform::Job* job = s.job.get();
  return [own, job](std::uint32_t pid) { return pid == own || (job != nullptr && job->contains(pid)); };
}

std::uint32_t HostAppService::close_app_windows(const LaunchedApp& app) {
  auto s = find(app);
  if (!s || !s->tracked || !running(*s)) return 0;
  // Set whether or not a window is found: a game still loading then stops counting as running, and
  // giving it up can leave a deferred close behind.
  if (s->install_dir) s->close_requested = true;
  return ask_windows_to_close(owner_test(*s));
}

std::pair<std::uint32_t, std::uint32_t> HostAppService::move_app_windows_to_display(const LaunchedApp& app,
                                                                                    const DesktopRect& rect) {
  auto s = find(app);
  if (!s || !s->tracked) return {0, 0};
  std::uint32_t moved = 0, already = 0;
  // 64-bit arithmetic keeps coordinates near the 32-bit limits from overflowing. A negative size
  // becomes 0.
  const std::int64_t dl = rect.x, dt = rect.y, dw = std::max(rect.width, 0), dh = std::max(rect.height, 0);
  for (const auto& w : list_visible_windows(owner_test(*s))) {
    const auto r = platform::window_rect(w.id);
    if (!r) continue;
    const std::int64_t width = std::int64_t{r->right} - r->left, height = std::int64_t{r->bottom} - r->top;
    const std::int64_t cx = r->left + width / 2, cy = r->top + height / 2;
    // The window's centre decides, with the right and bottom edges left out: on a display at x
    // 1920 that is 1280 wide, centres from 1920 to 3199 are inside.
    if (cx >= dl && cx < dl + dw && cy >= dt && cy < dt + dh) {
      ++already;
      continue;
    }
    const bool maximised = platform::is_window_maximised(w.id);
    // Restored first, then moved and maximised again below, so that it fills the new display and
    // not the old one.
    if (maximised) platform::show_window_async(w.id, platform::ShowRequest::Restore);
    // Shrunk to fit if needed and then centred. On a 1280 x 720 display at 1920, 0, an 800 x 600
    // window goes to 2160, 60, and a 1920 x 1080 one becomes 1280 x 720 at 1920, 0.
    const std::int64_t nw = std::min(std::max<std::int64_t>(width, 1), dw);
    const std::int64_t nh = std::min(std::max<std::int64_t>(height, 1), dh);
    const auto x = static_cast<std::int32_t>(dl + (dw - nw) / 2), y = static_cast<std::int32_t>(dt + (dh - nh) / 2);
    if (platform::move_window_async(w.id, x, y, static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh))) ++moved;
    if (maximised) platform::show_window_async(w.id, platform::ShowRequest::Maximise);
  }
  return {moved, already};
}

// Returns nothing when the app was ended, or else the reason as text for the log. For a library
// game, nothing means only that ending its processes was tried: they are not waited for.
std::optional<std::string> HostAppService::terminate(Supervised& s, const std::string& title) {
  if (s.install_dir) {
    // Set before the folder is judged, so a game that may not be forced also counts as ended once
    // its processes are gone.
    s.close_requested = true;
    if (!s.may_end_folder) {
      detail::host_log("aviso: no se cierran a la fuerza los procesos de " + platform::path_to_utf8(*s.install_dir) +
                       " («" + title + "»): la carpeta del juego es demasiado amplia");
      return "la carpeta del juego es demasiado amplia para cerrar sus procesos a la fuerza";
    }
    terminate_processes(host::find_processes_in_folder(platform::path_to_utf8(*s.install_dir)));
    return std::nullopt;
  }
  if (!s.tracked) return "lo abrió el sistema y no se puede cerrar desde aquí";
  // The job goes first because it takes the child processes with it; the call after it covers a
  // program without a job.
  if (s.job) s.job->terminate(1);
  (void)s.process->terminate(1);
  // A process that refuses to end must not hold the session: wait a bounded time, then report it.
  const bool ended = s.process->wait_for(options_.timings.terminate_wait);
  if (!ended) detail::host_log("aviso: «" + title + "» no terminó al cerrarlo a la fuerza; se deja de esperar");
  if (!s.exit_code) {
    auto code = s.process->exit_code();
    s.exit_code = code && code->has_value() ? **code : -1;
  }
  if (!ended) return std::string("no terminó al cerrarlo a la fuerza");
  return std::nullopt;
}

void HostAppService::terminate_app(const LaunchedApp& app) {
  if (auto s = find(app)) (void)terminate(*s, app.app.title);
}

// Goes from gentle to forceful: the entry's closing command, then a close message to the windows,
// then force. The record may be null or untracked, and then the command is the only means left.
void HostAppService::close_app_by_entry(LaunchedApp& app, Supervised* s, const std::string& reason,
                                        const SessionEventSender& events) {
  const std::string& title = app.app.title;
  const bool tracked = s != nullptr && s->tracked;
  // An app that has already ended doesn't get its closing command run.
  if (tracked && !running(*s)) return;
  bool command_launched = false;
  const std::string cmd(trim_unicode(app.app.close_cmd));
  if (!cmd.empty()) {
    platform::ProcessStart start;
    if (is_url_target(cmd)) {
      start = shell_open(cmd);
    } else if (cmd.front() == '"') {
      // The text between the quotes is the program and the rest its arguments. Without a closing
      // quote, all that follows the first one is the program.
      const auto close = cmd.find('"', 1);
      const std::string program = cmd.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      const std::string args = close == std::string::npos ? std::string() : std::string(trim_unicode(std::string_view(cmd).substr(close + 1)));
      start = direct_start(program, args);
    } else {
      std::error_code ec;
      const fs::path whole = platform::path_from_utf8(cmd);
      // An unquoted command is tried whole first, so "C:\My Game\stop.exe" works as one path if
      // that file exists. Otherwise it is split at the first space: "taskkill /im a.exe" gives the
      // program "taskkill" and the arguments "/im a.exe".
      if (fs::is_regular_file(whole, ec) && !fs::is_symlink(whole, ec)) {
        start = direct_start(cmd, {});
      } else {
        const auto space = cmd.find(' ');
        start = direct_start(cmd.substr(0, space),
                             space == std::string::npos ? std::string_view{} : trim_unicode(std::string_view(cmd).substr(space + 1)));
      }
    }
    // The command isn't waited for; it does its work while the grace runs.
    auto started = platform::start_process(start);
    if (started) {
      command_launched = true;
      send_session_log_line(events, "cerrar " + q(title) + " (" + reason + "): orden al cerrar lanzada (" + app.app.close_cmd + ")");
    } else {
      send_session_log_line(events, "cerrar " + q(title) + " (" + reason + "): la orden al cerrar no arrancó: " +
                                        started.error().detail);
    }
  }
  if (!tracked) {
    if (!command_launched) {
      send_session_log_line(events, q(title) + ": lo abrió el sistema y no se puede cerrar desde aquí (" + reason +
                                        "); se le puede poner una orden al cerrar");
    }
    return;
  }
  if (s->install_dir) s->close_requested = true;
  const std::uint32_t asked = ask_windows_to_close(owner_test(*s));
  const Instant deadline = now() + options_.timings.close_grace;
  // A repeated request doesn't push back a deadline that is already set.
  if (!app.close_deadline) app.close_deadline = deadline;
  const std::string grace = std::to_string(options_.timings.close_grace.count());
  // Force is used at once only when no window was asked and no command was started, because
  // nothing would then close the app during the grace.
  if (asked > 0) {
    send_session_log_line(events, "cerrar " + q(title) + " (" + reason + "): pedido a " + std::to_string(asked) +
                                      " ventana(s); " + grace + " s para guardar y salir");
  } else if (command_launched) {
    send_session_log_line(events, "cerrar " + q(title) + ": sin ventanas; " + grace + " s para que la orden lo cierre");
  } else if (const auto not_ended = terminate(*s, title)) {
    send_session_log_line(events, "cerrar " + q(title) + " (" + reason +
                                      "): no tiene ventanas a las que pedírselo y no se pudo cerrar (" + *not_ended +
                                      "); sigue abierto");
  } else {
    send_session_log_line(events, "cerrar " + q(title) + " (" + reason + "): no tiene ventanas a las que pedírselo, se cierra ya");
  }
}

// An app that is still open stays in place, to be resumed or to finish closing. Otherwise it is
// moved out before its undo thread starts, so its undo commands are not started twice, and the
// running-app state is cleared.
void HostAppService::close_app_at_session_end(SessionEndReason reason, std::optional<LaunchedApp>& app, Instant,
                                              const SessionEventSender& events) {
  auto clear = [&] {
    // A replaced session leaves the shared state alone, so whatever the session taking over has
    // put there stays.
    if (shared_ && reason != SessionEndReason::Replaced) clear_running_app(*shared_);
  };
  // An entry that started nothing (the desktop) has only its undo commands left.
  if (app && app->handle == 0) {
    LaunchedApp nothing = std::move(*app);
    app.reset();
    spawn_app_undo_thread(std::move(nothing), events);
    clear();
    return;
  }
  std::shared_ptr<Supervised> s = app ? find(*app) : nullptr;
  auto is_running = [&] { return s ? running(*s) : false; };
  bool step2 = false;
  switch (reason) {
    case SessionEndReason::ClientLeft:
    case SessionEndReason::ClientTimedOut:
    case SessionEndReason::PipelineFailed:
      if (!app) break;
      // Only a directly started program can carry this flag; other apps are left open for a
      // resume.
      if (s && s->close_with_session) {
        close_app_by_entry(*app, s.get(), std::string(kReasonEntry), events);
      } else if (is_running()) {
        send_session_log_line(events, q(app->app.title) + " sigue abierto en el PC: se puede reanudar");
      }
      step2 = true;
      break;
    case SessionEndReason::Quit:
      if (!app) return clear();
      close_app_by_entry(*app, s.get(), std::string(kReasonDevice), events);
      step2 = true;
      break;
    case SessionEndReason::Cancelled:
    // Neither reason closes the app; the step below gives it up only if it is no longer running.
    case SessionEndReason::Replaced: step2 = true; break;
    case SessionEndReason::AppExited:
      if (app) {
        LaunchedApp taken = std::move(*app);
        app.reset();
        spawn_app_undo_thread(std::move(taken), events);
      }
      break;
    case SessionEndReason::ParentalTime:
    case SessionEndReason::ParentalWindowEnd:
      if (app && is_running()) {  // running implies the service knows it
        // The grace is already over, so force is used without asking the windows first.
        if (const auto not_ended = terminate(*s, app->app.title)) {
          send_session_log_line(events, "control parental: " + q(app->app.title) + " no se pudo cerrar al acabar la gracia (" +
                                            *not_ended + "); sigue abierto");
        } else {
          send_session_log_line(events, "control parental: " + q(app->app.title) + " cerrado al acabar la gracia");
        }
      }
      if (app) {
        LaunchedApp taken = std::move(*app);
        app.reset();
        spawn_app_undo_thread(std::move(taken), events);
      }
      break;
  }
  if (step2 && app) {
    const bool untracked = !s || !s->tracked;
    // running() keeps answering true for an untracked app, so after a Quit it is given up here;
    // otherwise its undo commands would never be started.
    if (!is_running() || (reason == SessionEndReason::Quit && untracked)) {
      LaunchedApp taken = std::move(*app);
      app.reset();
      spawn_app_undo_thread(std::move(taken), events);
    }
    if (app) {
      // Still open, so the running-app state isn't cleared. It is advanced only when a close with
      // a deadline is under way.
      if (app->close_deadline && shared_) advance_running_app_state(*shared_);
      return;
    }
  }
  clear();
}

void HostAppService::spawn_app_undo_thread(LaunchedApp app, const SessionEventSender& events) {
  std::shared_ptr<Supervised> s;
  {
    std::lock_guard lock(mutex_);
    // Once the entry is gone, later calls with this handle find nothing; s keeps the record alive
    // for the checks below.
    if (auto it = apps_.find(app.handle); it != apps_.end()) {
      s = it->second.lock();
      apps_.erase(it);
    }
  }
  // The game was asked to close before it was ever seen, so its launcher may still bring it up
  // after the session has gone.
  if (s && s->install_dir && s->close_requested && !s->seen && s->may_end_folder) {
    auto elapsed = now() - s->watch_since;
    if (elapsed.count() < 0) elapsed = {};
    if (elapsed < options_.timings.library_watch) {
      const auto remaining = options_.timings.library_watch - elapsed;
      // Rounded for the message only: 90.7 s shows as 90 and 0.4 s as 1, while the job waits the
      // exact time left.
      const auto whole = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
      send_session_log_line(events, "cierre diferido: " + q(app.app.title) + " aún no se ha abierto; si aparece en los próximos " +
                                        std::to_string(whole) + " s, se cierra");
      DeferredCloseJob job{*s->install_dir, s->watch_since, app.app.title, remaining, options_.timings.close_grace,
                           shared_ ? shared_->launch_generation : own_counter_, 0, events};
      // Read before the thread starts, so that a launch made before its first check still cancels
      // the job.
      job.launch_count = job.launch_counter->load();
      try {
        // The thread has its own copy of the options and shares ownership of the counter, so it
        // doesn't depend on the service staying alive.
        std::thread([job = std::move(job), o = options_]() mutable {
          platform::set_current_thread_name("quorblend-cierre-diferido");
          run_deferred_close(std::move(job), o);
        }).detach();
      } catch (const std::system_error&) {
        // No thread: the deferred close is dropped, as the undo would be.
      }
    }
  }
  spawn_undo_thread(app.app.title, app.app.prep, events);
}

void HostAppService::spawn_undo_thread(std::string title, std::vector<PrepCmd> prep, SessionEventSender events) {
  if (std::none_of(prep.begin(), prep.end(), [](const PrepCmd& p) { return !p.undo.empty(); })) return;
  // std::thread throws system_error when no thread can be had. The undo is then dropped and the
  // session's end goes on.
  try {
    std::thread([title = std::move(title), prep = std::move(prep), events = std::move(events), o = options_] {
      platform::set_current_thread_name("quorblend-deshacer");
      host::run_undo_commands(title, prep, events, o);
    }).detach();
  } catch (const std::system_error&) {
  }
}

CommandOutcome HostAppService::run_command_with_timeout(const std::string& command, std::uint32_t limit_s) {
  // The host:: prefix is needed: the bare name would find this member function instead of the free
  // one.
  return host::run_command_with_timeout(command, limit_s, options_);
}

void HostAppService::run_undo_commands(const std::string& title, std::span<const PrepCmd> prep,
                                       const SessionEventSender& events) {
  host::run_undo_commands(title, prep, events, options_);
}

}  // namespace quorblend::host
