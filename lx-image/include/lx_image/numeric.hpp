// Rounding and saturating conversions shared by every pixel operator.
//
// The engine rounds halves away from zero everywhere (0.5 -> 1, -0.5 -> -1)
// and converts floats to integers with saturation: values beyond the target
// range take its nearest end and NaN becomes 0, so a stray NaN in a frame
// turns black instead of being undefined behaviour.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "lx_core/float_order.hpp"

namespace lx_image::num {

// A key whose integer order is the IEEE total order of the float (-NaN <
// -inf < ... < -0 < +0 < ... < +inf < NaN): for sorts and medians that
// must not depend on how NaN compares.
inline std::int32_t total_key(float v) noexcept { return lx_core::total_order_key(v); }
inline std::int64_t total_key(double v) noexcept { return lx_core::total_order_key(v); }

// Halves away from zero, the one rounding rule of the engine.
inline float round_half_away(float v) noexcept { return std::round(v); }
inline double round_half_away(double v) noexcept { return std::round(v); }

// Truncating conversion with saturation; NaN gives 0.
template <class Int>
constexpr Int saturate_cast(float v) noexcept {
  if (!(v == v)) return 0;
  constexpr float lo = static_cast<float>(std::numeric_limits<Int>::min());
  constexpr float hi = static_cast<float>(std::numeric_limits<Int>::max());
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

template <class Int>
constexpr Int saturate_cast(double v) noexcept {
  if (!(v == v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

namespace detail {
// clamp(round(v), 0, max of Int) for an unsigned Int of at most 16 bits; NaN
// gives 0. Written without a call to round() so the compiler can vectorise
// loops over it: for v >= 0, trunc(v + 0.5) rounds halves up, which is away
// from zero there; negative values saturate to 0 anyway. v + 0.5f can round
// up across an integer when v lies just below a half (0.49999997 is one
// such value); the comparison takes those back (i - 0.5 is exact).
template <class Int>
inline Int rounded_unsigned(float v) noexcept {
  static_assert(std::is_unsigned_v<Int> && sizeof(Int) <= 2);
  constexpr float hi = static_cast<float>(std::numeric_limits<Int>::max());
  float c = v > 0.0f ? v : 0.0f;  // NaN -> 0
  c = c < hi ? c : hi;
  const float r = c + 0.5f;
  int i = static_cast<int>(r);
  if (static_cast<float>(i) - 0.5f > c) --i;
  return static_cast<Int>(i);
}
}  // namespace detail

// clamp(round(v), 0, 255) as a byte; NaN gives 0.
inline std::uint8_t to_u8(float v) noexcept { return detail::rounded_unsigned<std::uint8_t>(v); }

// clamp(round(v), 0, 65535); NaN gives 0.
inline std::uint16_t to_u16(float v) noexcept { return detail::rounded_unsigned<std::uint16_t>(v); }

// round(v) converted to u32 with saturation; NaN gives 0.
inline std::uint32_t to_u32(float v) noexcept { return saturate_cast<std::uint32_t>(round_half_away(v)); }

inline float clamp(float v, float lo, float hi) noexcept {
  // NaN passes unchanged, as every dial clamp of the engine expects.
  return v < lo ? lo : (v > hi ? hi : v);
}

// t^2 (3 - 2t) for t clamped to [0, 1].
inline float smoothstep01(float t) noexcept {
  t = clamp(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

}  // namespace lx_image::num
