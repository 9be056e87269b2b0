// The per-pixel step of LookLut::apply_inner (private): everything a pixel
// reads once the base, the activity map and the tables are made, the plain
// step of one pixel, and a row done eight, sixteen or sixty-four pixels at
// a time.
//
// The row keeps the plain step's float operations in the same order and
// rounding (no reassociation, no fused multiply-adds, divisions kept as
// divisions), so it writes exactly the bytes the plain step writes; pixels
// a row's last whole group does not take get the plain step.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "camera_look/trilinear.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/dither.hpp"
#include "lx_image/numeric.hpp"

namespace lx_image::camera_look::pixels {

using Table = std::array<float, 256>;
// Each level's table value and the next level's (level 255: its own twice),
// the two an interpolation reads, side by side.
using Pairs = std::array<std::array<float, 2>, 256>;

// Details of about this many levels are where the base path hands over to
// the pixel path, and where chroma damping fades.
inline constexpr float kDetailScale = 10.0f;
// The most a steep curve's shared part and a detail's chroma are damped.
inline constexpr float kDamping = 0.66f;
// The grid fades out between these levels of a pixel's smallest channel.
inline constexpr float kGridFadeFrom = 200.0f;
inline constexpr float kGridFadeSpan = 55.0f;

// A level table's floats as the four planes of their bytes (byte j of
// entry k, least significant first, at [j][k]), for reading a table by
// byte permutes.
struct alignas(64) BytePlanes {
  std::array<std::array<std::uint8_t, 256>, 4> plane;
};
// The step's tables so: the curves' two values around each level (`pairs`),
// their slopes, the detail weight.
struct ByteTables {
  BytePlanes below[3], above[3], slope[3], weight;
};

// What the step reads. Planes are width x height, row by row.
struct Inputs {
  const Table* curve;    // [3] the curves at the strength
  const Pairs* pairs;    // [3] the same as pairs
  const Table* slope;    // [3] their slopes
  const Table* weight;   // detail weight by blurred activity
  const std::uint8_t* activity;
  const std::uint16_t* base[3];  // the blurred channels, value * 256
  // The grid as floats, R, G, B and an unused fourth; null for none.
  const std::array<float, 4>* cells;
  float strength;  // 0 ... 1
  std::uint32_t width;
  // The tables as byte planes, for processors that read them so; null
  // for none.
  const ByteTables* bytes = nullptr;
};

// The byte planes of in's tables.
void fill_byte_tables(const Inputs& in, ByteTables& out) noexcept;

// Whether `row` reads in's tables as byte planes on this processor (and
// so wants `bytes`).
bool reads_byte_planes() noexcept;

// Linear interpolation in a level table, the value clamped to 0 ... 255.
inline float sample(const Table& t, float v) noexcept {
  const float c = num::clamp(v, 0.0f, 255.0f);
  const int k = static_cast<int>(c);  // c >= 0: truncation is the floor
  const float f = c - static_cast<float>(k);
  return (1.0f - f) * t[k] + f * t[std::min(k, 254) + 1];
}

// The plain step of pixel (x, y), whose bytes are p.
inline void plain(const Inputs& in, std::uint32_t x, std::uint32_t y, std::uint8_t* p) noexcept {
  const std::size_t i = std::size_t{y} * in.width + x;
  const std::uint32_t h = dither::position_hash(x, y);
  float nz[3];
  for (std::uint32_t c = 0; c < 3; ++c) nz[c] = dither::at_hash(h, c);
  float P[3], B[3], d[3], Tb[3], Tp[3], e[3];
  int level[3];
  for (int c = 0; c < 3; ++c) {
    const std::uint16_t b16 = in.base[c][i];
    level[c] = std::min((b16 + 128) >> 8, 255);
    P[c] = p[c];
    B[c] = static_cast<float>(b16) / 256.0f;
    d[c] = P[c] - B[c];
    Tb[c] = sample(in.curve[c], B[c] + nz[c]);
    Tp[c] = sample(in.curve[c], P[c] + nz[c]);
    e[c] = Tp[c] - Tb[c];
  }
  const float m = (d[0] + d[1] + d[2]) / 3.0f;
  const float ebar = (e[0] + e[1] + e[2]) / 3.0f;
  std::array<float, 3> res{0.0f, 0.0f, 0.0f};
  float G = 0.0f;
  if (in.cells != nullptr) {
    res = grid_read::trilinear(in.cells, P[0] + nz[0], P[1] + nz[1], P[2] + nz[2]);
    const float t = (std::min(std::min(P[0], P[1]), P[2]) - kGridFadeFrom) / kGridFadeSpan;
    G = in.strength * (1.0f - num::smoothstep01(t));
  }
  const float w = (*in.weight)[in.activity[i]];
  const float mm = m / kDetailScale;
  std::uint8_t out8[3];
  for (int c = 0; c < 3; ++c) {
    const float slope = in.slope[c][level[c]];
    const float s1 = std::min(slope, 1.0f);
    // Up to a slope of 1 the gain is exactly 1 (s1 is the slope itself).
    const float g = slope <= 1.0f ? 1.0f : (s1 + (slope - s1) * w) / slope;
    const float kappa =
        slope <= 1.0f ? ebar : ebar * (1.0f - kDamping * std::min(slope - 1.0f, 1.0f) * (1.0f - w) / (1.0f + mm * mm));
    const float dc = (d[c] - m) / kDetailScale;
    const float delta = 1.0f - kDamping * (1.0f - w) / (1.0f + dc * dc);
    const float local = Tb[c] + g * (delta * (e[c] - ebar) + kappa);
    const float dd = d[c] / kDetailScale;
    const float beta = 1.0f / (1.0f + dd * dd);
    const float out = Tp[c] + beta * (local - Tp[c]) + G * res[c];
    out8[c] = num::to_u8(out);
  }
  p[0] = out8[0], p[1] = out8[1], p[2] = out8[2];
}

// The bytes of n pixels as three planes of value * 256 (eight pixels at a
// time where the processor allows, unless `plain_only`).
void split(const std::uint8_t* rgb, std::size_t n, std::uint16_t* const planes[3], bool plain_only) noexcept;

// Channel c of n pixels as 32-bit values * 256.
void channel_values(const std::uint8_t* rgb, std::size_t n, int c, std::uint32_t* out) noexcept;

// The activity of n pixels against their base: 16 times the mean signed
// detail, rounded, at most 255. The mean of three integers is never a
// half, so round(16 |sum / 3|) is exactly (32 |sum| + 3) / 6 in integers.
void activity(const std::uint8_t* rgb, const std::uint16_t* const base[3], std::size_t n, std::uint8_t* out,
              bool plain_only) noexcept;

// Whether `row` below runs eight or more pixels at a time on this
// processor.
bool grouped() noexcept;

// Row y (its bytes at `row`) by groups of pixels where the processor
// allows, the plain step elsewhere; `plain_only` takes the plain step
// everywhere.
void row(const Inputs& in, std::uint32_t y, std::uint8_t* row, bool plain_only) noexcept;

// LookLut::apply_inner, with every pixel taking the plain steps when
// `plain_only` (the reference the grouped ones are held to).
void apply(const LookLut& look, RgbImage& frame, const ColourGrid* grid, float strength, bool plain_only);

}  // namespace lx_image::camera_look::pixels
