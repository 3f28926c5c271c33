// Whatever config.ini holds, what the app writes keeps one line per key, and after one round (a cut
// name may end in a blank that the next read trims) writing what it reads gives the same bytes; a
// settings change from the page cannot add a line either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zq/core/config.hpp"
#include "zq/core/ui_settings.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

// The header and one line per key, as the defaults are written.
const std::size_t kLines = count_lines(quorblend::zq::format_user_config(quorblend::zq::UserConfig{}));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorblend::zq;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const UserConfig first = parse_user_config(input);
  const std::string written = format_user_config(first);
  check(count_lines(written) == kLines);
  const std::string again = format_user_config(parse_user_config(written));
  check(count_lines(again) == kLines);
  check(format_user_config(parse_user_config(again)) == again);

  // The input's first line as a key, the rest as the value, through the page's route.
  const auto lf = input.find('\n');
  if (lf != std::string_view::npos) {
    UserConfig changed = first;
    (void)apply_ui_setting(changed, input.substr(0, lf), input.substr(lf + 1));
    const std::string text = format_user_config(changed);
    check(count_lines(text) == kLines);
    const std::string reread = format_user_config(parse_user_config(text));
    check(format_user_config(parse_user_config(reread)) == reread);
    (void)settings_json(changed);
  }
  return 0;
}
