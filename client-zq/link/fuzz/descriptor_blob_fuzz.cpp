// trim_descriptor_blob never reads past its input and never grows it.
#include <cstdlib>

#include "zq/link/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto out = quorblend::zq::link::trim_descriptor_blob(std::span(data, size));
  if (out.size() > size) std::abort();
  return 0;
}
