// serverinfo over HTTPS on loopback with a paired client certificate, a full TLS handshake for every
// request (one request per connection, as the control service serves them). Reports requests per
// second and the median latency of one request (connect, handshake, request, whole reply, close).
#include <benchmark/benchmark.h>

#include <string>

#include "https_bench_client.hpp"

namespace {

void BM_ServerinfoOverHttpsFullHandshake(benchmark::State& state) {
  static qbbench::HttpsBenchServer server;
  qbbench::HttpsBenchClient client(server.https);
  const std::string request = "GET /serverinfo?uniqueid=bench-client HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = client.request(request);
    if (reply.find("<PairStatus>1</PairStatus>") == std::string::npos) {
      state.SkipWithError("serverinfo did not see the paired certificate");
      break;
    }
    bytes += reply.size();
  }
  state.counters["median_us"] = client.median_us();
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ServerinfoOverHttpsFullHandshake)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
