// What the tiled networks share: the denoisers' walk over their
// overlapping tiles with the blending ramps, the check of a tile's output,
// and the mirrored padding of their tensors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/session.hpp"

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

// One tile of a walk: its origin in the frame and the blending weights of
// its rows and columns.
struct Tile {
  std::uint32_t x0 = 0, y0 = 0;
  const std::vector<float>& wx;
  const std::vector<float>& wy;
};

// Calls `each(tile)` for the tx x ty tiles of a width x height frame,
// overlapping by `overlap` (ai_denoise::tile_starts on both axes), row by
// row from the top left; the first failure ends the walk and is answered.
template <class Each>
Result<void> for_each_tile(std::uint32_t width, std::uint32_t height, std::uint32_t tx, std::uint32_t ty,
                           std::uint32_t overlap, Each&& each) {
  const std::vector<std::uint32_t> cols = ai_denoise::tile_starts(width, tx, overlap);
  const std::vector<std::uint32_t> rows = ai_denoise::tile_starts(height, ty, overlap);
  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    const std::vector<float> wy = ramp(ty, ri == 0, ri + 1 == rows.size());
    for (std::size_t ci = 0; ci < cols.size(); ++ci) {
      const std::vector<float> wx = ramp(tx, ci == 0, ci + 1 == cols.size());
      if (Result<void> done = each(Tile{cols[ci], rows[ri], wx, wy}); !done) return done;
    }
  }
  return {};
}

// The height and width of a tile's output when it has the shape (1,
// `planes`, h, w), holds that many values and covers the tx x ty tile it
// was given; else the refusal, naming the network as `what`.
inline Result<std::pair<std::uint64_t, std::uint64_t>> output_size(const ai_denoise::TileOutput& out,
                                                                   std::uint32_t planes, std::uint32_t tx,
                                                                   std::uint32_t ty, std::string_view what) {
  const auto& d = out.dims;
  const bool shaped = d.size() == 4 && d[0] == 1 && d[1] == planes;
  const std::uint64_t oh = shaped ? static_cast<std::uint64_t>(std::max<std::int64_t>(d[2], 0)) : 0;
  const std::uint64_t ow = shaped ? static_cast<std::uint64_t>(std::max<std::int64_t>(d[3], 0)) : 0;
  if (!shaped || out.values.size() / planes < oh * ow) {
    std::vector<std::int64_t> dims(d.begin(), d.end());
    for (auto& v : dims) v = std::max<std::int64_t>(v, 0);
    return std::unexpected(Error::message(fmt::format("{} output has shape {}; expected (1, {}, h, w)", what,
                                                      session::onnx::dims_text(dims), planes)));
  }
  if (ow < tx || oh < ty)
    return std::unexpected(Error::message(
        fmt::format("{} output is {}x{}, smaller than the {}x{} tile it was given", what, ow, oh, tx, ty)));
  return std::pair{oh, ow};
}

inline std::uint32_t round_up(std::uint32_t v, std::uint32_t multiple) noexcept {
  return (v + multiple - 1) / multiple * multiple;
}

}  // namespace lx_ml::tiles
