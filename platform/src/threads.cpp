/*
 * Maps a thread priority to a fixed Spanish word, with "normal" for a value outside the listed
 * cases.
 */
#include "platform/threads.hpp"

namespace quorblend::platform {

std::string_view thread_priority_name(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::Normal: return "normal";
    case ThreadPriority::AboveNormal: return "alta";
    case ThreadPriority::Highest: return "máxima";
    case ThreadPriority::TimeCritical: return "tiempo crítico";
  }
  return "normal";
}

}  // namespace quorblend::platform
