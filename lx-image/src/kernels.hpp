// Row kernels of the denoisers and detail stages (private).
//
// Each kernel is compiled twice from one body, for baseline x86-64 and for
// AVX2 without FMA (simd.hpp), and chosen at run time; both perform the same
// IEEE operations per lane in the same order, so they give the same bits.
// The formulas below are the plain equivalents of each loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vmath.hpp"

namespace lx_image::kernels {

// The B3-spline smoothing of five taps: 1/16, 1/4, 3/8, 1/4, 1/16, summed
// left to right. Scalar edges and the vector kernel share this expression.
inline float b3(float a, float b, float c, float d, float e) noexcept {
  return 0.0625f * a + 0.25f * b + 0.375f * c + 0.25f * d + 0.0625f * e;
}

// The weights of the three tonal bands of the detail stage at a luma x:
// Gaussian bumps of width 0.22 at 0.15, 0.5 and 0.85, divided by their sum
// (all to the midtones when the sum is 1e-6 or less).
inline void band_weights(float x, float w[3]) noexcept {
  constexpr float kCentre[3] = {0.15f, 0.5f, 0.85f};
  float sum = 0.0f;
  for (int b = 0; b < 3; ++b) {
    const float z = (x - kCentre[b]) / 0.22f;
    w[b] = vmath::exp(-0.5f * (z * z));
    sum += w[b];
  }
  const bool usable = sum > 1e-6f;
  for (int b = 0; b < 3; ++b) w[b] = usable ? w[b] / sum : (b == 1 ? 1.0f : 0.0f);
}

// out[i] = b3(a[i], b[i], c[i], d[i], e[i]).
void taps5(const float* a, const float* b, const float* c, const float* d, const float* e, float* out,
           std::size_t n) noexcept;

// out = a - b; acc += a - b; out = a + b.
void diff(const float* a, const float* b, float* out, std::size_t n) noexcept;
void add_diff(const float* a, const float* b, float* acc, std::size_t n) noexcept;
void add(const float* a, const float* b, float* out, std::size_t n) noexcept;
// out = a^2; out = (a - b)^2.
void square(const float* a, float* out, std::size_t n) noexcept;
void diff_square(const float* a, const float* b, float* out, std::size_t n) noexcept;
// out[i] = s[i] + s[i + 1] + s[i + 2] for i < n (reads n + 2 values).
void sum3(const float* s, float* out, std::size_t n) noexcept;
// out = (prev + cur + next) / (columns x rows); prev and next may be null
// (rows outside the plane). columns[i] is the in-bounds column count.
void mean_of_rows(const float* prev, const float* cur, const float* next, const float* columns, float rows,
                  float* out, std::size_t n) noexcept;

// out[i] = s[i] + s[i + 1] + ... + s[i + 4] for i < n (reads n + 4 values).
void sum5(const float* s, float* out, std::size_t n) noexcept;
// The garrote on a 5 x 5 local energy: E = (r0 + ... + r4) / 25 from five
// rows of five-wide sums of squares; s = max(sqrt(E), 1e-12),
// f = 1 - t2 / s^2; d becomes d f where f > 0, else 0.
void energy_garrote(float* d, const float* r0, const float* r1, const float* r2, const float* r3, const float* r4,
                    float t2, std::size_t n) noexcept;

// Clarity's offset: 0.08 tanh((l - b) / 0.08) k (1 - (2l - 1)^2).
void clarity_row(const float* l, const float* b, float k, float* out, std::size_t n) noexcept;
// Sharpening's offset: tanh(delta / 0.06) 0.06 a x threshold weight x mask
// weight, delta = l - b; the threshold weight is 1 when tau is 0, else a
// smooth step from tau to 2 tau; the mask weight mu e + (1 - mu) when edges
// are given, else 1.
void sharpen_row(const float* l, const float* b, const float* edges, float mu, float tau, float a, float* out,
                 std::size_t n) noexcept;
// Details' offset: the tone table (257 entries over 0 ... 1) read at the
// clamped luma with linear interpolation, plus, with a blurred luma g,
// 0.05 tanh((l - g) / 0.05) x the detail gains weighted by the bands at g.
void details_row(const float* l, const float* g, const float* table, float d0, float d1, float d2, float* out,
                 std::size_t n) noexcept;

// The non-negative garrote on a local mean square m with threshold^2 = t2:
// f = 0 when m <= t2, else 1 - t2 / m. acc += d f; out = d f; or d = d f
// in place.
void garrote_add(const float* d, const float* m, float t2, float* acc, std::size_t n) noexcept;
void garrote_store(const float* d, const float* m, float t2, float* out, std::size_t n) noexcept;
void garrote_in_place(float* d, const float* m, float t2, std::size_t n) noexcept;

// Dehaze's recovery. A row of a coefficient plane read across at frame
// columns: out[x] = c[x0[x]] (1 - wx[x]) + c[x1[x]] wx[x]; with `next` the
// columns are the plane's own (x0[x] = x, x1[x] = x + 1 but for the last
// column, whose x1 is x1[n - 1]) and read without indices.
void dehaze_across(const float* c, const std::uint32_t* x0, const std::uint32_t* x1, const float* wx, bool next,
                   float* out, std::size_t n) noexcept;
// Dehaze's guided filter, per cell: from the guide i and the dark channel
// d, p = clamp(1 - d, 0, 1), ip = i p, ii = i i; from the blurred planes,
// alpha = (ip - i p) / (ii - i i + 0.001) and beta = p - alpha i.
void dehaze_guide(const float* i, const float* d, float* p, float* ip, float* ii, std::size_t n) noexcept;
void dehaze_coefficients(const float* i, const float* p, const float* ip, const float* ii, float* alpha, float* beta,
                         std::size_t n) noexcept;
// The haze model's factor per pixel from two rows read across (alpha a0, a1
// and beta b0, b1, the second row weighted wy) and the luma l: the haze is
// h = 1 - clamp(alpha l + beta, 0, 1) with alpha = a0 (1 - wy) + a1 wy (and
// beta alike); taking haze out (c95 = 0.95 x amount > 0) the factor is
// max(1 - c95 h, 0.1), putting it in -c95 h.
void dehaze_factor_row(const float* a0, const float* a1, const float* b0, const float* b1, float wy, const float* l,
                       float c95, float* factor, std::size_t n) noexcept;
// Each of n samples v = lin[byte] with its factor f and airlight channel a:
// taking haze out (v - a) / f + a, putting it in v (1 - f) + a f; then
// round(255 x the interpolated sRGB encoding) as the byte (srgb.hpp).
void dehaze_solve_row(std::uint8_t* px, const float* f, const float* a, bool out, const float* lin,
                      const std::array<float, 4097>& table, std::size_t n) noexcept;

// (0.2126 R + 0.7152 G + 0.0722 B) / 255 of n pixels: the luma of the
// stored bytes that clarity, details and sharpening work on.
void rec709_luma_row(const std::uint8_t* rgb, float* out, std::size_t n) noexcept;
// Each byte of pixel i becomes round(clamp(byte + 255 v[i], 0, 255)).
void add_offset_row(std::uint8_t* rgb, const float* v, std::size_t n) noexcept;
// (0.25 R + 0.5 G + 0.25 B) / 255 of n pixels.
void luma_row(const std::uint8_t* rgb, float* out, std::size_t n) noexcept;
// Bytes / 255 to Y = 0.25 R + 0.5 G + 0.25 B, Co = R - B, Cg = G - (R + B) / 2.
void to_ycocg(const std::uint8_t* rgb, float* y, float* co, float* cg, std::size_t n) noexcept;
// Back: R = Y - Cg/2 + Co/2, G = Y + Cg/2, B = Y - Cg/2 - Co/2; each channel
// round(v x 255 + dither) clamped to a byte (dither interleaved like rgb).
void from_ycocg(const float* y, const float* co, const float* cg, const float* dither, std::uint8_t* rgb,
                std::size_t n) noexcept;
// after = round(before + (after - before) t) clamped, n bytes.
void blend_towards(const std::uint8_t* before, std::uint8_t* after, float t, std::size_t n) noexcept;
// The detail weight of two bands from their local mean squares: a smooth
// step from 1.6 to 3 times each band's noise level, the smaller of the two
// (the second when the first is not a number).
void band_weight(const float* e1, const float* e2, float s1, float s2, float* out, std::size_t n) noexcept;
// Where w > 0: each byte of the pixel becomes round(byte + min(w k, 1)
// (l - a) 255 + dither) clamped; elsewhere it stays.
void put_back(const float* l, const float* a, const float* w, float k, const float* dither, std::uint8_t* rgb,
              std::size_t n) noexcept;

// The Sobel gradient's magnitude sqrt(gx^2 + gy^2) at columns 1 ... n of
// three rows of n + 2 values (up, mid, dn), into out[0 ... n - 1]:
// gx = (up[x + 1] + 2 mid[x + 1] + dn[x + 1]) - (up[x - 1] + 2 mid[x - 1] + dn[x - 1]),
// gy = (dn[x - 1] + 2 dn[x] + dn[x + 1]) - (up[x - 1] + 2 up[x] + up[x + 1]),
// each bracket summed left to right.
void sobel_row(const float* up, const float* mid, const float* dn, float* out, std::size_t n) noexcept;
// The magnitude over a w x h plane into out (w x h); the outermost rows and
// columns are 0, and all of it under 3 rows or columns.
void sobel(const float* in, float* out, std::uint32_t w, std::uint32_t h) noexcept;

}  // namespace lx_image::kernels
