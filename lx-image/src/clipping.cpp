// Clipping marks. Finding runs in parallel over strips of 64-pixel words:
// each task owns whole words, so no two tasks write one word.
#include "lx_image/clipping.hpp"

#include <bit>

#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::clipping {

// Judges each pixel once and keeps the result as one bit per pixel in two planes, which paint
// later reads by the same row-major index. Since the marks hold no colours, they can be painted
// onto another frame of equal size.
Marks Marks::find(const RgbImage& frame) {
  Marks m;
  m.width = frame.width;
  m.height = frame.height;
  const std::size_t n = frame.pixel_count();
  const std::size_t words = (n + 63) / 64;
  m.highlight.assign(words, 0);
  m.shadow.assign(words, 0);
  if (words == 0) return m;
  // Words as "rows" of 64 pixels for the row helper.
  parallel::for_rows(static_cast<std::uint32_t>(words), 64 * 3, [&](std::uint32_t w0, std::uint32_t w1) {
    for (std::size_t wi = w0; wi < w1; ++wi) {
      std::uint64_t hi = 0, sh = 0;
      // The last word may be partial: with n = 100, word 1 covers pixels 64 to 99 and its top 28
      // bits stay 0, so paint's popcounts count real pixels only.
      const std::size_t end = std::min(n, (wi + 1) * 64);
      for (std::size_t i = wi * 64; i < end; ++i) {
        const std::uint8_t* p = frame.data.data() + 3 * i;
        const float luma = luma::rec709(p[0], p[1], p[2]);
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        // Full channels alone are not enough: (255, 255, 0) has a luma near 237 and stays
        // unmarked.
        if (luma >= 254.0f)
          hi |= bit;
        else if (p[0] < 2 && p[1] < 2 && p[2] < 2)
          sh |= bit;
      }
      m.highlight[wi] = hi;
      m.shadow[wi] = sh;
    }
  });
  return m;
}

std::pair<float, float> Marks::paint(RgbImage& frame) const {
  // Bits are found by pixel index, so another size would misplace them or read past the planes;
  // the frame stays untouched.
  if (frame.width != width || frame.height != height) return {0.0f, 0.0f};
  const std::size_t n = frame.pixel_count();
  std::size_t hi = 0, sh = 0;
  for (std::size_t w = 0; w < highlight.size(); ++w) {
    hi += static_cast<std::size_t>(std::popcount(highlight[w]));
    sh += static_cast<std::size_t>(std::popcount(shadow[w]));
  }
  if (hi + sh == 0 || n == 0) return {0.0f, 0.0f};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    std::uint8_t* p = frame.data.data() + 3 * i;
    if (highlight[i / 64] & bit) {
      p[0] = 255, p[1] = 40, p[2] = 40;
    } else if (shadow[i / 64] & bit) {
      p[0] = 70, p[1] = 120, p[2] = 255;
    }
  }
  const auto total = static_cast<float>(static_cast<double>(n));
  // Fractions of the frame, not percentages: 5 highlights in 100 pixels give 0.05.
  return {static_cast<float>(hi) / total, static_cast<float>(sh) / total};
}

std::pair<float, float> mark(RgbImage& frame) { return Marks::find(frame).paint(frame); }

}  // namespace lx_image::clipping
