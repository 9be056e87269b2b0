/*
 * Checks automatic tone adjustment on small synthetic frames whose statistics can be worked out by
 * hand. The first tests pin the measurements, luma percentiles and clipped shares; the later ones
 * run the fits that turn a frame and an existing edit into a new edit or a stated refusal.
 * Settings already in the edit must come through both outcomes.
 */
#include "lx_image/autotone.hpp"

#include <gtest/gtest.h>

#include "test_frames.hpp"

namespace lx_image::autotone {
namespace {

using lx_core::model::EditParams;

TEST(ToneStats, PercentilesWalkTheLumaHistogram) {
  RgbImage f(400, 1);
  for (std::uint32_t x = 0; x < 400; ++x) std::fill_n(f.at(x, 0), 3, static_cast<std::uint8_t>(x < 200 ? 10 : 200));
  const ToneStats s = stats(f);
  EXPECT_EQ(s.p0025, 10.0f / 255.0f);
  EXPECT_EQ(s.p50, 10.0f / 255.0f);  // the 200th pixel reaches the target
  EXPECT_EQ(s.p90, 200.0f / 255.0f);
  EXPECT_EQ(stats(RgbImage{}).p50, 0.0f);
}

TEST(Clipped, CountsEachEndByAnyChannel) {
  // The third pixel, (1, 255, 3), counts at both ends. With the 0 in the first and the 254 in the
  // second, that makes two of four pixels, 0.5, at each end.
  RgbImage f(4, 1, {0, 100, 100, 100, 254, 100, 1, 255, 3, 50, 50, 50});
  EXPECT_EQ(clipped(f), (std::pair{0.5f, 0.5f}));
  EXPECT_EQ(clipped(RgbImage{}), (std::pair{0.0f, 0.0f}));
}

TEST(Fit, FlatFrameDeclinesAndBalancePassesTheDeclineOn) {
  const RgbImage flat = test::constant(64, 48, {120, 120, 120});
  EditParams e;
  // A non-default dial, so a declined result that returned a fresh edit would fail the equality
  // below.
  e.contrast = 12.0f;
  const AutoToneResult f = fit(flat, e, std::nullopt);
  // Must stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(f.declined);
  EXPECT_EQ(*f.declined, "this frame's tones are all within a few percent of each other, so there is no range to stretch");
  EXPECT_EQ(f.edit, e);
  const AutoToneResult b = balance(flat, e, std::nullopt);
  EXPECT_EQ(b.declined, f.declined);
  EXPECT_EQ(b.edit, e);
}

TEST(Fit, StretchesALowContrastFrameAndKeepsOtherDials) {
  // Tones between 90 and 150 with no clipping: both extremes pass.
  RgbImage f(64, 48);
  // Integer division gives exactly 90 at x = 0 and 150 at x = 63, so the middle lies near 120 /
  // 255 = 0.47.
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) std::fill_n(f.at(x, y), 3, static_cast<std::uint8_t>(90 + x * 60 / 63));
  EditParams e;
  e.saturation = 33.0f;
  const AutoToneResult r = fit(f, e, std::nullopt);
  ASSERT_FALSE(r.declined);
  EXPECT_LT(r.edit.blacks, 0.0f);
  EXPECT_GT(r.edit.whites, 0.0f);
  EXPECT_EQ(r.edit.saturation, 33.0f);
  EXPECT_EQ(r.edit.ev, 0.0f);  // the midtones already sit in [0.3, 0.6]
}

TEST(BlackPoint, ReachesTheExtremeWhenNothingCanClip) {
  const RgbImage f = test::constant(32, 32, {200, 200, 200});
  EXPECT_EQ(black_point(f, EditParams{}, std::nullopt), -100.0f);
  // A frame with a dark gradient clips as blacks go down: the answer stops short.
  RgbImage dark(64, 8);
  // Levels run from 2 to 128 in steps of 2, so the darkest columns start almost at black.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) std::fill_n(dark.at(x, y), 3, static_cast<std::uint8_t>(2 + x * 2));
  const float b = black_point(dark, EditParams{}, std::nullopt);
  EXPECT_GT(b, -100.0f);
  EXPECT_LE(b, 0.0f);
}

TEST(Balance, KeepsACurveItDoesNotOwn) {
  RgbImage f = test::scene(64, 48);
  EditParams e;
  e.curve = {{0.25f, 0.2f}, {0.75f, 0.8f}};
  const AutoToneResult r = balance(f, e, std::nullopt);
  // The message is evaluated only when the assertion fails, which is when the optional holds a
  // value.
  ASSERT_FALSE(r.declined) << *r.declined;
  EXPECT_EQ(r.edit.curve, e.curve);
  EXPECT_GE(r.edit.shadows, -60.0f);
  EXPECT_LE(r.edit.shadows, 60.0f);
}

}  // namespace
}  // namespace lx_image::autotone
