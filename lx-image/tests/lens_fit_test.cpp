#include "lx_image/lens_fit.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lx_image::lens_fit
