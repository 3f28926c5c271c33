/*
 * Counts code points by decoding from position to position until the text ends.
 */
#include "core/text.hpp"

namespace quorblend::host {

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

}  // namespace quorblend::host
