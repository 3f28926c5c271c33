/*
 * Composes the Spanish log line from the outcome flags, looking at the task before its priority,
 * because a refused task has no priority to report.
 */
#include "core/stream_priority.hpp"

namespace quorblend::host {

std::string stream_priority_line(StreamKind kind, const StreamPriorityOutcome& o) {
  const bool video = kind == StreamKind::Video;
  const std::string task = video ? "Games" : "Pro Audio";
  const std::string level = video ? "crítica" : "alta";
  std::string mm;
  // task_error is printed only in the two refusal variants; a full grant ignores it.
  if (!o.task) {
    mm = "sin tarea multimedia «" + task + "» (" + o.task_error + ")";
  } else if (o.task_priority) {
    mm = "tarea multimedia «" + task + "», prioridad " + level;
  } else {
    mm = "tarea multimedia «" + task + "» (sin su prioridad " + level + ": " + o.task_error + ")";
  }
  return std::string("hilo de ") + (video ? "vídeo" : "audio") + ": " + mm + " · prioridad del hilo " +
         (o.thread_priority ? "máxima" : "normal (Windows no la subió)");
}

}  // namespace quorblend::host
