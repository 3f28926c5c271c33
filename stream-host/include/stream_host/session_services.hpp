#pragma once
// What the session runtime shares with its media threads, and the services of the neighbouring modules
// it calls (video pipeline, audio, input, displays, apps, PC control, the host record). Each service is
// an interface: the real one comes with its module, the simulated PC's one lets tests watch the session.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "stream_host/apps_store.hpp"
#include "stream_host/dual_udp.hpp"
#include "stream_host/enet_host.hpp"
#include "stream_host/host_config.hpp"
#include "stream_host/input_decode.hpp"
#include "stream_host/launch_request.hpp"
#include "stream_host/paired_clients.hpp"
#include "stream_host/parental_store.hpp"
#include "stream_host/parental_session.hpp"
#include "stream_host/parental_time.hpp"
#include "stream_host/displays.hpp"
#include "stream_host/pc_commands.hpp"
#include "stream_host/session_events.hpp"
#include "platform/clock.hpp"
#include "stream_host/local_clock.hpp"
#include "stream_host/stream_params.hpp"

namespace quorblend::host {

struct LaunchMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  bool operator==(const LaunchMode&) const = default;
};

// Shared by the session and its video thread. The numeric fields and flags are atomics; the client
// address, the HDR notice and the live settings each sit behind their own lock.
// The GPU's 3D load as the load monitor measures it, in tenths of a percent (0 to 1000). The monitor
// stores both values, then increments `seq`; the video thread reads them when `seq` moved.
struct LoadSample {
  std::atomic<std::uint32_t> others_3d_tenths{0};
  std::atomic<std::uint32_t> own_3d_tenths{0};
  std::atomic<std::uint32_t> seq{0};
};

// The encoder settings a video run has in force: target and encoder bit rates (kbit/s), frame rate,
// preset, passes + 1, adaptive quantisation (2 on, 1 off), VBV percentage and minimum QP.
struct PublishedTuning {
  std::uint32_t requested_kbps = 0, encoder_kbps = 0, fps = 0, preset = 0, passes = 0, aq = 0, vbv_percent = 0, min_qp = 0;
};

struct VideoControl {
  std::mutex address_mutex;
  std::optional<UdpEndpoint> client_address;
  std::atomic<std::uint32_t> requested_bitrate_kbps{0};
  std::atomic<std::uint32_t> bitrate_kbps{0};
  std::atomic<std::uint32_t> requested_fps{0};
  std::atomic<std::uint32_t> fps{0};
  std::atomic<std::uint32_t> fec_percent{20};
  std::atomic<bool> keyframe_wanted{true};
  std::atomic<bool> pause{false};
  std::atomic<bool> resume{false};
  std::atomic<bool> stop{false};
  std::mutex settings_mutex;
  std::optional<EncoderTuning> tuning_update;
  // What the video thread last gave the encoder, for the session's reports (under settings_mutex).
  std::optional<PublishedTuning> published_tuning;
  std::optional<std::string> switch_display;
  // The back end the running encoder is (under settings_mutex); a fall-back to the next one changes it.
  std::optional<encode::BackendKind> encoder_kind;
  // Where the captured monitor sits in the stream picture; the video thread publishes it, the input
  // decoding reads one copy per message.
  std::mutex pointer_mutex;
  std::optional<PointerMapping> pointer_mapping;
  // The client's loss-recovery requests, each under its lock, taken by the video thread: the instant
  // of the first keyframe request not yet served, and the frame range to invalidate.
  std::mutex request_mutex;
  std::optional<std::chrono::nanoseconds> first_keyframe_request;
  // The clock the session stamps those requests with (it outlives the video thread); none: not told.
  const platform::SteadyClock* request_clock = nullptr;
  std::mutex invalidation_mutex;
  bool invalidation_pending = false;
  std::uint32_t invalidation_first = 0;
  std::uint32_t invalidation_last = 0;
  // Loss reports repaired by an invalidation the encoder accepted, and those answered by a keyframe.
  std::atomic<std::uint64_t> invalidations_applied{0};
  std::atomic<std::uint64_t> invalidations_by_keyframe{0};
  // What the capture's polls gave: new images, pointer-only frames, repeated images, polls without a
  // frame, and the host's own pictures of the screen for a run without an image.
  std::atomic<std::uint64_t> capture_new_images{0};
  std::atomic<std::uint64_t> capture_pointer_only{0};
  std::atomic<std::uint64_t> capture_repeats{0};
  std::atomic<std::uint64_t> capture_empty_polls{0};
  std::atomic<std::uint64_t> capture_pictures{0};
  // Published by the video thread.
  std::atomic<bool> ready{false};
  std::atomic<std::uint32_t> ready_values[2]{};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> first_frame{0};
  std::atomic<std::uint64_t> first_frame_value{0};
  std::mutex hdr_mutex;
  bool hdr_enabled = false;
  std::array<std::uint16_t, 13> hdr_values{};
  std::atomic<bool> hdr_ready{false};
  std::atomic<bool> hdr_client_notified{false};
  // One second of statistics, read and reset by the session.
  std::atomic<std::uint32_t> frame_time_min_us{0xFFFFFFFF};
  std::atomic<std::uint32_t> frame_time_max_us{0};
  std::atomic<std::uint64_t> frame_time_sum_us{0};
  std::atomic<std::uint32_t> frame_time_samples{0};
  std::atomic<std::uint32_t> late_frames{0};
  std::atomic<std::uint32_t> stage_time_max_us{0};
  std::atomic<std::uint64_t> stage_time_sum_us{0};
  std::atomic<std::uint32_t> stage_time_samples{0};
  std::atomic<std::uint64_t> bytes_produced{0};
  std::atomic<std::uint64_t> bytes_on_wire{0};
  std::atomic<std::uint32_t> sends{0};
  std::atomic<std::uint32_t> longest_send_us{0};
  std::atomic<std::uint32_t> extra_packets{0};
  std::atomic<std::uint32_t> loop_events{0};
  std::atomic<std::uint32_t> encoder_bitrate_kbps{0};
  // The pipeline's own counters for Stats: frames handed off, encoded bytes handed off, keyframes sent,
  // repeated images, frames sent without parity, invalidations applied, invalidations answered by a
  // keyframe, then the hand-off gaps (count, sum µs, above 1.5 frame periods) and the compose-and-encode
  // times (count, sum µs, maximum µs); the rest unused.
  std::atomic<std::uint64_t> counters[17]{};
  // Running figures of the video thread, over every run of the session. Each series keeps two counts,
  // one for each reader that resets its own.
  struct TimeSeries {
    std::atomic<std::uint32_t> count[2]{};
    std::atomic<std::uint64_t> sum_us{0};
    std::atomic<std::uint32_t> min_us{0xFFFFFFFF};
    std::atomic<std::uint32_t> max_us{0};
    std::atomic<std::uint32_t> above{0};  // hand-off gaps only: above 1.5 frame periods
  };
  std::atomic<std::uint32_t> last_encode_us{0};          // compose and encode of the last frame
  std::atomic<std::uint32_t> last_compose_to_send_us{0};  // from composing to the hand-off, last frame
  std::atomic<std::uint64_t> keyframes_sent{0};
  std::atomic<std::uint64_t> frames_without_fec{0};
  std::atomic<std::uint64_t> encoded_bytes_sent{0};
  TimeSeries handoff_gaps;
  TimeSeries encode_times;
  // Written by every video pipeline run: the GDI name of the captured output and the capture size.
  std::mutex captured_mutex;
  std::string captured_display;
  std::atomic<std::uint32_t> capture_width{0};
  std::atomic<std::uint32_t> capture_height{0};
  // Raised by the video thread just before it reports its fatal error.
  std::atomic<bool> failed{false};
  // Written only by the load monitor ("quorblend-recursos").
  LoadSample load;
};

// Shared by the session, the host record, the page's speaker test and the audio thread.
struct AudioControl {
  std::mutex address_mutex;
  std::optional<UdpEndpoint> client_address;
  std::atomic<bool> stop{false};
  // Frames sent, bytes sent, generated frames (silence), dropped samples; written by the audio thread.
  std::atomic<std::uint64_t> counters[4]{};
  // The test tone: 1-based channel (0 none) and its length in frames, written by the page's request and
  // counted down by the audio thread.
  std::atomic<std::uint32_t> tone_channel{0};
  std::atomic<std::uint32_t> tone_frames_left{0};
  std::atomic<std::uint32_t> tone_frames_total{0};
  // The stream's packet duration in ms, published by the audio thread so a tone request can be turned
  // into frames (0 before the stream started: 5 ms is assumed).
  std::atomic<std::uint32_t> packet_ms{0};
  std::atomic<bool> failed{false};
};
using SessionAudioHandle = AudioControl;

// The running session's audio handle as the host record holds it.
struct SessionAudio {
  std::shared_ptr<AudioControl> control;
};

struct VideoJob {
  StreamParams params;
  SessionEventSender events;
  std::shared_ptr<VideoControl> control;
  SharedUdpSocket socket;
};

struct AudioJob {
  StreamParams params;
  std::optional<std::string> capture_endpoint;
  SessionEventSender events;
  SharedUdpSocket socket;
  std::shared_ptr<AudioControl> control;
  bool stream_audio = true;
};

// The bodies of the media threads (the video pipeline and the audio modules).
struct MediaThreads {
  std::function<void(VideoJob)> run_video_thread;
  std::function<void(AudioJob)> run_audio_thread;
};

// Audio endpoints (render side) and the default-output switch.
struct AudioEndpoint {
  std::string id;
  std::string name;
  std::uint32_t channels = 0;
  bool is_default = false;
};
class AudioService {
 public:
  virtual ~AudioService() = default;
  // Nothing when the listing failed.
  virtual std::optional<std::vector<AudioEndpoint>> list_render_endpoints() = 0;
  // An error text ("audio.error.system (0x80070005)") on failure; the key first.
  virtual std::optional<std::pair<std::string_view, std::string>> set_default_endpoint(const std::string& id) = 0;
  // Sets the endpoint's device format (48 kHz PCM); the error text on failure.
  virtual std::optional<std::string> set_device_format(const std::string& id, std::uint32_t channels,
                                                       std::uint32_t bits) = 0;
};

// The remote-input module as the session reaches it: injection of the events its input relay
// carries, the keyboard's repeat timing, and the process-wide touch and pen state that a session end
// releases. Safe from any thread.
class InputService {
 public:
  virtual ~InputService() = default;
  virtual void inject_input(const InputEvent& event) = 0;
  virtual KeyRepeatTiming read_key_repeat_timing() = 0;
  // Lifts (cancelled) every active touch contact in one frame; returns how many there were.
  virtual std::size_t release_touch() = 0;
  // Takes the pen out of range when it hovered or touched, then clears its state.
  virtual bool release_pen() = 0;
  // 1 when touch and pen injection both work on this PC.
  virtual std::uint32_t pen_touch_capability() = 0;
};

// What a display preparation leaves: the display streamed and every change it made.
struct DisplayResult {
  std::optional<std::string> display;
  SessionDisplayRecord record;
};
struct DesktopRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct RestorePlan {
  DisplayResult changes;
  std::string client_label;
  LaunchMode mode;
  std::optional<std::string> display_choice;
  std::uint32_t display_value = 0;
  bool display_flag_a = false;
  bool display_flag_b = false;
  Instant restore_at{};
  std::optional<Instant> resume_window_end;
};

struct PendingRestore {
  RestorePlan plan;
  Instant fire_at{};
  std::optional<Instant> hold_limit;
  bool recheck = false;
};

struct DisplayRequest {
  std::optional<std::string> choice;
  LaunchMode mode;
  std::uint32_t display_value = 0;
  bool flag_a = false;
  bool flag_b = false;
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

// The handle of a started app.
struct LaunchedApp {
  AppEntry app;
  std::uint32_t process_id = 0;
  std::uint64_t handle = 0;  // the apps module's own reference
  bool follows_session = false;
  std::optional<Instant> close_deadline;
  // What the apps module holds open for this start (the process, its thread, its job): released with
  // the last copy of this record, so a record the session drops leaves no handle behind.
  std::shared_ptr<void> resources;
};

// "spawn failed: {text}" for a start the system refused, else the error's name.
std::string app_error_text(const AppsError& error);

struct CommandOutcome {
  enum class Kind { Exited, TimedOut, NotStarted } kind = Kind::Exited;
  std::int32_t code = 0;
  std::uint32_t limit_s = 0;
  std::string error;
  std::string text() const;
};

class AppService {
 public:
  virtual ~AppService() = default;
  virtual std::expected<LaunchedApp, AppsError> launch_app(const AppEntry& app) = 0;
  virtual bool is_app_running(const LaunchedApp& app) = 0;
  virtual std::vector<std::uint32_t> find_processes_in_folder(const std::string& folder) = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> move_app_windows_to_display(const LaunchedApp& app,
                                                                              const DesktopRect& rect) = 0;
  virtual std::uint32_t close_app_windows(const LaunchedApp& app) = 0;
  virtual void terminate_app(const LaunchedApp& app) = 0;
  // The app's fate at a session end, by reason and its settings; may set the close deadline.
  virtual void close_app_at_session_end(SessionEndReason reason, std::optional<LaunchedApp>& app, Instant now,
                                        const SessionEventSender& events) = 0;
  // Runs the undo commands or the deferred close of an app that ended (on its own thread).
  virtual void spawn_app_undo_thread(LaunchedApp app, const SessionEventSender& events) = 0;
  virtual void spawn_undo_thread(std::string title, std::vector<PrepCmd> prep, SessionEventSender events) = 0;
  virtual CommandOutcome run_command_with_timeout(const std::string& command, std::uint32_t limit_s) = 0;
  virtual void run_undo_commands(const std::string& title, std::span<const PrepCmd> prep,
                                 const SessionEventSender& events) = 0;
};

// A PC command's result: the same outcome the app-preparation commands give.
using PcCommandResult = CommandOutcome;

// The parental state as the session reaches it (its store, grants, carry-over and running-session
// record live in the host record).
class ParentalService {
 public:
  virtual ~ParentalService() = default;
  virtual std::optional<Profile> parental_profile_for(const std::string& client_key) = 0;
  virtual std::uint64_t seconds_used_on_day(const std::string& client_key, const LocalNow& now) = 0;
  virtual std::uint64_t extension_seconds_left(const std::string& client_key, std::uint64_t unix_now) = 0;
  virtual void add_parental_usage(const std::string& client_key, const std::string& title, const LocalNow& now,
                                  std::uint64_t seconds) = 0;
  virtual void save_usage_if_due(std::uint64_t unix_now) = 0;
  virtual std::optional<std::uint64_t> take_grant_notice(const std::string& client_key) = 0;
  virtual std::optional<std::uint64_t> carried_over_seconds(const std::string& client_key, std::uint64_t unix_now) = 0;
  virtual void store_session_carry_over(const std::string& client_key, std::uint64_t unix_now, std::uint64_t played) = 0;
  virtual void set_active_limits(std::optional<ActiveLimits> limits) = 0;
  virtual void save_parental_store() = 0;
};

// The host record as the session uses it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual const HostConfig& config() = 0;
  // The paired device's name and its certificate's short fingerprint, by its key.
  virtual std::string client_name(const std::string& client_key) = 0;
  virtual std::string client_fingerprint(const std::string& client_key) = 0;
  virtual void publish_stream_sockets(std::optional<std::array<SharedUdpSocket, 3>> sockets) = 0;
  virtual IpAddress resolve_relayed_peer(const boost::asio::ip::tcp::endpoint& peer) = 0;
  virtual Permissions client_permissions(const std::string& client_key) = 0;
  virtual std::optional<AppEntry> find_app_by_id(std::uint32_t id) = 0;
  virtual std::optional<PcCommand> find_pc_command(const std::string& id) = 0;
  virtual PcCommandResult run_pc_command(const PcCommand& command) = 0;
  virtual void set_session_audio(std::shared_ptr<AudioControl> audio, std::uint32_t channels) = 0;
  virtual void set_running_app(const LaunchRequest& launch) = 0;
  virtual void clear_running_app() = 0;
  virtual void advance_running_app_state() = 0;
  // The stream snapshot shown by the page.
  virtual void snapshot_client_connected(const std::string& fingerprint, std::uint64_t unix_now) = 0;
  virtual void snapshot_message_seen() = 0;
  virtual void snapshot_reset(std::optional<SessionEndReason> last_end) = 0;
  virtual void snapshot_host_audio(std::string_view state) = 0;
  // The running video's figures: its tuning, the encoder back end and the captured display's name.
  virtual void snapshot_video(const PublishedTuning& tuning, std::optional<encode::BackendKind> encoder,
                              std::string_view display) = 0;
  virtual ParentalService& parental() = 0;
  virtual LocalNow local_clock_now() = 0;
  // Unix seconds now (0 before 1970).
  virtual std::uint64_t unix_now() = 0;
};

// Process-wide slots shared with the phone link.
std::optional<Permissions> streaming_client_permissions();
void set_streaming_client_permissions(std::optional<Permissions> permissions);
std::uint8_t streaming_input_scope();
void set_streaming_input_scope(std::uint8_t scope);

}  // namespace quorblend::host
