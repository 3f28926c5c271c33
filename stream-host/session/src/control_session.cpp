/*
 * Carries control traffic between the host and one client, with SessionState as the shared ground.
 * Outgoing messages pass through send_control_message, which seals them when the session has a
 * cipher and hands them to the reliable layer. Incoming packets are opened, decoded and then
 * applied according to their type. Video requests aren't carried out here: they are left as flags,
 * times and frame ranges in the video control, with mutexes around the parts that must change
 * together.
 */
#include <algorithm>

#include "stream_host/session/session_state.hpp"

namespace quorblend::host {

bool send_control_message(SessionState& s, DualUdpSocket& socket, std::span<const std::uint8_t> message, Instant now) {
  // Checked before sealing, so a message with nowhere to go never reaches the cipher. True means
  // handed to the reliable layer, not received by the client.
  if (!s.enet.peer_address || !s.peer_connected()) return false;
  std::vector<std::uint8_t> body;
  if (s.cipher) {
    body = seal_control_message(*s.cipher, message);
  } else {
    body.assign(message.begin(), message.end());
  }
  const auto datagram = send_reliable(s.enet.peer, body, now);
  (void)socket.send_to_any_family(*s.enet.peer_address, datagram);  // losses are covered by resends
  return true;
}

void send_client_notice(SessionState& s, DualUdpSocket& socket, ClientNoticeKind kind, std::uint64_t value, Instant now) {
  if (!s.extension) return;
  send_control_message(s, socket, build_client_notice(kind, value), now);
}

// Unpacks the requests queued by the controller slots: sensor in the top byte, slot in the next,
// rate in the low 16 bits. 0x02010064 is sensor 2 on controller 1 at 100 Hz. The queue is emptied
// first, so a request is taken once.
void send_motion_requests(SessionState& s, DualUdpSocket& socket, Instant now) {
  auto queue = std::exchange(s.slots.rate_requests, {});
  for (std::uint32_t r : queue) {
    send_control_message(s, socket,
                         build_motion_message(static_cast<std::uint16_t>((r >> 16) & 0xFF),
                                              static_cast<std::uint16_t>(r & 0xFFFF), static_cast<std::uint8_t>(r >> 24)),
                         now);
  }
}

void notify_hdr_mode(SessionState& s, DualUdpSocket& socket, const SessionEventSender& events, Instant now) {
  if (s.hdr_notified || !s.video || !s.video_running() || !s.video->hdr_ready) return;
  HdrNotice hdr;
  {
    // Copied under the lock so the flag and the values belong together, and released before the
    // send.
    std::lock_guard lock(s.video->hdr_mutex);
    hdr.enabled = s.video->hdr_enabled;
    hdr.values = s.video->hdr_values;
  }
  if (!send_control_message(s, socket, build_hdr_message(hdr), now)) return;
  // Set after a successful send, so a call made before the client is connected leaves the notice
  // to a later call.
  s.hdr_notified = true;
  s.video->hdr_client_notified = true;
  if (hdr.enabled) {
    send_log(events, "HDR: avisado al aparato por el control (0x010e, encendido) con la pantalla de referencia de " +
                         std::to_string(hdr.values[8]) + " nits");
  } else {
    send_log(events, "HDR: avisado al aparato por el control (0x010e, apagado): la sesión va en SDR");
  }
}

void handle_control_packet(SessionState& s, std::span<const std::uint8_t> packet, Instant now) {
  auto opened = open_control_packet(s.cipher ? &*s.cipher : nullptr, packet);
  if (!opened) {
    (opened.error() == OpenError::Replayed ? s.replayed_packets : s.bad_packets)++;
    return;
  }
  // Bad packets count what failed to open; an opened message too short for its type is dropped
  // without a counter and without being seen.
  const auto message = decode_client_message(*opened);
  if (!message) return;
  // Set for whatever decodes, including pings and Unknown messages, which have no branch below.
  s.message_flag = true;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, client_message::Input>) {
          InputPacketContext ctx{s.input, s.slots, s.input_counts, s.packet_reliable,
                                 s.input_relay ? &*s.input_relay : nullptr, s.pads ? &*s.pads : nullptr,
                                 std::nullopt, now};
          if (s.video) {
            // The context gets its own copy of the mapping, so the lock isn't held while the input
            // is handled. Without video the mapping stays empty.
            std::lock_guard lock(s.video->pointer_mutex);
            ctx.mapping = s.video->pointer_mapping;
          }
          handle_input_packet(m.event, ctx);
        } else if constexpr (std::is_same_v<M, client_message::IdrRequest>) {
          s.idr_requests++;
          if (s.video) {
            s.video->loss_reports++;
            s.video->keyframe_wanted = true;
            std::lock_guard lock(s.video->request_mutex);
            // Keeps the time of the earliest standing request; repeats don't move it.
            if (!s.video->first_keyframe_request) s.video->first_keyframe_request = now;
          }
        } else if constexpr (std::is_same_v<M, client_message::RefInvalidation>) {
          s.ref_invalidations++;
          if (s.video) {
            s.video->loss_reports++;
            {
              std::lock_guard lock(s.video->invalidation_mutex);
              VideoControl& v = *s.video;
              std::uint32_t first = m.first_frame, last = m.last_frame;
              // Merges with a range still pending into one that covers both, gap included: 100 to
              // 110 and then 130 to 140 becomes 100 to 140.
              if (v.invalidation_pending) {
                first = std::min(first, v.invalidation_first);
                last = std::max(last, v.invalidation_last);
              }
              v.invalidation_pending = true;
              v.invalidation_first = first;
              v.invalidation_last = last;
            }
          }
        } else if constexpr (std::is_same_v<M, client_message::DisplayRequest>) {
          s.requested_display_id = m.display_id;
        } else if constexpr (std::is_same_v<M, client_message::PcCommandRequest>) {
          s.requested_command_id = m.command_id;
        }
      },
      *message);
}

}  // namespace quorblend::host
