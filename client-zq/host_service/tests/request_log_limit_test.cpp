#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "request_log_limit.hpp"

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

std::size_t count_distinct_lines(RequestLogLimit& limit, const char* ip, int times, std::chrono::nanoseconds at) {
  std::size_t n = 0;
  for (int i = 0; i < times; ++i) {
    const std::string path = "/p" + std::to_string(i);
    n += limit.lines_for(request_from(ip, false, path.c_str()), at).size();
  }
  return n;
}

// A flood from one unpaired address is cut to 20 lines a second with one summary after; other peers
// and paired clients keep their lines.
TEST(RequestLogLimit, unpaired_floods_are_cut_per_peer_and_summed_up) {
  RequestLogLimit limit;
  const std::chrono::nanoseconds t0 = 1000s;
  EXPECT_EQ(count_distinct_lines(limit, "192.168.1.66", 1000, t0), kUnpairedRequestLinesPerSecond);
  EXPECT_EQ(count_distinct_lines(limit, "192.168.1.67", 5, t0 + 10ms), 5u) << "another peer";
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

// The same request over and over from one address is one line and a count, and a long path is logged
// by its start only: a flood of 30 KB paths writes a few hundred bytes a second.
TEST(RequestLogLimit, repeats_are_counted_and_long_paths_cut) {
  RequestLogLimit limit;
  const std::chrono::nanoseconds t0 = 2000s;
  const std::string long_path = "/" + std::string(30000, 'a');
  const auto flood = request_from("192.168.1.70", false, long_path.c_str());
  const auto first = limit.lines_for(flood, t0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("HTTP /" + std::string(199, 'a') + "\u2026 \u2192 200"), std::string::npos) << first[0];
  EXPECT_LT(first[0].size(), 300u);
  EXPECT_EQ(count_lines(limit, flood, 999, t0 + 1ms), 0u);
  // Another path in between is logged, and the flood's repeats are counted against the one before.
  EXPECT_EQ(limit.lines_for(request_from("192.168.1.70", false, "/otra"), t0 + 2ms).size(), 1u);
  EXPECT_EQ(limit.lines_for(flood, t0 + 3ms).size(), 1u);
  const auto next = limit.lines_for(flood, t0 + 1s);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0],
            "host de streaming: 999 líneas de peticiones de [192.168.1.70] (sin certificado emparejado) omitidas en el "
            "último segundo (999 repetían la anterior)");
  // Paired clients are never cut, repeats or not.
  EXPECT_EQ(count_lines(limit, request_from("192.168.1.70", true), 50, t0 + 1s + 1ms), 50u);
}

}  // namespace
}  // namespace quorblend::zq
