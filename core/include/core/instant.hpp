#pragma once
// An instant on the host's steady clock, as the stream's timers and deadlines keep it.

#include <chrono>

namespace quorblend::host {

using Instant = std::chrono::nanoseconds;  // a SteadyClock reading

}  // namespace quorblend::host
