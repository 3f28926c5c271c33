#include <gtest/gtest.h>

#include <vector>

#include "stream_host/transport/rs.hpp"

namespace quorblend::host {

void PrintTo(const FecBlock& b, std::ostream* os) {
  *os << "{first " << b.first << " k " << b.k << " m " << b.m << " pct " << b.pct << "}";
}

namespace {

struct PlanCase {
  std::uint32_t n, p, r;
  bool fec_on;
  std::uint32_t announced;
  std::vector<FecBlock> blocks;  // first, k, m, pct
};

TEST(PlanFrameFec, golden_cases) {
  const std::vector<PlanCase> cases = {
      {10, 20, 2, true, 1, {{0, 10, 2, 20}}},
      {3, 20, 2, true, 1, {{0, 3, 3, 67}}},
      {1, 5, 2, true, 1, {{0, 1, 2, 200}}},
      {156, 60, 2, true, 1, {{0, 156, 96, 61}}},
      {157, 60, 2, true, 2, {{0, 79, 49, 61}, {79, 78, 48, 61}}},
      {800, 20, 2, true, 4, {{0, 200, 40, 20}, {200, 200, 40, 20}, {400, 200, 40, 20}, {600, 200, 40, 20}}},
      {1000, 20, 2, false, 4, {{0, 250, 0, 0}, {250, 250, 0, 0}, {500, 250, 0, 0}, {750, 250, 0, 0}}},
      // The packetiser example: 5 datagrams at 20 %, minimum 2.
      {5, 20, 2, true, 1, {{0, 5, 2, 40}}},
      // Five blocks without parity: the numbering cannot carry them (the packetiser refuses the frame).
      {1021, 20, 2, false, 5, {{0, 205, 0, 0}, {205, 205, 0, 0}, {410, 205, 0, 0}, {615, 205, 0, 0},
                               {820, 201, 0, 0}}},
      // The largest block at 5 %: 239 data datagrams and 15 parity (pct rounds 12 up to 6 %); one more needs two blocks.
      {239, 5, 2, true, 1, {{0, 239, 15, 6}}},
      {240, 5, 2, true, 2, {{0, 120, 6, 5}, {120, 120, 6, 5}}},
  };
  for (const PlanCase& c : cases) {
    const FecPlan plan = plan_frame_fec(c.n, c.p, c.r);
    EXPECT_EQ(plan.fec_on, c.fec_on) << c.n << "/" << c.p;
    EXPECT_EQ(plan.announced_blocks, c.announced) << c.n << "/" << c.p;
    EXPECT_EQ(plan.blocks, c.blocks) << c.n << "/" << c.p;
  }
}

TEST(PlanFrameFec, every_plan_covers_the_frame_and_fits_the_field) {
  for (std::uint32_t p : {5u, 20u, 33u, 60u}) {
    for (std::uint32_t r : {0u, 2u, 4u}) {
      for (std::uint32_t n = 1; n <= 1100; ++n) {
        const FecPlan plan = plan_frame_fec(n, p, r);
        std::uint32_t next = 0;
        for (const FecBlock& b : plan.blocks) {
          ASSERT_EQ(b.first, next);
          ASSERT_GE(b.k, 1u);
          ASSERT_LE(b.k + b.m, 255u);
          // What the client reads back from k and pct is what was sent.
          ASSERT_EQ(b.m, (b.pct * b.k + 99) / 100) << n << " " << p << " " << r;
          // The minimum holds unless the percentage saturates (one datagram with 3+ parity needs > 255 %).
          if (plan.fec_on && b.pct < 255) {
            ASSERT_GE(b.m, std::max(r, 1u)) << n << " " << p << " " << r;
          }
          next += b.k;
        }
        ASSERT_EQ(next, n);
        if (plan.fec_on) {
          ASSERT_LE(plan.announced_blocks, 4u);
        }
        ASSERT_EQ(plan.announced_blocks, plan.blocks.size());
      }
    }
  }
}

}  // namespace
}  // namespace quorblend::host
