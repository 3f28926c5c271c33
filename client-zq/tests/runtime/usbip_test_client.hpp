#pragma once
// A USB/IP client written from the protocol's published layout, for the runtime's tests of its local
// USB/IP server: a loopback connection with a 10 s read limit, whole sends and reads, the import request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorblend::zq::test {

// A connected socket to 127.0.0.1:port whose reads give up after 10 s; -1 when refused.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads exactly n bytes; fewer when the peer closed or went silent for 10 s.
inline std::vector<std::uint8_t> recv_n(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// OP_REQ_IMPORT for a bus id.
inline std::vector<std::uint8_t> import_request(std::string_view busid) {
  std::vector<std::uint8_t> r(40, 0);
  r[0] = 0x01, r[1] = 0x11, r[2] = 0x80, r[3] = 0x03;
  for (std::size_t i = 0; i < busid.size() && i < 32; ++i) r[8 + i] = static_cast<std::uint8_t>(busid[i]);
  return r;
}

}  // namespace quorblend::zq::test
