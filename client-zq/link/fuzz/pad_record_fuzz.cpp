// decode_pad_record on arbitrary (mostly malformed) LZ4 blocks.
#include "zq/link/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorblend::zq::link::decode_pad_record(std::span(data, size));
  return 0;
}
