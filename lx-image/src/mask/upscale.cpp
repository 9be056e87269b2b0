// Mask resampling. Until the local tools bring their own filter this is a
// plain bilinear resample with pixel-centre alignment: the develop chain
// needs a mask of exactly the frame's size to blend by.
#include <algorithm>
#include <cmath>

#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::mask {

Mask upscale(const Mask& m, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Mask(width, height);
  if (m.width == width && m.height == height) return m;
  Mask out(width, height);
  if (m.empty() || m.data.size() < m.pixel_count()) return out;
  const float sx = static_cast<float>(m.width) / static_cast<float>(width);
  const float sy = static_cast<float>(m.height) / static_cast<float>(height);
  parallel::for_rows(height, width, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const float fy = std::clamp((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f, static_cast<float>(m.height - 1));
      const auto ya = static_cast<std::uint32_t>(fy);
      const std::uint32_t yb = std::min(ya + 1, m.height - 1);
      const float ty = fy - static_cast<float>(ya);
      std::uint8_t* dst = out.row(y);
      for (std::uint32_t x = 0; x < width; ++x) {
        const float fx = std::clamp((static_cast<float>(x) + 0.5f) * sx - 0.5f, 0.0f, static_cast<float>(m.width - 1));
        const auto xa = static_cast<std::uint32_t>(fx);
        const std::uint32_t xb = std::min(xa + 1, m.width - 1);
        const float tx = fx - static_cast<float>(xa);
        const float top = m.row(ya)[xa] * (1.0f - tx) + m.row(ya)[xb] * tx;
        const float bottom = m.row(yb)[xa] * (1.0f - tx) + m.row(yb)[xb] * tx;
        dst[x] = num::to_u8(top * (1.0f - ty) + bottom * ty);
      }
    }
  });
  return out;
}

}  // namespace lx_image::mask
