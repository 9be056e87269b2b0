// Colour ranges on whole rows; see range_rows.hpp. Every function here
// mirrors one in ranges.cpp operation for operation: a comparison chain
// replaces a branch or a switch, never a different formula. This file is
// built without errno for math functions so that sqrt vectorises (no code
// here reads errno).
#include "range_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

// g++ 12's AVX-512 shuffles start from an undefined register, which its
// own header then reports as used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "../simd.hpp"

namespace lx_image::color {
namespace {

constexpr std::size_t kBlock = 64;
// Groups of this many rows of the row blur go through whole-register
// transposes on AVX-512.
constexpr std::uint32_t kLaneRows = 16;
// How many rows ahead the column passes prefetch their input.
constexpr std::size_t kPrefetchRows = 6;

// std::max / std::min of floats, spelled out so the loops stay branch-free.
[[gnu::always_inline]] inline float max2(float a, float b) noexcept { return a < b ? b : a; }
[[gnu::always_inline]] inline float min2(float a, float b) noexcept { return b < a ? b : a; }
[[gnu::always_inline]] inline float clamp01(float t) noexcept { return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t); }
[[gnu::always_inline]] inline float smooth(float t) noexcept {
  t = clamp01(t);
  return t * t * (3.0f - 2.0f * t);
}

// hue_of of ranges.cpp: the branch's numerator selected first, so that one
// division serves all three (each lane divides the operands its branch
// would); the red branch keeps its own wrap, not an added offset, so that
// a -0 stays -0.
[[gnu::always_inline]] inline float hue_sel(float r, float g, float b, float mx, float c) noexcept {
  const bool red = mx == r, green = mx == g;
  const float num = red ? g - b : (green ? b - r : r - g);
  const float q = num / c;
  const float qr = q < 0.0f ? q + 6.0f : q;
  const float qgb = q + (green ? 2.0f : 4.0f);
  const float h = (red ? qr : qgb) * 60.0f;
  return c <= 1e-6f ? 0.0f : h;
}

// hsv_sector of ranges.cpp. floor(h / 60) clamped to [0, 5] is found by
// comparisons (a NaN gives sector 0, as the clamp of its conversion does).
[[gnu::always_inline]] inline void sector_sel(float h, float c, float& r, float& g, float& b) noexcept {
  const float hp = h / 60.0f;
  float s = 0.0f;
  s = hp >= 1.0f ? 1.0f : s;
  s = hp >= 2.0f ? 2.0f : s;
  s = hp >= 3.0f ? 3.0f : s;
  s = hp >= 4.0f ? 4.0f : s;
  s = hp >= 5.0f ? 5.0f : s;
  float even = s >= 2.0f ? 2.0f : 0.0f;  // sector & ~1
  even = s >= 4.0f ? 4.0f : even;
  const float within = hp - even;
  const float x = c * (1.0f - std::fabs(within - 1.0f));
  // (c, x, 0), (x, c, 0), (0, c, x), (0, x, c), (x, 0, c), (c, 0, x)
  r = s == 0.0f ? c : 0.0f, r = s == 1.0f ? x : r, r = s == 4.0f ? x : r, r = s == 5.0f ? c : r;
  g = s == 0.0f ? x : 0.0f, g = s == 1.0f ? c : g, g = s == 2.0f ? c : g, g = s == 3.0f ? x : g;
  b = s == 2.0f ? x : 0.0f, b = s == 3.0f ? c : b, b = s == 4.0f ? c : b, b = s == 5.0f ? x : b;
}

// The fall-off of RangeOps::weight_of for the distances d[0 ... n), in place.
LX_KERNEL_BODY void fall_off(float* d, std::size_t n, float inner, float outer, float span) noexcept {
  if (inner < outer) {
    for (std::size_t i = 0; i < n; ++i) d[i] = smooth((d[i] - inner) / span);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = d[i] >= outer ? 1.0f : 0.0f;
  }
}

// wrap(x, 360) of ranges.cpp for x in (-360, 720), where fmod(x, 360) is x
// itself or, from 360 on, the exact x - 360.
[[gnu::always_inline]] inline float wrap_near(float x) noexcept {
  float r = x >= 360.0f ? x - 360.0f : x;
  r = r < 0.0f ? r + 360.0f : r;
  return r >= 360.0f ? r - 360.0f : r;
}

// wrap of ranges.cpp, for any x.
float wrap_any(float x) noexcept {
  float r = std::fmod(x, 360.0f);
  if (r < 0.0f) r += 360.0f;
  if (r >= 360.0f) r -= 360.0f;
  return r;
}

// One step of a running-sum box pass over `lanes` lanes: add the row
// entering the window (when any), drop the row leaving it (when any), and
// write the window means.
LX_KERNEL_BODY void slide(double* __restrict s, const float* __restrict add, const float* __restrict drop,
                          float* __restrict out, std::size_t lanes, double inv_count) noexcept {
  if (add != nullptr && drop != nullptr) {
    // The common step in one sweep: the same two operations per lane in the
    // same order, with the sums read and written once.
    for (std::size_t l = 0; l < lanes; ++l) {
      const double v = (s[l] + add[l]) - drop[l];
      s[l] = v;
      out[l] = static_cast<float>(v * inv_count);
    }
    return;
  }
  if (add != nullptr)
    for (std::size_t l = 0; l < lanes; ++l) s[l] += add[l];
  if (drop != nullptr)
    for (std::size_t l = 0; l < lanes; ++l) s[l] -= drop[l];
  // A multiplication by the reciprocal in double rounds to the same float
  // as the division but for the rarest ties.
  for (std::size_t l = 0; l < lanes; ++l) out[l] = static_cast<float>(s[l] * inv_count);
}


}  // namespace

RangeRows::RangeRows(std::span<const RangeOps> ranges) {
  float shift_bound = 0.0f;
  for (const RangeOps& op : ranges) {
    Range r{op};
    if (op.neutral != 0) {
      const float rad = op.hue * 0.017453292f;
      r.sin_hue = std::sin(rad);
      r.cos_hue = std::cos(rad);
      any_neutral_ = true;
    } else {
      shift_bound += std::fabs(op.hue_shift);
    }
    ranges_.push_back(r);
  }
  shift_small_ = shift_bound < 359.0f;  // NaN: false
}

void RangeRows::apply(float* pixels, const float* judged, std::size_t n) const noexcept {
  if (ranges_.empty()) return;
  if (simd::avx512()) {
    apply_avx512(pixels, judged, n);
    return;
  }
  if (simd::avx2()) {
    apply_avx2(pixels, judged, n);
    return;
  }
  for (std::size_t i = 0; i < n; i += kBlock)
    apply_block(pixels + 3 * i, judged + 3 * i, std::min(kBlock, n - i));
}

LX_KERNEL_AVX2 void RangeRows::apply_avx2(float* pixels, const float* judged, std::size_t n) const noexcept {
  for (std::size_t i = 0; i < n; i += kBlock)
    apply_block(pixels + 3 * i, judged + 3 * i, std::min(kBlock, n - i));
}

LX_KERNEL_AVX512 void RangeRows::apply_avx512(float* pixels, const float* judged, std::size_t n) const noexcept {
  for (std::size_t i = 0; i < n; i += kBlock)
    apply_block(pixels + 3 * i, judged + 3 * i, std::min(kBlock, n - i));
}

LX_KERNEL_BODY void RangeRows::apply_block(float* px, const float* jd, std::size_t n) const noexcept {
  alignas(64) float hj[kBlock], vj[kBlock], q[kBlock];
  alignas(64) float lift[kBlock], ev[kBlock], shift[kBlock], satmul[kBlock];
  alignas(64) float sx[kBlock], sy[kBlock], tint[kBlock], sn[kBlock], a[kBlock];

  // The judged pixel's hue, saturation gate and value.
  for (std::size_t i = 0; i < n; ++i) {
    const float j0 = std::sqrt(max2(jd[3 * i], 0.0f));
    const float j1 = std::sqrt(max2(jd[3 * i + 1], 0.0f));
    const float j2 = std::sqrt(max2(jd[3 * i + 2], 0.0f));
    const float f = max2(max2(j0, j1), j2);
    const float c = f - min2(min2(j0, j1), j2);
    hj[i] = hue_sel(j0, j1, j2, f, c);
    const float s = c / max2(f, 0.2f);
    q[i] = smooth((s - 0.06f) / 0.16f);
    vj[i] = f;
    lift[i] = ev[i] = shift[i] = sx[i] = sy[i] = tint[i] = sn[i] = 0.0f;
    satmul[i] = 1.0f;
  }

  // Each range in order; a lane whose weight is not > 0 keeps its sums.
  for (const Range& range : ranges_) {
    const RangeOps& o = range.op;
    if (o.neutral == 0) {
      const float span = o.outer - o.inner;
      for (std::size_t i = 0; i < n; ++i) {
        // Both hues lie in [0, 360] (or are NaN), so d < 720 and one
        // subtraction is the fmod.
        float d = std::fabs(hj[i] - o.hue);
        d = d >= 360.0f ? d - 360.0f : d;
        d = d > 180.0f ? 360.0f - d : d;
        a[i] = d;
      }
      fall_off(a, n, o.inner, o.outer, span);
      const float weight = o.weight, r_lift = o.lift, r_ev = o.ev, r_shift = o.hue_shift, r_sat = o.sat;
      for (std::size_t i = 0; i < n; ++i) {
        const float w = (1.0f - a[i]) * weight * q[i];
        const bool on = w > 0.0f;
        const float l = lift[i], e = ev[i], sh = shift[i], sm = satmul[i];
        lift[i] = on ? l + w * r_lift : l;
        ev[i] = on ? e + w * r_ev : e;
        shift[i] = on ? sh + w * r_shift : sh;
        satmul[i] = on ? sm * (1.0f + w * r_sat) : sm;
      }
    } else {
      const float span = o.tone_outer - o.tone_inner;
      for (std::size_t i = 0; i < n; ++i) a[i] = std::fabs(vj[i] - o.tone);
      fall_off(a, n, o.tone_inner, o.tone_outer, span);
      const float weight = o.weight, r_lift = o.lift, r_ev = o.ev, r_sat = o.sat;
      const float r_sin = range.sin_hue, r_cos = range.cos_hue;
      for (std::size_t i = 0; i < n; ++i) {
        const float w = (1.0f - q[i]) * weight * (1.0f - a[i]);
        const bool on = w > 0.0f;
        const float l = lift[i], e = ev[i], x = sx[i], y = sy[i], t = tint[i], m = sn[i];
        lift[i] = on ? l + w * r_lift : l;
        ev[i] = on ? e + w * r_ev : e;
        sx[i] = on ? x + w * r_sin : x;
        sy[i] = on ? y + w * r_cos : y;
        tint[i] = on ? t + w * r_sat : t;
        sn[i] = on ? m + w : m;
      }
    }
  }

  // Which pixels change; a block without any is done.
  alignas(64) float changed[kBlock];
  unsigned any = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float sh = shift[i], sm = satmul[i], e = ev[i], l = lift[i], m = sn[i];
    const bool still = (sh == 0.0f) & (sm == 1.0f) & (e == 0.0f) & (l == 0.0f) & !(m > 0.0f);
    changed[i] = still ? 0.0f : 1.0f;
    any |= still ? 0u : 1u;
  }
  if (any == 0) return;

  // The pixel's own HSV, its rebuilt encoded channels, and the hue to
  // rebuild at (wrapped below when the shifts could leave (-360, 720)).
  alignas(64) float e0[kBlock], e1[kBlock], e2[kBlock], a_[kBlock], s2[kBlock], h2[kBlock];
  alignas(64) float l0[kBlock], l1[kBlock], l2[kBlock];  // the linear pixel
  for (std::size_t i = 0; i < n; ++i) {
    l0[i] = px[3 * i];
    l1[i] = px[3 * i + 1];
    l2[i] = px[3 * i + 2];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float p0 = std::sqrt(max2(l0[i], 0.0f));
    const float p1 = std::sqrt(max2(l1[i], 0.0f));
    const float p2 = std::sqrt(max2(l2[i], 0.0f));
    const float a = max2(max2(p0, p1), p2);
    const float chroma = a - min2(min2(p0, p1), p2);
    const float hue = hue_sel(p0, p1, p2, a, chroma);
    const float sigma = a > 1e-6f ? chroma / a : 0.0f;
    h2[i] = hue + shift[i];
    a_[i] = a;
    s2[i] = num::clamp(sigma * satmul[i], 0.0f, 1.0f);
  }
  if (shift_small_) {
    for (std::size_t i = 0; i < n; ++i) h2[i] = wrap_near(h2[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) h2[i] = wrap_any(h2[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float a = a_[i], hue = h2[i];
    const float c2 = s2[i] * a;
    float r, g, b;
    sector_sel(hue, c2, r, g, b);
    e0[i] = r + (a - c2);
    e1[i] = g + (a - c2);
    e2[i] = b + (a - c2);
  }

  if (any_neutral_) {
    alignas(64) float t[kBlock];
    for (std::size_t i = 0; i < n; ++i) t[i] = sn[i] > 0.0f ? wrap_any(std::atan2(sx[i], sy[i]) * 57.29578f) : 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float hue = t[i], k = tint[i] * 0.22f, f0 = e0[i], f1 = e1[i], f2 = e2[i];
      const bool tinted = sn[i] > 0.0f;
      float tr, tg, tb;
      sector_sel(hue, 1.0f, tr, tg, tb);
      const float y = luma::rec709(tr, tg, tb);
      e0[i] = tinted ? clamp01(f0 + (tr - y) * k) : f0;
      e1[i] = tinted ? clamp01(f1 + (tg - y) * k) : f1;
      e2[i] = tinted ? clamp01(f2 + (tb - y) * k) : f2;
    }
  }

  alignas(64) float m[kBlock];
  for (std::size_t i = 0; i < n; ++i) m[i] = ev[i] == 0.0f ? 1.0f : std::exp2(ev[i]);  // exp2(0) is 1
  for (std::size_t i = 0; i < n; ++i) {
    const float l = lift[i], k = m[i], q0 = l0[i], q1 = l1[i], q2 = l2[i];
    const float v0 = clamp01(e0[i] + l), v1 = clamp01(e1[i] + l), v2 = clamp01(e2[i] + l);
    const bool on = changed[i] != 0.0f;
    e0[i] = on ? v0 * v0 * k : q0;
    e1[i] = on ? v1 * v1 * k : q1;
    e2[i] = on ? v2 * v2 * k : q2;
  }
  for (std::size_t i = 0; i < n; ++i) {
    px[3 * i] = e0[i];
    px[3 * i + 1] = e1[i];
    px[3 * i + 2] = e2[i];
  }
}

std::uint32_t judge_radius(std::uint32_t w, std::uint32_t h) noexcept {
  return static_cast<std::uint32_t>(std::max(1.0f, num::round_half_away(static_cast<float>(std::max(w, h)) * 0.0025f)));
}

namespace {

LX_KERNEL_BODY void box_steps(const float* __restrict in, std::size_t in_stride, float* __restrict out,
                              std::size_t out_stride, std::size_t len, std::size_t count, std::size_t lanes,
                              std::uint32_t r, double* __restrict s) noexcept {
  const std::size_t first_hi = std::min<std::size_t>(r, len - 1);
  for (std::size_t k = 0; k <= first_hi; ++k)
    for (std::size_t l = 0; l < lanes; ++l) s[l] += in[k * in_stride + l];
  for (std::size_t i = 0; i < count; ++i) {
    // Move the window from i - 1 to i: add its new end, drop its old start.
    const float* add = i > 0 && i + r < len ? in + (i + r) * in_stride : nullptr;
    const float* drop = i > 0 && i - 1 >= r ? in + (i - 1 - r) * in_stride : nullptr;
    const std::size_t lo = i >= r ? i - r : 0;
    const std::size_t hi = std::min<std::size_t>(i + r, len - 1);
    slide(s, add, drop, out + i * out_stride, lanes, 1.0 / static_cast<double>(hi - lo + 1));
  }
}

void box_steps_base(const float* in, std::size_t in_stride, float* out, std::size_t out_stride, std::size_t len,
                    std::size_t count, std::size_t lanes, std::uint32_t r, double* s) noexcept {
  box_steps(in, in_stride, out, out_stride, len, count, lanes, r, s);
}
LX_KERNEL_AVX2 void box_steps_avx2(const float* in, std::size_t in_stride, float* out, std::size_t out_stride,
                                   std::size_t len, std::size_t count, std::size_t lanes, std::uint32_t r,
                                   double* s) noexcept {
  box_steps(in, in_stride, out, out_stride, len, count, lanes, r, s);
}
LX_KERNEL_AVX512 void box_steps_avx512(const float* in, std::size_t in_stride, float* out, std::size_t out_stride,
                                       std::size_t len, std::size_t count, std::size_t lanes, std::uint32_t r,
                                       double* s) noexcept {
  box_steps(in, in_stride, out, out_stride, len, count, lanes, r, s);
}

// A 16 x 16 block of floats transposed in registers: v[i] holds row i on
// entry and column i on return.
[[gnu::always_inline]] LX_KERNEL_AVX512 inline void transpose16(__m512 v[16]) noexcept {
  __m512 t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]);
  }
  // In each 128-bit lane L, v[4 i + m] then holds column 4 L + m of rows
  // 4 i ... 4 i + 3.
  for (int i = 0; i < 4; ++i) {
    const __m512d t0 = _mm512_castps_pd(t[4 * i]), t1 = _mm512_castps_pd(t[4 * i + 1]);
    const __m512d t2 = _mm512_castps_pd(t[4 * i + 2]), t3 = _mm512_castps_pd(t[4 * i + 3]);
    v[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
    v[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
    v[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
    v[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
  }
  __m512 c[16];
  for (int m = 0; m < 4; ++m) {
    const __m512 a = _mm512_shuffle_f32x4(v[m], v[4 + m], 0x88), b = _mm512_shuffle_f32x4(v[m], v[4 + m], 0xdd);
    const __m512 d = _mm512_shuffle_f32x4(v[8 + m], v[12 + m], 0x88), e = _mm512_shuffle_f32x4(v[8 + m], v[12 + m], 0xdd);
    c[m] = _mm512_shuffle_f32x4(a, d, 0x88);
    c[8 + m] = _mm512_shuffle_f32x4(a, d, 0xdd);
    c[4 + m] = _mm512_shuffle_f32x4(b, e, 0x88);
    c[12 + m] = _mm512_shuffle_f32x4(b, e, 0xdd);
  }
  for (int i = 0; i < 16; ++i) v[i] = c[i];
}

// to[j * 16 + k] = in[k * stride + j] for the 16 rows k and j < n.
LX_KERNEL_AVX512 void to_lanes16(const float* in, std::size_t stride, std::size_t n, float* to) noexcept {
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m512 v[16];
    for (std::size_t k = 0; k < 16; ++k) v[k] = _mm512_loadu_ps(in + k * stride + j);
    transpose16(v);
    for (std::size_t i = 0; i < 16; ++i) _mm512_storeu_ps(to + (j + i) * 16, v[i]);
  }
  for (; j < n; ++j)
    for (std::size_t k = 0; k < 16; ++k) to[j * 16 + k] = in[k * stride + j];
}

// out[k * stride + j] = from[j * 16 + k] for the 16 rows k and j < n.
LX_KERNEL_AVX512 void from_lanes16(const float* from, std::size_t n, float* out, std::size_t stride) noexcept {
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m512 v[16];
    for (std::size_t i = 0; i < 16; ++i) v[i] = _mm512_loadu_ps(from + (j + i) * 16);
    transpose16(v);
    for (std::size_t k = 0; k < 16; ++k) _mm512_storeu_ps(out + k * stride + j, v[k]);
  }
  for (; j < n; ++j)
    for (std::size_t k = 0; k < 16; ++k) out[k * stride + j] = from[j * 16 + k];
}

}  // namespace

void box_pass(const float* __restrict in, std::size_t in_stride, float* __restrict out, std::size_t out_stride,
              std::size_t len, std::size_t count, std::size_t lanes, std::uint32_t r, std::vector<double>& sum) {
  sum.assign(lanes, 0.0);
  if (simd::avx512())
    box_steps_avx512(in, in_stride, out, out_stride, len, count, lanes, r, sum.data());
  else if (simd::avx2())
    box_steps_avx2(in, in_stride, out, out_stride, len, count, lanes, r, sum.data());
  else
    box_steps_base(in, in_stride, out, out_stride, len, count, lanes, r, sum.data());
}

void blur_rows(const float* in, float* out, std::size_t stride, std::uint32_t width, std::uint32_t count,
               std::uint32_t rows, std::uint32_t r, std::vector<float>& a, std::vector<float>& b,
               std::vector<double>& sum) {
  struct Rows {
    const float* in;
    std::size_t stride;
  } rows_in{in, stride};
  const RowSource source{&rows_in, [](void* c, std::uint32_t k, std::uint32_t x0, std::uint32_t x1, float* dst) {
                           const auto& from = *static_cast<const Rows*>(c);
                           std::memcpy(dst, from.in + k * from.stride + std::size_t{x0} * 3,
                                       std::size_t{x1 - x0} * 3 * sizeof(float));
                         }};
  for (std::uint32_t k = 0; k < rows; k += kMaxBlurRows) {
    const std::uint32_t n = std::min(kMaxBlurRows, rows - k);
    rows_in.in = in + k * stride;
    a.resize(blur_scratch(width, n));
    blur_rows(source, out + k * stride, stride, width, count, n, r, a.data());
  }
  b.clear();
  sum.clear();
}

namespace {
// Pixels of each row loaded at a time.
constexpr std::uint32_t kPiece = 64;

// The 48 lanes of a position (16 rows of three channels) as six vectors of
// doubles, the running sums of one pass.
struct Sums48 {
  __m512d s[6];

  [[gnu::always_inline]] LX_KERNEL_AVX512 void zero() noexcept {
    for (__m512d& v : s) v = _mm512_setzero_pd();
  }
  [[gnu::always_inline]] LX_KERNEL_AVX512 void add(const float* p) noexcept {
    for (int j = 0; j < 6; ++j) s[j] = _mm512_add_pd(s[j], _mm512_cvtps_pd(_mm256_loadu_ps(p + 8 * j)));
  }
  [[gnu::always_inline]] LX_KERNEL_AVX512 void sub(const float* p) noexcept {
    for (int j = 0; j < 6; ++j) s[j] = _mm512_sub_pd(s[j], _mm512_cvtps_pd(_mm256_loadu_ps(p + 8 * j)));
  }
  // out = float(s * inv), rounded to nearest as a conversion is.
  [[gnu::always_inline]] LX_KERNEL_AVX512 void mean(double inv, float* out) const noexcept {
    const __m512d k = _mm512_set1_pd(inv);
    for (int j = 0; j < 6; ++j) _mm256_storeu_ps(out + 8 * j, _mm512_cvtpd_ps(_mm512_mul_pd(s[j], k)));
  }
};

// First-pass position i (made in order) into `to`.
[[gnu::always_inline]] LX_KERNEL_AVX512 inline void make_first(Sums48& first, const float* a, std::uint32_t i,
                                                                std::uint32_t r, std::uint32_t width, double inv,
                                                                float* to) noexcept {
  constexpr std::size_t kLanes = 48;
  if (i > 0 && i + r < width) first.add(a + std::size_t{i + r} * kLanes);
  if (i > 0 && i - 1 >= r) first.sub(a + std::size_t{i - 1 - r} * kLanes);
  first.mean(inv, to);
}

// blur_rows for a group of 16 rows on AVX-512: lanes in the order
// a[x][c][row] (whole-register transposes in and out) and both passes'
// sums held in registers. Each step is ColumnBlur's (the same additions and
// subtractions in the same order, then the multiplication by the window's
// reciprocal), along the row.
LX_KERNEL_AVX512 void blur_rows16_avx512(RowSource source, float* out, std::size_t stride, std::uint32_t width,
                                         std::uint32_t count, std::uint32_t r, std::uint32_t load, float* a,
                                         float* piece, float* blurred) {
  constexpr std::size_t kLanes = 48;
  const std::uint32_t ring_len = 2 * r + 2;
  std::vector<float> ring_store(std::size_t{ring_len} * kLanes);
  float* const ring = ring_store.data();
  auto ring_at = [&](std::uint32_t i) { return ring + std::size_t{i % ring_len} * kLanes; };
  auto inv = [&](std::uint32_t i) {
    const std::uint32_t lo = i >= r ? i - r : 0, hi = std::min(i + r, width - 1);
    return 1.0 / static_cast<double>(hi - lo + 1);
  };
  Sums48 first, second;
  first.zero();
  second.zero();
  std::uint32_t loaded = 0, made1 = 0, made = 0, held = 0;
  bool started = false;
  while (made < count) {
    if (loaded < load) {
      const std::uint32_t x1 = std::min(load, loaded + kPiece), n = x1 - loaded;
      for (std::uint32_t k = 0; k < kLaneRows; ++k)
        source.load(source.context, k, loaded, x1, piece + k * 3 * std::size_t{n});
      to_lanes16(piece, 3 * std::size_t{n}, 3 * std::size_t{n}, a + std::size_t{loaded} * kLanes);
      loaded = x1;
    }
    const std::uint32_t ready =
        loaded >= width ? count : (loaded > 2 * r ? std::min(count, loaded - 2 * r) : 0u);
    if (ready > made && !started) {
      const std::uint32_t first_hi = std::min(r, width - 1);
      for (std::uint32_t k = 0; k <= first_hi; ++k) first.add(a + std::size_t{k} * kLanes);
      for (std::uint32_t k = 0; k <= first_hi; ++k) {
        make_first(first, a, made1, r, width, inv(made1), ring_at(made1));
        ++made1;
        second.add(ring_at(k));
      }
      started = true;
    }
    while (made < ready) {
      const std::uint32_t i = made;
      if (i > 0 && i + r < width) {
        for (; made1 <= i + r; ++made1) make_first(first, a, made1, r, width, inv(made1), ring_at(made1));
        second.add(ring_at(i + r));
      }
      if (i > 0 && i - 1 >= r) second.sub(ring_at(i - 1 - r));
      second.mean(inv(i), blurred + std::size_t{held} * kLanes);
      ++made;
      if (++held == kLaneRows) {
        from_lanes16(blurred, 3 * std::size_t{held}, out + std::size_t{made - held} * 3, stride);
        held = 0;
      }
    }
  }
  if (held > 0) from_lanes16(blurred, 3 * std::size_t{held}, out + std::size_t{made - held} * 3, stride);
}

}  // namespace

std::size_t blur_scratch(std::uint32_t width, std::uint32_t rows) noexcept {
  // The rows' samples as lanes, one loaded piece, and 16 blurred positions.
  return (std::size_t{width} + kPiece + kLaneRows) * rows * 3;
}

void blur_rows(RowSource source, float* out, std::size_t stride, std::uint32_t width, std::uint32_t count,
               std::uint32_t rows, std::uint32_t r, float* scratch) {
  if (count == 0 || rows == 0) return;
  const std::size_t lanes = std::size_t{rows} * 3;
  // The second pass's last output reads the first's up to count - 1 + r,
  // which read the samples up to count - 1 + 2r.
  const std::uint32_t load = static_cast<std::uint32_t>(std::min<std::size_t>(width, std::size_t{count} + 2 * std::size_t{r}));
  float* const a = scratch;                                      // width x lanes
  float* const piece = a + std::size_t{width} * lanes;           // kPiece pixels of each row
  float* const blurred = piece + std::size_t{kPiece} * lanes;    // kLaneRows positions
  if (rows == kLaneRows && simd::avx512()) {
    blur_rows16_avx512(source, out, stride, width, count, r, load, a, piece, blurred);
    return;
  }
  // The lanes of a position in the order a[x][row][c].
  std::optional<ColumnBlur> passes;
  std::uint32_t loaded = 0, made = 0, held = 0;
  auto flush = [&] {  // the positions [made - held, made)
    const std::uint32_t x0 = made - held;
    for (std::uint32_t i = 0; i < held; ++i)
      for (std::size_t k = 0; k < rows; ++k)
        std::memcpy(out + k * stride + std::size_t{x0 + i} * 3, blurred + i * lanes + k * 3, 3 * sizeof(float));
    held = 0;
  };
  while (made < count) {
    if (loaded < load) {
      const std::uint32_t x1 = std::min(load, loaded + kPiece), n = x1 - loaded;
      for (std::uint32_t k = 0; k < rows; ++k) source.load(source.context, k, loaded, x1, piece + k * 3 * std::size_t{n});
      float* to = a + std::size_t{loaded} * lanes;
      for (std::size_t x = 0; x < n; ++x)
        for (std::size_t k = 0; k < rows; ++k)
          std::memcpy(to + x * lanes + k * 3, piece + k * 3 * n + x * 3, 3 * sizeof(float));
      loaded = x1;
    }
    // Position x is final once the samples up to x + 2r (or the row's end)
    // are in.
    const std::uint32_t ready =
        loaded >= width ? count : (loaded > 2 * r ? std::min(count, loaded - 2 * r) : 0u);
    if (ready > made && !passes) passes.emplace(a, lanes, lanes, width, r);
    while (made < ready) {
      std::memcpy(blurred + held * lanes, passes->next(), lanes * sizeof(float));
      ++made;
      if (++held == kLaneRows) flush();
    }
  }
  if (held > 0) flush();
}

ColumnBlur::ColumnBlur(const float* source, std::size_t stride, std::size_t lanes, std::uint32_t height,
                       std::uint32_t r, std::uint32_t ring)
    : src_(source), stride_(stride), lanes_(lanes), h_(height), r_(r), ring_rows_(ring), s1_(lanes, 0.0), s2_(lanes, 0.0),
      ring_((2 * std::size_t{r} + 2) * lanes), out_(lanes) {
  const std::uint32_t first_hi = std::min(r, height - 1);
  for (std::uint32_t k = 0; k <= first_hi; ++k) {
    const float* row = source_row(k);
    for (std::size_t l = 0; l < lanes_; ++l) s1_[l] += row[l];
  }
  for (std::uint32_t k = 0; k <= first_hi; ++k) {
    make_first();
    const float* row = ring_row(k);
    for (std::size_t l = 0; l < lanes_; ++l) s2_[l] += row[l];
  }
}

LX_KERNEL_BODY void ColumnBlur::first_step() noexcept {
  const std::uint32_t i = made_;
  // The rows lie a frame's row apart, beyond the reach of the hardware's
  // own prefetch: ask for the row a few steps ahead of the one added now.
  if (std::size_t ahead = std::size_t{i} + r_ + kPrefetchRows; ahead < h_) {
    const char* row = reinterpret_cast<const char*>(source_row(static_cast<std::uint32_t>(ahead)));
    for (std::size_t b = 0; b < lanes_ * sizeof(float); b += 64) __builtin_prefetch(row + b);
  }
  const float* add = i > 0 && i + r_ < h_ ? source_row(i + r_) : nullptr;
  const float* drop = i > 0 && i - 1 >= r_ ? source_row(i - 1 - r_) : nullptr;
  const std::uint32_t lo = i >= r_ ? i - r_ : 0;
  const std::uint32_t hi = std::min(i + r_, h_ - 1);
  slide(s1_.data(), add, drop, ring_row(i), lanes_, 1.0 / static_cast<double>(hi - lo + 1));
  ++made_;
}

LX_KERNEL_BODY const float* ColumnBlur::step() noexcept {
  const std::uint32_t i = row_;
  const float* add = nullptr;
  if (i > 0 && i + r_ < h_) {
    while (made_ <= i + r_) first_step();
    add = ring_row(i + r_);
  }
  const float* drop = i > 0 && i - 1 >= r_ ? ring_row(i - 1 - r_) : nullptr;
  const std::uint32_t lo = i >= r_ ? i - r_ : 0;
  const std::uint32_t hi = std::min(i + r_, h_ - 1);
  slide(s2_.data(), add, drop, out_.data(), lanes_, 1.0 / static_cast<double>(hi - lo + 1));
  ++row_;
  return out_.data();
}

void ColumnBlur::make_first() noexcept {
  if (simd::avx512())
    first_avx512();
  else if (simd::avx2())
    first_avx2();
  else
    first_step();
}
LX_KERNEL_AVX2 void ColumnBlur::first_avx2() noexcept { first_step(); }
LX_KERNEL_AVX512 void ColumnBlur::first_avx512() noexcept { first_step(); }

// One choice of version per row, its steps inlined.
const float* ColumnBlur::next() noexcept {
  if (simd::avx512()) return next_avx512();
  if (simd::avx2()) return next_avx2();
  return step();
}
LX_KERNEL_AVX2 const float* ColumnBlur::next_avx2() noexcept { return step(); }
LX_KERNEL_AVX512 const float* ColumnBlur::next_avx512() noexcept { return step(); }

}  // namespace lx_image::color
