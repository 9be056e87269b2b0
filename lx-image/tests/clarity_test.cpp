#include "lx_image/clarity.hpp"

#include <random>

#include <gtest/gtest.h>

#include "lx_image/parallel.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image::clarity {
namespace {

// The plain definition: three times, a box mean of radius rh along rows and
// rv along columns, positions outside taking the nearest edge value; in
// double precision.
std::vector<double> reference_blur(const std::vector<float>& p, std::uint32_t w, std::uint32_t h, std::uint32_t rh,
                                   std::uint32_t rv) {
  std::vector<double> a(p.begin(), p.end()), b(a.size());
  const auto at = [](std::int64_t i, std::int64_t n) { return std::clamp<std::int64_t>(i, 0, n - 1); };
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        double s = 0;
        for (std::int64_t k = -std::int64_t{rh}; k <= rh; ++k) s += a[y * w + at(x + k, w)];
        b[y * w + x] = s / (2 * rh + 1);
      }
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        double s = 0;
        for (std::int64_t k = -std::int64_t{rv}; k <= rv; ++k) s += b[at(y + k, h) * w + x];
        a[y * w + x] = s / (2 * rv + 1);
      }
  }
  return a;
}

std::vector<float> random_plane(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 4) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> p(std::size_t{w} * h);
  for (float& v : p) v = u(rng);
  return p;
}

// Sliding sums in single precision drift a little from the exact means.
constexpr double kSlidingSumSlack = 2e-5;

TEST(ClarityBlur, IsThreeBoxPassesWithEdgesRepeatedAndRadiiClampedToTheSides) {
  struct Case {
    std::uint32_t w, h, radius, rh, rv;
  } cases[] = {
      {40, 30, 3, 3, 3},
      {10, 1, 48, 4, 1},   // a 10-wide plane blurs with 4 across; one row with 1 down
      {1, 25, 5, 1, 5},    // one column: the edge value repeated across
      {64, 7, 0, 1, 1},    // radius 0 counts as 1
      {97, 83, 12, 12, 12},
  };
  for (const Case& c : cases) {
    const auto p = random_plane(c.w, c.h);
    const auto got = blur(p, c.w, c.h, c.radius);
    const auto want = reference_blur(p, c.w, c.h, c.rh, c.rv);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], kSlidingSumSlack) << c.w << "x" << c.h << " @" << i;
  }
}

TEST(ClarityBlur, LeavesItsInputAloneAndGivesTheSameBitsEverywhere) {
  const auto p = random_plane(301, 203);
  const auto copy = p;
  std::vector<float> many = blur(p, 301, 203, 9), one, base;
  parallel::with_threads(1, [&] { one = blur(p, 301, 203, 9); });
  simd::force_baseline(true);
  base = blur(p, 301, 203, 9);
  simd::force_baseline(false);
  EXPECT_EQ(p, copy);
  EXPECT_EQ(many, one);
  EXPECT_EQ(many, base);
}

TEST(Clarity, DeadZoneAndTinyFramesLeaveTheFrameAlone) {
  struct Case {
    std::uint32_t w, h;
    float amount;
    bool changes;
  } cases[] = {
      {60, 40, 0.009f, false}, {60, 40, -0.009f, false}, {2, 1000, 100.0f, false},
      {1000, 2, 100.0f, false}, {3, 3, 100.0f, true},
  };
  for (const Case& c : cases) {
    RgbImage f = c.w == 3 ? test::checker(3, 3, 1, {90, 90, 90}, {160, 160, 160}) : test::scene(c.w, c.h);
    const RgbImage before = f;
    apply(f, c.amount);
    EXPECT_EQ(f != before, c.changes) << c.w << "x" << c.h << " at " << c.amount;
  }
}

TEST(Clarity, RadiusIsAboutOnePercentOfTheLongSide) {
  EXPECT_EQ(radius_for(100, 60), 2u);   // round(1.2) = 1, raised to 2
  EXPECT_EQ(radius_for(60, 100), 2u);
  EXPECT_EQ(radius_for(250, 100), 3u);  // round(3.0)
  EXPECT_EQ(radius_for(4000, 3000), 48u);
}

TEST(Clarity, FlatFramesBlackAndWhiteStayAndContrastFollowsTheSign) {
  for (float amount : {-100.0f, 35.0f, 100.0f}) {
    RgbImage flat = test::constant(50, 40, {120, 130, 140});
    apply(flat, amount);
    EXPECT_EQ(flat, test::constant(50, 40, {120, 130, 140})) << amount;
  }
  // Black and white squares on grey: never changed, however strong.
  RgbImage bw = test::checker(64, 64, 8, {0, 0, 0}, {255, 255, 255});
  for (std::uint32_t y = 0; y < 64; y += 3) std::fill_n(bw.at(5, y), 3, std::uint8_t{128});
  RgbImage out = bw;
  apply(out, 100.0f);
  for (std::size_t i = 0; i < bw.data.size(); ++i)
    if (bw.data[i] == 0 || bw.data[i] == 255) {
      ASSERT_EQ(out.data[i], bw.data[i]) << i;
    }
  // Mid-tone structure gains contrast with a positive amount, loses it with a negative one.
  const RgbImage mid = test::checker(80, 80, 10, {100, 100, 100}, {150, 150, 150});
  RgbImage up = mid, down = mid;
  apply(up, 100.0f);
  apply(down, -100.0f);
  const auto spread = [](const RgbImage& f) { return int{f.at(12, 12)[0]} - int{f.at(2, 12)[0]}; };  // dark cell to light
  EXPECT_GT(std::abs(spread(up)), std::abs(spread(mid)));
  EXPECT_LT(std::abs(spread(down)), std::abs(spread(mid)));
}

TEST(Clarity, SameBytesForAnyThreadCountAndInstructionSet) {
  const RgbImage src = test::scene(257, 181);
  RgbImage many = src, one = src, base = src;
  apply(many, 60.0f);
  parallel::with_threads(1, [&] { apply(one, 60.0f); });
  simd::force_baseline(true);
  apply(base, 60.0f);
  simd::force_baseline(false);
  EXPECT_EQ(many, one);
  EXPECT_EQ(many, base);
}

}  // namespace
}  // namespace lx_image::clarity
