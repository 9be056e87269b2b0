// The pseudo-random generators of the libraries and their tests: small,
// seeded, and the same sequence on every machine, so a search that draws
// from one (an inpainting's candidates, an alignment's samples) gives the
// same result each run. Nothing here is for secrets.
#pragma once

#include <cstdint>

namespace lx_core::random {

// SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", 2014): a counter stepped by the golden gamma and a mixing
// of the counter. Every output of a stream of seed s is mix64(s + k gamma);
// mix64 alone serves as a hash of a 64-bit position.
inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15u;  // 2^64 / golden ratio, odd

// Three xor-shifts with two multiplications between them: the shape of
// both mixings below.
template <class T>
constexpr T shift_multiply(T z, int a, T m1, int b, T m2, int c) noexcept {
  z ^= z >> a;
  z *= m1;
  z ^= z >> b;
  z *= m2;
  z ^= z >> c;
  return z;
}

constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  return shift_multiply<std::uint64_t>(z, 30, 0xBF58476D1CE4E5B9u, 27, 0x94D049BB133111EBu, 31);
}

class SplitMix64 {
 public:
  explicit constexpr SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}
  constexpr std::uint64_t next() noexcept { return mix64(state_ += kGoldenGamma); }
  // A double in [0, 1) from the top 53 bits.
  constexpr double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }

 private:
  std::uint64_t state_;
};

// A 32-bit mixing of a 32-bit value (Wellons's "lowbias32", 2018): the
// tests' frames take their grain from it, a position at a time.
constexpr std::uint32_t mix32(std::uint32_t v) noexcept {
  return shift_multiply<std::uint32_t>(v, 16, 0x7FEB352Du, 15, 0x846CA68Bu, 16);
}

// Marsaglia's xorshift64 with shifts 13, 7, 17 ("Xorshift RNGs", 2003).
// The seed must not be 0 (0 is a fixed point).
class XorShift64 {
 public:
  explicit constexpr XorShift64(std::uint64_t seed) noexcept : state_(seed) {}
  constexpr std::uint64_t next() noexcept {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

}  // namespace lx_core::random
