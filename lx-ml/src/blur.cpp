/*
 * Measures focus as the variance of a 4-neighbour Laplacian in each tile of a 4 x 4 grid and keeps
 * the highest, so one sharp subject is enough in front of a smooth background. The second measure
 * repeats this at half size, where the finest detail and noise are averaged away.
 */
#include "lx_ml/blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "lx_image/resize.hpp"

namespace lx_ml::blur {

float sharpness(const lx_image::GrayImage& gray) {
  const std::uint32_t w = gray.width, h = gray.height;
  if (w < 8 || h < 8 || gray.data.size() < gray.pixel_count()) return 0.0f;
  const std::uint32_t tw = w >> 2, th = h >> 2;
  if (tw < 3 || th < 3) return 0.0f;  // no tile has an interior
  float best = 0.0f;
  for (std::uint32_t ty = 0; ty < 4; ++ty) {
    for (std::uint32_t tx = 0; tx < 4; ++tx) {
      // Sums of integers are exact in double for any frame this size, so
      // summing per row in integers changes no value.
      double sum = 0.0, sum2 = 0.0;
      std::uint64_t n = 0;
      for (std::uint32_t y = ty * th + 1; y <= ty * th + th - 2; ++y) {
        const std::uint8_t* up = gray.row(y - 1);
        const std::uint8_t* row = gray.row(y);
        const std::uint8_t* down = gray.row(y + 1);
        std::int64_t s = 0, s2 = 0;
        // Stays one pixel inside the tile, so no neighbour belongs to another: with tw = 25 and tx
        // = 1, x runs from 26 to 48, the 23 pixels added to n.
        for (std::uint32_t x = tx * tw + 1; x <= tx * tw + tw - 2; ++x) {
          const std::int32_t l = row[x - 1] + row[x + 1] + up[x] + down[x] - 4 * row[x];
          s += l;
          s2 += l * l;
        }
        sum += static_cast<double>(s);
        sum2 += static_cast<double>(s2);
        n += tw - 2;
      }
      const double mean = sum / static_cast<double>(n);
      double var = sum2 / static_cast<double>(n) - mean * mean;
      if (var < 0.0) var = 0.0;
      const float v = static_cast<float>(var);
      if (v > best) best = v;  // a NaN never wins
    }
  }
  return best;
}

float resolved(const lx_image::GrayImage& gray) {
  // Half of a side under 16 is under 8, where sharpness answers 0, so such frames are measured
  // unreduced.
  if (gray.width < 16 || gray.height < 16) return sharpness(gray);
  return sharpness(
      lx_image::resize::resample(gray, gray.width >> 1, gray.height >> 1, lx_image::resize::Filter::Triangle));
}

}  // namespace lx_ml::blur
