// The streaming client's input from a sealed control packet to the injection records Windows would
// get (open, replay window, decode, filters, relay channel, record building), beside the receive path
// alone (the same packets opened, decoded and counted with no relay): a mouse move, a key and a
// controller report.
#include <benchmark/benchmark.h>

#include "stream_host/session/session_state.hpp"
#include "core/wire.hpp"
#include "stream_input/injector.hpp"
#include "stream_input/sim/sim_input.hpp"

namespace {

using namespace quorblend::host;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPackets = 4096;
const ControlKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The big-endian length counts the magic and the body but not itself: a 4-byte body gives 8, the
// controller's 24-byte body gives 28. The magic after it is little-endian.
Bytes input_message(std::uint32_t magic, const Bytes& body) {
  Bytes payload;
  wire::put_be32(payload, static_cast<std::uint32_t>(4 + body.size()));
  wire::put_le32(payload, magic);
  payload.insert(payload.end(), body.begin(), body.end());
  return build_control_message(control_type::kInput, payload);
}

enum class Kind { MouseMove, Key, Controller };

// Seals all the packets up front, so the client's sealing cost stays out of the timed loop. The
// index doubles as the sequence number, which keeps the numbers distinct and rising within one
// pass.
std::vector<Bytes> sealed(Kind kind) {
  auto client = make_control_cipher(kKey);
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    Bytes m;
    switch (kind) {
      case Kind::MouseMove: m = input_message(7, {0x00, 0x03, 0xFF, 0xFE}); break;
      // kPackets is even, so a pass ends on a key up and the next one starts with a down again.
      case Kind::Key: m = input_message(i % 2 ? 4 : 3, {0, 0x41, 0, 0}); break;  // down, up, down, ...
      case Kind::Controller: {
        Bytes body(24, 0);
        body[4] = 1;  // slot 0 active
        // Changes the report from one packet to the next; the byte wraps to 0 at packet 256.
        body[8] = static_cast<std::uint8_t>(i);
        m = input_message(12, body);
        break;
      }
    }
    out.push_back(seal_as_client(client, i, m));
  }
  return out;
}

void run(benchmark::State& state, Kind kind, bool whole_path) {
  const auto packets = sealed(kind);
  SessionState s;
  s.cipher = make_control_cipher(kKey);
  auto [relay_tx, relay_rx] = make_channel<InputEvent>();
  auto [pads_tx, pads_rx] = make_channel<PadEvent>();
  // Without these senders the session has no channel to pass events to, which leaves the receive
  // path alone.
  if (whole_path) {
    s.input_relay = relay_tx;
    s.pads = pads_tx;
  }
  quorblend::input::sim::SimInputSystem pc;
  std::size_t records = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    // The pass restarts at sequence number 0, which the replay window has already seen. Clearing
    // window_started lets the window begin afresh, and the pause keeps that reset out of the
    // timing.
    if (i == kPackets) {
      state.PauseTiming();
      s.cipher->window_started = false;
      i = 0;
      state.ResumeTiming();
    }
    handle_control_packet(s, packets[i++], Instant{});
    if (whole_path) {
      // Emptied after each packet, so the queues don't grow over the run and building the records
      // is timed with the packet that caused them.
      while (auto e = relay_rx.try_receive()) {
        const auto built = quorblend::input::build_input_records(*e, pc);
        records += built.count;
        benchmark::DoNotOptimize(built.items.data());
      }
      while (auto p = pads_rx.try_receive()) benchmark::DoNotOptimize(&*p);
    }
  }
  // Refused packets would skip the later work and make the row look too fast, so a single one
  // voids the result.
  if (s.bad_packets || s.replayed_packets) state.SkipWithError("packets refused");
  // Averaged per iteration, that is per packet; pad events aren't counted, and receive-only rows
  // show 0.
  state.counters["records"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
}

void BM_MouseMoveReceiveOnly(benchmark::State& st) { run(st, Kind::MouseMove, false); }
void BM_MouseMoveToRecords(benchmark::State& st) { run(st, Kind::MouseMove, true); }
void BM_KeyReceiveOnly(benchmark::State& st) { run(st, Kind::Key, false); }
void BM_KeyToRecords(benchmark::State& st) { run(st, Kind::Key, true); }
void BM_ControllerReceiveOnly(benchmark::State& st) { run(st, Kind::Controller, false); }
void BM_ControllerToPadEvents(benchmark::State& st) { run(st, Kind::Controller, true); }
BENCHMARK(BM_MouseMoveReceiveOnly);
BENCHMARK(BM_MouseMoveToRecords);
BENCHMARK(BM_KeyReceiveOnly);
BENCHMARK(BM_KeyToRecords);
BENCHMARK(BM_ControllerReceiveOnly);
BENCHMARK(BM_ControllerToPadEvents);

}  // namespace

BENCHMARK_MAIN();
