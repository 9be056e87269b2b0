#include "lx_image/camera_look.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "camera_look/box_passes.hpp"
#include "camera_look/eased.hpp"
#include "camera_look/pixels.hpp"
#include "camera_look/repair.hpp"
#include "camera_look/strips.hpp"
#include "lx_core/hash.hpp"
#include "lx_image/parallel.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image::camera_look {
namespace {

// A look like a fitted one: a gentle S-curve per channel (each a little
// different) and a smooth colour grid well within the step bounds.
LookLut sample_look(int seed = 0) {
  LookLut look;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) {
      const double v = i + (10.0 + 2.0 * c) * std::sin(i * 3.14159265 / 255.0) + seed;
      look.curves[c][i] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  ColourGrid g;
  g.cells.resize(kGridCells);
  for (int r = 0; r < 33; ++r)
    for (int gg = 0; gg < 33; ++gg)
      for (int b = 0; b < 33; ++b) {
        auto& cell = g.cells[grid::cell_index(r, gg, b)];
        cell[0] = static_cast<std::int16_t>(std::lround(8 * std::sin(r * 0.2 + seed)));
        cell[1] = static_cast<std::int16_t>(std::lround(-6 * std::cos(gg * 0.15)));
        cell[2] = static_cast<std::int16_t>(std::lround(5 * std::sin((r + b) * 0.1)));
      }
  look.grid = std::move(g);
  return look;
}

ColourGrid constant_grid(std::int16_t r, std::int16_t g, std::int16_t b) {
  ColourGrid grid;
  grid.cells.assign(kGridCells, {r, g, b});
  return grid;
}

// Every pixel of `f` within `tol` of `want` in each channel.
void expect_near_everywhere(const RgbImage& f, std::array<int, 3> want, int tol, const char* what) {
  int worst = 0;
  for (std::size_t i = 0; i < f.data.size(); ++i) worst = std::max(worst, std::abs(f.data[i] - want[i % 3]));
  EXPECT_LE(worst, tol) << what;
}

// ---- applying a look -------------------------------------------------------

TEST(ApplyInner, StrengthIsClampedAndZeroLeavesTheFrame) {
  const LookLut look = sample_look();
  const RgbImage src = test::scene(97, 61);
  RgbImage full = src;
  look.apply_inner(full, &*look.grid, 100.0f);
  ASSERT_NE(full, src);
  struct Case {
    float strength;
    bool unchanged;  // else: equal to 100
  };
  const Case cases[] = {{0.0f, true}, {-20.0f, true}, {std::numeric_limits<float>::quiet_NaN(), true},
                        {100.0f, false}, {150.0f, false}, {1e30f, false}};
  for (const Case& c : cases) {
    RgbImage f = src;
    look.apply_inner(f, &*look.grid, c.strength);
    EXPECT_EQ(f, c.unchanged ? src : full) << c.strength;
  }
}

TEST(ApplyInner, IdentityCurvesActOnlyThroughANonZeroGrid) {
  const RgbImage src = test::scene(64, 48);
  LookLut plain;
  const ColourGrid zero = constant_grid(0, 0, 0);
  for (const float s : {1.0f, 50.0f, 100.0f}) {
    RgbImage f = src;
    plain.apply_inner(f, nullptr, s);
    EXPECT_EQ(f, src) << s;
    plain.apply_inner(f, &zero, s);
    EXPECT_EQ(f, src) << s;
  }
  const ColourGrid up = constant_grid(10, 0, -10);
  RgbImage f = src;
  plain.apply_inner(f, &up, 100.0f);
  EXPECT_NE(f, src);
}

TEST(ApplyInner, TheGridActsInFullUpTo200AndNotAtWhite) {
  // A flat frame has no detail: the curve's dithered level plus the grid.
  LookLut plain;
  const ColourGrid up = constant_grid(10, -10, 5);
  struct Case {
    std::uint8_t level;
    float strength;
    std::array<int, 3> want;
  };
  const Case cases[] = {
      {100, 100.0f, {110, 90, 105}},
      {200, 100.0f, {210, 190, 205}},  // the smallest channel at 200: still in full
      {100, 50.0f, {105, 95, 103}},    // half the grid at half strength (102.5 dithered)
      {255, 100.0f, {255, 255, 255}},  // at white the grid has faded out
  };
  for (const Case& c : cases) {
    RgbImage f = test::constant(40, 30, {c.level, c.level, c.level});
    plain.apply_inner(f, &up, c.strength);
    expect_near_everywhere(f, c.want, 1, "flat frame");
  }
}

TEST(ApplyInner, CurvesAtAStrengthOnAFlatFrame) {
  LookLut look;
  for (int i = 0; i < 256; ++i) look.curves[0][i] = static_cast<std::uint8_t>(std::min(i + 40, 255));
  RgbImage f = test::constant(50, 20, {100, 100, 100});
  look.apply_inner(f, nullptr, 50.0f);
  expect_near_everywhere(f, {120, 100, 100}, 1, "red lifted by half of 40");
}

TEST(ApplyInner, TinyFramesStayValid) {
  const LookLut look = sample_look();
  for (auto [w, h] : {std::pair{1u, 1u}, {1u, 7u}, {5u, 1u}, {2u, 3u}}) {
    RgbImage f = test::ramp(w, h);
    look.apply_inner(f, &*look.grid, 100.0f);
    EXPECT_EQ(f.data.size(), std::size_t{w} * h * 3);
  }
  RgbImage none;
  look.apply_inner(none, &*look.grid, 100.0f);
  EXPECT_TRUE(none.empty());
}

TEST(ApplyInner, SteepCurvesDoNotLiftNoiseInFlatAreas) {
  // A contrast curve of slope 2 around the middle: on a flat grey frame with
  // grain of +-2 levels the grain must come out well below twice as large,
  // while on an edge the full contrast shows.
  LookLut look;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) look.curves[c][i] = static_cast<std::uint8_t>(std::clamp(2 * (i - 128) + 128, 0, 255));
  RgbImage f(256, 256);
  for (std::uint32_t y = 0; y < 256; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      const int grain = static_cast<int>(lx_core::random::mix32(y * 256 + x) % 5) - 2;
      const int base = x < 128 ? 120 : 136;
      for (int c = 0; c < 3; ++c) f.at(x, y)[c] = static_cast<std::uint8_t>(base + grain);
    }
  RgbImage out = f;
  look.apply_inner(out, nullptr, 100.0f);
  auto spread = [](const RgbImage& img, std::uint32_t x0, std::uint32_t x1) {
    double s = 0, s2 = 0, n = 0;
    for (std::uint32_t y = 8; y < 248; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) {
        const double v = img.at(x, y)[1];
        s += v, s2 += v * v, ++n;
      }
    return std::sqrt(s2 / n - (s / n) * (s / n));
  };
  EXPECT_LT(spread(out, 8, 100), 1.6 * spread(f, 8, 100));
  EXPECT_NEAR(out.at(200, 128)[1] - out.at(40, 128)[1], 32, 6);
}

TEST(ApplyWith, AGridOfAnotherSizeCountsAsAbsent) {
  LookLut look = sample_look();
  LookLut curves_only = look;
  curves_only.grid.reset();
  look.grid->cells.resize(kGridCells - 1);
  const RgbImage src = test::scene(80, 60);
  for (const float smooth : {0.0f, 50.0f}) {
    RgbImage a = src, b = src;
    look.apply_with(a, 100.0f, smooth);
    curves_only.apply_with(b, 100.0f, smooth);
    EXPECT_EQ(a, b) << smooth;
  }
  EXPECT_EQ(look.grid->residual_at(100, 100, 100), (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(look.grid->tone_eased(50.0f), *look.grid);
  grid::Offsets small = grid::widen(*look.grid);
  const grid::Offsets before = small;
  grid::repair(small, grid::node_rise(look.curves));
  EXPECT_EQ(small, before);
}

TEST(ApplyWith, SameBytesOnOneAndSixteenThreads) {
  const LookLut look = sample_look(3);
  const RgbImage src = test::scene(333, 217);
  RgbImage one = src, many = src;
  parallel::with_threads(1, [&] { look.apply_with(one, 80.0f, 40.0f); });
  parallel::with_threads(16, [&] { look.apply_with(many, 80.0f, 40.0f); });
  EXPECT_EQ(one, many);
  EXPECT_NE(one, src);
}

TEST(ApplyWith, GroupedRowsWriteThePlainStepsBytes) {
  // Rows are done eight pixels at a time on AVX2, sixteen on AVX-512 and
  // sixty-four (the tables read by byte permutes) where the processor
  // permutes bytes; the plain per-pixel step is the reference, byte for
  // byte, for each width, on frames whose widths leave every remainder, at
  // black and white (the tables' and the grid's ends), on steep, falling
  // and flat curves, and on grids large enough to push results past 0 and
  // 255.
  if (!pixels::grouped()) GTEST_SKIP() << "this processor has no AVX2: every row takes the plain step";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  LookLut steep;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i)
      steep.curves[c][i] = static_cast<std::uint8_t>(std::clamp(3 * (i - 128) + 128 + 9 * c, 0, 255));
  steep.grid = sample_look(5).grid;
  LookLut falling;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) falling.curves[c][i] = static_cast<std::uint8_t>(255 - i);
  LookLut strong;  // identity curves, a grid of large offsets
  strong.grid = sample_look(2).grid;
  for (auto& cell : strong.grid->cells)
    for (auto& v : cell) v = static_cast<std::int16_t>(v * 9);
  const LookLut looks[] = {sample_look(), sample_look(7), steep, falling, strong};
  const RgbImage frames[] = {test::scene(97, 61),         test::noise(23, 9, 4),
                             test::checker(41, 13, 3, {0, 0, 0}, {255, 255, 255}),
                             test::constant(16, 4, {0, 0, 0}), test::constant(17, 3, {255, 255, 255}),
                             test::ramp(8, 5),            test::ramp(7, 3),
                             test::patches(130, 35),      test::ramp(300, 2),
                             test::constant(64, 1, {0, 0, 0}), test::constant(80, 2, {255, 255, 255})};
  const float strengths[] = {100.0f, 37.5f, 5.0f};
  const float smooths[] = {0.0f, 50.0f, nan};
  int compared = 0;
  for (const simd::Width width : {simd::Width::avx2, simd::Width::avx512, simd::Width::avx512_vbmi}) {
  simd::force_widest(width);
  for (std::size_t l = 0; l < std::size(looks); ++l)
    for (std::size_t f = 0; f < std::size(frames); ++f)
      for (const float strength : strengths)
        for (const float smooth : smooths) {
          RgbImage fast = frames[f], plain = frames[f];
          looks[l].apply_with(fast, strength, smooth);
          const float m = std::round(smooth);
          const ColourGrid* grid = looks[l].grid ? &*looks[l].grid : nullptr;
          std::shared_ptr<const ColourGrid> eased_grid;
          if (grid != nullptr && m > 0.0f) grid = (eased_grid = eased::grid_for(looks[l], m)).get();
          pixels::apply(looks[l], plain, grid, strength, true);
          EXPECT_EQ(fast, plain) << "look " << l << ", frame " << f << ", strength " << strength << ", smoothing "
                                 << smooth << ", width " << static_cast<int>(width);
          compared += fast != frames[f];
        }
  }
  simd::force_baseline(false);
  EXPECT_GT(compared, 0);
}

// ---- the eased-grid cache --------------------------------------------------

TEST(EasedCache, SmoothingGatesAndRounding) {
  const LookLut look = sample_look(11);
  struct Case {
    float smooth;
    std::optional<float> key_amount;  // none: nothing cached
  };
  const Case cases[] = {{0.0f, std::nullopt}, {0.4f, std::nullopt}, {-3.0f, std::nullopt},
                        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
                        {0.5f, 1.0f}, {37.6f, 38.0f}, {100.0f, 100.0f}, {250.0f, 100.0f}};
  for (const Case& c : cases) {
    const auto before = eased::keys();
    RgbImage f = test::scene(40, 30);
    look.apply_with(f, 100.0f, c.smooth);
    const auto after = eased::keys();
    if (!c.key_amount) {
      EXPECT_EQ(after, before) << c.smooth;
    } else {
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.front(), eased::key_of(*look.grid, look.curves, *c.key_amount)) << c.smooth;
    }
  }
}

TEST(EasedCache, HitsShareTheGridAndEvictionFollowsInsertionOrder) {
  std::vector<LookLut> looks;
  for (int i = 0; i < 5; ++i) looks.push_back(sample_look(20 + i));
  std::vector<std::uint64_t> keys;
  for (const auto& l : looks) keys.push_back(eased::key_of(*l.grid, l.curves, 30.0f));

  std::vector<std::shared_ptr<const ColourGrid>> first;
  for (int i = 0; i < 4; ++i) first.push_back(eased::grid_for(looks[i], 30.0f));
  EXPECT_EQ(eased::keys(), (std::vector<std::uint64_t>{keys[3], keys[2], keys[1], keys[0]}));

  // A hit answers the same grid and does not move its entry.
  EXPECT_EQ(eased::grid_for(looks[0], 30.0f), first[0]);
  EXPECT_EQ(eased::keys(), (std::vector<std::uint64_t>{keys[3], keys[2], keys[1], keys[0]}));

  // A fifth key evicts the oldest inserted, though it was just read; the
  // holder of the evicted grid keeps it.
  eased::grid_for(looks[4], 30.0f);
  EXPECT_EQ(eased::keys(), (std::vector<std::uint64_t>{keys[4], keys[3], keys[2], keys[1]}));
  EXPECT_TRUE(first[0]->is_full());
  EXPECT_NE(eased::grid_for(looks[0], 30.0f), first[0]);  // computed again
}

TEST(EasedCache, TheKeyIsTheHashOfTheListedBytes) {
  // SipHash-1-3 with zero keys over the cell count, each cell's length (3)
  // and offsets, the curve count, each curve's length (256) and levels, and
  // the smoothing as a 32-bit float, every number little-endian; the same
  // when a look is keyed again, after its grid or curves change, and for
  // more looks than the keyer remembers.
  const auto listed = [](const LookLut& look, float smooth) {
    std::vector<std::uint8_t> m;
    const auto le = [&m](std::uint64_t v, int bytes) {
      for (int b = 0; b < bytes; ++b) m.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    };
    le(look.grid->cells.size(), 8);
    for (const auto& cell : look.grid->cells) {
      le(3, 8);
      for (const std::int16_t v : cell) le(static_cast<std::uint16_t>(v), 2);
    }
    le(3, 8);
    for (const Curve& curve : look.curves) {
      le(256, 8);
      for (const std::uint8_t v : curve) le(v, 1);
    }
    le(std::bit_cast<std::uint32_t>(smooth), 4);
    return lx_core::hash::siphash13(m.data(), m.size());
  };
  LookLut changed = sample_look(40);
  std::vector<std::pair<LookLut, float>> keyed;
  for (int i = 0; i < 6; ++i) keyed.emplace_back(sample_look(41 + i), 10.0f * i + 1.0f);
  keyed.emplace_back(keyed[0].first, 77.0f);
  keyed.emplace_back(changed, 50.0f);
  changed.grid->cells[12345][1] = -7;
  keyed.emplace_back(changed, 50.0f);
  changed.curves[0][200] = 3;
  keyed.emplace_back(changed, 50.0f);
  keyed.emplace_back(keyed[1].first, 11.0f);
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const auto& [look, smooth] = keyed[i];
    EXPECT_EQ(eased::key_of(*look.grid, look.curves, smooth), listed(look, smooth)) << i;
  }
}

TEST(EasedCache, TheKeyCoversGridCurvesAndSmoothingButNotStrength) {
  const LookLut look = sample_look(2);
  const std::uint64_t k = eased::key_of(*look.grid, look.curves, 30.0f);
  LookLut other_curve = look;
  other_curve.curves[2][77] ^= 1;
  LookLut other_cell = look;
  other_cell.grid->cells[35936][0] += 1;
  EXPECT_NE(eased::key_of(*other_curve.grid, other_curve.curves, 30.0f), k);
  EXPECT_NE(eased::key_of(*other_cell.grid, other_cell.curves, 30.0f), k);
  EXPECT_NE(eased::key_of(*look.grid, look.curves, 31.0f), k);
  // Renders at two strengths share one eased grid.
  RgbImage a = test::scene(30, 20), b = a;
  look.apply_with(a, 40.0f, 30.0f);
  const auto held = eased::keys();
  look.apply_with(b, 90.0f, 30.0f);
  EXPECT_EQ(eased::keys(), held);
  EXPECT_EQ(held.front(), k);
}

TEST(EasedCache, TheEasedGridIsSafeForItsCurves) {
  // Curves that climb steeply and a grid with colour steps at the bound: the
  // cached grid must pass the safety checks whatever easing did to it.
  LookLut look = sample_look(5);
  for (int i = 0; i < 256; ++i) look.curves[1][i] = static_cast<std::uint8_t>(std::min(255, i * 2));
  for (int r = 0; r < 33; ++r)
    for (int g = 0; g < 33; ++g)
      for (int b = 0; b < 33; ++b)
        look.grid->cells[grid::cell_index(r, g, b)] = {static_cast<std::int16_t>((r % 2) * 12), 0,
                                                       static_cast<std::int16_t>(-((b % 3) * 6))};
  const auto eased_grid = eased::grid_for(look, 60.0f);
  const auto rises = grid::node_rise(look.curves);
  EXPECT_TRUE(grid::steps_safe(grid::widen(*eased_grid)));
  EXPECT_TRUE(grid::safe_nodes(grid::widen(*eased_grid), rises));
}

// ---- grid reading and easing -----------------------------------------------

TEST(ResidualAt, TrilinearBetweenNodesAndExactAtThem) {
  ColourGrid g = constant_grid(0, 0, 0);
  g.cells[35936] = {7, -8, 9};
  g.cells[0] = {-3, 4, 5};
  g.cells[grid::cell_index(1, 0, 0)] = {5, 0, 1};
  struct Case {
    std::array<float, 3> at;
    std::array<float, 3> want;
  };
  const float node1 = 255.0f / 32.0f;
  const Case cases[] = {
      {{255, 255, 255}, {7, -8, 9}},                  // the top corner exactly
      {{300, 400, 1e9f}, {7, -8, 9}},                 // clamped to 255
      {{0, 0, 0}, {-3, 4, 5}},
      {{-5, -1e9f, 0}, {-3, 4, 5}},                   // clamped to 0
      {{node1, 0, 0}, {5, 0, 1}},                     // at node 1
      {{node1 / 2, 0, 0}, {1, 2, 3}},                 // half way from node 0 to 1
      {{std::numeric_limits<float>::quiet_NaN(), 0, 0}, {-3, 4, 5}},  // NaN reads as 0
  };
  for (const Case& c : cases) {
    const auto got = g.residual_at(c.at[0], c.at[1], c.at[2]);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], c.want[ch], 1e-4f) << c.at[0] << " " << ch;
  }
}

TEST(ToneEased, MovesOnlyTheNeutralPart) {
  const LookLut look = sample_look(1);
  const ColourGrid& g = *look.grid;
  EXPECT_EQ(g.tone_eased(0.0f), g);
  EXPECT_EQ(g.tone_eased(-5.0f), g);
  EXPECT_EQ(g.tone_eased(250.0f), g.tone_eased(100.0f));
  const ColourGrid e = g.tone_eased(100.0f);
  ASSERT_TRUE(e.is_full());
  EXPECT_NE(e, g);
  // Channel minus neutral part stays within rounding.
  for (std::size_t i = 0; i < kGridCells; i += 97) {
    const float n0 = (g.cells[i][0] + g.cells[i][1] + g.cells[i][2]) / 3.0f;
    const float n1 = (e.cells[i][0] + e.cells[i][1] + e.cells[i][2]) / 3.0f;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(e.cells[i][c] - n1, g.cells[i][c] - n0, 1.0f) << i;
  }
  // A lone neutral bump spreads out and shrinks.
  ColourGrid bump = constant_grid(0, 0, 0);
  bump.cells[grid::cell_index(16, 16, 16)] = {1000, 1000, 1000};
  const ColourGrid spread = bump.tone_eased(100.0f);
  EXPECT_LT(spread.cells[grid::cell_index(16, 16, 16)][0], 100);
  EXPECT_GT(spread.cells[grid::cell_index(17, 16, 16)][0], 0);
  EXPECT_EQ(ColourGrid{}.tone_eased(50.0f), ColourGrid{});
}

// ---- undoing a look --------------------------------------------------------

TEST(UndoTo, TablesOfTheInverseAtAStrength) {
  const LookLut identity;
  for (const float s : {0.0f, 37.0f, 100.0f, 180.0f}) EXPECT_EQ(identity.undo_to(s), identity_curves()) << s;

  LookLut lift;  // red +20 (clipping at 255), green halves, blue identity
  for (int i = 0; i < 256; ++i) {
    lift.curves[0][i] = static_cast<std::uint8_t>(std::min(i + 20, 255));
    lift.curves[1][i] = static_cast<std::uint8_t>(i / 2);
  }
  const Curves none = lift.undo_to(0.0f);
  const Curves full = lift.undo_to(100.0f);
  const Curves half = lift.undo_to(50.0f);
  struct Case {
    int channel, v, at0, at100, at50;
  };
  const Case cases[] = {
      {0, 120, 100, 120, 110},  // the inverse of +20, back to the look
      {0, 10, 0, 20, 10},       // below the curve's foot: position 0
      {0, 255, 235, 255, 245},
      {1, 100, 200, 100, 150},
      {1, 128, 255, 127, 191},  // green never reaches 128: inv is 255 (255 + (127 - 255) / 2 = 191)
      {2, 77, 77, 77, 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(none[c.channel][c.v], c.at0) << c.channel << " " << c.v;
    EXPECT_EQ(full[c.channel][c.v], c.at100) << c.channel << " " << c.v;
    EXPECT_EQ(half[c.channel][c.v], c.at50) << c.channel << " " << c.v;
  }
}

// ---- Points ----------------------------------------------------------------

TEST(PointsAt, InterpolatesInsideAndAnswersNothingOutside) {
  const Points p{{10.0f, 20.0f, 40.0f}, {1.0f, 3.0f, -1.0f}};
  struct Case {
    float x;
    std::optional<float> want;
  };
  const Case cases[] = {{9.99f, std::nullopt}, {10.0f, 1.0f}, {15.0f, 2.0f}, {20.0f, 3.0f},
                        {30.0f, 1.0f},         {40.0f, -1.0f}, {40.001f, std::nullopt},
                        {std::numeric_limits<float>::quiet_NaN(), std::nullopt}};
  for (const Case& c : cases) {
    const auto got = p.at(c.x);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x;
    if (got) {
      EXPECT_FLOAT_EQ(*got, *c.want) << c.x;
    }
  }
  EXPECT_EQ(Points{}.at(0.0f), std::nullopt);
  EXPECT_EQ((Points{{5.0f}, {7.0f}}.at(5.0f)), std::optional<float>(7.0f));
}

TEST(Plainness, IdentityCurvesAndASmallGrid) {
  LookLut look;
  EXPECT_TRUE(look.is_plain());
  look.grid = constant_grid(3, -3, 0);
  EXPECT_TRUE(look.is_plain());
  look.grid->cells[5][1] = -4;
  EXPECT_FALSE(look.is_plain());
  look.grid = ColourGrid{};
  EXPECT_TRUE(look.is_plain());
  look.curves[1][9] = 10;
  EXPECT_FALSE(look.is_plain());
}

// ---- the integer box passes ------------------------------------------------

template <class T>
std::vector<T> plain_rows(const std::vector<T>& in, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  std::vector<T> out(in.size());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::int64_t j = 0; j < w; ++j) {
      std::uint64_t s = 0;
      for (std::int64_t k = -static_cast<std::int64_t>(r); k <= static_cast<std::int64_t>(r); ++k)
        s += in[std::size_t{y} * w + std::clamp<std::int64_t>(j + k, 0, w - 1)];
      out[std::size_t{y} * w + j] = static_cast<T>((s + r) / (2 * r + 1));
    }
  return out;
}

template <class T>
void check_box(T top) {
  // The last two cross the column pass's blocks of columns and bands of rows.
  for (auto [w, h, r] : {std::array<std::uint32_t, 3>{1, 1, 1}, {7, 3, 2}, {70, 5, 9}, {5, 70, 12},
                         {130, 9, 200}, {3, 4, 5000}, {1100, 150, 3}, {2100, 70, 40}}) {
    std::vector<T> in(std::size_t{w} * h);
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<T>(lx_core::random::mix32(static_cast<std::uint32_t>(i)) % (top + 1u));
    // The largest sums a pass meets: a plane of the top value stays at it.
    std::vector<T> full(in.size(), top), full_out(in.size());
    box_passes::blur_rows(full.data(), full_out.data(), w, h, r);
    EXPECT_EQ(full_out, full) << w << "x" << h << " r" << r;
    box_passes::blur_cols(full.data(), full_out.data(), w, h, r);
    EXPECT_EQ(full_out, full) << w << "x" << h << " r" << r;
    std::vector<T> out(in.size());
    box_passes::blur_rows(in.data(), out.data(), w, h, r);
    EXPECT_EQ(out, plain_rows(in, w, h, r)) << w << "x" << h << " r" << r;
    // Columns are rows of the transposed plane.
    std::vector<T> t(in.size()), tout(in.size()), cols(in.size());
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) t[std::size_t{x} * h + y] = in[std::size_t{y} * w + x];
    box_passes::blur_cols(in.data(), cols.data(), w, h, r);
    tout = plain_rows(t, h, w, r);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(cols[std::size_t{y} * w + x], tout[std::size_t{x} * h + y]) << w << "x" << h << " r" << r;
  }
}

TEST(BoxPasses, PlanesBlurredTogetherAsEachAlone) {
  // Three planes in one call: no window reaches across from one plane into
  // the next, in rows or columns.
  for (auto [w, h, r] : {std::array<std::uint32_t, 3>{9, 5, 2}, {1100, 70, 3}, {33, 130, 40}}) {
    const std::size_t n = std::size_t{w} * h;
    std::vector<std::uint16_t> planes(n * 3), alone(n * 3), scratch(n * 3);
    for (std::size_t i = 0; i < planes.size(); ++i)
      planes[i] = static_cast<std::uint16_t>(
          i < n ? 65535 : (i < 2 * n ? 0 : lx_core::random::mix32(static_cast<std::uint32_t>(i))));
    alone = planes;
    box_passes::blur(planes.data(), scratch.data(), w, h, r, 2, 3);
    for (int p = 0; p < 3; ++p) box_passes::blur(alone.data() + n * p, scratch.data(), w, h, r, 2);
    EXPECT_EQ(planes, alone) << w << "x" << h << " r" << r;
  }
}

TEST(BoxPasses, StripsGiveTheWholePlanesIntegers) {
  // The base, the activity and its counts made strip by strip against the
  // same passes over whole planes: strips of one row, strips shorter than
  // the rows their windows reach, windows wider than the frame, the last
  // strip short, and widths that leave every lane remainder, eight and
  // sixteen lanes at a time.
  if (!strips::usable(1, 1)) GTEST_SKIP() << "this processor has no AVX2: the planes are made whole";
  struct Case {
    std::uint32_t w, h, r1, r2, rows;
  };
  const Case cases[] = {{1, 1, 1, 1, 1},   {17, 9, 1, 4, 1},    {33, 40, 3, 12, 7},  {40, 33, 3, 12, 64},
                        {5, 70, 2, 30, 3},  {130, 61, 4, 16, 16}, {97, 50, 7, 29, 13}, {64, 200, 1, 2, 9}};
  for (const simd::Width width : {simd::Width::avx2, simd::Width::avx512})
  for (const Case& k : cases) {
    simd::force_widest(width);
    const RgbImage frame = test::with_noise(test::scene(k.w, k.h), 6.0f, k.w * 31 + k.h);
    const std::size_t n = frame.pixel_count();
    std::vector<std::uint16_t> base(3 * n), scratch16(3 * n), want_base(3 * n);
    std::vector<std::uint8_t> activity(n), once(n), want_activity(n), scratch8(n);
    std::uint16_t* const planes[3] = {want_base.data(), want_base.data() + n, want_base.data() + 2 * n};
    pixels::split(frame.data.data(), n, planes, true);
    box_passes::blur(want_base.data(), scratch16.data(), k.w, k.h, k.r1, 2, 3);
    pixels::activity(frame.data.data(), planes, n, want_activity.data(), true);
    box_passes::blur(want_activity.data(), scratch8.data(), k.w, k.h, k.r2, 2);
    std::array<std::uint64_t, 256> want_counts{}, counts{};
    for (const std::uint8_t a : want_activity) ++want_counts[a];
    strips::base_and_activity(frame, k.r1, k.r2, k.rows, base.data(), activity.data(), once.data(), counts);
    const auto what = testing::Message() << k.w << "x" << k.h << " r" << k.r1 << "/" << k.r2 << " rows " << k.rows
                                          << " width " << static_cast<int>(width);
    EXPECT_EQ(base, want_base) << what;
    EXPECT_EQ(activity, want_activity) << what;
    EXPECT_EQ(counts, want_counts) << what;
  }
  simd::force_baseline(false);
}

TEST(BoxPasses, MeansRoundedHalfUpWithTheEndsRepeated) {
  check_box<std::uint8_t>(255);
  check_box<std::uint16_t>(65535);
  // (0 + 0 + 1) / 3 = 0.33 rounds to 0, (0 + 1 + 1) / 3 = 0.67 to 1, and the
  // first sample's window repeats it: (0 + 0 + 0) / 3.
  const std::uint8_t in[5] = {0, 0, 1, 1, 1};
  std::uint8_t out[5];
  box_passes::blur_rows(in, out, 5, 1, 1);
  EXPECT_EQ((std::vector<std::uint8_t>(out, out + 5)), (std::vector<std::uint8_t>{0, 0, 1, 1, 1}));
}

TEST(BoxPasses, LaneQuotientsAreTheExactFloorsForEveryNumerator) {
  // Lanes divide by a multiply and a shift, or by a float product where its
  // error bound allows it; both must give floor(n / d) for every numerator
  // a pass can meet, up to the last radius the float product is taken for
  // (at radius 20, 1/41 rounds down: a product without the added half
  // would fall below the exact multiples of 41).
  struct Case {
    std::uint32_t r;
    bool sixteen;  // 16-bit samples, else 8-bit
    bool by_float;
  };
  const Case cases[] = {{1, true, true},   {3, true, true},     {7, true, true},     {20, true, true},
                        {31, true, true},  {32, true, false},   {40, true, false},   {12, false, true},
                        {8000, false, true}, {8300, false, false}};
  for (const Case& k : cases) {
    const box_passes::LaneDivider div =
        k.sixteen ? box_passes::divider_of<std::uint16_t>(k.r) : box_passes::divider_of<std::uint8_t>(k.r);
    const std::uint32_t d = 2 * k.r + 1;
    const std::uint32_t most = (k.sixteen ? 65535u : 255u) * d + k.r;
    EXPECT_EQ(div.reciprocal != 0.0f, k.by_float) << "r " << k.r;
    for (std::uint32_t n = 0; n <= most; ++n) {
      ASSERT_EQ(div(n), n / d) << "r " << k.r << ", n " << n;
      if (k.by_float) {
        ASSERT_EQ(div.by_float(n), n / d) << "r " << k.r << ", n " << n;
      }
    }
  }
}

}  // namespace
}  // namespace lx_image::camera_look
