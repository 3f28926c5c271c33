#pragma once
// The simulated PC's built-in actions, for tests: each lock and each displays-off request is counted,
// and the next one of each can be made to fail with a text.

#include <cstdint>
#include <optional>
#include <string>

namespace quorblend::host::sim {

struct PcActionsRecord {
  std::uint32_t locks = 0;
  std::uint32_t monitor_offs = 0;
};

void reset_pc_actions();
PcActionsRecord pc_actions_record();
void fail_next_lock(std::string text);
void fail_next_monitor_off(std::string text);

}  // namespace quorblend::host::sim
