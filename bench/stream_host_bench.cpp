// What the streaming host pays on its hot paths: the certificate lookup of every HTTPS handshake, the
// cached IPv6 answer of every serverinfo request, and reading the stores at host start.
#include <benchmark/benchmark.h>

#include <string>

#include "qbtest/temp_dir.hpp"
#include "stream_host/state/apps_store.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/state/paired_clients.hpp"

namespace {

using namespace quorblend::host;

// A certificate of realistic size (about 800 bytes of DER).
quorblend::platform::Bytes cert_bytes(int seed) {
  quorblend::platform::Bytes der(800);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) & 0xFF);
  return der;
}

PairedClients clients_of(int count) {
  PairedClients clients;
  for (int i = 0; i < count; ++i) {
    upsert_paired_client(clients, "uniqueid-" + std::to_string(i), "Cliente " + std::to_string(i), cert_bytes(i),
                         "", 1700000000);
  }
  return clients;
}

std::shared_ptr<HostShared> host_in(const qbtest::TempDir& dir) {
  HostConfig config;
  config.paired_path = dir / "paired.json";
  config.apps_path = dir / "apps.json";
  config.ipv6 = true;
  return host_shared_new(HostIdentity{}, std::move(config), make_channel<PinRequest>().first,
                         make_channel<HostCommand>().first);
}

void BM_IsPairedCertificate(benchmark::State& state) {
  qbtest::TempDir dir;
  auto shared = host_in(dir);
  *shared->paired_clients.lock() = clients_of(static_cast<int>(state.range(0)));
  const auto presented = cert_bytes(static_cast<int>(state.range(0)) - 1);  // the last one: a full scan
  for (auto _ : state) benchmark::DoNotOptimize(is_paired_certificate(*shared, presented));
}
BENCHMARK(BM_IsPairedCertificate)->Arg(1)->Arg(16)->Arg(256);

void BM_HostIpv6CachedAnswer(benchmark::State& state) {
  qbtest::TempDir dir;
  auto shared = host_in(dir);
  quorblend::platform::ManualSteadyClock clock;
  host_ipv6_address(*shared, clock);  // the one scan; every later call within the minute is cached
  for (auto _ : state) benchmark::DoNotOptimize(host_ipv6_address(*shared, clock));
}
BENCHMARK(BM_HostIpv6CachedAnswer);

void BM_ReadPairedJson(benchmark::State& state) {
  const std::string text = render_paired_clients(clients_of(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(read_paired_clients(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPairedJson)->Arg(8)->Arg(64);

void BM_ReadAppsFile(benchmark::State& state) {
  Stored stored;
  for (std::uint32_t id = 2; id < 66; ++id) {
    AppEntry app;
    app.id = id;
    app.title = "Juego n\u00FAmero " + std::to_string(id);
    app.target = "C:\\Juegos\\juego" + std::to_string(id) + "\\juego.exe";
    app.prep = {PrepCmd{"cmd /c preparar.bat", "cmd /c deshacer.bat"}};
    stored.apps.push_back(std::move(app));
  }
  const std::string text = write_apps_file(stored);
  for (auto _ : state) benchmark::DoNotOptimize(read_apps_file(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAppsFile);

}  // namespace

BENCHMARK_MAIN();
