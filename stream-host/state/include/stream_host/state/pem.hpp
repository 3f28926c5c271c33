#pragma once
// PEM sections read line by line, a line ending at CR or LF, as the host's identity files and the
// clients' certificates hold them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorblend::host::pem {

struct Section {
  std::string label;      // "CERTIFICATE", "PRIVATE KEY", ...
  std::string base64;     // the content lines joined, blanks removed
};

// Every complete section, in order. A begin line without its end line ends the scan.
std::vector<Section> sections(std::string_view text);

// Standard Base64 with "=" padding; nothing when it is malformed.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view base64);

// The RFC 7468 text of a DER: begin line, 64-character lines, end line, each ending in `eol`.
std::string encode(std::string_view label, const std::vector<std::uint8_t>& der, std::string_view eol);

}  // namespace quorblend::host::pem
