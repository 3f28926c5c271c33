/*
 * Keeps an asio event loop turning on a fixed set of worker threads, with a separate pool for
 * calls that block, and turns failures into text for the log. The guard holds the workers inside
 * run() while no work is queued, until the destructor lets it go. The terminate handler uses the
 * same failure text, so an uncaught exception is logged before the process ends.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "client_host/bridge.hpp"
#include "platform/threads.hpp"
#include "zq/core/log.hpp"

namespace quorblend::shell {
namespace {

std::thread::id g_main_thread;

[[noreturn]] void terminate_with_panic_log() {
  // current_exception() is null when terminate was reached with no exception in flight;
  // describe_failure has a text for that case.
  log_panic(describe_failure(std::current_exception()));
  std::fflush(stdout);
  // _Exit flushes no streams and runs no exit handlers or static destructors, hence the flush just
  // before it.
  std::_Exit(101);
}

}  // namespace

void raise_worker_priority() {
  platform::set_current_thread_name(kRuntimeThreadName);
  (void)platform::raise_current_thread_priority();
}

BridgeRuntime::BridgeRuntime()
    : guard_(io_.get_executor()),
      blocking_(std::make_shared<zq::BlockingPool>(raise_worker_priority, zq::BlockingPool::kDefaultMaxThreads)) {
  for (std::size_t i = 0; i < kBridgeWorkerThreads; ++i) {
    workers_.emplace_back([this] {
      raise_worker_priority();
      io_.run();
    });
  }
}

BridgeRuntime::~BridgeRuntime() {
  // The pool first: calls still running finish and hand their results to the runtime, which still runs.
  blocking_->stop();
  guard_.reset();
  io_.stop();
  // The workers use io_ through this, so they must be joined before the members are destroyed.
  for (auto& t : workers_) t.join();
}

std::string describe_failure(std::exception_ptr failure) {
  if (!failure) return "fallo sin descripción";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "excepción desconocida";
  }
}

void log_panic(std::string_view description) {
  std::string name;
  if (auto named = platform::current_thread_name()) {
    name = *named;
  } else {
    // Until install_panic_log has run, g_main_thread matches no running thread, so an unnamed
    // thread is logged as "?".
    name = std::this_thread::get_id() == g_main_thread ? "main" : "?";
  }
  zq::log_lasting("PÁNICO en el hilo " + name + ": " + std::string(description));
}

void install_panic_log() {
  g_main_thread = std::this_thread::get_id();
  std::set_terminate(terminate_with_panic_log);
}

std::string debug_text(const RuntimeOutcome& outcome) {
  if (outcome) return "Ok(())";
  std::string out = "Err(" + outcome.error().text;
  // A text "a" with causes "b" and "c" comes out as "Err(a: b: c)".
  for (const auto& cause : outcome.error().causes) out += ": " + cause;
  return out + ")";
}

}  // namespace quorblend::shell
