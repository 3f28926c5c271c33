#include "stream_host/stream/session_events.hpp"

namespace quorblend::host {

std::string_view session_end_reason_name(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::ClientLeft: return "ClientLeft";
    case SessionEndReason::ClientTimedOut: return "ClientTimedOut";
    case SessionEndReason::Quit: return "Quit";
    case SessionEndReason::Cancelled: return "Cancelled";
    case SessionEndReason::Replaced: return "Replaced";
    case SessionEndReason::PipelineFailed: return "PipelineFailed";
    case SessionEndReason::AppExited: return "AppExited";
    case SessionEndReason::ParentalTime: return "ParentalTime";
    case SessionEndReason::ParentalWindowEnd: return "ParentalWindowEnd";
  }
  return "ClientLeft";
}

}  // namespace quorblend::host
