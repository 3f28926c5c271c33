#include "host_service/session_services.hpp"

namespace quorblend::zq {

// Capture, encoding, audio, input injection, displays and app launching have no Windows back end in
// this build yet: the host serves pairing and the app list, but no sessions.
std::shared_ptr<SessionServicesHolder> session_services_for(std::shared_ptr<host::HostShared>) { return nullptr; }

}  // namespace quorblend::zq
