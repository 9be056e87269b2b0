/*
 * Checks how colour-range dials become a RangeOps record, how strongly that record selects a
 * pixel, and what applying a list of records does to the pixel. The tests build records through
 * RangeOps::from_dials, which gives an empty optional when the dials would change nothing. They
 * then query weight_of or pass the records to apply_ranges_judged with a separate, unmodified copy
 * of the linear pixel. The last test covers the blur behind classified. Expected values are worked
 * out by hand, so a changed constant shows up here.
 */
#include "lx_image/color/ranges.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace lx_image::color {
namespace {

using D = RangeDials;

// A dial counts from a magnitude of exactly 0.01, so 0.009 gives nothing and -0.01 gives a record.
TEST(RangeOps, RangesThatCannotChangeAnythingGiveNoRecord) {
  struct Case {
    const char* name;
    D dials;
    bool present;
  } cases[] = {
      {"opacity 0", {.saturation = 50, .opacity = 0}, false},
      {"disabled", {.saturation = 50, .enabled = false}, false},
      {"all dials within 0.01", {.hue_shift = 0.009f, .saturation = -0.009f, .brightness = 0.009f}, false},
      {"hue shift alone on a hue range", {.hue_shift = 0.01f}, true},
      {"hue shift alone on a neutral range", {.neutrals = true, .hue_shift = 90}, false},
      {"neutral range with saturation", {.neutrals = true, .saturation = 10}, true},
      {"brightness alone", {.brightness = -0.01f}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(RangeOps::from_dials(c.dials).has_value(), c.present) << c.name;
}

TEST(RangeOps, RecordValuesFollowTheDialClamps) {
  const RangeOps narrow = *RangeOps::from_dials({.hue = -30, .range = 2, .saturation = 150, .falloff = 50});
  EXPECT_EQ(narrow.outer, 5.0f);
  // The plateau is a quarter of the outer width at falloff 50: 5 * 0.25 = 1.25.
  EXPECT_EQ(narrow.inner, 1.25f);
  EXPECT_EQ(narrow.hue, 330.0f);
  EXPECT_EQ(narrow.sat, 1.0f);
  const RangeOps wide = *RangeOps::from_dials({.hue = 720, .range = 300, .brightness = 100, .opacity = 250});
  EXPECT_EQ(wide.outer, 180.0f);
  EXPECT_EQ(wide.hue, 0.0f);
  EXPECT_FLOAT_EQ(wide.lift, 0.12f);
  EXPECT_EQ(wide.ev, 1.0f);
  EXPECT_EQ(wide.weight, 1.0f);
  const RangeOps neutral = *RangeOps::from_dials({.neutrals = true, .saturation = 20, .tone = 30, .tone_range = 100});
  EXPECT_EQ(neutral.neutral, 1);
  EXPECT_FLOAT_EQ(neutral.tone_outer, 0.65f);
  EXPECT_FLOAT_EQ(neutral.tone_inner, 0.325f);
}

TEST(RangeWeight, HueDistanceWrapsAroundTheWheel) {
  // From 350 to 5 the short way round is 15 degrees; a plain difference would give 345 and select
  // nothing.
  const RangeOps r = *RangeOps::from_dials({.hue = 350, .range = 30, .saturation = 20});
  struct Case {
    float hue, sat;
    float weight;
  } cases[] = {
      {5, 0.5f, 1.0f},     // 15 degrees away: inside the plateau
      {50, 0.5f, 0.0f},    // 60 degrees away
      {340, 0.5f, 1.0f},   //
      {5, 0.05f, 0.0f},    // grey pixels are never selected by a hue range
      {5, 0.14f, 0.5f},    // halfway up the saturation gate
  };
  for (const Case& c : cases) EXPECT_NEAR(r.weight_of(c.hue, c.sat, 0.5f), c.weight, 1e-6f) << c.hue << "/" << c.sat;
  const RangeOps n = *RangeOps::from_dials({.neutrals = true, .saturation = 20});
  EXPECT_NEAR(n.weight_of(200, 0.05f, 0.5f), 1.0f, 1e-6f);  // grey: fully eligible
  EXPECT_NEAR(n.weight_of(200, 0.5f, 0.5f), 0.0f, 1e-6f);
}

TEST(ApplyRanges, SaturationAndBrightnessActOnTheEncodedPixel) {
  const float red_lin[3] = {0.64f, 0.04f, 0.04f};  // encoded (0.8, 0.2, 0.2), hue 0
  auto apply = [&](std::vector<RangeOps> ranges) {
    std::array<float, 3> p = {red_lin[0], red_lin[1], red_lin[2]};
    apply_ranges_judged(p.data(), red_lin, ranges);
    return p;
  };
  const RangeOps desat = *RangeOps::from_dials({.saturation = -100});
  // The second range meets a pixel that is already grey and must leave its value at 0.64.
  const auto grey = apply({desat, desat});
  EXPECT_FLOAT_EQ(grey[0], grey[1]);
  EXPECT_FLOAT_EQ(grey[1], grey[2]);
  EXPECT_FLOAT_EQ(grey[0], 0.64f);  // value kept, chroma gone

  const auto up = apply({*RangeOps::from_dials({.brightness = 100})});
  EXPECT_NEAR(std::sqrt(up[0] / 2.0f), 0.92f, 1e-5f);  // encoded +0.12, then doubled
  EXPECT_NEAR(std::sqrt(up[1] / 2.0f), 0.32f, 1e-5f);
  const auto down = apply({*RangeOps::from_dials({.brightness = -100})});
  // Darkening only halves the linear value, 0.64 / 2; the 0.12 offset seen when brightening has no
  // counterpart here.
  EXPECT_NEAR(down[0], 0.32f, 1e-6f);

  const auto turned = apply({*RangeOps::from_dials({.hue_shift = 120})});
  EXPECT_NEAR(turned[1], 0.64f, 1e-5f);  // red became green
  EXPECT_NEAR(turned[0], 0.04f, 1e-5f);
}

TEST(ApplyRanges, NeutralRangeTintsGreyTowardsItsHue) {
  const float grey[3] = {0.25f, 0.25f, 0.25f};
  std::array<float, 3> p = {grey[0], grey[1], grey[2]};
  apply_ranges_judged(p.data(), grey, std::vector{*RangeOps::from_dials({.neutrals = true, .hue = 240, .saturation = 50})});
  EXPECT_GT(p[2], p[0]);
  // Hue 240 is pure blue, so red and green must stay equal.
  EXPECT_FLOAT_EQ(p[0], p[1]);
}

TEST(Classified, BlursOnlyFramesLargerThanTwoPixels) {
  std::vector<float> two(3 * 5 * 2);
  two[0] = 1.0f;
  EXPECT_EQ(classified(two, 5, 2), two);
  std::vector<float> spot(3 * 5 * 5, 0.0f);
  spot[3 * 12] = 9.0f;  // the centre pixel's red
  const auto out = classified(spot, 5, 5);
  // Radius 1, twice each way; the window shrinks at the edges (a corner
  // averages 2 samples per pass, not 3).
  EXPECT_NEAR(out[3 * 12], 1.0f, 1e-6f);
  // Along one axis the centre's share spreads to 1/3 per neighbour, then the corner averages 0 and
  // 1/3 to 1/6. Both axes give 9 / 36 = 0.25, and the centre gets 9 / 9 = 1.
  EXPECT_NEAR(out[0], 0.25f, 1e-6f);
  EXPECT_EQ(out[1], 0.0f);  // channels stay apart
}

}  // namespace
}  // namespace lx_image::color
