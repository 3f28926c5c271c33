/*
 * Feeds the gate GPU load samples, one pair of percentages at a time, and checks the change each
 * one reports. The first test runs tables of samples, each through a new gate; the second checks
 * what the encoder is granted before opening, while open and after the gate has given up, and then
 * the log lines. Order matters throughout, because the gate counts samples in a row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream_host/media/gpu_load_gate.hpp"

namespace quorblend::host {
namespace {

struct Step {
  double others;
  double own;
  GateChange change;
};

// Uses 15.0 because it is the highest load that still counts as free; the 15.1 below doesn't.
std::vector<Step> free_for(int n) { return std::vector<Step>(static_cast<std::size_t>(n), Step{15.0, 0, GateChange::None}); }

TEST(GpuLoadGate, streaks_open_close_and_give_up) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  auto opening = free_for(9);
  opening.push_back({15.0, 0, GateChange::Opened});

  // Puts the opening streak in front, so each case states only what happens once the gate is open.
  auto then = [&](std::vector<Step> more) {
    auto s = opening;
    s.insert(s.end(), more.begin(), more.end());
    return s;
  };
  auto broken = free_for(9);
  broken.push_back({15.1, 0, GateChange::None});  // between the marks: both streaks start again
  for (const Step& s : free_for(9)) broken.push_back(s);
  // Nine free samples after the reset plus this one make ten, so it opens here, on the 20th sample
  // overall.
  broken.push_back({0, 0, GateChange::Opened});

  const Case cases[] = {
      {"ten free samples open it", opening},
      {"a sample in between resets the streak", broken},
      {"two busy samples close it", then({{35.0, 0, GateChange::None}, {35.0, 0, GateChange::Closed}})},
      {"a free sample between busy ones keeps it open",
       then({{50, 0, GateChange::None}, {10, 0, GateChange::None}, {50, 0, GateChange::None}, {90, 0, GateChange::Closed}})},
      {"two costly samples end it for the run", then({{0, 10.1, GateChange::None}, {0, 11, GateChange::OffForRun}})},
      {"10 % exactly is not costly", then({{0, 10.0, GateChange::None}, {0, 10.0, GateChange::None}})},
      {"the cost wins over a busy GPU", then({{40, 20, GateChange::None}, {40, 20, GateChange::OffForRun}})},
  };
  for (const Case& c : cases) {
    // Streaks live in the gate, so each case needs its own.
    GpuLoadGate gate = gpu_load_gate_for(EncoderTuning{0, 3, 2, 0, 0});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Asked before each sample, so a gate that gave up too early fails here.
      ASSERT_TRUE(gate.evaluates()) << c.what << " step " << i;
      EXPECT_EQ(gate.evaluate(c.steps[i].others, c.steps[i].own), c.steps[i].change) << c.what << " step " << i;
    }
  }
}

TEST(GpuLoadGate, what_the_encoder_gets) {
  GpuLoadGate gate = gpu_load_gate_for(EncoderTuning{0, 2, 0, 0, 0});
  // Two passes asked for become 1, three become 2 below, and one alone leaves nothing to gate.
  EXPECT_EQ(gate.requested_passes, 1);
  EXPECT_EQ(gate.requested_aq, 0u);
  // The request is remembered, but the encoder gets 0 until the gate opens.
  EXPECT_EQ(gate.passes(), 0);
  for (int i = 0; i < 10; ++i) gate.evaluate(0, 0);
  EXPECT_EQ(gate.passes(), 1);
  EXPECT_EQ(gate.aq_threshold(), 0u);
  // Two samples above the 10 % limit turn it off for good.
  gate.evaluate(0, 50);
  gate.evaluate(0, 50);
  EXPECT_FALSE(gate.evaluates());
  EXPECT_EQ(gate.passes(), 0);

  EXPECT_EQ(gpu_load_gate_for(EncoderTuning{0, 3, 2, 0, 0}).requested_passes, 2);
  EXPECT_EQ(gpu_load_gate_for(EncoderTuning{0, 3, 2, 0, 0}).requested_aq, 0xFFFFFFFFu);
  EXPECT_FALSE(gpu_load_gate_for(EncoderTuning{0, 1, 1, 0, 0}).evaluates()) << "nothing costly asked for";

  // Figures are rounded to whole numbers: 4.6 shows as 5, 12.4 as 12.
  EXPECT_EQ(gpu_load_gate_line(GateChange::Opened, 4.6, 0),
            "codificador: la GPU está libre (el resto usa el 3D al 5 %): dos pasadas y zonas planas para afinar la imagen");
  EXPECT_EQ(gpu_load_gate_line(GateChange::OffForRun, 0, 12.4),
            "codificador: dos pasadas y zonas planas apagadas para el resto de la sesión: le costaban a Quorblend el 12 % "
            "del motor 3D de la gráfica (tope 10 %)");
}

}  // namespace
}  // namespace quorblend::host
