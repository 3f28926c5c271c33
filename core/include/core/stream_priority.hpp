#pragma once
// The one priority routine of the media threads: the calling thread asks for the highest thread
// priority and registers with the multimedia class scheduler ("Games" for video, "Pro Audio" for
// audio). Returns the line that says what was granted; nothing here fails.

#include <string>
#include <string_view>

namespace quorblend::host {

enum class StreamKind { Video, Audio };

// What the platform granted, for the line below.
struct StreamPriorityOutcome {
  bool thread_priority = false;
  bool task = false;           // the multimedia task was registered
  bool task_priority = false;  // and took its priority
  std::string task_error;      // the system's text when the task or its priority was refused
};

// "hilo de vídeo: tarea multimedia «Games», prioridad crítica · prioridad del hilo máxima" and its
// variants.
std::string stream_priority_line(StreamKind kind, const StreamPriorityOutcome& outcome);

// Acts on the calling thread only.
std::string raise_stream_thread_priority(StreamKind kind);

}  // namespace quorblend::host
