// A relayed channel through the meeting point (base64 JSON lines both ways, on loopback) against a
// direct TCP connection to the same echo service, in one run: throughput of 64 KiB blocks and the
// round trip of a 64-byte request.

#include <benchmark/benchmark.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>

#include "qbtest/free_ports.hpp"
#include "qbtest/io_threads.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/signalling/rendezvous.hpp"
#include "support/test_meeting_point.hpp"
#include "test_host.hpp"

namespace {

namespace asio = boost::asio;
namespace host = quorblend::host;
using asio::ip::tcp;

// The socket is owned by the coroutine frame, so returning on end of stream or on an error also
// closes the connection.
asio::awaitable<void> echo_connection(tcp::socket socket) {
  std::array<char, 65536> buf{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    // Completes only once all n bytes are written, so buf can be reused by the next read.
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Holds the acceptor by reference, so it must outlive this coroutine. Each connection gets its own
// coroutine, and one slow client does not hold up the next accept.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket)), asio::detached);
  }
}

// The host's meeting-point task, a test meeting point and an echo service in place of the host's HTTP port.
struct World {
  // Members are initialised in declaration order, and this order matters: the meeting point and
  // the acceptor need io, and the host's configuration reads echo_port and mp->port().
  qbtest::IoThreads io{3};
  qbtest::TempDir dir;
  std::shared_ptr<qbtest::TestMeetingPoint> mp = qbtest::TestMeetingPoint::start(io.io(), {});
  std::uint16_t echo_port = qbtest::free_port();
  tcp::acceptor acceptor{io.io(), tcp::endpoint(asio::ip::address_v4::loopback(), echo_port)};
  qbtest::TestHost host = qbtest::make_test_host(dir.path(), [this](host::HostConfig& c) {
    c.http_port = echo_port;
    c.rendezvous = host::Choice::own("127.0.0.1", mp->port());
  });
  asio::cancellation_signal stop;
  std::uint32_t next_call = 0;

  // Returns only after the meeting point has counted a registration, so relayed() is not called
  // before the host is known there.
  World() {
    asio::co_spawn(io.io(), echo_server(acceptor), asio::detached);
    host::RendezvousArgs args;
    args.shared = host.shared;
    // The strand keeps the task's handlers from running at the same time on the three io threads.
    asio::co_spawn(asio::make_strand(io.io()), host::rendezvous_task(std::move(args)),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    while (mp->registrations() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Every call opens a door under a fresh id (bench-0, then bench-1), so repeated runs of a
  // benchmark do not share one.
  tcp::endpoint relayed() {
    const std::uint16_t door = mp->open_door("bench-" + std::to_string(next_call++), echo_port, "81.2.3.4");
    return tcp::endpoint(asio::ip::address_v4::loopback(), door);
  }
  tcp::endpoint direct() const { return tcp::endpoint(asio::ip::address_v4::loopback(), echo_port); }
};

World& world() {
  static World* w = new World();  // lives to the end of the process, past the benchmarks' own teardown
  return *w;
}

// One block is in flight at a time. The echo starts coming back while the write is still going on,
// so a block far larger than the socket buffers could leave both ends stuck writing.
void run_throughput(benchmark::State& state, bool relay) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(relay ? world().relayed() : world().direct());
  socket.set_option(tcp::no_delay(true));
  std::vector<char> out(64 * 1024, 'q');
  std::vector<char> in(out.size());
  for (auto _ : state) {
    asio::write(socket, asio::buffer(out));
    asio::read(socket, asio::buffer(in));
  }
  // Counts each block once although it travels both ways: 1,000 iterations give 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}

// Connecting happens before the timed loop, so one iteration is one request and its full echo.
void run_round_trip(benchmark::State& state, bool relay) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(relay ? world().relayed() : world().direct());
  socket.set_option(tcp::no_delay(true));
  std::array<char, 64> out{};
  std::array<char, 64> in{};
  for (auto _ : state) {
    asio::write(socket, asio::buffer(out));
    asio::read(socket, asio::buffer(in));
  }
}

void BM_EchoThroughputDirect(benchmark::State& state) { run_throughput(state, false); }
void BM_EchoThroughputRelayed(benchmark::State& state) { run_throughput(state, true); }
void BM_RoundTripDirect(benchmark::State& state) { run_round_trip(state, false); }
void BM_RoundTripRelayed(benchmark::State& state) { run_round_trip(state, true); }

// Wall time is needed because this thread mostly waits on its socket while other threads do the
// work.
BENCHMARK(BM_EchoThroughputDirect)->UseRealTime();
BENCHMARK(BM_EchoThroughputRelayed)->UseRealTime();
BENCHMARK(BM_RoundTripDirect)->UseRealTime();
BENCHMARK(BM_RoundTripRelayed)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
