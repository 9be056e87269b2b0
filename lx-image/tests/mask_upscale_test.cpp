// Mask resampling against its per-pixel definition, bit for bit, in every
// version of its row kernel.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"
#include "simd.hpp"

namespace lx_image {
namespace {

// The bilinear resample with pixel-centre alignment, pixel by pixel.
Mask upscale_by_definition(const Mask& m, std::uint32_t width, std::uint32_t height) {
  Mask out(width, height);
  const float sx = static_cast<float>(m.width) / static_cast<float>(width);
  const float sy = static_cast<float>(m.height) / static_cast<float>(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float fy = std::clamp((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f, static_cast<float>(m.height - 1));
    const auto ya = static_cast<std::uint32_t>(fy);
    const std::uint32_t yb = std::min(ya + 1, m.height - 1);
    const float ty = fy - static_cast<float>(ya);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float fx = std::clamp((static_cast<float>(x) + 0.5f) * sx - 0.5f, 0.0f, static_cast<float>(m.width - 1));
      const auto xa = static_cast<std::uint32_t>(fx);
      const std::uint32_t xb = std::min(xa + 1, m.width - 1);
      const float tx = fx - static_cast<float>(xa);
      const float top = m.row(ya)[xa] * (1.0f - tx) + m.row(ya)[xb] * tx;
      const float bottom = m.row(yb)[xa] * (1.0f - tx) + m.row(yb)[xb] * tx;
      out.row(y)[x] = num::to_u8(top * (1.0f - ty) + bottom * ty);
    }
  }
  return out;
}

TEST(MaskUpscale, EqualsTheBilinearDefinitionBitForBit) {
  struct Case {
    std::uint32_t w, h, W, H;
  };
  // Up by whole and odd factors, down, one pixel, one row, one column.
  const Case cases[] = {{40, 30, 160, 120}, {37, 23, 641, 403}, {300, 200, 97, 61},
                        {1, 1, 33, 17},     {50, 1, 123, 9},    {1, 40, 7, 111}};
  std::mt19937 rng(5);
  // Noise, and selections: runs of one value (0, 255 and others) with soft
  // and hard edges, where rows and columns agree over long stretches.
  const auto noise = [&](std::uint32_t, std::uint32_t) {
    return static_cast<std::uint8_t>(rng() % 4 == 0 ? 255 * (rng() % 2) : rng() % 256);
  };
  const auto selection = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t band = (x * 7 + y * 3) % 23;
    if (band < 9) return std::uint8_t{0};
    if (band < 17) return std::uint8_t{255};
    if (band < 20) return static_cast<std::uint8_t>(40 * (band - 16));
    return static_cast<std::uint8_t>(band == 22 ? rng() % 256 : 128);
  };
  const simd::Width levels[] = {simd::Width::baseline, simd::Width::avx2, simd::Width::avx512};
  for (const Case& c : cases)
    for (int kind = 0; kind < 2; ++kind) {
      Mask m(c.w, c.h);
      for (std::uint32_t y = 0; y < c.h; ++y)
        for (std::uint32_t x = 0; x < c.w; ++x) m.row(y)[x] = kind == 0 ? noise(x, y) : selection(x, y);
      const Mask expect = upscale_by_definition(m, c.W, c.H);
      for (const simd::Width level : levels) {
        simd::force_widest(level);
        EXPECT_EQ(mask::upscale(m, c.W, c.H), expect) << c.w << "x" << c.h << " to " << c.W << "x" << c.H
                                                      << (kind == 0 ? ", noise" : ", selection") << ", level "
                                                      << static_cast<int>(level);
      }
      simd::force_baseline(false);
    }
}

}  // namespace
}  // namespace lx_image
