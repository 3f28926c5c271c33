#pragma once
// The session runtime's events as the host's loop turns them into log lines and the page's view.

#include <functional>
#include <string>

#include "stream_host/stream/session_events.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::zq {

// Changes the view as the event says and writes its log line; `client_name` gives the name the page
// shows for a launching client's unique id.
void apply_session_event(HostView& view, const host::SessionEvent& event,
                         const std::function<std::string(const std::string&)>& client_name);

}  // namespace quorblend::zq
