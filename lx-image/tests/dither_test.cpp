#include "lx_image/dither.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace lx_image::dither {
namespace {

// The dither as the 16-to-8-bit step first defined it: one base per
// pixel and channel (channels 0xC2B2AE35 apart), two draws from it whose
// last step is t ^= t >> 13 before the top 24 bits. Every byte that goes
// through a dither (develop, denoisers, the camera look, merged pictures)
// was pinned with these numbers.
float as_first_written(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  const std::uint32_t base = x * 0x9E3779B9u + y * 0x85EBCA6Bu + c * 0xC2B2AE35u;
  const auto u = [](std::uint32_t t) {
    t ^= t >> 15;
    t *= 0x2545F491u;
    t ^= t >> 13;
    return static_cast<float>(t >> 8) * 0x1p-24f - 0.5f;
  };
  return u(base + 0x12345678u) + u(base + 0x9ABCDEF0u);
}

TEST(Dither, IsTheTriangularPositionHashAsFirstWritten) {
  float least = 1.0f, most = -1.0f;
  double sum = 0.0;
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) {
        const float d = at(x, y, c);
        ASSERT_EQ(d, as_first_written(x, y, c)) << x << "," << y << " channel " << c;
        ASSERT_EQ(d, at_hash(position_hash(x, y), c));
        least = std::min(least, d);
        most = std::max(most, d);
        sum += d;
      }
  // Triangular in [-1, 1), reaching near both ends, centred on 0.
  EXPECT_GE(least, -1.0f);
  EXPECT_LT(most, 1.0f);
  EXPECT_LT(least, -0.8f);
  EXPECT_GT(most, 0.8f);
  EXPECT_NEAR(sum / (64 * 64 * 3), 0.0, 0.02);
  // Far columns and rows wrap modulo 2^32 as the hash does.
  EXPECT_EQ(at(0xFFFFFFFFu, 70000, 2), as_first_written(0xFFFFFFFFu, 70000, 2));
  EXPECT_NE(at(5, 9, 0), at(5, 9, 1));
}

}  // namespace
}  // namespace lx_image::dither
