/*
 * Simulates the lock and monitor-off actions by counting them, and lets a test make the next one
 * fail. Both actions and the sim functions share one static state, and each takes its mutex before
 * touching it.
 */
#include <mutex>

#include "stream_host/apps/pc_command_run.hpp"
#include "stream_host/apps/sim/pc_actions.hpp"

namespace quorblend::host {
namespace {

struct SimActions {
  std::mutex mutex;
  sim::PcActionsRecord record;
  std::optional<std::string> lock_failure;
  std::optional<std::string> monitor_failure;
};

SimActions& actions() {
  static SimActions a;
  return a;
}

// Call with the mutex held. An armed failure serves one call and leaves the count alone: after
// fail_next_lock("x"), the first lock returns "x" and the second raises locks to 1.
std::expected<void, std::string> act(std::uint32_t& count, std::optional<std::string>& failure) {
  if (failure) {
    std::string text = std::move(*failure);
    // Moving the text out leaves the optional engaged, so without this reset later calls would
    // fail too.
    failure.reset();
    return std::unexpected(std::move(text));
  }
  ++count;
  return {};
}

}  // namespace

std::expected<void, std::string> lock_workstation() {
  auto& a = actions();
  std::lock_guard lock(a.mutex);
  return act(a.record.locks, a.lock_failure);
}

std::expected<void, std::string> broadcast_monitor_off() {
  auto& a = actions();
  std::lock_guard lock(a.mutex);
  return act(a.record.monitor_offs, a.monitor_failure);
}

namespace sim {

void reset_pc_actions() {
  auto& a = actions();
  std::lock_guard lock(a.mutex);
  a.record = {};
  a.lock_failure.reset();
  a.monitor_failure.reset();
}

PcActionsRecord pc_actions_record() {
  auto& a = actions();
  std::lock_guard lock(a.mutex);
  return a.record;
}

void fail_next_lock(std::string text) {
  auto& a = actions();
  std::lock_guard lock(a.mutex);
  a.lock_failure = std::move(text);
}

void fail_next_monitor_off(std::string text) {
  auto& a = actions();
  std::lock_guard lock(a.mutex);
  a.monitor_failure = std::move(text);
}

}  // namespace sim
}  // namespace quorblend::host
