/*
 * Tests the alignment of one frame to an anchor, from the small steps (sampling, gradients, the 8
 * x 8 solver, the coarse shift) to the whole of align. Synthetic frames are drawn through a known
 * homography, and the recovered one is compared with it. Homographies are nine numbers in row
 * order that take an anchor pixel to a frame pixel; warp uses them the same way, reading its
 * source at the mapped place of each output pixel.
 */
#include "lx_image/stack/align.hpp"

#include <gtest/gtest.h>

#include "lx_image/parallel.hpp"
#include "lx_image/stack.hpp"
#include "stack_scenes.hpp"

namespace lx_image::stack::align {
namespace {

using pyramid::Img;

// The division by w makes the result independent of the homography's overall scale; w must not be
// zero.
std::pair<double, double> apply(const Homography& h, double x, double y) {
  const double w = h[6] * x + h[7] * y + h[8];
  return {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
}

// Builds the adjugate and divides it by its last entry instead of the determinant, as a homography
// counts only up to scale. This needs a * e - b * d to be nonzero, which holds for the
// near-identity matrices used here.
Homography inverse(const Homography& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  Homography r{A, -(b * i - c * h), b * f - c * e, B, a * i - c * g, -(a * f - c * d), C, -(a * h - b * g), a * e - b * d};
  const double k = r[8];
  for (double& v : r) v /= k;
  return r;
}

// A frame that sees the scene through `truth` (reference pixel -> frame pixel).
Img seen_through(const Homography& truth, std::size_t w, std::size_t h, double gain) {
  // Drawing asks the opposite question to `truth`: which scene point a frame pixel shows. Hence
  // the inverse; with it, the scene point p lands at truth(p).
  const Homography back = inverse(truth);
  return test::frame(w, h, gain, [&](double u, double v) { return apply(back, u, v); });
}

TEST(Align, AFrameIdenticalToTheAnchorGivesTheIdentity) {
  const Img f = test::frame(200, 150, 1.0);
  const Signal s = align_signal(f);
  const Aligned a = align(s, s);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(a.homography[k], kIdentity[k], 1e-9) << k;
  EXPECT_NEAR(a.score, 1.0, 1e-9);
}

TEST(Align, KnownShiftRotationAndScaleAreRecoveredToATenthOfAPixel) {
  const std::size_t W = 640, H = 480;
  const double th = 1.5 * M_PI / 180, s = 1.02;
  struct Case { const char* name; Homography truth; double gain; };
  const Case cases[] = {
      {"shift", {1, 0, 17.25, 0, 1, -9.5, 0, 0, 1}, 1.0},
      {"rotation", {std::cos(th), -std::sin(th), 8, std::sin(th), std::cos(th), -6, 0, 0, 1}, 1.0},
      {"scale, brighter", {s, 0, -5, 0, s, -3, 0, 0, 1}, 1.6},
  };
  const Img anchor = test::frame(W, H, 1.0);
  const auto [ref_signal, n] = signal(anchor);
  for (const Case& c : cases) {
    const Img frame = seen_through(c.truth, W, H, c.gain);
    const Aligned a = align(ref_signal, signal(frame).first);
    EXPECT_GT(a.score, 0.9) << c.name;
    // The signal is smaller than the frame by 2^n, so the result is scaled back to full-size
    // pixels before the comparison. With n = 1, a shift of 8.625 found there would mean 17.25
    // here.
    EXPECT_LT(test::corner_error(rescale(a.homography, std::ldexp(1.0, n)), c.truth, W, H), 0.1) << c.name;
  }
}

TEST(Align, ABlackFrameScoresZero) {
  const Img anchor = test::frame(160, 120, 1.0);
  const Img black(160, 120, 3);
  // A black frame has no variation to correlate; the exact comparison also rules out a NaN score.
  EXPECT_EQ(align(align_signal(anchor), align_signal(black)).score, 0.0);
}

TEST(Align, CoarseShiftFindsAWholePixelDisplacementAndPrefersTheEarlierTie) {
  const Img f = test::frame(90, 70, 1.0);
  const Signal s = align_signal(f);
  // Pixel (u, v) shows the scene at (u - 4, v + 3), so what the anchor has at (x, y) appears at (x
  // + 4, y - 3): the expected answer is (4, -3).
  const Img shifted = test::frame(90, 70, 1.0, [](double u, double v) { return std::pair{u - 4, v + 3}; });
  EXPECT_EQ(coarse_shift(s.plane, s.mask, align_signal(shifted).plane), (std::pair<std::int32_t, std::int32_t>{4, -3}));
  // A flat frame scores every candidate the same: the first (smallest dy, then dx) wins.
  Img flat(60, 60, 1, std::vector<float>(3600, 0.5f));
  const auto r = coarse_shift(flat, std::vector<std::uint8_t>(3600, 1), flat);
  EXPECT_EQ(r, (std::pair<std::int32_t, std::int32_t>{-10, -10}));
}

TEST(Align, SampleAndWarpKeepTheLastRowAndColumnInside) {
  Img p(3, 2, 1, {1, 2, 3, 4, 5, 6});
  // The last pixel's centre is still inside, though it has no neighbour to the right or below to
  // interpolate with; the smallest step beyond gives no value.
  EXPECT_EQ(sample(p, 2.0, 1.0), 6.0f);
  EXPECT_FALSE(sample(p, 2.0000001, 1.0).has_value());
  EXPECT_FALSE(sample(p, -1e-9, 0.0).has_value());
  // The mean of the four pixels 1, 2, 4 and 5.
  EXPECT_FLOAT_EQ(*sample(p, 0.5, 0.5), 3.0f);

  const Img f = test::frame(31, 17, 1.0);
  const auto [same, cover] = warp(f, kIdentity, 31, 17);
  EXPECT_EQ(same, f);
  EXPECT_EQ(cover, std::vector<float>(31 * 17, 1.0f));
  // Each output pixel reads half a pixel to its right. Column 30 would read at 30.5, past the last
  // column, so it gets cover 0 and black.
  const auto [half, hcover] = warp(f, {1, 0, 0.5, 0, 1, 0, 0, 0, 1}, 31, 17);
  EXPECT_FLOAT_EQ(half.px(3, 5)[1], 0.5f * (f.px(3, 5)[1] + f.px(4, 5)[1]));
  EXPECT_EQ(hcover[5 * 31 + 30], 0.0f);
  EXPECT_EQ(half.px(30, 5)[0], 0.0f);
}

TEST(Align, AFrameOfSixteenBitLevelsWarpsTheSameFromItsCompactCopy) {
  // Samples as the loader reads a 16-bit file (k / 65535), and a few that
  // are no such level: those frames are not made compact.
  Img f = test::frame(37, 23, 1.0);
  for (float& v : f.data) v = static_cast<float>(merge::to_u16(v)) * (1.0f / 65535.0f);
  const std::optional<Compact> small = compact(f);
  ASSERT_TRUE(small.has_value());
  // The second homography has perspective terms, so the division by w is compared as well.
  for (const Homography& h : {kIdentity, Homography{0.99, 0.02, 1.3, -0.015, 1.01, -0.7, 1e-5, -2e-5, 1}}) {
    const auto [from_floats, cover] = warp(f, h, 37, 23);
    const auto [from_levels, level_cover] = warp(*small, h, 37, 23);
    EXPECT_EQ(from_levels, from_floats);
    EXPECT_EQ(level_cover, cover);
  }
  // 0.5 falls between two levels (0.5 * 65535 = 32767.5) and the others lie outside 0 to 1. One
  // such sample in one channel is enough to refuse the whole frame.
  for (const float odd : {0.5f, -0.01f, 1.5f}) {
    Img g = f;
    g.px(20, 11)[1] = odd;
    EXPECT_FALSE(compact(g).has_value()) << odd;
  }
}

TEST(Align, GradientsHalveInsideAndNotAtTheEdges) {
  Img p(4, 1, 1, {0, 2, 6, 7});
  const auto [gx, gy] = gradients(p);
  // Inside, half the difference of both neighbours: (6 - 0) / 2 = 3 and (7 - 2) / 2 = 2.5. At the
  // ends, the plain one-sided differences 2 and 1.
  EXPECT_EQ(gx.data, (std::vector<float>{2, 3, 2.5f, 1}));
  EXPECT_EQ(gy.data, (std::vector<float>{0, 0, 0, 0}));
}

TEST(Align, RescaleAndSolve8) {
  const Homography h{1.1, 0.2, 3, -0.1, 0.9, 5, 0.001, 0.002, 1};
  const Homography r = rescale(h, 2);
  // Scaling the pixel grid by 2 doubles the shifts and halves the perspective terms; the other
  // entries have no unit of length and stay.
  const Homography want{1.1, 0.2, 6, -0.1, 0.9, 10, 0.0005, 0.001, 1};
  for (int k = 0; k < 9; ++k) EXPECT_DOUBLE_EQ(r[k], want[k]);

  std::array<double, 64> a{};
  std::array<double, 8> b{};
  for (int i = 0; i < 8; ++i) {
    // The 2 added on the diagonal keeps the system well conditioned, so the residual can be held
    // to 1e-12.
    for (int j = 0; j < 8; ++j) a[i * 8 + j] = 1.0 / (1 + i + j) + (i == j ? 2.0 : 0.0);
    b[i] = i - 3.0;
  }
  const auto x = solve8(a, b);
  ASSERT_TRUE(x.has_value());
  for (int i = 0; i < 8; ++i) {
    double s = 0;
    for (int j = 0; j < 8; ++j) s += a[i * 8 + j] * (*x)[j];
    EXPECT_NEAR(s, b[i], 1e-12);
  }
  // A column of zeros makes the matrix singular, which must give no solution rather than
  // infinities.
  for (int i = 0; i < 8; ++i) a[i * 8 + 4] = 0;
  EXPECT_FALSE(solve8(a, b).has_value());
}

TEST(Align, SameBitsOnOneThreadAndMany) {
  const Img anchor = test::frame(320, 240, 1.0);
  const Img frame = seen_through({1.01, 0.01, 3.3, -0.01, 1.0, -2.1, 0, 0, 1}, 320, 240, 1.3);
  Aligned one, many;
  parallel::with_threads(1, [&] { one = align(align_signal(anchor), align_signal(frame)); });
  parallel::with_threads(8, [&] { many = align(align_signal(anchor), align_signal(frame)); });
  EXPECT_EQ(one.homography, many.homography);
  EXPECT_EQ(one.score, many.score);
}

}  // namespace
}  // namespace lx_image::stack::align
