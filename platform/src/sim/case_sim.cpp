// Lower case of one character from the C library's Unicode tables (the C.UTF-8 locale, which glibc
// always has; the plain "C" locale maps ASCII only).
#include <locale.h>
#include <wctype.h>

#include "platform/text.hpp"

namespace quorblend::platform {

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

}  // namespace quorblend::platform
