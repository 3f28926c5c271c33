/*
 * Answers a streaming session from plain fields that a test sets, and writes down the calls it
 * gets. services() hands out this one object behind the service interfaces, together with the
 * functions that play the video and audio threads. The fields are shared under `mutex`, while the
 * input sinks have a lock of their own. Calls that stand for slow work copy their delay under the
 * lock, sleep without it and lock again for the result, so other threads can go on and a test can
 * change the outcome during the wait.
 */
#include "stream_host_sim/sim_pc.hpp"

#include "stream_host/state/host_shared.hpp"

#include <cstdio>
#include <thread>

namespace quorblend::host::sim {

using namespace std::chrono_literals;

namespace {
// The zero padding makes text order equal date order ("2026-03-05" sorts before "2026-10-01").
// add_parental_usage needs this to find the oldest day at the front of the map.
std::string date_key(const LocalNow& now) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", now.year, now.month, now.day);
  return buf;
}
}  // namespace

void SimPc::show_pointer_on(std::shared_ptr<capture::sim::SimScreen> screen) {
  // The callback stays in the input sinks, so it holds the screen weakly: it does not keep the
  // screen alive, and moves after the screen is gone do nothing.
  std::weak_ptr<capture::sim::SimScreen> weak = screen;
  std::int32_t x = 0, y = 0;
  {
    // One lock covers both reading the position and installing the callback, so no pointer move
    // can slip between the two unseen.
    std::lock_guard lock(input_sinks.mutex);
    x = input_sinks.cursor_x;
    y = input_sinks.cursor_y;
    input_sinks.on_cursor_moved = [weak](std::int32_t px, std::int32_t py) {
      if (auto s = weak.lock()) s->move_pointer(px, py, true);
    };
  }
  // The callback reports later moves only, so the present position is passed on here. This happens
  // outside the lock and could overwrite a newer position, which is why input must not flow yet.
  screen->move_pointer(x, y, true);
}

// The result holds pointers to this object and to the caller's clock and owns neither, so both
// must outlive the session. The parental service is not set here; it is reached through the host's
// parental().
SessionServices SimPc::services() {
  SessionServices s;
  s.host = this;
  s.media = media_threads();
  s.audio = this;
  s.input = this;
  s.displays = this;
  s.apps = this;
  s.clock = &clock_;
  return s;
}

MediaThreads SimPc::media_threads() {
  MediaThreads m;
  // The function captures `this` and runs on the session's thread, so this object must exist until
  // that thread has ended.
  m.run_video_thread = [this](VideoJob job) {
    video_threads_started++;
    {
      std::lock_guard lock(mutex);
      video_params.push_back(job.params);
      video_control = job.control;
    }
    {
      // The value is stored before hdr_ready is raised, so whoever waits for the flag finds it
      // set.
      std::lock_guard lock(job.control->hdr_mutex);
      job.control->hdr_enabled = false;
    }
    job.control->hdr_ready = true;
    {
      // The simulated PC captures its one monitor, the virtual screen, scaled to fill the picture.
      const auto screen = input_sinks.virtual_screen();
      std::lock_guard lock(job.control->pointer_mutex);
      // The picture rectangle starts at 0,0 and has the full stream size, so there are no bars.
      // With a 1280x720 stream and a 1920x1080 virtual screen, the whole screen maps onto the
      // whole picture.
      job.control->pointer_mapping = PointerMapping{0, 0, static_cast<float>(job.params.width),
                                                    static_cast<float>(job.params.height), job.params.width,
                                                    job.params.height, static_cast<std::uint32_t>(screen.width),
                                                    static_cast<std::uint32_t>(screen.height), screen.x, screen.y};
    }
    // Width and height are written before `ready`, and likewise the first frame's value before its
    // flag, so a reader that sees a flag never meets an unset value.
    job.control->ready_values[0] = job.params.width;
    job.control->ready_values[1] = job.params.height;
    job.control->ready = true;
    job.control->first_frame_value = 42;
    job.control->first_frame = 1;
    while (!job.control->stop) {
      if (video_fails) {
        // The error is sent before `stopped` is raised, so the reason is already on its way when
        // the stop becomes visible.
        job.events.send(session_event::Error{"capture.error.accessLost", "sim"});
        // Reports its end but returns only once `stop` is set, so the thread stays joinable work
        // for the session even after a failure.
        job.control->stopped = true;
        while (!job.control->stop) std::this_thread::sleep_for(2ms);
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  // Audio is only counted and then idles until its stop flag; it publishes nothing in its control
  // record.
  m.run_audio_thread = [this](AudioJob job) {
    audio_threads_started++;
    while (!job.control->stop) std::this_thread::sleep_for(2ms);
  };
  return m;
}

void SimPc::publish_stream_sockets(std::optional<std::array<SharedUdpSocket, 3>> sockets) {
  std::lock_guard lock(mutex);
  published_sockets = std::move(sockets);
}

std::string SimPc::client_name(const std::string& key) {
  std::lock_guard lock(mutex);
  if (auto it = names.find(key); it != names.end()) return it->second;
  return {};
}

// A parental profile can only take rights away from the stored ones. Commands always go; any input
// scope but All also loses keyboard and mouse, and Pad loses touch as well. With PadTouch, touch
// stays as it was granted.
Permissions SimPc::client_permissions(const std::string& key) {
  std::lock_guard lock(mutex);
  Permissions p;
  if (auto it = permissions.find(key); it != permissions.end()) p = it->second;
  if (auto prof = profiles.find(key); prof != profiles.end()) {
    p.commands = false;
    if (prof->second.input != InputScope::All) {
      p.keyboard = p.mouse = false;
      if (prof->second.input == InputScope::Pad) p.touch = false;
    }
  }
  return p;
}

std::optional<AppEntry> SimPc::find_app_by_id(std::uint32_t id) {
  std::lock_guard lock(mutex);
  if (auto it = apps_by_id.find(id); it != apps_by_id.end()) return it->second;
  return std::nullopt;
}

std::optional<PcCommand> SimPc::find_pc_command(const std::string& id) {
  std::lock_guard lock(mutex);
  // The first entry wins if two commands share an id.
  for (const auto& c : commands) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

PcCommandResult SimPc::run_pc_command(const PcCommand& command) {
  std::chrono::milliseconds delay;
  std::function<PcCommandResult(const PcCommand&)> runner;
  {
    std::lock_guard lock(mutex);
    // Noted before the command runs, so a test can see a command that is still in progress.
    commands_run.push_back(command.id);
    delay = command_delay;
    runner = pc_command_runner;
  }
  // The runner is called on a copy and without the lock, so it may use this object itself. It
  // replaces the simulated delay and the prepared results.
  if (runner) return runner(command);
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex);
  if (auto it = command_results.find(command.id); it != command_results.end()) return it->second;
  return CommandOutcome{};
}

void SimPc::set_session_audio(std::shared_ptr<AudioControl> audio, std::uint32_t channels) {
  std::lock_guard lock(mutex);
  session_audio = std::move(audio);
  session_audio_channels = channels;
}

void SimPc::set_running_app(const LaunchRequest& launch) {
  std::lock_guard lock(mutex);
  // A launch without an app stores an empty title, which is not the same as the nullopt left by
  // clear_running_app.
  running_app = launch.app ? launch.app->title : std::string();
  // The `host::` is needed: inside the class the plain name finds the member function, which hides
  // the one that works on the host record.
  if (running_app_record) host::set_running_app(*running_app_record, launch);
}

void SimPc::clear_running_app() {
  std::lock_guard lock(mutex);
  running_app.reset();
  if (running_app_record) host::clear_running_app(*running_app_record);
}

void SimPc::advance_running_app_state() {
  std::lock_guard lock(mutex);
  if (running_app_record) host::advance_running_app_state(*running_app_record);
}

void SimPc::snapshot_client_connected(const std::string&, std::uint64_t) {
  std::lock_guard lock(mutex);
  snapshot_present = true;
}

void SimPc::snapshot_reset(std::optional<SessionEndReason> last_end) {
  std::lock_guard lock(mutex);
  snapshot_present = false;
  // Replaces the earlier reason even when the new one is nullopt.
  snapshot_last_end = last_end;
}

LocalNow SimPc::local_clock_now() {
  std::lock_guard lock(mutex);
  // This wall clock moves only when a test changes it. It is separate from clock_, which stamps
  // the display restores.
  return local_now;
}

std::uint64_t SimPc::unix_now() {
  std::lock_guard lock(mutex);
  return local_now.unix_seconds;
}

std::optional<Profile> SimPc::parental_profile_for(const std::string& key) {
  std::lock_guard lock(mutex);
  if (auto it = profiles.find(key); it != profiles.end()) return it->second;
  return std::nullopt;
}

std::uint64_t SimPc::seconds_used_on_day(const std::string& key, const LocalNow& now) {
  std::lock_guard lock(mutex);
  // Adds up all titles of the day: 70 s in one app and 30 s in another give 100. An unknown date
  // or key gives 0 and creates no entry.
  std::uint64_t sum = 0;
  if (auto d = usage.find(date_key(now)); d != usage.end()) {
    if (auto k = d->second.find(key); k != d->second.end()) {
      for (const auto& [title, seconds] : k->second) sum += seconds;
    }
  }
  return sum;
}

std::uint64_t SimPc::extension_seconds_left(const std::string& key, std::uint64_t now) {
  std::lock_guard lock(mutex);
  // A deadline equal to `now` has already run out, and the test also keeps the unsigned
  // subtraction from wrapping. Deadline 1000 at 940 leaves 60 s; at 1000 or later it leaves 0.
  if (auto it = extensions.find(key); it != extensions.end() && it->second > now) return it->second - now;
  return 0;
}

void SimPc::add_parental_usage(const std::string& key, const std::string& title, const LocalNow& now,
                               std::uint64_t seconds) {
  std::lock_guard lock(mutex);
  // Missing levels are created from zero. The loop below then keeps at most 90 dates and drops
  // from the front, so usage booked on a date older than 90 stored ones is dropped at once.
  usage[date_key(now)][key][title] += seconds;
  while (usage.size() > 90) usage.erase(usage.begin());
}

void SimPc::save_usage_if_due(std::uint64_t now) {
  std::lock_guard lock(mutex);
  // Due again exactly 60 s after the last save: saved at 1000, it skips 1059 and saves at 1060.
  // Nothing is written anywhere; only the counter shows it.
  if (now >= last_usage_save + 60) {
    last_usage_save = now;
    saves++;
  }
}

std::optional<std::uint64_t> SimPc::take_grant_notice(const std::string& key) {
  std::lock_guard lock(mutex);
  // Goes from the front, so several notices for one key come out oldest first, one per call, and
  // each is given once.
  for (auto it = grant_notices.begin(); it != grant_notices.end(); ++it) {
    if (it->first == key) {
      // Copied before the erase, which makes the iterator invalid.
      const auto seconds = it->second;
      grant_notices.erase(it);
      return seconds;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SimPc::carried_over_seconds(const std::string& key, std::uint64_t now) {
  std::lock_guard lock(mutex);
  // The time played can be picked up for 600 s, end excluded: stored at 1000, it is valid up to
  // 1599. Reading does not remove it.
  if (auto it = carry_over.find(key); it != carry_over.end() && now < it->second.first + 600) return it->second.second;
  return std::nullopt;
}

void SimPc::store_session_carry_over(const std::string& key, std::uint64_t now, std::uint64_t played) {
  std::lock_guard lock(mutex);
  // The time of storing goes first and the seconds played second, as carried_over_seconds reads
  // them. A new entry replaces the key's former one.
  carry_over[key] = {now, played};
}

void SimPc::set_active_limits(std::optional<ActiveLimits> limits) {
  std::lock_guard lock(mutex);
  active_limits = std::move(limits);
}

void SimPc::save_parental_store() {
  std::lock_guard lock(mutex);
  // Shares the counter with save_usage_if_due but leaves last_usage_save alone, so it does not put
  // off the next periodic save.
  saves++;
}

std::optional<std::vector<AudioEndpoint>> SimPc::list_render_endpoints() {
  std::lock_guard lock(mutex);
  // A failed listing is nullopt, while a PC without audio outputs gives an empty list.
  if (listing_fails) return std::nullopt;
  return endpoints;
}

std::optional<std::pair<std::string_view, std::string>> SimPc::set_default_endpoint(const std::string& id) {
  std::lock_guard lock(mutex);
  // The attempt is recorded even if it then fails; a failure leaves the default marks untouched.
  default_switches.push_back(id);
  if (default_switch_failure) return default_switch_failure;
  // Every mark is set anew, so the former default loses its own. An id that matches no endpoint
  // leaves none marked.
  for (auto& e : endpoints) e.is_default = e.id == id;
  return std::nullopt;
}

std::optional<std::string> SimPc::set_device_format(const std::string& id, std::uint32_t channels, std::uint32_t bits) {
  std::lock_guard lock(mutex);
  // Failed attempts are recorded too, so a test can follow which bit depths were tried and in what
  // order.
  format_calls.emplace_back(channels, bits);
  if (format_fails_bits.contains(bits)) return "audio.error.system (0x88890008)";
  // With this switch off the call still succeeds but the endpoint keeps its channels, so a caller
  // that lists again sees no change.
  if (format_changes_channels) {
    for (auto& e : endpoints) {
      if (e.id == id) e.channels = channels;
    }
  }
  return std::nullopt;
}

std::size_t SimPc::release_touch() {
  {
    std::lock_guard lock(mutex);
    touch_releases++;
  }
  // Called after the block has released `mutex`, so this object's lock is not held while the
  // injector works on the sinks.
  return injector.release_touch();
}

bool SimPc::release_pen() {
  {
    std::lock_guard lock(mutex);
    pen_releases++;
  }
  return injector.release_pen();
}

std::expected<DisplayResult, std::string> SimPc::prepare_display(const DisplayRequest& request, const SessionEventSender&) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex);
    // Recorded before the delay, so a test can see the call while the preparation is still under
    // way.
    prepare_calls.push_back(request);
    display_calls.push_back("prepare");
    delay = prepare_delay;
  }
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex);
  // Read after the delay, so a failure set during the wait still applies.
  if (prepare_failure) return std::unexpected(*prepare_failure);
  SessionDisplayRecord record;
  record.streamed_display = prepared_display;
  // The record claims exactly the mode that was asked for, so the simulated display accepts any
  // size and rate.
  record.mode_change = DisplayModeChange{prepared_display, ModeTriple{request.mode.width, request.mode.height, request.mode.refresh}};
  return DisplayResult{prepared_display, record};
}

void SimPc::restore_display(const RestorePlan& plan, const SessionEventSender&) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex);
    // Separate marks for start and end make overlaps visible: a "prepare" between them means the
    // new job did not wait for the restore.
    display_calls.push_back("restore start");
    delay = restore_delay;
  }
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex);
  display_calls.push_back("restore end");
  // The time is taken after the delay, so it is when the restore finished and not when it was
  // asked for.
  restores.emplace_back(clock_.now(), plan);
}

std::vector<DisplayEntry> SimPc::collect_display_entries() {
  std::lock_guard lock(mutex);
  return display_entries;
}

// Gives the same placement for any display name, whatever mode prepare_display was asked for.
std::optional<DesktopRect> SimPc::current_display_placement(const std::string&) { return DesktopRect{0, 0, 1920, 1080}; }

std::expected<LaunchedApp, AppsError> SimPc::launch_app(const AppEntry& app) {
  std::lock_guard lock(mutex);
  // Checked before anything changes, so a failed launch uses up no handle and is not listed in
  // launched_titles.
  if (auto it = launch_failures.find(app.title); it != launch_failures.end()) return std::unexpected(it->second);
  LaunchedApp l;
  l.app = app;
  // Handles only count up, so two launches of one title stay apart and an old handle is not used
  // again. The process id follows from it: handle 100 gives 4100.
  l.handle = next_handle++;
  l.process_id = static_cast<std::uint32_t>(l.handle + 4000);
  l.follows_session = app.session_follows_app;
  running.insert(l.handle);
  titles_[l.handle] = app.title;
  launched_titles.push_back(app.title);
  return l;
}

bool SimPc::is_app_running(const LaunchedApp& app) {
  std::lock_guard lock(mutex);
  return running.contains(app.handle);
}

std::vector<std::uint32_t> SimPc::find_processes_in_folder(const std::string&) { return {}; }

std::pair<std::uint32_t, std::uint32_t> SimPc::move_app_windows_to_display(const LaunchedApp&, const DesktopRect&) {
  return {1, 0};
}

std::uint32_t SimPc::close_app_windows(const LaunchedApp&) {
  std::lock_guard lock(mutex);
  // Only reports the configured number. The app stays in `running` until terminate_app or quit_app
  // takes it out.
  return windows_to_close;
}

void SimPc::terminate_app(const LaunchedApp& app) {
  std::lock_guard lock(mutex);
  // Erasing a handle that is not there does nothing, but the title is recorded either way.
  running.erase(app.handle);
  terminated.push_back(app.app.title);
}

void SimPc::close_app_at_session_end(SessionEndReason reason, std::optional<LaunchedApp>& app, Instant now,
                                     const SessionEventSender&) {
  std::lock_guard lock(mutex);
  // An end without an app is recorded too, with an empty title.
  end_fates.emplace_back(reason, app ? app->app.title : std::string());
  // A quit, an app that ended and a parental end close the app; the others leave it as it is.
  const bool close = reason == SessionEndReason::Quit || reason == SessionEndReason::ParentalTime ||
                     reason == SessionEndReason::ParentalWindowEnd;
  // Sets a deadline 10 s after `now` and closes nothing itself. A deadline already running is
  // kept, so a second end cannot push it back.
  if (app && close && close_asks_app_to_quit && !app->close_deadline) app->close_deadline = now + 10s;
}

void SimPc::spawn_app_undo_thread(LaunchedApp app, const SessionEventSender&) {
  std::lock_guard lock(mutex);
  // Notes the title only; no thread is started and no undo command runs. Both spawn functions
  // write to this same list.
  undo_threads.push_back(app.app.title);
}

void SimPc::spawn_undo_thread(std::string title, std::vector<PrepCmd>, SessionEventSender) {
  std::lock_guard lock(mutex);
  undo_threads.push_back(title);
}

CommandOutcome SimPc::run_command_with_timeout(const std::string& command, std::uint32_t limit_s) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex);
    delay = shell_delay;
  }
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex);
  // Recorded after the delay, so a command still waiting is not in the list yet.
  commands_shell.push_back(command);
  if (auto it = shell_outcomes.find(command); it != shell_outcomes.end()) {
    CommandOutcome out = it->second;
    // The limit is only copied into a prepared outcome and does not shorten the simulated delay. A
    // command without a prepared outcome gets a default one.
    out.limit_s = limit_s;
    return out;
  }
  return CommandOutcome{};
}

void SimPc::run_undo_commands(const std::string&, std::span<const PrepCmd> prep, const SessionEventSender&) {
  std::lock_guard lock(mutex);
  // Runs backwards so that the last preparation is undone first: steps A, B give undo B, then undo
  // A. Steps without an undo command are skipped.
  for (auto it = prep.rbegin(); it != prep.rend(); ++it) {
    if (!it->undo.empty()) commands_shell.push_back(it->undo);
  }
}

void SimPc::quit_app(const std::string& title) {
  std::lock_guard lock(mutex);
  for (auto& [handle, t] : titles_) {
    // Ends every launch with this title. Unlike terminate_app it adds nothing to `terminated`, so
    // tests can tell a user's close from a forced one. Handles already gone from `running` are
    // erased without effect.
    if (t == title) running.erase(handle);
  }
}

}  // namespace quorblend::host::sim
