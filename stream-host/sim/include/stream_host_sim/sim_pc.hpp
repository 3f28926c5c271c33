#pragma once
// The simulated PC behind the session's services: an app table, displays, audio endpoints, input sinks,
// a parental store in memory and media threads that behave like the real ones towards the session.
// Everything it was asked to do is recorded for tests to read. Thread-safe: the session calls it from
// its own task, its worker pool and its media threads.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "stream_capture/sim_screen.hpp"
#include "stream_host/session/session.hpp"
#include "stream_input/injector.hpp"
#include "stream_input/sim/sim_input.hpp"

namespace quorblend::host::sim {

class SimPc final : public SessionHost,
                    public ParentalService,
                    public AudioService,
                    public InputService,
                    public DisplayService,
                    public AppService {
 public:
  explicit SimPc(platform::SteadyClock& clock) : clock_(clock) { input_sinks.delay_setting = 0; }

  SessionServices services();
  MediaThreads media_threads();
  // The simulated monitor the PC's desktop shows: its pointer is where the injected mouse input put the
  // PC's pointer (the monitor sits at the desktop's origin), as Windows draws its cursor on the captured
  // output. Set once, before input flows.
  void show_pointer_on(std::shared_ptr<capture::sim::SimScreen> screen);

  // --- knobs and records (lock `mutex` around direct field access while a session runs) ---
  std::mutex mutex;
  HostConfig cfg;
  std::map<std::string, Permissions> permissions;
  std::map<std::uint32_t, AppEntry> apps_by_id;
  std::vector<PcCommand> commands;
  std::map<std::string, PcCommandResult> command_results;  // by command id; default exit 0
  // When set, commands run through it instead (the PC-control runner, for tests of the real actions).
  std::function<PcCommandResult(const PcCommand&)> pc_command_runner;
  std::chrono::milliseconds command_delay{0};
  std::vector<std::string> commands_run;

  // Apps: running set by handle; launch failures by title.
  std::map<std::string, AppsError> launch_failures;
  std::set<std::uint64_t> running;
  std::uint64_t next_handle = 100;
  std::vector<std::string> launched_titles;
  std::vector<std::string> terminated;
  std::vector<std::pair<SessionEndReason, std::string>> end_fates;
  std::vector<std::string> undo_threads;
  std::vector<std::string> commands_shell;  // run_command_with_timeout calls
  std::map<std::string, CommandOutcome> shell_outcomes;
  std::chrono::milliseconds shell_delay{0};
  std::uint32_t windows_to_close = 0;
  bool close_asks_app_to_quit = true;  // Quit closes, others leave running

  // Displays.
  std::chrono::milliseconds prepare_delay{0};
  std::optional<std::string> prepare_failure;
  std::string prepared_display = "\\\\.\\DISPLAY1";
  std::vector<DisplayRequest> prepare_calls;
  std::vector<std::pair<Instant, RestorePlan>> restores;
  std::chrono::milliseconds restore_delay{0};
  // "prepare", "restore start", "restore end" in the order the display jobs reached them.
  std::vector<std::string> display_calls;
  std::vector<DisplayEntry> display_entries;

  // Audio.
  std::vector<AudioEndpoint> endpoints;
  bool listing_fails = false;
  std::optional<std::pair<std::string_view, std::string>> default_switch_failure;
  std::set<std::uint32_t> format_fails_bits;
  bool format_changes_channels = true;
  std::vector<std::string> default_switches;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> format_calls;  // channels, bits

  // Input: the simulated PC's input side (its recording sinks and switches) and the injector over it.
  // Its keyboard settings give a delay of 250 ms and an interval of 1/30 s.
  input::sim::SimInputSystem input_sinks;
  input::Injector injector{input_sinks};
  std::size_t touch_releases = 0;
  std::size_t pen_releases = 0;

  // Parental.
  std::map<std::string, Profile> profiles;
  std::map<std::string, std::map<std::string, std::map<std::string, std::uint64_t>>> usage;  // date→key→title
  std::map<std::string, std::uint64_t> extensions;  // deadline, unix
  std::deque<std::pair<std::string, std::uint64_t>> grant_notices;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> carry_over;
  std::optional<ActiveLimits> active_limits;
  std::uint64_t last_usage_save = 0;
  int saves = 0;
  LocalNow local_now;  // advanced by tests; unix_now follows it

  // Host record.
  std::optional<std::array<SharedUdpSocket, 3>> published_sockets;
  std::shared_ptr<AudioControl> session_audio;
  std::uint32_t session_audio_channels = 0;
  std::optional<std::string> running_app;
  // When set, the running-app slot of this host record follows the session as the host service's own
  // record keeps it (Running at launch, Closing while the app is asked to close, Empty when it is gone).
  HostShared* running_app_record = nullptr;
  std::optional<SessionEndReason> snapshot_last_end;
  bool snapshot_present = false;

  // Media threads: the video thread publishes ready and a first frame, then waits for its stop flag;
  // `video_fails` makes it stop by itself.
  std::atomic<bool> video_fails{false};
  std::atomic<int> video_threads_started{0};
  std::atomic<int> audio_threads_started{0};
  std::vector<StreamParams> video_params;
  std::shared_ptr<VideoControl> video_control;  // the running video thread's record

  // SessionHost
  const HostConfig& config() override { return cfg; }
  std::map<std::string, std::string> names;  // paired device names by key
  std::string client_name(const std::string& key) override;
  std::string client_fingerprint(const std::string& key) override { return "FP-" + key; }
  void publish_stream_sockets(std::optional<std::array<SharedUdpSocket, 3>> sockets) override;
  IpAddress resolve_relayed_peer(const boost::asio::ip::tcp::endpoint& peer) override { return peer.address(); }
  Permissions client_permissions(const std::string& key) override;
  std::optional<AppEntry> find_app_by_id(std::uint32_t id) override;
  std::optional<PcCommand> find_pc_command(const std::string& id) override;
  PcCommandResult run_pc_command(const PcCommand& command) override;
  void set_session_audio(std::shared_ptr<AudioControl> audio, std::uint32_t channels) override;
  void set_running_app(const LaunchRequest& launch) override;
  void clear_running_app() override;
  void advance_running_app_state() override;
  void snapshot_client_connected(const std::string&, std::uint64_t) override;
  void snapshot_message_seen() override {}
  void snapshot_reset(std::optional<SessionEndReason> last_end) override;
  void snapshot_host_audio(std::string_view) override {}
  void snapshot_video(const PublishedTuning&, std::optional<encode::BackendKind>, std::string_view) override {}
  ParentalService& parental() override { return *this; }
  LocalNow local_clock_now() override;
  std::uint64_t unix_now() override;

  // ParentalService
  std::optional<Profile> parental_profile_for(const std::string& key) override;
  std::uint64_t seconds_used_on_day(const std::string& key, const LocalNow& now) override;
  std::uint64_t extension_seconds_left(const std::string& key, std::uint64_t unix_now) override;
  void add_parental_usage(const std::string& key, const std::string& title, const LocalNow& now,
                          std::uint64_t seconds) override;
  void save_usage_if_due(std::uint64_t unix_now) override;
  std::optional<std::uint64_t> take_grant_notice(const std::string& key) override;
  std::optional<std::uint64_t> carried_over_seconds(const std::string& key, std::uint64_t unix_now) override;
  void store_session_carry_over(const std::string& key, std::uint64_t unix_now, std::uint64_t played) override;
  void set_active_limits(std::optional<ActiveLimits> limits) override;
  void save_parental_store() override;

  // AudioService
  std::optional<std::vector<AudioEndpoint>> list_render_endpoints() override;
  std::optional<std::pair<std::string_view, std::string>> set_default_endpoint(const std::string& id) override;
  std::optional<std::string> set_device_format(const std::string& id, std::uint32_t channels, std::uint32_t bits) override;

  // InputService
  void inject_input(const InputEvent& event) override { injector.inject_input(event); }
  KeyRepeatTiming read_key_repeat_timing() override { return input::read_key_repeat_timing(input_sinks); }
  std::size_t release_touch() override;
  bool release_pen() override;
  std::uint32_t pen_touch_capability() override { return injector.pen_touch_capability(); }

  // DisplayService
  std::expected<DisplayResult, std::string> prepare_display(const DisplayRequest& request,
                                                            const SessionEventSender& events) override;
  void restore_display(const RestorePlan& plan, const SessionEventSender& events) override;
  std::vector<DisplayEntry> collect_display_entries() override;
  std::optional<DesktopRect> current_display_placement(const std::string& display) override;

  // AppService
  std::expected<LaunchedApp, AppsError> launch_app(const AppEntry& app) override;
  bool is_app_running(const LaunchedApp& app) override;
  std::vector<std::uint32_t> find_processes_in_folder(const std::string& folder) override;
  std::pair<std::uint32_t, std::uint32_t> move_app_windows_to_display(const LaunchedApp& app, const DesktopRect& rect) override;
  std::uint32_t close_app_windows(const LaunchedApp& app) override;
  void terminate_app(const LaunchedApp& app) override;
  void close_app_at_session_end(SessionEndReason reason, std::optional<LaunchedApp>& app, Instant now,
                                const SessionEventSender& events) override;
  void spawn_app_undo_thread(LaunchedApp app, const SessionEventSender& events) override;
  void spawn_undo_thread(std::string title, std::vector<PrepCmd> prep, SessionEventSender events) override;
  CommandOutcome run_command_with_timeout(const std::string& command, std::uint32_t limit_s) override;
  void run_undo_commands(const std::string& title, std::span<const PrepCmd> prep, const SessionEventSender& events) override;

  // Ends an app as if the user closed it.
  void quit_app(const std::string& title);

 private:
  platform::SteadyClock& clock_;
  std::map<std::uint64_t, std::string> titles_;
};

}  // namespace quorblend::host::sim
