// The IEEE 754 total order of floats and doubles, for sorts that must not
// depend on how NaN compares: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace lx_core {

// A signed integer key whose order is the total order of `f`.
constexpr std::int32_t total_order_key(float f) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}
constexpr std::int64_t total_order_key(double f) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(f);
  return bits < 0 ? bits ^ 0x7fffffffffffffffll : bits;
}

}  // namespace lx_core
