// Painting the shapes of a hand-made mask into coverage: brush strokes,
// lassos, linear gradients and luminance bands. Shapes are stored in
// fractions of the frame, so the same mask paints at any render size.
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <vector>

#include "lx_image/luma.hpp"
#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"

namespace lx_image::mask {
namespace {

using lx_core::model::Point;

// Eases 0..1 with no slope at either end: 0.25 gives 0.15625 and 0.5 stays 0.5. Outside that range
// the cubic turns back, so callers clamp t first.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }  // NaN -> 0
std::uint8_t coverage(float s) { return num::to_u8(255.0f * s); }

// Painting keeps the larger value, so overlapping shapes do not add up. Erasing caps the pixel at
// 255 - v: with p = 200 and v = 155 it drops to 100, while p = 60 stays. A v of 0 changes nothing
// in either mode.
void combine(std::uint8_t& p, std::uint8_t v, bool erase) {
  p = erase ? std::min<std::uint8_t>(p, static_cast<std::uint8_t>(255 - v)) : std::max(p, v);
}

struct Box {
  std::uint32_t left, top, right, bottom;  // right and bottom exclusive
  bool empty() const { return left >= right || top >= bottom; }
};

// [lo - pad, hi + pad] in pixels, floored and ceiled and cut to the mask.
Box padded(float x0, float y0, float x1, float y1, float pad, const Mask& m) {
  // The lower bound is not cut to the mask's far side. A shape wholly to the right of the mask
  // therefore gets left at or beyond right, which loops skip and empty() reports.
  auto lower = [](float v) { return static_cast<std::uint32_t>(std::fmax(std::floor(v), 0.0f)); };
  auto upper = [](float v, std::uint32_t side) {
    return static_cast<std::uint32_t>(std::fmin(std::fmax(std::ceil(v), 0.0f), static_cast<float>(side)));
  };
  return {lower(x0 - pad), lower(y0 - pad), upper(x1 + pad, m.width), upper(y1 + pad, m.height)};
}

// Takes each pixel's distance to the nearest point of the whole polyline and combines once per
// stroke, so a stroke that crosses itself is no denser at the crossing.
void stroke(Mask& m, const lx_core::model::Stroke& s) {
  const float W = static_cast<float>(m.width), H = static_cast<float>(m.height);
  const float R = std::fmax(s.radius * std::min(W, H), 0.5f);
  // C is the radius of the solid core. The cut at R - 0.7 leaves a soft rim even without feather:
  // R = 10 and feather 0 give C = 9.3 and F = 0.7, while feather 0.5 gives C = 5 and F = 5.
  const float C = std::fmax(std::fmin((1.0f - clamp01(s.feather)) * R, R - 0.7f), 0.0f);
  const float F = std::fmax(R - C, 0.35f);

  std::vector<Point> pts;
  pts.reserve(s.points.size());
  float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const Point& p : s.points) {
    const Point q{p[0] * W, p[1] * H};
    pts.push_back(q);
    // A point with a NaN stays in pts but out of the bounds, so its neighbours are not joined
    // across the gap.
    if (std::isnan(q[0]) || std::isnan(q[1])) continue;
    x0 = std::min(x0, q[0]), y0 = std::min(y0, q[1]);
    x1 = std::max(x1, q[0]), y1 = std::max(y1, q[1]);
  }
  if (!(x0 <= x1)) return;  // no point with both coordinates
  const Box box = padded(x0, y0, x1, y1, R + 2.0f, m);
  constexpr float kTiny = std::numeric_limits<float>::epsilon();

  for (std::uint32_t j = box.top; j < box.bottom; ++j) {
    std::uint8_t* row = m.row(j);
    const float cy = static_cast<float>(j) + 0.5f;
    for (std::uint32_t i = box.left; i < box.right; ++i) {
      const float cx = static_cast<float>(i) + 0.5f;
      float D2 = std::numeric_limits<float>::infinity();
      // A single point has no segment, and the loop below would leave D2 infinite; measured
      // directly, it paints a round dab.
      if (pts.size() == 1) {
        D2 = (cx - pts[0][0]) * (cx - pts[0][0]) + (cy - pts[0][1]) * (cy - pts[0][1]);
      } else {
        for (std::size_t k = 0; k + 1 < pts.size(); ++k) {
          const Point& a = pts[k];
          const Point& b = pts[k + 1];
          const float dx = b[0] - a[0], dy = b[1] - a[1];
          const float L = dx * dx + dy * dy;
          float nx = a[0], ny = a[1];
          // Repeated points make L zero; the nearest point then stays at a, and the division by L
          // is avoided.
          if (L > kTiny) {
            // Clamping the projection to the segment's ends is what gives strokes round caps and
            // joints.
            const float u = clamp01(((cx - a[0]) * dx + (cy - a[1]) * dy) / L);
            nx = a[0] + u * dx, ny = a[1] + u * dy;
          }
          D2 = std::fmin(D2, (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny));  // a NaN segment counts for nothing
        }
      }
      const float D = std::sqrt(D2);
      if (!(D < R)) continue;
      // Full inside the core, then falling to 0 at R: with R = 10 and F = 5, a distance of 7.5
      // gives t = 0.5 and half coverage.
      combine(row[i], coverage(smooth(clamp01((R - D) / F))), s.erase);
    }
  }
}

// Even-odd fill of a closed polygon (pixels, first point repeated last) into
// a plane of the box's size, the end pixels of a span shaded by the covered
// fraction of their width.
std::vector<float> fill_even_odd(const std::vector<Point>& poly, const Box& box) {
  // The box must not be empty, since these unsigned differences would wrap; lasso() checks this
  // before calling.
  const std::uint32_t bw = box.right - box.left, bh = box.bottom - box.top;
  std::vector<float> plane(std::size_t{bw} * bh, 0.0f);
  std::vector<float> xs;
  for (std::uint32_t row = 0; row < bh; ++row) {
    const float y = static_cast<float>(box.top + row) + 0.5f;
    xs.clear();
    for (std::size_t k = 0; k + 1 < poly.size(); ++k) {
      const Point& a = poly[k];
      const Point& b = poly[k + 1];
      // The half-open test counts a corner lying exactly on the scanline once where the outline
      // passes through it, so crossings still pair up. A horizontal edge meets neither condition,
      // which also keeps the division below from having a zero divisor.
      if ((a[1] <= y && y < b[1]) || (b[1] <= y && y < a[1]))
        xs.push_back(a[0] + (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) - static_cast<float>(box.left));
    }
    // strong_order ranks NaN too; a plain < would not be a valid ordering for the sort if a
    // crossing were NaN.
    std::stable_sort(xs.begin(), xs.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
    float* out = plane.data() + std::size_t{row} * bw;
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
      const float x0 = std::max(xs[k], 0.0f), x1 = std::min(xs[k + 1], static_cast<float>(bw));
      if (!(x0 < x1)) continue;
      const auto first = static_cast<std::uint32_t>(std::floor(x0));
      const auto last = std::min(static_cast<std::uint32_t>(std::ceil(x1)), bw);
      for (std::uint32_t c = first; c < last; ++c) {
        // Overlap of the span with this column: a span from 2.25 to 4.5 adds 0.75 to column 2, 1
        // to column 3 and 0.5 to column 4.
        const float part = std::min(x1, static_cast<float>(c + 1)) - std::max(x0, static_cast<float>(c));
        // Two spans may touch the same pixel, so the sum is capped at full.
        out[c] = std::min(out[c] + part, 1.0f);
      }
    }
  }
  return plane;
}

// Fills the outline into a float plane covering just its box, softens that plane, then combines it
// with the mask. The mask itself is never blurred, so earlier shapes keep their edges.
void lasso(Mask& m, const lx_core::model::Lasso& l) {
  if (l.points.size() < 3) return;
  const float W = static_cast<float>(m.width), H = static_cast<float>(m.height);
  std::vector<Point> poly;
  poly.reserve(l.points.size() + 1);
  float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const Point& p : l.points) {
    poly.push_back({p[0] * W, p[1] * H});
    x0 = std::fmin(x0, poly.back()[0]), y0 = std::fmin(y0, poly.back()[1]);
    x1 = std::fmax(x1, poly.back()[0]), y1 = std::fmax(y1, poly.back()[1]);
  }
  // Closes the outline, because the fill walks consecutive pairs of points.
  poly.push_back(poly.front());
  if (!(x0 <= x1 && y0 <= y1)) return;
  const float P = clamp01(l.feather) * std::min(W, H);
  // Three box passes of radius r spread the edge by up to 3r on each side, about half of P: P = 60
  // gives r = 10 and a reach of 30. The box is padded by 3r + 2 so that this spread is not cut
  // off.
  const std::uint32_t r =
      P <= 3.0f ? 0u : std::max(static_cast<std::uint32_t>(num::round_half_away(P / 6.0f)), 1u);
  const Box box = padded(x0, y0, x1, y1, static_cast<float>(3 * r + 2), m);
  if (box.empty()) return;
  const std::uint32_t bw = box.right - box.left, bh = box.bottom - box.top;
  std::vector<float> plane = fill_even_odd(poly, box);
  // box_blur raises a radius of 0 to 1, so an unfeathered lasso has to skip it to stay sharp.
  if (r > 0)
    for (int pass = 0; pass < 3; ++pass) plane = box_blur(plane, bw, bh, r);
  for (std::uint32_t row = 0; row < bh; ++row) {
    std::uint8_t* dst = m.row(box.top + row) + box.left;
    const float* src = plane.data() + std::size_t{row} * bw;
    for (std::uint32_t c = 0; c < bw; ++c) {
      const std::uint8_t v = coverage(clamp01(src[c]));
      if (v != 0) combine(dst[c], v, l.erase);
    }
  }
}

// Coverage is full at `from`, falls to zero at `to`, and holds those values beyond the two ends,
// so this shape visits every pixel of the mask.
void gradient(Mask& m, const lx_core::model::Gradient& g) {
  const float W = static_cast<float>(m.width), H = static_cast<float>(m.height);
  const float fx = g.from[0] * W, fy = g.from[1] * H;
  const float dx = g.to[0] * W - fx, dy = g.to[1] * H - fy;
  const float L = dx * dx + dy * dy;
  if (!(L >= 1.0f)) return;  // shorter than a pixel (or not a number)
  for (std::uint32_t y = 0; y < m.height; ++y) {
    std::uint8_t* row = m.row(y);
    const float ry = (static_cast<float>(y) - fy) * dy;
    for (std::uint32_t x = 0; x < m.width; ++x) {
      // The pixel's position projected on the line, as a fraction of its length. For a horizontal
      // line from 0 to 100, x = 25 gives t = 0.25 and a coverage of 1 - 0.15625, about 215 of 255.
      const float t = clamp01(((static_cast<float>(x) - fx) * dx + ry) / L);
      combine(row[x], coverage(1.0f - smooth(t)), g.erase);
    }
  }
}

}  // namespace

// Strokes apply in list order, and the order matters: an erasing stroke takes away just what is
// already in the mask, and a later one can paint over it.
void paint(Mask& mask, const std::vector<lx_core::model::Stroke>& strokes) {
  if (mask.empty() || mask.data.size() < mask.pixel_count()) return;
  for (const auto& s : strokes)
    if (!s.points.empty()) stroke(mask, s);
}

void lassos(Mask& mask, const std::vector<lx_core::model::Lasso>& lassos) {
  if (mask.empty() || mask.data.size() < mask.pixel_count()) return;
  for (const auto& l : lassos) lasso(mask, l);
}

void gradients(Mask& mask, const std::vector<lx_core::model::Gradient>& gradients) {
  if (mask.empty() || mask.data.size() < mask.pixel_count()) return;
  for (const auto& g : gradients) gradient(mask, g);
}

// The ramp depends on nothing but the luma code, so it is worked out once per band for 256 codes
// and looked up per pixel. Bands combine in list order at each pixel.
void luminance(Mask& mask, const RgbImage& frame, const std::vector<lx_core::model::LumaBand>& bands) {
  if (bands.empty() || frame.width != mask.width || frame.height != mask.height) return;
  std::vector<std::array<std::uint8_t, 256>> tables(bands.size());
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const auto& band = bands[b];
    // The floor keeps the divisions below defined for a feather of zero; fmax also replaces a NaN.
    const float f = std::fmax(band.feather, 0.0001f);
    const float lo = std::fmin(band.lo, band.hi), hi = std::fmax(band.lo, band.hi);
    for (int c = 0; c < 256; ++c) {
      const float L = static_cast<float>(c) / 255.0f;
      // The feather lies outside the band. With lo = 0.4, hi = 0.6 and f = 0.1, coverage is full
      // from 0.4 to 0.6, half at 0.35 and zero at 0.3.
      const float t = std::fmin(clamp01((L - lo + f) / f), clamp01((hi + f - L) / f));
      tables[b][c] = coverage(smooth(t));
    }
  }
  // The smallest of the three lengths bounds the loop, so a short buffer on either side ends it
  // early.
  const std::size_t n = std::min({frame.pixel_count(), frame.data.size() / 3, mask.data.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = frame.data.data() + i * 3;
    const std::uint8_t code = num::to_u8(luma::rec709(p[0], p[1], p[2]));
    for (std::size_t b = 0; b < bands.size(); ++b) combine(mask.data[i], tables[b][code], bands[b].erase);
  }
}

}  // namespace lx_image::mask
