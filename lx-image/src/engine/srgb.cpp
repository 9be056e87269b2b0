// sRGB tables. The level encoder replaces round(encode(x) * 255), one
// powf per sample, by a bucket look-up that gives the same level.
//
// Why it is exact: the computed encoding is monotone in x, so the level is a
// step function of x with 255 steps. Each step's threshold (the smallest
// float reaching that level) is found by bisection over float bit patterns
// using the very formula. Buckets are cut by the float's exponent and its 7
// leading mantissa bits (relative width <= 1/128); neighbouring thresholds
// are at least 1/107 apart relative to x (2.4 / 255 near white, far more in
// the shadows), so a bucket holds at most one threshold and
// level = bucket's starting level + (x >= bucket's threshold).
#include "lx_image/engine/srgb.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "lx_image/numeric.hpp"

namespace lx_image::engine {
namespace {

int level_formula(float v) noexcept { return num::to_u8(lx_core::srgb::encode(v) * 255.0f); }

// Buckets start at 2^-13 (below it every level is 0: level 1 needs about
// 1.5e-4) and end at 1.0.
constexpr std::uint32_t kShift = LevelTables::kShift;
constexpr std::uint32_t kFirst = LevelTables::kFirst;
static_assert(kFirst == std::bit_cast<std::uint32_t>(0x1p-13f) >> kShift);
constexpr std::uint32_t kLast = std::bit_cast<std::uint32_t>(1.0f) >> kShift;

struct Encoder {
  std::vector<std::uint8_t> base;  // level at the bucket's first float
  std::vector<float> step;         // first float of the bucket at the next level, or above the bucket

  Encoder() {
    const std::size_t n = kLast - kFirst + 1;
    base.resize(n);
    step.resize(n);
    for (std::size_t b = 0; b < n; ++b) {
      const std::uint32_t lo_bits = (static_cast<std::uint32_t>(kFirst + b)) << kShift;
      const std::uint32_t hi_bits = lo_bits | ((1u << kShift) - 1);  // last float of the bucket
      const float lo = b == 0 ? 0.0f : std::bit_cast<float>(lo_bits);
      const float hi = b + 1 == n ? 1.0f : std::bit_cast<float>(hi_bits);
      const int l0 = level_formula(lo);
      base[b] = static_cast<std::uint8_t>(l0);
      if (level_formula(hi) == l0) {
        step[b] = 2.0f;  // never reached
        continue;
      }
      // Smallest float in (lo, hi] whose level exceeds l0.
      std::uint32_t a = std::bit_cast<std::uint32_t>(lo), z = std::bit_cast<std::uint32_t>(hi);
      while (z - a > 1) {
        const std::uint32_t m = a + (z - a) / 2;
        if (level_formula(std::bit_cast<float>(m)) > l0)
          z = m;
        else
          a = m;
      }
      step[b] = std::bit_cast<float>(z);
    }
  }
};

const Encoder& encoder() noexcept {
  static const Encoder e;
  return e;
}

}  // namespace

const LevelTables& level_tables() noexcept {
  static const LevelTables t{encoder().base.data(), encoder().step.data()};
  return t;
}

std::uint8_t encode_level(float linear) noexcept { return level_tables().level(linear); }

const std::array<float, 256>& decode_table() noexcept {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int i = 0; i < 256; ++i) a[i] = lx_core::srgb::decode(static_cast<float>(i) / 255.0f);
    return a;
  }();
  return t;
}

namespace srgb_table {
const std::array<float, 4097>& table() noexcept {
  static const std::array<float, 4097> t = [] {
    std::array<float, 4097> a{};
    for (int i = 0; i < 4096; ++i) {
      const float x = static_cast<float>(i) / 4096.0f;
      a[i] = lx_core::srgb::encode(x < 1.0f ? x : 1.0f);
    }
    a[4096] = 0.99999994f;
    return a;
  }();
  return t;
}
}  // namespace srgb_table

}  // namespace lx_image::engine
