// Mask resampling: a plain bilinear resample with pixel-centre alignment.
// The develop chain needs a mask of exactly the frame's size to blend by,
// and refinement brings its working-size result to the photograph's.
//
// The source position and weight of a column are the same on every row, so
// they are computed once per call; the two source rows of an output row are
// read as floats once per row, and the x loop becomes a pair of look-ups
// and the weighting, which vectorises (AVX2 or AVX-512 where the processor
// has it). Every value goes through the same operations as the per-pixel
// formula, except where all four samples are one value, which is the value
// itself (a layer's coverage is mostly such runs of 0 and 255).
#include <algorithm>
#include <cmath>
#include <cstring>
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
                               std::uint8_t* dst, std::uint32_t x0, std::uint32_t x1) noexcept {
  const std::uint32_t* xa = c.a.data();
  const std::uint32_t* xb = c.b.data();
  const float* tx = c.t.data();
  const float* ux = c.u.data();
  const float uy = 1.0f - ty;
  for (std::uint32_t x = x0; x < x1; ++x) {
    const float top = top_row[xa[x]] * ux[x] + top_row[xb[x]] * tx[x];
    const float bottom = bottom_row[xa[x]] * ux[x] + bottom_row[xb[x]] * tx[x];
    dst[x] = num::to_u8(top * uy + bottom * ty);
  }
}

void row_base(const float* t, const float* b, const Columns& c, float ty, std::uint8_t* dst, std::uint32_t x0,
              std::uint32_t x1) noexcept {
  row_kernel(t, b, c, ty, dst, x0, x1);
}
LX_KERNEL_AVX2 void row_avx2(const float* t, const float* b, const Columns& c, float ty, std::uint8_t* dst,
                             std::uint32_t x0, std::uint32_t x1) noexcept {
  row_kernel(t, b, c, ty, dst, x0, x1);
}
LX_KERNEL_AVX512 void row_avx512(const float* t, const float* b, const Columns& c, float ty, std::uint8_t* dst,
                                 std::uint32_t x0, std::uint32_t x1) noexcept {
  row_kernel(t, b, c, ty, dst, x0, x1);
}

void row_any(const float* t, const float* b, const Columns& c, float ty, std::uint8_t* dst, std::uint32_t x0,
             std::uint32_t x1, simd::Width level) noexcept {
  if (x1 <= x0) return;
  if (level == simd::Width::avx512)
    row_avx512(t, b, c, ty, dst, x0, x1);
  else if (level == simd::Width::avx2)
    row_avx2(t, b, c, ty, dst, x0, x1);
  else
    row_base(t, b, c, ty, dst, x0, x1);
}

// One output row from the source rows `top` and `bottom`. Where both rows
// hold one value v over a run of source columns, every output column whose
// two source columns lie in the run is v itself: its four samples are v,
// and the weighting's rounding errors (a few units in the last place of v)
// stay far below the half a level that would change the rounded byte. Those
// columns are filled; the others are weighted.
void resample_row(const std::uint8_t* top, const std::uint8_t* bottom, const float* top_f, const float* bottom_f,
                  std::uint32_t source_width, const Columns& c, const std::vector<std::uint32_t>& first_at,
                  const std::vector<std::uint32_t>& end_at, float ty, std::uint8_t* dst, std::uint32_t width,
                  simd::Width level) noexcept {
  std::uint32_t x = 0;  // outputs [0, x) are written
  for (std::uint32_t s = 0; s < source_width;) {
    const std::uint8_t v = top[s];
    if (bottom[s] != v) {
      ++s;
      continue;
    }
    std::uint32_t e = s;
    while (e + 1 < source_width && top[e + 1] == v && bottom[e + 1] == v) ++e;
    // Outputs with a >= s and b <= e.
    const std::uint32_t lo = std::max(first_at[s], x), hi = end_at[e];
    if (lo < hi) {
      row_any(top_f, bottom_f, c, ty, dst, x, lo, level);
      std::memset(dst + lo, v, hi - lo);
      x = hi;
    }
    s = e + 1;
  }
  row_any(top_f, bottom_f, c, ty, dst, x, width, level);
}

}  // namespace

Mask upscale(const Mask& m, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Mask(std::max(width, 1u), std::max(height, 1u));
  if (m.width == width && m.height == height) return m;
  if (m.empty() || m.data.size() < m.pixel_count()) return Mask(width, height);
  Mask out = Mask::unfilled(width, height);  // every pixel is written below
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
  // first_at[s]: the first output column whose left source column is s or
  // later; end_at[s]: the first whose right source column is past s. Both
  // source columns grow with the output column.
  std::vector<std::uint32_t> first_at(m.width + 1, width), end_at(m.width, width);
  for (std::uint32_t x = width; x-- > 0;) {
    first_at[cols.a[x]] = x;
    if (x > 0)
      for (std::uint32_t s = cols.b[x - 1]; s < cols.b[x]; ++s) end_at[s] = x;
  }
  for (std::uint32_t s = 0; s < cols.b[0]; ++s) end_at[s] = 0;
  for (std::uint32_t s = m.width; s-- > 0;) first_at[s] = std::min(first_at[s], first_at[s + 1]);
  const simd::Width level = simd::avx512() ? simd::Width::avx512
                            : simd::avx2() ? simd::Width::avx2
                                           : simd::Width::baseline;
  parallel::for_rows(height, width, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> top(m.width), bottom(m.width);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const float fy = std::clamp((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f, static_cast<float>(m.height - 1));
      const auto ya = static_cast<std::uint32_t>(fy);
      const std::uint32_t yb = std::min(ya + 1, m.height - 1);
      const float ty = fy - static_cast<float>(ya);
      std::copy_n(m.row(ya), m.width, top.begin());
      std::copy_n(m.row(yb), m.width, bottom.begin());
      resample_row(m.row(ya), m.row(yb), top.data(), bottom.data(), m.width, cols, first_at, end_at, ty, out.row(y),
                   width, level);
    }
  });
  return out;
}

}  // namespace lx_image::mask
