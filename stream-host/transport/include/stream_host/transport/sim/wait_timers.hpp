#pragma once
// The waitable timers the simulated PC's Windows offers, for tests: a high-resolution one (Windows 10
// 1803 and later) unless told otherwise, only an ordinary one, or none at all.

namespace quorblend::host::sim {

enum class SimWaitTimers { HighResolution, OrdinaryOnly, None };
void set_sim_wait_timers(SimWaitTimers timers);

}  // namespace quorblend::host::sim
