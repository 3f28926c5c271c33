#include "client_host/shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client_host/bridge.hpp"
#include "client_host/gamepad_probe.hpp"
#include "client_host/ports.hpp"
#include "client_host/single_instance.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/messages.hpp"
#include "zq/bus/slots.hpp"
#include "zq/ui/ui_server.hpp"

namespace quorblend::shell {

StartChoice normal_start_choice(std::span<const std::string> args, const zq::UserConfig& config) {
  StartChoice choice;
  choice.hidden = config.start_hidden || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                    return a == "--minimized" || a == "--hidden" || a == "--tray";
                  });
  const auto plain = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  choice.phone_address = plain != args.end() ? *plain : config.server;
  return choice;
}

std::vector<std::string> autostart_reg_args(bool start_with_windows, const std::optional<std::filesystem::path>& exe) {
  if (!start_with_windows) return {"delete", std::string(kRunKey), "/v", std::string(kRunValue), "/f"};
  if (!exe) return {};
  // The quotes keep a path with blanks one word when Windows runs the value.
  std::string data = "\"";
  data += platform::path_to_utf8(*exe);
  data += "\" --tray";
  return {"add", std::string(kRunKey), "/v", std::string(kRunValue), "/t", "REG_SZ", "/d", data, "/f"};
}

void set_autostart(bool start_with_windows) {
  const auto args = autostart_reg_args(start_with_windows, start_with_windows ? own_executable_path() : std::nullopt);
  if (!args.empty()) run_system_reg(args);
}

AutostartQueue::AutostartQueue(std::function<void(bool)> apply)
    : apply_(std::move(apply)), thread_([this] { run(); }) {}

AutostartQueue::~AutostartQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void AutostartQueue::post(bool start_with_windows) {
  {
    std::lock_guard lock(mutex_);
    choices_.push_back(start_with_windows);
  }
  ready_.notify_one();
}

void AutostartQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !choices_.empty(); });
    if (choices_.empty()) return;
    const bool choice = choices_.front();
    choices_.pop_front();
    lock.unlock();
    apply_(choice);
    lock.lock();
  }
}

std::string windows_facing_language(const std::optional<std::string>& stored, std::string_view windows_locale) {
  if (stored && !stored->empty()) return *stored;
  return zq::page_language_for_locale(windows_locale);
}

bool UserEventQueue::post(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(text));
  }
  ready_.notify_one();
  if (wake_) wake_();
  return true;
}

void UserEventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::vector<std::string> UserEventQueue::take(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  const auto pending = [this] { return !events_.empty(); };
  if (limit) {
    ready_.wait_for(lock, *limit, pending);
  } else {
    ready_.wait(lock, pending);
  }
  std::vector<std::string> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

std::vector<std::string> UserEventQueue::take_now() { return take(std::chrono::milliseconds(0)); }

void install_window_hook(std::shared_ptr<UserEventQueue> queue) {
  zq::window_hook_slot().set(std::make_shared<const zq::WindowHookSlot::Hook>([queue] { (void)queue->post("tray-show"); }));
}

void end_process_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

bool no_window_test_entry() { return platform::env_var_exact(kNoWindowTestVariable) == "1"; }

int host_main(std::span<const std::string> args) {
  const zq::UserConfig config = zq::load_user_config();
  const StartChoice choice = normal_start_choice(args, config);
  zq::set_server_address(choice.phone_address);
  // The Run value is rewritten on every start, before the single-instance check (a second copy also
  // rewrites it), on the queue's own thread: reg.exe can take a while on a PC busy at log-in, and the
  // tray icon and the window do not wait for it. A copy that hands over waits for it on its way out.
  const auto autostart = std::make_shared<AutostartQueue>();
  autostart->post(config.start_with_windows);
  const std::uint16_t ui_port = ui_port_from_env();
  const std::uint16_t usbip_port = usbip_port_from_env();
  switch (check_single_instance(ui_port)) {
    case InstanceCheck::First: break;
    case InstanceCheck::HandedOver: return 0;
    case InstanceCheck::PortTaken: return 1;
  }
  // The page's "start with Windows" setting takes effect at once, in order with the start's own rewrite
  // and the tray's toggles. The hook does not keep the queue alive: once the start has ended, nothing is
  // applied any more.
  zq::autostart_hook_slot().set(std::make_shared<const zq::AutostartHookSlot::Hook>(
      [weak = std::weak_ptr<AutostartQueue>(autostart)](bool on) {
        const auto queue = weak.lock();
        if (queue) queue->post(on);
        return queue != nullptr;
      }));
  install_gamepad_test_hook();
  install_panic_log();
  // One token per run, made here so that the window's page carries the one the UI server checks.
  const std::string ui_token = zq::new_ui_token();
  std::thread bridge;
  try {
    bridge = std::thread([=] { bridge_thread_main(ui_port, usbip_port, ui_token); });
  } catch (const std::exception& e) {
    log_panic(std::string("hilo del puente: ") + e.what());
    return 101;
  }
  // The bridge thread is held to the end: the window shell ends the process itself, and any way out of
  // here waits for the thread instead of leaving it running unowned.
  struct JoinAtEnd {
    std::thread& thread;
    ~JoinAtEnd() {
      if (thread.joinable()) thread.join();
    }
  } owner{bridge};
  if (no_window_test_entry()) {
    // The bridge thread ends only by a failure it logged.
    bridge.join();
    return 101;
  }
  WindowShellStart start;
  start.hidden = choice.hidden;
  start.autostart = autostart;
  start.ui_port = ui_port;
  start.ui_token = ui_token;
  start.config = config;
  start.language = windows_facing_language(zq::stored_language(), windows_ui_locale());
  return run_window_shell(start);
}

}  // namespace quorblend::shell
