// Request heads and query strings come straight from the network; the parser must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream_host/signalling/http_request.hpp"
#include "stream_host/signalling/nv_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorblend::host;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The connection hands the parser the head decoded as lossy UTF-8; the raw bytes are tried too.
  const std::string head = utf8_lossy(raw);
  for (std::string_view text : {std::string_view(head), raw}) {
    if (auto request = parse_http_request(text)) {
      for (const auto& [key, value] : request->query) {
        if (!is_valid_utf8(key) || !is_valid_utf8(value)) __builtin_trap();
        (void)escape_xml_text(value);
      }
      (void)request->query_flag("uniqueid");
    }
    QueryPairReader pairs(text);
    while (auto pair = pairs.next_query_pair()) {
      if (!is_valid_utf8(pair->first) || !is_valid_utf8(pair->second)) __builtin_trap();
    }
    const std::string_view label = truncate_dns_label(text);
    if (label.size() > 63 && text.size() > 63) __builtin_trap();
    (void)percent_decode(text);
    (void)trim_white_space(text);
  }
  return 0;
}
