// The Windows audio back end against a real audio stack: under Wine, a private PulseAudio null sink
// (tests/null-sink-run.sh). Endpoint listing, a loopback capture that hears a tone this test plays
// through a WASAPI render client, the render paths, and the default switch where the policy object may
// not exist.
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "goertzel.hpp"
#include "stream_audio/endpoints.hpp"
#include "stream_audio/loopback.hpp"
#include "stream_audio/render.hpp"
#include "stream_audio/stage.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::audio {
namespace {

using namespace std::chrono_literals;

// A failed listing is recorded as a test failure and returned as an empty list. The caller's
// SKIP_WITHOUT_OUTPUT then ends the test early, and the recorded failure still counts, so an error
// never passes as a PC without outputs.
std::vector<AudioEndpoint> outputs_or_skip() {
  auto list = list_audio_endpoints(Direction::Render);
  if (!list) {
    ADD_FAILURE() << to_text(list.error());
    return {};
  }
  return *list;
}

// Wine's version when the test runs under Wine, else none.
std::optional<std::string> wine_version() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return std::nullopt;
  // Wine's ntdll exports this function and Windows' own does not, so a null address is read as not
  // running under Wine.
  auto get = reinterpret_cast<const char* (*)()>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (!get) return std::nullopt;
  return std::string(get());
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the test body running with an empty list.
#define SKIP_WITHOUT_OUTPUT(list)                                                                        \
  if ((list).empty()) {                                                                                  \
    const char* sink = std::getenv("QB_NULL_SINK");                                                      \
    GTEST_SKIP() << "no audio output on this PC (PulseAudio null sink: " << (sink ? sink : "not started") \
                 << ")";                                                                                 \
  }

TEST(Wasapi, lists_outputs_with_names_channels_and_one_default) {
  const auto outputs = outputs_or_skip();
  SKIP_WITHOUT_OUTPUT(outputs);
  int defaults = 0;
  for (const auto& e : outputs) {
    std::printf("salida: %s · «%s» · %u canales%s\n", e.id.c_str(), e.name.c_str(), e.channels,
                e.is_default ? " · por omisión" : "");
    EXPECT_FALSE(e.id.empty());
    EXPECT_FALSE(e.name.empty());
    EXPECT_GT(e.channels, 0u);
    // The flag adds 0 or 1, so the sum catches both a missing default and a second one.
    defaults += e.is_default;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(list_render_devices_for_ui().size(), outputs.size());
  for (const auto& e : outputs) {
    if (e.is_default) {
      // An empty id stands for the default output, so it must give the same channel count as the
      // listed default.
      EXPECT_EQ(query_endpoint_channel_count(""), e.channels);
    }
  }
  // An unknown id is answered with 0 channels, not with an error.
  EXPECT_EQ(query_endpoint_channel_count("{no-such-endpoint}"), 0u);
  // Only the call's success is checked: a PC without any recording device still passes.
  EXPECT_TRUE(list_audio_endpoints(Direction::Capture));
}

TEST(Wasapi, loopback_hears_a_tone_played_through_a_render_client) {
  const auto outputs = outputs_or_skip();
  SKIP_WITHOUT_OUTPUT(outputs);
  auto capture = open_loopback_capture(std::nullopt, 2);
  // Only this one error code, and only under Wine, leads to a skip. The same code on Windows, or
  // any other error, reaches the assertion below and fails the test.
  if (!capture && capture.error() == AudioError{AudioErrorKind::System, static_cast<std::int32_t>(0x88890003u)}) {
    if (const auto wine = wine_version()) {
      GTEST_SKIP() << "Wine " << *wine << ": its PulseAudio driver refuses loopback streams "
                   << "(AUDCLNT_E_WRONG_ENDPOINT_TYPE); the loopback capture only runs on Windows";
    }
  }
  ASSERT_TRUE(capture) << to_text(capture.error());
  auto render = open_mono_render_stream("");
  ASSERT_TRUE(render) << to_text(render.error());
  std::atomic<bool> done{false};
  std::thread player([&] {
    // 480 mono samples are 10 ms at 48 kHz.
    std::vector<std::int16_t> chunk(480);
    std::uint64_t n = 0;
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
      // n runs on across chunks, so the sine has no phase jump at their borders; one period of 1
      // kHz is 48 samples.
      for (auto& s : chunk) s = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(n++) / 48000.0));
      std::size_t written = 0;
      // A write that takes nothing, or fails, is tried again after 2 ms with the same chunk. The
      // deadline is checked here too, so a stream that never accepts data cannot hang the player.
      while (written == 0 && std::chrono::steady_clock::now() < end) {
        written = write_render_frames(*render, chunk).value_or(0);
        if (written == 0) std::this_thread::sleep_for(2ms);
      }
      // Steps back over the samples that were not taken: if 300 of 480 were written, n drops by
      // 180 and the next chunk starts at the first unplayed sample. Without this the tone would
      // jump and spread into other frequencies.
      if (written < chunk.size()) n -= chunk.size() - written;
    }
    done = true;
  });
  std::vector<std::int16_t> heard;
  while (!done) {
    std::this_thread::sleep_for(5ms);
    const auto r = drain_loopback_capture(*capture, heard);
    ASSERT_TRUE(r) << std::hex << r.error();
  }
  player.join();
  std::printf("capturado: %zu tramas · %llu paquetes en silencio · ganancia ×%.2f\n", heard.size() / 2,
              static_cast<unsigned long long>(capture->silent_packets()), capture->gain());
  ASSERT_GT(heard.size(), 2u * 24000);
  // The last second: the tone on both channels (a mono stream is spread to both), nothing at 3 kHz.
  const std::span<const std::int16_t> last(heard.data() + heard.size() - 2 * 48000, 2 * 48000);
  const double tone = qbtest::tone_amplitude(last, 2, 0, 1000, 32767.0);
  std::printf("1 kHz: %.3f · 3 kHz: %.3f\n", tone, qbtest::tone_amplitude(last, 2, 0, 3000, 32767.0));
  EXPECT_GT(tone, 0.05);
  // The limit is relative to the tone, so it holds whatever the playback volume: a tone of 0.30
  // allows less than 0.03 at 3 kHz.
  EXPECT_LT(qbtest::tone_amplitude(last, 2, 0, 3000, 32767.0), tone / 10);
}

TEST(Wasapi, render_paths_play_to_their_end) {
  const auto outputs = outputs_or_skip();
  SKIP_WITHOUT_OUTPUT(outputs);
  const auto started = std::chrono::steady_clock::now();
  play_test_tone(ToneRequest{"", 0, 300});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);  // the burst is played in real time, not dropped
  auto shared = std::make_shared<StageShared>();
  std::thread stage([&] { speaker_test_output(StageRequest{std::nullopt, std::nullopt, 48000.0f, shared, true, false}); });
  std::uint32_t meter = 0;
  // The nonzero reading is kept in `meter`, because the stage goes on running and may change the
  // shared value before it is checked.
  qbtest::wait_until([&] {
    meter = shared->meters[0];
    return meter != 0;
  });
  // The stage plays until told to stop, so the flag has to be set before the join, and `ended` is
  // read only once the thread has finished.
  shared->stop = true;
  stage.join();
  EXPECT_TRUE(shared->ended);
  EXPECT_GT(meter, 0u);
  auto mono = open_mono_render_stream("");
  ASSERT_TRUE(mono) << to_text(mono.error());
  EXPECT_GT(mono->buffer_frames(), 0u);
  std::vector<std::int16_t> lots(48000, 1000);
  const auto first = write_render_frames(*mono, lots);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0u);
  // One write takes no more than the stream's buffer holds, so callers must use the returned count
  // and offer the rest again, as the tone player above does.
  EXPECT_LE(*first, mono->buffer_frames());
}

TEST(Wasapi, default_switch_reports_the_policy_objects_failure_and_switches_nothing) {
  const auto outputs = outputs_or_skip();
  SKIP_WITHOUT_OUTPUT(outputs);
  std::string before;
  for (const auto& e : outputs) {
    if (e.is_default) before = e.id;
  }
  // With a single output the target is already the default, and the checks below still hold.
  const auto target = outputs.back().id;
  const auto r = set_default_audio_endpoint(target);
  std::string after;
  // The outputs are listed again so that the result is judged by the system's actual default, not
  // by the call's own answer.
  const auto now = list_audio_endpoints(Direction::Render);
  ASSERT_TRUE(now);
  for (const auto& e : *now) {
    if (e.is_default) after = e.id;
  }
  if (r) {
    std::printf("cambio de salida por omisión: hecho\n");
    EXPECT_EQ(after, target);
    // The default output is a system-wide setting that outlasts the test, so the earlier one is
    // put back.
    ASSERT_TRUE(set_default_audio_endpoint(before));
  } else {
    std::printf("cambio de salida por omisión: %s\n", to_text(r.error()).c_str());
    EXPECT_EQ(r.error().kind, AudioErrorKind::System);
    EXPECT_TRUE(to_text(r.error()).starts_with("audio.error.system (0x"));
    // A failed switch must leave the earlier default in place.
    EXPECT_EQ(after, before);
    // Where the default cannot be switched, setting a device format is expected to fail as well.
    EXPECT_FALSE(set_endpoint_device_format(target, 6, 16));
  }
}

}  // namespace
}  // namespace quorblend::audio
