/*
 * Builds the XML element that describes one display, validates a device id taken from a request's
 * query, and adds a client's screen size to the extra virtual resolutions. The functions don't
 * call each other; the resolution list is held behind the load and store calls, not here.
 */
#include <algorithm>

#include "stream_host/displays.hpp"
#include "stream_host/nv_reply.hpp"

namespace quorblend::host {

std::string write_display_element(const std::optional<std::string>& current_id, const DisplayEntry& entry) {
  std::string out = "<display id=\"" + entry.id + "\" name=\"";
  append_escaped_xml(out, entry.name);
  out += "\" w=\"" + std::to_string(entry.width) + "\" h=\"" + std::to_string(entry.height) + "\" hz=\"" +
         std::to_string(entry.refresh_hz) + "\" primary=\"" + (entry.primary ? "1" : "0") + "\" virtual=\"" +
         (entry.is_virtual ? "1" : "0") + "\" current=\"" + (current_id && *current_id == entry.id ? "1" : "0") +
         "\"/>";
  return out;
}

// An empty result means missing or unacceptable. Surrounding blanks are trimmed before the length
// of 8 to 128 is checked, so padding doesn't count.
std::string device_id_from_query(const std::map<std::string, std::string>& query) {
  const auto it = query.find("quorbid");
  if (it == query.end()) return {};
  std::string_view v = it->second;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.size() < 8 || v.size() > 128) return {};
  for (char c : v) {
    // Printable ASCII without the space; bytes from 0x80 up fail whether char is signed or not.
    if (c < 33 || c > 126) return {};
  }
  return std::string(v);
}

void add_virtual_display_resolution(std::uint32_t width, std::uint32_t height) {
  // Both ends are allowed, 640x480 and 7680x4320 included; other sizes are dropped without a sign
  // to the caller.
  if (width < 640 || width > 7680 || height < 480 || height > 4320) return;
  std::vector<Resolution> sizes = load_extra_virtual_resolutions();
  if (std::find(sizes.begin(), sizes.end(), Resolution{width, height}) != sizes.end()) return;
  // Any client that completes pairing may add its screen size; a bounded list keeps the display
  // driver's mode list usable whatever clients send.
  if (sizes.size() >= kMaxExtraVirtualResolutions) return;
  sizes.emplace_back(width, height);
  store_extra_virtual_resolutions(sizes);
}

}  // namespace quorblend::host
