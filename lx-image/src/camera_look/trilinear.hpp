// Reading a full colour grid at a colour (private): the node below each
// coordinate with the fraction towards the next one, and the trilinear sum
// of the eight corners. Inline so that the per-pixel loop of apply_inner
// reads the cells directly.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "lx_image/numeric.hpp"

namespace lx_image::camera_look::grid_read {

// The node below a level and the fraction towards the next one (level 255
// is node 31 at fraction 1; NaN reads as level 0).
struct NodeAt {
  int k;
  float f;
};
inline NodeAt node_at(float level) noexcept {
  const float c = level == level ? num::clamp(level, 0.0f, 255.0f) : 0.0f;
  const float v = c / 255.0f * 32.0f;
  const int k = std::min(static_cast<int>(v), 31);  // v >= 0: truncation is the floor
  return {k, v - static_cast<float>(k)};
}

// The offsets at (r, g, b) of a grid of exactly 33^3 cells, each cell the
// R, G, B offsets (and, in a cell of four, a fourth value that is ignored).
// Every corner is read (node 31 + 1 is still inside); a corner of weight
// zero adds nothing.
template <class Cell>
inline std::array<float, 3> trilinear(const Cell* cells, float r, float g, float b) noexcept {
  const NodeAt nr = node_at(r), ng = node_at(g), nb = node_at(b);
  const float wr[2] = {1.0f - nr.f, nr.f}, wg[2] = {1.0f - ng.f, ng.f}, wb[2] = {1.0f - nb.f, nb.f};
  const Cell* base = cells + nr.k * 1089 + ng.k * 33 + nb.k;
  std::array<float, std::tuple_size_v<Cell>> out{};
  for (int a = 0; a < 2; ++a)
    for (int bb = 0; bb < 2; ++bb)
      for (int c = 0; c < 2; ++c) {
        const float w = wr[a] * wg[bb] * wb[c];
        const Cell& cell = base[a * 1089 + bb * 33 + c];
        for (std::size_t ch = 0; ch < out.size(); ++ch) out[ch] += static_cast<float>(cell[ch]) * w;
      }
  return {out[0], out[1], out[2]};
}

}  // namespace lx_image::camera_look::grid_read
