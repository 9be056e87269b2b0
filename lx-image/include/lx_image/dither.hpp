// The triangular position dither added wherever floats go back to bytes
// (16-bit sources to 8 bits, the denoisers, the camera look, merged
// pictures): -1 ... 1 byte level, a function of column, row and channel
// alone, so a frame always gives the same bytes on any thread count.
//
// A pixel's 32-bit position hash, plus two offsets per channel, feeds two
// uniform draws in [-0.5, 0.5) whose sum is triangular. Vector kernels that
// work it out in lanes (the camera look's) use these constants and the
// draw's steps as written here.
#pragma once

#include <cstdint>

namespace lx_image::dither {

// The position hash: x kColumnStep + y kRowStep, modulo 2^32.
inline constexpr std::uint32_t kColumnStep = 0x9E3779B9u;
inline constexpr std::uint32_t kRowStep = 0x85EBCA6Bu;
// Channel c's two draws read the hash plus these (the first pair steps by
// 0xC2B2AE35 per channel from 0x12345678, the second from 0x9ABCDEF0).
inline constexpr std::uint32_t kDrawA[3] = {0x12345678u, 0xD4E704ADu, 0x9799B2E2u};
inline constexpr std::uint32_t kDrawB[3] = {0x9ABCDEF0u, 0x5D6F8D25u, 0x20223B5Au};
// The draw's multiplier.
inline constexpr std::uint32_t kDrawMultiplier = 0x2545F491u;

inline std::uint32_t position_hash(std::uint32_t x, std::uint32_t y) noexcept { return x * kColumnStep + y * kRowStep; }

// A uniform value in [-0.5, 0.5) from a 32-bit value: z = (v xor v >> 15)
// times the multiplier, and the 24 bits (z >> 8) xor (z >> 21), exact as a
// float, over 2^24.
inline float draw(std::uint32_t v) noexcept {
  const std::uint32_t z = ((v >> 15) ^ v) * kDrawMultiplier;
  return static_cast<float>((z >> 8) ^ (z >> 21)) * 0x1p-24f - 0.5f;
}

// The dither of channel c (0 ... 2) at the pixel whose position hash is h.
inline float at_hash(std::uint32_t h, std::uint32_t c) noexcept { return draw(h + kDrawA[c]) + draw(h + kDrawB[c]); }

// The dither of channel c (0 ... 2) of pixel (x, y).
inline float at(std::uint32_t x, std::uint32_t y, std::uint32_t c) noexcept { return at_hash(position_hash(x, y), c); }

}  // namespace lx_image::dither
