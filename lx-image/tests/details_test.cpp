/*
 * Holds the detail and contrast dials of three tone bands to their effect on small synthetic
 * frames: what leaves a frame untouched, which tones move and which way, and how the blur radius
 * grows. Expected results come from untouched copies of the input, from one-colour frames put
 * through the same dials, or from runs under another thread count or kernel set. apply works in
 * place, so a test copies or rebuilds its frame before comparing.
 */
#include "lx_image/details.hpp"

#include <gtest/gtest.h>

#include "lx_image/parallel.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image::details {
namespace {

using lx_core::model::Details;

// Column i holds grey level i, so the x of a pixel tells which level it started from.
RgbImage greys(std::uint32_t rows = 4) {
  RgbImage f(256, rows);
  for (std::uint32_t y = 0; y < rows; ++y)
    for (int i = 0; i < 256; ++i) std::fill_n(f.at(i, y), 3, static_cast<std::uint8_t>(i));
  return f;
}

TEST(Details, DeadZoneAndTinyFramesLeaveTheFrameAlone) {
  Details weak;
  // All six dials sit at 0.009, not at zero, so the equality below rests on the dead zone.
  for (auto* b : {&weak.shadows, &weak.midtones, &weak.highlights}) b->detail = b->contrast = 0.009f;
  RgbImage f = test::scene(60, 40);
  apply(f, weak);
  EXPECT_EQ(f, test::scene(60, 40));
  Details strong;
  strong.midtones.detail = 100.0f;
  strong.midtones.contrast = 100.0f;
  for (auto [w, h] : {std::pair{2u, 100u}, std::pair{100u, 2u}}) {
    RgbImage g = test::scene(w, h);
    apply(g, strong);
    EXPECT_EQ(g, test::scene(w, h)) << w << "x" << h;
  }
  RgbImage three = test::scene(3, 3);
  apply(three, strong);
  EXPECT_NE(three, test::scene(3, 3));
}

TEST(Details, ShadowContrastAloneMovesOnlyDarkTonesPixelByPixel) {
  Details d;
  d.shadows.contrast = 50.0f;
  RgbImage g = greys();
  apply(g, d);
  for (int i = 230; i < 256; ++i) EXPECT_EQ(g.at(i, 1)[0], i) << i;  // bright tones keep their level
  EXPECT_NE(g.at(10, 1)[0], 10);
  EXPECT_LT(g.at(10, 1)[0], 10);  // below the shadows' centre (0.15) tones spread downwards
  EXPECT_GT(g.at(60, 1)[0], 60);  // above it, upwards
  // No blur: each pixel depends on itself alone, so a shuffled frame maps the same.
  RgbImage noise = test::noise(40, 30), expected = noise;
  apply(noise, d);
  for (std::size_t i = 0; i < expected.data.size(); i += 3) {
    // A flat 3 x 3 frame is large enough for apply to act; data[12] is the red of its middle
    // pixel, 4 pixels x 3 bytes in.
    RgbImage one = test::constant(3, 3, {expected.data[i], expected.data[i + 1], expected.data[i + 2]});
    apply(one, d);
    ASSERT_EQ(noise.data[i], one.data[12]) << i;
  }
}

TEST(Details, BandWeightsSumToOneAndPeakAtTheirCentres) {
  for (float x : {0.0f, 0.15f, 0.5f, 0.85f, 1.0f}) {
    const auto w = band_weights(x);
    EXPECT_NEAR(w[0] + w[1] + w[2], 1.0f, 1e-6f) << x;
  }
  EXPECT_GT(band_weights(0.15f)[0], 0.6f);
  EXPECT_GT(band_weights(0.5f)[1], 0.6f);
  EXPECT_GT(band_weights(0.85f)[2], 0.6f);
  // NaN has no place on the scale and lands wholly in the midtones, so the weights still sum to
  // one.
  EXPECT_EQ(band_weights(std::numeric_limits<float>::quiet_NaN()), (std::array<float, 3>{0.0f, 1.0f, 0.0f}));
}

TEST(Details, RadiusIsAboutFourPerMilleOfTheLongSide) {
  EXPECT_EQ(radius_for(500, 300), 2u);  // round(2.0), raised
  EXPECT_EQ(radius_for(625, 300), 3u);  // round(2.5) = 3
  EXPECT_EQ(radius_for(300, 6000), 24u);
}

TEST(Details, TextureFollowsTheDetailDialsAndFlatFramesStay) {
  Details more, less;
  more.midtones.detail = 100.0f;
  less.midtones.detail = -100.0f;
  RgbImage flat = test::constant(40, 30, {128, 128, 128});
  apply(flat, more);
  EXPECT_EQ(flat, test::constant(40, 30, {128, 128, 128}));
  // Grey grain: the same in all three channels, as the dials change luma.
  RgbImage tex = test::with_noise(test::constant(80, 60, {128, 128, 128}), 6.0f);
  for (std::size_t i = 0; i < tex.data.size(); i += 3) tex.data[i] = tex.data[i + 2] = tex.data[i + 1];
  RgbImage up = tex, down = tex;
  apply(up, more);
  apply(down, less);
  const RgbImage grey = test::constant(80, 60, {128, 128, 128});
  // Grain is measured as distance from flat grey: +100 must raise it by over a fifth, -100 cut it
  // by over a tenth.
  EXPECT_GT(test::rmse(up, grey), 1.2 * test::rmse(tex, grey));
  EXPECT_LT(test::rmse(down, grey), 0.9 * test::rmse(tex, grey));
}

TEST(Details, SameBytesForAnyThreadCountAndInstructionSet) {
  Details d;
  d.shadows = {40.0f, -20.0f};
  d.midtones = {-30.0f, 25.0f};
  d.highlights = {70.0f, 10.0f};
  const RgbImage src = test::scene(333, 171);
  RgbImage many = src, one = src, base = src;
  apply(many, d);
  parallel::with_threads(1, [&] { apply(one, d); });
  // The switch outlives the call, so it is turned off again after the render, or later tests would
  // run on the baseline kernels.
  simd::force_baseline(true);
  apply(base, d);
  simd::force_baseline(false);
  EXPECT_EQ(many, one);
  EXPECT_EQ(many, base);
}

}  // namespace
}  // namespace lx_image::details
