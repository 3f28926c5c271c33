#pragma once
// The Winsock calls of the batched UDP send, as one table of function pointers. The program runs with
// Windows' own functions in it; a Windows test puts recording fakes in their place to check which calls
// a batch makes, with which buffers and control messages, and how their errors are read.
#include <winsock2.h>
#include <ws2tcpip.h>

namespace quorblend::host::win32 {

struct UdpBatchCalls {
  decltype(&::getsockopt) get_socket_option = &::getsockopt;
  decltype(&::WSASendMsg) send_message = &::WSASendMsg;
  decltype(&::WSAGetLastError) last_error = &::WSAGetLastError;
};

// The table the batched send calls through. Tests swap entries while no batch is being sent.
UdpBatchCalls& udp_batch_calls();

}  // namespace quorblend::host::win32
