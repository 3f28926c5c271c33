#pragma once
// The text of a failed Windows call: the system's message, a blank and the code as (0xXXXXXXXX) in
// upper-case hexadecimal; the code alone when the system has no message.

#include <cstdint>
#include <string>

namespace quorblend::encode::win32 {

std::string hresult_text(std::int32_t hr);
// The system's message alone (empty when it has none).
std::string hresult_message(std::int32_t hr);

}  // namespace quorblend::encode::win32
