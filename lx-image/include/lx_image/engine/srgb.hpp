// The tables the engine uses instead of a power function per sample, built
// from the sRGB curves of lx_core/srgb.hpp.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "lx_core/srgb.hpp"

namespace lx_image::engine {

// round(lx_core::srgb::encode(x) * 255) as a level 0 ... 255, bit-identical to the
// formula but without a power function: the 255 linear thresholds where the
// level steps up are found once, and a look-up on the float's leading bits
// plus one comparison gives the level.
std::uint8_t encode_level(float linear) noexcept;

// The tables behind encode_level, for loops over many samples: fetch them
// once, then encode inline (the same level, without a call per sample).
struct LevelTables {
  static constexpr std::uint32_t kShift = 16;  // buckets: exponent and 7 mantissa bits
  static constexpr std::uint32_t kFirst = 0x39000000u >> kShift;  // 2^-13; below it every level is 0
  const std::uint8_t* base;  // level at the bucket's first float
  const float* step;         // first float of the bucket at the next level (2 when none)

  std::uint8_t level(float linear) const noexcept {
    const float v = linear > 0.0f ? (linear < 1.0f ? linear : 1.0f) : 0.0f;
    std::uint32_t key = std::bit_cast<std::uint32_t>(v) >> kShift;
    key = key < kFirst ? kFirst : key;
    const std::uint32_t b = key - kFirst;
    return static_cast<std::uint8_t>(base[b] + (v >= step[b] ? 1 : 0));
  }
};
const LevelTables& level_tables() noexcept;

// The 256 linear values of the sRGB levels i / 255.
const std::array<float, 256>& decode_table() noexcept;

namespace srgb_table {
// Entry i (0 <= i < 4096): lx_core::srgb::encode(min(1, i / 4096)); entry 4096 is
// 0.99999994, the single just below 1, so that interpolating between the
// last two entries never reaches 1. Built once, on first use.
const std::array<float, 4097>& table() noexcept;

// The interpolated encoding of a luma clamped to [0, 1], as the zone
// operator reads it: q = Y * 4096, linear between TABLE[floor q] and the next.
inline float encode_interpolated(const std::array<float, 4097>& t, float y) noexcept {
  y = y > 0.0f ? (y < 1.0f ? y : 1.0f) : 0.0f;
  const float q = y * 4096.0f;
  const int g = static_cast<int>(q);
  const int g1 = (g < 4095 ? g : 4095) + 1;
  return t[g] + (t[g1] - t[g]) * (q - static_cast<float>(g));
}
}  // namespace srgb_table

}  // namespace lx_image::engine
