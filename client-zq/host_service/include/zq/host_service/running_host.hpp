#pragma once
// The operations on the running streaming host that the page and the phone-link runtime use.
// Each takes the running-host handle (none when no host runs) and only queues or hands over: what the
// host does with it is the host's.

#include <cstdint>
#include <memory>
#include <string_view>

namespace quorblend::zq {

struct RunningHost;

// Gives a PIN of exactly four ASCII digits to the pairing request that waits for it; true when the
// pairing handler was still there to take it. The request is used up either way. `replace`: the new
// device takes the place of the paired device the request offered to replace (if it offered one).
bool submit_pairing_pin(RunningHost* handle, std::string_view code, bool replace = false);

// Turns the waiting pairing request down (the owner dismissed its prompt): the request is answered as
// refused and the pairing slot frees at once. With no request waiting, cancels the PIN pairing whose
// PIN was typed and whose device has not finished. True when either was there.
bool refuse_pairing_prompt(RunningHost* handle);

// Asks the host to end its streaming session; true when the command was queued.
bool end_streaming_session(RunningHost* handle);

// The phone's adaptive-quality wish for the running stream; true when the command was queued.
bool forward_to_stream_host(std::shared_ptr<RunningHost> handle, std::uint32_t kbps, std::uint16_t fps,
                            std::uint8_t repair_percent);

}  // namespace quorblend::zq
