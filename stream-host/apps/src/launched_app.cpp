/*
 * Turns application errors and command outcomes into short Spanish phrases, picking the phrase by
 * kind and adding the detail, exit code, time limit or error text where that kind carries one.
 */
#include "stream_host/apps/launched_app.hpp"

namespace quorblend::host {

std::string app_error_text(const AppsError& e) {
  switch (e.kind) {
    case AppsErrorKind::NotFound: return "no está en la lista de aplicaciones";
    case AppsErrorKind::Protected: return "está protegida";
    case AppsErrorKind::TooMany: return "hay demasiadas aplicaciones";
    case AppsErrorKind::BadTitle: return "su título no es válido";
    case AppsErrorKind::DuplicateTitle: return "ya hay otra con ese título";
    case AppsErrorKind::BadPath: return "su ruta no es válida";
    case AppsErrorKind::SpawnFailed: return "el sistema no la arrancó: " + e.detail;
  }
  // A kind with no case above is reported by its detail alone.
  return e.detail;
}

std::string CommandOutcome::text() const {
  switch (kind) {
    case Kind::Exited: return "código " + std::to_string(code);
    case Kind::TimedOut: return "no terminó en " + std::to_string(limit_s) + " s, se cortó";
    case Kind::NotStarted: return "no arrancó: " + error;
  }
  return {};
}

}  // namespace quorblend::host
