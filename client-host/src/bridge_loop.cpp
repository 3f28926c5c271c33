#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client_host/bridge.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/threads.hpp"
#include "stream_audio/cable.hpp"
#include "stream_host/pc/displays.hpp"
#include "zq/core/config.hpp"
#include "zq/core/log.hpp"
#include "zq/runtime/runtime.hpp"
#include "zq/bus/slots.hpp"
#include "zq/bus/ui_bus.hpp"
#include "zq/ui/ui_server.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::shell {
namespace {

// A long-lived task nobody awaits: a failure that ends it is logged as a panic, and its service stays
// missing until the program starts again.
zq::TaskHandle spawn_unsupervised(asio::any_io_executor executor, asio::awaitable<void> body) {
  return zq::TaskHandle::spawn(std::move(executor), std::move(body),
                               [](std::exception_ptr failure) { log_panic(describe_failure(failure)); });
}

std::optional<std::filesystem::path> default_token_file() {
  auto dir = platform::app_data_dir();
  if (!dir || !platform::ensure_dir(*dir)) return std::nullopt;
  return *dir / std::string(zq::kUiTokenFileName);
}

// The phone-link runtime as the bridge supervises it: it never ends on its own.
asio::awaitable<RuntimeOutcome> run_phone_runtime(std::shared_ptr<zq::UiBus> bus, std::uint16_t usbip_port,
                                                  std::shared_ptr<zq::BlockingPool> blocking) {
  zq::BridgeRuntimeOptions runtime;
  runtime.handles.bus = std::move(bus);
  runtime.handles.blocking = std::move(blocking);
  runtime.handles.clock = &platform::system_steady_clock();
  runtime.usbip_port = usbip_port;
  // The hello tells the phone whether its microphone can be heard here.
  runtime.handles.hello.find_virtual_audio_cable = []() -> std::optional<std::string> {
    if (auto cable = audio::find_virtual_audio_cable()) return cable->capture.name;
    return std::nullopt;
  };
  // The page's phone-link calls reach this runtime.
  auto calls = std::make_shared<zq::PhoneLinkCalls>();
  calls->devices_json = [] { return zq::devices_json(); };
  calls->choose_device = [](std::string_view address) { (void)zq::choose_device(address); };
  calls->disconnect_by_user = [] { zq::disconnect_by_user(); };
  calls->select_pad_device = [](std::uint16_t vendor, std::uint16_t product) { zq::select_pad_device(vendor, product); };
  *runtime.handles.bus->link_calls.lock() = std::move(calls);
  co_await zq::bridge_runtime(std::move(runtime));
  co_return RuntimeOutcome{};
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> supervise_phone_runtime(std::shared_ptr<zq::UiBus> bus, std::uint16_t usbip_port,
                                              PhoneRuntimeRun run, std::chrono::steady_clock::duration delay) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    std::exception_ptr failure;
    try {
      const RuntimeOutcome outcome = co_await asio::co_spawn(executor, run(bus, usbip_port), asio::use_awaitable);
      zq::log_message("puente: el bucle principal terminó: " + debug_text(outcome) + "; reintento en 3 s");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Our own cancellation is not a failure of the runtime: it ends the supervision.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        std::rethrow_exception(failure);
      }
      const std::string description = describe_failure(failure);
      log_panic(description);
      zq::log_message("puente: el bucle principal cayó (tarea bridge_runtime: " + description + "); reintento en 3 s");
    }
    pause.expires_after(delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> bridge_loop(BridgeLoopOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // Read once, for host_enabled only; a missing file or key gives the default (on).
  const bool host_enabled = zq::load_user_config().host_enabled;
  auto bus = std::make_shared<zq::UiBus>(executor, host_enabled);
  if (options.on_bus) options.on_bus(bus);

  zq::UiServerOptions ui;
  ui.port = options.ui_port;
  ui.token = options.ui_token.empty() ? zq::new_ui_token() : options.ui_token;
  ui.token_file = options.token_file ? options.token_file : default_token_file();
  ui.blocking = options.blocking;
  std::vector<zq::TaskHandle> services;
  services.push_back(spawn_unsupervised(executor, zq::ui_server(bus, std::move(ui))));
  if (options.blocking && options.updater) services.push_back(spawn_unsupervised(executor, zq::updater_task(options.blocking)));

  zq::HostStartOptions start;
  start.blocking = options.blocking;
  start.ports = options.host_ports;
  zq::HostServiceOptions host;
  host.blocking = options.blocking;
  host.start = [bus, start] { return zq::start_host(bus, start); };
  host.link = zq::runtime_phone_link_state(bus->link_store);
  services.push_back(spawn_unsupervised(executor, zq::run_host(bus, std::move(host))));

  std::exception_ptr ended;
  try {
    // Once per start, before the phone link: what an earlier run left changed on the displays (a crash
    // mid-session) is put back.
    const auto repair = [] { host::repair_displays_at_start([](std::string line) { zq::log_message(line); }); };
    if (options.blocking) {
      co_await options.blocking->run(repair);
    } else {
      repair();
    }
    if (options.phone_runtime) {
      co_await supervise_phone_runtime(bus, options.usbip_port, options.phone_runtime, kPhoneRuntimeRestartDelay);
    }
    co_await wait_forever();
  } catch (...) {
    ended = std::current_exception();
  }
  // The loop never ends in the program. Dropped (in tests), it ends the services it started first, so
  // none of them is left waiting on a runtime that is about to go.
  co_await asio::this_coro::reset_cancellation_state();
  for (auto& service : services) {
    service.cancel();
    co_await service.join();
  }
  if (ended) std::rethrow_exception(ended);
}

void bridge_thread_main(std::uint16_t ui_port, std::uint16_t usbip_port, std::string ui_token) {
  platform::set_current_thread_name(kBridgeThreadName);
  try {
    BridgeRuntime runtime;
    BridgeLoopOptions options;
    options.ui_port = ui_port;
    options.usbip_port = usbip_port;
    options.ui_token = std::move(ui_token);
    options.blocking = runtime.blocking();
    options.phone_runtime = [blocking = runtime.blocking()](std::shared_ptr<zq::UiBus> bus, std::uint16_t port) {
      return run_phone_runtime(std::move(bus), port, blocking);
    };
    auto done = asio::co_spawn(runtime.executor(), bridge_loop(std::move(options)), asio::use_future);
    done.get();
  } catch (...) {
    log_panic(describe_failure(std::current_exception()));
  }
}

}  // namespace quorblend::shell
