// Exponential, logarithm and hyperbolic tangent that vectorise (private): written
// without branches or calls, so a loop that uses them compiles to vector
// instructions in both the baseline and the AVX2 build of a kernel, with the
// same bits in each. Accuracy: a few units in the last place of a float over
// the ranges the detail stages use (|x| up to 88 for exp; any finite x for
// tanh), far below a byte level once scaled.
#pragma once

#include <bit>
#include <cstdint>

namespace lx_image::vmath {

// e^x for finite x (below -87.3 it gives about 1e-38, above 88.3 about 2e38).
[[gnu::always_inline]] inline float exp(float x) noexcept {
  x = x < -87.3f ? -87.3f : (x > 88.3f ? 88.3f : x);
  // k = round(x / ln 2) by the 1.5 x 2^23 trick; r = x - k ln 2 in two parts.
  const float t = x * 1.44269504f + 12582912.0f;
  const float k = t - 12582912.0f;
  const std::int32_t ki = std::bit_cast<std::int32_t>(t) - 0x4B400000;
  const float r = (x - k * 0.693145752f) - k * 1.42860677e-6f;
  // e^r on [-ln2/2, ln2/2]: Taylor to r^6 (error below 2e-7 relative).
  float p = 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  return p * std::bit_cast<float>((ki + 127) << 23);
}

// ln x for a normal positive x (0 < x < infinity, not subnormal): x = m 2^e
// with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with s = (m - 1) / (m + 1)
// by its series to s^9 (|s| <= 0.172: error below 3e-9 relative), plus
// e ln 2 in two parts. ln 1 is exactly 0. Accuracy: a few units in the last
// place.
[[gnu::always_inline]] inline float log(float x) noexcept {
  const std::int32_t bits = std::bit_cast<std::int32_t>(x);
  const float m1 = std::bit_cast<float>((bits & 0x007FFFFF) | 0x3F800000);  // [1, 2)
  const bool high = m1 > 1.41421356f;
  const float m = high ? m1 * 0.5f : m1;
  const float e = static_cast<float>(((bits >> 23) & 0xFF) - 127 + (high ? 1 : 0));
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  float p = 1.0f / 9.0f;
  p = p * s2 + 1.0f / 7.0f;
  p = p * s2 + 1.0f / 5.0f;
  p = p * s2 + 1.0f / 3.0f;
  p = p * s2 + 1.0f;
  return e * 0.693145752f + (2.0f * s * p + e * 1.42860677e-6f);
}

// tanh(x): 1 - 2 / (e^(2|x|) + 1) with the sign of x; below |x| = 0.05 the
// series x - x^3 / 3 + 2 x^5 / 15 - 17 x^7 / 315, which keeps small values
// exact where the subtraction would cancel.
[[gnu::always_inline]] inline float tanh(float x) noexcept {
  const float a = x < 0.0f ? -x : x;
  const float e = vmath::exp(2.0f * (a < 20.0f ? a : 20.0f));
  const float big = 1.0f - 2.0f / (e + 1.0f);
  const float a2 = a * a;
  const float small = a * (1.0f - a2 * (1.0f / 3.0f - a2 * (2.0f / 15.0f - a2 * (17.0f / 315.0f))));
  const float t = a < 0.05f ? small : big;
  return x < 0.0f ? -t : t;
}

}  // namespace lx_image::vmath
