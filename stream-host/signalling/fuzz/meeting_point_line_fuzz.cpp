// One line from the meeting point, as the host reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream_host/signalling/rendezvous.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorblend::host::read_from_server(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
