/*
 * Turns a session's end reason into one of two fixed strings, an identifier-like English name or a
 * Spanish phrase for the log, each through its own switch that returns a view of a string literal.
 */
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
    case SessionEndReason::AppFailed: return "AppFailed";
  }
  // Reached only by a value that matches no case, such as one cast from an unknown number; it then
  // gets the name of reason 0.
  return "ClientLeft";
}

std::string_view session_end_reason_text(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::ClientLeft: return "el cliente se desconectó";
    case SessionEndReason::ClientTimedOut: return "el cliente dejó de responder";
    case SessionEndReason::Quit: return "el cliente cerró la aplicación";
    case SessionEndReason::Cancelled: return "el host de streaming se detuvo";
    case SessionEndReason::Replaced: return "otro lanzamiento ocupó su lugar";
    case SessionEndReason::PipelineFailed: return "el vídeo dejó de funcionar";
    case SessionEndReason::AppExited: return "la aplicación no arrancó o se cerró";
    case SessionEndReason::ParentalTime: return "se acabó el tiempo de juego permitido";
    case SessionEndReason::ParentalWindowEnd: return "terminó el horario permitido";
    case SessionEndReason::AppFailed: return "la aplicación no pudo arrancar o se cerró nada más abrirse";
  }
  // A value without a case calls in again with ClientLeft, which the switch handles, so the
  // recursion ends after one step and the phrase is written only once.
  return session_end_reason_text(SessionEndReason::ClientLeft);
}

}  // namespace quorblend::host
