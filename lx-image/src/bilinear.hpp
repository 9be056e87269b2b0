// Bilinear sampling between four neighbours (private): the blend written
// once. Callers keep their own addressing and edge rules (clamping to the
// last row and column, or counting neighbours outside as 0) and pass the
// four values and the position's fractions.
//
// Two forms, which differ in rounding and so are not interchangeable where
// bytes are pinned:
// - weights: (1 - fy) ((1 - fx) v00 + fx v10) + fy ((1 - fx) v01 + fx v11),
//   the alignment's warp, the features' descriptors and the learned
//   geometry's template matching;
// - steps: top = v00 + (v10 - v00) fx, bottom = v01 + (v11 - v01) fx, then
//   top + (bottom - top) fy, the retouching's patch sampling.
// v00 is at (x0, y0), v10 at (x0 + 1, y0), v01 at (x0, y0 + 1).
//
// rgb_clamped is the one addressing shared by the panorama's samplers of
// float and of kept 16-bit frames: three channels by `weights`, the last
// row and column clamped, nothing outside the grid.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

namespace lx_image::bilinear {

inline float weights(float v00, float v10, float v01, float v11, float fx, float fy) noexcept {
  return (1.0f - fy) * ((1.0f - fx) * v00 + fx * v10) + fy * ((1.0f - fx) * v01 + fx * v11);
}

inline float steps(float v00, float v10, float v01, float v11, float fx, float fy) noexcept {
  const float top = v00 + (v10 - v00) * fx;
  const float bottom = v01 + (v11 - v01) * fx;
  return top + (bottom - top) * fy;
}

// at(a, b, ch) gives channel ch of the grid's sample at column a, row b.
template <class At>
std::optional<std::array<float, 3>> rgb_clamped(std::size_t width, std::size_t height, double x, double y, At at) {
  if (width == 0 || height == 0) return std::nullopt;
  const auto wm = static_cast<double>(width - 1), hm = static_cast<double>(height - 1);
  if (!(x >= 0) || !(y >= 0) || x > wm || y > hm) return std::nullopt;
  const auto x0 = static_cast<std::size_t>(std::floor(x)), y0 = static_cast<std::size_t>(std::floor(y));
  const std::size_t x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const auto fx = static_cast<float>(x - static_cast<double>(x0)), fy = static_cast<float>(y - static_cast<double>(y0));
  std::array<float, 3> out{};
  for (std::size_t ch = 0; ch < 3; ++ch)
    out[ch] = weights(at(x0, y0, ch), at(x1, y0, ch), at(x0, y1, ch), at(x1, y1, ch), fx, fy);
  return out;
}

}  // namespace lx_image::bilinear
