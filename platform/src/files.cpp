/*
 * Supplies the shorter forms of replacing a file: text is viewed as bytes without a copy, and the
 * temporary file defaults to one beside the target.
 */
#include "platform/files.hpp"

namespace quorblend::platform {

std::filesystem::path sibling_temp(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  // Appended to the whole name, so "a.json" gives "a.json.tmp" in the same folder.
  temp += ".tmp";
  return temp;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view data,
                          const std::filesystem::path& temp) {
  return replace_file(target,
                      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                      temp);
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view data) {
  return replace_file(target, data, sibling_temp(target));
}

}  // namespace quorblend::platform
