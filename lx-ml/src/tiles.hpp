// What the tiled networks share besides tile_starts: the blending ramps of
// the denoisers and the mirrored padding of their tensors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lx_ml::tiles {

// Blending ramp slope of the denoisers: 32 pixels.
inline constexpr float kRampStep = 0.03125f;
inline constexpr float kWeightFloor = 0.0001f;
inline constexpr float kSumFloor = 0.000001f;

// The weights of the `n` rows (or columns) of one tile along an axis: 1 at
// the tile's inner edges, rising over 32 pixels from an edge shared with an
// earlier tile and falling over 32 towards a later one; at least 0.0001.
inline std::vector<float> ramp(std::uint32_t n, bool first, bool last) {
  std::vector<float> w(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    float v = first ? 1.0f : std::min(1.0f, static_cast<float>(i) * kRampStep);
    if (!last) v *= std::clamp(static_cast<float>(n - 1 - i) * kRampStep, 0.0f, 1.0f);
    w[i] = std::max(v, kWeightFloor);
  }
  return w;
}

// The tile row (or column) a tensor row reads: itself inside the tile, else
// mirrored about the tile's last row, which is repeated once.
inline std::uint32_t mirrored(std::uint32_t r, std::uint32_t tile) noexcept {
  if (r < tile) return r;
  const std::int64_t m = 2 * std::int64_t{tile} - r - 1;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(m, 0));
}

inline std::uint32_t round_up(std::uint32_t v, std::uint32_t multiple) noexcept {
  return (v + multiple - 1) / multiple * multiple;
}

}  // namespace lx_ml::tiles
