#pragma once
// The simulated PC's network adapters, and what the host asked of them. Only tests turn these
// knobs; not compiled into the Windows build.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stream_host/state/host_addresses.hpp"

namespace quorblend::host::sim {

// The PC's adapters, each with its addresses of both families; a call for one family gets the
// adapters with only that family's addresses.
void set_adapters(AdapterList adapters);

// Results for the next calls, one per call in order; a value stands in for the system's answer, none
// lets the simulated PC answer by itself. An answer of success to a call without a buffer reports
// the list's real size.
void script_adapter_results(std::vector<std::optional<std::uint32_t>> results);

struct AdapterCallRecord {
  AddressFamily family = AddressFamily::Unspecified;
  std::size_t buffer_bytes = 0;
  std::uint32_t size_passed = 0;
};
std::vector<AdapterCallRecord> adapter_calls();

// The bytes the simulated list takes for a family (what a size query reports).
std::uint32_t adapter_list_size(AddressFamily family);

// No adapters, no script, no recorded calls.
void reset_adapters();

}  // namespace quorblend::host::sim
