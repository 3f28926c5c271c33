/*
 * Turns a page route into a JSON reply: HostState reports the host's current status text, while
 * the other routes return fixed bodies.
 */
#include "ui_host_calls.hpp"

#include "zq/ui_query.hpp"

namespace quorblend::zq {

asio::awaitable<std::string> host_call(UiBus& bus, UiRoute route, std::string_view target) {
  (void)target;
  switch (route) {
    case UiRoute::HostState: {
      auto body = host_status_text(*bus.host);
      // Without a status text the page still gets valid JSON, reading as off.
      co_return body ? *body : std::string("{\"on\":false}");
    }
    case UiRoute::HostClients:
      co_return "{\"clients\":[]}";
    case UiRoute::HostPending:
      co_return "{\"waiting\":false}";
    case UiRoute::HostPin:
    case UiRoute::HostForget:
      // Signalled without awaiting, so the reply carries no outcome.
      bus.host->wake.signal();
      co_return "{\"ok\":false}";
    default:
      co_return "{\"ok\":false}";
  }
}

}  // namespace quorblend::zq
