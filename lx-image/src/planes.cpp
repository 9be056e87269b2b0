// Plane passes; see planes.hpp.
#include "planes.hpp"

#include <algorithm>

namespace lx_image::planes {
namespace {

// Mirror without repeating the edge (-p below 0, 2 (n - 1) - p beyond the
// end), then clamp into [0, n - 1]: with taps longer than the side a tap
// mirrored once may still lie outside, and takes the nearest edge.
std::int64_t mirror(std::int64_t p, std::int64_t n) {
  // For n = 5, -2 becomes 2 and 6 becomes 8 - 6 = 2; 9 becomes -1 and is clamped to 0. A side of 1
  // always ends at 0.
  if (p < 0) p = -p;
  else if (p >= n) p = 2 * (n - 1) - p;
  return std::clamp<std::int64_t>(p, 0, n - 1);
}

// Rows [y0, y1) only. in and out must not overlap, since later taps would read values already
// smoothed.
void atrous_rows(const float* in, float* out, std::uint32_t w, std::uint32_t y0, std::uint32_t y1, std::uint32_t s) {
  // Signed 64-bit, so x - s2 may go below zero and doubling the spacing cannot wrap.
  const std::int64_t n = w, s1 = s, s2 = 2 * std::int64_t{s};
  // Columns whose five taps lie inside the row run through the kernel.
  const std::int64_t lo = std::min<std::int64_t>(s2, n), hi = std::max<std::int64_t>(lo, n - s2);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const float* r = in + std::size_t{y} * w;
    float* o = out + std::size_t{y} * w;
    const auto edge = [&](std::int64_t x) {
      o[x] = kernels::b3(r[mirror(x - s2, n)], r[mirror(x - s1, n)], r[x], r[mirror(x + s1, n)], r[mirror(x + s2, n)]);
    };
    // With w = 10 and s = 2 the edges are columns 0 to 3 and 6 to 9, and the kernel takes 4 and 5.
    // With w = 6 the middle is empty and the two edge loops cover the row.
    for (std::int64_t x = 0; x < lo; ++x) edge(x);
    if (hi > lo)
      kernels::taps5(r + lo - s2, r + lo - s1, r + lo, r + lo + s1, r + lo + s2, o + lo,
                     static_cast<std::size_t>(hi - lo));
    for (std::int64_t x = hi; x < n; ++x) edge(x);
  }
}

void atrous_cols(const float* in, float* out, std::uint32_t w, std::uint32_t h, std::uint32_t y0, std::uint32_t y1,
                 std::uint32_t s, const float* source, float* detail) {
  const std::int64_t n = h, s1 = s, s2 = 2 * std::int64_t{s};
  // Mirrors whole rows, so the kernel needs no edge case here. The rows it reads may lie outside
  // [y0, y1).
  const auto row = [&](std::int64_t y) { return in + static_cast<std::size_t>(mirror(y, n)) * w; };
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::size_t o = std::size_t{y} * w;
    kernels::taps5(row(y - s2), row(y - s1), row(y), row(y + s1), row(y + s2), out + o, w);
    if (detail) kernels::diff(source + o, out + o, detail + o, w);
  }
}

}  // namespace

void atrous(const float* in, float* tmp, float* out, std::uint32_t w, std::uint32_t h, std::uint32_t spacing,
            float* detail) {
  // The row pass has to finish over the whole plane before the column pass starts, because a strip
  // there reads rows of tmp that other strips wrote. tmp must be separate from in and out, and
  // with `detail` out must not be in, which is read again after out's row is written.
  parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) { atrous_rows(in, tmp, w, y0, y1, spacing); });
  parallel::for_rows(h, std::size_t{w} * 2, [&](std::uint32_t y0, std::uint32_t y1) {
    atrous_cols(tmp, out, w, h, y0, y1, spacing, in, detail);
  });
}

void row_square_sums(const float* a, const float* b, float* out, std::uint32_t w, float* sq) {
  if (b) kernels::diff_square(a, b, sq, w);
  else kernels::square(a, sq, w);
  // A single column has no neighbours, and the end formulas below would read outside sq.
  if (w == 1) {
    out[0] = sq[0];
    return;
  }
  // The two ends have one neighbour less: squares 1, 4, 9, 16 give 5, 14, 29, 25.
  out[0] = sq[0] + sq[1];
  if (w > 2) kernels::sum3(sq, out + 1, w - 2);
  out[w - 1] = sq[w - 2] + sq[w - 1];
}

void mean_square(const float* a, const float* b, float* out, std::uint32_t w, std::uint32_t h) {
  parallel::for_rows(h, std::size_t{w} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    // The row m is reused for the next y, so the callback copies it out at once.
    mean_square_rows(a, b, w, h, y0, y1,
                     [&](std::uint32_t y, const float* m) { std::copy(m, m + w, out + std::size_t{y} * w); });
  });
}

void halve(const float* in, std::uint32_t w, std::uint32_t h, std::uint32_t channels, float* out) noexcept {
  // Rounds down: a 5 x 3 plane becomes 2 x 1, its last column and row unread.
  const std::uint32_t hw = w / 2, hh = h / 2;
  const std::size_t row = std::size_t{w} * channels;
  for (std::uint32_t y = 0; y < hh; ++y) {
    const float* top = in + std::size_t{2 * y} * row;
    const float* bottom = top + row;
    float* o = out + std::size_t{y} * hw * channels;
    for (std::uint32_t x = 0; x < hw; ++x)
      for (std::uint32_t k = 0; k < channels; ++k) {
        const std::size_t l = std::size_t{2 * x} * channels + k, r = l + channels;
        o[std::size_t{x} * channels + k] = (top[l] + top[r] + bottom[l] + bottom[r]) * 0.25f;
      }
  }
}

}  // namespace lx_image::planes
