// The app log's cost per line and per folded repeat, and config.ini's parse and write, which every
// settings reader pays on each use.
#include <benchmark/benchmark.h>

#include <memory>

#include "qbtest/temp_dir.hpp"
#include "zq/core/config.hpp"
#include "zq/core/log.hpp"
#include "zq/core/ui_settings.hpp"

namespace {

using quorblend::zq::AppLog;

// Measures the app log and the user settings code with Google Benchmark: setup runs before each
// timed loop, so only the loop's calls are counted. The log cases share these options, which send
// output to a sink that drops it and keep a reference to the temporary folder. That folder must
// therefore outlive the log built from them. The settings cases start from a default
// configuration.
AppLog::Options quiet_options(const qbtest::TempDir& dir) {
  return AppLog::Options{
      .folder = [&dir]() -> std::optional<std::filesystem::path> { return dir.path(); },
      .utc_now = {},
      .out = [](std::string_view) {},
  };
}

void BM_LogFoldedRepeat(benchmark::State& state) {
  qbtest::TempDir dir;
  AppLog log(quiet_options(dir));
  // The same text on every pass makes each line after the first a repeat.
  for (auto _ : state) log.log("host de streaming: sin cliente todavía");
}
BENCHMARK(BM_LogFoldedRepeat);

void BM_LogNewLine(benchmark::State& state) {
  qbtest::TempDir dir;
  AppLog log(quiet_options(dir));
  bool flip = false;
  for (auto _ : state) {
    // Alternating two texts keeps any line from equalling the one before it.
    log.log(flip ? "puente: conectado al móvil en 192.168.1.30:7575" : "puente: esperando al móvil");
    flip = !flip;
  }
}
BENCHMARK(BM_LogNewLine);

void BM_LogNewLineContended(benchmark::State& state) {
  // One log shared by every benchmark thread; thread 0 makes it before the timed loop and drops it after.
  static std::unique_ptr<qbtest::TempDir> dir;
  // Static because the function runs once per thread; the others may touch it only inside the
  // loop, whose start and end synchronise all threads.
  static std::unique_ptr<AppLog> log;
  if (state.thread_index() == 0) {
    dir = std::make_unique<qbtest::TempDir>();
    log = std::make_unique<AppLog>(quiet_options(*dir));
  }
  const std::string text = "hilo " + std::to_string(state.thread_index()) + ": ";
  std::uint64_t n = 0;
  // Prefix and counter keep lines distinct across threads: thread 3 logs "hilo 3: 0", then "hilo
  // 3: 1".
  for (auto _ : state) log->log(text + std::to_string(n++));
  if (state.thread_index() == 0) {
    // The log goes first, since its folder callback refers to the directory.
    log.reset();
    dir.reset();
  }
}
// Wall time includes waits for other threads, which CPU time would miss.
BENCHMARK(BM_LogNewLineContended)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_ParseUserConfig(benchmark::State& state) {
  const std::string text = quorblend::zq::format_user_config(quorblend::zq::UserConfig{});
  for (auto _ : state) benchmark::DoNotOptimize(quorblend::zq::parse_user_config(text));
}
BENCHMARK(BM_ParseUserConfig);

void BM_LoadAndWriteUserConfig(benchmark::State& state) {
  qbtest::TempDir dir;
  const auto path = dir / "config.ini";
  (void)quorblend::zq::write_user_config_to(path, quorblend::zq::UserConfig{});
  for (auto _ : state) {
    auto config = quorblend::zq::load_user_config_from(path);
    // Makes the configuration written differ from the one just loaded.
    config.host_max_mbps += 1;
    benchmark::DoNotOptimize(quorblend::zq::write_user_config_to(path, config));
  }
}
BENCHMARK(BM_LoadAndWriteUserConfig);

void BM_SettingsJson(benchmark::State& state) {
  const quorblend::zq::UserConfig config;
  for (auto _ : state) benchmark::DoNotOptimize(quorblend::zq::settings_json(config));
}
BENCHMARK(BM_SettingsJson);

}  // namespace

BENCHMARK_MAIN();
