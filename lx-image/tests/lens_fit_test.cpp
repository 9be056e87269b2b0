#include "lx_image/lens_fit.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lx_image/lens.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image::lens_fit {
namespace {

TEST(WithMeasured, AddsTheMeasurementByLensAutoOrLeavesTheEditItself) {
  struct Case {
    float lens_auto;
    std::optional<float> measured;  // none: no fit
    bool adjusted;
    float distortion;  // of the answer; the edit's own is 5
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.0f, 20.0f, false, 5.0f},    // the dial is off
      {50.0f, std::nullopt, false, 5.0f},
      {50.0f, 0.0f, false, 5.0f},    // nothing was corrected
      {50.0f, 20.0f, true, 15.0f},   // half of it
      {100.0f, -8.0f, true, -3.0f},
      {150.0f, 20.0f, true, 25.0f},  // never more than all of it
  };
  for (const Case& c : cases) {
    lx_core::model::EditParams e;
    e.lens.distortion = 5.0f;
    e.lens_auto = c.lens_auto;
    std::optional<Fit> fit;
    if (c.measured) fit = Fit{*c.measured, 0.6f, 0.2f, 0.4f};
    const auto got = with_measured(e, fit);
    EXPECT_EQ(!got.is_borrowed(), c.adjusted) << c.lens_auto;
    EXPECT_FLOAT_EQ(got->lens.distortion, c.distortion) << c.lens_auto;
    if (c.adjusted) {
      EXPECT_EQ(got->lens_auto, 0.0f);
    }
  }
  // A NaN measurement is not 0, so it is added (and shows as NaN).
  lx_core::model::EditParams e;
  e.lens_auto = 50.0f;
  EXPECT_TRUE(std::isnan(with_measured(e, Fit{nan, 0, 0, 0})->lens.distortion));
}

// Dark lines every 24 px on a light ground, two pixels wide, with a soft
// shading so the frame is not two levels only.
RgbImage lines(std::uint32_t w, std::uint32_t h) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool line = x % 24 < 2 || y % 24 < 2;
      const auto v = static_cast<std::uint8_t>(line ? 30 : 200 + (x + y) % 40);
      std::uint8_t* p = f.at(x, y);
      p[0] = v, p[1] = v, p[2] = static_cast<std::uint8_t>(v * 3 / 4);
    }
  return f;
}

// The camera's rendering of `ours` with a distortion taken out by the dial.
RgbImage corrected(RgbImage f, float distortion) {
  lens::apply(f, lx_core::model::Lens{distortion, 0.0f, 0.0f});
  return f;
}

TEST(Solve, RecoversADistortionAppliedToAGridOfLines) {
  const RgbImage ours = lines(960, 640);
  for (const float d : {-37.0f, -12.5f, 6.0f, 21.0f, 44.5f}) {
    const auto fit = solve(ours, corrected(ours, d));
    ASSERT_TRUE(fit) << d;
    EXPECT_NEAR(fit->distortion, d, 1.0f) << d;
    EXPECT_GT(fit->peak, fit->at_zero) << d;
    EXPECT_GE(fit->margin, 0.02f) << d;
  }
}

TEST(Solve, IdenticalFramesMeasureNothing) {
  const RgbImage ours = lines(720, 480);
  const auto fit = solve(ours, ours);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->distortion, 0.0f);
  EXPECT_FLOAT_EQ(fit->at_zero, 1.0f);
  EXPECT_EQ(fit->peak, fit->at_zero);
  // And such a fit leaves an edit that asks for it untouched.
  lx_core::model::EditParams e;
  e.lens_auto = 100.0f;
  EXPECT_TRUE(with_measured(e, fit).is_borrowed());
}

TEST(Solve, RefusesWhatCannotBeTrusted) {
  const RgbImage ours = lines(720, 480);
  struct Case {
    const char* what;
    RgbImage ours, camera;
  };
  const Case cases[] = {
      {"a camera rendering 63 px wide", ours, lines(63, 480)},
      {"our develop 63 px wide", lines(63, 40), lines(640, 400)},
      {"no edges to line up", test::constant(720, 480, {120, 120, 120}), test::constant(720, 480, {120, 120, 120})},
      {"edges that do not belong together", ours, test::noise(720, 480)},
      {"more distortion than the range holds", ours, corrected(ours, 90.0f)},
  };
  for (const Case& c : cases) EXPECT_FALSE(solve(c.ours, c.camera)) << c.what;
  // 64 px wide is enough, however low.
  EXPECT_TRUE(solve(lines(64, 20), lines(64, 20)));
}

TEST(Solve, SameFitOnOneAndSixteenThreads) {
  const RgbImage ours = lines(800, 600);
  const RgbImage cam = corrected(ours, 17.0f);
  std::optional<Fit> one, many;
  parallel::with_threads(1, [&] { one = solve(ours, cam); });
  parallel::with_threads(16, [&] { many = solve(ours, cam); });
  ASSERT_TRUE(one);
  EXPECT_EQ(one, many);
}

TEST(Edges, SobelMagnitudeInsideAndZeroOnTheBorder) {
  // A vertical step from 0 to 10 between columns 1 and 2 of a 4 x 3 plane.
  const std::vector<float> luma = {0, 0, 10, 10, 0, 0, 10, 10, 0, 0, 10, 10};
  const auto e = edges(luma, 4, 3);
  const std::vector<float> want = {0, 0, 0, 0, 0, 40, 40, 0, 0, 0, 0, 0};
  EXPECT_EQ(e, want);
  EXPECT_EQ(edges(std::vector<float>(8, 5.0f), 4, 2), std::vector<float>(8, 0.0f));
}

}  // namespace
}  // namespace lx_image::lens_fit
