/*
 * One object gives a session its access to the shared host record, serving both as the session's
 * host and as its parental service. A session starts from the host interface and reaches the
 * parental one through parental(), which returns the same object, so both views work on one
 * record. The PC command runner and the steady clock are handed in at construction, which lets a
 * caller substitute its own.
 */
#pragma once
// The session's view of the shared host record: its configuration, the paired clients' names, rights
// and certificates, the app list, the PC commands, the stream snapshot and sockets slots, the running
// app and the parental state. This is what the host service hands to session_run.

#include <functional>
#include <memory>

#include "platform/clock.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/session/session_services.hpp"

namespace quorblend::host {

class HostRecordSession final : public SessionHost, public ParentalService {
 public:
  // `run_pc_command` runs one PC command to its end (the PC-control module's runner).
  HostRecordSession(std::shared_ptr<HostShared> shared, std::function<PcCommandResult(const PcCommand&)> run_pc_command,
                    platform::SteadyClock& clock = platform::system_steady_clock());

  // Returns a reference into the shared record, not a copy, so it must not be kept beyond the
  // record's life.
  const HostConfig& config() override { return shared_->config; }
  std::string client_name(const std::string& client_key) override;
  std::string client_fingerprint(const std::string& client_key) override;
  void publish_stream_sockets(std::optional<std::array<SharedUdpSocket, 3>> sockets) override;
  IpAddress resolve_relayed_peer(const boost::asio::ip::tcp::endpoint& peer) override;
  Permissions client_permissions(const std::string& client_key) override;
  // The result is held by value in the optional, so a caller gets an empty one for no match and no
  // pointer into the record.
  std::optional<AppEntry> find_app_by_id(std::uint32_t id) override;
  std::optional<PcCommand> find_pc_command(const std::string& id) override;
  PcCommandResult run_pc_command(const PcCommand& command) override;
  void set_session_audio(std::shared_ptr<AudioControl> audio, std::uint32_t channels) override;
  void set_running_app(const LaunchRequest& launch) override;
  void clear_running_app() override;
  void advance_running_app_state() override;
  void snapshot_client_connected(const std::string& fingerprint, std::uint64_t unix_now) override;
  void snapshot_message_seen() override;
  void snapshot_reset(std::optional<SessionEndReason> last_end) override;
  void snapshot_host_audio(std::string_view state) override;
  void snapshot_video(const PublishedTuning& tuning, std::optional<encode::BackendKind> encoder,
                      std::string_view display) override;
  // The reference is to this object itself and is valid only as long as it lives.
  ParentalService& parental() override { return *this; }
  LocalNow local_clock_now() override;
  std::uint64_t unix_now() override;

  std::optional<Profile> parental_profile_for(const std::string& client_key) override;
  std::uint64_t seconds_used_on_day(const std::string& client_key, const LocalNow& now) override;
  // The parameter hides the member function of the same name; inside the body, unix_now is the
  // caller's time and not a fresh reading.
  std::uint64_t extension_seconds_left(const std::string& client_key, std::uint64_t unix_now) override;
  void add_parental_usage(const std::string& client_key, const std::string& title, const LocalNow& now,
                          std::uint64_t seconds) override;
  void save_usage_if_due(std::uint64_t unix_now) override;
  std::optional<std::uint64_t> take_grant_notice(const std::string& client_key) override;
  std::optional<std::uint64_t> carried_over_seconds(const std::string& client_key, std::uint64_t unix_now) override;
  void store_session_carry_over(const std::string& client_key, std::uint64_t unix_now, std::uint64_t played) override;
  void set_active_limits(std::optional<ActiveLimits> limits) override;
  void save_parental_store() override;

 private:
  // Shared ownership keeps the record alive for as long as this object exists.
  std::shared_ptr<HostShared> shared_;
  std::function<PcCommandResult(const PcCommand&)> run_pc_command_;
  // Held by reference and not owned, so a clock passed in must outlive this object.
  platform::SteadyClock& clock_;
};

}  // namespace quorblend::host
