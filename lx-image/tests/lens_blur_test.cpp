// Depth lens blur: what stays exactly as it was, that the far part really
// blurs, and the same bytes at any thread count.
#include <gtest/gtest.h>

#include "lx_image/depth.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

// Nearness falls from 255 at the left edge to 0 at the right.
Mask depth_ramp(std::uint32_t w, std::uint32_t h) {
  Mask d(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) d.row(y)[x] = static_cast<std::uint8_t>(255 - x * 255 / (w - 1));
  return d;
}

// Left half near (255), right half far (0).
Mask two_planes(std::uint32_t w, std::uint32_t h) {
  Mask d(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) d.row(y)[x] = 255;
  return d;
}

double spread(const RgbImage& f, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  double sum = 0, sum2 = 0, n = 0;
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      const double v = f.at(x, y)[1];
      sum += v, sum2 += v * v, n += 1;
    }
  return sum2 / n - (sum / n) * (sum / n);
}

TEST(LensBlur, LeavesTheFrameAloneWhenThereIsNothingToBlur) {
  const RgbImage noise = test::noise(400, 300, 3);
  struct Case {
    const char* what;
    RgbImage frame;
    Mask depth;
    float focus, amount;
  };
  const Case cases[] = {
      {"amount 0", noise, two_planes(400, 300), 0.5f, 0.0f},
      {"depth map of another size", noise, two_planes(400, 299), 0.5f, 100.0f},
      {"empty depth map", noise, Mask(), 0.5f, 100.0f},
      {"focus at the far end", noise, two_planes(400, 300), 0.0f, 100.0f},
      {"under 0.75 pixel", test::noise(20, 20, 3), two_planes(20, 20), 0.9f, 100.0f},
      {"everything in front of the focus", noise, test::constant_mask(400, 300, 200), 0.7f, 100.0f},
  };
  for (const Case& c : cases) {
    RgbImage f = c.frame;
    depth::lens_blur(f, c.depth, c.focus, c.amount);
    EXPECT_EQ(f, c.frame) << c.what;
  }
}

TEST(LensBlur, UniformFrameStaysUniform) {
  for (const std::array<std::uint8_t, 3> colour : {std::array<std::uint8_t, 3>{200, 120, 7}, {0, 0, 0}, {255, 255, 255}}) {
    const RgbImage flat = test::constant(600, 400, colour);
    RgbImage f = flat;
    depth::lens_blur(f, depth_ramp(600, 400), 0.8f, 100.0f);
    EXPECT_EQ(f, flat) << int(colour[0]);
  }
}

TEST(LensBlur, NearPartKeepsItsBytesAndFarPartBlurs) {
  const RgbImage before = test::noise(600, 400, 11);
  RgbImage f = before;
  depth::lens_blur(f, two_planes(600, 400), 0.5f, 100.0f);
  for (std::uint32_t y = 0; y < 400; ++y)
    ASSERT_TRUE(std::equal(f.row(y), f.row(y) + 300 * 3, before.row(y))) << "row " << y;
  // 15 px of blur over hashed noise: the far half loses nearly all of its
  // spread, and only there.
  const double was = spread(before, 350, 600, 0, 400), now = spread(f, 350, 600, 0, 400);
  EXPECT_LT(now, was * 0.05) << was << " -> " << now;
}

TEST(LensBlur, BlursMoreTheFartherAndTheLargerTheAmount) {
  const RgbImage before = test::noise(800, 200, 5);
  const Mask depth = depth_ramp(800, 200);
  auto blurred = [&](float amount) {
    RgbImage f = before;
    depth::lens_blur(f, depth, 0.9f, amount);
    return f;
  };
  const RgbImage half = blurred(50.0f), full = blurred(100.0f);
  // Along the ramp: the farther third keeps less of its spread than the
  // middle third, and more blur takes more.
  EXPECT_LT(spread(full, 540, 800, 0, 200), spread(full, 270, 530, 0, 200));
  EXPECT_LT(spread(full, 540, 800, 0, 200), spread(half, 540, 800, 0, 200));
}

TEST(LensBlur, SameBytesAtOneAndSixteenThreads) {
  const RgbImage before = test::noise(900, 500, 2);
  const Mask depth = depth_ramp(900, 500);
  RgbImage one = before, many = before;
  parallel::with_threads(1, [&] { depth::lens_blur(one, depth, 0.7f, 80.0f); });
  parallel::with_threads(16, [&] { depth::lens_blur(many, depth, 0.7f, 80.0f); });
  EXPECT_EQ(one, many);
  EXPECT_NE(one, before);
}

}  // namespace
}  // namespace lx_image
