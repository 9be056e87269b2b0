/*
 * Holds the fast sRGB lookups to the direct formula: encode_level against rounding the encoded
 * value to a byte, and the decode and interpolation tables against known points of the curve.
 * Floats are walked by their bit patterns, which for positive values rise in the same order as the
 * values.
 */
#include "lx_image/engine/srgb.hpp"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "lx_image/numeric.hpp"

namespace lx_image::engine {
namespace {

int formula_level(float v) { return num::to_u8(lx_core::srgb::encode(v) * 255.0f); }

TEST(SrgbLevel, EqualsTheFormulaAcrossTheUnitRange) {
  // Every 251st float of [0, 1] plus the neighbourhood of each step.
  const std::uint32_t one = std::bit_cast<std::uint32_t>(1.0f);
  for (std::uint32_t bits = 0; bits <= one; bits += 251) {
    const float v = std::bit_cast<float>(bits);
    ASSERT_EQ(encode_level(v), formula_level(v)) << v;
  }
  int previous = 0;
  for (std::uint32_t bits = std::bit_cast<std::uint32_t>(1e-4f); bits <= one; bits += 16) {
    const float v = std::bit_cast<float>(bits);
    const int l = formula_level(v);
    if (l != previous) {
      // The level changed within the last 16 floats, so the 25 floats from bits - 20 to bits + 4
      // hold the exact step, where a table would first go wrong.
      for (std::uint32_t b = bits - 20; b <= bits + 4; ++b)
        ASSERT_EQ(encode_level(std::bit_cast<float>(b)), formula_level(std::bit_cast<float>(b))) << b;
      previous = l;
    }
  }
}

TEST(SrgbLevel, ClampsOutOfRangeAndNaN) {
  EXPECT_EQ(encode_level(-1.0f), 0);
  EXPECT_EQ(encode_level(std::nanf("")), 0);
  EXPECT_EQ(encode_level(7.0f), 255);
  EXPECT_EQ(encode_level(1.0f), 255);
  EXPECT_EQ(encode_level(0.0f), 0);
}

TEST(SrgbLevel, RoundTripsEveryDecodedLevel) {
  const auto& dec = decode_table();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(encode_level(dec[i]), i) << i;
}

TEST(SrgbTable, EndsJustBelowOneAndMatchesTheEncoding) {
  const auto& t = srgb_table::table();
  EXPECT_EQ(t[4096], 0.99999994f);
  EXPECT_EQ(t[0], 0.0f);
  // Entry i stands for i / 4096, so entry 2048 is the encoding of 0.5.
  EXPECT_EQ(t[2048], lx_core::srgb::encode(0.5f));
  // A white luma reads as the last interpolated entry, short of 1.
  EXPECT_EQ(srgb_table::encode_interpolated(t, 1.0f), 0.99999994f);
  EXPECT_EQ(srgb_table::encode_interpolated(t, 5.0f), 0.99999994f);
}

TEST(SrgbDecode, HasTheLinearToeAndThePowerSegment) {
  const auto& dec = decode_table();
  // Level 10 is 0.039 of full scale, still on the linear toe; level 128 lies on the power segment.
  EXPECT_FLOAT_EQ(dec[10], 10.0f / 255.0f / 12.92f);
  EXPECT_FLOAT_EQ(dec[255], 1.0f);
  EXPECT_NEAR(dec[128], 0.2158605f, 1e-6f);
}

}  // namespace
}  // namespace lx_image::engine
