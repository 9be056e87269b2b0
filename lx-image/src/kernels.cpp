// The row kernels of kernels.hpp, each one body compiled for baseline
// x86-64 and for AVX2 (see simd.hpp).
#include "kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "simd.hpp"

namespace lx_image::kernels {
namespace {

// Computes single rows of image filters (differences, window sums, shrinkage, sharpening, YCoCg
// conversion, dehazing) on float samples and interleaved 8-bit RGB. The loops live in the _body
// functions, and LX_KERNEL_ENTRY wraps them in public functions that ask simd::avx2() on each call
// which build to run. dehaze_solve_row makes that choice by hand because its AVX2 side is a
// separate implementation, and sobel is the one function here that walks a whole image. The
// kernels keep no state and check no buffer sizes, so callers own the arrays and must supply the
// extra neighbours that the windowed kernels read.
LX_KERNEL_BODY void taps5_body(const float* a, const float* b, const float* c, const float* d, const float* e,
                               float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = b3(a[i], b[i], c[i], d[i], e[i]);
}

LX_KERNEL_BODY void diff_body(const float* a, const float* b, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

// Accumulates into acc, so the caller must have put a starting value there, zero or an earlier
// band.
LX_KERNEL_BODY void add_diff_body(const float* a, const float* b, float* acc, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) acc[i] += a[i] - b[i];
}

LX_KERNEL_BODY void add_body(const float* a, const float* b, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

LX_KERNEL_BODY void square_body(const float* a, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * a[i];
}

LX_KERNEL_BODY void diff_square_body(const float* a, const float* b, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    out[i] = d * d;
  }
}

// Sliding sum over three neighbours: s must hold n + 2 samples, and out[i] is centred on s[i + 1].
// For s = 1, 2, 3, 4 and n = 2 the result is 6, 9.
LX_KERNEL_BODY void sum3_body(const float* s, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = s[i] + s[i + 1] + s[i + 2];
}

// Mean of a window up to three rows high, from rows that already hold horizontal sums. A null prev
// or next stands for a row beyond the image edge; cur is required. The divisor is columns[i] *
// rows, so rows has to agree with how many row pointers are set: in a corner with two columns and
// two rows the sum is divided by 4, not 9.
LX_KERNEL_BODY void mean_of_rows_body(const float* prev, const float* cur, const float* next, const float* columns,
                                      float rows, float* out, std::size_t n) noexcept {
  // Four loops rather than one with tests, so each vectorises.
  if (prev && next) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (prev[i] + cur[i] + next[i]) / (columns[i] * rows);
  } else if (prev) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (prev[i] + cur[i]) / (columns[i] * rows);
  } else if (next) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (cur[i] + next[i]) / (columns[i] * rows);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = cur[i] / (columns[i] * rows);
  }
}

// Five-wide counterpart of sum3: s must hold n + 4 samples, and out[i] is centred on s[i + 2].
LX_KERNEL_BODY void sum5_body(const float* s, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = s[i] + s[i + 1] + s[i + 2] + s[i + 3] + s[i + 4];
}

// Shrinks d by the mean energy around it. The five rows are added and divided by 25, which is a
// 5x5 mean when each row holds five-wide sums of squares, as square followed by sum5 produces.
// With a mean of 4 and t2 = 1 the factor is 1 - 1/4 = 0.75; a mean at or below t2 gives 0.
LX_KERNEL_BODY void energy_garrote_body(float* d, const float* r0, const float* r1, const float* r2, const float* r3,
                                        const float* r4, float t2, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float e = (r0[i] + r1[i] + r2[i] + r3[i] + r4[i]) / 25.0f;
    const float root = std::sqrt(e);
    // The floor keeps s * s above zero, so a flat window divides by 1e-24 instead of 0. A NaN root
    // fails the comparison and takes the floor too.
    const float s = root > 1e-12f ? root : 1e-12f;
    const float f = 1.0f - t2 / (s * s);
    d[i] = f > 0.0f ? d[i] * f : 0.0f;
  }
}

// Shrink factor for an energy m against the squared threshold t2: 0 up to t2, then rising towards
// 1, so m = 4 with t2 = 1 gives 0.75. The division runs even for m = 0, but the selection then
// discards its infinity or NaN as long as t2 is not negative. A NaN m gives 0.
LX_KERNEL_BODY float garrote_factor(float m, float t2) noexcept {
  const float f = 1.0f - t2 / m;
  return m > t2 ? f : 0.0f;
}

// Adds the shrunk band to acc, which lets a caller rebuild a sum band by band without storing each
// one; garrote_store and garrote_in_place apply the same factor but overwrite their target.
LX_KERNEL_BODY void garrote_add_body(const float* d, const float* m, float t2, float* acc, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) acc[i] += d[i] * garrote_factor(m[i], t2);
}

LX_KERNEL_BODY void garrote_store_body(const float* d, const float* m, float t2, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = d[i] * garrote_factor(m[i], t2);
}

LX_KERNEL_BODY void garrote_in_place_body(float* d, const float* m, float t2, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) d[i] = d[i] * garrote_factor(m[i], t2);
}

// The weights are applied to the stored byte values as they are, without linearising, and the sum
// is scaled from 0..255 to 0..1 in one division.
LX_KERNEL_BODY void rec709_luma_row_body(const std::uint8_t* rgb, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    out[i] = luma::rec709(r, g, b) / 255.0f;
  }
}

// Gradient magnitude from three rows of n + 2 samples each; out[i] belongs to the centre column i
// + 1. The result is not normalised: a vertical edge stepping from 0 to 1 gives gx = 1 + 2 + 1 = 4
// and gy = 0, hence 4.
LX_KERNEL_BODY void sobel_row_body(const float* up, const float* mid, const float* dn, float* out,
                                   std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t l = i, c = i + 1, r = i + 2;
    const float gx = (up[r] + 2.0f * mid[r] + dn[r]) - (up[l] + 2.0f * mid[l] + dn[l]);
    const float gy = (dn[l] + 2.0f * dn[c] + dn[r]) - (up[l] + 2.0f * up[c] + up[r]);
    out[i] = std::sqrt(gx * gx + gy * gy);
  }
}

// v is in units of full scale, so 0.02 adds 5.1 levels. All three channels of a pixel get the same
// offset, which keeps their differences until rounding or clipping at 0 or 255 intervenes.
LX_KERNEL_BODY void add_offset_row_body(std::uint8_t* rgb, const float* v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float d = 255.0f * v[i];
    for (std::size_t c = 0; c < 3; ++c) rgb[3 * i + c] = num::to_u8(rgb[3 * i + c] + d);
  }
}

// Uses the same weights as y in to_ycocg, but divides after the sum rather than per channel, so
// the two can differ in the last bits.
LX_KERNEL_BODY void luma_row_body(const std::uint8_t* rgb, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    out[i] = (0.25f * r + 0.5f * g + 0.25f * b) / 255.0f;
  }
}

// Splits RGB into luma y in 0..1 and two chroma planes in -1..1. Co and Cg are left unhalved, and
// from_ycocg does the halving, so the scales must change together. Red 1, green 0.5, blue 0 gives
// y = 0.5, co = 1, cg = 0.
LX_KERNEL_BODY void to_ycocg_body(const std::uint8_t* rgb, float* y, float* co, float* cg, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float r = rgb[3 * i] / 255.0f, g = rgb[3 * i + 1] / 255.0f, b = rgb[3 * i + 2] / 255.0f;
    y[i] = 0.25f * r + 0.5f * g + 0.25f * b;
    co[i] = r - b;
    cg[i] = g - (r + b) * 0.5f;
  }
}

// Inverts to_ycocg: y + cg/2 is green, y - cg/2 is the mean of red and blue, and co/2 separates
// those two. From y = 0.5, co = 1, cg = 0 it returns 1, 0.5, 0. dither holds three values per
// pixel in 8-bit levels, added before rounding so that they can decide which level a fraction
// lands on.
LX_KERNEL_BODY void from_ycocg_body(const float* y, const float* co, const float* cg, const float* dither,
                                    std::uint8_t* rgb, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float hcg = cg[i] / 2.0f, hco = co[i] / 2.0f;
    const float r = y[i] - hcg + hco, g = y[i] + hcg, b = y[i] - hcg - hco;
    rgb[3 * i] = num::to_u8(r * 255.0f + dither[3 * i]);
    rgb[3 * i + 1] = num::to_u8(g * 255.0f + dither[3 * i + 1]);
    rgb[3 * i + 2] = num::to_u8(b * 255.0f + dither[3 * i + 2]);
  }
}

// n counts bytes here, not pixels. after is both an input and the result: t = 0 restores before, t
// = 1 leaves after as it was, and 100 blended towards 200 at t = 0.25 gives 125.
LX_KERNEL_BODY void blend_towards_body(const std::uint8_t* before, std::uint8_t* after, float t,
                                       std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float b = before[i], a = after[i];
    after[i] = num::to_u8(b + (a - b) * t);
  }
}

// Smooth step on the ratio of sqrt(e) to s: 0 up to 1.6, 1 from 3.0 on. With e = 5.29 and s = 1
// the ratio is 2.3, t is 0.5 and the result 0.5. When e and s are both 0 the ratio is NaN, which
// the clamp turns into 0.
LX_KERNEL_BODY float smooth_band(float e, float s) noexcept {
  float t = (std::sqrt(e) / s - 1.6f) / 1.4f;
  t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  return t * t * (3.0f - 2.0f * t);
}

// Rates the two bands separately against their own scales and keeps the smaller weight, so a
// sample counts only as far as both bands stand out.
LX_KERNEL_BODY void band_weight_body(const float* e1, const float* e2, float s1, float s2, float* out,
                                     std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float w1 = smooth_band(e1[i], s1), w2 = smooth_band(e2[i], s2);
    out[i] = (w1 != w1) ? w2 : (w2 < w1 ? w2 : w1);
  }
}

// Adds back part of the difference l - a, equally to the three channels. The weight w * k is
// capped at 1, so a k above 1 lifts partial weights without overshooting the full difference: w =
// 0.5 and k = 1.5 return 0.75 of it, which for a difference of 0.04 is 7.65 levels.
LX_KERNEL_BODY void put_back_body(const float* l, const float* a, const float* w, float k, const float* dither,
                                  std::uint8_t* rgb, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negated test so that a NaN weight is skipped as well. Skipped pixels keep their
    // exact bytes, since dither is not applied to them either.
    if (!(w[i] > 0.0f)) continue;
    const float wk = w[i] * k;
    const float v = (wk < 1.0f ? wk : 1.0f) * (l[i] - a[i]) * 255.0f;
    for (std::size_t c = 0; c < 3; ++c) rgb[3 * i + c] = num::to_u8(rgb[3 * i + c] + v + dither[3 * i + c]);
  }
}

// Produces an offset to be added to the luma, not a new luma. tanh passes small differences from b
// almost unchanged and limits large ones to 0.08 before k is applied.
LX_KERNEL_BODY void clarity_row_body(const float* l, const float* b, float k, float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    // Maps l from 0..1 to -1..1, so that 1 - m * m is 1 at mid grey and 0 at black and white,
    // where an offset would clip. For l = 0.75, m is 0.5 and the weight 0.75.
    const float m = 2.0f * l[i] - 1.0f;
    out[i] = 0.08f * vmath::tanh((l[i] - b[i]) / 0.08f) * k * (1.0f - m * m);
  }
}

// Sharpening offset with its two options fixed at compile time, which keeps their tests out of the
// loop. Threshold divides by tau and so needs it nonzero; edges is read only when Masked is set
// and may otherwise be null.
template <bool Threshold, bool Masked>
LX_KERNEL_BODY void sharpen_loop(const float* l, const float* b, const float* edges, float mu, float tau, float a,
                                 float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float delta = l[i] - b[i];
    float tw = 1.0f;
    if constexpr (Threshold) {
      // The weight is 0 up to tau and reaches 1 at twice tau: with tau = 0.01 a difference of
      // 0.015 gives c = 0.5 and tw = 0.5. c needs no lower clamp because the last selection
      // overrides it for differences within tau.
      const float ad = delta < 0.0f ? -delta : delta;
      float c = (ad - tau) / tau;
      c = c < 1.0f ? c : 1.0f;
      tw = ad <= tau ? 0.0f : c * c * (3.0f - 2.0f * c);
    }
    float mw = 1.0f;
    // mu sets how far the mask rules: where edges is 0 the weight falls to 1 - mu, where it is 1
    // the weight is full. With mu = 0.7 a flat area keeps 0.3.
    if constexpr (Masked) mw = mu * edges[i] + (1.0f - mu);
    out[i] = vmath::tanh(delta / 0.06f) * 0.06f * a * tw * mw;
  }
}

// Chooses the loop once per row: tau = 0 means no threshold, which also keeps the division by tau
// out, and a null edges means no mask.
LX_KERNEL_BODY void sharpen_row_body(const float* l, const float* b, const float* edges, float mu, float tau, float a,
                                     float* out, std::size_t n) noexcept {
  if (tau != 0.0f) {
    if (edges) sharpen_loop<true, true>(l, b, edges, mu, tau, a, out, n);
    else sharpen_loop<true, false>(l, b, edges, mu, tau, a, out, n);
  } else {
    if (edges) sharpen_loop<false, true>(l, b, edges, mu, tau, a, out, n);
    else sharpen_loop<false, false>(l, b, edges, mu, tau, a, out, n);
  }
}

// Linear lookup in a table of 257 entries covering 0..1. Input outside that range is clamped, and
// NaN becomes 0. l = 0.5 gives u = 128 and returns table[128].
LX_KERNEL_BODY float tone_at(const float* table, float l) noexcept {
  float c = l > 0.0f ? (l < 1.0f ? l : 1.0f) : 0.0f;
  float u = c * 256.0f;
  // Holds the index at 255 so that table[i + 1] stays within the last entry, 256. At l = 1 the
  // result is therefore a hair short of table[256].
  u = u < 255.999f ? u : 255.999f;
  const int i = static_cast<int>(u);
  return table[i] + (u - static_cast<float>(i)) * (table[i + 1] - table[i]);
}

// Applies the tone table and, when g is given, adds detail on top of the toned value. The detail
// is l - g, limited by tanh to 0.05 before the gain. The gain mixes d0, d1 and d2 with weights
// taken from g rather than l, so fine texture does not disturb the choice of band.
LX_KERNEL_BODY void details_row_body(const float* l, const float* g, const float* table, float d0, float d1, float d2,
                                     float* out, std::size_t n) noexcept {
  if (g == nullptr) {
    for (std::size_t i = 0; i < n; ++i) out[i] = tone_at(table, l[i]);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float f = vmath::tanh((l[i] - g[i]) / 0.05f);
    float w[3];
    band_weights(g[i], w);
    const float gain = w[0] * d0 + w[1] * d1 + w[2] * d2;
    out[i] = tone_at(table, l[i]) + 0.05f * f * gain;
  }
}

// Linear interpolation along a row, from the samples x0[x] and x1[x] with weight wx[x] on the
// second. next is the caller's promise that x0[x] is x and x1[x] is x + 1 for all but the last
// sample; adjacent reads then replace the index lookups.
LX_KERNEL_BODY void dehaze_across_body(const float* c, const std::uint32_t* x0, const std::uint32_t* x1,
                                       const float* wx, bool next, float* out, std::size_t n) noexcept {
  if (!next) {
    for (std::size_t x = 0; x < n; ++x) out[x] = c[x0[x]] * (1.0f - wx[x]) + c[x1[x]] * wx[x];
    return;
  }
  // Needed before the last-sample line, where n - 1 would wrap around for an empty row.
  if (n == 0) return;
  for (std::size_t x = 0; x + 1 < n; ++x) out[x] = c[x] * (1.0f - wx[x]) + c[x + 1] * wx[x];
  // The last sample takes its right neighbour from x1, because c[n] may lie past the end of the
  // row.
  out[n - 1] = c[n - 1] * (1.0f - wx[n - 1]) + c[x1[n - 1]] * wx[n - 1];
}

// Prepares the inputs of a guided filter with guide i: the target p = 1 - d, clamped to 0..1, and
// the products i * p and i * i. Their window means are what dehaze_coefficients works on.
LX_KERNEL_BODY void dehaze_guide_body(const float* i, const float* d, float* p, float* ip, float* ii,
                                      std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    p[k] = num::clamp(1.0f - d[k], 0.0f, 1.0f);
    ip[k] = i[k] * p[k];
    ii[k] = i[k] * i[k];
  }
}

// Fits p as alpha * i + beta for each window. The inputs must be window means, so that ip - i * p
// is a covariance and ii - i * i a variance. The 0.001 keeps the divisor off zero: in a flat
// window alpha is 0 and beta is the mean of p. Covariance and variance both 0.009 give alpha =
// 0.9.
LX_KERNEL_BODY void dehaze_coefficients_body(const float* i, const float* p, const float* ip, const float* ii,
                                             float* alpha, float* beta, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    alpha[k] = (ip[k] - i[k] * p[k]) / (ii[k] - i[k] * i[k] + 0.001f);
    beta[k] = p[k] - alpha[k] * i[k];
  }
}

// Blends two coefficient rows by wy, evaluates the fit at l to get t, and turns t into the factor
// for dehaze_solve_row. The sign of c95 decides its meaning: a divisor when positive, a mixing
// share otherwise, so the out flag given to dehaze_solve_row has to match.
LX_KERNEL_BODY void dehaze_factor_row_body(const float* a0, const float* a1, const float* b0, const float* b1, float wy,
                                           const float* l, float c95, float* factor, std::size_t n) noexcept {
  const float uy = 1.0f - wy;
  if (c95 > 0.0f) {
    for (std::size_t x = 0; x < n; ++x) {
      const float t = num::clamp((a0[x] * uy + a1[x] * wy) * l[x] + (b0[x] * uy + b1[x] * wy), 0.0f, 1.0f);
      // With c95 = 0.8 and t = 0.5 the divisor is 0.6. The floor of 0.1 limits the later division
      // to a tenfold gain.
      const float d = 1.0f - c95 * (1.0f - t);
      factor[x] = d < 0.1f ? 0.1f : d;  // std::max(d, 0.1f)
    }
  } else {
    for (std::size_t x = 0; x < n; ++x) {
      const float t = num::clamp((a0[x] * uy + a1[x] * wy) * l[x] + (b0[x] * uy + b1[x] * wy), 0.0f, 1.0f);
      // Negating c95 makes the share positive: c95 = -0.5 and t = 0.2 give 0.4. At t = 1 the share
      // is 0 and the sample is kept.
      factor[x] = -c95 * (1.0f - t);
    }
  }
}

LX_KERNEL_BODY void dehaze_solve_row_body(std::uint8_t* px, const float* f, const float* a, bool out, const float* lin,
                                          const std::array<float, 4097>& table, std::size_t n) noexcept {
  using engine::srgb_table::encode_interpolated;
  if (out) {
    for (std::size_t i = 0; i < n; ++i) {
      const float v = lin[px[i]];
      px[i] = num::to_u8(encode_interpolated(table, (v - a[i]) / f[i] + a[i]) * 255.0f);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const float v = lin[px[i]];
      px[i] = num::to_u8(encode_interpolated(table, v * (1.0f - f[i]) + a[i] * f[i]) * 255.0f);
    }
  }
}

}  // namespace

// Each kernel: its AVX2 build and the entry choosing between the two.
#define LX_KERNEL_ENTRY(name, params, args)                            \
  namespace {                                                            \
  LX_KERNEL_AVX2 void name##_avx2 params noexcept { name##_body args; }  \
  }                                                                      \
  void name params noexcept {                                            \
    if (simd::avx2()) name##_avx2 args;                                  \
    else name##_body args;                                               \
  }

// Parameters and arguments are each wrapped in parentheses so that their commas reach the macro as
// one piece. The arguments must follow the order of the body's parameters; swapping two pointers
// of the same type would still compile.
LX_KERNEL_ENTRY(taps5,
                  (const float* a, const float* b, const float* c, const float* d, const float* e, float* out,
                   std::size_t n),
                  (a, b, c, d, e, out, n))
LX_KERNEL_ENTRY(diff, (const float* a, const float* b, float* out, std::size_t n), (a, b, out, n))
LX_KERNEL_ENTRY(add_diff, (const float* a, const float* b, float* acc, std::size_t n), (a, b, acc, n))
LX_KERNEL_ENTRY(add, (const float* a, const float* b, float* out, std::size_t n), (a, b, out, n))
LX_KERNEL_ENTRY(square, (const float* a, float* out, std::size_t n), (a, out, n))
LX_KERNEL_ENTRY(diff_square, (const float* a, const float* b, float* out, std::size_t n), (a, b, out, n))
LX_KERNEL_ENTRY(sum3, (const float* s, float* out, std::size_t n), (s, out, n))
LX_KERNEL_ENTRY(mean_of_rows,
                  (const float* prev, const float* cur, const float* next, const float* columns, float rows,
                   float* out, std::size_t n),
                  (prev, cur, next, columns, rows, out, n))
LX_KERNEL_ENTRY(clarity_row, (const float* l, const float* b, float k, float* out, std::size_t n), (l, b, k, out, n))
LX_KERNEL_ENTRY(sharpen_row,
                (const float* l, const float* b, const float* edges, float mu, float tau, float a, float* out,
                 std::size_t n),
                (l, b, edges, mu, tau, a, out, n))
LX_KERNEL_ENTRY(details_row,
                (const float* l, const float* g, const float* table, float d0, float d1, float d2, float* out,
                 std::size_t n),
                (l, g, table, d0, d1, d2, out, n))
LX_KERNEL_ENTRY(sum5, (const float* s, float* out, std::size_t n), (s, out, n))
LX_KERNEL_ENTRY(energy_garrote,
                (float* d, const float* r0, const float* r1, const float* r2, const float* r3, const float* r4,
                 float t2, std::size_t n),
                (d, r0, r1, r2, r3, r4, t2, n))
LX_KERNEL_ENTRY(garrote_add, (const float* d, const float* m, float t2, float* acc, std::size_t n),
                  (d, m, t2, acc, n))
LX_KERNEL_ENTRY(garrote_store, (const float* d, const float* m, float t2, float* out, std::size_t n),
                (d, m, t2, out, n))
LX_KERNEL_ENTRY(garrote_in_place, (float* d, const float* m, float t2, std::size_t n), (d, m, t2, n))
LX_KERNEL_ENTRY(rec709_luma_row, (const std::uint8_t* rgb, float* out, std::size_t n), (rgb, out, n))
LX_KERNEL_ENTRY(add_offset_row, (std::uint8_t* rgb, const float* v, std::size_t n), (rgb, v, n))
LX_KERNEL_ENTRY(sobel_row, (const float* up, const float* mid, const float* dn, float* out, std::size_t n),
                (up, mid, dn, out, n))
LX_KERNEL_ENTRY(luma_row, (const std::uint8_t* rgb, float* out, std::size_t n), (rgb, out, n))
LX_KERNEL_ENTRY(to_ycocg, (const std::uint8_t* rgb, float* y, float* co, float* cg, std::size_t n),
                  (rgb, y, co, cg, n))
LX_KERNEL_ENTRY(from_ycocg,
                  (const float* y, const float* co, const float* cg, const float* dither, std::uint8_t* rgb,
                   std::size_t n),
                  (y, co, cg, dither, rgb, n))
LX_KERNEL_ENTRY(blend_towards, (const std::uint8_t* before, std::uint8_t* after, float t, std::size_t n),
                  (before, after, t, n))
LX_KERNEL_ENTRY(band_weight, (const float* e1, const float* e2, float s1, float s2, float* out, std::size_t n),
                  (e1, e2, s1, s2, out, n))
LX_KERNEL_ENTRY(put_back,
                  (const float* l, const float* a, const float* w, float k, const float* dither, std::uint8_t* rgb,
                   std::size_t n),
                  (l, a, w, k, dither, rgb, n))

LX_KERNEL_ENTRY(dehaze_across,
                (const float* c, const std::uint32_t* x0, const std::uint32_t* x1, const float* wx, bool next,
                 float* out, std::size_t n),
                (c, x0, x1, wx, next, out, n))
LX_KERNEL_ENTRY(dehaze_guide, (const float* i, const float* d, float* p, float* ip, float* ii, std::size_t n),
                (i, d, p, ip, ii, n))
LX_KERNEL_ENTRY(dehaze_coefficients,
                (const float* i, const float* p, const float* ip, const float* ii, float* alpha, float* beta,
                 std::size_t n),
                (i, p, ip, ii, alpha, beta, n))
LX_KERNEL_ENTRY(dehaze_factor_row,
                (const float* a0, const float* a1, const float* b0, const float* b1, float wy, const float* l,
                 float c95, float* factor, std::size_t n),
                (a0, a1, b0, b1, wy, l, c95, factor, n))

namespace {

// dehaze_solve_row eight samples a step, the table reads gathered (the
// compiler does not gather on its own): the same operations per lane as
// the body, its selections as masks (NaN and -0 clamp to +0 as there).
template <bool Out>
LX_KERNEL_AVX2 void dehaze_solve_avx2(std::uint8_t* px, const float* f, const float* a, const float* lin,
                                      const std::array<float, 4097>& table, std::size_t n) noexcept {
  // The table has 4097 entries, hence 4096 intervals, and 4095 is the index where the last
  // interval starts.
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), levels = _mm256_set1_ps(4096.0f);
  const __m256 top = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
  const __m256i last = _mm256_set1_epi32(4095), step = _mm256_set1_epi32(1);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loads exactly eight bytes and widens them to 32-bit lanes, which serve as indices into lin.
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + i)));
    const __m256 v = _mm256_i32gather_ps(lin, bytes, 4);
    const __m256 fi = _mm256_loadu_ps(f + i), ai = _mm256_loadu_ps(a + i);
    const __m256 o = Out ? _mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(v, ai), fi), ai)
                         : _mm256_add_ps(_mm256_mul_ps(v, _mm256_sub_ps(one, fi)), _mm256_mul_ps(ai, fi));
    // encode_interpolated
    const __m256 y = _mm256_and_ps(_mm256_cmp_ps(o, zero, _CMP_GT_OQ), _mm256_min_ps(o, one));
    const __m256 q = _mm256_mul_ps(y, levels);
    const __m256i g = _mm256_cvttps_epi32(q);
    // At y = 1, g is 4096, already the last entry. Capping before the step makes g1 4096 as well,
    // so the gather stays inside the table; the fraction is 0 there.
    const __m256i g1 = _mm256_add_epi32(_mm256_min_epi32(g, last), step);
    const __m256 t0 = _mm256_i32gather_ps(table.data(), g, 4), t1 = _mm256_i32gather_ps(table.data(), g1, 4);
    const __m256 e = _mm256_add_ps(t0, _mm256_mul_ps(_mm256_sub_ps(t1, t0), _mm256_sub_ps(q, _mm256_cvtepi32_ps(g))));
    // num::to_u8
    const __m256 x = _mm256_mul_ps(e, top);
    const __m256 c = _mm256_min_ps(_mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GT_OQ), x), top);
    // Adding a half and truncating rounds to the nearest level, but the addition itself can round
    // up: the float just below 0.5 becomes 1.0.
    __m256i level = _mm256_cvttps_epi32(_mm256_add_ps(c, half));
    const __m256 back = _mm256_sub_ps(_mm256_cvtepi32_ps(level), half);
    // Undoes that case. If level - 0.5 exceeds c, the level is one too high, and the comparison
    // mask, which is -1 as an integer, takes one off.
    level = _mm256_add_epi32(level, _mm256_castps_si256(_mm256_cmp_ps(back, c, _CMP_GT_OQ)));
    // Packing the two 128-bit halves one after the other keeps the samples in order, whereas a
    // 256-bit pack would interleave its lanes. The levels are within 0..255, so neither pack
    // saturates.
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(level), _mm256_extracti128_si256(level, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(px + i), _mm_packus_epi16(words, words));
  }
  // The remaining zero to seven samples go through the scalar body, so nothing is read or written
  // past n.
  dehaze_solve_row_body(px + i, f + i, a + i, Out, lin, table, n - i);
}

}  // namespace

// out becomes a template argument on the AVX2 path, which settles the formula once per row.
void dehaze_solve_row(std::uint8_t* px, const float* f, const float* a, bool out, const float* lin,
                      const std::array<float, 4097>& table, std::size_t n) noexcept {
  if (!simd::avx2()) dehaze_solve_row_body(px, f, a, out, lin, table, n);
  else if (out) dehaze_solve_avx2<true>(px, f, a, lin, table, n);
  else dehaze_solve_avx2<false>(px, f, a, lin, table, n);
}

#undef LX_KERNEL_ENTRY

// Edge strength of a whole w by h image stored without row padding. The one-pixel border has no
// full neighbourhood and stays 0, as does an image under three pixels in either direction. out is
// cleared before in is read, so the two must not overlap.
void sobel(const float* in, float* out, std::uint32_t w, std::uint32_t h) noexcept {
  std::fill(out, out + std::size_t{w} * h, 0.0f);
  if (w < 3 || h < 3) return;
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    const float* mid = in + std::size_t{y} * w;
    // The rows start at column 0 while the output starts at column 1, matching the kernel's
    // centre. For w = 5 it reads columns 0 to 4 and writes 1 to 3.
    sobel_row(mid - w, mid, mid + w, out + std::size_t{y} * w + 1, w - 2);
  }
}

}  // namespace lx_image::kernels
