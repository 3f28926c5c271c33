// The stream waiting on the GPU: when the real-time class is asked for and given up, and when and how far
// the preset drops.

#include <gtest/gtest.h>

#include "stream_host/media/gpu_wait.hpp"

namespace quorblend::host {
namespace {

constexpr double kPeriod60 = 1e6 / 60;

// One window of `frames` frames, `slow` of them taking `slow_us`, the rest 2 ms.
GpuWaitWatch::WindowEnd window(GpuWaitWatch& w, std::uint32_t frames, std::uint32_t slow, std::uint32_t slow_us,
                               std::uint32_t preset) {
  for (std::uint32_t i = 0; i < frames; ++i) (void)w.frame_encoded(i < slow ? slow_us : 2000, kPeriod60);
  return w.window_end(60, preset);
}

TEST(GpuWait, two_close_windows_raise_the_class_once) {
  GpuWaitWatch w(false);
  // 13 ms is above 75 % of 16.7 ms: slow for the raise.
  EXPECT_FALSE(window(w, 180, 1, 13000, 1).raise_reason);
  const auto second = window(w, 180, 1, 13000, 1);
  ASSERT_TRUE(second.raise_reason);
  EXPECT_EQ(*second.raise_reason,
            "el juego nos hace esperar en la gráfica: componer+codificar hasta 13.0 ms con 16.7 de intervalo");
  EXPECT_TRUE(w.realtime());
  EXPECT_FALSE(window(w, 180, 1, 13000, 1).raise_reason);
  EXPECT_FALSE(window(w, 180, 1, 13000, 1).raise_reason);
  // A quiet window between two slow ones starts the count again.
  GpuWaitWatch v(false);
  EXPECT_FALSE(window(v, 180, 1, 13000, 1).raise_reason);
  EXPECT_FALSE(window(v, 180, 0, 0, 1).raise_reason);
  EXPECT_FALSE(window(v, 180, 1, 13000, 1).raise_reason);
}

TEST(GpuWait, a_quarter_second_frame_or_a_stuck_encoder_gives_up_real_time_for_the_run) {
  GpuWaitWatch w(true);
  EXPECT_FALSE(w.frame_encoded(249999, kPeriod60));
  EXPECT_EQ(w.frame_encoded(300000, kPeriod60), std::optional<std::string>("un fotograma tardó 300 ms en «tiempo real»"));
  EXPECT_FALSE(w.realtime());
  EXPECT_FALSE(w.frame_encoded(300000, kPeriod60));  // once
  // Slow windows never raise it again in this run.
  (void)w.window_end(60, 1);
  EXPECT_FALSE(window(w, 180, 1, 13000, 1).raise_reason);
  EXPECT_FALSE(window(w, 180, 1, 13000, 1).raise_reason);

  GpuWaitWatch stuck(true);
  EXPECT_EQ(stuck.encoder_stuck(), std::optional<std::string>("el codificador se atascó en «tiempo real»"));
  stuck.encoder_reopened();
  EXPECT_FALSE(stuck.encoder_stuck());
  EXPECT_FALSE(window(stuck, 180, 1, 13000, 1).raise_reason);
  EXPECT_FALSE(window(stuck, 180, 1, 13000, 1).raise_reason);
  EXPECT_FALSE(GpuWaitWatch(false).encoder_stuck());
}

TEST(GpuWait, the_preset_drops_after_two_windows_with_enough_slow_frames) {
  struct Case {
    const char* name;
    std::uint32_t frames, slow;
    bool drops;
  };
  const Case cases[] = {
      {"9 of 180 slow: 5 %", 180, 9, true},
      {"8 of 180 slow: below 5 %", 180, 8, false},
      {"2 slow frames are never enough", 20, 2, false},
      {"3 of 60 slow", 60, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpuWaitWatch w(true);  // real time already: only the drop is decided
    EXPECT_FALSE(window(w, c.frames, c.slow, 14000, 7).drop_to);
    const auto second = window(w, c.frames, c.slow, 14000, 7);
    EXPECT_EQ(second.drop_to.has_value(), c.drops);
    EXPECT_EQ(second.frames, c.frames);
    EXPECT_EQ(second.slow_frames, c.slow);
  }
  // P7 → P4 → P2 → P1, and P1 stays.
  std::vector<std::uint32_t> steps;
  GpuWaitWatch w(true);
  std::uint32_t preset = 7;
  for (int i = 0; i < 10; ++i) {
    if (auto d = window(w, 180, 9, 14000, preset).drop_to) {
      steps.push_back(*d);
      preset = *d;
    }
  }
  EXPECT_EQ(steps, (std::vector<std::uint32_t>{4, 2, 1}));
  EXPECT_EQ(dropped_preset(6), 4u);
  EXPECT_EQ(dropped_preset(5), 2u);
  EXPECT_EQ(dropped_preset(3), 1u);
}

TEST(GpuWait, the_lines) {
  EXPECT_EQ(preset_drop_line(7, 9, 180, 1000.0 / 60, 14200, "baja a P4 para el resto de la sesión (un fotograma clave)"),
            "codificador: el preset P7 no cabe en el tiempo con esta imagen (9 de 180 fotogramas por encima de 12.5 ms, el "
            "peor 14.2): baja a P4 para el resto de la sesión (un fotograma clave)");
  EXPECT_EQ(gpu_priority_session_line(true, 0, "motivo"), "prioridad en la GPU: «tiempo real» (motivo)");
  EXPECT_EQ(gpu_priority_session_line(false, 0xC0000061u, "motivo"),
            "prioridad en la GPU: Windows no deja pasar a «alta» para el resto de la sesión (0xC0000061; motivo)");
}

}  // namespace
}  // namespace quorblend::host
