// The sky pass on small made-up frames whose answers can be worked out by
// hand.
#include <gtest/gtest.h>

#include "lx_ml/sky.hpp"
#include "test_frames.hpp"

namespace lx_ml::sky {
namespace {

constexpr std::uint16_t U = segment::kUnclassified;

// Rows [0, split) of `top`, the rest of `bottom`.
lx_image::RgbImage two_bands(std::uint32_t w, std::uint32_t h, std::uint32_t split, std::array<std::uint8_t, 3> top,
                             std::array<std::uint8_t, 3> bottom) {
  lx_image::RgbImage frame = lx_image::test::constant(w, h, bottom);
  for (std::uint32_t y = 0; y < split; ++y)
    for (std::uint32_t x = 0; x < w; ++x) std::copy(top.begin(), top.end(), frame.at(x, y));
  return frame;
}

TEST(Sky, ABlueTopOverADarkGroundStopsOneRowAboveTheStep) {
  const auto found = detect(two_bands(384, 288, 144, {77, 128, 230}, {26, 26, 26}));
  ASSERT_TRUE(found);
  const segment::LabelMap& map = found->map;
  ASSERT_EQ(map.width, 384u);
  ASSERT_EQ(map.height, 288u);
  EXPECT_EQ(map.engine, segment::Engine::SkyOnly);
  EXPECT_EQ(map.model_version, 1u);
  for (std::uint32_t y = 0; y < 288; ++y) {
    const std::uint16_t want = y <= 142 ? 2 : U;  // row 143's texture is a quarter of the luma step
    for (std::uint32_t x : {0u, 200u, 383u}) ASSERT_EQ(map.labels[std::size_t{y} * 384 + x], want) << x << "," << y;
  }
  EXPECT_FLOAT_EQ(found->share, 143.0f / 288.0f);
  EXPECT_FLOAT_EQ(found->confidence, 1.0f);
  EXPECT_EQ(map.regions(0.005f).size(), 1u);
}

TEST(Sky, WorkingSizes) {
  // Large frames are reduced to a long side of 384; small ones stay.
  const auto large = detect(two_bands(4000, 3000, 1500, {77, 128, 230}, {26, 26, 26}));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->map.width, 384u);
  EXPECT_EQ(large->map.height, 288u);
  const auto small = detect(two_bands(300, 200, 100, {77, 128, 230}, {26, 26, 26}));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->map.width, 300u);
  EXPECT_EQ(small->map.height, 200u);
  // 1000 x 40 works at 384 x 15: too low to look at.
  EXPECT_FALSE(detect(two_bands(1000, 40, 20, {77, 128, 230}, {26, 26, 26})));
  EXPECT_FALSE(detect(lx_image::RgbImage()));
}

TEST(Sky, NoAnswerWhenTheSkyWouldBeEverythingOrHasNoSmoothSeeds) {
  EXPECT_FALSE(detect(lx_image::test::constant(200, 150, {128, 128, 128})));  // share 1
  // A textured blue top (foliage-like checks) has no seed.
  lx_image::RgbImage textured = two_bands(200, 150, 75, {77, 128, 230}, {26, 26, 26});
  for (std::uint32_t y = 0; y < 75; ++y)
    for (std::uint32_t x = 0; x < 200; ++x)
      if ((x + y) % 2) textured.at(x, y)[1] = 40;
  EXPECT_FALSE(detect(textured));
  // A sliver of sky under 4 per cent of the frame.
  EXPECT_FALSE(detect(two_bands(200, 150, 4, {77, 128, 230}, {26, 26, 26})));
}

TEST(Sky, GrowsThroughASlowFadeFromBlueToWhite) {
  // Blue at the top fading to near-white at row 99, then a dark ground.
  lx_image::RgbImage frame = lx_image::test::constant(200, 150, {20, 20, 20});
  for (std::uint32_t y = 0; y < 100; ++y) {
    const float t = static_cast<float>(y) / 99.0f;
    const std::array<std::uint8_t, 3> c{static_cast<std::uint8_t>(90 + t * 140), static_cast<std::uint8_t>(140 + t * 90),
                                        static_cast<std::uint8_t>(235 - t * 5)};
    for (std::uint32_t x = 0; x < 200; ++x) std::copy(c.begin(), c.end(), frame.at(x, y));
  }
  const auto found = detect(frame);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->map.labels[std::size_t{98} * 200 + 100], 2);  // near the white end
  EXPECT_EQ(found->map.labels[std::size_t{120} * 200 + 100], U);
}

}  // namespace
}  // namespace lx_ml::sky
