// parse_input_record and parse_phone_mic_record on arbitrary bytes.
#include "zq/link/records.hpp"

// Both parsers get the same bytes and their results are dropped, so only a crash or sanitizer
// report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorblend::zq::link::parse_input_record(std::span(data, size));
  (void)quorblend::zq::link::parse_phone_mic_record(std::span(data, size));
  return 0;
}
