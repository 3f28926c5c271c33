// Windows: a run of equal-size datagrams to one address as one WSASendMsg whose control message sets
// the segment size (UDP_SEND_MSG_SIZE: the stack cuts the buffer into datagrams of that size; Windows
// 10 2004 and later). Where the socket does not know the option, or refuses it at send time, every
// datagram goes in a WSASendMsg of its own.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <array>
#include <cstring>

#include "../udp_batch.hpp"
#include "udp_batch_calls.hpp"

#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif

namespace quorblend::host {
namespace win32 {

UdpBatchCalls& udp_batch_calls() {
  static UdpBatchCalls calls;
  return calls;
}

}  // namespace win32

namespace detail {
namespace {

// One segmented send holds at most 64 datagrams and 64 KiB in all, as on Linux.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65'000;

// A stack that knows the option answers the query (it reads 0 until a size is set). One that does not
// could send a control message it ignores as one oversized datagram, so the option is asked first.
bool probe_segmentation(SOCKET s, const win32::UdpBatchCalls& calls) {
  DWORD value = 0;
  int len = sizeof value;
  return calls.get_socket_option(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&value), &len) == 0;
}

bool refuses_segmentation(int error) {
  return error == WSAEINVAL || error == WSAEOPNOTSUPP || error == WSAENOPROTOOPT;
}

}  // namespace

BatchSent send_udp_batch(boost::asio::ip::udp::socket& socket, UdpBatchPath& path, DatagramList datagrams,
                         const UdpEndpoint& to) {
  const win32::UdpBatchCalls& calls = win32::udp_batch_calls();
  const SOCKET s = socket.native_handle();
  int offload = path.offload.load(std::memory_order_relaxed);
  if (offload == UdpBatchPath::Unknown) {
    offload = probe_segmentation(s, calls) ? UdpBatchPath::Segmenting : UdpBatchPath::Plain;
    path.offload.store(offload, std::memory_order_relaxed);
  }
  BatchSent out;
  std::array<WSABUF, kMaxSegments> buffers{};
  alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
  while (out.datagrams < datagrams.size()) {
    const DatagramList rest = datagrams.subspan(out.datagrams);
    const std::size_t run =
        offload == UdpBatchPath::Segmenting ? equal_size_run(rest, kMaxSegments, kMaxSegmentedBytes) : 1;
    for (std::size_t i = 0; i < run; ++i) {
      buffers[i].len = static_cast<ULONG>(rest[i].size());
      buffers[i].buf = reinterpret_cast<char*>(const_cast<std::uint8_t*>(rest[i].data()));
    }
    WSAMSG message{};
    message.name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(to.data()));
    message.namelen = static_cast<INT>(to.size());
    message.lpBuffers = buffers.data();
    message.dwBufferCount = static_cast<DWORD>(run);
    if (run > 1) {
      control.fill(0);
      auto* header = reinterpret_cast<WSACMSGHDR*>(control.data());
      header->cmsg_level = IPPROTO_UDP;
      header->cmsg_type = UDP_SEND_MSG_SIZE;
      header->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
      const auto segment_size = static_cast<DWORD>(rest[0].size());
      std::memcpy(WSA_CMSG_DATA(header), &segment_size, sizeof segment_size);
      message.Control.buf = control.data();
      message.Control.len = static_cast<ULONG>(control.size());
    }
    DWORD sent = 0;
    path.counters.calls.fetch_add(1, std::memory_order_relaxed);
    if (calls.send_message(s, &message, 0, &sent, nullptr, nullptr) != 0) {
      const int error = calls.last_error();
      if (run > 1 && refuses_segmentation(error)) {
        // The same datagrams go again one by one, now and for the rest of the socket's life.
        offload = UdpBatchPath::Plain;
        path.offload.store(offload, std::memory_order_relaxed);
        continue;
      }
      out.error = send_error_of(boost::system::error_code(error, boost::system::system_category()));
      return out;
    }
    out.datagrams += run;
    out.bytes += sent;
    if (run > 1) path.counters.segmented_messages.fetch_add(1, std::memory_order_relaxed);
    path.counters.datagrams.fetch_add(run, std::memory_order_relaxed);
  }
  return out;
}

}  // namespace detail
}  // namespace quorblend::host
