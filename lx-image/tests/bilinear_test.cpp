#include "bilinear.hpp"

#include <gtest/gtest.h>

namespace lx_image::bilinear {
namespace {

// Both forms pass through the four values at the corners and blend them by
// the fractions between: hand-worked cases whose every step is exact in
// floats, so both forms must give exactly these.
TEST(Bilinear, BothFormsMeetTheCornersAndBlendBetween) {
  struct Case {
    float fx, fy, want;
  };
  // v00 = 1 at (0, 0), v10 = 3 at (1, 0), v01 = 5 at (0, 1), v11 = 11 at (1, 1).
  const Case cases[] = {
      {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 3.0f},  {0.0f, 1.0f, 5.0f},   {1.0f, 1.0f, 11.0f},
      {0.5f, 0.0f, 2.0f}, {0.5f, 1.0f, 8.0f},  {0.0f, 0.5f, 3.0f},   {0.5f, 0.5f, 5.0f},
      {0.25f, 0.75f, 5.25f},  // rows 1.5 and 6.5 at a quarter, then three quarters down
  };
  for (const Case& c : cases) {
    EXPECT_EQ(weights(1.0f, 3.0f, 5.0f, 11.0f, c.fx, c.fy), c.want) << c.fx << ", " << c.fy;
    EXPECT_EQ(steps(1.0f, 3.0f, 5.0f, 11.0f, c.fx, c.fy), c.want) << c.fx << ", " << c.fy;
  }
}

}  // namespace
}  // namespace lx_image::bilinear
