// The strict reader of link.bin's JSON; what it accepts must serialise and parse to the same store.
#include <cstdlib>

#include "zq/link/key_store.hpp"

using namespace quorblend::zq::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = parse_link_store(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!store) return 0;
  auto again = parse_link_store(serialize_link_store(*store));
  if (!again || again->our_priv != store->our_priv || again->peers.size() != store->peers.size()) std::abort();
  return 0;
}
