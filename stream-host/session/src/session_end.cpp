/*
 * Takes ownership of a session and undoes, in a fixed order, what it did to input, controllers,
 * sound, limits and permissions. Then it says goodbye to the client, lets the app service deal
 * with the app and sends SessionEnded. It leaves the display alone and returns a RestorePlan that
 * tells the caller what to undo and when.
 */
#include "stream_host/session/session_state.hpp"

namespace quorblend::host {

using namespace std::chrono_literals;

RestorePlan end_session(std::unique_ptr<SessionState> sp, SessionEndReason reason, std::optional<LaunchedApp>& launched,
                        SessionContext& ctx, Instant now) {
  SessionState& s = *sp;
  SessionHost& host = *ctx.services.host;
  DualUdpSocket& control = *ctx.control_socket;

  // The media threads stop before anything they may use is taken down.
  stop_media_threads(s);
  // Touch and pen: whatever the client left on the screen is lifted.
  if (ctx.services.input) {
    ctx.services.input->release_touch();
    ctx.services.input->release_pen();
  }
  // Keys and buttons, last pressed first, then the mouse buttons.
  if (s.input_relay) {
    for (auto it = s.input.held.rbegin(); it != s.input.held.rend(); ++it) {
      // Works on a copy of the held press. Only the two key variants are turned into releases
      // here; mouse buttons are kept in their own list below.
      InputEvent up = *it;
      if (auto* k = std::get_if<input::KeyByVirtualKey>(&up)) k->down = false;
      if (auto* k = std::get_if<input::KeyByPosition>(&up)) k->down = false;
      s.input_relay->send(up);
    }
    for (auto button : s.input.mouse_buttons_held) s.input_relay->send(input::MouseButton{button, false});
  }
  s.input.held.clear();
  s.input.mouse_buttons_held.clear();
  s.input.held_key.reset();
  s.input.repeat_deadline.reset();
  // Controllers: stop rumble that is still going, turn motion off, tell the streaming pads.
  std::vector<std::uint8_t> rumbling;
  std::vector<PadEvent> removals;
  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    if (!s.slots.is_present(slot)) continue;
    // The last rumble is read while the slot is still present, so the stop message further down
    // goes to controllers that were really left rumbling.
    if (s.slots.last_rumble[slot] != std::pair<std::uint16_t, std::uint16_t>{0, 0}) rumbling.push_back(slot);
    if (auto removal = remove_controller_slot(s.slots, slot)) removals.push_back(*removal);
  }
  for (auto slot : rumbling) send_control_message(s, control, build_rumble_message(slot, 0, 0), now);
  send_motion_requests(s, control, now);
  if (s.pads) {
    for (auto r : removals) s.pads->send(r);
    s.pads.reset();
  }
  if (s.audio_guard) {
    s.audio_guard->restore();
    s.audio_guard.reset();
  }
  if (s.limits) {
    // The seconds played are stored with the time of day, so a session soon after can go on
    // counting from them.
    host.parental().store_session_carry_over(s.client_key, host.unix_now(), s.limits->played);
    host.parental().set_active_limits(std::nullopt);
    host.parental().save_parental_store();
    set_streaming_input_scope(255);
  }
  set_streaming_client_permissions(std::nullopt);
  // Goodbye on the control channel; no wait for its acknowledgement.
  const bool told = send_control_message(s, control, build_termination_message(termination_code(reason, s.extension)), now);
  // The disconnect follows only if the termination message went out and the peer's address is
  // known; the peer is then marked Down.
  if (told && s.enet.peer_address) {
    const auto bye = build_disconnect_datagram(s.enet.peer, now);
    s.enet.peer.state = EnetState::Down;
    (void)control.send_to_any_family(*s.enet.peer_address, bye);
  }
  host.set_session_audio(nullptr, 0);
  host.snapshot_reset(reason);
  if (ctx.services.apps) ctx.services.apps->close_app_at_session_end(reason, launched, now, ctx.events);
  ctx.events.send(session_event::SessionEnded{reason});

  RestorePlan plan;
  plan.changes = s.display_result.value_or(DisplayResult{});
  plan.client_label = s.label;
  plan.mode = launch_display_mode(s.launch);
  plan.display_choice = s.launch.display;
  plan.desktop_layout = s.launch.display_mode;
  plan.hdr_requested = s.launch.hdr_mode;
  plan.resolution_follows_stream = s.launch.sops;
  plan.restore_at = now + 3s;
  // These are the ends where the client may come back. After a quit or a replaced session no
  // resume window is given.
  const bool keeps_window = reason == SessionEndReason::ClientLeft || reason == SessionEndReason::ClientTimedOut ||
                            reason == SessionEndReason::PipelineFailed;
  // Runs after the app service has handled the end, so an app that has a close deadline by now
  // gets no window. An app still running holds the display for up to 900 s, which is 15 minutes.
  if (keeps_window && launched && !launched->close_deadline && ctx.services.apps &&
      ctx.services.apps->is_app_running(*launched)) {
    plan.resume_window_end = now + 900s;
  }
  return plan;
}

}  // namespace quorblend::host
