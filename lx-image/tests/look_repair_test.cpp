// Safe nodes, repair and regrowth of colour grids, on constructed grids.
#include "camera_look/repair.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image::camera_look::grid {
namespace {

Rises identity_rises() { return node_rise(identity_curves()); }

// Rising curves but for red, which falls by about 2 levels between nodes 10
// and 11 (and so between the levels 80 and 88).
Curves falling_curves() {
  Curves c = identity_curves();
  for (int i = 80; i <= 88; ++i) c[0][i] = static_cast<std::uint8_t>(80 - (i - 80) / 4);
  for (int i = 89; i < 256; ++i) c[0][i] = static_cast<std::uint8_t>(std::max<int>(i - 8, c[0][i - 1]));
  return c;
}

Offsets uniform(Cell v) { return Offsets(kGridCells, v); }

// Smooth colour offsets with sharp spikes: unsafe in every way.
Offsets rough(std::uint32_t seed) {
  Offsets g(kGridCells);
  for (int i = 0; i < static_cast<int>(kGridCells); ++i) {
    const std::uint32_t h = lx_core::random::mix32(static_cast<std::uint32_t>(i) * 31 + seed);
    for (int c = 0; c < 3; ++c) {
      int v = static_cast<int>(std::lround(10 * std::sin(0.3 * (i % 33) + c + seed) + 6 * std::cos(0.2 * (i / 1089))));
      if ((h >> (8 * c)) % 23 == 0) v += static_cast<int>((h >> 24) % 81) - 40;
      g[i][c] = v;
    }
  }
  return g;
}

std::size_t moved_units(const Offsets& a, const Offsets& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (int c = 0; c < 3; ++c) n += static_cast<std::size_t>(std::abs(a[i][c] - b[i][c]));
  return n;
}

// Every offset of `after` between 0 and the same offset of `before`.
void expect_shrunk(const Offsets& after, const Offsets& before) {
  for (std::size_t i = 0; i < after.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      const std::int32_t b = before[i][c], a = after[i][c];
      ASSERT_TRUE(b >= 0 ? (a >= 0 && a <= b) : (a <= 0 && a >= b)) << i << " " << c << ": " << a << " from " << b;
    }
}

TEST(NodeRise, ClimbOfEachCurveBetweenNodes) {
  const Rises id = identity_rises();
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 32; ++k) EXPECT_DOUBLE_EQ(id[c][k], 7.96875) << c << " " << k;
  Curves flat = identity_curves();
  flat[2].fill(200);
  const Rises r = node_rise(flat);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(r[2][k], 0.0);
  // Between levels 0 and 7.97 a curve that jumps by 10 at level 4 climbs 10
  // plus its slope.
  Curves jump = identity_curves();
  for (int i = 4; i < 256; ++i) jump[1][i] = static_cast<std::uint8_t>(std::min(i + 10, 255));
  EXPECT_NEAR(node_rise(jump)[1][0], 7.96875 + 10, 1e-9);
}

TEST(StepTest, BoundsOfOneStepAndOfTwoChannelsApart) {
  struct Case {
    Cell upper;
    bool safe;
  };
  const Case cases[] = {
      {{12, 12, 12}, true},  {{13, 13, 13}, false}, {{-12, -12, -12}, true},
      {{8, 0, 0}, true},     {{9, 0, 0}, false},    {{4, -4, 0}, true},
      {{5, -4, 0}, false},   {{0, 6, -3}, false},   {{12, 4, 8}, true},
  };
  for (const Case& c : cases) {
    Offsets g = uniform({0, 0, 0});
    g[cell_index(10, 10, 11)] = c.upper;  // one node up the blue axis from (10, 10, 10)
    // Only the steps around that node decide.
    EXPECT_EQ(steps_safe(g), c.safe) << c.upper[0] << " " << c.upper[1] << " " << c.upper[2];
  }
}

TEST(SafeNodes, AnAllZeroGridIsSafeForRisingCurvesAndRepairLeavesIt) {
  Curves lifted = identity_curves();
  for (int i = 0; i < 256; ++i) lifted[1][i] = static_cast<std::uint8_t>(std::min(255, i * 3 / 2));
  for (const Curves& curves : {identity_curves(), lifted}) {
    Offsets g = uniform({0, 0, 0});
    EXPECT_TRUE(safe_nodes(g, node_rise(curves)));
    repair(g, node_rise(curves));
    EXPECT_EQ(g, uniform({0, 0, 0}));
  }
}

TEST(Repair, AStepOfThirteenIntoTheTopCornerShrinksToTwelve) {
  // The top corner raised alike in all channels: every edge into it rises,
  // so only its steps are at fault.
  for (const std::int32_t v : {12, 13, 20}) {
    Offsets g = uniform({0, 0, 0});
    g[kGridCells - 1] = {v, v, v};
    EXPECT_EQ(steps_safe(g), v <= 12) << v;
    repair(g, identity_rises());
    const std::int32_t want = std::min(v, 12);
    EXPECT_EQ(g[kGridCells - 1], (Cell{want, want, want})) << v;
    EXPECT_TRUE(safe_nodes(g, identity_rises()));
  }
}

TEST(Repair, BrightCellsStopAtTwentyFour) {
  // A uniform lift: 24 is within the bright bound, 25 is shrunk to 24 in the
  // bright corner alone. At 30 the bright corner cut to 24 sits 18 below the
  // cells leading into it, so the cubes at its edge fall and those cells
  // shrink too; nothing grows and the result is safe.
  for (const std::int32_t v : {24, 25, 30}) {
    Offsets g = uniform({v, v, v});
    EXPECT_EQ(steps_safe(g), v <= 24) << v;
    repair(g, identity_rises());
    bool outside_moved = false;
    for (int r = 0; r < 33; ++r)
      for (int gg = 0; gg < 33; ++gg)
        for (int b = 0; b < 33; ++b) {
          const bool bright = r >= 25 && gg >= 25 && b >= 25;
          const Cell got = g[cell_index(r, gg, b)];
          if (bright) {
            ASSERT_EQ(got, (Cell{std::min(v, 24), std::min(v, 24), std::min(v, 24)}))
                << v << " at " << r << "," << gg << "," << b;
          } else if (v <= 25) {
            ASSERT_EQ(got, (Cell{v, v, v})) << v << " at " << r << "," << gg << "," << b;
          } else {
            outside_moved |= got != Cell{v, v, v};
          }
        }
    expect_shrunk(g, uniform({v, v, v}));
    EXPECT_EQ(outside_moved, v > 25) << v;
    EXPECT_TRUE(safe_nodes(g, identity_rises())) << v;
  }
}

TEST(Repair, FallingCurvesAloneLeaveNothingToBlame) {
  const Rises rises = node_rise(falling_curves());
  Offsets g = uniform({0, 0, 0});
  EXPECT_FALSE(exposure_falls(exposure_sums(g), rises).empty());
  EXPECT_FALSE(safe_nodes(g, rises));
  repair(g, rises);
  EXPECT_EQ(g, uniform({0, 0, 0}));
}

TEST(Repair, MakesRoughGridsSafeByShrinkingOnly) {
  for (const std::uint32_t seed : {1u, 2u}) {
    const Offsets before = rough(seed);
    Offsets g = before;
    ASSERT_FALSE(safe_nodes(g, identity_rises()));
    repair(g, identity_rises());
    expect_shrunk(g, before);
    EXPECT_TRUE(safe_nodes(g, identity_rises())) << seed;
    EXPECT_GT(moved_units(g, uniform({0, 0, 0})), kGridCells) << "repaired, not wiped";
  }
  // Under falling curves what is left to fail is only what no offset
  // causes: the steps hold, and repairing again changes nothing.
  const Rises rises = node_rise(falling_curves());
  Offsets g = rough(3);
  const Offsets before = g;
  repair(g, rises);
  expect_shrunk(g, before);
  EXPECT_TRUE(steps_safe(g));
  const Offsets once = g;
  repair(g, rises);
  EXPECT_EQ(g, once);
}

TEST(Repair, SameResultOnOneAndSixteenThreads) {
  Offsets one = rough(4), many = one;
  parallel::with_threads(1, [&] { repair(one, identity_rises()); });
  parallel::with_threads(16, [&] { repair(many, identity_rises()); });
  EXPECT_EQ(one, many);
}

TEST(ExposureFalls, ACubeWithThreeFallingCornersGivesThreeRecordsInCornerOrder) {
  // Node (1, 1, 0) sits 30 below its neighbours: going up towards it along
  // red or green lowers the sum of all three channels faster than the
  // curves raise it.
  std::vector<std::int32_t> sums(kGridCells, 0);
  sums[cell_index(1, 1, 0)] = -30;
  std::vector<Fall> in_first;
  for (const Fall& f : exposure_falls(sums, identity_rises()))
    if (f.cube == std::array<std::uint8_t, 3>{0, 0, 0}) in_first.push_back(f);
  const std::vector<Fall> want = {{{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 1, 0}}};
  EXPECT_EQ(in_first, want);
  EXPECT_EQ(falling_corners(sums, identity_rises(), 0, 0, 0), 0b1110);
}

TEST(ColourFlag, MarksColourShiftsNotShiftsOfBrightness) {
  struct Case {
    Cell v;
    bool colour;
  };
  const Case cases[] = {
      {{0, 0, 0}, false},   {{3, 3, 3}, false},    {{-2, -5, -1}, false}, {{11, 2, 3}, true},
      {{10, 2, 3}, false},  {{-1, -1, -9}, true},  {{4, -1, 2}, true},    {{0, 5, 5}, true},
      {{0, 0, -1}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(colour_flag(c.v), c.colour) << c.v[0] << " " << c.v[1] << " " << c.v[2];
}

// The cells that are corners of the falling cubes.
std::vector<std::uint8_t> corners_of(const std::vector<FallingCube>& cubes) {
  std::vector<std::uint8_t> at(kGridCells, 0);
  for (const FallingCube& q : cubes)
    for (int k = 0; k < 8; ++k) at[cell_index(q.a + (k & 1), q.b + ((k >> 1) & 1), q.c + ((k >> 2) & 1))] = 1;
  return at;
}

TEST(Regrow, GivesBackOnlyFlaggedColourAndNeverPastTheStart) {
  // Under curves that fall somewhere, cubes fall that no offset can mend;
  // regrowth gives back flagged colour around them as elsewhere, but never
  // by moving a corner of a cube that then falls: every cube still falling
  // afterwards was left falling by the repair, its corners untouched.
  for (const bool falls : {false, true}) {
    const Rises rises = node_rise(falls ? falling_curves() : identity_curves());
    const Offsets before = rough(falls ? 3 : 5);
    Offsets repaired = before;
    repair(repaired, rises);
    std::vector<std::uint8_t> flags(kGridCells);
    for (std::size_t i = 0; i < kGridCells; ++i)
      flags[i] = (lx_core::random::mix32(static_cast<std::uint32_t>(i)) & 1) ? 1 : 0;
    Offsets g = repaired;
    regrow(g, before, flags, rises);
    EXPECT_GT(moved_units(g, repaired), 0u) << falls;
    for (std::size_t i = 0; i < kGridCells; ++i) {
      if (!flags[i]) {
        ASSERT_EQ(g[i], repaired[i]) << falls << " " << i;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const std::int32_t lo = std::min(repaired[i][c], before[i][c]), hi = std::max(repaired[i][c], before[i][c]);
        ASSERT_TRUE(g[i][c] >= lo && g[i][c] <= hi) << falls << " " << i << " " << c;
      }
    }
    EXPECT_TRUE(steps_safe(g)) << falls;
    const std::vector<FallingCube> left = exposure_cells(exposure_sums(repaired), rises);
    const std::vector<FallingCube> still = exposure_cells(exposure_sums(g), rises);
    EXPECT_EQ(left.empty(), !falls);
    for (const FallingCube& q : still)
      ASSERT_NE(std::find(left.begin(), left.end(), q), left.end()) << int(q.a) << "," << int(q.b) << "," << int(q.c);
    const std::vector<std::uint8_t> at = corners_of(still);
    std::size_t withheld = 0;  // flagged corners the repair had shrunk
    for (std::size_t i = 0; i < kGridCells; ++i) {
      if (!at[i]) continue;
      ASSERT_EQ(g[i], repaired[i]) << falls << " " << i;
      withheld += flags[i] && repaired[i] != before[i];
    }
    EXPECT_EQ(withheld > 0, falls) << "regrowth had colour to give back at the falling cubes";
    if (!falls) continue;
    // The same colour given back as if the curves rose would make many more
    // cubes fall under the curves there are.
    Offsets blind = repaired;
    regrow(blind, before, flags, identity_rises());
    EXPECT_GT(exposure_cells(exposure_sums(blind), rises).size(), still.size() + 100);
  }
}

TEST(Regrow, StopsAtItsBudget) {
  // Taking a uniform colour shift of (4, -4, 0) back from nothing is safe at
  // every step and needs 287,496 single moves: only the budget stops it.
  const Offsets before = uniform({4, -4, 0});
  Offsets g = uniform({0, 0, 0});
  const std::vector<std::uint8_t> flags(kGridCells, 1);
  regrow(g, before, flags, identity_rises());
  EXPECT_EQ(moved_units(g, uniform({0, 0, 0})), kRegrowBudget);
  // A budget's worth of moves short of everything.
  EXPECT_EQ(moved_units(g, before), kGridCells * 8 - kRegrowBudget);

  // Under falling curves some cubes fall whatever the grid nearby does.
  // Their corners stay pending and fail every trial, pass after pass, and
  // the budget counts those trials too: fewer moves are kept, and colour
  // that could be given back elsewhere is still short when it runs out.
  const Rises rises = node_rise(falling_curves());
  Offsets f = uniform({0, 0, 0});
  regrow(f, before, flags, rises);
  const std::vector<FallingCube> still = exposure_cells(exposure_sums(f), rises);
  ASSERT_FALSE(still.empty());
  const std::vector<std::uint8_t> stuck = corners_of(still);
  const std::size_t kept = moved_units(f, uniform({0, 0, 0}));
  EXPECT_LT(kept, kRegrowBudget);
  EXPECT_GT(kept, kRegrowBudget / 2);  // the stuck corners are few
  std::size_t short_elsewhere = 0;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    if (stuck[i]) {
      ASSERT_EQ(f[i], (Cell{0, 0, 0})) << i;
      continue;
    }
    short_elsewhere += f[i] != before[i];
  }
  EXPECT_GT(short_elsewhere, kGridCells / 2);
}

TEST(Regrow, SameResultOnOneAndSixteenThreads) {
  const Rises rises = identity_rises();
  const Offsets before = rough(6);
  Offsets repaired = before;
  repair(repaired, rises);
  const std::vector<std::uint8_t> flags(kGridCells, 1);
  Offsets one = repaired, many = repaired;
  parallel::with_threads(1, [&] { regrow(one, before, flags, rises); });
  parallel::with_threads(16, [&] { regrow(many, before, flags, rises); });
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace lx_image::camera_look::grid
