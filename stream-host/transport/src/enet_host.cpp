/*
 * Runs the host side of the ENet protocol for a single peer, without touching a socket or reading
 * a clock. handle_datagram parses what arrived, updates host.peer, and leaves results in
 * host.events and replies in host.outgoing for the caller to drain. service_tick does the timed
 * work: silence limit, gaps, resends and pings. A peer goes from Listening through VerifySent to
 * Connected, and ends in Down, from which the next datagram starts a fresh peer. Times and
 * sequence numbers are 16 bits on the wire and wrap, so they are compared by difference.
 */
#include "stream_host/transport/enet_host.hpp"

#include <algorithm>

#include "core/wire.hpp"

namespace quorblend::host {

namespace {

using wire::be16;
using wire::be32;
using wire::put_be16;
using wire::put_be32;

// The values are wire numbers, held in the low four bits of a command's first byte, and they also
// index kCommandSize.
enum Command : std::uint8_t {
  kAcknowledge = 1,
  kConnect = 2,
  kVerifyConnect = 3,
  kDisconnect = 4,
  kPing = 5,
  kSendReliable = 6,
  kSendUnreliable = 7,
  kSendFragment = 8,
  kSendUnsequenced = 9,
  kBandwidthLimit = 10,
  kThrottleConfigure = 11,
  kSendUnreliableFragment = 12,
};

// Set in a command's first byte to ask the receiver for an acknowledgement.
constexpr std::uint8_t kAckFlag = 0x80;
// Fixed bytes of each command, without payload, by command number. Entry 0 is a filler, as
// handle_datagram turns number 0 away.
constexpr std::size_t kCommandSize[13] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};

std::uint32_t ms_since(Instant from, Instant now) {
  // A later start gives 0; the cast to unsigned would otherwise make a huge number.
  if (now < from) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

// Signed distance from b to a across the wrap: for a = 2 and b = 65535 it is 3, so 2 counts as
// three ahead. It holds while the two are less than 32768 apart.
std::int16_t seq_diff(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(a - b); }

// A received command that still has to be acknowledged. They are gathered while the datagram is
// parsed, so one reply carries them all.
struct PendingAck {
  std::uint8_t channel;
  std::uint16_t sequence;
  std::uint16_t sent_time;
};

// The limits to state in the answer to a CONNECT, after clamping.
struct VerifyDue {
  std::uint32_t mtu;
  std::uint32_t window;
  std::uint32_t channels;
};

std::uint32_t clamp_u32(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return std::clamp(v, lo, hi); }

// Needs a whole CONNECT command. An MTU of 1400 becomes 900, one of 100 becomes 576, and a request
// for 0 channels is treated as 1.
VerifyDue clamped_connect(std::span<const std::uint8_t> cmd) {
  std::uint32_t channels = be32(cmd, 16);
  if (channels == 0) channels = 1;
  return VerifyDue{clamp_u32(be32(cmd, 8), 576, 900), clamp_u32(be32(cmd, 12), 4096, 65536),
                   std::min<std::uint32_t>(channels, kEnetChannels)};
}

// Delivers the unbroken run that starts at next_reliable. With 5 expected and 5, 6 and 8 held, it
// hands over 5 and 6 and stops with 7 expected.
void release_held_packets(EnetHost& host, IncomingChannel& ch, std::uint8_t channel_id, Instant now) {
  // Looked up by key rather than taken from the map's front, so a window that wraps past 65535 is
  // released in order too.
  for (auto it = ch.held.find(ch.next_reliable); it != ch.held.end(); it = ch.held.find(ch.next_reliable)) {
    auto& stats = host.peer.stats;
    stats.reliable_delivered++;
    stats.delivered_after_hold++;
    stats.longest_hold_ms = std::max(stats.longest_hold_ms, ms_since(it->second.arrival, now));
    host.events.emplace_back(enet_event::Received{std::move(it->second.data), true, channel_id});
    // The data was moved into the event just above, so the entry can go. The counter then steps
    // on, from 65535 to 0 at the wrap.
    ch.held.erase(it);
    ch.next_reliable++;
  }
}

// Gives up on missing packets once the nearest held one has waited kEnetHoldLimit. With 5 expected
// and 8 held too long, 5 to 7 are counted as given up and 8 is delivered. Each round releases at
// least one packet, so the loop ends.
void skip_stale_gaps(EnetHost& host, IncomingChannel& ch, std::uint8_t channel_id, Instant now) {
  while (!ch.held.empty()) {
    // The held packet nearest ahead of the expected number: the first key at or after it, else (past a
    // wrap) the smallest key.
    auto it = ch.held.lower_bound(ch.next_reliable);
    if (it == ch.held.end()) it = ch.held.begin();
    if (now - it->second.arrival < kEnetHoldLimit) return;
    // The cast keeps the count right across the wrap: from 65534 to key 1 is 3.
    host.peer.stats.sequences_given_up += static_cast<std::uint16_t>(it->first - ch.next_reliable);
    ch.next_reliable = it->first;
    release_held_packets(host, ch, channel_id, now);
  }
}

// Covers channels on which nothing new arrives, where handle_send_reliable would not get to look
// at the gap.
void skip_all_stale_gaps(EnetHost& host, Instant now) {
  for (std::size_t i = 0; i < kEnetChannels; ++i) {
    if (!host.peer.channels[i].held.empty()) skip_stale_gaps(host, host.peer.channels[i], static_cast<std::uint8_t>(i), now);
  }
}

void handle_acknowledge(EnetHost& host, std::span<const std::uint8_t> cmd, Instant now) {
  EnetPeer& peer = host.peer;
  const std::uint8_t channel = cmd[1];
  const std::uint16_t received_seq = be16(cmd, 4);
  const std::uint16_t received_time = be16(cmd, 6);
  // Only a connected peer adds round-trip samples, so the acknowledgement that completes the
  // connection is not measured.
  if (peer.state == EnetState::Connected) {
    // Both times are cut to 16 bits. A packet sent at 131070 ms carries 65534; acknowledged at
    // 131080 ms, the difference is 65546, which the cast turns into 10.
    const std::uint32_t rtt = static_cast<std::uint16_t>(ms_since(peer.start, now) - received_time);
    auto& s = peer.stats;
    s.rtt_sum_ms += rtt;
    if (s.rtt_samples == 0 || rtt < s.rtt_min_ms) s.rtt_min_ms = rtt;
    s.rtt_max_ms = std::max(s.rtt_max_ms, rtt);
    s.rtt_samples++;
  } else if (peer.state == EnetState::VerifySent && channel == 0xFF && received_seq == peer.verify_sequence) {
    // The client has acknowledged our VERIFY_CONNECT on the control channel, which completes the
    // handshake.
    peer.state = EnetState::Connected;
    host.events.emplace_back(enet_event::Connected{});
  }
  // Runs in every state. A repeated acknowledgement finds nothing left to erase.
  std::erase_if(peer.sent, [&](const SentReliable& s) { return s.channel == channel && s.sequence == received_seq; });
}

// Delivers reliable packets in order for each channel: the expected one at once, later ones held,
// earlier ones dropped. The acknowledgement was already queued by handle_datagram.
void handle_send_reliable(EnetHost& host, std::span<const std::uint8_t> cmd, std::span<const std::uint8_t> data,
                          Instant now) {
  EnetPeer& peer = host.peer;
  const std::uint8_t channel = cmd[1];
  if (peer.state != EnetState::Connected || channel >= kEnetChannels) return;
  IncomingChannel& ch = peer.channels[channel];
  const std::uint16_t seq = be16(cmd, 2);
  const std::int16_t d = seq_diff(seq, ch.next_reliable);
  if (d == 0) {
    peer.stats.reliable_delivered++;
    host.events.emplace_back(enet_event::Received{{data.begin(), data.end()}, true, channel});
    ch.next_reliable++;
    release_held_packets(host, ch, channel, now);
    return;
  }
  // Already delivered or given up. The client probably missed our acknowledgement, and the one
  // queued for this copy ends its resending.
  if (d < 0) {
    peer.reliable_dropped++;
    return;
  }
  if (ch.held.size() >= kEnetMaxHeldPerChannel || ch.held.contains(seq)) {
    peer.reliable_dropped++;
  } else {
    // The arrival time starts the wait that skip_stale_gaps measures.
    ch.held.emplace(seq, HeldPacket{{data.begin(), data.end()}, now});
  }
  // Also runs when the packet was dropped, so a full channel drains once its nearest packet is old
  // enough.
  skip_stale_gaps(host, ch, channel, now);
}

void handle_send_unreliable(EnetHost& host, std::span<const std::uint8_t> cmd, std::span<const std::uint8_t> data) {
  EnetPeer& peer = host.peer;
  if (peer.state != EnetState::Connected) return;
  const std::uint8_t channel = cmd[1];
  // There is no ordering state for such a channel, so the packet is delivered as it comes.
  if (channel >= kEnetChannels) {
    peer.stats.unreliable_delivered++;
    host.events.emplace_back(enet_event::Received{{data.begin(), data.end()}, false, channel});
    return;
  }
  IncomingChannel& ch = peer.channels[channel];
  const std::uint16_t reliable_seq = be16(cmd, 2);
  const std::uint16_t unreliable_seq = be16(cmd, 4);
  // reliable_seq is the last reliable number the client had used on this channel. With 10
  // expected, 9 is current and passes, while 8 belongs before a packet already delivered and is
  // stale.
  if (seq_diff(reliable_seq, ch.next_reliable) < -1) {
    peer.stats.stale_unreliable++;
    return;
  }
  if (ch.last_unreliable_set) {
    // Packets are ordered by reliable number first, then by unreliable number. After (9, 4), the
    // pairs (9, 4) and (9, 3) are dropped, while (9, 5) and (10, 1) pass.
    if (seq_diff(ch.last_unreliable_reliable_seq, reliable_seq) > 0 ||
        (ch.last_unreliable_reliable_seq == reliable_seq && seq_diff(unreliable_seq, ch.last_unreliable_seq) <= 0)) {
      peer.stats.stale_unreliable++;
      return;
    }
  }
  // Recorded only for packets that are delivered, so a stale one cannot move the mark back.
  ch.last_unreliable_set = 1;
  ch.last_unreliable_reliable_seq = reliable_seq;
  ch.last_unreliable_seq = unreliable_seq;
  peer.stats.unreliable_delivered++;
  host.events.emplace_back(enet_event::Received{{data.begin(), data.end()}, false, channel});
}

// Whether the datagram begins the way a client's CONNECT does: no peer id yet, and as its first command
// a whole CONNECT on the control channel.
bool opens_with_connect(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 2) return false;
  const std::uint16_t field = be16(datagram, 0);
  if ((field & 0x0FFF) != kEnetNoPeer) return false;
  // The top bit says that a two-byte sent time follows the peer id, which pushes the first command
  // from offset 2 to 4.
  const std::size_t pos = (field & 0x8000) ? 4 : 2;
  if (datagram.size() < pos + kCommandSize[kConnect]) return false;
  return (datagram[pos] & 0x0F) == kConnect && datagram[pos + 1] == 0xFF;
}

}  // namespace

// All clocks start at now, so the silence limit counts from creation. start is also time zero for
// the sent times in our headers and must not change during a connection.
EnetPeer new_enet_peer(std::uint32_t expected_connect_data, Instant now) {
  EnetPeer peer;
  peer.last_receive = now;
  peer.last_ping = now;
  peer.start = now;
  peer.expected_connect_data = expected_connect_data;
  return peer;
}

std::array<std::uint8_t, 4> write_enet_header(const EnetPeer& peer, Instant now) {
  // The mask leaves the session bits zero, and the top bit announces the sent time. Peer id 5
  // gives 0x8005.
  const std::uint16_t field = static_cast<std::uint16_t>((peer.client_peer_id & 0x0FFF) | 0x8000);
  const std::uint16_t sent_time = static_cast<std::uint16_t>(ms_since(peer.start, now));
  return {static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field),
          static_cast<std::uint8_t>(sent_time >> 8), static_cast<std::uint8_t>(sent_time)};
}

std::vector<std::uint8_t> concat_datagram(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(header.size() + body.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Asks for no acknowledgement and is not kept in peer.sent, so it goes out once.
std::vector<std::uint8_t> build_disconnect_datagram(const EnetPeer& peer, Instant now) {
  const auto header = write_enet_header(peer, now);
  const std::uint8_t body[8] = {kDisconnect, 0xFF, 0x00, 0x01, 0, 0, 0, 0};
  return concat_datagram(header, body);
}

// Uses channel 0. The caller must send the returned datagram; a copy stays in peer.sent until it
// is acknowledged or service_tick gives up. The body has to fit the 16-bit length field.
std::vector<std::uint8_t> send_reliable(EnetPeer& peer, std::span<const std::uint8_t> body, Instant now) {
  const std::uint16_t seq = ++peer.outgoing_reliable[0];
  const auto header = write_enet_header(peer, now);
  std::vector<std::uint8_t> out(header.begin(), header.end());
  // Four bytes of header and six of command come before the body.
  out.reserve(10 + body.size());
  out.push_back(kSendReliable | kAckFlag);
  out.push_back(0x00);
  put_be16(out, seq);
  put_be16(out, static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  peer.sent.push_back(SentReliable{out, now, 0, seq, 0});
  return out;
}

void handle_datagram(EnetHost& host, std::span<const std::uint8_t> datagram, const UdpEndpoint& sender, Instant now) {
  if (host.peer.state == EnetState::Down) {
    // Clears channels, counters and unacknowledged packets together. Only the expected connect
    // data is carried over, and events and replies not yet drained stay in the host.
    host.peer = new_enet_peer(host.peer.expected_connect_data, now);
    host.peer_address.reset();
  }
  if (!host.peer_address) {
    // The slot is the client's, and the client opens with its CONNECT: anything else from anywhere (even
    // from the client's own address) leaves the slot free, so no stray datagram keeps the client out. A
    // CONNECT with other connect data is refused below and frees the slot again.
    if (!opens_with_connect(datagram)) return;
    host.peer_address = sender;
  } else if (!same_socket_address(*host.peer_address, sender)) {
    return;
  }
  if (datagram.size() < 2) return;
  EnetPeer& peer = host.peer;
  const std::uint16_t field = be16(datagram, 0);
  // Session bits that we never hand out mark traffic of another session. It is dropped before
  // last_receive is updated, so it cannot keep this peer alive.
  if ((field & 0x3000) != 0 && peer.state != EnetState::Listening && (field & 0x0FFF) != kEnetNoPeer) {
    peer.foreign_session_dropped++;
    return;
  }
  peer.datagrams_accepted++;
  peer.last_receive = now;
  std::size_t pos = (field & 0x8000) ? 4 : 2;
  std::uint16_t sent_time = 0;
  if ((field & 0x8000) && datagram.size() >= 4) sent_time = be16(datagram, 2);

  std::vector<PendingAck> acks;
  std::optional<VerifyDue> verify;
  std::uint32_t commands = 0;
  // A flagged datagram of 2 or 3 bytes puts pos past the end; taking the smaller value stops the
  // unsigned subtraction from wrapping. Four bytes is the shortest command.
  while (datagram.size() - std::min(pos, datagram.size()) >= 4) {
    const auto rest = datagram.subspan(pos);
    const std::uint8_t number = rest[0] & 0x0F;
    // An unknown command has no known size, so nothing after it can be found. Commands already
    // handled still count and are answered.
    if (number == 0 || number > 12) break;
    const std::size_t size = kCommandSize[number];
    if (rest.size() < size) break;
    std::size_t data_length = 0;
    if (number == kSendReliable) {
      data_length = be16(rest, 4);
    } else if (number == kSendUnreliable || number == kSendFragment || number == kSendUnsequenced ||
               number == kSendUnreliableFragment) {
      data_length = be16(rest, 6);
    }
    // The stated length comes from the peer, so it is checked before the payload is cut out.
    if (rest.size() < size + data_length) break;
    const auto cmd = rest.first(size);
    const auto data = rest.subspan(size, data_length);
    pos += size + data_length;
    // Queued before the command is handled, so duplicates and dropped packets are acknowledged
    // too.
    if (rest[0] & kAckFlag) acks.push_back(PendingAck{rest[1], be16(rest, 2), sent_time});

    bool stop = false;
    switch (number) {
      case kAcknowledge:
        handle_acknowledge(host, cmd, now);
        break;
      case kConnect:
        if (peer.state == EnetState::Listening) {
          // Must be set before either answer, as the header of both the refusal and the reply is
          // addressed with it.
          peer.client_peer_id = be16(cmd, 4);
          const std::uint32_t data_field = be32(cmd, 44);
          if (data_field != peer.expected_connect_data) {
            host.events.emplace_back(enet_event::Refused{data_field});
            host.outgoing.push_back(build_disconnect_datagram(peer, now));
            peer.state = EnetState::Down;
            // Nothing that follows in a refused datagram may be acted on.
            stop = true;
            break;
          }
          peer.connect_id = be32(cmd, 40);
          verify = clamped_connect(cmd);
          peer.state = EnetState::VerifySent;
        } else if (peer.state == EnetState::VerifySent) {
          // The client repeated its CONNECT, most likely because our answer was lost, so it is
          // answered again without a change of state.
          verify = clamped_connect(cmd);
        }
        break;
      case kDisconnect:
        host.events.emplace_back(enet_event::Disconnected{});
        // The address is kept until the next datagram, which resets the peer.
        peer.state = EnetState::Down;
        break;
      case kSendReliable:
        handle_send_reliable(host, cmd, data, now);
        break;
      case kSendUnreliable:
        handle_send_unreliable(host, cmd, data);
        break;
      case kSendUnsequenced:
        // Unsequenced data skips the order checks, and the channel is only passed along as a
        // label.
        if (peer.state == EnetState::Connected) {
          peer.stats.unreliable_delivered++;
          host.events.emplace_back(enet_event::Received{{data.begin(), data.end()}, false, cmd[1]});
        }
        break;
      // A ping needs nothing more: it has already refreshed last_receive and its acknowledgement
      // is queued.
      default:
        break;
    }
    commands++;
    if (stop) break;
  }

  if (peer.state == EnetState::Connected) {
    peer.stats.datagrams_connected++;
    peer.stats.most_commands_in_datagram = std::max(peer.stats.most_commands_in_datagram, commands);
    skip_all_stale_gaps(host, now);
  }

  if (acks.empty() && !verify) return;
  const auto header = write_enet_header(peer, now);
  std::vector<std::uint8_t> reply(header.begin(), header.end());
  reply.reserve(4 + acks.size() * 8 + (verify ? 44 : 0));
  for (const auto& a : acks) {
    reply.push_back(kAcknowledge);
    reply.push_back(a.channel);
    put_be16(reply, a.sequence);
    // The number is written twice on purpose: first as the command's own sequence field, then as
    // the number being acknowledged, which handle_acknowledge reads at offset 4.
    put_be16(reply, a.sequence);
    put_be16(reply, a.sent_time);
  }
  // This answer is not kept in peer.sent; it is repeated only when the client repeats its CONNECT.
  if (verify) {
    reply.push_back(kVerifyConnect | kAckFlag);
    reply.push_back(0xFF);
    put_be16(reply, peer.verify_sequence);
    put_be16(reply, 0);  // our peer id: the only one
    reply.push_back(0);
    reply.push_back(0);
    put_be32(reply, verify->mtu);
    put_be32(reply, verify->window);
    put_be32(reply, verify->channels);
    put_be32(reply, 0);
    put_be32(reply, 0);
    // The client checks these three against its own defaults.
    put_be32(reply, 5000);
    put_be32(reply, 2);
    put_be32(reply, 2);
    put_be32(reply, peer.connect_id);
  }
  host.outgoing.push_back(std::move(reply));
}

// Must be called regularly, since timeouts, resends and pings happen nowhere else.
void service_tick(EnetHost& host, Instant now) {
  EnetPeer& peer = host.peer;
  if (peer.state == EnetState::Down) return;
  // Holds in every state but Down, so an unfinished handshake times out as well.
  if (now - peer.last_receive >= kEnetSilenceLimit) {
    peer.state = EnetState::Down;
    host.events.emplace_back(enet_event::TimedOut{});
    return;
  }
  if (peer.state == EnetState::Connected) skip_all_stale_gaps(host, now);
  for (auto& s : peer.sent) {
    if (now - s.last_send >= kEnetResendAfter && s.retries < kEnetMaxRetransmissions) {
      s.retries++;
      s.last_send = now;
      // The stored datagram stays for further tries, while the copy is given away to outgoing.
      auto copy = s.datagram;
      // Only the four header bytes are rewritten, so the echoed time measures this sending and not
      // the first one. The sequence number stays, which lets the client spot a duplicate.
      const auto header = write_enet_header(peer, now);
      std::copy(header.begin(), header.end(), copy.begin());
      host.outgoing.push_back(std::move(copy));
    }
  }
  // An entry goes in the same pass that sent its last copy. No event reports this; a peer that is
  // really gone is noticed by the silence limit.
  std::erase_if(peer.sent, [](const SentReliable& s) { return s.retries >= kEnetMaxRetransmissions; });
  if (peer.state == EnetState::Connected && now - peer.last_ping >= kEnetPingEvery) {
    peer.last_ping = now;
    const auto header = write_enet_header(peer, now);
    // The acknowledgement asked for here refreshes last_receive and adds a round-trip sample even
    // when the client has nothing to say.
    const std::uint8_t ping[4] = {kPing | kAckFlag, 0xFF, 0x00, 0x01};
    host.outgoing.push_back(concat_datagram(header, ping));
  }
}

}  // namespace quorblend::host
