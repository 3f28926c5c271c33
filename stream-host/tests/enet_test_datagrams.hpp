/*
 * Builds ENet datagrams in memory, one command after another, in network byte order. The
 * constructor writes the four-byte header, and each method appends a command and returns the
 * object, so calls chain and several commands can share one datagram. Nothing is checked or sent:
 * a test takes the result from bytes, and raw adds bytes of its own choice.
 */
#pragma once
// Client-side ENet datagrams for the tests, written out by hand so the host is checked against bytes.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/wire.hpp"

namespace enet_test {

using Bytes = std::vector<std::uint8_t>;
using quorblend::host::wire::put_be16;
using quorblend::host::wire::put_be32;

struct ClientDatagram {
  Bytes bytes;

  // The first word packs the peer id in the low 12 bits, the session from bit 12 and the sent-time
  // flag on top: peer 7 in session 1 gives 0x9007. A larger peer id would spill into the session
  // bits.
  explicit ClientDatagram(std::uint16_t peer_id = 0xFFF, std::uint16_t sent_time = 0x1234, std::uint8_t session = 0) {
    put_be16(bytes, static_cast<std::uint16_t>(peer_id | (session << 12) | 0x8000));
    put_be16(bytes, sent_time);
  }

  ClientDatagram& connect(std::uint32_t data, std::uint32_t mtu = 1392, std::uint32_t window = 32768,
                          std::uint32_t channels = 2, std::uint32_t connect_id = 0xA1B2C3D4, std::uint16_t peer_id = 7) {
    // Command 2 with the flag that asks for an acknowledgement. Channel 0xFF marks a command for
    // the connection as a whole, and the sequence number is fixed at 1.
    bytes.push_back(0x82);
    bytes.push_back(0xFF);
    put_be16(bytes, 1);
    put_be16(bytes, peer_id);
    bytes.push_back(0xFF);
    bytes.push_back(0xFF);
    put_be32(bytes, mtu);
    put_be32(bytes, window);
    put_be32(bytes, channels);
    put_be32(bytes, 0);
    put_be32(bytes, 0);
    put_be32(bytes, 5000);
    put_be32(bytes, 2);
    put_be32(bytes, 2);
    put_be32(bytes, connect_id);
    put_be32(bytes, data);
    return *this;
  }
  ClientDatagram& ack(std::uint8_t channel, std::uint16_t seq, std::uint16_t sent_time) {
    bytes.push_back(0x01);
    bytes.push_back(channel);
    // An acknowledgement has no sequence number of its own; the next two fields name the command
    // it answers and echo its sent time.
    put_be16(bytes, 0);
    put_be16(bytes, seq);
    put_be16(bytes, sent_time);
    return *this;
  }
  ClientDatagram& reliable(std::uint8_t channel, std::uint16_t seq, std::initializer_list<std::uint8_t> data) {
    bytes.push_back(0x86);
    bytes.push_back(channel);
    put_be16(bytes, seq);
    put_be16(bytes, static_cast<std::uint16_t>(data.size()));
    bytes.insert(bytes.end(), data);
    return *this;
  }
  ClientDatagram& unreliable(std::uint8_t channel, std::uint16_t reliable_seq, std::uint16_t unreliable_seq,
                             std::initializer_list<std::uint8_t> data) {
    // No acknowledgement flag here, unlike 0x86 above, and a second sequence number for the
    // unreliable order.
    bytes.push_back(0x07);
    bytes.push_back(channel);
    put_be16(bytes, reliable_seq);
    put_be16(bytes, unreliable_seq);
    put_be16(bytes, static_cast<std::uint16_t>(data.size()));
    bytes.insert(bytes.end(), data);
    return *this;
  }
  ClientDatagram& disconnect() {
    // The sequence number is fixed at 2, so it directly follows a connect with its 1.
    bytes.insert(bytes.end(), {0x84, 0xFF, 0x00, 0x02, 0, 0, 0, 0});
    return *this;
  }
  ClientDatagram& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
};

}  // namespace enet_test
