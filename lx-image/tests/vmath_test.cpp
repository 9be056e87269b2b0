// The vectorising exponential, logarithm and tanh against the library's,
// over the ranges the detail stages and the RAW colour rendering feed them.
#include "vmath.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

namespace lx_image::vmath {
namespace {

// A few units in the last place of a float.
constexpr double kExpRelative = 4e-7;
constexpr double kTanhAbsolute = 2e-7;
constexpr double kTanhRelative = 3e-6;
constexpr double kLogAbsolute = 1.5e-7;  // near ln 1 = 0, where a relative bound means nothing
constexpr double kLogRelative = 3e-7;

TEST(Vmath, ExpFollowsTheLibraryAcrossTheFloatRange) {
  for (int i = 0; i <= 200'000; ++i) {
    const float x = -87.0f + 175.0f * static_cast<float>(i) / 200'000.0f;
    const double want = std::exp(static_cast<double>(x));
    ASSERT_NEAR(vmath::exp(x) / want, 1.0, kExpRelative) << x;
  }
  EXPECT_EQ(vmath::exp(0.0f), 1.0f);
  EXPECT_GT(vmath::exp(-1000.0f), 0.0f);  // clamped, never a denormal or 0 from a wrapped exponent
  EXPECT_TRUE(std::isfinite(vmath::exp(1000.0f)));
}

TEST(Vmath, LogFollowsTheLibraryOverEveryExponentOfNormalFloats) {
  // Every 97th float from the smallest normal to the largest finite.
  for (std::uint32_t b = 0x00800000u; b < 0x7F800000u; b += 97) {
    const float x = std::bit_cast<float>(b);
    const double want = std::log(static_cast<double>(x));
    const double got = vmath::log(x);
    if (std::fabs(want) < 0.5) {
      ASSERT_NEAR(got, want, kLogAbsolute) << x;
    } else {
      ASSERT_NEAR(got / want, 1.0, kLogRelative) << x;
    }
  }
  EXPECT_EQ(vmath::log(1.0f), 0.0f);
  EXPECT_EQ(vmath::log(2.0f), 0.693147182f);
}

TEST(Vmath, TanhFollowsTheLibraryAndIsOdd) {
  for (int i = 0; i <= 200'000; ++i) {
    const float x = -12.0f + 24.0f * static_cast<float>(i) / 200'000.0f;
    const double want = std::tanh(static_cast<double>(x));
    ASSERT_NEAR(vmath::tanh(x), want, kTanhAbsolute) << x;
    if (std::fabs(want) > 1e-6) {
      ASSERT_NEAR(vmath::tanh(x) / want, 1.0, kTanhRelative) << x;
    }
    ASSERT_EQ(vmath::tanh(-x), -vmath::tanh(x)) << x;
  }
  EXPECT_EQ(vmath::tanh(0.0f), 0.0f);
  EXPECT_EQ(vmath::tanh(1e30f), 1.0f);
  EXPECT_EQ(vmath::tanh(1e-30f), 1e-30f);
}

}  // namespace
}  // namespace lx_image::vmath
