// Plane passes shared by the wavelet pass, the YOND denoiser and the detail
// stages (private): the a trous smoothing step and the 3 x 3 mean of
// squares, written into buffers the caller owns (scratch.hpp), so a
// denoiser allocates its working planes once and never zero-fills them.
//
// Each pass runs per row on the data-parallel pool and writes only its own
// rows, so the results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::planes {

// The smoothing step at `spacing`: B3-spline taps 1/16, 1/4, 3/8, 1/4, 1/16
// at offsets -2s ... 2s along rows into tmp, then along columns into out;
// positions outside mirror without repeating the edge (-p below 0,
// 2 (n - 1) - p beyond the end), then clamp. When `detail` is given it
// receives in - out as well (the wavelet detail of this step).
void atrous(const float* in, float* tmp, float* out, std::uint32_t w, std::uint32_t h, std::uint32_t spacing,
            float* detail = nullptr);

// Horizontal sums of squares of (a - b) (or of a, when b is null) over each
// position's in-bounds neighbours of one row; sq is scratch of w values.
void row_square_sums(const float* a, const float* b, float* out, std::uint32_t w, float* sq);

// For rows [y0, y1): calls fn(y, m) with m the 3 x 3 mean square of the
// plane (a - b) (or a) at row y, counting only neighbours inside the plane.
template <class Fn>
void mean_square_rows(const float* a, const float* b, std::uint32_t w, std::uint32_t h, std::uint32_t y0,
                      std::uint32_t y1, Fn&& fn) {
  std::vector<float> ring(std::size_t{w} * 3), sq(w), m(w), columns(w);
  const auto slot = [&](std::uint32_t y) { return ring.data() + std::size_t{y % 3} * w; };
  const auto row_sums = [&](std::uint32_t y) {
    row_square_sums(a + std::size_t{y} * w, b ? b + std::size_t{y} * w : nullptr, slot(y), w, sq.data());
  };
  for (std::uint32_t x = 0; x < w; ++x) columns[x] = (x == 0 || x + 1 == w) ? (w == 1 ? 1.0f : 2.0f) : 3.0f;
  if (y0 > 0) row_sums(y0 - 1);
  row_sums(y0);
  for (std::uint32_t y = y0; y < y1; ++y) {
    if (y + 1 < h) row_sums(y + 1);
    const float rows = static_cast<float>((y > 0 ? 1 : 0) + 1 + (y + 1 < h ? 1 : 0));
    kernels::mean_of_rows(y > 0 ? slot(y - 1) : nullptr, slot(y), y + 1 < h ? slot(y + 1) : nullptr, columns.data(),
                          rows, m.data(), w);
    fn(y, static_cast<const float*>(m.data()));
  }
}

// The 3 x 3 mean square of (a - b) (or a) into out, whole plane.
void mean_square(const float* a, const float* b, float* out, std::uint32_t w, std::uint32_t h);

// The 2 x 2 means of a w x h plane of `channels` interleaved values per
// pixel into floor(w / 2) x floor(h / 2) pixels: for each channel
// (p(2x, 2y) + p(2x + 1, 2y) + p(2x, 2y + 1) + p(2x + 1, 2y + 1)) x 0.25,
// summed in that order. An odd last row or column is left out.
void halve(const float* in, std::uint32_t w, std::uint32_t h, std::uint32_t channels, float* out) noexcept;

// Runs fn(i0, i1) over index ranges of a w x h plane, one band of rows per task.
template <class Fn>
void for_values(std::uint32_t w, std::uint32_t h, std::size_t work_per_value, Fn&& fn) {
  parallel::for_rows(h, std::size_t{w} * work_per_value,
                     [&](std::uint32_t y0, std::uint32_t y1) { fn(std::size_t{y0} * w, std::size_t{y1} * w); });
}

}  // namespace lx_image::planes
