// serverinfo over HTTPS on loopback with a paired client certificate, a full TLS handshake for every
// request (one request per connection, as the control service serves them). Reports requests per
// second and the median latency of one request (connect, handshake, request, whole reply, close).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <vector>

#include "stream_host/paired_verifier.hpp"
#include "support/nvhttp_test_host.hpp"

namespace {

namespace asio = boost::asio;
namespace host = quorblend::host;

struct Server {
  qbtest::NvhttpHost h;
  qbtest::IoThreads io{4};
  asio::ip::tcp::endpoint https;

  Server() {
    h.pair("bench-client", qbtest::test_identity(1), false);
    auto service = std::make_shared<host::ControlService>(host::make_control_service_host(h.shared, h.options));
    auto verifier = std::make_shared<const host::PairedVerifier>(h.shared, host::default_signature_algorithms());
    auto tls = host::build_tls_config(h.shared->identity, verifier);
    auto listener = host::bind_control_listener(io.io().get_executor(), asio::ip::address_v4::loopback(), 0);
    https = listener->local_endpoint();
    asio::co_spawn(io.io(), host::accept_https(std::move(*listener), service, *tls), asio::detached);
  }
};

void BM_ServerinfoOverHttpsFullHandshake(benchmark::State& state) {
  static Server server;
  auto ctx = qbtest::client_context(&qbtest::test_identity(1));
  asio::io_context io;
  const std::string request = "GET /serverinfo?uniqueid=bench-client HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<double> latencies_us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, *ctx);
    stream.next_layer().connect(server.https);
    stream.next_layer().set_option(asio::ip::tcp::no_delay(true));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(stream, asio::dynamic_buffer(reply), ec);  // to the server's close
    stream.next_layer().close();
    latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (reply.find("<PairStatus>1</PairStatus>") == std::string::npos) {
      state.SkipWithError("serverinfo did not see the paired certificate");
      break;
    }
    bytes += reply.size();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  if (!latencies_us.empty()) state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ServerinfoOverHttpsFullHandshake)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
