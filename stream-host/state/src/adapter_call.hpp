#pragma once
// The OS seam of the adapter list: one call of the system's GetAdaptersAddresses. The Windows back end
// makes the real call and decodes its buffer; the simulated PC answers from its scripted adapters.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stream_host/state/host_addresses.hpp"

namespace quorblend::host::detail {

struct AdapterCallResult {
  std::uint32_t code = 0;           // the system's result code
  std::uint32_t reported_size = 0;  // the size the system asks for (or wrote)
  std::optional<AdapterList> adapters;  // decoded, on success with a buffer
};

// With buffer_bytes 0 no buffer is passed (a size query). `size_passed` is the size argument.
AdapterCallResult call_adapter_list(AddressFamily family, std::size_t buffer_bytes, std::uint32_t size_passed);

}  // namespace quorblend::host::detail
