// Sharpening: v = tanh(delta / 0.06) 0.06 a x threshold weight x mask
// weight, delta the luma's difference from its blur. The threshold weight
// leaves differences up to tau alone (grain) and reaches 1 at 2 tau; the
// edge mask, when asked for, confines the sharpening to edges of the blur.
#include "lx_image/sharpen.hpp"

#include <algorithm>
#include <cmath>

#include "box.hpp"
#include "kernels.hpp"
#include "lx_core/model/dials.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "scratch.hpp"

namespace lx_image::sharpen {

Radii radii_for(float radius) noexcept {
  const float rho = num::clamp(radius, 0.3f, 10.0f);
  Radii r;
  r.n = std::max(static_cast<std::uint32_t>(std::floor(rho)), 1u);
  r.fraction = rho - static_cast<float>(r.n);
  return r;
}

namespace {

// The edge mask of b (w x h) into e; 0 on the outermost rows and columns.
void edge_map_into(const float* b, float* e, std::uint32_t w, std::uint32_t h) {
  parallel::for_rows(h, std::size_t{w} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      float* out = e + std::size_t{y} * w;
      // The outer rows lack a neighbour above or below; with w under 3 there is no interior, and w
      // - 2 could wrap around.
      if (y == 0 || y + 1 >= h || w < 3) {
        std::fill(out, out + w, 0.0f);
        continue;
      }
      const float* up = b + std::size_t{y - 1} * w;
      const float* mid = b + std::size_t{y} * w;
      const float* dn = b + std::size_t{y + 1} * w;
      out[0] = out[w - 1] = 0.0f;
      kernels::sobel_row(up, mid, dn, out + 1, w - 2);
      for (std::uint32_t x = 1; x + 1 < w; ++x) {
        // The Sobel value times 2.5, capped at 1, then a smooth step: 0.2 gives v 0.5 and a mask
        // of 0.5; from 0.4 up the mask is 1.
        const float s = out[x] * 0.25f / 0.1f;
        const float v = s < 1.0f ? s : 1.0f;
        out[x] = v * v * (3.0f - 2.0f * v);
      }
    }
  });
}

}  // namespace

// Checks the sizes before edge_map_into, which trusts w and h; a mismatch or a side under 3 gives
// zeros, as many as b has samples.
std::vector<float> edge_map(const std::vector<float>& b, std::uint32_t w, std::uint32_t h) {
  std::vector<float> e(b.size(), 0.0f);
  if (w < 3 || h < 3 || b.size() != std::size_t{w} * h) return e;
  edge_map_into(b.data(), e.data(), w, h);
  return e;
}

void apply(RgbImage& frame, float amount, float radius, float threshold, float masking) {
  const std::uint32_t w = frame.width, h = frame.height;
  // Negated comparisons, so that a NaN amount or radius also leaves the frame untouched.
  if (!(std::fabs(amount) >= 0.01f) || !(radius > 0.0f) || w <= 2 || h <= 2) return;
  constexpr auto range = lx_core::model::slider_of<lx_core::model::Sharpen>(&lx_core::model::Sharpen::amount);
  const float a = num::clamp(amount, range.min, range.max) / range.max * 1.5f;
  const Radii r = radii_for(radius);

  const std::size_t n = frame.pixel_count();
  scratch::Floats l = scratch::floats(n), b = scratch::floats(n), tmp = scratch::floats(n);
  parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) kernels::rec709_luma_row(frame.row(y), l.data() + std::size_t{y} * w, w);
  });
  box::blur3(l.data(), tmp.data(), b.data(), w, h, r.n);
  // At radius 2.5, b ends halfway between the blurs of radius 2 and 3. b2 goes back to the pool
  // when this block ends, so the edge plane can reuse its memory.
  if (r.fraction > 0.001f) {
    scratch::Floats b2 = scratch::floats(n);
    box::blur3(l.data(), tmp.data(), b2.data(), w, h, r.n + 1);
    float* bp = b.data();
    const float* b2p = b2.data();
    parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::size_t i = std::size_t{y0} * w; i < std::size_t{y1} * w; ++i) bp[i] = bp[i] + (b2p[i] - bp[i]) * r.fraction;
    });
  }
  const float mu = num::clamp(masking, 0.0f, 100.0f) / 100.0f;
  // Stays empty without masking, and sharpen_row then gets a null mask.
  scratch::Floats edges;
  if (mu > 0.001f) {
    edges = scratch::floats(n);
    edge_map_into(b.data(), edges.data(), w, h);
  }
  const float tau = num::clamp(threshold, 0.0f, 100.0f) / 100.0f * 0.08f;

  parallel::for_rows(h, std::size_t{w} * 8, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> v(w);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::size_t o = std::size_t{y} * w;
      kernels::sharpen_row(l.data() + o, b.data() + o, edges.data() ? edges.data() + o : nullptr, mu, tau, a,
                           v.data(), w);
      // The frame is written only now, with luma and blur already taken from the whole of it, so
      // no row is sharpened from its neighbours' new values.
      kernels::add_offset_row(frame.row(y), v.data(), w);
    }
  });
}

}  // namespace lx_image::sharpen
