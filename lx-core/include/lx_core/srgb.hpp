// The sRGB transfer curves (IEC 61966-2-1), written once for the program:
// the image library's tables and operators, the learned fit, the automatic
// tone and propagation's tone anchors all read these. The image library's
// engine/srgb.hpp builds its tables from them.
#pragma once

#include <cmath>

namespace lx_core::srgb {

// Encoding: 12.92 x up to 0.0031308, else 1.055 x^(1 / 2.4) - 0.055.
inline constexpr float kEncodeKnee = 0.0031308f;
// Decoding: v / 12.92 up to 0.04045, else ((v + 0.055) / 1.055)^2.4.
inline constexpr float kDecodeKnee = 0.04045f;
inline constexpr float kInverseGamma = 1.0f / 2.4f;  // the float 0.41666666

// The encoding of x (already in [0, 1]) with x^(1 / 2.4) worked out by
// `power`: a vector kernel passes its own power function. The curve is
// worked out on both sides of the knee, so a loop over it needs no branch,
// and inlined into the caller's instruction set.
template <class Power>
__attribute__((always_inline)) inline float encode_with(float x, Power power) noexcept {
  const float curve = 1.055f * power(x) - 0.055f;
  return x <= kEncodeKnee ? 12.92f * x : curve;
}

// The encoding of a linear value clamped to [0, 1] (NaN to 0).
inline float encode(float linear) noexcept {
  const float x = linear > 0.0f ? (linear < 1.0f ? linear : 1.0f) : 0.0f;
  return encode_with(x, [](float v) { return std::pow(v, kInverseGamma); });
}

// The linear value of an encoded value (not clamped).
inline float decode(float encoded) noexcept {
  return encoded <= kDecodeKnee ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

}  // namespace lx_core::srgb
