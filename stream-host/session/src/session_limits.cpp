/*
 * Applies parental limits and client permissions to a running session, and runs the PC commands a
 * client asks for. The limits follow one path: apply_session_limits creates or drops the session's
 * record, parental_step counts played time into it, and parental_seconds_left turns the profile
 * and that count into the seconds that remain. When they reach zero a 60 s grace starts, and its
 * end yields the reason to close the session. Commands run on a thread of their own, one at a
 * time, and are collected later by polling.
 */
#include <cstdio>

#include "platform/threads.hpp"

#include "stream_host/session/session_state.hpp"

namespace quorblend::host {

using namespace std::chrono_literals;

namespace {

std::string_view scope_text(InputScope scope) {
  switch (scope) {
    case InputScope::Pad: return "pad";
    case InputScope::PadTouch: return "pad+touch";
    case InputScope::All: return "all";
  }
  return "pad";
}

// The scope can only take away: a device type that is off in the PC's own settings stays off in
// every scope.
InputFlags narrowed(const InputAllow& allow, InputScope scope) {
  const InputFlags configured = input_flags(allow);
  switch (scope) {
    case InputScope::Pad: return InputFlags{0, 0, configured.gamepad, 0};
    case InputScope::PadTouch: return InputFlags{0, 0, configured.gamepad, configured.touch};
    case InputScope::All: return configured;
  }
  return configured;
}

std::string_view yes_no(std::uint8_t b) { return b ? "sí" : "no"; }

}  // namespace

// Can be called again and again: it acts when a profile appears for a session without limits, or
// disappears from one that has them, and otherwise changes nothing.
void apply_session_limits(SessionState& s, SessionHost& host, const SessionEventSender& events, Instant now) {
  std::optional<Profile> profile;
  if (!s.client_key.empty()) profile = host.parental().parental_profile_for(s.client_key);
  if (!profile) {
    if (!s.limits) return;
    s.limits.reset();
    s.input.effective = input_flags(host.config().input);
    set_streaming_input_scope(255);
    host.parental().set_active_limits(std::nullopt);
    send_log(events, "control parental: límites quitados a mitad de sesión");
    return;
  }
  // Already limited: the record keeps its count. Changed minutes or windows still take effect,
  // since parental_step reads the profile again on every call.
  if (s.limits) return;
  s.input.effective = narrowed(host.config().input, profile->input);
  set_streaming_input_scope(static_cast<std::uint8_t>(profile->input));
  std::string title;
  if (s.app) {
    title = s.app->title;
  } else if (const auto entry = host.find_app_by_id(s.launch.app_id)) {
    title = entry->title;
  }
  // Time from the earlier session is counted as already played, so reconnecting does not start the
  // session limit afresh. With 1500 s carried, the log says 25 min.
  const std::uint64_t carried = host.parental().carried_over_seconds(s.client_key, host.unix_now()).value_or(0);
  std::string suffix;
  if (carried > 0) suffix = "; sigue la sesión anterior, " + std::to_string(carried / 60) + " min ya";
  send_log(events, "control parental: sesión con límites (seguido " + std::to_string(profile->session_min) +
                       " min, al día " + std::to_string(profile->day_min) + " min, franjas «" +
                       format_parental_windows(profile->windows) + "», entrada " + std::string(scope_text(profile->input)) +
                       suffix + ")");
  SessionLimits limits;
  limits.title = std::move(title);
  limits.last_tick = now;
  limits.played = carried;
  s.limits = std::move(limits);
}

// Works out the input flags from three sources: the PC's settings, the profile's scope and the
// client's rights. A device passes only if all of them let it through.
void refresh_session_permissions(SessionState& s, SessionHost& host, const SessionEventSender& events) {
  const Permissions perms = host.client_permissions(s.client_key);
  InputFlags base = input_flags(host.config().input);
  if (!s.client_key.empty()) {
    if (const auto profile = host.parental().parental_profile_for(s.client_key)) {
      base = narrowed(host.config().input, profile->input);
    }
  }
  // Read before the slot is overwritten, because the comparison below needs the old value.
  const auto previous = streaming_client_permissions();
  set_streaming_client_permissions(perms);
  const InputFlags effective{static_cast<std::uint8_t>(perms.mouse && base.mouse),
                             static_cast<std::uint8_t>(perms.keyboard && base.keyboard),
                             static_cast<std::uint8_t>(perms.gamepad && base.gamepad),
                             static_cast<std::uint8_t>(perms.touch.value_or(perms.mouse) && base.touch)};
  // An empty previous slot means this session has not been logged yet, so the rights are written
  // once even when the flags happen to match.
  if (effective == s.input.effective && previous && *previous == perms) return;
  s.input.effective = effective;
  const bool touch = perms.touch.value_or(perms.mouse);
  if (!perms.gamepad && !perms.keyboard && !perms.mouse && !touch && !perms.clipboard && !perms.launch) {
    send_log(events, "permisos de este aparato: solo mirar");
    return;
  }
  send_log(events, "permisos de este aparato: mando " + std::string(yes_no(perms.gamepad)) + " · teclado " +
                       std::string(yes_no(perms.keyboard)) + " · ratón " + std::string(yes_no(perms.mouse)) + " · toque " +
                       std::string(yes_no(touch)) + " · portapapeles " + std::string(yes_no(perms.clipboard)) +
                       " · abrir apps " + std::string(yes_no(perms.launch)));
}

// Tells whether a warning is due as the time left falls to 900, 300 and 60 s, at most once for
// each band. Entering a band marks the wider ones too: a session that starts with 200 s left warns
// once, not twice. The flags of narrower bands are cleared, so after extra time lifts 200 s to 600
// s the warning at 300 s comes again.
bool time_left_warning(std::uint64_t left, bool& f15, bool& f5, bool& f1) {
  if (left > 900) {
    f15 = f5 = f1 = false;
    return false;
  }
  if (left > 300) {
    f5 = f1 = false;
    const bool warn = !f15;
    f15 = true;
    return warn;
  }
  if (left > 60) {
    f1 = false;
    const bool warn = !f15 || !f5;
    f15 = f5 = true;
    return warn;
  }
  const bool warn = !f15 || !f5 || !f1;
  f15 = f5 = f1 = true;
  return warn;
}

// The tightest of the session, day and window limits wins, and the result says which kind it was.
// With 60 min per session and 3000 s played, 600 s remain; with 120 min per day and 7000 s used,
// 200 s remain, so the answer is 200 s of kind Time. No limit set gives nullopt.
std::optional<std::pair<std::uint64_t, GraceKind>> parental_seconds_left(const Profile& profile, std::uint64_t played,
                                                                         const LocalNow& now, std::uint64_t used_today,
                                                                         std::uint64_t extension_left) {
  std::optional<std::pair<std::uint64_t, GraceKind>> limit;
  if (profile.session_min != 0) {
    const std::uint64_t allowed = std::uint64_t{profile.session_min} * 60;
    limit = std::pair{allowed > played ? allowed - played : 0, GraceKind::Time};
  }
  const std::uint64_t day_allowed = std::uint64_t{profile.day_min} * 60;
  const std::uint64_t d = day_allowed > used_today ? day_allowed - used_today : 0;
  // The session_min test comes first, so limit is read only when the block above has filled it.
  if (profile.day_min != 0 && (profile.session_min == 0 || d < limit->first)) limit = std::pair{d, GraceKind::Time};
  if (!profile.windows.empty()) {
    const std::uint32_t s = now.second_of_day;
    const std::uint32_t m = s / 60;
    // Weekdays count from 1, so day 1 is bit 0 of the slot's day mask. A weekday of 0 would make
    // the shift count negative.
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (now.weekday - 1));
    std::uint64_t w = 0;
    bool found = false;
    for (const Slot& slot : profile.windows) {
      // A slot includes its first minute and excludes its last: one that ends at minute 1260 no
      // longer holds at 21:00:00.
      if (!(slot.days & bit) || !(slot.from <= m && m < slot.to)) continue;
      // At 20:59:00 the second of the day is 75540, and a slot that ends at minute 1260 leaves
      // 75600 - 75540 = 60 s. Where slots overlap, the latest end counts.
      const std::uint64_t until = std::uint64_t{slot.to} * 60 - s;
      if (!found) {
        w = until;
        found = true;
      } else if (until > w) {
        w = until;
      }
    }
    // Outside every slot w is still 0, so the window limit is used up at once. On a tie the
    // earlier limit keeps its kind.
    if (!limit || w < limit->first) limit = std::pair{w, GraceKind::Window};
  }
  // Granted time is a floor, not an addition: 200 s left with 1800 s granted gives 1800 s, and the
  // kind stays the same.
  if (limit && limit->first < extension_left) limit->first = extension_left;
  return limit;
}

// One step of the limit clock. It returns a reason only when the grace has run out; the caller
// ends the session.
std::optional<SessionEndReason> parental_step(SessionState& s, SessionContext& ctx, const std::optional<LaunchedApp>& launched,
                                              Instant now) {
  SessionHost& host = *ctx.services.host;
  ParentalService& parental = host.parental();
  const auto profile = parental.parental_profile_for(s.client_key);
  if (!profile || !s.limits) return std::nullopt;
  const LocalNow local = host.local_clock_now();
  SessionLimits& l = *s.limits;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - l.last_tick).count();
  // Moved on even while the client is disconnected, so the time away is not counted as played when
  // it returns.
  l.last_tick = now;
  if (s.peer_connected()) {
    l.remainder_ms += static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed_ms, 0));
    // Whole seconds are counted and the rest is kept: a step of 1300 ms adds 1 s and leaves 300 ms
    // for the next one, so uneven ticks lose nothing.
    const std::uint64_t whole = l.remainder_ms / 1000;
    l.remainder_ms %= 1000;
    if (whole > 0) {
      l.played += whole;
      parental.add_parental_usage(s.client_key, l.title, local, whole);
      parental.save_usage_if_due(local.unix_seconds);
    }
  }
  parental.set_active_limits(ActiveLimits{s.client_key, l.title, l.played});
  // With the client gone no new grace begins, but one already started goes on to its end.
  if (!s.peer_connected() && !l.grace) return std::nullopt;

  const auto left = parental_seconds_left(*profile, l.played, local, parental.seconds_used_on_day(s.client_key, local),
                                          parental.extension_seconds_left(s.client_key, local.unix_seconds));
  DualUdpSocket& control = *ctx.control_socket;
  if (const auto granted = parental.take_grant_notice(s.client_key)) {
    const bool had_grace = l.grace.has_value();
    // A grant cancels the grace. The seconds in left were computed before this and already include
    // the extension, so the client is told the new total.
    l.grace.reset();
    send_log(ctx.events, "control parental: " + std::to_string(*granted / 60) + " min más concedidos" +
                             (had_grace ? "; se para el cierre" : ""));
    send_client_notice(s, control, ClientNoticeKind::ExtraTime, left ? left->first : *granted, now);
    return std::nullopt;
  }
  if (!l.grace && left) {
    if (left->first > 0) {
      if (time_left_warning(left->first, l.warned_15, l.warned_5, l.warned_1)) {
        // Minutes are rounded up: 241 s is shown as 5 min, never as less than what remains.
        send_log(ctx.events, "control parental: quedan " + std::to_string((left->first + 59) / 60) + " min");
        send_client_notice(s, control, left->second == GraceKind::Time ? ClientNoticeKind::TimeLeft : ClientNoticeKind::WindowLeft,
                           left->first, now);
      }
    } else {
      // The kind is stored with the deadline because the end reason depends on what ran out when
      // the grace began, not on what is short a minute later.
      l.grace = std::pair{left->second, now + 60s};
      std::uint32_t closed = 0;
      if (launched && ctx.services.apps) closed = ctx.services.apps->close_app_windows(*launched);
      send_log(ctx.events, std::string("control parental: ") +
                               (left->second == GraceKind::Time ? "se acabó el tiempo" : "se acabó la franja") +
                               "; 60 s para guardar" +
                               (closed > 0 ? ", se pidió cerrar " + std::to_string(closed) + " ventana(s) del juego" : ""));
      send_client_notice(s, control, ClientNoticeKind::GraceStarted, 60, now);
    }
    return std::nullopt;
  }
  // The time left is not looked at again during the grace. A grant above, or a profile that
  // disappears, is what calls it off.
  if (l.grace && now >= l.grace->second) {
    send_log(ctx.events, "control parental: fin de la gracia, se cierra");
    return l.grace->first == GraceKind::Time ? SessionEndReason::ParentalTime : SessionEndReason::ParentalWindowEnd;
  }
  return std::nullopt;
}

void take_pc_command_request(SessionState& s, SessionContext& ctx) {
  if (!s.requested_command_id) return;
  // Taken out before the checks, so a refused or unknown command is not tried again on the next
  // datagram.
  const std::string id = std::exchange(s.requested_command_id, std::nullopt).value();
  SessionHost& host = *ctx.services.host;
  if (!host.client_permissions(s.client_key).commands) {
    send_log(ctx.events, "órdenes del PC: el aparato pidió «" + id + "» y no tiene permiso; no se ejecuta");
    return;
  }
  if (s.pc_job) {
    send_log(ctx.events, "órdenes del PC: «" + id + "» descartada, «" + s.pc_job->name + "» aún está en marcha");
    return;
  }
  const auto command = host.find_pc_command(id);
  if (!command) {
    send_log(ctx.events, "órdenes del PC: «" + id + "» no existe en este PC; no se ejecuta");
    return;
  }
  send_log(ctx.events, "órdenes del PC: el aparato lanza «" + command->name + "»");
  // The command is copied into the task, but the host is held by reference, so it must outlive the
  // thread. The thread is joined in collect_pc_command or in the session's destructor.
  std::packaged_task<PcCommandResult()> task([&host, cmd = *command] {
    platform::set_current_thread_name("quorblend-orden");
    return host.run_pc_command(cmd);
  });
  // The future has to be taken before the task is moved into its thread.
  PcCommandJob job{command->name, task.get_future(), {}};
  try {
    job.thread = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    send_log(ctx.events, "órdenes del PC: «" + command->name + "» no arrancó (" + e.what() + ")");
    // pc_job stays empty here, so a thread that did not start does not block later commands.
    return;
  }
  s.pc_job = std::move(job);
}

void collect_pc_command(SessionState& s, SessionContext& ctx, Instant now) {
  // A wait of zero only asks whether the result is there; the caller's tick never blocks on a
  // running command.
  if (!s.pc_job || s.pc_job->result.wait_for(0s) != std::future_status::ready) return;
  PcCommandJob job = std::move(*s.pc_job);
  s.pc_job.reset();
  job.thread.join();
  // The result starts as NotStarted, so when get() rethrows an exception from the command the
  // client still hears of a failure, without a code.
  PcCommandResult result{CommandOutcome::Kind::NotStarted, 0, 0, {}};
  std::string text;
  try {
    result = job.result.get();
    text = result.text();
  } catch (...) {
    text = "el hilo cayó";
  }
  DualUdpSocket& control = *ctx.control_socket;
  send_log(ctx.events, "órdenes del PC: «" + job.name + "» → " + text);
  if (result.kind == CommandOutcome::Kind::Exited && result.code == 0) {
    send_client_notice(s, control, ClientNoticeKind::CommandDone, 0, now);
  } else if (result.kind == CommandOutcome::Kind::Exited) {
    send_client_notice(s, control, ClientNoticeKind::CommandFailed, static_cast<std::uint32_t>(result.code), now);
  } else {
    // Cut at its limit or never started: the client learns it failed, without a code.
    send_client_notice(s, control, ClientNoticeKind::CommandFailed, 0xFFFFFFFFu, now);
  }
}

}  // namespace quorblend::host
