// Steam's files: the text VDF of libraryfolders.vdf and the ACF manifests, and the binary appinfo.vdf.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "stream_host/apps/game_library.hpp"

namespace {

// Visits the whole tree so that a sanitizer can notice a bad node. Texts end the recursion, and
// the parser's kVdfMaxDepth bounds how deep it goes.
void walk(const std::vector<quorblend::host::VdfNode>& nodes) {
  for (const auto& n : nodes) {
    if (const auto* child = std::get_if<std::vector<quorblend::host::VdfNode>>(&n.value)) walk(*child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorblend::host;
  // The same bytes go to the text parser and the binary reader. They carry no terminating zero, so
  // the size must travel with them.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nodes = parse_vdf_text(text);
  walk(nodes);
  if (const auto* state = vdf_object(nodes, "AppState")) {
    (void)vdf_text(*state, "name");
    (void)vdf_text(*state, "installdir");
  }
  (void)vdf_object(nodes, "libraryfolders");
  (void)read_appinfo_types(std::span<const std::uint8_t>(data, size), {10, 20, 70, 440});
  return 0;
}
