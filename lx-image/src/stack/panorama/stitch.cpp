// Stitching a laid-out panorama or mosaic: see lx_image/stack/panorama.hpp.
#include <algorithm>
#include <cmath>

#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack/merge.hpp"
#include "lx_image/stack/panorama.hpp"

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

Result<Outcome> stitch(const FrameLoader& load, std::size_t count, bool mosaic, const Settings& settings,
                       double budget, const Progress& progress, const Cancelled& cancelled) {
  Result<Layout> laid = lay_out(load, count, mosaic, settings.projection, budget, progress, cancelled);
  if (!laid) return std::unexpected(std::move(laid.error()));
  const Layout& layout = *laid;
  const std::size_t W = layout.width, H = layout.height, n = layout.members.size();

  // The decisions, on a small copy of the canvas.
  const double s = std::min(std::sqrt(1.5e6 / (static_cast<double>(W) * static_cast<double>(H))), 1.0);
  const auto Ws = static_cast<std::size_t>(std::ceil(static_cast<double>(W) * s));
  const auto Hs = static_cast<std::size_t>(std::ceil(static_cast<double>(H) * s));
  std::vector<float> gain;
  std::vector<std::uint16_t> owner;
  {
    std::vector<Small> smalls;
    for (std::size_t f : layout.members) smalls.push_back(small_of(layout, f, s));
    gain = gains(smalls, settings.even_exposure);
    owner = labels(smalls, Ws, Hs);
  }
  Outcome out;
  if (settings.crop) out.crop = crop_of(owner, Ws, Hs);

  // The blend: one frame at a time into canvas accumulators per level.
  const std::size_t L = blend_levels(W, H);
  std::vector<Img> acc, wacc;
  for (std::size_t l = 0, w = W, h = H; l < L; ++l) {
    acc.emplace_back(w, h, 3);
    wacc.emplace_back(w, h, 1);
    w = std::max<std::size_t>(1, (w + 1) / 2);
    h = std::max<std::size_t>(1, (h + 1) / 2);
  }
  const std::size_t labels_w = Ws, labels_h = Hs;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t f = layout.members[k];
    if (cancelled()) return std::unexpected(Error::message("cancelled"));
    const auto r = layout.bounds(f, 1.0);
    if (!r || (*r)[2] <= (*r)[0] || (*r)[3] <= (*r)[1]) {
      progress("Blending", k + count + 1, 2 * count);
      continue;
    }
    const auto [tx0, ty0, tx1, ty1] = blend_tile(*r, W, H, L);
    const std::size_t tw = tx1 - tx0, th = ty1 - ty0;

    Result<Img> loaded = load(f);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    Img img = std::move(*loaded);
    const Frame& fr = layout.frames[f];
    double sf = layout.unit;
    if (const auto* t = std::get_if<Turned>(&layout.cameras.model))
      sf = 1 / (t->focal * std::ldexp(1.0, static_cast<int>(fr.level)));
    const double rho = layout.scale / sf;
    double c = 1;
    while (rho >= 2 * c && std::min(img.width, img.height) >= 65) {
      img = pyramid::down(img);
      c *= 2;
    }

    Img colour(tw, th, 3), weight(tw, th, 1);
    std::vector<float> valid(tw * th, 0.0f);
    const float g = gain[k];
    parallel::for_rows(static_cast<std::uint32_t>(th), tw * 24, [&](std::uint32_t i0, std::uint32_t i1) {
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = 0; j < tw; ++j) {
          const double X = static_cast<double>(tx0 + j), Y = static_cast<double>(ty0 + i);
          const auto uv = layout.source(f, X, Y, 1.0);
          if (!uv) continue;
          auto rgb = sample_rgb(img, uv->x / c, uv->y / c);
          if (!rgb) continue;
          if (g != 1.0f)
            for (float& v : *rgb) v = with_gain(v, g);
          float* px = colour.px(j, i);
          px[0] = (*rgb)[0];
          px[1] = (*rgb)[1];
          px[2] = (*rgb)[2];
          valid[i * tw + j] = 1;
          const double sx = std::max(X * s - 0.5, 0.0), sy = std::max(Y * s - 0.5, 0.0);
          const std::size_t a0 = std::min(static_cast<std::size_t>(std::floor(sx)), labels_w - 1);
          const std::size_t b0 = std::min(static_cast<std::size_t>(std::floor(sy)), labels_h - 1);
          const std::size_t a1 = std::min(a0 + 1, labels_w - 1), b1 = std::min(b0 + 1, labels_h - 1);
          const double fx = sx - static_cast<double>(a0), fy = sy - static_cast<double>(b0);
          const auto e = [&](std::size_t a, std::size_t b) { return owner[b * labels_w + a] == static_cast<std::uint16_t>(k) ? 1.0 : 0.0; };
          const double w = (e(a0, b1) * (1 - fx) + e(a1, b1) * fx) * fy + (e(a0, b0) * (1 - fx) + e(a1, b0) * fx) * (1 - fy);
          weight.data[i * tw + j] = static_cast<float>(w + 0.0001);
        }
    });
    img = Img();
    fill_holes(colour, std::move(valid));
    const std::vector<Img> lap = pyramid::laplacian(colour, L);
    colour = Img();
    const std::vector<Img> gw = pyramid::gaussian(weight, L);
    weight = Img();
    for (std::size_t l = 0; l < L; ++l) {
      const std::size_t ox = tx0 >> l, oy = ty0 >> l;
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
    progress("Blending", k + count + 1, 2 * count);
  }
  owner = {};

  std::vector<std::uint8_t> uncovered(W * H);
  for (std::size_t p = 0; p < W * H; ++p) uncovered[p] = wacc[0].data[p] < 1e-6f;
  for (std::size_t l = 0; l < L; ++l) {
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
  out.image = pyramid::collapse(acc);
  acc.clear();
  parallel::for_rows(static_cast<std::uint32_t>(H), W * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = std::size_t{y0} * W; p < std::size_t{y1} * W; ++p)
      if (uncovered[p]) out.image.data[p * 3] = out.image.data[p * 3 + 1] = out.image.data[p * 3 + 2] = 0;
  });
  out.used = layout.members;
  out.left_out = layout.left_out;
  return out;
}

}  // namespace lx_image::stack::panorama
