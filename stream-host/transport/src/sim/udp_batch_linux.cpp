// Linux: several messages per system call (sendmmsg), and a run of equal-size datagrams to one address
// as one message that the kernel cuts into datagrams (UDP_SEGMENT, Linux 4.18 and later). The receiver
// sees the same datagrams either way.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "../udp_batch.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace quorblend::host::detail {
namespace {

// The kernel's own limits for one segmented message (UDP_MAX_SEGMENTS, and the 64 KiB of one IP
// packet less the headers).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65'000;
// Messages per sendmmsg call: a paced chunk or a small batch fits with room to spare.
constexpr std::size_t kMaxMessages = 32;
constexpr std::size_t kMaxIovecs = 256;

// A kernel that knows UDP_SEGMENT answers the query; an older one would ignore the control message and
// send the whole run as one oversized datagram, so it is never used unasked.
bool probe_segmentation(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}

// Errors with which the kernel refuses a segmented message it would have taken unsegmented: no
// checksum offload on the route's device (EIO), a segment above the route's MTU or checksums turned off
// (EINVAL), no support (ENOPROTOOPT, EOPNOTSUPP).
bool refuses_segmentation(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

struct Batch {
  std::array<mmsghdr, kMaxMessages> messages{};
  std::array<iovec, kMaxIovecs> iovecs{};
  // One control message per segmented message: the segment size as a u16.
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, kMaxMessages> controls{};
  std::array<std::size_t, kMaxMessages> counts{};
  std::size_t size = 0;
};

// Fills the batch from the front of `datagrams`; returns how many datagrams it holds.
std::size_t build(Batch& batch, DatagramList datagrams, const UdpEndpoint& to, bool segment) {
  batch.size = 0;
  std::size_t used_iovecs = 0;
  std::size_t taken = 0;
  while (taken < datagrams.size() && batch.size < kMaxMessages && used_iovecs < kMaxIovecs) {
    const DatagramList rest = datagrams.subspan(taken);
    std::size_t run = segment ? equal_size_run(rest, std::min(kMaxSegments, kMaxIovecs - used_iovecs), kMaxSegmentedBytes) : 1;
    mmsghdr& m = batch.messages[batch.size];
    m = mmsghdr{};
    m.msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    m.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    m.msg_hdr.msg_iov = &batch.iovecs[used_iovecs];
    m.msg_hdr.msg_iovlen = run;
    for (std::size_t i = 0; i < run; ++i) {
      batch.iovecs[used_iovecs + i] = iovec{const_cast<std::uint8_t*>(rest[i].data()), rest[i].size()};
    }
    if (run > 1) {
      auto& control = batch.controls[batch.size];
      control.fill(0);
      m.msg_hdr.msg_control = control.data();
      m.msg_hdr.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment_size = static_cast<std::uint16_t>(rest[0].size());
      std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
    }
    batch.counts[batch.size] = run;
    batch.size += 1;
    used_iovecs += run;
    taken += run;
  }
  return taken;
}

}  // namespace

BatchSent send_udp_batch(boost::asio::ip::udp::socket& socket, UdpBatchPath& path, DatagramList datagrams,
                         const UdpEndpoint& to) {
  BatchSent out;
  const int fd = socket.native_handle();
  int offload = path.offload.load(std::memory_order_relaxed);
  if (offload == UdpBatchPath::Unknown) {
    offload = probe_segmentation(fd) ? UdpBatchPath::Segmenting : UdpBatchPath::Plain;
    path.offload.store(offload, std::memory_order_relaxed);
  }
  Batch batch;
  while (out.datagrams < datagrams.size()) {
    const bool segment = offload == UdpBatchPath::Segmenting;
    build(batch, datagrams.subspan(out.datagrams), to, segment);
    const int sent = ::sendmmsg(fd, batch.messages.data(), static_cast<unsigned>(batch.size), MSG_DONTWAIT);
    path.counters.calls.fetch_add(1, std::memory_order_relaxed);
    if (sent < 0) {
      const int error = errno;
      if (segment && batch.counts[0] > 1 && refuses_segmentation(error)) {
        // The same datagrams go again unsegmented, now and for the rest of the socket's life.
        offload = UdpBatchPath::Plain;
        path.offload.store(offload, std::memory_order_relaxed);
        continue;
      }
      out.error = send_error_of(boost::system::error_code(error, boost::system::system_category()));
      return out;
    }
    if (sent == 0) {
      // Not a documented answer for a non-empty batch; taken as a full socket rather than looped on.
      out.error = SendError{SendErrorKind::WouldBlock, EAGAIN};
      return out;
    }
    for (int i = 0; i < sent; ++i) {
      out.datagrams += batch.counts[i];
      out.bytes += batch.messages[i].msg_len;
      if (batch.counts[i] > 1) path.counters.segmented_messages.fetch_add(1, std::memory_order_relaxed);
      path.counters.datagrams.fetch_add(batch.counts[i], std::memory_order_relaxed);
    }
    // A call that stopped early has lost the reason; the next one starts at that message and reports it.
  }
  return out;
}

}  // namespace quorblend::host::detail
