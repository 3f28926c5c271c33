// parse_text_record on arbitrary bytes; what it accepts must survive a build and a parse again.
#include <cstdlib>

#include "zq/link/records.hpp"

using namespace quorblend::zq::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = parse_text_record(std::span(data, size));
  if (!text) return 0;
  Bytes again = build_text_record(text->text, text->aux, text->target);
  again[0] = 0x47;
  auto round = parse_text_record(again);
  if (!round || *round != *text) std::abort();
  return 0;
}
