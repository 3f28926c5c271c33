// The simulated PC does not tell which process owns a connection: the per-attach bus id alone decides.
#include "../runtime_internal.hpp"

namespace quorblend::zq {

ConnectionOwnerLookup platform_connection_owner() { return {}; }

}  // namespace quorblend::zq
