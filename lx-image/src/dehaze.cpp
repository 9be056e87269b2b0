// Dehaze by the dark-channel prior (see dehaze.hpp).
//
// Steps: the luma plane L (linear); pooled cells of b x b pixels; the raw
// dark channel D0 (per cell the least of R, G, B, patch minimum of radius
// r); the airlight A from D0; the haze-normalised dark channel D (the least
// of R/A_r, G/A_g, B/A_b); the raw transmission p = 1 - D; a guided filter
// of p steered by the pooled luma; and per pixel the haze model solved with
// the filter's coefficients read bilinearly. Estimation costs the same for
// any frame size (at most 768 x 768 cells); only the last step is per pixel.
#include "lx_image/dehaze.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "box.hpp"
#include "kernels.hpp"
#include "scratch.hpp"
#include "lx_core/float_order.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::dehaze {
namespace {

// Luma weights of linear sRGB.

// Per cell the least of R/A_r, G/A_g, B/A_b over its pixels (A = 1: the
// least channel). The quotients come from a table per channel: the same
// division, once per level instead of once per sample.
void dark_pooled(const RgbImage& f, const std::array<float, 256>& lin, const Grid& g, const std::array<float, 3>& a,
                 float* out) {
  std::array<std::array<float, 256>, 3> q;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) q[c][i] = lin[i] / a[c];
  parallel::for_rows(g.ph, std::size_t{f.width} * g.b * 3, [&](std::uint32_t j0, std::uint32_t j1) {
    for (std::uint32_t j = j0; j < j1; ++j) {
      float* cell = out + std::size_t{j} * g.pw;
      std::fill(cell, cell + g.pw, std::numeric_limits<float>::infinity());
      for (std::uint32_t y = j * g.b; y < std::min(f.height, (j + 1) * g.b); ++y) {
        const std::uint8_t* p = f.row(y);
        for (std::uint32_t i = 0; i < g.pw; ++i) {
          float c = cell[i];
          for (std::uint32_t x = i * g.b, xe = std::min(f.width, (i + 1) * g.b); x < xe; ++x)
            c = std::min(c, std::min({q[0][p[3 * x]], q[1][p[3 * x + 1]], q[2][p[3 * x + 2]]}));
          cell[i] = c;
        }
      }
    }
  });
}

// Per cell the mean of `channels` values per pixel, read as at(row, x, c)
// with row the pixel row's start; sums in double precision.
template <class Row, class At>
void mean_pooled(std::uint32_t w, std::uint32_t h, unsigned channels, const Grid& g, Row row, At at, float* out) {
  if (g.b == 1) {
    // A cell of one pixel: its mean, 0 + v over a count of 1 in double
    // precision and back, is 0 + v in single precision (v itself, but -0).
    parallel::for_rows(h, std::size_t{w} * channels, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = y0; y < y1; ++y) {
        const auto r = row(y);
        float* o = out + std::size_t{y} * w * channels;
        for (std::uint32_t x = 0; x < w; ++x)
          for (unsigned c = 0; c < channels; ++c) o[std::size_t{x} * channels + c] = 0.0f + at(r, x, c);
      }
    });
    return;
  }
  parallel::for_rows(g.ph, std::size_t{w} * g.b * channels, [&](std::uint32_t j0, std::uint32_t j1) {
    std::vector<double> sum(std::size_t{g.pw} * channels);
    for (std::uint32_t j = j0; j < j1; ++j) {
      std::fill(sum.begin(), sum.end(), 0.0);
      const std::uint32_t ye = std::min(h, (j + 1) * g.b);
      // Cell by cell along each row: every sum takes its samples in the
      // same order as a walk along the row would.
      for (std::uint32_t y = j * g.b; y < ye; ++y) {
        const auto r = row(y);
        for (std::uint32_t i = 0; i < g.pw; ++i) {
          double* cell = sum.data() + std::size_t{i} * channels;
          for (std::uint32_t x = i * g.b, xe = std::min(w, (i + 1) * g.b); x < xe; ++x)
            for (unsigned c = 0; c < channels; ++c) cell[c] += at(r, x, c);
        }
      }
      for (std::uint32_t i = 0; i < g.pw; ++i) {
        const std::uint32_t xe = std::min(w, (i + 1) * g.b);
        const double count = std::max<double>(1.0, double(xe - i * g.b) * double(ye - j * g.b));
        for (unsigned c = 0; c < channels; ++c)
          out[(std::size_t{j} * g.pw + i) * channels + c] = static_cast<float>(sum[std::size_t{i} * channels + c] / count);
      }
    }
  });
}

// The two pooled columns and the weight of the second, per frame column.
struct Columns {
  std::vector<std::uint32_t> x0, x1;
  std::vector<float> wx;
};

void coordinate(float f, std::uint32_t last, std::uint32_t& i0, std::uint32_t& i1, float& w) {
  const float fl = std::floor(f);
  w = f - fl;
  const auto at = [&](float v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0f, static_cast<float>(last))); };
  i0 = at(fl);
  i1 = at(fl + 1.0f);
}

}  // namespace

Grid grid_for(std::uint32_t width, std::uint32_t height) noexcept {
  Grid g;
  const std::uint32_t side = std::max(width, height);
  g.b = std::max(1u, (side + 767) / 768);
  g.pw = (width + g.b - 1) / g.b;
  g.ph = (height + g.b - 1) / g.b;
  const float cells = static_cast<float>(std::max(g.pw, g.ph));
  g.r = std::max(3u, num::to_u32(0.02f * cells));
  g.filter_r = std::max(num::to_u32(0.05f * cells), g.r);
  return g;
}

std::vector<float> min_box(const std::vector<float>& plane, std::uint32_t pw, std::uint32_t ph, std::uint32_t r) {
  std::vector<float> tmp(plane.size()), out(plane.size());
  if (plane.size() != std::size_t{pw} * ph || plane.empty()) return plane;
  box::min_rows(plane.data(), tmp.data(), pw, ph, r);
  box::min_cols(tmp.data(), out.data(), pw, ph, r);
  return out;
}

std::vector<float> box_blur(const std::vector<float>& plane, std::uint32_t pw, std::uint32_t ph, std::uint32_t r) {
  std::vector<float> tmp(plane.size()), out(plane.size());
  if (plane.size() != std::size_t{pw} * ph || plane.empty()) return plane;
  box::mean_rows(plane.data(), tmp.data(), pw, ph, r);
  box::mean_cols(tmp.data(), out.data(), pw, ph, r);
  return out;
}

namespace {

// airlight with each cell's mean colour read as mean(cell, channel), for
// callers that have the means without a plane of them.
template <class Mean>
std::array<float, 3> airlight_from(std::span<const float> dark, Mean mean, std::uint32_t* used) {
  const std::size_t n = dark.size();
  if (n == 0) return {1.0f, 1.0f, 1.0f};
  const std::size_t k = std::clamp<std::size_t>(num::to_u32(static_cast<float>(n) * 0.001f), 1, n);
  const std::size_t m = std::max(k, std::min<std::size_t>(n, 32));
  // Each cell's order key beside its index, so the selection compares
  // keys in place instead of fetching and converting two values a step: it
  // makes the very comparisons, so the very swaps, of selecting indices by
  // their keys, and chooses the same cells among equal ones.
  struct Keyed {
    std::int32_t key;
    std::uint32_t index;
  };
  std::vector<Keyed> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {lx_core::total_order_key(dark[i]), static_cast<std::uint32_t>(i)};
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(m - 1), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
  std::vector<std::uint32_t> idx(m);
  for (std::size_t i = 0; i < m; ++i) idx[i] = keyed[i].index;
  const auto luma = [&](std::uint32_t i) { return luma::rec709(mean(i, 0), mean(i, 1), mean(i, 2)); };
  const std::size_t q = std::max<std::size_t>(m / 4, 1);
  std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(q - 1), idx.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return lx_core::total_order_key(luma(a)) > lx_core::total_order_key(luma(b)); });
  std::array<double, 3> sum{};
  for (std::size_t i = 0; i < q; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += mean(idx[i], c);
  if (used) *used = static_cast<std::uint32_t>(q);
  std::array<float, 3> a{};
  for (int c = 0; c < 3; ++c) a[c] = num::clamp(static_cast<float>(sum[c] / static_cast<double>(q)), 0.05f, 1.0f);
  return a;
}

}  // namespace

std::array<float, 3> airlight(std::span<const float> dark, std::span<const float> mean_rgb, std::uint32_t* used) {
  if (dark.empty() || mean_rgb.size() != 3 * dark.size()) return {1.0f, 1.0f, 1.0f};
  return airlight_from(dark, [&](std::size_t i, int c) { return mean_rgb[3 * i + static_cast<std::size_t>(c)]; }, used);
}

namespace {

// The estimate of a frame with both sides at least 8.
Estimate estimate(const RgbImage& frame) {
  const std::uint32_t w = frame.width, h = frame.height;
  const auto& lin = engine::decode_table();
  Estimate e;
  const Grid g = e.grid = grid_for(w, h);

  // The working planes come from the scratch pool: an estimate takes some
  // thirty planes of the grid's size, which fresh allocations would map
  // and zero on every call.
  const std::size_t cells = std::size_t{g.pw} * g.ph;
  scratch::Floats dark = scratch::floats(cells), tmp = scratch::floats(4 * cells), least = scratch::floats(cells);
  const auto patch_minimum = [&] {
    box::min_rows(dark.data(), tmp.data(), g.pw, g.ph, g.r);
    box::min_cols(tmp.data(), least.data(), g.pw, g.ph, g.r);
  };

  // The luma plane, full resolution; with cells of one pixel, in the same
  // pass, each cell's least channel (the dark channel with A = 1).
  std::vector<float>& l = e.luma;
  l.resize(frame.pixel_count());
  const bool one = g.b == 1;
  parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* p = frame.row(y);
      float* lr = l.data() + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < w; ++x) lr[x] = luma::rec709(lin[p[3 * x]], lin[p[3 * x + 1]], lin[p[3 * x + 2]]);
      if (!one) continue;
      float* d = dark.data() + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < w; ++x) d[x] = std::min({lin[p[3 * x]], lin[p[3 * x + 1]], lin[p[3 * x + 2]]});
    }
  });

  std::array<float, 3> a{};
  if (one) {
    patch_minimum();
    // A cell's mean colour is its pixel's (0 + v, as the pooled mean gives it).
    a = airlight_from({least.data(), cells}, [&](std::size_t i, int c) {
      return 0.0f + lin[frame.data[3 * i + static_cast<std::size_t>(c)]];
    }, nullptr);
  } else {
    scratch::Floats mean_rgb = scratch::floats(3 * cells);
    dark_pooled(frame, lin, g, {1.0f, 1.0f, 1.0f}, dark.data());
    patch_minimum();
    mean_pooled(
        w, h, 3, g, [&](std::uint32_t y) { return frame.row(y); },
        [&](const std::uint8_t* r, std::uint32_t x, unsigned c) { return lin[r[3 * x + c]]; }, mean_rgb.data());
    a = airlight({least.data(), cells}, {mean_rgb.data(), 3 * cells});
  }
  e.airlight = a;
  dark_pooled(frame, lin, g, a, dark.data());
  patch_minimum();

  // The guided filter at pooled resolution, steered by the pooled luma: the
  // guide, the raw transmission and their products side by side, so each
  // pass of their four blurs (and then of the two coefficients') is one
  // parallel pass.
  scratch::Floats guide = scratch::floats(4 * cells), blurred = scratch::floats(4 * cells);
  float *gi = guide.data(), *gp = gi + cells, *gip = gp + cells, *gii = gip + cells;
  if (one) {
    for (std::size_t i = 0; i < cells; ++i) gi[i] = 0.0f + l[i];
  } else {
    mean_pooled(
        w, h, 1, g, [&](std::uint32_t y) { return l.data() + std::size_t{y} * w; },
        [](const float* r, std::uint32_t x, unsigned) { return r[x]; }, gi);
  }
  kernels::dehaze_guide(gi, least.data(), gp, gip, gii, cells);
  const auto blur_planes = [&](const float* planes, std::uint32_t count, float* out) {
    box::mean_rows(planes, tmp.data(), g.pw, g.ph * count, g.filter_r);
    box::mean_cols(tmp.data(), out, g.pw, g.ph, g.filter_r, count);
  };
  blur_planes(guide.data(), 4, blurred.data());
  const float *m_i = blurred.data(), *m_p = m_i + cells, *m_ip = m_p + cells, *m_ii = m_ip + cells;
  float *alpha = guide.data(), *beta = alpha + cells;  // the guide is spent
  kernels::dehaze_coefficients(m_i, m_p, m_ip, m_ii, alpha, beta, cells);
  blur_planes(guide.data(), 2, blurred.data());
  e.alpha.assign(blurred.data(), blurred.data() + cells);
  e.beta.assign(blurred.data() + cells, blurred.data() + 2 * cells);
  return e;
}

void recover(RgbImage& frame, const Estimate& e, float amount) {
  const std::uint32_t w = frame.width, h = frame.height;
  const float s = num::clamp(amount / 100.0f, -1.0f, 1.0f);
  const auto& lin = engine::decode_table();
  const Grid& g = e.grid;
  const std::array<float, 3>& a = e.airlight;
  const std::vector<float>&l = e.luma, &ma = e.alpha, &mb = e.beta;

  // Recovery, per pixel: the coefficients read bilinearly, across each
  // pooled row once (kept while the frame rows use it) and then down.
  Columns cols;
  cols.x0.resize(w);
  cols.x1.resize(w);
  cols.wx.resize(w);
  const float fb = static_cast<float>(g.b);
  for (std::uint32_t x = 0; x < w; ++x)
    coordinate((static_cast<float>(x) + 0.5f) / fb - 0.5f, g.pw - 1, cols.x0[x], cols.x1[x], cols.wx[x]);
  bool next = true;  // the plane's own columns, as with cells of one pixel
  for (std::uint32_t x = 0; x < w && next; ++x) next = cols.x0[x] == x && (x + 1 == w || cols.x1[x] == x + 1);
  const auto& table = engine::srgb_table::table();
  const float c95 = 0.95f * s;
  const bool out = s > 0.0f;
  parallel::for_rows(h, std::size_t{w} * 12, [&](std::uint32_t y0, std::uint32_t y1) {
    // The pooled rows j0 and j1 read across, alpha and beta of each.
    struct Across {
      std::uint32_t row = std::numeric_limits<std::uint32_t>::max();
      std::vector<float> alpha, beta;
    };
    Across top, bottom;
    const auto fill = [&](Across& r, std::uint32_t j) {
      r.row = j;
      r.alpha.resize(w);
      r.beta.resize(w);
      kernels::dehaze_across(ma.data() + std::size_t{j} * g.pw, cols.x0.data(), cols.x1.data(), cols.wx.data(), next,
                             r.alpha.data(), w);
      kernels::dehaze_across(mb.data() + std::size_t{j} * g.pw, cols.x0.data(), cols.x1.data(), cols.wx.data(), next,
                             r.beta.data(), w);
    };
    std::vector<float> factor(w), factors(std::size_t{w} * 3), air(std::size_t{w} * 3);
    for (std::uint32_t x = 0; x < w; ++x) std::copy(a.begin(), a.end(), air.begin() + 3 * std::size_t{x});
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint32_t j0, j1;
      float wy;
      coordinate((static_cast<float>(y) + 0.5f) / fb - 0.5f, g.ph - 1, j0, j1, wy);
      if (top.row != j0) {
        if (bottom.row == j0) std::swap(top, bottom);
        else fill(top, j0);
      }
      if (j1 != j0 && bottom.row != j1) fill(bottom, j1);
      const Across& r0 = top;
      const Across& r1 = j1 == j0 ? top : bottom;
      kernels::dehaze_factor_row(r0.alpha.data(), r1.alpha.data(), r0.beta.data(), r1.beta.data(), wy,
                                 l.data() + std::size_t{y} * w, c95, factor.data(), w);
      for (std::uint32_t x = 0; x < w; ++x) std::fill_n(factors.begin() + 3 * std::size_t{x}, 3, factor[x]);
      kernels::dehaze_solve_row(frame.row(y), factors.data(), air.data(), out, lin.data(), table, std::size_t{w} * 3);
    }
  });
}

}  // namespace

void apply(RgbImage& frame, float amount, std::optional<Estimate>& estimated) {
  if (!(std::fabs(amount) >= 0.01f) || frame.width < 8 || frame.height < 8) return;
  if (!estimated || estimated->luma.size() != frame.pixel_count()) estimated = estimate(frame);
  recover(frame, *estimated, amount);
}

void apply(RgbImage& frame, float amount) {
  std::optional<Estimate> estimated;
  apply(frame, amount, estimated);
}

}  // namespace lx_image::dehaze
