// decode_device_name_record on arbitrary LZ4 blocks.
#include "zq/link/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorblend::zq::link::decode_device_name_record(std::span(data, size));
  return 0;
}
