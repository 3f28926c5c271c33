/*
 * Runs the usbip command-line program to plug a USB device served on this PC's loopback address
 * into Windows, and to unplug it again. The attach task waits, finds the program, detaches ports
 * still pointing at the same server port, attaches, and publishes the new port number through the
 * shared AttachedPort. Releasing takes that number back atomically and detaches it. Outcomes go to
 * the log, and a failed attach also reaches the UI when there is one. The attached flag and the
 * environment are shared by the whole process.
 */
#include "zq/pads/usbip_attach.hpp"

#include "zq/bus/async.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::zq {
namespace {

std::string lossy(const std::string& bytes) {
  return platform::utf8_lossy(bytes, platform::Utf8Replacement::kMaximalSubpart);
}

// The whole text must be a number, after at most one plus sign: "+5" gives 5, while "", "+", "5a"
// and 4294967296 give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The views point into `text`, which must outlive them. Blank lines are kept and a final line feed
// adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Callers trim the text first, since a blank line at the end would otherwise be the one returned.
// The result is a view into `text`.
std::string_view last_line(std::string_view text) {
  const auto lines = lines_of(text);
  return lines.empty() ? std::string_view() : platform::trim(lines.back());
}

platform::Result<platform::CapturedOutput> run_usbip(const std::filesystem::path& program, std::vector<std::string> args,
                                                     std::function<void(std::uint32_t)> on_started = {}) {
  const UsbipEnvironment& env = usbip_environment();
  platform::CapturedRun run{program, std::move(args), env.time_limit, std::move(on_started)};
  // A hook set in the environment replaces the real process launch and receives the same time
  // limit and start callback.
  return env.run ? env.run(run) : platform::run_captured(run);
}

// Bus id 1-1, a per-attach one (a bus id with six ports in its path), or the per-attach form of older
// versions ("1-1." and decimal digits).
bool our_busid(std::string_view busid) {
  if (busid == "1-1") return true;
  // Six ports are joined by five dots, as in "1-1.2.3.4.5.6"; a shorter path such as "1-2.3" is
  // taken for someone else's device.
  if (usbip_busid_form_ok(busid) && std::count(busid.begin(), busid.end(), '.') == 5) return true;
  // Size 4 is the bare prefix "1-1.", which the digit check below would accept because it has no
  // characters left to test.
  if (!busid.starts_with("1-1.") || busid.size() == 4) return false;
  return std::all_of(busid.begin() + 4, busid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number from `low` to `high` without leading zeros.
bool number_in(std::string_view text, unsigned low, unsigned high) {
  if (text.empty() || text.size() > 3 || text.front() == '0') return false;
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() && v >= low && v <= high;
}

std::string run_error_text(const platform::Error& e) {
  return e.detail + (e.os_code ? " (código " + std::to_string(e.os_code) + ")" : "");
}

}  // namespace

std::atomic<bool>& usbip_attached() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Accepts a bus from 1 to 64, a dash, then one to six ports from 1 to 31 separated by dots.
// "1-1.4" passes; "1-0", "01-1" and "1-1." do not, the last because its final port is empty.
bool usbip_busid_form_ok(std::string_view busid) {
  if (busid.size() > 31) return false;
  const std::size_t dash = busid.find('-');
  if (dash == std::string_view::npos || !number_in(busid.substr(0, dash), 1, 64)) return false;
  std::string_view path = busid.substr(dash + 1);
  for (int ports = 1;; ++ports) {
    const std::size_t dot = path.find('.');
    if (ports > 6 || !number_in(path.substr(0, dot), 1, 31)) return false;
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

UsbipEnvironment& usbip_environment() {
  static UsbipEnvironment env;
  return env;
}

// Fixed paths win over PATH, whose folders are tried in order. A path given in the environment
// struct replaces the process's own PATH, which is read only when the struct allows it.
std::optional<std::filesystem::path> find_usbip_exe(const UsbipEnvironment& env) {
  std::vector<std::filesystem::path> candidates = env.fixed_paths;
  std::optional<std::string> path = env.path_variable;
  if (!path && env.read_process_path) path = platform::env_var_exact("PATH");
  if (path) {
    std::string_view rest = *path;
    while (true) {
      const std::size_t semi = rest.find(';');
      const std::string_view dir = rest.substr(0, semi);
      // An empty entry is skipped, as it would turn into a bare "usbip.exe" looked up in the
      // current folder.
      if (!dir.empty()) candidates.push_back(std::filesystem::path(std::string(dir)) / "usbip.exe");
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec) && !std::filesystem::is_directory(c, ec)) return c;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_usbip_exe() { return find_usbip_exe(usbip_environment()); }

std::vector<std::uint32_t> stale_usbip_ports(std::string_view listing, std::uint16_t server_port) {
  // The closing slash keeps server port 324 from matching a URL for 3240.
  const std::string needle = "usbip://127.0.0.1:" + std::to_string(server_port) + "/";
  std::vector<std::uint32_t> stale;
  std::optional<std::uint32_t> current;
  for (std::string_view raw : lines_of(listing)) {
    const std::string_view line = platform::trim(raw);
    if (line.starts_with("Port ")) {
      std::string_view number = line.substr(5);
      number = number.substr(0, number.find(':'));
      // An unreadable number clears `current`, so the URL that follows is not blamed on the
      // previous port.
      current = parse_u32(platform::trim(number));
    } else if (const std::size_t at = line.find(needle); at != std::string_view::npos && current) {
      std::string_view busid = line.substr(at + needle.size());
      busid = busid.substr(0, busid.find_first_of(" \t"));
      if (our_busid(busid)) stale.push_back(*current);
    }
  }
  return stale;
}

// The flag drops first, even when the port is 0 or usbip.exe is missing. Blocks until the program
// ends or hits the time limit, and failures are only logged.
void usbip_detach(std::uint32_t port) {
  usbip_attached().store(false);
  if (port == 0) return;
  const auto exe = find_usbip_exe();
  if (!exe) return;
  auto ran = run_usbip(*exe, {"detach", "-p", std::to_string(port)});
  if (!ran) {
    platform::log_message("driver: detach: " + run_error_text(ran.error()));
  } else if (ran->timed_out) {
    platform::log_message("driver: detach: usbip.exe no terminó en " +
                          std::to_string(usbip_environment().time_limit.count() / 1000) + " s; se ha cerrado");
  } else {
    platform::log_message("driver: detach del puerto " + std::to_string(port) + ": " +
                          std::string(platform::trim(lossy(ran->out))));
  }
}

// Blocks its thread for the delay and for each usbip run, so it belongs on a worker thread.
void usbip_attach_task(const UsbipAttachRequest& request, std::shared_ptr<UiBus> ui, AttachedPort port,
                       std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  const std::uint16_t server_port = request.server_port;
  std::string error;
  const auto exe = find_usbip_exe();
  if (!exe) {
    error = "no se encuentra usbip.exe: el driver usbip-win2 no está instalado";
  } else {
    // Clearing old ports is best effort: if the listing fails or times out, the attach is still
    // tried. It has to come before the attach, because usbip_detach also clears the attached flag.
    if (auto listing = run_usbip(*exe, {"port"}); listing && !listing->timed_out) {
      for (const std::uint32_t stale : stale_usbip_ports(lossy(listing->out), server_port)) {
        platform::log_message("driver: puerto " + std::to_string(stale) + " apuntaba a este puente; se suelta");
        usbip_detach(stale);
      }
    }
    auto attached = run_usbip(*exe,
                              {"--tcp-port", std::to_string(server_port), "attach", "-r", "127.0.0.1", "-b", request.busid,
                               "--terse"},
                              request.on_started);
    if (!attached) {
      error = "ejecutando " + platform::path_to_utf8(*exe) + ": " + run_error_text(attached.error());
    } else if (attached->timed_out) {
      error = "usbip attach no terminó en " + std::to_string(usbip_environment().time_limit.count() / 1000) +
              " s; se ha cerrado";
    } else if (attached->exit_code == 0) {
      const std::string out = lossy(attached->out);
      // An unreadable number becomes 0, which release_usbip_port treats as no port to detach; the
      // attach itself still counts as done.
      const std::uint32_t number = parse_u32(last_line(platform::trim(out))).value_or(0);
      platform::log_message("driver: adjuntado (puerto " + std::to_string(number) + " del hub virtual)");
      usbip_attached().store(true);
      if (port) port->exchange(number);
      return;
    } else {
      const std::string err = lossy(attached->err), out = lossy(attached->out);
      // Standard error is preferred, and standard output is used only when that is blank. Both
      // strings stay alive here because `detail` is a view into one of them.
      const std::string_view detail = platform::trim(err).empty() ? last_line(platform::trim(out)) : last_line(platform::trim(err));
      error = "usbip attach falló (exit code: " + std::to_string(attached->exit_code) + "): " + std::string(detail);
    }
  }
  platform::log_message("driver: " + error);
  if (ui) {
    send_status(*ui, "main.bst.attachFailed", {{"err", error}, {"v", std::string(kUsbipVersion)}},
                "Windows no ha adjuntado el mando: " + error + ". Comprueba el driver usbip-win2 (" +
                    std::string(kUsbipVersion) + ").",
                true);
  }
}

// Swapping in 0 means that of several callers just one gets the number and detaches it. With a
// pool the caller does not wait for usbip.exe; the number is captured by value, so the task does
// not need `port` to live on.
void release_usbip_port(const AttachedPort& port, BlockingPool* pool) {
  if (!port) return;
  const std::uint32_t taken = port->exchange(0);
  if (taken == 0) return;
  if (pool) {
    pool->post([taken] { usbip_detach(taken); });
  } else {
    usbip_detach(taken);
  }
}

}  // namespace quorblend::zq
