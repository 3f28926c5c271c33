#pragma once
// The bridge thread "puente" and its asynchronous runtime, which hosts every long-lived task of the
// program: the loopback UI server and the streaming host now, the updater and the phone-link runtime
// when they come. Main starts the thread once and gives the main thread to the window loop.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "zq/bus/async.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::shell {

namespace asio = boost::asio;

inline constexpr std::size_t kBridgeWorkerThreads = 2;
inline constexpr std::string_view kBridgeThreadName = "puente";
inline constexpr std::string_view kRuntimeThreadName = "puente-io";
inline constexpr std::chrono::seconds kPhoneRuntimeRestartDelay{3};

// Names the current thread "puente-io" and raises it to the highest thread priority (a refusal is
// ignored); every runtime thread runs it before any work.
void raise_worker_priority();

// The runtime: exactly two workers and a blocking pool of at most 512 threads, all named "puente-io".
// It is never shut down in the program (tests do, by destroying it).
class BridgeRuntime {
 public:
  BridgeRuntime();
  BridgeRuntime(const BridgeRuntime&) = delete;
  BridgeRuntime& operator=(const BridgeRuntime&) = delete;
  ~BridgeRuntime();

  asio::any_io_executor executor() { return io_.get_executor(); }
  std::shared_ptr<zq::BlockingPool> blocking() { return blocking_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<zq::BlockingPool> blocking_;
  std::vector<std::thread> workers_;
};

// "PÁNICO en el hilo {}: {}" with the current thread's name ("main" for the unnamed main thread, "?" for
// any other unnamed thread) and the description, written to the log.
void log_panic(std::string_view description);

// The description of a failure: the exception's message.
std::string describe_failure(std::exception_ptr failure);

// Marks the calling thread as the program's main thread and makes every exception that escapes a thread
// end the process through log_panic with exit code 101.
void install_panic_log();

// How the phone-link runtime ended, for the bridge loop's log line.
struct RuntimeError {
  std::string text;
  std::vector<std::string> causes;
};
using RuntimeOutcome = std::expected<void, RuntimeError>;

// "Ok(())", or "Err(" text and each cause after ": " ")".
std::string debug_text(const RuntimeOutcome& outcome);

// One run of the supervised phone-link runtime.
using PhoneRuntimeRun = std::function<asio::awaitable<RuntimeOutcome>(std::shared_ptr<zq::UiBus>, std::uint16_t)>;

struct BridgeLoopOptions {
  std::uint16_t ui_port = 7580;
  std::uint16_t usbip_port = 3240;
  std::shared_ptr<zq::BlockingPool> blocking;
  // Where the UI token file goes; nothing: the app data folder.
  std::optional<std::filesystem::path> token_file;
  // The UI server's per-run token (the window's page carries it); empty: the loop makes one.
  std::string ui_token;
  // The phone-link runtime, supervised and started again 3 s after each end; none: nothing to supervise.
  PhoneRuntimeRun phone_runtime;
  // Told the bus once it exists (tests).
  std::function<void(std::shared_ptr<zq::UiBus>)> on_bus;
  // The updater task (tests of the loop leave it out: it would ask the maker's service).
  bool updater = true;
  // Tests only: the streaming host on other ports than its own.
  std::optional<zq::HostPorts> host_ports;
};

// Creates the one UiBus, starts the UI server, the updater and the streaming host once each, then supervises the
// phone-link runtime forever. Never completes.
asio::awaitable<void> bridge_loop(BridgeLoopOptions options);

// Runs the phone-link runtime again and again: after each end logs "puente: el bucle principal
// terminó: {}; reintento en 3 s" (or "... cayó ({}) ..." when it failed) and sleeps `delay`. Never
// completes.
asio::awaitable<void> supervise_phone_runtime(std::shared_ptr<zq::UiBus> bus, std::uint16_t usbip_port,
                                              PhoneRuntimeRun run, std::chrono::steady_clock::duration delay);

// The bridge thread's body: builds the runtime and runs the bridge loop on it. It returns only when that
// failed, after logging the failure as a panic; the rest of the program goes on without the bridge.
void bridge_thread_main(std::uint16_t ui_port, std::uint16_t usbip_port, std::string ui_token);

}  // namespace quorblend::shell
