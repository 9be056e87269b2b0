// Mask resampling: a plain bilinear resample with pixel-centre alignment.
// The develop chain needs a mask of exactly the frame's size to blend by,
// and refinement brings its working-size result to the photograph's.
//
// The source position and weight of a column are the same on every row, so
// they are computed once per call; the two source rows of an output row are
// read as floats once per row, and the x loop becomes a pair of look-ups
// and the weighting, which vectorises (AVX2 where the processor has it).
// Every value goes through the same operations as the per-pixel formula.
#include <algorithm>
#include <cmath>
#include <vector>

#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "../simd.hpp"

namespace lx_image::mask {
namespace {

struct Columns {
  std::vector<std::uint32_t> a, b;  // left and right source column
  std::vector<float> t, u;          // weight of the right one, and 1 - t
};

LX_KERNEL_BODY void row_kernel(const float* top_row, const float* bottom_row, const Columns& c, float ty,
                               std::uint8_t* dst, std::uint32_t width) noexcept {
  const std::uint32_t* xa = c.a.data();
  const std::uint32_t* xb = c.b.data();
  const float* tx = c.t.data();
  const float* ux = c.u.data();
  const float uy = 1.0f - ty;
  for (std::uint32_t x = 0; x < width; ++x) {
    const float top = top_row[xa[x]] * ux[x] + top_row[xb[x]] * tx[x];
    const float bottom = bottom_row[xa[x]] * ux[x] + bottom_row[xb[x]] * tx[x];
    dst[x] = num::to_u8(top * uy + bottom * ty);
  }
}

void row_base(const float* t, const float* b, const Columns& c, float ty, std::uint8_t* dst, std::uint32_t w) noexcept {
  row_kernel(t, b, c, ty, dst, w);
}
LX_KERNEL_AVX2 void row_avx2(const float* t, const float* b, const Columns& c, float ty, std::uint8_t* dst,
                             std::uint32_t w) noexcept {
  row_kernel(t, b, c, ty, dst, w);
}

}  // namespace

Mask upscale(const Mask& m, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Mask(std::max(width, 1u), std::max(height, 1u));
  if (m.width == width && m.height == height) return m;
  Mask out(width, height);
  if (m.empty() || m.data.size() < m.pixel_count()) return out;
  const float sx = static_cast<float>(m.width) / static_cast<float>(width);
  const float sy = static_cast<float>(m.height) / static_cast<float>(height);
  Columns cols;
  cols.a.resize(width);
  cols.b.resize(width);
  cols.t.resize(width);
  cols.u.resize(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    const float fx = std::clamp((static_cast<float>(x) + 0.5f) * sx - 0.5f, 0.0f, static_cast<float>(m.width - 1));
    const auto xa = static_cast<std::uint32_t>(fx);
    cols.a[x] = xa;
    cols.b[x] = std::min(xa + 1, m.width - 1);
    cols.t[x] = fx - static_cast<float>(xa);
    cols.u[x] = 1.0f - cols.t[x];
  }
  const bool avx2 = simd::avx2();
  parallel::for_rows(height, width, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> top(m.width), bottom(m.width);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const float fy = std::clamp((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f, static_cast<float>(m.height - 1));
      const auto ya = static_cast<std::uint32_t>(fy);
      const std::uint32_t yb = std::min(ya + 1, m.height - 1);
      const float ty = fy - static_cast<float>(ya);
      std::copy_n(m.row(ya), m.width, top.begin());
      std::copy_n(m.row(yb), m.width, bottom.begin());
      if (avx2)
        row_avx2(top.data(), bottom.data(), cols, ty, out.row(y), width);
      else
        row_base(top.data(), bottom.data(), cols, ty, out.row(y), width);
    }
  });
  return out;
}

}  // namespace lx_image::mask
