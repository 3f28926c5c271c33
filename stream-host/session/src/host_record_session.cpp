/*
 * Gives a session its view of the state shared across the host: paired clients, stream sockets,
 * apps, PC commands, the stream snapshot and the parental store. Most methods either lock one part
 * of HostShared for a short read or write, or pass it to a free function of the same name. Locks
 * last for a single call, so two calls in a row are not one atomic step. The snapshot follows the
 * session: snapshot_client_connected starts it, the video, audio and activity calls update it, and
 * snapshot_reset returns it to defaults.
 */
#include "stream_host/session/host_record_session.hpp"

#include <algorithm>

#include "platform/clock.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_addresses.hpp"

namespace quorblend::host {

HostRecordSession::HostRecordSession(std::shared_ptr<HostShared> shared,
                                     std::function<PcCommandResult(const PcCommand&)> run_pc_command,
                                     platform::SteadyClock& clock)
    : shared_(std::move(shared)), run_pc_command_(std::move(run_pc_command)), clock_(clock) {}

std::string HostRecordSession::client_name(const std::string& client_key) {
  auto clients = shared_->paired_clients.lock();
  const auto it = clients->by_unique_id.find(client_key);
  // An unknown client gives an empty name, the same result as a paired client whose name is empty.
  return it == clients->by_unique_id.end() ? std::string() : it->second.device_name;
}

// Copies the certificate's hex under the lock, then decodes and fingerprints it with the lock
// released. The result is empty for an unknown client or for hex that doesn't decode.
std::string HostRecordSession::client_fingerprint(const std::string& client_key) {
  std::string hex;
  {
    auto clients = shared_->paired_clients.lock();
    const auto it = clients->by_unique_id.find(client_key);
    if (it == clients->by_unique_id.end()) return {};
    hex = it->second.cert_der_hex;
  }
  const auto der = hex_to_bytes(hex);
  return der ? short_fingerprint(*der) : std::string();
}

// Replaces the three sockets as one set under the lock, so a reader holding it can't find a mix of
// old and new. An empty argument withdraws them.
void HostRecordSession::publish_stream_sockets(std::optional<std::array<SharedUdpSocket, 3>> sockets) {
  auto slot = shared_->stream_sockets.lock();
  if (slot.poisoned()) return;
  if (sockets) {
    *slot = StreamSockets{(*sockets)[0], (*sockets)[1], (*sockets)[2]};
  } else {
    slot->reset();
  }
}

IpAddress HostRecordSession::resolve_relayed_peer(const boost::asio::ip::tcp::endpoint& peer) {
  // The host:: prefix is needed here and in the other forwarding methods: an unqualified name
  // would find the member itself and not the free function. With no mapping for the peer, its own
  // address is the answer.
  const auto mapped = host::resolve_relayed_peer(*shared_, SocketAddress{peer.address(), peer.port()});
  return mapped ? mapped->ip : peer.address();
}

Permissions HostRecordSession::client_permissions(const std::string& client_key) {
  return host::client_permissions(*shared_, client_key);
}

std::optional<AppEntry> HostRecordSession::find_app_by_id(std::uint32_t id) { return host::find_app_by_id(*shared_, id); }

// Returns a copy, so the command stays valid after the lock is gone even if the store changes.
// With duplicate ids the first one wins.
std::optional<PcCommand> HostRecordSession::find_pc_command(const std::string& id) {
  auto store = shared_->pc_commands.lock();
  if (store.poisoned()) return std::nullopt;
  for (const auto& c : store->commands) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

PcCommandResult HostRecordSession::run_pc_command(const PcCommand& command) {
  // Calling an empty std::function throws, so a session built without a runner reports NotStarted
  // instead.
  if (!run_pc_command_) return CommandOutcome{CommandOutcome::Kind::NotStarted, 0, 0, "no hay quien ejecute órdenes en este PC"};
  return run_pc_command_(command);
}

void HostRecordSession::set_session_audio(std::shared_ptr<AudioControl> audio, std::uint32_t channels) {
  std::shared_ptr<SessionAudio> handle;
  // Null audio leaves the handle null, and that null is still passed on together with the channel
  // count.
  if (audio) handle = std::make_shared<SessionAudio>(SessionAudio{std::move(audio)});
  host::set_session_audio(*shared_, std::move(handle), channels);
}

void HostRecordSession::set_running_app(const LaunchRequest& launch) { host::set_running_app(*shared_, launch); }
void HostRecordSession::clear_running_app() { host::clear_running_app(*shared_); }
void HostRecordSession::advance_running_app_state() { host::advance_running_app_state(*shared_); }

// Fills the snapshot for a new client under one lock, so a reader holding it can't see the new
// fingerprint beside the old session's figures.
void HostRecordSession::snapshot_client_connected(const std::string& fingerprint, std::uint64_t unix_now) {
  auto snap = shared_->stream_snapshot.lock();
  if (snap.poisoned()) return;
  snap->client = fingerprint;
  snap->session_start_unix = unix_now;
  snap->host_audio.clear();
  snap->last_activity.reset();
  // All eight live figures start over: a new client never sees the last session's encoder tuning.
  // The encoder kind and the captured display stay until the video pipeline publishes its own.
  snap->bitrate_kbps = snap->encoder_bitrate_kbps = snap->frame_rate = 0;
  snap->encoder = encode::EncoderTuning{};
  snap->active = true;
}

void HostRecordSession::snapshot_message_seen() {
  auto snap = shared_->stream_snapshot.lock();
  // Taken from the steady clock, unlike session_start_unix, which is Unix time; the two can't be
  // subtracted from each other.
  if (!snap.poisoned()) snap->last_activity = clock_.now();
}

void HostRecordSession::snapshot_reset(std::optional<SessionEndReason>) {
  auto snap = shared_->stream_snapshot.lock();
  // Replaces the whole status, so a field added to StreamStatus is reset without a change here.
  // The end reason plays no part.
  if (!snap.poisoned()) *snap = StreamStatus{};
}

void HostRecordSession::snapshot_host_audio(std::string_view state) {
  auto snap = shared_->stream_snapshot.lock();
  // Compares first, so repeating the same state doesn't build a new string.
  if (!snap.poisoned() && snap->host_audio != state) snap->host_audio = std::string(state);
}

void HostRecordSession::snapshot_video(const PublishedTuning& tuning, std::optional<encode::BackendKind> encoder,
                                       std::string_view display) {
  auto snap = shared_->stream_snapshot.lock();
  if (snap.poisoned()) return;
  // Saturates instead of wrapping: 300 becomes 255, where a plain cast would give 44.
  const auto byte = [](std::uint32_t v) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255)); };
  snap->bitrate_kbps = tuning.requested_kbps;
  snap->encoder_bitrate_kbps = tuning.encoder_kbps;
  snap->frame_rate = tuning.fps;
  snap->encoder.preset = tuning.preset;
  snap->encoder.two_pass = byte(tuning.passes);
  snap->encoder.aq = byte(tuning.aq);
  snap->encoder.vbv_percent = tuning.vbv_percent;
  snap->encoder.min_qp = byte(tuning.min_qp);
  // Assigned as it comes, so an empty value clears a kind published earlier.
  snap->encoder_kind = encoder;
  if (snap->display != display) snap->display = std::string(display);
}

LocalNow HostRecordSession::local_clock_now() { return host::local_clock_now(); }

std::uint64_t HostRecordSession::unix_now() { return unix_now_secs(); }

// From here on the parental calls hand over the parental part of the shared state, not all of
// HostShared. Times come from the caller: LocalNow where usage is counted by day, and seconds as a
// plain number for extensions, saving and carry-over.
std::optional<Profile> HostRecordSession::parental_profile_for(const std::string& client_key) {
  return host::parental_profile_for(shared_->parental, client_key);
}
std::uint64_t HostRecordSession::seconds_used_on_day(const std::string& client_key, const LocalNow& now) {
  return host::seconds_used_on_day(shared_->parental, client_key, now);
}
std::uint64_t HostRecordSession::extension_seconds_left(const std::string& client_key, std::uint64_t now) {
  return host::extension_seconds_left(shared_->parental, client_key, now);
}
void HostRecordSession::add_parental_usage(const std::string& client_key, const std::string& title, const LocalNow& now,
                                           std::uint64_t seconds) {
  host::add_parental_usage(shared_->parental, client_key, title, now, seconds);
}
void HostRecordSession::save_usage_if_due(std::uint64_t now) { host::save_usage_if_due(shared_->parental, now); }
std::optional<std::uint64_t> HostRecordSession::take_grant_notice(const std::string& client_key) {
  return host::take_grant_notice(shared_->parental, client_key);
}
std::optional<std::uint64_t> HostRecordSession::carried_over_seconds(const std::string& client_key, std::uint64_t now) {
  return host::carried_over_seconds(shared_->parental, client_key, now);
}
void HostRecordSession::store_session_carry_over(const std::string& client_key, std::uint64_t now, std::uint64_t played) {
  host::store_session_carry_over(shared_->parental, client_key, now, played);
}
void HostRecordSession::set_active_limits(std::optional<ActiveLimits> limits) {
  host::set_active_limits(shared_->parental, std::move(limits));
}
void HostRecordSession::save_parental_store() { host::save_parental_store(shared_->parental); }

}  // namespace quorblend::host
