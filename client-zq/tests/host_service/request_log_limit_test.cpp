#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "host_service/request_log_limit.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

host::HostEvent request_from(const char* ip, bool paired, const char* path = "/serverinfo") {
  host::host_event::Request r;
  r.path = path;
  r.peer = host::SocketAddress{boost::asio::ip::make_address(ip), 50000};
  r.status = 200;
  r.https = paired;
  r.cert_presented = paired;
  r.cert_paired = paired;
  return r;
}

std::size_t count_lines(RequestLogLimit& limit, const host::HostEvent& event, int times, std::chrono::nanoseconds at) {
  std::size_t n = 0;
  for (int i = 0; i < times; ++i) n += limit.lines_for(event, at).size();
  return n;
}

// A flood from one unpaired address is cut to 20 lines a second with one summary after; other peers
// and paired clients keep their lines.
TEST(RequestLogLimit, unpaired_floods_are_cut_per_peer_and_summed_up) {
  RequestLogLimit limit;
  const std::chrono::nanoseconds t0 = 1000s;
  EXPECT_EQ(count_lines(limit, request_from("192.168.1.66", false), 1000, t0), kUnpairedRequestLinesPerSecond);
  EXPECT_EQ(count_lines(limit, request_from("192.168.1.67", false), 5, t0 + 10ms), 5u) << "another peer";
  EXPECT_EQ(count_lines(limit, request_from("192.168.1.66", true), 100, t0 + 20ms), 100u) << "paired: never cut";
  host::host_event::TlsFailed tls{"tls handshake eof", host::SocketAddress{boost::asio::ip::make_address("192.168.1.66"), 1}};
  EXPECT_TRUE(limit.lines_for(tls, t0 + 30ms).empty()) << "TLS failures of the same peer count alike";

  // The next second: the summary first, then the line itself.
  const auto lines = limit.lines_for(request_from("192.168.1.66", false), t0 + 1s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "host de streaming: 981 líneas de peticiones de [192.168.1.66] (sin certificado emparejado) omitidas en el "
            "último segundo");
  EXPECT_NE(lines[1].find("HTTP /serverinfo"), std::string::npos);
  // Other events are never held back.
  EXPECT_EQ(limit.lines_for(host::host_event::Note{"nota"}, t0 + 1s + 1ms).size(), 1u);
}

}  // namespace
}  // namespace quorblend::zq
