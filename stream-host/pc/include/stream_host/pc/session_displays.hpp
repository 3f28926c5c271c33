#pragma once
// The session's displays: the preparation a launch runs (chosen monitor, virtual display, the PC
// monitor's mode and refresh, HDR, the settle wait) and the restore that undoes it at the session's
// end. Both run on the session runtime's blocking pool, one at a time, and report every step as a log
// line on the session's event channel. The same code runs on Windows and on the simulated PC; only the
// OS seam below it differs.

#include <filesystem>

#include "stream_host/pc/display_service.hpp"

namespace quorblend::host {

class SessionDisplays final : public DisplayService {
 public:
  // `config` must outlive this object; it does not change while the host runs.
  explicit SessionDisplays(const HostConfig& config) : config_(config) {}

  std::expected<DisplayResult, std::string> prepare_display(const DisplayRequest& request,
                                                            const SessionEventSender& events) override;
  void restore_display(const RestorePlan& plan, const SessionEventSender& events) override;
  std::vector<DisplayEntry> collect_display_entries() override;
  std::optional<DesktopRect> current_display_placement(const std::string& display) override;

  // The marker files beside the paired-client store.
  std::filesystem::path attach_record_path() const;
  std::filesystem::path hdr_marker_path() const;

 private:
  const HostConfig& config_;
};

}  // namespace quorblend::host
