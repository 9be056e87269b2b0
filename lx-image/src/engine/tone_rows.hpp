// Row kernels of the CPU tone operators (private to the engine), written
// so that the compiler vectorises them; each computes exactly what the
// per-pixel operator in tone.cpp computes.
#pragma once

#include <cstddef>

namespace lx_image::engine {

// Saturation and vibrance (step 5 of the linear operators) on n
// interleaved R, G, B pixels, in place.
void satvib_row(float* rgb, std::size_t n, float sat, float vib) noexcept;

}  // namespace lx_image::engine

#include <array>
#include <cstdint>
#include <memory>

namespace lx_image::engine {

// The final encoding of the tone step folded into one look-up: for each
// channel c and level bucket b of LevelTables, the output byte below the
// bucket's step (lo) and from it on (hi), as 32-bit values so that the
// look-ups vectorise. out = v >= step[b] ? hi : lo is exactly
// bytes[c][level(v)].
struct EncodeTables {
  static constexpr std::uint32_t kBuckets = (0x3F800000u >> 16) - (0x39000000u >> 16) + 1;
  std::int32_t lo[3][kBuckets];
  std::int32_t hi[3][kBuckets];
  const float* step;
  // The same three tables in one word per bucket, for one look-up per
  // sample: bits 0-15 hold the low half of the step's bits, 16-23 lo and
  // 24-31 hi. Every step lies inside its bucket, whose floats share their
  // high half, so there v >= step is (low half of v) >= (low half of step);
  // a bucket without a step has hi = lo. `packed_ok` is false until pack()
  // has checked that every step lies in its bucket (then the word form is
  // used).
  std::int32_t packed[3][kBuckets];
  bool packed_ok = false;

  // Fills `packed` from lo, hi and step.
  void pack() noexcept;
};

// The tables that encode to the output bytes bytes[c][level], packed.
std::unique_ptr<EncodeTables> encode_tables(const std::array<std::array<std::uint8_t, 256>, 3>& bytes);

// dst[3 x + c] = encoded p[3 x + c] for x < n.
void encode_row(const float* p, std::uint8_t* dst, std::size_t n, const EncodeTables& t) noexcept;

// row[3 x + c] = first[c][src[3 x + c]] for x < n.
void decode_row(const std::uint8_t* src, float* row, std::size_t n, const float (*first)[256]) noexcept;

}  // namespace lx_image::engine

namespace lx_image::engine {

// The highlight and shadow zones (step 4 of the linear operators) on n
// interleaved R, G, B pixels, in place; `encode_table` is
// srgb_table::table(). Only the power of two stays a call per pixel.
void zones_row(float* rgb, std::size_t n, float sh_ev, float hl_ev, const float* encode_table) noexcept;

}  // namespace lx_image::engine
