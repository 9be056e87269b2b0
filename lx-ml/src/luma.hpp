// 0.2126 R + 0.7152 G + 0.0722 B of 8-bit values in f32, through three
// tables: each product is the float the formula gives, and the sum is
// taken in the formula's order, so the value is the formula's to the bit.
#pragma once

#include <array>
#include <cstdint>

namespace lx_ml::detail {

struct LumaTables {
  std::array<float, 256> r, g, b;
  LumaTables() {
    for (int i = 0; i < 256; ++i) {
      r[i] = 0.2126f * static_cast<float>(i);
      g[i] = 0.7152f * static_cast<float>(i);
      b[i] = 0.0722f * static_cast<float>(i);
    }
  }
  float operator()(const std::uint8_t* rgb) const noexcept { return (r[rgb[0]] + g[rgb[1]]) + b[rgb[2]]; }
};

inline const LumaTables kLuma;

}  // namespace lx_ml::detail
