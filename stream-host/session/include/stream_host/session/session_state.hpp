#pragma once
// The one session the runtime serves, and the steps of its start, limits and end that work on it. Only
// the runtime's task touches a SessionState.

#include <array>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "stream_host/transport/control_cipher.hpp"
#include "stream_host/session/control_messages.hpp"
#include "stream_host/transport/enet_host.hpp"
#include "stream_host/session/session.hpp"

namespace quorblend::host {

// Gives the PC's default output back once, when restored or dropped (unless handed over to a newer
// guard of the same session).
class AudioRedirectGuard {
 public:
  AudioRedirectGuard(AudioService* audio, std::string previous, std::optional<std::filesystem::path> record)
      : audio_(audio), previous_(std::move(previous)), record_(std::move(record)) {}
  AudioRedirectGuard(AudioRedirectGuard&& other) noexcept;
  AudioRedirectGuard& operator=(AudioRedirectGuard&&) = delete;
  AudioRedirectGuard(const AudioRedirectGuard&) = delete;
  ~AudioRedirectGuard() { restore(); }

  void restore();
  // A newer guard answers for the redirection now: this one lets go without restoring.
  void hand_over() { restored_ = true; }
  bool restored() const { return restored_; }
  const std::string& previous() const { return previous_; }

 private:
  AudioService* audio_;
  std::string previous_;
  std::optional<std::filesystem::path> record_;
  bool restored_ = false;
};

enum class GraceKind : std::uint8_t { Time, Window };

struct SessionLimits {
  std::string title;
  Instant last_tick{};
  std::uint64_t played = 0;
  std::uint64_t remainder_ms = 0;
  std::optional<std::pair<GraceKind, Instant>> grace;
  bool warned_15 = false, warned_5 = false, warned_1 = false;
};

struct PcCommandJob {
  std::string name;
  std::future<PcCommandResult> result;
  std::thread thread;
};

struct SessionState {
  LaunchRequest launch;
  std::optional<AppEntry> app;
  std::string client_key;
  std::string label;
  std::optional<IpAddress> expected_ip;
  std::string video_ping;
  std::string audio_ping;
  std::uint32_t connect_data = 0;
  std::optional<UdpEndpoint> video_peer;
  std::optional<UdpEndpoint> audio_peer;
  bool shared_socket_reported = false;

  // Control record.
  EnetHost enet;
  std::optional<ControlCipher> cipher;
  bool packet_reliable = false;
  std::optional<std::string> requested_display_id;
  std::optional<std::string> requested_command_id;
  bool message_flag = false;
  std::uint64_t bad_packets = 0;
  std::uint64_t replayed_packets = 0;
  std::uint64_t idr_requests = 0;
  std::uint64_t ref_invalidations = 0;
  bool telemetry = false;
  bool extension = false;
  bool control_encrypted = false;
  InputCounts input_counts{};  // gamepad, pointer, rest × reliable, not
  ControllerSlots slots;
  SessionInput input;
  std::optional<Sender<PadEvent>> pads;
  std::optional<Sender<InputEvent>> input_relay;

  std::optional<DisplayResult> display_result;
  std::optional<std::string> requested_display;
  std::optional<PcCommandJob> pc_job;
  std::optional<SessionLimits> limits;
  bool hdr_notified = false;
  bool video_ready_reported = false;
  bool first_frame_reported = false;
  // When the app failed after the launch was answered and the client's control channel was not up yet:
  // the session waits for it, to end with the termination that says so.
  std::optional<Instant> app_failed_at;
  Instant launched_at{};
  Instant last_control{};
  Instant last_report{};
  std::optional<Instant> media_start;
  std::optional<EncoderTuning> tuning_request;
  std::uint64_t foreign = 0;
  bool paused = false;
  bool resume_move_windows = false;
  std::optional<StreamParams> held_announce;

  std::shared_ptr<VideoControl> video;
  std::thread video_thread;
  std::shared_ptr<AudioControl> audio;
  std::thread audio_thread;
  std::string_view host_audio_state = "playing";
  std::optional<AudioRedirectGuard> audio_guard;

  bool peer_connected() const { return enet.peer.state == EnetState::Connected; }
  bool video_running() const { return video_thread.joinable(); }
  ~SessionState();
};

// What a session's steps need besides the session itself.
struct SessionContext {
  SessionServices services;
  SessionEventSender events;
  SharedUdpSocket video_socket;
  SharedUdpSocket control_socket;
  SharedUdpSocket audio_socket;
};

// Control messages (sealed once the session has a cipher). False when dropped.
bool send_control_message(SessionState& s, DualUdpSocket& socket, std::span<const std::uint8_t> message, Instant now);
void send_client_notice(SessionState& s, DualUdpSocket& socket, ClientNoticeKind kind, std::uint64_t value, Instant now);
void send_motion_requests(SessionState& s, DualUdpSocket& socket, Instant now);
void notify_hdr_mode(SessionState& s, DualUdpSocket& socket, const SessionEventSender& events, Instant now);

// Opens, checks and applies one control packet of the client.
void handle_control_packet(SessionState& s, std::span<const std::uint8_t> packet, Instant now);

// Session start, its audio routing and the media threads.
void start_session(SessionState& s, StreamParams params, SessionContext& ctx);
void stop_media_threads(SessionState& s);
struct AudioRouting {
  std::optional<std::string> capture_endpoint;
  std::string_view state;
};
AudioRouting route_session_audio(SessionState& s, const SessionEventSender& events, AudioService& audio,
                                 const HostConfig& config, std::uint32_t channels,
                                 const std::filesystem::path& record_path);
std::filesystem::path audio_record_path(const HostConfig& config);

// Limits and permissions (at launch and every second).
void apply_session_limits(SessionState& s, SessionHost& host, const SessionEventSender& events, Instant now);
void refresh_session_permissions(SessionState& s, SessionHost& host, const SessionEventSender& events);

// The parental step of one slow tick; returns the end it asks for, if any.
std::optional<SessionEndReason> parental_step(SessionState& s, SessionContext& ctx,
                                              const std::optional<LaunchedApp>& launched, Instant now);
// Whether to warn at this many seconds left (the 15, 5 and 1 minute marks, each once while falling).
bool time_left_warning(std::uint64_t seconds_left, bool& f15, bool& f5, bool& f1);
// Seconds left and its kind from the profile and the readings.
std::optional<std::pair<std::uint64_t, GraceKind>> parental_seconds_left(const Profile& profile, std::uint64_t played,
                                                                         const LocalNow& now, std::uint64_t used_today,
                                                                         std::uint64_t extension_left);

// PC commands asked over the control channel.
void take_pc_command_request(SessionState& s, SessionContext& ctx);
void collect_pc_command(SessionState& s, SessionContext& ctx, Instant now);

// Ends the session and hands back the plan for its display changes.
RestorePlan end_session(std::unique_ptr<SessionState> s, SessionEndReason reason, std::optional<LaunchedApp>& launched,
                        SessionContext& ctx, Instant now);

}  // namespace quorblend::host
