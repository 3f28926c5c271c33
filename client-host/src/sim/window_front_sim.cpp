#include "client_host/single_instance.hpp"

namespace quorblend::shell {

// The simulated PC runs the program without windows.
bool bring_window_to_front(std::string_view) { return false; }

}  // namespace quorblend::shell
