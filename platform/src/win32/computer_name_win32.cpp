/*
 * Fetches the machine's physical DNS host name as UTF-8, with a size query followed by the real
 * read.
 */
#include <windows.h>

#include <vector>

#include "platform/computer_name.hpp"
#include "platform/text.hpp"

namespace quorblend::platform {

std::optional<std::string> physical_dns_host_name() {
  DWORD len = 0;
  // The first call only tells the length (with the terminator).
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &len);
  if (len == 0) return std::nullopt;
  std::vector<wchar_t> buf(len + 1);
  DWORD got = static_cast<DWORD>(buf.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &got)) return std::nullopt;
  // On success got is the length without the terminator, so the view ends before it.
  auto text = from_wide(std::wstring_view(buf.data(), got));
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace quorblend::platform
