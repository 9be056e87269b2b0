// The curve fitters and the pieces of the pair fit, on small arrays.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "camera_look/fitters.hpp"
#include "camera_look/pair_fit.hpp"

namespace lx_image::camera_look {
namespace {

using fit::Levels;
using fit::Steps;

Levels levels(double (*f)(int)) {
  Levels l{};
  for (int i = 0; i < 256; ++i) l[i] = f(i);
  return l;
}

Levels ones() {
  Levels l{};
  l.fill(1.0);
  return l;
}

// Number of times the steps change direction, ignoring flat steps.
int turns(const Levels& curve) {
  int turns = 0, last = 0;
  for (int i = 0; i < 255; ++i) {
    const double s = curve[i + 1] - curve[i];
    const int dir = s > 1e-12 ? 1 : (s < -1e-12 ? -1 : 0);
    if (dir != 0 && last != 0 && dir != last) ++turns;
    if (dir != 0) last = dir;
  }
  return turns;
}

void expect_steps_within(const Levels& c, double lo, double hi) {
  for (int i = 0; i < 255; ++i) {
    ASSERT_GE(c[i + 1] - c[i], lo - 1e-9) << i;
    ASSERT_LE(c[i + 1] - c[i], hi + 1e-9) << i;
  }
}

TEST(Pava, PoolsAdjacentViolators) {
  struct Case {
    std::vector<double> values, weights, want;
  };
  const Case cases[] = {
      {{3, 1, 2}, {1, 1, 1}, {2, 2, 2}},
      {{1, 1, 0}, {1, 1, 1}, {2.0 / 3, 2.0 / 3, 2.0 / 3}},
      {{1, 2, 2, 3}, {1, 1, 1, 1}, {1, 2, 2, 3}},
      {{4, 0}, {1, 3}, {1, 1}},        // weighted mean (4 + 0) / 4
      {{5, 1, 9}, {1, 1}, {3, 3}},     // only as many as both lists hold
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto got = fit::pava(c.values, c.weights);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12) << i;
  }
}

TEST(BandFit, StepsLieInTheBandAndAFittingTargetComesBack) {
  // A target already within the band is its own answer.
  const Levels gentle = levels([](int i) { return 3.0 + i * 0.9 + 5.0 * std::sin(i / 40.0); });
  const Levels same = fit::band_fit(gentle, ones(), 0.4, 3.0);
  for (int i = 0; i < 256; ++i) EXPECT_NEAR(same[i], gentle[i], 1e-3) << i;
  // A target that falls and jumps is bent into the band and keeps its
  // weighted mean.
  const Levels wild = levels([](int i) { return i < 100 ? 200.0 - i : (i < 110 ? 40.0 * (i - 100) : 255.0); });
  Levels w = ones();
  for (int i = 0; i < 256; i += 3) w[i] = 4.0;
  for (auto [lo, hi] : {std::pair{0.4, 3.0}, {-0.25, 0.25}, {0.0, 1.0}}) {
    const Levels got = fit::band_fit(wild, w, lo, hi);
    expect_steps_within(got, lo, hi);
    double num = 0, den = 0;
    for (int i = 0; i < 256; ++i) num += w[i] * (wild[i] - got[i]), den += w[i];
    EXPECT_NEAR(num / den, 0.0, 1e-6);
  }
  // Levels that jump between 0 and 1000 every eight levels pull both
  // bounds at once and settle only after 617 rounds, at 380.44 for level 0.
  // The fit stops at its 300th round, where the first level stands at
  // 379.7792 (rounds 299 and 301 give 379.7716 and 379.7868); its steps are
  // still clamped into the band.
  const Levels square = levels([](int i) { return (i / 8) % 2 ? 1000.0 : 0.0; });
  const Levels capped = fit::band_fit(square, ones(), 0.4, 3.0);
  EXPECT_NEAR(capped[0], 379.7792081817526, 1e-6);
  EXPECT_NEAR(capped[255], 620.2207918182477, 1e-6);
  expect_steps_within(capped, 0.4, 3.0);
}

TEST(BendBounded, StepsStayInTheBandAndBendLittle) {
  Steps noisy{};
  for (int i = 0; i < 255; ++i) noisy[i] = 1.0 + 1.5 * std::sin(i * 0.7) + (i % 17 == 0 ? 4.0 : 0.0);
  const Steps got = fit::bend_bounded(noisy, 0.4, 3.0, 0.02);
  for (int i = 0; i < 255; ++i) {
    EXPECT_GE(got[i], 0.4 - 1e-9);
    EXPECT_LE(got[i], 3.0 + 1e-9);
    if (i > 0) {
      EXPECT_LE(std::fabs(got[i] - got[i - 1]), 0.02 + 1e-9) << i;
    }
  }
  // Steps already within both bounds come back.
  Steps flat{};
  flat.fill(1.0);
  const Steps same = fit::bend_bounded(flat, 0.4, 3.0, 0.02);
  for (int i = 0; i < 255; ++i) EXPECT_NEAR(same[i], 1.0, 1e-9);

  // A first step far outside the band, the rest at 1. At 50 the nearest
  // steps within both bounds do not reach the band's top: the steps after
  // the first would have to come down from it by the bend, which costs more
  // than it gains. The first is 2.39, where 50 - 2.39 equals what the 69
  // steps of the ramp after it stand above 1 in all (69 x 1.39 - 0.02 x 69
  // x 70 / 2), and each step after it is 0.02 lower, down to 1.
  Steps far = flat;
  far[0] = 50.0;
  const Steps bent = fit::bend_bounded(far, 0.4, 3.0, 0.02);
  for (int i = 0; i < 255; ++i) EXPECT_NEAR(bent[i], i < 70 ? 2.39 - 0.02 * i : 1.0, 1e-6) << i;
  // At 1000 the nearest steps start at the band's top, 3, and come down by
  // the bend to 1 at step 100; the projections close in on that slowly and
  // stop at their 500th round, the first step at 2.9950333 (rounds 499 and
  // 501 give 2.9949831 and 2.9950830). Band and bend still hold exactly.
  far[0] = 1000.0;
  const Steps capped = fit::bend_bounded(far, 0.4, 3.0, 0.02);
  EXPECT_NEAR(capped[0], 2.9950333027797895, 1e-9);
  for (int i = 0; i < 255; ++i) {
    ASSERT_GE(capped[i], 0.4) << i;
    ASSERT_LE(capped[i], 3.0) << i;
    if (i > 0) {
      ASSERT_LE(std::fabs(capped[i] - capped[i - 1]), 0.02 + 1e-15) << i;
    }
  }
  EXPECT_NEAR(capped[101], 1.0, 1e-9);
}

TEST(Whittaker, KeepsStraightLinesAndSmoothsSpikes) {
  const Levels line = levels([](int i) { return 7.0 + 0.8 * i; });
  const Levels got = fit::whittaker(line, ones());
  for (int i = 0; i < 256; ++i) EXPECT_NEAR(got[i], line[i], 1e-6) << i;
  Levels spike = line;
  spike[128] += 50.0;
  const Levels smooth = fit::whittaker(spike, ones());
  EXPECT_LT(smooth[128] - line[128], 5.0);
  EXPECT_GT(smooth[128] - line[128], 0.0);
  // Without two weighted levels nothing pins the line down: the values stay.
  Levels one_weight{};
  one_weight[40] = 1.0;
  EXPECT_EQ(fit::whittaker(spike, Levels{}), spike);
  EXPECT_EQ(fit::whittaker(spike, one_weight), spike);
}

TEST(PrefixRisingError, LeastErrorOfEachRisingPrefix) {
  const std::vector<double> y{3, 1, 2, 5, 4};
  const std::vector<double> w{1, 1, 1, 1, 2};
  const auto e = fit::prefix_rising_error(y, w, 5);
  // [3] 0; [3,1] -> 2,2: 2; [3,1,2] -> 2,2,2: 2; [.., 5]: 2; [.., 5, 4 (w 2)]
  // -> 13/3, 13/3: 2 + (2/3)^2 + 2 (1/3)^2 = 2.667.
  const std::vector<double> want{0, 0, 2, 2, 2, 2.0 + 4.0 / 9 + 2.0 / 9};
  ASSERT_EQ(e.size(), want.size());
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(e[i], want[i], 1e-12) << i;
}

TEST(EaseSteps, MeansOfFifteenWithTheEndsRepeated) {
  Steps s{};
  s.fill(2.0);
  EXPECT_EQ(fit::ease_steps(s), s);
  Steps spike{};
  spike[100] = 15.0;
  const Steps e = fit::ease_steps(spike);
  for (int i = 0; i < 255; ++i) EXPECT_NEAR(e[i], std::abs(i - 100) <= 7 ? 1.0 : 0.0, 1e-12) << i;
  Steps edge{};
  edge[0] = 15.0;
  EXPECT_NEAR(fit::ease_steps(edge)[0], 8.0, 1e-12);  // index 0 counted 8 times
}

// ---- pieces of the pair fit -------------------------------------------------

TEST(BinEdges, BinsCloseWhenTheyReachTheLeastMass) {
  std::array<std::uint64_t, 256> rows{};
  struct Case {
    std::vector<std::pair<int, std::uint64_t>> filled;
    std::uint64_t least;
    std::vector<int> want;
  };
  const Case cases[] = {
      {{{10, 30}, {20, 30}, {30, 30}}, 30, {0, 11, 21, 31}},          // nothing left over
      {{{10, 30}, {20, 30}, {30, 10}}, 30, {0, 11, 256}},             // the rest joins the last bin
      {{{10, 20}, {20, 20}, {30, 20}}, 30, {0, 256}},                 // the rest widens the one bin
      {{{10, 10}}, 30, {0}},                                          // a remainder but one edge
      {{}, 30, {0}},
      {{{255, 40}}, 30, {0, 256}},
  };
  for (const Case& c : cases) {
    rows.fill(0);
    for (auto [level, n] : c.filled) rows[level] = n;
    EXPECT_EQ(pair::bin_edges(rows, c.least), c.want);
  }
}

TEST(Confidence, FallsWithTheMiddleSpreadOfNearbyRows) {
  pair::Paired p;
  for (int c = 100; c < 160; ++c) p.joint[100 * 256 + c] = 1;  // row 100: 60 samples spread out
  p.rows[100] = 60;
  p.joint[200 * 256 + 180] = 500;  // row 200: all in one column
  p.rows[200] = 500;
  const Levels conf = pair::confidence(p);
  // Row 100: past 21 samples at column 121, past 39 at 139: spread 18, s = 3.
  EXPECT_NEAR(conf[100], 0.1, 1e-12);
  EXPECT_NEAR(conf[102], 0.1, 1e-12);
  EXPECT_EQ(conf[103], 1.0);
  EXPECT_EQ(conf[200], 1.0);
  EXPECT_EQ(conf[0], 1.0);
}

TEST(MedianOccupied, TheMedianOfTheRowsThatHoldSamples) {
  std::array<std::uint64_t, 256> rows{};
  EXPECT_EQ(pair::median_occupied(rows), 1.0);
  rows[3] = 9, rows[50] = 1, rows[70] = 5;
  EXPECT_EQ(pair::median_occupied(rows), 5.0);
  rows[90] = 6;
  EXPECT_EQ(pair::median_occupied(rows), 5.5);
}

TEST(BinPoints, ABinOfOneCameraLevelGivesThatLevel) {
  pair::Paired p;
  for (int r = 40; r < 60; ++r) {
    p.joint[r * 256 + 77] = static_cast<std::uint32_t>(r);
    p.rows[r] = static_cast<std::uint64_t>(r);
  }
  const std::vector<int> edges{40, 60};
  const Points pts = pair::bin_points(p, edges, std::array<float, 256>{});
  ASSERT_EQ(pts.xs.size(), 1u);
  EXPECT_FLOAT_EQ(pts.ys[0], 77.0f);
  double num = 0, den = 0;
  for (int r = 40; r < 60; ++r) num += double(r) * r, den += r;
  EXPECT_FLOAT_EQ(pts.xs[0], static_cast<float>(num / den));
  // Against a reference curve the point is the median departure from it.
  std::array<float, 256> ref{};
  ref.fill(70.4f);
  EXPECT_FLOAT_EQ(pair::bin_points(p, edges, ref).ys[0], 7.0f);
}

TEST(ShavedDepartures, WithinAQuarterLevelPerLevelAndOneTurn) {
  const Levels bump = levels([](int i) { return 6.0 * std::exp(-((i - 120.0) * (i - 120.0)) / 2000.0); });
  Levels wavy = bump;
  for (int i = 0; i < 256; ++i) wavy[i] += 1.5 * std::sin(i / 9.0);
  for (const Levels& y : {bump, wavy}) {
    const Levels d = pair::shaped_departure(y, ones());
    expect_steps_within(d, -0.25, 0.25);
    EXPECT_LE(turns(d), 1);
  }
  const Levels d = pair::shaped_departure(bump, ones());
  EXPECT_NEAR(d[120], bump[120], 1.5);
  // Pinned: the same shape rules, ending exactly at the pin.
  for (const double pin : {-3.0, 0.0, 2.5}) {
    const Levels p = pair::pinned_departure(pin, wavy, ones());
    expect_steps_within(p, -0.25, 0.25);
    EXPECT_LE(turns(p), 1);
    EXPECT_NEAR(p[255], pin, 1e-9);
  }
}

TEST(Shave, PeaksStandAtMostOneStepAboveTheirNeighbours) {
  auto lattice = [](std::initializer_list<std::pair<int, std::int32_t>> set) {
    std::vector<std::int32_t> v(kGridCells, 0);
    for (auto [i, x] : set) v[i] = x;
    return v;
  };
  const int mid = grid::cell_index(16, 16, 16);
  const int next = grid::cell_index(16, 16, 17);
  struct Case {
    std::vector<std::int32_t> in;
    std::int32_t step;
    std::vector<std::pair<int, std::int32_t>> want;  // cells that are not 0
  };
  const Case cases[] = {
      {lattice({{mid, 40}}), 8, {{mid, 8}}},
      {lattice({{mid, -40}}), 8, {{mid, -8}}},
      {lattice({{mid, 3}}), 4, {{mid, 3}}},
      // A peak beside a trough: each counts the other as -+ step / 2.
      {lattice({{mid, 40}, {next, -40}}), 8, {{mid, 4}, {next, -4}}},
      // A plateau keeps its top; its edge steps down by the step.
      {lattice({{mid, 9}, {next, 9}}), 8, {{mid, 8}, {next, 8}}},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> v = c.in;
    pair::shave(v, c.step);
    std::vector<std::int32_t> want(kGridCells, 0);
    for (auto [i, x] : c.want) want[i] = x;
    EXPECT_EQ(v, want);
  }
}

}  // namespace
}  // namespace lx_image::camera_look
