/*
 * Pins how the float-to-integer conversions treat ties, overflow, infinities and NaN. The 8-bit
 * conversion is checked against a table and then against round plus clamp, the 16-bit one against
 * round plus saturate_cast, whose own ends and NaN rule have a separate test. NaN becomes 0 in the
 * conversions, while clamp passes it through.
 */
#include "lx_image/numeric.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lx_image::num {
namespace {

TEST(ToU8, RoundsHalvesAwayFromZeroAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int out;
  } cases[] = {
      {0.0f, 0},       {0.49999997f, 0}, {0.5f, 1},   {1.5f, 2},    {2.5f, 3},   {254.49998f, 254},
      {254.5f, 255},   {255.4f, 255},    {300.0f, 255}, {-0.5f, 0}, {-7.0f, 0},  {nan, 0},
      {inf, 255},      {-inf, 0},        {127.5f, 128}, {1e-30f, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(to_u8(c.in), c.out) << c.in;
}

TEST(ToU8, AgreesWithRoundAndClampOnEveryQuarterStep) {
  // The steps run from -10 to 275, so both saturated ends are crossed. Quarters are exact in
  // float, so each tie is hit exactly.
  for (int i = -40; i <= 1100; ++i) {
    const float v = static_cast<float>(i) * 0.25f;
    const float expect = std::clamp(std::round(v), 0.0f, 255.0f);
    EXPECT_EQ(to_u8(v), static_cast<int>(expect)) << v;
  }
}

// Every 16-bit level's halves and the floats on either side of them, the
// ends and the values that do not compare: the same as rounding with round()
// and saturating.
TEST(ToU16, AgreesWithRoundAndSaturateAroundEveryHalf) {
  const auto want = [](float v) { return saturate_cast<std::uint16_t>(std::round(v)); };
  for (int n = 0; n <= 65536; ++n) {
    // Halves are exact floats in this range, so half is a true tie and its two neighbours round to
    // different integers before saturation: for n = 3, 2.5 gives 3 and the float just below it
    // gives 2.
    const float half = static_cast<float>(n) - 0.5f;
    for (float v : {half, std::nextafter(half, -1.0f), std::nextafter(half, 1e6f), static_cast<float>(n)})
      ASSERT_EQ(to_u16(v), want(v)) << v;
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {0.49999997f, -0.0f, -0.5f, -3.0f, 1e-30f, 65535.49f, 65535.5f, 70000.0f, inf, -inf, 1e30f})
    EXPECT_EQ(to_u16(v), want(v)) << v;
  EXPECT_EQ(to_u16(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(SaturateCast, TakesTheNearestEndAndNaNAsZero) {
  EXPECT_EQ(saturate_cast<std::uint32_t>(5e9f), 4294967295u);
  EXPECT_EQ(saturate_cast<std::uint32_t>(-3.0f), 0u);
  EXPECT_EQ(saturate_cast<std::uint32_t>(std::nanf("")), 0u);
  EXPECT_EQ(saturate_cast<std::uint16_t>(70000.0), 65535);
  EXPECT_EQ(to_u32(2.5f), 3u);
  EXPECT_EQ(to_u16(65535.4f), 65535);
}

TEST(Clamp, LetsNaNThroughAsTheDialClampsExpect) {
  EXPECT_TRUE(std::isnan(clamp(std::nanf(""), 0.0f, 1.0f)));
  EXPECT_EQ(clamp(2.0f, 0.0f, 1.0f), 1.0f);
  EXPECT_EQ(clamp(-2.0f, 0.0f, 1.0f), 0.0f);
}

}  // namespace
}  // namespace lx_image::num
