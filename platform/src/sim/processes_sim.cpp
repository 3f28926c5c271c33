/*
 * Simulates the processes, jobs and top-level windows of a Windows PC in one table guarded by one
 * mutex. Tests define programs and faults through the sim functions, and the platform functions
 * act on the table and record what was asked of them. Nothing runs in the background: time passes
 * when a call runs update, which ends programs whose time is up and starts children. The exception
 * is cmd.exe from the system folder, whose line runs in a real /bin/sh outside the table.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/folders.hpp"
#include "platform/sim/processes_control.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace quorblend::platform {
namespace {

using Nanos = std::chrono::nanoseconds;
constexpr std::uint32_t kHostPid = 900;
constexpr std::uint32_t kHostSession = 1;

// Stays in the table after the program ends, so its exit code can still be read. Without ends_at
// it runs until something ends it; without job it belongs to no job.
struct SimProc {
  std::uint32_t pid = 0;
  std::string image;
  sim::SimProgram program;
  std::optional<Nanos> ends_at;
  bool alive = true;
  std::int32_t exit_code = 0;
  std::optional<std::uint64_t> job;
  bool children_started = false;
};

struct SimWindow {
  WindowId id = 0;
  std::uint32_t pid = 0;
  WindowRect rect;
  bool maximised = false;
};

// Makes paths comparable as Windows does, for ASCII letters: C:/Windows/CMD.exe becomes
// c:\windows\cmd.exe. Keys of programs are stored in this form, so lookups must use it too.
std::string normalise(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return normalise(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The methods do not lock: whoever calls them must already hold mutex, which is not recursive.
struct Table {
  std::mutex mutex;
  const SteadyClock* clock = nullptr;
  std::map<std::string, sim::SimProgram> programs;
  std::map<std::string, std::string> urls;
  std::map<std::uint32_t, SimProc> procs;
  std::vector<SimWindow> windows;
  std::uint32_t next_pid = 1000;
  WindowId next_window = 0x10000;
  std::uint64_t next_job = 1;
  // Makes one start fail and is then cleared, unlike the two flags below, which hold until they
  // are set back.
  std::optional<std::uint32_t> fail_start;
  bool fail_jobs = false;
  bool fail_snapshot = false;
  std::vector<sim::StartRecord> starts;  // every start asked for; pid 0 when it failed
  std::vector<std::string> opened_urls;
  std::vector<std::uint32_t> close_posts;
  std::vector<std::uint32_t> terminations;
  std::vector<sim::MoveRecord> moves;

  Nanos now() const { return clock ? clock->now() : system_steady_clock().now(); }

  // Closes the program's windows with it, but leaves the entry in procs, so loops over procs may
  // call this; a loop over windows must stop afterwards.
  void end(SimProc& p, std::int32_t code) {
    p.alive = false;
    p.exit_code = code;
    std::erase_if(windows, [&](const SimWindow& w) { return w.pid == p.pid; });
  }

  // Copies the program, so a later define_program does not change what is already running.
  // Children are left to the next update, by when the caller may have put the process into a job.
  std::uint32_t spawn(const std::string& image, const sim::SimProgram& program, std::optional<std::uint64_t> job) {
    SimProc p;
    p.pid = next_pid;
    // Process ids go up in fours, 1000, 1004, 1008, as Windows ids are multiples of four.
    next_pid += 4;
    p.image = image;
    p.program = program;
    p.job = job;
    if (program.run_for) p.ends_at = now() + *program.run_for;
    for (std::uint32_t i = 0; i < program.windows; ++i) {
      windows.push_back(SimWindow{next_window++, p.pid, program.window, program.maximised});
    }
    const std::uint32_t pid = p.pid;
    procs.emplace(pid, std::move(p));
    return pid;
  }

  // Brings the table up to the clock: programs whose time ran out end, children of programs started
  // since the last look are started into their parent's job.
  void update() {
    // Read once, so the whole pass is judged against the same moment.
    const Nanos t = now();
    // Collected here and started after the loop. Spawning inside it would add higher ids to the
    // map being walked, and a program that lists itself as a child would keep the pass going
    // without end; this way one update starts one generation.
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> to_start;
    for (auto& [pid, p] : procs) {
      if (!p.alive) continue;
      // Checked before the children: a program whose time is already up at the first look ends
      // without starting them.
      if (p.ends_at && t >= *p.ends_at) {
        end(p, p.program.exit_code);
        continue;
      }
      if (!p.children_started) {
        p.children_started = true;
        for (const auto& child : p.program.children) to_start.emplace_back(child, p.job);
      }
    }
    for (auto& [image, job] : to_start) {
      // A child with no definition still runs, with the default program; start_process reports
      // such a path as not found instead.
      auto it = programs.find(normalise(image));
      spawn(image, it == programs.end() ? sim::SimProgram{} : it->second, job);
    }
  }

  // The pointer outlives insertions into the map, but not reset_processes, so use it only while
  // the mutex is held.
  SimProc* find(std::uint32_t pid) {
    auto it = procs.find(pid);
    return it == procs.end() ? nullptr : &it->second;
  }
};

Table& table() {
  static Table t;
  return t;
}

// Atomic because handle objects can be destroyed without the table's mutex held.
std::atomic<std::size_t> g_open_handles{0};

// Two handles, as CreateProcessW gives them: the process and its first thread.
struct ProcessHandles {
  ProcessHandles() { g_open_handles += 2; }
  ProcessHandles(const ProcessHandles&) = delete;
  ProcessHandles& operator=(const ProcessHandles&) = delete;
  ~ProcessHandles() { g_open_handles -= 2; }
};

// Holds just the process id and looks the state up on each call. Destroying it gives back the two
// handles and leaves the program running.
class SimProcess final : public Process {
 public:
  explicit SimProcess(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t id() const override { return pid_; }
  Result<std::optional<std::int32_t>> exit_code() override {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.update();
    SimProc* p = t.find(pid_);
    // Reached when reset_processes has emptied the table while this object was still held.
    if (p == nullptr) return fail(ErrorKind::System, "proceso desconocido", 6);
    if (p->alive) return std::optional<std::int32_t>{};
    return std::optional<std::int32_t>{p->exit_code};
  }
  Result<void> terminate(std::uint32_t code) override {
    // terminate_process_id takes the table's mutex itself, so it must not be held here.
    if (!terminate_process_id(pid_, code)) return fail(ErrorKind::AccessDenied, "TerminateProcess", 5);
    return {};
  }
  bool wait_for(std::chrono::milliseconds limit) override {
    // Measured on the real clock, not the table's, so the wait ends at its limit even if a test's
    // clock stands still.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto code = exit_code();
      // A failed query ends the wait with true as well, so true does not prove that an exit code
      // can be read. With a limit of zero the state is checked once.
      if (!code || code->has_value()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::uint32_t pid_;
  ProcessHandles handles_;
};

// A real child process of this one (the command interpreter's lines).
class ShellProcess final : public Process {
 public:
  explicit ShellProcess(pid_t pid) : pid_(pid) {}
  ~ShellProcess() override {
    if (!reaped_) {
      // Nobody waits for it any more: reap it when it ends, so it leaves no zombie behind.
      std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
    }
  }
  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }
  Result<std::optional<std::int32_t>> exit_code() override {
    // waitpid delivers a child's status once; later calls have to answer from the stored code.
    if (reaped_) return std::optional<std::int32_t>{code_};
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == 0) return std::optional<std::int32_t>{};
    if (rc < 0) return fail(ErrorKind::System, "waitpid", static_cast<std::uint32_t>(errno));
    reaped_ = true;
    // The real status would show SIGKILL, which gives 137; the code passed to terminate is
    // reported instead, as TerminateProcess does.
    if (terminated_) {
      code_ = static_cast<std::int32_t>(*terminated_);
    } else if (WIFEXITED(status)) {
      code_ = WEXITSTATUS(status);
    } else {
      code_ = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return std::optional<std::int32_t>{code_};
  }
  Result<void> terminate(std::uint32_t code) override {
    // After reaping, the system may give the same id to another process, and the signal would hit
    // that one.
    if (reaped_) return fail(ErrorKind::AccessDenied, "el proceso ya terminó", 5);
    if (::kill(pid_, SIGKILL) != 0) return fail(ErrorKind::System, "kill", static_cast<std::uint32_t>(errno));
    terminated_ = code;
    return {};
  }
  bool wait_for(std::chrono::milliseconds limit) override {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto code = exit_code();
      if (!code || code->has_value()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::int32_t code_ = 0;
  std::optional<std::uint32_t> terminated_;
  ProcessHandles handles_;
};

// Membership is kept in SimProc::job, and this object holds the number to compare with. Destroying
// it lowers the handle count and leaves the members running.
class SimJob final : public Job {
 public:
  explicit SimJob(std::uint64_t id) : id_(id) { ++g_open_handles; }
  SimJob(const SimJob&) = delete;
  SimJob& operator=(const SimJob&) = delete;
  ~SimJob() override { --g_open_handles; }
  bool assign(Process& process) override {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    SimProc* p = t.find(process.id());
    // No update runs before this. Children start at the next update into the job their parent has
    // by then, so assigning straight after start_process takes them in too. A process that has
    // ended or already has a job is refused.
    if (p == nullptr || !p->alive || p->job) return false;
    p->job = id_;
    return true;
  }
  std::optional<std::uint32_t> active_processes() override {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.update();
    std::uint32_t n = 0;
    // An empty job compares unequal to a number, so processes outside jobs are not counted.
    for (auto& [pid, p] : t.procs) n += p.alive && p.job == id_;
    return n;
  }
  bool contains(std::uint32_t pid) override {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.update();
    SimProc* p = t.find(pid);
    return p != nullptr && p->alive && p->job == id_;
  }
  bool terminate(std::uint32_t code) override {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.update();
    // A program that refuses does not stop the rest from being ended; it just turns the answer to
    // false. A job with no live members gives true.
    bool all = true;
    for (auto& [pid, p] : t.procs) {
      if (!p.alive || p.job != id_) continue;
      if (p.program.refuses_terminate) {
        all = false;
        continue;
      }
      t.terminations.push_back(pid);
      t.end(p, static_cast<std::int32_t>(code));
    }
    return all;
  }

 private:
  std::uint64_t id_;
};

// What cmd.exe runs for "/D /S /C "line"": with /S the first and the last quote of the rest go.
std::string interpreter_line(std::string_view command_line) {
  const auto c = command_line.find("/C ");
  std::string rest(c == std::string_view::npos ? std::string_view{} : command_line.substr(c + 3));
  if (rest.size() >= 2 && rest.front() == '"') {
    // Text after the last quote is kept: "dir" /b becomes dir /b. Inner quotes stay, so "echo "a"
    // b" becomes echo "a" b.
    const auto last = rest.rfind('"');
    if (last > 0) rest = rest.substr(1, last - 1) + rest.substr(last + 1);
  }
  return rest;
}

Result<std::unique_ptr<Process>> start_shell(const std::string& line) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The shell gets no terminal or stream of this process: its input is empty and its output is
  // dropped.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string sh = "/bin/sh", dash_c = "-c", body = line;
  char* argv[] = {sh.data(), dash_c.data(), body.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return fail(ErrorKind::System, "posix_spawn", static_cast<std::uint32_t>(rc));
  return std::unique_ptr<Process>(std::make_unique<ShellProcess>(pid));
}

}  // namespace

Result<std::unique_ptr<Process>> start_process(const ProcessStart& start) {
  const std::string program = path_to_utf8(start.program);
  const std::string name = file_name_of(program);
  // Goes into the start record. It stays empty if the folder is missing or is a symbolic link,
  // while asked_working_dir keeps the path as requested.
  std::optional<std::string> cwd;
  if (start.working_dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(*start.working_dir, ec) && !std::filesystem::is_symlink(*start.working_dir, ec)) {
      cwd = path_to_utf8(*start.working_dir);
    }
  }
  Table& t = table();
  std::unique_lock lock(t.mutex);
  t.update();
  if (t.fail_start) {
    // Taken and cleared in one step, so the start after this one works again.
    const std::uint32_t code = *std::exchange(t.fail_start, std::nullopt);
    return fail(ErrorKind::System, system_error_message(code), code);
  }
  sim::StartRecord record{program, start.command_line, cwd, start.no_window, 0, std::nullopt};
  if (start.working_dir) record.asked_working_dir = path_to_utf8(*start.working_dir);
  // The prefix ends in a backslash, so a folder whose name merely begins with System32 does not
  // match.
  const std::string system_dir = normalise(path_to_utf8(system_program("")));
  const bool in_system = normalise(program).starts_with(system_dir);
  if (in_system && name == "cmd.exe") {
    // The mutex is free while the real process is started, and taken again because starts is
    // shared. A failed shell start is recorded with pid 0.
    lock.unlock();
    auto shell = start_shell(interpreter_line(start.command_line));
    lock.lock();
    if (shell) record.pid = (*shell)->id();
    t.starts.push_back(record);
    return shell;
  }
  if (in_system && name == "rundll32.exe") {
    const auto args = split_windows_command_line(start.command_line);
    // Expects the program first, then url.dll,FileProtocolHandler, then the address. The address
    // is recorded even if no program was set for it with on_url.
    if (args.size() >= 3 && normalise(args[1]) == "url.dll,fileprotocolhandler") {
      t.opened_urls.push_back(args[2]);
      if (auto it = t.urls.find(args[2]); it != t.urls.end()) {
        auto prog = t.programs.find(normalise(it->second));
        t.spawn(it->second, prog == t.programs.end() ? sim::SimProgram{} : prog->second, std::nullopt);
      }
    }
    sim::SimProgram quick;
    // The handler ends at the next update, as a launcher that hands the address over and exits.
    quick.run_for = std::chrono::milliseconds(0);
    record.pid = t.spawn(program, quick, std::nullopt);
    t.starts.push_back(record);
    return std::unique_ptr<Process>(std::make_unique<SimProcess>(record.pid));
  }
  // The defined programs play the part of the files on disk, so a path nobody defined gives
  // Windows error 2, file not found.
  auto it = t.programs.find(normalise(program));
  if (it == t.programs.end()) {
    t.starts.push_back(record);  // the attempt, with no process
    return fail(ErrorKind::NotFound, system_error_message(2), 2);
  }
  record.pid = t.spawn(program, it->second, std::nullopt);
  t.starts.push_back(record);
  return std::unique_ptr<Process>(std::make_unique<SimProcess>(record.pid));
}

// Gives nullptr while job creation is set to fail, so callers must check it.
std::unique_ptr<Job> create_job() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.fail_jobs) return nullptr;
  return std::make_unique<SimJob>(t.next_job++);
}

std::uint32_t current_process_id() { return kHostPid; }
std::optional<std::uint32_t> current_session_id() { return kHostSession; }

std::optional<std::vector<ProcessInfo>> list_processes() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.update();
  if (t.fail_snapshot) return std::nullopt;
  std::vector<ProcessInfo> out;
  // This process is listed first under its fixed id. It is not in procs, whose ids start at 1000,
  // so the functions here cannot end it.
  out.push_back(ProcessInfo{kHostPid, kHostSession, std::string("C:\\Quorblend\\quorblend.exe")});
  for (const auto& [pid, p] : t.procs) {
    if (!p.alive) continue;
    ProcessInfo info{pid, p.program.session_id, std::nullopt};
    // A path too long for kImagePathUnits is left empty, the same as for a program that hides its
    // path; the process is still listed.
    if (!p.program.hides_image_path && to_wide_nul(p.image).size() < kImagePathUnits) info.image_path = p.image;
    out.push_back(std::move(info));
  }
  return out;
}

bool terminate_process_id(std::uint32_t pid, std::uint32_t code) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.update();
  SimProc* p = t.find(pid);
  // A refused attempt gives false and is not added to terminations.
  if (p == nullptr || !p->alive || p->program.refuses_terminate) return false;
  t.terminations.push_back(pid);
  t.end(*p, static_cast<std::int32_t>(code));
  return true;
}

std::vector<TopWindow> list_top_level_windows() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.update();
  std::vector<TopWindow> out;
  for (const auto& w : t.windows) out.push_back(TopWindow{w.id, w.pid, true});
  return out;
}

bool post_close_message(WindowId window) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.update();
  for (const auto& w : t.windows) {
    if (w.id != window) continue;
    // Recorded, and answered with true below, even if the program ignores the request: posting
    // succeeds whatever the receiver does.
    t.close_posts.push_back(w.pid);
    SimProc* p = t.find(w.pid);
    if (p != nullptr && p->alive && !p->program.ignores_close) {
      const Nanos at = t.now() + p->program.close_takes;
      if (p->program.close_takes.count() == 0) {
        // This erases the window that w refers to, so w must not be used afterwards; the return
        // below leaves the loop in time.
        t.end(*p, 0);
      } else if (!p->ends_at || *p->ends_at > at) {
        p->ends_at = at;
        p->program.exit_code = 0;
      }
    }
    return true;
  }
  return false;
}

std::optional<WindowRect> window_rect(WindowId window) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto& w : t.windows) {
    if (w.id == window) return w.rect;
  }
  return std::nullopt;
}

bool is_window_maximised(WindowId window) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto& w : t.windows) {
    if (w.id == window) return w.maximised;
  }
  return false;
}

void show_window_async(WindowId window, ShowRequest request) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (auto& w : t.windows) {
    // Requests other than Maximise clear the flag.
    if (w.id == window) w.maximised = request == ShowRequest::Maximise;
  }
}

bool move_window_async(WindowId window, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (auto& w : t.windows) {
    if (w.id != window) continue;
    // The rectangle holds edges, not a size: x 100 and width 800 give a right edge of 900.
    w.rect = WindowRect{x, y, x + static_cast<std::int32_t>(width), y + static_cast<std::int32_t>(height)};
    t.moves.push_back(sim::MoveRecord{window, x, y, width, height});
    return true;
  }
  return false;
}

std::filesystem::path system_program(std::string_view file_name) {
  return path_from_utf8("C:\\Windows\\System32\\" + std::string(file_name));
}

// The three cases are Windows error codes with Windows' own wording; other numbers are read as
// errno values.
std::string system_error_message(std::uint32_t code) {
  switch (code) {
    case 2: return "El sistema no puede encontrar el archivo especificado.";
    case 5: return "Acceso denegado.";
    case 193: return "No es una aplicación Win32 válida.";
    default: return std::strerror(static_cast<int>(code));
  }
}

namespace sim {

void reset_processes() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // The clock outlives a reset, and so do the counters for processes, windows and jobs: an id from
  // before cannot match something started later. Program definitions are dropped and have to be
  // made again.
  const SteadyClock* clock = t.clock;
  t.programs.clear();
  t.urls.clear();
  t.procs.clear();
  t.windows.clear();
  t.fail_start.reset();
  t.fail_jobs = t.fail_snapshot = false;
  t.starts.clear();
  t.opened_urls.clear();
  t.close_posts.clear();
  t.terminations.clear();
  t.moves.clear();
  t.clock = clock;
}

// The table keeps the pointer without owning it, so the clock must live until it is replaced.
// nullptr returns to the system's steady clock.
void set_process_clock(const SteadyClock* clock) {
  std::lock_guard lock(table().mutex);
  table().clock = clock;
}

void define_program(const std::string& image_path, SimProgram program) {
  std::lock_guard lock(table().mutex);
  table().programs[normalise(image_path)] = std::move(program);
}

// The address has to match exactly, letter case included; the image path is normalised when the
// program is looked up.
void on_url(const std::string& url, const std::string& image_path) {
  std::lock_guard lock(table().mutex);
  table().urls[url] = image_path;
}

// Starts a program as if somebody else had: it leaves no entry in starts, and a path with no
// definition runs as the default program.
std::uint32_t start_outside(const std::string& image_path) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.update();
  auto it = t.programs.find(normalise(image_path));
  return t.spawn(image_path, it == t.programs.end() ? SimProgram{} : it->second, std::nullopt);
}

// Works on programs that refuse to be terminated too, and is not recorded in terminations, so a
// test can tell it from an end the tested code asked for.
void end_process(std::uint32_t pid, std::int32_t code) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (SimProc* p = t.find(pid); p != nullptr && p->alive) t.end(*p, code);
}

bool process_alive(std::uint32_t pid) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.update();
  SimProc* p = t.find(pid);
  return p != nullptr && p->alive;
}

std::vector<std::uint32_t> alive_with_image(const std::string& image_path) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.update();
  std::vector<std::uint32_t> out;
  for (const auto& [pid, p] : t.procs) {
    if (p.alive && normalise(p.image) == normalise(image_path)) out.push_back(pid);
  }
  return out;
}

void fail_next_start(std::uint32_t os_code) {
  std::lock_guard lock(table().mutex);
  table().fail_start = os_code;
}
void fail_job_creation(bool fail) {
  std::lock_guard lock(table().mutex);
  table().fail_jobs = fail;
}
void fail_snapshot(bool fail) {
  std::lock_guard lock(table().mutex);
  table().fail_snapshot = fail;
}

// This and the getters below return copies, which the caller can read without the mutex while the
// table goes on changing.
std::vector<StartRecord> starts() {
  std::lock_guard lock(table().mutex);
  return table().starts;
}
std::vector<std::string> opened_urls() {
  std::lock_guard lock(table().mutex);
  return table().opened_urls;
}
std::vector<std::uint32_t> close_posts() {
  std::lock_guard lock(table().mutex);
  return table().close_posts;
}
std::vector<std::uint32_t> terminations() {
  std::lock_guard lock(table().mutex);
  return table().terminations;
}
std::vector<MoveRecord> window_moves() {
  std::lock_guard lock(table().mutex);
  return table().moves;
}
std::vector<WindowId> windows_of(std::uint32_t pid) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.update();
  std::vector<WindowId> out;
  for (const auto& w : t.windows) {
    if (w.pid == pid) out.push_back(w.id);
  }
  return out;
}
// Places the window directly, without adding to the recorded moves.
void set_window_rect(WindowId window, WindowRect rect, bool maximised) {
  std::lock_guard lock(table().mutex);
  for (auto& w : table().windows) {
    if (w.id == window) {
      w.rect = rect;
      w.maximised = maximised;
    }
  }
}

// A held process counts as two and a job as one, so one of each gives 3; back at the earlier
// number, nothing was leaked.
std::size_t open_handles() { return g_open_handles.load(); }

}  // namespace sim
}  // namespace quorblend::platform
