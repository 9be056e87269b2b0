/*
 * Checks sharpening through three functions: apply changes a frame in place, radii_for splits a
 * radius into a whole blur radius and a blend fraction, and edge_map marks where masking lets
 * sharpening act. The tests of apply run it on small synthetic frames and compare the result with
 * an untouched copy, known levels or a second run. The last test forces the baseline kernels and
 * has to release them again, as the setting outlasts the call.
 */
#include "lx_image/sharpen.hpp"

#include <gtest/gtest.h>

#include "lx_image/parallel.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image::sharpen {
namespace {

// A soft vertical edge from 80 to 180 across columns 18 ... 22.
RgbImage soft_edge(std::uint32_t w = 40, std::uint32_t h = 30) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Integer division gives 96, 113, 130, 146 and 163 for columns 18 to 22, so 17 and 23 are
      // the flat columns next to the ramp.
      const int v = x < 18 ? 80 : x > 22 ? 180 : 80 + (static_cast<int>(x) - 17) * 100 / 6;
      std::fill_n(f.at(x, y), 3, static_cast<std::uint8_t>(v));
    }
  return f;
}

// Reads the two flat columns that touch the ramp, where over- and undershoot show; an untouched
// soft_edge gives 180 - 80 = 100.
int edge_step(const RgbImage& f) { return int{f.at(23, 10)[0]} - int{f.at(17, 10)[0]}; }

TEST(Sharpen, GatesLeaveTheFrameAlone) {
  // Each case trips one gate alone: a tiny amount of either sign, a radius of zero or less, or a
  // side of 2 pixels.
  struct Case {
    std::uint32_t w, h;
    float amount, radius;
  } cases[] = {{40, 30, 0.009f, 1.0f}, {40, 30, -0.009f, 1.0f}, {40, 30, 80.0f, 0.0f},
               {40, 30, 80.0f, -1.0f}, {2, 30, 80.0f, 1.0f},    {40, 2, 80.0f, 1.0f}};
  for (const Case& c : cases) {
    RgbImage f = test::scene(c.w, c.h);
    apply(f, c.amount, c.radius, 0.0f, 0.0f);
    EXPECT_EQ(f, test::scene(c.w, c.h)) << c.w << "x" << c.h << " " << c.amount << " r" << c.radius;
  }
}

TEST(Sharpen, RadiiBlendTheTwoNearestWholeRadii) {
  // A radius of 2.25 gives n = 2 and a fraction of 0.25 towards radius 3. Radii below 1 are raised
  // to 1 and 12 is cut to 10, without a blend.
  struct Case {
    float radius;
    std::uint32_t n;
    bool blends;
    float fraction;
  } cases[] = {{0.3f, 1, false, 0.0f}, {0.5f, 1, false, 0.0f}, {1.0f, 1, false, 0.0f},
               {1.5f, 1, true, 0.5f},  {2.25f, 2, true, 0.25f}, {12.0f, 10, false, 0.0f}, {0.1f, 1, false, 0.0f}};
  for (const Case& c : cases) {
    const Radii r = radii_for(c.radius);
    EXPECT_EQ(r.n, c.n) << c.radius;
    EXPECT_EQ(r.fraction > 0.001f, c.blends) << c.radius;
    if (c.blends) {
      EXPECT_FLOAT_EQ(r.fraction, c.fraction) << c.radius;
    }
  }
  // Radii up to 1 blur with radius 1 alone: the same bytes.
  RgbImage a = test::scene(50, 40), b = a;
  apply(a, 70.0f, 0.3f, 0.0f, 0.0f);
  apply(b, 70.0f, 1.0f, 0.0f, 0.0f);
  EXPECT_EQ(a, b);
}

TEST(Sharpen, AmountSharpensOrSoftensAndFlatFramesStay) {
  RgbImage up = soft_edge(), down = soft_edge();
  apply(up, 100.0f, 1.0f, 0.0f, 0.0f);
  apply(down, -100.0f, 1.0f, 0.0f, 0.0f);
  const int before = edge_step(soft_edge());
  EXPECT_GT(int{up.at(23, 10)[0]}, 180);  // the light side overshoots
  EXPECT_LT(int{up.at(17, 10)[0]}, 80);   // the dark side undershoots
  EXPECT_LE(edge_step(down), before);
  // Softening pulls column 23 towards its neighbour at 163, so it falls below 180.
  EXPECT_LT(int{down.at(23, 10)[0]}, 180);
  // A flat frame equals its own blur, which leaves no difference for the amount to scale.
  RgbImage flat = test::constant(30, 30, {90, 140, 200});
  apply(flat, 100.0f, 2.0f, 0.0f, 100.0f);
  EXPECT_EQ(flat, test::constant(30, 30, {90, 140, 200}));
}

TEST(Sharpen, ThresholdSparesGrainButNotEdges) {
  // Grain of a few levels stays at threshold 100 (tau = 0.08, about 20 levels).
  const RgbImage grain = test::with_noise(test::constant(40, 30, {128, 128, 128}), 2.0f);
  RgbImage g = grain;
  apply(g, 100.0f, 1.0f, 100.0f, 0.0f);
  EXPECT_EQ(g, grain);
  RgbImage loud = grain;
  apply(loud, 100.0f, 1.0f, 0.0f, 0.0f);
  EXPECT_NE(loud, grain);
  // A hard step of 160 levels is well above 2 tau and is sharpened.
  RgbImage step = test::checker(40, 30, 20, {40, 40, 40}, {200, 200, 200});
  const RgbImage flat_step = step;
  apply(step, 100.0f, 1.0f, 100.0f, 0.0f);
  EXPECT_NE(step, flat_step);
}

TEST(Sharpen, MaskingSparesFlatAreasAndTheBorder) {
  const std::vector<float> flat(20 * 10, 0.5f);
  for (float e : edge_map(flat, 20, 10)) EXPECT_EQ(e, 0.0f);
  // The step lies between columns 9 and 10, so column 10 has 0 on its left and 1 on its right.
  std::vector<float> ramp(20 * 10);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) ramp[y * 20 + x] = x < 10 ? 0.0f : 1.0f;
  const auto e = edge_map(ramp, 20, 10);
  EXPECT_EQ(e[5 * 20 + 10], 1.0f);  // a step of 1: far above 0.1
  EXPECT_EQ(e[0 * 20 + 10], 0.0f);  // outermost row
  EXPECT_EQ(e[5 * 20 + 0], 0.0f);   // outermost column
  EXPECT_EQ(e[5 * 20 + 3], 0.0f);   // flat
  // With masking 100, grain on a flat frame is not sharpened at all.
  const RgbImage grain = test::with_noise(test::constant(40, 30, {128, 128, 128}), 1.0f);
  RgbImage g = grain;
  apply(g, 100.0f, 2.0f, 0.0f, 100.0f);
  EXPECT_LT(test::rmse(g, grain), 0.5);
}

TEST(Sharpen, SameBytesForAnyThreadCountAndInstructionSet) {
  const RgbImage src = test::scene(311, 167);
  RgbImage many = src, one = src, base = src;
  // Radius 1.7 needs the blend of two blurs, and the nonzero threshold and masking bring those
  // stages into the comparison too.
  apply(many, 60.0f, 1.7f, 10.0f, 40.0f);
  parallel::with_threads(1, [&] { apply(one, 60.0f, 1.7f, 10.0f, 40.0f); });
  simd::force_baseline(true);
  apply(base, 60.0f, 1.7f, 10.0f, 40.0f);
  simd::force_baseline(false);
  EXPECT_EQ(many, one);
  EXPECT_EQ(many, base);
}

}  // namespace
}  // namespace lx_image::sharpen
