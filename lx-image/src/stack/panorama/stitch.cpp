// Stitching a laid-out panorama or mosaic: see lx_image/stack/panorama.hpp.
#include <algorithm>
#include <cmath>

#include "bilinear.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack/merge.hpp"
#include "lx_image/stack/panorama.hpp"
#include "scratch.hpp"

namespace lx_image::stack::panorama {

namespace {

struct Rect {
  std::size_t x0, y0, x1, y1;
};

// Small i's rectangle clipped to small j's.
Rect overlap(const Small& a, const Small& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.left + a.width, b.left + b.width),
          std::min(a.top + a.height(), b.top + b.height())};
}

Small small_of(const Layout& layout, std::size_t f, double s) {
  Small out;
  const auto r = layout.bounds(f, s);
  if (!r) return out;
  const auto [x0, y0, x1, y1] = *r;
  out.left = x0;
  out.top = y0;
  out.width = x1 > x0 ? x1 - x0 : 0;
  const std::size_t h = y1 > y0 ? y1 - y0 : 0;
  out.luminance.assign(out.width * h, 0.0f);
  out.weight.assign(out.width * h, 0.0f);
  const Frame& fr = layout.frames[f];
  const double k = std::ldexp(1.0, -static_cast<int>(fr.reduced_level));
  const double wm = static_cast<double>(fr.width) - 1, hm = static_cast<double>(fr.height) - 1;
  parallel::for_rows(static_cast<std::uint32_t>(h), out.width * 16, [&](std::uint32_t r0, std::uint32_t r1) {
    for (std::size_t y = r0; y < r1; ++y)
      for (std::size_t x = 0; x < out.width; ++x) {
        const auto uv = layout.source(f, static_cast<double>(x0 + x), static_cast<double>(y0 + y), s);
        if (!uv) continue;
        const auto rgb = sample_rgb(fr.reduced, uv->x * k, uv->y * k);
        if (!rgb) continue;
        const float lin[3] = {merge::decode((*rgb)[0]), merge::decode((*rgb)[1]), merge::decode((*rgb)[2])};
        out.luminance[y * out.width + x] = luma::rec709(lin);
        const double w = std::max(0.0, 1 - std::fabs(2 * uv->x / wm - 1)) * std::max(0.0, 1 - std::fabs(2 * uv->y / hm - 1));
        out.weight[y * out.width + x] = static_cast<float>(w);
      }
  });
  return out;
}

// sRGB-decode, scale, clamp, encode.
float with_gain(float v, float gain) {
  return merge::encode(std::clamp(merge::decode(v) * gain, 0.0f, 1.0f));
}

// Runs fn(p) for every pixel of a w x h plane, by rows on the pool.
template <class Fn>
void each_pixel(std::size_t w, std::size_t h, Fn&& fn) {
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = std::size_t{y0} * w; p < std::size_t{y1} * w; ++p) fn(p);
  });
}

// The tile's holes filled from its own pixels by push-pull, so that the
// pyramids see the frame continued rather than black past its edge.
void fill_holes(Img& colour, std::vector<float> valid) {
  struct Level {
    Img colour, mask;
  };
  std::vector<Level> levels;
  {
    Img mask(colour.width, colour.height, 1, std::move(valid));
    levels.push_back({std::move(colour), std::move(mask)});
  }
  for (int reductions = 0; reductions < 16; ++reductions) {
    const Level& last = levels.back();
    if (std::max(last.colour.width, last.colour.height) < 2) break;
    Img weighted = last.colour;
    each_pixel(weighted.width, weighted.height, [&](std::size_t p) {
      for (std::size_t c = 0; c < 3; ++c) weighted.data[p * 3 + c] *= last.mask.data[p];
    });
    Img dc = pyramid::down(weighted);
    Img dm = pyramid::down(last.mask);
    each_pixel(dm.width, dm.height, [&](std::size_t p) {
      const float m = dm.data[p];
      if (m > 1e-6f)
        for (std::size_t c = 0; c < 3; ++c) dc.data[p * 3 + c] /= m;
      dm.data[p] = m > 1e-6f ? 1.0f : 0.0f;
    });
    levels.push_back({std::move(dc), std::move(dm)});
  }
  for (std::size_t l = levels.size() - 1; l >= 1; --l) {
    Level& above = levels[l - 1];
    const Img u = pyramid::up(levels[l].colour, above.colour.width, above.colour.height);
    levels.pop_back();
    each_pixel(above.colour.width, above.colour.height, [&](std::size_t p) {
      const float m = above.mask.data[p];
      if (m < 1)
        for (std::size_t c = 0; c < 3; ++c)
          above.colour.data[p * 3 + c] = u.data[p * 3 + c] * (1 - m) + above.colour.data[p * 3 + c] * m;
      above.mask.data[p] = 1;
    });
  }
  colour = std::move(levels[0].colour);
}

}  // namespace

std::vector<float> gains(const std::vector<Small>& smalls, bool even) {
  const std::size_t n = smalls.size();
  std::vector<float> out(n, 1.0f);
  if (!even || n == 0) return out;
  std::vector<double> A(n * n, 0.0), b(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const Small &si = smalls[i], &sj = smalls[j];
      const Rect r = overlap(si, sj);
      double N = 0, li = 0, lj = 0;
      for (std::size_t y = r.y0; y < r.y1; ++y)
        for (std::size_t x = r.x0; x < r.x1; ++x) {
          const std::size_t pi = (y - si.top) * si.width + (x - si.left), pj = (y - sj.top) * sj.width + (x - sj.left);
          if (!(si.weight[pi] > 0) || !(sj.weight[pj] > 0)) continue;
          N += 1;
          li += si.luminance[pi];
          lj += sj.luminance[pj];
        }
      if (N < 1) continue;
      const double Ii = 255 * li / N, Ij = 255 * lj / N;
      A[i * n + i] += 100 * N + 0.02 * N * Ii * Ii;
      A[i * n + j] -= 0.02 * N * Ii * Ij;
      b[i] += 100 * N;
    }
    if (A[i * n + i] == 0) {
      A[i * n + i] = 1;
      b[i] = 1;
    }
  }
  const auto g = geometry::solve(std::move(A), std::move(b), n);
  if (!g) return out;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(std::clamp((*g)[i], 0.25, 4.0));
  return out;
}

std::vector<std::uint16_t> labels(const std::vector<Small>& smalls, std::size_t width, std::size_t height) {
  std::vector<std::uint16_t> out(width * height, kNoOwner);
  parallel::for_rows(static_cast<std::uint32_t>(height), width * smalls.size(), [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = 0; x < width; ++x) {
        float best = 0;
        for (std::size_t k = 0; k < smalls.size(); ++k) {
          const Small& s = smalls[k];
          if (x < s.left || y < s.top || x >= s.left + s.width || y >= s.top + s.height()) continue;
          const float w = s.weight[(y - s.top) * s.width + (x - s.left)];
          if (w > best) {
            best = w;
            out[y * width + x] = static_cast<std::uint16_t>(k);
          }
        }
      }
  });
  return out;
}

std::optional<Crop> crop_of(const std::vector<std::uint16_t>& labels, std::size_t W, std::size_t H) {
  std::vector<std::uint8_t> valid(W * H);
  for (std::size_t p = 0; p < W * H; ++p) valid[p] = labels[p] != kNoOwner;
  std::vector<std::uint8_t> eroded = valid;
  for (std::size_t y = 1; y + 1 < H; ++y)
    for (std::size_t x = 1; x + 1 < W; ++x) {
      const std::size_t p = y * W + x;
      if (valid[p]) eroded[p] = valid[p - 1] && valid[p + 1] && valid[p - W] && valid[p + W];
    }
  std::vector<std::uint64_t> height(W, 0);
  std::uint64_t best_area = 0, bl = 0, bt = 0, bw = 0, bh = 0;
  std::vector<std::size_t> stack;
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) height[x] = eroded[y * W + x] ? height[x] + 1 : 0;
    stack.clear();
    for (std::size_t x = 0; x <= W; ++x) {
      const std::uint64_t hx = x == W ? 0 : height[x];
      while (!stack.empty() && height[stack.back()] > hx) {
        const std::uint64_t h = height[stack.back()];
        stack.pop_back();
        const std::size_t left = stack.empty() ? 0 : stack.back() + 1;
        const std::uint64_t w = x - left;
        if (h * w > best_area) {
          best_area = h * w;
          bl = left;
          bt = y + 1 - h;
          bw = w;
          bh = h;
        }
      }
      stack.push_back(x);
    }
  }
  if (best_area == 0) return std::nullopt;
  const auto fw = static_cast<double>(W), fh = static_cast<double>(H);
  return Crop{static_cast<float>(static_cast<double>(bl) / fw), static_cast<float>(static_cast<double>(bt) / fh),
              static_cast<float>(static_cast<double>(bw) / fw), static_cast<float>(static_cast<double>(bh) / fh)};
}

std::size_t blend_levels(std::size_t width, std::size_t height) {
  std::size_t m = std::min(width, height), L = 1;
  while (m > 32) {
    m = (m + 1) / 2;
    ++L;
  }
  return std::min<std::size_t>(L, 8);
}

std::array<std::size_t, 4> blend_tile(const std::array<std::size_t, 4>& bounds, std::size_t width, std::size_t height,
                                      std::size_t levels) {
  const std::size_t margin = std::size_t{1} << levels, align = std::size_t{1} << (levels - 1);
  const auto [x0, y0, x1, y1] = bounds;
  return {(x0 > margin ? x0 - margin : 0) / align * align, (y0 > margin ? y0 - margin : 0) / align * align,
          std::min(x1 + margin, width), std::min(y1 + margin, height)};
}

namespace {

// What the small canvas decided: its scale and size, the gains and the owners.
struct Decisions {
  double s = 1;
  std::size_t Ws = 0, Hs = 0;
  std::vector<float> gain;
  std::vector<std::uint16_t> owner;
};

// The frame reduced by the largest power of two not above the canvas's
// coarseness, its short side kept at 33 pixels or more; `c` is the factor.
Img pre_shrunk(const Layout& layout, std::size_t f, Img img, double& c) {
  double sf = layout.unit;
  if (const auto* t = std::get_if<Turned>(&layout.cameras.model))
    sf = 1 / (t->focal * std::ldexp(1.0, static_cast<int>(layout.frames[f].level)));
  const double rho = layout.scale / sf;
  c = 1;
  while (rho >= 2 * c && std::min(img.width, img.height) >= 65) {
    img = pyramid::down(img);
    c *= 2;
  }
  return img;
}

struct Planes {
  Img colour, weight;
  std::vector<float> valid;
};

// Frame f (blending position k) warped over the tile (x0, y0, x1, y1) of
// the canvas drawn at `factor`; `sample(u, v)` is the frame's colour at its
// full-resolution pixel (u, v), or nothing.
template <class Sample>
Planes warp_tile(const Layout& layout, std::size_t f, std::size_t k, const Decisions& d,
                 const std::array<std::size_t, 4>& tile, double factor, const Sample& sample) {
  const auto [tx0, ty0, tx1, ty1] = tile;
  const std::size_t tw = tx1 - tx0, th = ty1 - ty0;
  Planes p{Img(tw, th, 3), Img(tw, th, 1), std::vector<float>(tw * th, 0.0f)};
  const float g = d.gain[k];
  parallel::for_rows(static_cast<std::uint32_t>(th), tw * 24, [&](std::uint32_t i0, std::uint32_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (std::size_t j = 0; j < tw; ++j) {
        const double X = static_cast<double>(tx0 + j), Y = static_cast<double>(ty0 + i);
        const auto uv = layout.source(f, X, Y, factor);
        if (!uv) continue;
        auto rgb = sample(uv->x, uv->y);
        if (!rgb) continue;
        if (g != 1.0f)
          for (float& v : *rgb) v = with_gain(v, g);
        float* px = p.colour.px(j, i);
        px[0] = (*rgb)[0];
        px[1] = (*rgb)[1];
        px[2] = (*rgb)[2];
        p.valid[i * tw + j] = 1;
        // The owner map is read at the canvas point of full resolution.
        const double sx = std::max(X / factor * d.s - 0.5, 0.0), sy = std::max(Y / factor * d.s - 0.5, 0.0);
        const std::size_t a0 = std::min(static_cast<std::size_t>(std::floor(sx)), d.Ws - 1);
        const std::size_t b0 = std::min(static_cast<std::size_t>(std::floor(sy)), d.Hs - 1);
        const std::size_t a1 = std::min(a0 + 1, d.Ws - 1), b1 = std::min(b0 + 1, d.Hs - 1);
        const double fx = sx - static_cast<double>(a0), fy = sy - static_cast<double>(b0);
        const auto e = [&](std::size_t a, std::size_t b) {
          return d.owner[b * d.Ws + a] == static_cast<std::uint16_t>(k) ? 1.0 : 0.0;
        };
        const double w = (e(a0, b1) * (1 - fx) + e(a1, b1) * fx) * fy + (e(a0, b0) * (1 - fx) + e(a1, b0) * fx) * (1 - fy);
        p.weight.data[i * tw + j] = static_cast<float>(w + 0.0001);
      }
  });
  return p;
}

// The tile's holes filled, its colour's Laplacian pyramid of `depth` levels
// weighted by the Gaussian pyramid of its weight and added into the
// accumulators, the tile's level l at (ox >> l, oy >> l). Only the first
// acc.size() levels are added: a depth one more than that leaves out the
// Gaussian top, for a blend whose coarse levels come from elsewhere; levels
// before `first` are left out too, for one whose fine levels do.
void contribute(Planes p, std::size_t depth, std::vector<Img>& acc, std::vector<Img>& wacc, std::size_t ox0,
                std::size_t oy0, std::size_t first = 0) {
  fill_holes(p.colour, std::move(p.valid));
  const std::vector<Img> lap = pyramid::laplacian(std::move(p.colour), depth);
  const std::vector<Img> gw = pyramid::gaussian(std::move(p.weight), acc.size());
  for (std::size_t l = first; l < acc.size(); ++l) {
    const std::size_t ox = ox0 >> l, oy = oy0 >> l;
    const Img &lv = lap[l], &wv = gw[l];
    Img &A = acc[l], &WA = wacc[l];
    if (ox >= A.width || oy >= A.height) continue;
    const std::size_t cw = std::min(lv.width, A.width - ox), ch = std::min(lv.height, A.height - oy);
    parallel::for_rows(static_cast<std::uint32_t>(ch), cw * 4, [&](std::uint32_t i0, std::uint32_t i1) {
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = 0; j < cw; ++j) {
          const float w = wv.data[i * wv.width + j];
          if (!(w > 0)) continue;
          float* a = A.px(ox + j, oy + i);
          const float* v = lv.px(j, i);
          a[0] += w * v[0];
          a[1] += w * v[1];
          a[2] += w * v[2];
          WA.data[(oy + i) * WA.width + ox + j] += w;
        }
    });
  }
}

// Accumulators of `levels` levels from w x h down, as pyramid::down sizes
// them; the levels before `first` are left empty.
void allocate(std::vector<Img>& acc, std::vector<Img>& wacc, std::size_t w, std::size_t h, std::size_t levels,
              std::size_t first = 0) {
  acc.clear();
  wacc.clear();
  for (std::size_t l = 0; l < levels; ++l) {
    acc.push_back(l < first ? Img() : Img(w, h, 3));
    wacc.push_back(l < first ? Img() : Img(w, h, 1));
    w = std::max<std::size_t>(1, (w + 1) / 2);
    h = std::max<std::size_t>(1, (h + 1) / 2);
  }
}

// Every level divided by its weights where they are above 1e-8; the
// weights are let go.
void normalise(std::vector<Img>& acc, std::vector<Img>& wacc) {
  for (std::size_t l = 0; l < acc.size(); ++l) {
    Img &A = acc[l], &WA = wacc[l];
    parallel::for_rows(static_cast<std::uint32_t>(A.height), A.width * 3, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::size_t p = std::size_t{y0} * A.width; p < std::size_t{y1} * A.width; ++p) {
        const float w = WA.data[p];
        if (w > 1e-8f)
          for (std::size_t ch = 0; ch < 3; ++ch) A.data[p * 3 + ch] /= w;
      }
    });
    WA = Img();
  }
}

// A frame kept for the bands: its samples as 16-bit levels, reduced by `c`.
struct Kept {
  lx_image::samples::Vector<std::uint16_t> samples;
  std::size_t width = 0, height = 0;
  double c = 1;
};

Kept keep(const Img& img, double c) {
  Kept out{lx_image::samples::Vector<std::uint16_t>(img.width * img.height * 3), img.width, img.height, c};
  parallel::for_rows(static_cast<std::uint32_t>(img.height), img.width * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = std::size_t{y0} * img.width * 3; p < std::size_t{y1} * img.width * 3; ++p)
      out.samples[p] = merge::to_u16(img.data[p]);
  });
  return out;
}

// sample_rgb of a kept frame at its own pixel (x, y).
std::optional<std::array<float, 3>> sample_kept(const Kept& k, double x, double y) {
  auto out = bilinear::rgb_clamped(k.width, k.height, x, y, [&](std::size_t a, std::size_t b, std::size_t ch) {
    return static_cast<float>(k.samples[(a + k.width * b) * 3 + ch]);
  });
  if (out)
    for (float& v : *out) v *= 1.0f / 65535.0f;
  return out;
}

// Rows y0 ... y0 + rows of `image`, with the pixels marked uncovered black.
Img rows_of(const Img& image, std::size_t y0, std::size_t rows, const std::vector<std::uint8_t>& uncovered) {
  Img out = Img::unfilled(image.width, rows, 3);
  parallel::for_rows(static_cast<std::uint32_t>(rows), image.width * 3, [&](std::uint32_t r0, std::uint32_t r1) {
    for (std::size_t p = std::size_t{r0} * image.width; p < std::size_t{r1} * image.width; ++p) {
      const std::size_t q = y0 * image.width + p;
      for (std::size_t ch = 0; ch < 3; ++ch) out.data[p * 3 + ch] = uncovered[q] ? 0.0f : image.data[q * 3 + ch];
    }
  });
  return out;
}

}  // namespace

std::size_t band_rows(std::size_t width, std::size_t fine_levels, const Banding& banding) {
  if (banding.band_rows > 0) {
    const std::size_t a = std::size_t{1} << fine_levels;
    return (banding.band_rows + a - 1) / a * a;
  }
  const std::size_t margin = std::size_t{4} << fine_levels, align = std::size_t{1} << fine_levels;
  const double target = kBandMegapixels * 1e6 / static_cast<double>(std::max<std::size_t>(width, 1));
  const auto wanted = static_cast<std::size_t>(std::max(target - 2.0 * static_cast<double>(margin), 0.0));
  return std::max((wanted + align - 1) / align * align, 4 * margin);
}

Result<Stitched> stitch_rows(const FrameLoader& load, std::size_t count, bool mosaic, const Settings& settings,
                             double budget, const Progress& progress, const Cancelled& cancelled, const RowSink& sink,
                             const Banding& banding) {
  Result<Layout> laid = lay_out(load, count, mosaic, settings.projection, budget, progress, cancelled);
  if (!laid) return std::unexpected(std::move(laid.error()));
  const Layout& layout = *laid;
  const std::size_t W = layout.width, H = layout.height, n = layout.members.size();

  // The decisions, on a small copy of the canvas.
  Decisions d;
  d.s = std::min(std::sqrt(1.5e6 / (static_cast<double>(W) * static_cast<double>(H))), 1.0);
  d.Ws = static_cast<std::size_t>(std::ceil(static_cast<double>(W) * d.s));
  d.Hs = static_cast<std::size_t>(std::ceil(static_cast<double>(H) * d.s));
  {
    std::vector<Small> smalls;
    for (std::size_t f : layout.members) smalls.push_back(small_of(layout, f, d.s));
    d.gain = gains(smalls, settings.even_exposure);
    d.owner = labels(smalls, d.Ws, d.Hs);
  }
  Stitched out;
  out.width = W;
  out.height = H;
  if (settings.crop) out.crop = crop_of(d.owner, d.Ws, d.Hs);
  out.used = layout.members;
  out.left_out = layout.left_out;

  const std::size_t L = blend_levels(W, H);
  // The fine levels blended band by band; the coarser ones on the whole
  // canvas drawn 2^F times smaller.
  const std::size_t F = std::min(kFineLevels, L - 1);
  const bool banded = F >= 1 && static_cast<double>(W) * static_cast<double>(H) > banding.whole_megapixels * 1e6;

  if (!banded) {
    // The whole canvas at once, one frame at a time into its accumulators.
    std::vector<Img> acc, wacc;
    allocate(acc, wacc, W, H, L);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t f = layout.members[k];
      if (cancelled()) return std::unexpected(Error::message("cancelled"));
      const auto r = layout.bounds(f, 1.0);
      if (r && (*r)[2] > (*r)[0] && (*r)[3] > (*r)[1]) {
        const auto tile = blend_tile(*r, W, H, L);
        Result<Img> loaded = load(f);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        double c = 1;
        Img img = pre_shrunk(layout, f, std::move(*loaded), c);
        Planes p = warp_tile(layout, f, k, d, tile, 1.0, [&](double u, double v) { return sample_rgb(img, u / c, v / c); });
        img = Img();
        contribute(std::move(p), L, acc, wacc, tile[0], tile[1]);
      }
      progress("Blending", k + count + 1, 2 * count);
    }
    d.owner = {};
    std::vector<std::uint8_t> uncovered(W * H);
    for (std::size_t p = 0; p < W * H; ++p) uncovered[p] = wacc[0].data[p] < 1e-6f;
    normalise(acc, wacc);
    Img image = pyramid::collapse(std::move(acc));
    parallel::for_rows(static_cast<std::uint32_t>(H), W * 3, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::size_t p = std::size_t{y0} * W; p < std::size_t{y1} * W; ++p)
        if (uncovered[p]) image.data[p * 3] = image.data[p * 3 + 1] = image.data[p * 3 + 2] = 0;
    });
    if (auto r = sink(std::move(image), 0, out); !r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // Progress: the frames and then the bands share the positions 1 ... n.
  const std::size_t core = band_rows(W, F, banding), bands = (H + core - 1) / core;
  std::size_t step = 0;
  const auto advance = [&] {
    ++step;
    const std::size_t at = std::max<std::size_t>(1, (step * n + n + bands - 1) / (n + bands));
    progress("Blending", count + std::min(at, n), 2 * count);
  };

  // Each frame once: its coarse levels go into a canvas drawn smaller and a
  // 16-bit copy of it is kept for the bands. The coarse levels are those of
  // the frame warped at 2^P times their resolution (so that the warp's own
  // blur stays below them) and reduced from there.
  const std::size_t Lc = L - F, P = std::min<std::size_t>(2, F);
  const double fc = std::ldexp(1.0, -static_cast<int>(F - P));
  std::size_t Wc = W, Hc = H;
  for (std::size_t l = 0; l < F - P; ++l) {
    Wc = std::max<std::size_t>(1, (Wc + 1) / 2);
    Hc = std::max<std::size_t>(1, (Hc + 1) / 2);
  }
  std::vector<Img> cacc, cwacc;
  allocate(cacc, cwacc, Wc, Hc, P + Lc, P);
  std::vector<std::optional<Kept>> kept(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t f = layout.members[k];
    if (cancelled()) return std::unexpected(Error::message("cancelled"));
    const auto r = layout.bounds(f, 1.0);
    if (r && (*r)[2] > (*r)[0] && (*r)[3] > (*r)[1]) {
      Result<Img> loaded = load(f);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      double c = 1;
      Img img = pre_shrunk(layout, f, std::move(*loaded), c);
      scratch::release_idle();
      kept[k] = keep(img, c);
      if (const auto rc = layout.bounds(f, fc); rc && (*rc)[2] > (*rc)[0] && (*rc)[3] > (*rc)[1]) {
        for (std::size_t l = 0; l < F - P; ++l) img = pyramid::down(img);
        const double cc = c * std::ldexp(1.0, static_cast<int>(F - P));
        const auto tile = blend_tile(*rc, Wc, Hc, P + Lc);
        Planes p = warp_tile(layout, f, k, d, tile, fc, [&](double u, double v) { return sample_rgb(img, u / cc, v / cc); });
        img = Img();
        contribute(std::move(p), P + Lc, cacc, cwacc, tile[0], tile[1], P);
      }
    }
    advance();
  }
  // A coarse pixel no frame reaches can still lie under a frame's edge at
  // full resolution: it is given the colours around it, as the whole blend's
  // coarse levels see the frame continued past its edge, not black.
  std::vector<float> reached(cwacc[P].pixels());
  for (std::size_t p = 0; p < reached.size(); ++p) reached[p] = cwacc[P].data[p] > 1e-6f ? 1.0f : 0.0f;
  normalise(cacc, cwacc);
  cacc.erase(cacc.begin(), cacc.begin() + static_cast<std::ptrdiff_t>(P));
  Img coarse = pyramid::collapse(std::move(cacc));
  fill_holes(coarse, std::move(reached));
  Wc = coarse.width;
  Hc = coarse.height;

  // The bands: each one's core rows with a margin above and below that the
  // fine levels' filters reach across, on rows that are whole pixels of
  // every fine level.
  const std::size_t margin = std::size_t{4} << F;
  for (std::size_t cy0 = 0; cy0 < H; cy0 += core) {
    if (cancelled()) return std::unexpected(Error::message("cancelled"));
    const std::size_t cy1 = std::min(cy0 + core, H);
    const std::size_t by0 = cy0 > margin ? cy0 - margin : 0, by1 = std::min(cy1 + margin, H), bh = by1 - by0;
    std::vector<Img> acc, wacc;
    allocate(acc, wacc, W, bh, F);
    for (std::size_t k = 0; k < n; ++k) {
      if (!kept[k]) continue;
      const std::size_t f = layout.members[k];
      const auto r = layout.bounds(f, 1.0);
      auto tile = blend_tile(*r, W, H, F + 1);
      tile[1] = std::max(tile[1], by0);
      tile[3] = std::min(tile[3], by1);
      if (tile[3] <= tile[1]) continue;
      const Kept& kf = *kept[k];
      Planes p = warp_tile(layout, f, k, d, tile, 1.0, [&](double u, double v) { return sample_kept(kf, u / kf.c, v / kf.c); });
      contribute(std::move(p), F + 1, acc, wacc, tile[0], tile[1] - by0);
    }
    std::vector<std::uint8_t> uncovered(W * bh);
    for (std::size_t p = 0; p < W * bh; ++p) uncovered[p] = wacc[0].data[p] < 1e-6f;
    normalise(acc, wacc);
    // The coarse levels' picture under the band, as its level F.
    const std::size_t top = by0 >> F, under_rows = (bh + (std::size_t{1} << F) - 1) >> F;
    Img under = Img::unfilled(Wc, under_rows, 3);
    std::copy_n(coarse.data.data() + top * Wc * 3, under.data.size(), under.data.data());
    acc.push_back(std::move(under));
    const Img band = pyramid::collapse(std::move(acc));
    Img finished = rows_of(band, cy0 - by0, cy1 - cy0, uncovered);
    if (auto w = sink(std::move(finished), cy0, out); !w) return std::unexpected(std::move(w.error()));
    advance();
  }
  return out;
}

Result<Outcome> stitch(const FrameLoader& load, std::size_t count, bool mosaic, const Settings& settings,
                       double budget, const Progress& progress, const Cancelled& cancelled, const Banding& banding) {
  Outcome out;
  std::vector<Img> parts;
  const RowSink gather = [&](Img rows, std::size_t, const Stitched&) -> Result<void> {
    parts.push_back(std::move(rows));
    return {};
  };
  Result<Stitched> s = stitch_rows(load, count, mosaic, settings, budget, progress, cancelled, gather, banding);
  if (!s) return std::unexpected(std::move(s.error()));
  if (parts.size() == 1) {
    out.image = std::move(parts[0]);
  } else {
    // The bands one below the other.
    std::size_t rows = 0;
    for (const Img& p : parts) rows += p.height;
    out.image = Img::unfilled(s->width, rows, 3);
    std::size_t at = 0;
    for (Img& p : parts) {
      std::copy(p.data.begin(), p.data.end(), out.image.data.begin() + static_cast<std::ptrdiff_t>(at));
      at += p.data.size();
      p = Img();
    }
  }
  out.used = std::move(s->used);
  out.left_out = std::move(s->left_out);
  out.crop = s->crop;
  return out;
}

}  // namespace lx_image::stack::panorama
