// The colour grid of the pair fit: what the curves cannot express, the
// camera's colour shifts that depend on the colour itself, measured at the
// nodes of the 33^3 lattice over our colour, filled where the pair has no
// samples, smoothed, and made safe for the curves without ever growing an
// offset or turning its sign against the measurement.
//
// The safety stage splits each offset into a neutral base and three colour
// deviations, bounds how far each may stand out from its neighbours
// (shave), and shrinks what still makes the look fall; repair and regrow
// then finish the job on the whole grid.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "camera_look/pair_fit.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::camera_look::pair {
namespace {

using grid::cell_index;
using grid::kN;

// A cell is measured when its sample weight reaches this.
constexpr float kOccupied = 24.0f;
// Fewer measured cells than this leave the look without a grid.
constexpr std::size_t kLeastCells = 16;
// A measured cell counts with at most this weight in the fill.
constexpr float kWeightCap = 1000.0f;
constexpr float kOffsetCap = 128.0f;
constexpr int kFillRounds = 66;
// Each filled step keeps this share of its neighbours' offsets.
constexpr float kFillKeep = 0.9f;
constexpr int kSmoothPasses = 2;
// The weight of the neighbours' mean in the smoothing.
constexpr float kSmoothPull = 400.0f;
// The texture (local range over the flat threshold) at which a sample's
// weight halves.
constexpr float kTextureScale = 16.0f;
constexpr int kShrinkRounds = 128;
// Bounds of the bright corner's base and deviations before shaving.
constexpr std::int32_t kBrightBase = 16;
constexpr std::int32_t kBrightDev = 8;

constexpr int sign(std::int32_t v) noexcept { return (v > 0) - (v < 0); }

// Level v's node: (32 v + 127) / 255.
constexpr int node_of(int v) noexcept { return (32 * v + 127) / 255; }

std::int32_t between_zero_and(std::int32_t v, std::int32_t bound) noexcept {
  return bound >= 0 ? std::clamp(v, 0, bound) : std::clamp(v, bound, 0);
}

void clamp_towards(grid::Offsets& g, const grid::Offsets& bound) {
  for (std::size_t i = 0; i < g.size(); ++i)
    for (int c = 0; c < 3; ++c) g[i][c] = between_zero_and(g[i][c], bound[i][c]);
}

// The neighbours of a cell along the three axes, in the order r-, r+, g-,
// g+, b-, b+; calls fn(neighbour index) for those inside the lattice.
template <class Fn>
void each_neighbour(int r, int g, int b, Fn&& fn) {
  const int i = cell_index(r, g, b);
  if (r > 0) fn(i - grid::kStrideR);
  if (r < kN - 1) fn(i + grid::kStrideR);
  if (g > 0) fn(i - grid::kStrideG);
  if (g < kN - 1) fn(i + grid::kStrideG);
  if (b > 0) fn(i - 1);
  if (b < kN - 1) fn(i + 1);
}

// The shrink loop: offsets blamed for the falling cubes of the grid move
// one level at a time, the base of a cell before its deviations.
void shrink(Split& sp, const grid::Rises& rises) {
  std::vector<std::int32_t> lum(kGridCells);
  std::vector<std::uint8_t> marks(kGridCells);  // bit 0 base, bits 1-3 R, G, B
  constexpr std::uint8_t kBase = 1;
  auto chan = [](int c) { return static_cast<std::uint8_t>(2u << c); };
  for (int round = 0; round < kShrinkRounds; ++round) {
    for (std::size_t i = 0; i < kGridCells; ++i) lum[i] = 3 * sp.base[i] + sp.dev[0][i] + sp.dev[1][i] + sp.dev[2][i];
    const auto falls = grid::exposure_falls(lum, rises);
    if (falls.empty()) return;
    std::fill(marks.begin(), marks.end(), 0);
    for (const grid::Fall& f : falls) {
      for (int k = 0; k < 3; ++k) {
        std::array<int, 3> a{f.corner[0], f.corner[1], f.corner[2]};
        a[k] = f.cube[k];
        const int ia = cell_index(a[0], a[1], a[2]);
        const int ib = ia + (k == 0 ? grid::kStrideR : (k == 1 ? grid::kStrideG : 1));
        if (!(lum[ia] > lum[ib])) continue;
        if (sp.base[ib] < sp.base[ia]) {
          const bool upper = !(sp.base[ia] > 0) || (sp.base[ib] < 0 && -sp.base[ib] > sp.base[ia]);
          marks[upper ? ib : ia] |= kBase;
          continue;
        }
        int worst = -1;
        std::int32_t fall = 0;
        for (int c = 0; c < 3; ++c) {
          const std::int32_t d = sp.dev[c][ib] - sp.dev[c][ia];
          if (d < 0 && (worst < 0 || d < fall)) worst = c, fall = d;
        }
        if (worst < 0) continue;
        const std::int32_t da = sp.dev[worst][ia], db = sp.dev[worst][ib];
        if (da > 0)
          marks[(db < 0 && -db > da) ? ib : ia] |= chan(worst);
        else if (db < 0)
          marks[ib] |= chan(worst);
      }
      if (f.cube[0] > 24 && f.cube[1] > 24 && f.cube[2] > 24) {
        const int z = cell_index(f.cube[0], f.cube[1], f.cube[2]);
        constexpr int kOrder[8] = {0, 1, grid::kStrideG, grid::kStrideG + 1, grid::kStrideR, grid::kStrideR + 1,
                                   grid::kStrideR + grid::kStrideG, grid::kStrideR + grid::kStrideG + 1};
        int top = z;
        for (int i = 1; i < 8; ++i)
          if (lum[z + kOrder[i]] > lum[top]) top = z + kOrder[i];
        if (sp.base[top] > 0) marks[top] |= kBase;
        for (int c = 0; c < 3; ++c)
          if (sp.dev[c][top] > 0) marks[top] |= chan(c);
      }
    }
    grid::Offsets g = totals(sp);
    bool changed = false;
    for (std::size_t i = 0; i < kGridCells; ++i) {
      if (marks[i] == 0) continue;
      for (int c = 0; c < 3; ++c) {
        std::int32_t& v = g[i][c];
        if (v == 0) continue;
        if (marks[i] & kBase) {
          if (sp.base[i] != 0) v -= sign(sp.base[i]), changed = true;
        } else if ((marks[i] & chan(c)) && sign(v) == sign(sp.dev[c][i])) {
          v -= sign(v);
          changed = true;
        }
      }
    }
    if (!changed) return;
    sp = split(g);
    shave_all(sp);
  }
}

}  // namespace

Split split(const grid::Offsets& g) {
  Split s;
  s.base.resize(g.size());
  for (auto& d : s.dev) d.resize(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    const float mean = static_cast<float>(g[i][0] + g[i][1] + g[i][2]) / 3.0f;
    s.base[i] = static_cast<std::int32_t>(num::round_half_away(mean));
    for (int c = 0; c < 3; ++c) s.dev[c][i] = g[i][c] - s.base[i];
  }
  return s;
}

grid::Offsets totals(const Split& s) {
  grid::Offsets g(s.base.size());
  for (std::size_t i = 0; i < g.size(); ++i)
    for (int c = 0; c < 3; ++c) g[i][c] = s.base[i] + s.dev[c][i];
  return g;
}

void shave(std::vector<std::int32_t>& values, std::int32_t step) {
  if (values.size() != kGridCells) return;
  const std::int32_t half = step / 2;
  std::vector<std::int32_t> U(kGridCells), L(kGridCells);
  for (std::size_t i = 0; i < kGridCells; ++i) {
    const std::int32_t v = values[i];
    U[i] = v < 0 ? -half : v;
    L[i] = v > 0 ? half : v;
  }
  constexpr int kStride[3] = {grid::kStrideR, grid::kStrideG, 1};
  for (int axis = 0; axis < 3; ++axis) {
    const int stride = kStride[axis];
    // Every line along the axis starts at a cell whose coordinate on it is 0.
    for (int i = 0; i < static_cast<int>(kGridCells); ++i) {
      const int coord = (i / stride) % kN;
      if (coord != 0) continue;
      for (int k = 1; k < kN; ++k) {
        const int at = i + k * stride, prev = at - stride;
        U[at] = std::min(U[at], U[prev] + step);
        L[at] = std::max(L[at], L[prev] - step);
      }
      for (int k = kN - 2; k >= 0; --k) {
        const int at = i + k * stride, prev = at + stride;
        U[at] = std::min(U[at], U[prev] + step);
        L[at] = std::max(L[at], L[prev] - step);
      }
    }
  }
  for (std::size_t i = 0; i < kGridCells; ++i) values[i] = std::max(U[i], 0) + std::min(L[i], 0);
}

void shave_all(Split& s) {
  // Four independent lattices: the base and the three deviations.
  parallel::for_rows(4, parallel::kStripWork, [&](std::uint32_t k0, std::uint32_t k1) {
    for (std::uint32_t k = k0; k < k1; ++k) {
      if (k == 0)
        shave(s.base, 8);
      else
        shave(s.dev[k - 1], 4);
    }
  });
}

std::optional<grid::Offsets> measured_grid(const std::array<ChannelStats, 3>& stats, const Curves& curves) {
  const std::size_t n = stats[0].frame[0].mean.size();
  for (const ChannelStats& s : stats)
    for (const LocalStats& f : s.frame)
      if (f.mean.size() != n || f.range.size() != n) return std::nullopt;

  // Sample weights: a textured pixel counts less.
  std::array<std::array<float, 2>, 3> flat{};
  for (int c = 0; c < 3; ++c)
    for (int f = 0; f < 2; ++f) flat[c][f] = static_cast<float>(std::max<int>(stats[c].flat[f], 1));
  std::vector<float> sample_weight(n, 0.0f);
  const std::uint32_t rows = static_cast<std::uint32_t>((n + 4095) / 4096);
  parallel::for_rows(rows, std::size_t{4096}, [&](std::uint32_t r0, std::uint32_t r1) {
    for (std::size_t i = std::size_t{r0} * 4096; i < std::min(n, std::size_t{r1} * 4096); ++i) {
      if (stats[0].frame[0].range[i] == 255 || stats[0].frame[1].range[i] == 255) continue;
      float f = 0.0f;
      for (int c = 0; c < 3; ++c)
        for (int fr = 0; fr < 2; ++fr) f = std::max(f, static_cast<float>(stats[c].frame[fr].range[i]) / flat[c][fr]);
      const float q = f / kTextureScale;
      sample_weight[i] = 1.0f / (q * q + 1.0f);
    }
  });

  std::vector<float> weight(kGridCells, 0.0f);
  std::vector<std::array<float, 3>> offset(kGridCells, {0.0f, 0.0f, 0.0f});
  for (std::size_t i = 0; i < n; ++i) {
    if (stats[0].frame[0].range[i] == 255 || stats[0].frame[1].range[i] == 255) continue;
    const float wgt = sample_weight[i];
    int ours[3];
    for (int c = 0; c < 3; ++c) ours[c] = stats[c].frame[0].mean[i];
    const int cell = cell_index(node_of(ours[0]), node_of(ours[1]), node_of(ours[2]));
    weight[cell] += wgt;
    for (int c = 0; c < 3; ++c)
      offset[cell][c] += wgt * static_cast<float>(static_cast<int>(stats[c].frame[1].mean[i]) - curves[c][ours[c]]);
  }

  std::vector<std::uint8_t> occupied(kGridCells, 0);
  std::size_t measured = 0;
  for (std::size_t i = 0; i < kGridCells; ++i)
    if (weight[i] >= kOccupied) occupied[i] = 1, ++measured;
  if (measured < kLeastCells) return std::nullopt;

  const std::vector<float> sampled = weight;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    if (occupied[i]) {
      for (int c = 0; c < 3; ++c) offset[i][c] = num::clamp(offset[i][c] / weight[i], -kOffsetCap, kOffsetCap);
      weight[i] = std::min(weight[i], kWeightCap);
    } else {
      weight[i] = 0.0f;
      offset[i] = {0.0f, 0.0f, 0.0f};
    }
  }

  // Fill: unmeasured cells take a damped weighted mean of their neighbours.
  std::vector<float> next_w(kGridCells);
  std::vector<std::array<float, 3>> next_o(kGridCells);
  for (int round = 0; round < kFillRounds; ++round) {
    next_w = weight;
    next_o = offset;
    for (int r = 0; r < kN; ++r)
      for (int g = 0; g < kN; ++g)
        for (int b = 0; b < kN; ++b) {
          const int i = cell_index(r, g, b);
          if (occupied[i]) continue;
          float S = 0.0f, o0 = 0.0f, o1 = 0.0f, o2 = 0.0f;
          each_neighbour(r, g, b, [&](int j) {
            S += weight[j];
            o0 += weight[j] * offset[j][0];
            o1 += weight[j] * offset[j][1];
            o2 += weight[j] * offset[j][2];
          });
          if (!(S > 0.0f)) continue;
          next_o[i] = {kFillKeep * (o0 / S), kFillKeep * (o1 / S), kFillKeep * (o2 / S)};
          next_w[i] = kFillKeep * S / 6.0f;
        }
    std::swap(weight, next_w);
    std::swap(offset, next_o);
  }

  // Smoothing of the measured cells towards their neighbours.
  for (int pass = 0; pass < kSmoothPasses; ++pass) {
    next_o = offset;
    for (int r = 0; r < kN; ++r)
      for (int g = 0; g < kN; ++g)
        for (int b = 0; b < kN; ++b) {
          const int i = cell_index(r, g, b);
          if (!occupied[i]) continue;
          float m0 = 0.0f, m1 = 0.0f, m2 = 0.0f;
          int count = 0;
          each_neighbour(r, g, b, [&](int j) {
            m0 += offset[j][0];
            m1 += offset[j][1];
            m2 += offset[j][2];
            ++count;
          });
          const float cnt = static_cast<float>(count);
          const float W = sampled[i];
          const float means[3] = {m0 / cnt, m1 / cnt, m2 / cnt};
          for (int c = 0; c < 3; ++c) next_o[i][c] = (kSmoothPull * means[c] + W * offset[i][c]) / (W + kSmoothPull);
        }
    std::swap(offset, next_o);
  }

  grid::Offsets G0(kGridCells);
  for (std::size_t i = 0; i < kGridCells; ++i)
    for (int c = 0; c < 3; ++c) G0[i][c] = num::saturate_cast<std::int32_t>(num::round_half_away(offset[i][c]));
  return G0;
}

grid::Offsets made_safe(const grid::Offsets& G0, const Curves& curves) {
  if (G0.size() != kGridCells) return G0;
  const grid::Rises rises = grid::node_rise(curves);
  if (grid::safe_nodes(G0, rises)) return G0;

  Split sp = split(G0);
  for (int r = grid::kBright; r < kN; ++r)
    for (int g = grid::kBright; g < kN; ++g)
      for (int b = grid::kBright; b < kN; ++b) {
        const int i = cell_index(r, g, b);
        sp.base[i] = std::clamp(sp.base[i], -kBrightBase, kBrightBase);
        for (auto& d : sp.dev) d[i] = std::clamp(d[i], -kBrightDev, kBrightDev);
      }
  shave_all(sp);
  grid::Offsets shaved = totals(sp);
  clamp_towards(shaved, G0);

  grid::Offsets R;
  if (grid::steps_safe(G0)) {
    R = G0;
  } else {
    shrink(sp, rises);
    R = totals(sp);
  }
  clamp_towards(R, G0);
  grid::repair(R, rises);
  std::vector<std::uint8_t> flags(kGridCells);
  for (std::size_t i = 0; i < kGridCells; ++i) flags[i] = grid::colour_flag(G0[i]) ? 1 : 0;
  grid::regrow(R, shaved, flags, rises);
  return R;
}

std::optional<ColourGrid> fit_grid(const std::array<ChannelStats, 3>& stats, const Curves& curves) {
  const auto measured = measured_grid(stats, curves);
  if (!measured) return std::nullopt;
  return grid::narrow(made_safe(*measured, curves));
}

}  // namespace lx_image::camera_look::pair
