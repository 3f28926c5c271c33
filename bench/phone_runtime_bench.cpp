// The phone-link runtime's costs: a phone input record over the encrypted loopback link until the
// simulated PC's SendInput sees it (median and p99), next to the injection alone, the floor of that
// path; the 64,000-character clipboard both ways; and the CPU an idle linked session takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "stream_input/injector.hpp"
#include "stream_input/sim/sim_input.hpp"
#include "test_phone.hpp"
#include "zq/link/key_store.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/runtime/runtime.hpp"

namespace {

using namespace quorblend;
using namespace quorblend::zq;
namespace asio = boost::asio;

link::Key32 filled(std::uint8_t v) {
  link::Key32 k{};
  k.fill(v);
  return k;
}

std::vector<std::uint8_t> pointer_record(std::uint16_t seq) {
  std::vector<std::uint8_t> r(45, 0);
  r[0] = 0x50;
  r[29] = 12;
  r[33] = 1;
  r[39] = static_cast<std::uint8_t>(seq);
  r[40] = static_cast<std::uint8_t>(seq >> 8);
  r[41] = 1;
  return r;
}

asio::awaitable<void> write_control(link::AsyncLinkWriter& writer, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> frame(8, 0);
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  frame.insert(frame.end(), body.begin(), body.end());
  (void)co_await link::write_all(writer, frame);
  (void)co_await writer.flush();
}

// A linked session with the C++ test phone on 127.0.0.1, its io_context on a thread of its own.
struct LinkedSession {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard{io->get_executor()};
  std::optional<linktest::TestPhone> phone;
  std::shared_ptr<UiBus> bus = std::make_shared<UiBus>(io->get_executor(), true);
  input::sim::SimInputSystem system;
  input::Injector injector{system};
  std::optional<linktest::TestPhoneSession> phone_side;
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t sends = 0;
  std::thread runner;

  LinkedSession() {
    linktest::TestPhoneConfig config;
    config.static_private = filled(0x31);
    phone.emplace(*io, config);
    auto pair = link::derive_link_keypair(filled(5));
    link::LinkStore s;
    s.our_priv = link::key_to_hex(pair->private_key);
    s.peers["movil-ana"] = link::PinnedPeer{link::key_to_hex(phone->static_public()), "127.0.0.1"};
    bus->link_store->store = s;
    system.on_send = [this](std::span<const input::InputRecord>) {
      std::lock_guard lock(mutex);
      ++sends;
      cv.notify_all();
    };
    RuntimeHandles handles;
    handles.bus = bus;
    handles.injector = &injector;
    handles.is_home_network = [](const asio::ip::address&) { return true; };
    asio::co_spawn(*io, [this]() -> asio::awaitable<void> {
      auto got = co_await phone->serve_one();
      std::lock_guard lock(mutex);
      phone_side = std::move(got);
      cv.notify_all();
    }, asio::detached);
    asio::co_spawn(*io, server_session("127.0.0.1:" + std::to_string(phone->port() - 1), "PC", handles, 3240),
                   asio::detached);
    runner = std::thread([this] { io->run(); });
    {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(10), [this] { return phone_side && phone_side->link; });
    }
    // The phone's side is through the handshake before the PC's session has logged in and announced
    // itself: measure only once the session counts as linked.
    for (int i = 0; i < 1500 && !phone_linked().load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~LinkedSession() {
    io->stop();
    runner.join();
    guard.reset();  // before the context it counts work on goes
    io.reset();
  }
  bool linked() {
    std::lock_guard lock(mutex);
    return phone_side && phone_side->link && phone_linked().load();
  }
};

void BM_PhoneInputToInjection(benchmark::State& state) {
  LinkedSession s;
  if (!s.linked()) {
    state.SkipWithError("no link");
    return;
  }
  std::vector<double> micros;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    const std::uint64_t want = [&] {
      std::lock_guard lock(s.mutex);
      return s.sends + 1;
    }();
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(*s.io, write_control(*s.phone_side->link->writer, pointer_record(++seq)), asio::detached);
    std::unique_lock lock(s.mutex);
    if (!s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.sends >= want; })) {
      state.SkipWithError("input never arrived");
      break;
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    micros.push_back(elapsed * 1e6);
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_PhoneInputToInjection)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The floor of the path above: the injection alone, on the same simulated PC.
void BM_InjectionAlone(benchmark::State& state) {
  input::sim::SimInputSystem system;
  input::Injector injector(system);
  for (auto _ : state) {
    injector.inject_input(input::RelativeMove{1, 0});
    if (system.send_calls.size() > 4096) system.clear();
  }
}
BENCHMARK(BM_InjectionAlone)->Unit(benchmark::kMicrosecond);

class FakeClipboard final : public ClipboardBackend {
 public:
  std::optional<std::u16string> units;
  bool open() override { return true; }
  void close() override {}
  std::optional<std::u16string> get_text_units() override { return units; }
  bool set_text(const std::u16string& text) override {
    units = text;
    return true;
  }
};

// 64,000 characters from the phone onto the clipboard and back out to the outbox as one record.
void BM_Clipboard64kRoundTrip(benchmark::State& state) {
  FakeClipboard clip;
  ClipboardContext context{true, true, &clip, [](std::chrono::milliseconds) {}};
  link::PhoneInputEvent in;
  in.input = link::input::ClipboardText{false, std::string(64'000, 'q')};
  link::PhoneInputEvent ask;
  ask.input = link::input::ClipboardRequest{};
  for (auto _ : state) {
    clipboard_exchange(in, context);
    clipboard_exchange(ask, context);
    auto record = pop_phone_outbox();
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_Clipboard64kRoundTrip)->Unit(benchmark::kMicrosecond);

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Context switches of every thread of the process so far: each is one wake-up of a sleeping thread
// (or a preemption).
std::uint64_t process_wakeups() {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// A linked session with nothing to do for 5 s: the process's CPU over that time, in % of one core,
// and how often its threads woke up.
void BM_IdleLinkedSession(benchmark::State& state) {
  LinkedSession s;
  if (!s.linked()) {
    state.SkipWithError("no link");
    return;
  }
  double percent = 0;
  double wakeups = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const std::uint64_t woke0 = process_wakeups();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    percent = (process_cpu_seconds() - cpu0) / 5.0 * 100.0;
    wakeups = static_cast<double>(process_wakeups() - woke0) / 5.0;
  }
  state.counters["cpu_percent"] = percent;
  state.counters["wakeups_per_s"] = wakeups;
}
BENCHMARK(BM_IdleLinkedSession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
