// Exponential and hyperbolic tangent that vectorise (private): written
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
