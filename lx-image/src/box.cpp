// Box means and minima; see box.hpp.
#include "box.hpp"

#include <immintrin.h>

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

// The box mean of mean_1d along eight rows at once: `in` holds sample j
// of row l at in[8 j + l], `out` likewise; every lane performs mean_1d's
// operations in its order.
constexpr std::uint32_t kLanes = 8;
LX_KERNEL_BODY void mean_lanes_body(const float* in, float* out, std::uint32_t n, std::uint32_t r) noexcept {
  const std::int64_t last = std::int64_t{n} - 1, rr = r;
  const float d = static_cast<float>(2 * std::uint64_t{r} + 1);
  float sum[kLanes] = {};
  for (std::uint32_t k = 0; k < r; ++k)
    for (std::uint32_t l = 0; l < kLanes; ++l) sum[l] += in[l];
  for (std::int64_t k = 0; k <= rr; ++k) {
    const float* v = in + std::min(k, last) * kLanes;
    for (std::uint32_t l = 0; l < kLanes; ++l) sum[l] += v[l];
  }
  for (std::int64_t j = 0; j <= last; ++j) {
    const float* add = in + std::min(last, j + rr + 1) * kLanes;
    const float* sub = in + std::max<std::int64_t>(0, j - rr) * kLanes;
    float* o = out + j * kLanes;
    for (std::uint32_t l = 0; l < kLanes; ++l) {
      o[l] = sum[l] / d;
      sum[l] += add[l];
      sum[l] -= sub[l];
    }
  }
}
// The same steps on one vector of eight lanes (the compiler keeps the
// body's lanes apart).
LX_KERNEL_AVX2 void mean_lanes_avx2(const float* in, float* out, std::uint32_t n, std::uint32_t r) noexcept {
  const std::int64_t last = std::int64_t{n} - 1, rr = r;
  const __m256 d = _mm256_set1_ps(static_cast<float>(2 * std::uint64_t{r} + 1));
  __m256 sum = _mm256_setzero_ps();
  const __m256 first = _mm256_loadu_ps(in);
  for (std::uint32_t k = 0; k < r; ++k) sum = _mm256_add_ps(sum, first);
  for (std::int64_t k = 0; k <= rr; ++k) sum = _mm256_add_ps(sum, _mm256_loadu_ps(in + std::min(k, last) * kLanes));
  for (std::int64_t j = 0; j <= last; ++j) {
    _mm256_storeu_ps(out + j * kLanes, _mm256_div_ps(sum, d));
    sum = _mm256_add_ps(sum, _mm256_loadu_ps(in + std::min(last, j + rr + 1) * kLanes));
    sum = _mm256_sub_ps(sum, _mm256_loadu_ps(in + std::max<std::int64_t>(0, j - rr) * kLanes));
  }
}
void mean_lanes(const float* in, float* out, std::uint32_t n, std::uint32_t r) noexcept {
  if (simd::avx2()) mean_lanes_avx2(in, out, n, r);
  else mean_lanes_body(in, out, n, r);
}

// Eight rows of w values (row l at rows + l w) into lanes (value x of row l
// at lanes[8 x + l]) and back, eight by eight columns as 8 x 8 transposes.
LX_KERNEL_AVX2 void transpose8(__m256 (&v)[8]) noexcept {
  __m256 t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_ps(v[k], v[k + 1]);
    t[k + 1] = _mm256_unpackhi_ps(v[k], v[k + 1]);
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
    v[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
  }
}
LX_KERNEL_AVX2 void to_lanes_avx2(const float* rows, std::uint32_t w, float* lanes) noexcept {
  std::uint32_t x = 0;
  for (; x + kLanes <= w; x += kLanes) {
    __m256 v[8];
    for (std::uint32_t l = 0; l < kLanes; ++l) v[l] = _mm256_loadu_ps(rows + std::size_t{l} * w + x);
    transpose8(v);
    for (std::uint32_t k = 0; k < kLanes; ++k) _mm256_storeu_ps(lanes + std::size_t{x + k} * kLanes, v[k]);
  }
  for (; x < w; ++x)
    for (std::uint32_t l = 0; l < kLanes; ++l) lanes[std::size_t{x} * kLanes + l] = rows[std::size_t{l} * w + x];
}
LX_KERNEL_AVX2 void from_lanes_avx2(const float* lanes, std::uint32_t w, float* rows) noexcept {
  std::uint32_t x = 0;
  for (; x + kLanes <= w; x += kLanes) {
    __m256 v[8];
    for (std::uint32_t k = 0; k < kLanes; ++k) v[k] = _mm256_loadu_ps(lanes + std::size_t{x + k} * kLanes);
    transpose8(v);
    for (std::uint32_t l = 0; l < kLanes; ++l) _mm256_storeu_ps(rows + std::size_t{l} * w + x, v[l]);
  }
  for (; x < w; ++x)
    for (std::uint32_t l = 0; l < kLanes; ++l) rows[std::size_t{l} * w + x] = lanes[std::size_t{x} * kLanes + l];
}
void to_lanes(const float* rows, std::uint32_t w, float* lanes) noexcept {
  if (simd::avx2()) return to_lanes_avx2(rows, w, lanes);
  for (std::uint32_t l = 0; l < kLanes; ++l)
    for (std::uint32_t x = 0; x < w; ++x) lanes[std::size_t{x} * kLanes + l] = rows[std::size_t{l} * w + x];
}
void from_lanes(const float* lanes, std::uint32_t w, float* rows) noexcept {
  if (simd::avx2()) return from_lanes_avx2(lanes, w, rows);
  for (std::uint32_t l = 0; l < kLanes; ++l)
    for (std::uint32_t x = 0; x < w; ++x) rows[std::size_t{l} * w + x] = lanes[std::size_t{x} * kLanes + l];
}

// out[i] = the lesser of out[i] and in[i], for values without NaN (where
// the least of a window is one value whatever the order of comparing).
LX_KERNEL_BODY void least_body(float* out, const float* in, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] < out[i] ? in[i] : out[i];
}
LX_KERNEL_AVX2 void least_avx2(float* out, const float* in, std::size_t n) noexcept { least_body(out, in, n); }
void least(float* out, const float* in, std::size_t n) noexcept {
  if (simd::avx2()) least_avx2(out, in, n);
  else least_body(out, in, n);
}

// out[j] = min of src[max(0, j - r) ..= min(n - 1, j + r)]: the window's
// values taken in turn over every inner position at once (the window lies
// whole inside the row there), the few positions near the ends one by one.
void min_1d(const float* src, float* dst, std::uint32_t n, std::uint32_t r) {
  const std::uint64_t width = 2 * std::uint64_t{r} + 1;
  std::uint32_t inner_begin = n, inner_end = n;
  if (n >= width) {
    inner_begin = r;
    inner_end = n - r;
    const std::size_t count = inner_end - inner_begin;
    std::copy_n(src, count, dst + inner_begin);
    for (std::uint64_t k = 1; k < width; ++k) least(dst + inner_begin, src + k, count);
  }
  const auto edge = [&](std::uint32_t j) {
    const std::uint32_t lo = j > r ? j - r : 0;
    const std::uint32_t hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{j} + r, n - 1));
    float m = src[lo];
    for (std::uint32_t t = lo + 1; t <= hi; ++t) m = src[t] < m ? src[t] : m;
    dst[j] = m;
  };
  for (std::uint32_t j = 0; j < std::min(inner_begin, n); ++j) edge(j);
  for (std::uint32_t j = inner_end; j < n; ++j) edge(j);
}

}  // namespace

void mean_rows(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  if (w == 0) return;
  // Eight rows at a time side by side, so the running sums of eight rows
  // advance in one vector step instead of one slow chain per row.
  parallel::for_rows(h, std::size_t{w} * 2, [&](std::uint32_t y0, std::uint32_t y1) {
    std::uint32_t y = y0;
    if (y1 - y0 >= kLanes) {
      std::vector<float> in(std::size_t{w} * kLanes), out(std::size_t{w} * kLanes);
      for (; y + kLanes <= y1; y += kLanes) {
        to_lanes(src + std::size_t{y} * w, w, in.data());
        mean_lanes(in.data(), out.data(), w, r);
        from_lanes(out.data(), w, dst + std::size_t{y} * w);
      }
    }
    for (; y < y1; ++y) mean_1d(src + std::size_t{y} * w, dst + std::size_t{y} * w, w, r);
  });
}

void mean_cols(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r, std::uint32_t planes) {
  if (h == 0) return;
  const std::uint32_t stripes = (w + kStripe - 1) / kStripe;
  const std::int64_t last = std::int64_t{h} - 1, rr = r;
  const float d = static_cast<float>(2 * std::uint64_t{r} + 1);
  const std::size_t plane = std::size_t{w} * h;
  parallel::for_rows(stripes * planes, std::size_t{h} * kStripe * 2, [&](std::uint32_t s0, std::uint32_t s1) {
    std::vector<float> sum(kStripe);
    for (std::uint32_t s = s0; s < s1; ++s) {
      const std::uint32_t x0 = s % stripes * kStripe, n = std::min(kStripe, w - x0);
      const float* in = src + s / stripes * plane;
      float* out = dst + s / stripes * plane;
      const auto row = [&](std::int64_t y) { return in + static_cast<std::size_t>(y) * w + x0; };
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (std::uint32_t k = 0; k < r; ++k) accumulate(sum.data(), row(0), n);
      for (std::int64_t k = 0; k <= rr; ++k) accumulate(sum.data(), row(std::min(k, last)), n);
      for (std::int64_t y = 0; y <= last; ++y)
        step(sum.data(), row(std::min(last, y + rr + 1)), row(std::max<std::int64_t>(0, y - rr)),
             out + static_cast<std::size_t>(y) * w + x0, d, n);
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
  parallel::for_rows(h, std::size_t{w} * (2 * std::size_t{r} + 1), [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) min_1d(src + std::size_t{y} * w, dst + std::size_t{y} * w, w, r);
  });
}

void min_cols(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  // Each row of the result is the least of its window of rows, taken in
  // whole rows.
  parallel::for_rows(h, std::size_t{w} * (2 * std::size_t{r} + 1), [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint32_t lo = y > r ? y - r : 0;
      const std::uint32_t hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{y} + r, h - 1));
      float* out = dst + std::size_t{y} * w;
      std::copy_n(src + std::size_t{lo} * w, w, out);
      for (std::uint32_t t = lo + 1; t <= hi; ++t) least(out, src + std::size_t{t} * w, w);
    }
  });
}

}  // namespace lx_image::box
