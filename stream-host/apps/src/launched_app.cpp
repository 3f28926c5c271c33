#include "stream_host/apps/launched_app.hpp"

namespace quorblend::host {

std::string app_error_text(const AppsError& e) {
  switch (e.kind) {
    case AppsErrorKind::NotFound: return "NotFound";
    case AppsErrorKind::Protected: return "Protected";
    case AppsErrorKind::TooMany: return "TooMany";
    case AppsErrorKind::BadTitle: return "BadTitle";
    case AppsErrorKind::DuplicateTitle: return "DuplicateTitle";
    case AppsErrorKind::BadPath: return "BadPath";
    case AppsErrorKind::SpawnFailed: return "spawn failed: " + e.detail;
  }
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
