#include "planes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace lx_image::planes {
namespace {

// Each output value is the mean of its 2 x 2 block, channel by channel; an
// odd last row or column is left out, and a side under 2 gives nothing.
TEST(Halve, MeansOfTwoByTwoBlocksPerChannelLeavingOddEdgesOut) {
  struct Case {
    std::uint32_t w, h, channels;
  };
  const Case cases[] = {{2, 2, 1}, {5, 3, 1}, {4, 5, 3}, {7, 7, 3}, {1, 4, 1}, {6, 1, 3}};
  for (const Case& c : cases) {
    std::vector<float> in(std::size_t{c.w} * c.h * c.channels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i * i % 37) - 11.5f;
    const auto at = [&](std::uint32_t x, std::uint32_t y, std::uint32_t k) {
      return in[(std::size_t{y} * c.w + x) * c.channels + k];
    };
    const std::uint32_t hw = c.w / 2, hh = c.h / 2;
    std::vector<float> out(std::size_t{hw} * hh * c.channels + 1, -7.0f);  // one past: never written
    halve(in.data(), c.w, c.h, c.channels, out.data());
    for (std::uint32_t y = 0; y < hh; ++y)
      for (std::uint32_t x = 0; x < hw; ++x)
        for (std::uint32_t k = 0; k < c.channels; ++k) {
          // Sums of these small integers and halves are exact, so the
          // order of the additions cannot hide a wrong block.
          const float want =
              (at(2 * x, 2 * y, k) + at(2 * x + 1, 2 * y, k) + at(2 * x, 2 * y + 1, k) + at(2 * x + 1, 2 * y + 1, k)) /
              4.0f;
          ASSERT_EQ(out[(std::size_t{y} * hw + x) * c.channels + k], want)
              << c.w << "x" << c.h << "x" << c.channels << " at " << x << "," << y << " channel " << k;
        }
    EXPECT_EQ(out.back(), -7.0f) << c.w << "x" << c.h << "x" << c.channels;
  }
}

}  // namespace
}  // namespace lx_image::planes
