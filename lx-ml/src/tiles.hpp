// What the tiled networks share: the denoisers' walk over their
// overlapping tiles with the blending ramps, the blend that keeps sums only
// where tiles overlap (and the keeping of them), the check of a tile's output, and the mirrored
// padding of their tensors.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lx_image/parallel.hpp"
#include "lx_image/samples.hpp"
#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/session.hpp"

namespace lx_ml::tiles {

// Blending ramp slope of the denoisers: 32 pixels.
inline constexpr float kRampStep = 0.03125f;
// The least weight of a pixel in a tile, and the least sum of weights
// divided by.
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

// The upscaler's weights of the `n` output pixels one tile of `p` gives
// along an axis of tiles, rising over `r` pixels from an edge shared with
// an earlier tile and falling over `r` towards a later one.
inline std::vector<float> output_ramp(std::uint32_t n, std::uint32_t p, std::uint32_t r, bool first, bool last) {
  std::vector<float> w(n, 1.0f);
  if (first && last) return w;
  const float fr = static_cast<float>(r);
  for (std::uint32_t l = 0; l < n; ++l) {
    const float fall = std::clamp(static_cast<float>(p) - 1.0f - static_cast<float>(l), 0.0f, fr) / fr;
    float v = first ? fall : std::min(1.0f, static_cast<float>(l) / fr) * (last ? 1.0f : fall);
    w[l] = std::max(v, kWeightFloor);
  }
  return w;
}

// 1 / the sum of every tile's ramp over each pixel of an axis of `length`
// model-scaled pixels, the tiles starting at `starts` x `scale`.
inline std::vector<float> normaliser(std::uint32_t length, std::span<const std::uint32_t> starts, std::uint32_t scale,
                                     std::span<const std::vector<float>> ramps) {
  std::vector<float> sum(length, 0.0f);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t at = std::size_t{starts[i]} * scale;
    for (std::size_t l = 0; l < ramps[i].size() && at + l < length; ++l) sum[at + l] += ramps[i][l];
  }
  for (float& v : sum) v = 1.0f / std::max(v, kSumFloor);
  return sum;
}

// byte / 255 for every byte: the tensors' levels, looked up instead of
// divided per sample (the same bits).
inline const std::array<float, 256>& unit_levels() noexcept {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i) / 255.0f;
    return t;
  }();
  return table;
}

// n pixels of RGB bytes as three planes of levels, byte / 255 (the same
// bits as unit_levels), in one loop the compiler vectorises.
inline void to_planes(const std::uint8_t* px, std::size_t n, float* r, float* g, float* b) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    r[k] = static_cast<float>(px[3 * k]) / 255.0f;
    g[k] = static_cast<float>(px[3 * k + 1]) / 255.0f;
    b[k] = static_cast<float>(px[3 * k + 2]) / 255.0f;
  }
}

// n pixels of a tile row (r, g, b, their x weights wx, all from the same
// pixel): the weight wx[k] x wy of each into w, and its red, green and blue
// values times that weight into v0, v1, v2.
inline void weigh(const float* r, const float* g, const float* b, const float* wx, float wy, std::size_t n, float* v0,
                  float* v1, float* v2, float* w) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    w[k] = wx[k] * wy;
    v0[k] = r[k] * w[k];
    v1[k] = g[k] * w[k];
    v2[k] = b[k] * w[k];
  }
}

// The running sums of n pixels (red from `sums`, green `plane` floats on,
// blue twice that) added in front of v0, v1, v2.
inline void add_sums(const float* sums, std::size_t plane, std::size_t n, float* v0, float* v1, float* v2) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    v0[k] = sums[k] + v0[k];
    v1[k] = sums[plane + k] + v1[k];
    v2[k] = sums[2 * plane + k] + v2[k];
  }
}

// The bytes of n pixels packed in words (red in the low byte, then green,
// then blue) written as RGB: four pixels a shuffle and one 16-byte store
// whose last four bytes the next store overwrites, the last pixels byte by
// byte, so nothing past 3 x n bytes is written.
inline void interleave(const std::uint32_t* words, std::size_t n, std::uint8_t* px) noexcept {
  std::size_t k = 0;
#if defined(__GNUC__) && !defined(__clang__)
  using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
  for (; k + 6 <= n; k += 4) {
    Bytes16 v;
    std::memcpy(&v, words + k, sizeof v);
    v = __builtin_shuffle(v, Bytes16{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15});
    std::memcpy(px + 3 * k, &v, sizeof v);
  }
#endif
  for (; k < n; ++k) {
    px[3 * k] = static_cast<std::uint8_t>(words[k]);
    px[3 * k + 1] = static_cast<std::uint8_t>(words[k] >> 8);
    px[3 * k + 2] = static_cast<std::uint8_t>(words[k] >> 16);
  }
}

// Red, green and blue bytes packed in one word, as interleave takes them.
inline std::uint32_t word(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
  return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16;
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
// Each row's and column's ramp is made once.
template <class Each>
Result<void> for_each_tile(std::uint32_t width, std::uint32_t height, std::uint32_t tx, std::uint32_t ty,
                           std::uint32_t overlap, Each&& each) {
  const std::vector<std::uint32_t> cols = ai_denoise::tile_starts(width, tx, overlap);
  const std::vector<std::uint32_t> rows = ai_denoise::tile_starts(height, ty, overlap);
  std::vector<std::vector<float>> wxs;
  for (std::size_t ci = 0; ci < cols.size(); ++ci) wxs.push_back(ramp(tx, ci == 0, ci + 1 == cols.size()));
  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    const std::vector<float> wy = ramp(ty, ri == 0, ri + 1 == rows.size());
    for (std::size_t ci = 0; ci < cols.size(); ++ci)
      if (Result<void> done = each(Tile{cols[ci], rows[ri], wxs[ci], wy}); !done) return done;
  }
  return {};
}

// ---- blending without a frame of sums ----------------------------------------
//
// Most pixels of a tiled frame lie in one tile only: their blend is that
// tile's value times its weight, divided by (or scaled by the inverse of)
// the same weight, so they are finished the moment their tile comes back
// and written straight to the output. Only pixels that several tiles cover
// keep running sums, and only until their last tile. Each pixel's sums are
// still made in tile order, the first contribution stored where the plain
// blend adds it to zero, so the bytes are those of summing over a whole
// frame of zeros (a stored -0 instead of +0 changes no byte written).

// One axis of a walk: where each tile's output starts and its blending
// ramp, and for every coordinate the first and the last tile covering it.
struct Axis {
  std::uint32_t length = 0;
  std::uint32_t span = 0;                  // every tile's output extent along the axis
  std::vector<std::uint32_t> starts;       // in output coordinates, ascending
  std::vector<std::vector<float>> ramps;   // one per tile, `span` weights
  std::vector<std::uint32_t> first, last;  // per coordinate
  std::vector<std::uint32_t> rank;         // per coordinate: its index among the shared ones
  std::uint32_t shared = 0;                // coordinates more than one tile covers

  // A run of a tile's coordinates [j0, j1) (tile-relative) that are all
  // first, all last, or both, for that tile; `unit` when the tile's weight
  // is exactly 1 at each of them.
  struct Run {
    std::uint32_t j0, j1;
    bool first, last;
    bool unit;
  };
  std::vector<std::vector<Run>> runs;  // one list per tile

  bool is_shared(std::uint32_t v) const noexcept { return first[v] != last[v]; }
};

// The axis of `length` output coordinates whose tiles start at `starts` and
// each cover `span` of them (the tiles together cover the axis), with
// ramp_of(n, is_first_tile, is_last_tile) as the weights of each.
template <class RampOf>
Axis make_axis(std::uint32_t length, std::vector<std::uint32_t> starts, std::uint32_t span, RampOf&& ramp_of) {
  Axis a;
  a.length = length;
  a.span = span;
  a.starts = std::move(starts);
  const std::size_t n = a.starts.size();
  for (std::size_t i = 0; i < n; ++i) a.ramps.push_back(ramp_of(span, i == 0, i + 1 == n));
  a.first.assign(length, 0);
  a.last.assign(length, 0);
  for (std::size_t i = n; i-- > 0;)
    for (std::uint32_t v = a.starts[i]; v < std::min(length, a.starts[i] + span); ++v)
      a.first[v] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint32_t v = a.starts[i]; v < std::min(length, a.starts[i] + span); ++v)
      a.last[v] = static_cast<std::uint32_t>(i);
  a.rank.assign(length, 0);
  for (std::uint32_t v = 0; v < length; ++v)
    if (a.is_shared(v)) a.rank[v] = a.shared++;
  a.runs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t end = std::min(span, length - std::min(length, a.starts[i]));
    for (std::uint32_t j = 0; j < end;) {
      const std::uint32_t v = a.starts[i] + j;
      const bool f = a.first[v] == i, l = a.last[v] == i;
      std::uint32_t k = j + 1;
      while (k < end && (a.first[a.starts[i] + k] == i) == f && (a.last[a.starts[i] + k] == i) == l) ++k;
      const bool unit = std::all_of(a.ramps[i].begin() + j, a.ramps[i].begin() + k, [](float w) { return w == 1.0f; });
      a.runs[i].push_back({j, k, f, l, unit});
      j = k;
    }
  }
  return a;
}

// What a tile's value is to a pixel: its only one, the first or the last
// of several, or one between.
enum class Part { only, first, middle, last };

// Where the running sums of a run of shared pixels are: channel c of the
// run's k-th pixel at p[c x plane + k].
struct Sums {
  float* p = nullptr;
  std::size_t plane = 0;
};

// The running sums, `N` channels per pixel, of the pixels more than one
// tile covers. Rows covered by several rows of tiles live in a ring of full
// rows (slot: the row's rank among such rows modulo the most of them one
// row of tiles spans, so no two rows in use share a slot); the other shared
// pixels lie in columns covered by several tiles and live in a strip of
// those columns for the rows of the current row of tiles. Each row of the
// ring or the strip holds its channels as planes, so runs of pixels read
// and write them in order. Nothing is zeroed: a pixel's first tile stores
// its sums, and the pages are first touched by the loops that do.
template <unsigned N>
class SharedSums {
 public:
  SharedSums(const Axis& x, const Axis& y) : x_(x), y_(y) {
    for (std::uint32_t s : y.starts) {
      std::uint32_t in = 0;
      for (std::uint32_t v = s; v < std::min(y.length, s + y.span); ++v) in += y.is_shared(v) ? 1 : 0;
      slots_ = std::max(slots_, in);
    }
    ring_ = lx_image::samples::Vector<float>(std::size_t{slots_} * x.length * N);
    strip_ = lx_image::samples::Vector<float>(std::size_t{y.span} * x.shared * N);
  }

  // The sums of shared pixel (x, y) and of those after it in its run.
  Sums at(std::uint32_t x, std::uint32_t y) noexcept {
    if (y_.is_shared(y))
      return {ring_.data() + std::size_t{y_.rank[y] % slots_} * x_.length * N + x, x_.length};
    return {strip_.data() + std::size_t{y % y_.span} * x_.shared * N + x_.rank[x], x_.shared};
  }

 private:
  const Axis& x_;
  const Axis& y_;
  std::uint32_t slots_ = 1;
  lx_image::samples::Vector<float> ring_;
  lx_image::samples::Vector<float> strip_;
};

// n pixels of a tile row that later tiles cover too (r, g, b and their x
// weights from the run's first pixel): their values at weights wx[k] x wy,
// and with `Weights` the weights themselves as a fourth channel, stored as
// the first sums or added to the sums so far. Inlined into the networks'
// cloned row loops, so it runs at their vector width.
template <bool Weights>
[[gnu::always_inline]] inline void keep_run(const float* r, const float* g, const float* b, const float* wx, float wy,
                                            Sums sums, std::size_t n, bool first) noexcept {
  float *s0 = sums.p, *s1 = s0 + sums.plane, *s2 = s1 + sums.plane;
  float* s3 = Weights ? s2 + sums.plane : nullptr;
  if (first) {
    for (std::size_t k = 0; k < n; ++k) {
      const float w = wx[k] * wy;
      s0[k] = r[k] * w;
      s1[k] = g[k] * w;
      s2[k] = b[k] * w;
      if constexpr (Weights) s3[k] = w;
    }
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const float w = wx[k] * wy;
    s0[k] += r[k] * w;
    s1[k] += g[k] * w;
    s2[k] += b[k] * w;
    if constexpr (Weights) s3[k] += w;
  }
}

// Calls row(i, y, run, part, sums) for every output row i of tile (r, c)
// (y = its frame row) and every run of its columns, on the data-parallel
// pool: `sums` are those of the run's first pixel, none for Part::only.
// On the same strips it calls also(i0, i1) for the rows [i0, i1) of
// [0, also_rows): work for the next tile (its input) done beside this
// one's blend, so that a tile costs one fork and join. Rows are
// independent, so the result does not depend on the strips.
template <unsigned N, class Also, class Row>
void blend_rows(const Axis& x, const Axis& y, SharedSums<N>& sums, std::size_t r, std::size_t c, std::size_t row_work,
                std::uint32_t also_rows, Also&& also, Row&& row) {
  const std::uint32_t y0 = y.starts[r], x0 = x.starts[c];
  const std::uint32_t rows = std::min(y.span, y.length - y0);
  lx_image::parallel::for_rows(std::max(rows, also_rows), row_work, [&](std::uint32_t i0, std::uint32_t i1) {
    if (i0 < also_rows) also(i0, std::min(i1, also_rows));
    for (std::uint32_t i = i0; i < std::min(i1, rows); ++i) {
      const std::uint32_t fy = y0 + i;
      const bool first_row = y.first[fy] == r, last_row = y.last[fy] == r;
      for (const Axis::Run& run : x.runs[c]) {
        const bool first = first_row && run.first, last = last_row && run.last;
        const Part part = first ? (last ? Part::only : Part::first) : (last ? Part::last : Part::middle);
        row(i, fy, run, part, part == Part::only ? Sums{} : sums.at(x0 + run.j0, fy));
      }
    }
  });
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
