// A pad report to the report the simulated bus receives: a streaming client's state through the
// thread "mandos-streaming" (channel, mapping, submission) and a phone report through drive_phone_pad,
// each beside the bare bus request they end in (the anchor). Latency per report (median, p99) and the
// process's CPU time while 1000 reports a second arrive.
//
// The streaming row's latency runs from the send on the channel to the report counted at the bus; the
// measuring thread watches the bus's count without sleeping, so no wake-up of its own (one the program
// never has) is timed. The CPU rows count the whole process over one second at 1 kHz; the same loop
// with no pad work is measured first and given as cpu_pct_empty_loop, and cpu_pct_at_1kHz is the
// difference (the pad work alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "platform/byte_order.hpp"
#include "stream_pads/sim/sim_pad_bus.hpp"
#include "zq/pads/phone_pad.hpp"
#include "zq/pads/stream_pads.hpp"

namespace {

using namespace quorblend;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The process's CPU, in % of one core, over 1000 rounds 1 ms apart, each calling `work(i)`.
template <class F>
double cpu_pct_at_1khz(F work) {
  const double cpu0 = cpu_seconds();
  auto next = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    work(i);
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  return (cpu_seconds() - cpu0) * 100.0;
}

// The pad work's CPU at 1 kHz with the empty loop's own subtracted; both figures in the counters.
template <class F>
void report_cpu(benchmark::State& state, F work) {
  const double empty = cpu_pct_at_1khz([](int) {});
  const double total = cpu_pct_at_1khz(work);
  state.counters["cpu_pct_empty_loop"] = empty;
  state.counters["cpu_pct_total"] = total;
  state.counters["cpu_pct_at_1kHz"] = std::max(0.0, total - empty);
}

// The anchor: one 71-byte DualShock 4 request straight to the bus.
void BM_BareBusSubmit(benchmark::State& state) {
  auto bus = std::make_shared<pads::sim::SimPadBus>();
  pads::set_pad_bus_driver(bus);
  auto t = pads::plug_pad_target(true);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(pads::submit_ds4_report(*t->ds4()));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, us);
  pads::release_pad_target(std::move(*t));
  pads::set_pad_bus_driver(nullptr);
}
BENCHMARK(BM_BareBusSubmit)->Iterations(20000);

void BM_StreamPadStateToBus(benchmark::State& state) {
  const bool ds4 = state.range(0) == 1;
  auto bus = std::make_shared<pads::sim::SimPadBus>();
  pads::set_pad_bus_driver(bus);
  auto [tx, rx] = host::make_channel<host::PadEvent>();
  auto [ctx, crx] = host::make_channel<host::HostCommand>();
  std::thread thread([c = zq::StreamPadsContext{std::move(rx), ctx, {}, nullptr, {}}]() mutable {
    zq::run_stream_pads(std::move(c));
  });
  tx.send(host::pad_event::Arrival{1, static_cast<std::uint8_t>(ds4 ? 2 : 1), 0});
  bus->wait_until([](const pads::sim::SimPadBus& b) { return b.plugged_pads().size() == 1; }, 5s);
  std::vector<double> us;
  std::int16_t x = 0;
  for (auto _ : state) {
    const std::size_t before = bus->submitted_reports();
    host::PadState s;
    s.left_x = ++x;
    const auto start = Clock::now();
    tx.send(host::pad_event::State{1, s});
    const auto limit = start + 5s;
    while (bus->submitted_reports() <= before && Clock::now() < limit) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, us);
  report_cpu(state, [&](int i) {
    host::PadState s;
    s.left_x = static_cast<std::int16_t>(i);
    tx.send(host::pad_event::State{1, s});
  });
  tx = host::Sender<host::PadEvent>();
  thread.join();
  pads::set_pad_bus_driver(nullptr);
}
BENCHMARK(BM_StreamPadStateToBus)->Arg(0)->Arg(1)->Iterations(5000)->UseRealTime();

void BM_PhonePadReportToBus(benchmark::State& state) {
  auto bus = std::make_shared<pads::sim::SimPadBus>();
  pads::set_pad_bus_driver(bus);
  zq::PhonePadHandles handles;
  zq::PadSlot slot(1);
  (void)zq::drive_phone_pad(slot, pads::PadState{}, handles);
  std::vector<double> us;
  std::int16_t x = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(zq::drive_phone_pad(slot, pads::PadState{0, 0, 0, ++x, 0, 0, 0}, handles));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, us);
  report_cpu(state, [&](int i) {
    (void)zq::drive_phone_pad(slot, pads::PadState{0, 0, 0, static_cast<std::int16_t>(i), 0, 0, 0}, handles);
  });
  zq::drop_pad_slot(slot);
  pads::set_pad_bus_driver(nullptr);
}
BENCHMARK(BM_PhonePadReportToBus)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
