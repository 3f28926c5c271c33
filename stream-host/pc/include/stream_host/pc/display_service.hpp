#pragma once
// The displays as a session prepares and restores them: what a preparation asks and leaves, the restore
// plan, and the service the session runtime calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "stream_host/pc/displays.hpp"
#include "core/instant.hpp"
#include "stream_host/stream/session_events.hpp"
#include "stream_host/stream/stream_params.hpp"

namespace quorblend::host {

// What a display preparation leaves: the display streamed and every change it made.
struct DisplayResult {
  std::optional<std::string> display;
  SessionDisplayRecord record;
};

struct RestorePlan {
  DisplayResult changes;
  std::string client_label;
  LaunchMode mode;
  // The launch's display settings, against which the next launch is compared (the same ones keep the
  // display as it is); as in DisplayRequest.
  std::optional<std::string> display_choice;
  std::uint32_t desktop_layout = 0;
  bool hdr_requested = false;
  bool resolution_follows_stream = false;
  Instant restore_at{};
  std::optional<Instant> resume_window_end;
};

struct DisplayRequest {
  std::optional<std::string> choice;
  LaunchMode mode;
  std::uint32_t desktop_layout = 0;       // "x-qb-display-mode": 1 the extended desktop (the PC's monitors
                                          // stay on beside the virtual display), else the virtual one alone
  bool hdr_requested = false;             // "hdrMode"
  bool resolution_follows_stream = false; // "sops": the PC's resolution is set to the stream's
  std::optional<DisplayResult> carried_over;
  std::string device_id;  // the paired client's unique id (the virtual display's identity); may be empty
};

// Display preparation and restore. The preparation and the restore are blocking calls that the runtime
// runs on its worker pool; an exception stands for a task that ended abnormally.
class DisplayService {
 public:
  virtual ~DisplayService() = default;
  virtual std::expected<DisplayResult, std::string> prepare_display(const DisplayRequest& request,
                                                                    const SessionEventSender& events) = 0;
  virtual void restore_display(const RestorePlan& plan, const SessionEventSender& events) = 0;
  // Whether a restore of these changes has anything to undo (else it runs at once, without the wait).
  virtual bool restore_has_changes(const DisplayResult& changes) { return record_has_changes_for_restore(changes.record); }
  virtual std::vector<DisplayEntry> collect_display_entries() = 0;
  virtual std::optional<DesktopRect> current_display_placement(const std::string& display) = 0;
};

}  // namespace quorblend::host
