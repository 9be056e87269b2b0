// Box means and minima; see box.hpp.
#include "box.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "lx_image/parallel.hpp"
#include "simd.hpp"

namespace lx_image::box {
namespace {

// Columns per task of a column pass: a few cache lines wide, so each task
// streams its own stripe of every row.
constexpr std::uint32_t kStripe = 64;

// One sliding step over a run of columns: out = sum / d; sum += add - ...
// written as two operations, add then subtract, like the row pass.
LX_KERNEL_BODY void step_body(float* sum, const float* add, const float* sub, float* out, float d,
                              std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = sum[i] / d;
    sum[i] += add[i];
    sum[i] -= sub[i];
  }
}
LX_KERNEL_AVX2 void step_avx2(float* sum, const float* add, const float* sub, float* out, float d,
                              std::size_t n) noexcept {
  step_body(sum, add, sub, out, d, n);
}
void step(float* sum, const float* add, const float* sub, float* out, float d, std::size_t n) noexcept {
  if (simd::avx2()) step_avx2(sum, add, sub, out, d, n);
  else step_body(sum, add, sub, out, d, n);
}

LX_KERNEL_BODY void accumulate_body(float* sum, const float* add, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) sum[i] += add[i];
}
LX_KERNEL_AVX2 void accumulate_avx2(float* sum, const float* add, std::size_t n) noexcept {
  accumulate_body(sum, add, n);
}
void accumulate(float* sum, const float* add, std::size_t n) noexcept {
  if (simd::avx2()) accumulate_avx2(sum, add, n);
  else accumulate_body(sum, add, n);
}

void mean_1d(const float* src, float* dst, std::uint32_t n, std::uint32_t r) {
  const std::int64_t last = std::int64_t{n} - 1, rr = r;
  const float d = static_cast<float>(2 * std::uint64_t{r} + 1);
  float sum = 0.0f;
  for (std::uint32_t k = 0; k < r; ++k) sum += src[0];
  for (std::int64_t k = 0; k <= rr; ++k) sum += src[std::min(k, last)];
  for (std::int64_t j = 0; j <= last; ++j) {
    dst[j] = sum / d;
    sum += src[std::min(last, j + rr + 1)];
    sum -= src[std::max<std::int64_t>(0, j - rr)];
  }
}

// out[j] = min of src[max(0, j - r) ..= min(n - 1, j + r)] by a monotonic
// queue of indices: each enters once at the back after every queued index
// whose value is not smaller has left; the front leaves once it is more
// than r behind.
void min_1d(const float* src, float* dst, std::uint32_t n, std::uint32_t r, std::vector<std::uint32_t>& q) {
  q.resize(n);
  std::size_t head = 0, tail = 0;
  std::uint32_t next = 0;  // the next index to enter
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint64_t reach = std::min<std::uint64_t>(std::uint64_t{j} + r, n - 1);
    for (; next <= reach; ++next) {
      while (tail > head && !(src[q[tail - 1]] < src[next])) --tail;
      q[tail++] = next;
    }
    while (std::uint64_t{q[head]} + r < j) ++head;
    dst[j] = src[q[head]];
  }
}

}  // namespace

void mean_rows(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  if (w == 0) return;
  parallel::for_rows(h, std::size_t{w} * 2, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) mean_1d(src + std::size_t{y} * w, dst + std::size_t{y} * w, w, r);
  });
}

void mean_cols(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  if (h == 0) return;
  const std::uint32_t stripes = (w + kStripe - 1) / kStripe;
  const std::int64_t last = std::int64_t{h} - 1, rr = r;
  const float d = static_cast<float>(2 * std::uint64_t{r} + 1);
  parallel::for_rows(stripes, std::size_t{h} * kStripe * 2, [&](std::uint32_t s0, std::uint32_t s1) {
    std::vector<float> sum(kStripe);
    for (std::uint32_t s = s0; s < s1; ++s) {
      const std::uint32_t x0 = s * kStripe, n = std::min(kStripe, w - x0);
      const auto row = [&](std::int64_t y) { return src + static_cast<std::size_t>(y) * w + x0; };
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (std::uint32_t k = 0; k < r; ++k) accumulate(sum.data(), row(0), n);
      for (std::int64_t k = 0; k <= rr; ++k) accumulate(sum.data(), row(std::min(k, last)), n);
      for (std::int64_t y = 0; y <= last; ++y)
        step(sum.data(), row(std::min(last, y + rr + 1)), row(std::max<std::int64_t>(0, y - rr)),
             dst + static_cast<std::size_t>(y) * w + x0, d, n);
    }
  });
}

void blur3(const float* in, float* tmp, float* out, std::uint32_t w, std::uint32_t h, std::uint32_t radius) {
  if (w == 0 || h == 0) return;
  const std::uint32_t rh = std::max(std::min((w - 1) / 2, radius), 1u);
  const std::uint32_t rv = std::max(std::min((h - 1) / 2, radius), 1u);
  const float* src = in;
  for (int pass = 0; pass < 3; ++pass) {
    mean_rows(src, tmp, w, h, rh);
    mean_cols(tmp, out, w, h, rv);
    src = out;
  }
}

void min_rows(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  parallel::for_rows(h, std::size_t{w} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<std::uint32_t> q;
    for (std::uint32_t y = y0; y < y1; ++y) min_1d(src + std::size_t{y} * w, dst + std::size_t{y} * w, w, r, q);
  });
}

void min_cols(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  parallel::for_rows(w, std::size_t{h} * 6, [&](std::uint32_t x0, std::uint32_t x1) {
    std::vector<std::uint32_t> q;
    std::vector<float> col(h), out(h);
    for (std::uint32_t x = x0; x < x1; ++x) {
      for (std::uint32_t y = 0; y < h; ++y) col[y] = src[std::size_t{y} * w + x];
      min_1d(col.data(), out.data(), h, r, q);
      for (std::uint32_t y = 0; y < h; ++y) dst[std::size_t{y} * w + x] = out[y];
    }
  });
}

}  // namespace lx_image::box
