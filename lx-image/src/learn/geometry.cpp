// Registration of a finished picture on its source frame by the structure
// of their edges: gradient planes compared by normalised cross-correlation.
#include "lx_image/learn/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bilinear.hpp"
#include "learn/plane.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::learn::geometry {

namespace {

using plane::Plane;

constexpr std::uint32_t kCorrelateLimit = 320;  // correlate halves above this long side
// Halving stops before a source side would fall under 8 or, in register_crop, a template side
// under 4, so a thin picture stays at a finer level than its long side alone would give.
constexpr std::uint32_t kLeastPlane = 8;
constexpr std::uint32_t kLeastTemplate = 4;
constexpr std::uint32_t kPyramidStart = 97;
constexpr std::uint32_t kAngleLevel = 320;
constexpr std::uint32_t kFinalLevel = 640;
constexpr float kAngleLimit = 6.0f;
constexpr float kDegree = 0.017453292f;

RgbImage sized(const RgbImage& frame, std::uint32_t w, std::uint32_t h) {
  // An equal size skips the resampling, so the pixels reach the gradient step unchanged.
  if (frame.width == w && frame.height == h) return frame;
  return resize::resample(frame, w, h, resize::Filter::Triangle);
}

// The score starts at minus infinity, so even a rejected candidate's -1 replaces it; a score still
// at minus infinity means that no candidate won.
struct Best {
  double x = 0.0, y = 0.0;  // template top-left on the level
  float angle = 0.0f;
  float score = -std::numeric_limits<float>::infinity();
};

// The bilinear sample at (px, py); neighbours past the right or bottom edge count 0.
double bilinear(const Plane& p, float px, float py) {
  // The cast truncates toward zero, so px and py must not be negative; score_at tests this before
  // it calls.
  const auto x0 = static_cast<std::uint32_t>(px), y0 = static_cast<std::uint32_t>(py);
  const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0);
  auto v = [&](std::uint32_t x, std::uint32_t y) -> float { return x < p.width && y < p.height ? p.at(x, y) : 0.0f; };
  return bilinear::weights(v(x0, y0), v(x0 + 1, y0), v(x0, y0 + 1), v(x0 + 1, y0 + 1), fx, fy);
}

// One candidate: the template's top-left at (x, y) of the straightened level.
float score_at(const Plane& level, const Plane& t, const plane::TemplateStats& ts, double x, double y, float angle) {
  // A corner up to half a pixel outside is let through, since the rotation may carry the samples
  // back inside; the test on each sample below then decides.
  if (ts.variance <= plane::kFlat || t.data.empty() || x < -0.5 || y < -0.5) return -1.0f;
  const double rx = std::round(x), ry = std::round(y);
  // Unrotated whole-pixel positions need no interpolation and take the direct path. x is at least
  // -0.5 here and within 0.001 of rx, so rx cannot be -1 and the unsigned cast is sound.
  if (std::fabs(angle) < 1e-4f && std::fabs(x - rx) <= 0.001 && std::fabs(y - ry) <= 0.001) {
    const auto col = static_cast<std::uint32_t>(rx), row = static_cast<std::uint32_t>(ry);
    if (col + t.width > level.width || row + t.height > level.height) return -1.0f;
    return plane::ncc_axis_aligned(level, t, col, row, ts);
  }
  const float theta = angle * kDegree;
  const float c = std::cos(theta), s = std::sin(theta);
  // The turn is about the centre of the level, not of the template, so x and y are positions in
  // the straightened picture and the angle carries over unchanged between levels.
  const float cx = static_cast<float>(level.width) / 2.0f, cy = static_cast<float>(level.height) / 2.0f;
  double sum = 0.0, sum2 = 0.0, prod = 0.0;
  for (std::uint32_t r = 0; r < t.height; ++r) {
    for (std::uint32_t j = 0; j < t.width; ++j) {
      // The 0.5 moves to pixel centres for the rotation and is taken off again afterwards. At
      // angle 0 with x = 10 and j = 3, dx is 13.5 - cx and px comes back as 13.
      const float dx = static_cast<float>(x + j + 0.5 - cx), dy = static_cast<float>(y + r + 0.5 - cy);
      const float px = cx + dx * c + dy * s - 0.5f;
      const float py = cy - dx * s + dy * c - 0.5f;
      // One sample outside rejects the whole candidate, so scores always cover the full template.
      // The negated form also rejects NaN coordinates.
      if (!(px >= 0.0f && px < static_cast<float>(level.width) && py >= 0.0f && py < static_cast<float>(level.height)))
        return -1.0f;
      const double sv = bilinear(level, px, py);
      sum += sv;
      sum2 += sv * sv;
      prod += double{t.at(j, r)} * sv;
    }
  }
  const double n = static_cast<double>(t.width) * t.height;
  const double mean = sum / n;
  // Rounding can push the variance of a nearly even patch just below zero; the clamp keeps it
  // valid for the flatness test and the square root.
  const double var = std::max(sum2 / n - mean * mean, 0.0);
  if (var <= plane::kFlat) return -1.0f;
  return static_cast<float>((prod / n - ts.mean * mean) / (std::sqrt(double{ts.variance}) * std::sqrt(var)));
}

// The best candidate around (cx, cy): angles in list order, then rows,
// then columns; a later candidate wins only when strictly higher.
Best refine(const Plane& level, const Plane& t, double cx, double cy, std::span<const float> angles, double radius,
            double step) {
  const plane::TemplateStats ts = plane::stats_of(t);
  // The grid runs k steps to each side: radius 2.5 with step 0.5 gives k = 5, so 11 by 11
  // positions for each angle.
  const int k = static_cast<int>(std::lround(radius / step));
  // Each angle writes only its own slot and the slots are reduced in order afterwards, so the
  // result does not depend on how the work is split.
  std::vector<Best> per_angle(angles.size());
  parallel::for_rows(static_cast<std::uint32_t>(angles.size()), std::size_t{t.width} * t.height * (2 * k + 1) * (2 * k + 1),
                     [&](std::uint32_t a0, std::uint32_t a1) {
                       for (std::uint32_t a = a0; a < a1; ++a) {
                         Best best;
                         best.angle = angles[a];
                         for (int iy = -k; iy <= k; ++iy) {
                           for (int ix = -k; ix <= k; ++ix) {
                             const double x = cx + ix * step, y = cy + iy * step;
                             const float sc = score_at(level, t, ts, x, y, angles[a]);
                             if (sc > best.score) best = {x, y, angles[a], sc};
                           }
                         }
                         per_angle[a] = best;
                       }
                     });
  Best best;
  for (const Best& b : per_angle)
    if (b.score > best.score) best = b;
  return best;
}

}  // namespace

float correlate(const RgbImage& source, const RgbImage& finished) {
  if (source.width == 0 || source.height == 0) return -1.0f;
  Plane s = plane::gradient(plane::luma(source));
  Plane f = plane::gradient(plane::luma(sized(finished, source.width, source.height)));
  // Both planes start at the same size and are halved together, which keeps the single comparison
  // at offset (0, 0) aligned.
  while (s.long_side() > kCorrelateLimit) {
    Plane hs = plane::halve(s);
    if (hs.width < kLeastPlane || hs.height < kLeastPlane) break;
    s = std::move(hs);
    f = plane::halve(f);
  }
  return plane::ncc_axis_aligned(s, f, 0, 0, plane::stats_of(f));
}

Registration register_crop(const RgbImage& source, const RgbImage& finished, std::uint32_t crop_width,
                           std::uint32_t crop_height) {
  // A zero crop side is searched as one pixel, but the returned fraction still uses the zero.
  const std::uint32_t tw = std::max(crop_width, 1u), th = std::max(crop_height, 1u);
  std::vector<Plane> sources{plane::gradient(plane::luma(source))};
  // The finished picture is brought to the crop's size in source pixels, so template and source
  // share one scale and only shift and angle remain to be found.
  std::vector<Plane> templates{plane::gradient(plane::luma(sized(finished, tw, th)))};
  while (sources.back().long_side() >= kPyramidStart) {
    Plane hs = plane::halve(sources.back()), ht = plane::halve(templates.back());
    if (hs.width < kLeastPlane || hs.height < kLeastPlane || ht.width < kLeastTemplate || ht.height < kLeastTemplate)
      break;
    sources.push_back(std::move(hs));
    templates.push_back(std::move(ht));
  }
  // From here index 0 is the coarsest level, and each step up doubles the coordinates.
  std::reverse(sources.begin(), sources.end());
  std::reverse(templates.begin(), templates.end());

  // Exhaustive search on the coarsest level, rows in parallel, reduced in
  // row-major order.
  Best best{0.0, 0.0, 0.0f, -1.0f};
  {
    const Plane& s = sources[0];
    const Plane& t = templates[0];
    // When the template does not fit, the search is skipped and best stays at the origin with
    // score -1; the refinements below still run from there.
    if (t.width >= 1 && t.width <= s.width && t.height >= 1 && t.height <= s.height) {
      const plane::TemplateStats ts = plane::stats_of(t);
      const auto cols = static_cast<std::uint32_t>(s.width - t.width + 1);
      const auto rows = static_cast<std::uint32_t>(s.height - t.height + 1);
      std::vector<Best> per_row(rows);
      parallel::for_rows(rows, std::size_t{cols} * t.width * t.height, [&](std::uint32_t r0, std::uint32_t r1) {
        for (std::uint32_t r = r0; r < r1; ++r) {
          Best b;
          for (std::uint32_t c = 0; c < cols; ++c) {
            const float sc = plane::ncc_axis_aligned(s, t, c, r, ts);
            if (sc > b.score) b = {double(c), double(r), 0.0f, sc};
          }
          per_row[r] = b;
        }
      });
      best.score = -std::numeric_limits<float>::infinity();
      for (const Best& b : per_row)
        if (b.score > best.score) best = b;
    }
  }

  std::size_t level = 0;
  // A new result replaces best even with a lower score, because scores from different levels are
  // measured on different pixels.
  auto keep = [&](const Best& b) {
    if (b.score != -std::numeric_limits<float>::infinity()) best = b;
  };
  while (level + 1 < sources.size() && sources[level + 1].long_side() <= kAngleLevel) {
    ++level;
    const float zero[] = {0.0f};
    // A coarse hit at (12, 7) becomes (24, 14) here, and x is searched from 21.5 to 26.5 in half
    // pixels.
    keep(refine(sources[level], templates[level], best.x * 2, best.y * 2, zero, 2.5, 0.5));
  }
  struct Pass {
    std::array<float, 7> offsets;
    double radius;
  };
  // Each later pass reaches at least one angle step of the pass before: 1.02 covers the 1 degree
  // spacing, 0.36 covers 0.34 and 0.12 covers 0.12. The offsets add up to at most 4.5 degrees,
  // within kAngleLimit.
  const Pass passes[] = {
      {{-3, -2, -1, 0, 1, 2, 3}, 2.5},
      {{-1.02f, -0.68f, -0.34f, 0, 0.34f, 0.68f, 1.02f}, 1.0},
      {{-0.36f, -0.24f, -0.12f, 0, 0.12f, 0.24f, 0.36f}, 0.5},
      {{-0.12f, -0.08f, -0.04f, 0, 0.04f, 0.08f, 0.12f}, 0.5},
  };
  for (std::size_t p = 0; p < 4; ++p) {
    std::array<float, 7> angles{};
    const float around = p == 0 ? 0.0f : best.angle;
    for (std::size_t i = 0; i < 7; ++i)
      angles[i] = std::clamp(around + passes[p].offsets[i], -kAngleLimit, kAngleLimit);
    keep(refine(sources[level], templates[level], best.x, best.y, angles, passes[p].radius, 0.5));
  }
  // Larger levels are not searched; the position found on the last one is scaled up below.
  while (level + 1 < sources.size() && sources[level + 1].long_side() <= kFinalLevel) {
    ++level;
    const float angles[] = {best.angle - 0.04f, best.angle, best.angle + 0.04f};
    keep(refine(sources[level], templates[level], best.x * 2, best.y * 2, angles, 1.0, 0.25));
  }

  const float W = static_cast<float>(std::max(source.width, 1u)), H = static_cast<float>(std::max(source.height, 1u));
  // Converts level pixels to source pixels: with a source 2000 wide and a level 500 wide, s is 4,
  // so x = 50 becomes 200 and is returned as 0.1.
  const float s = W / static_cast<float>(std::max<std::size_t>(sources[level].width, 1));
  return Registration{s * static_cast<float>(best.x) / W, s * static_cast<float>(best.y) / H,
                      static_cast<float>(crop_width) / W, static_cast<float>(crop_height) / H, best.angle, best.score};
}

float learn_baseline(std::span<const std::array<float, 2>> ratios) {
  std::vector<float> kept;
  for (const auto& r : ratios) {
    // fmax ignores a single NaN, so a pair counts if either ratio is usable; two NaNs fail the
    // finite test.
    const float v = std::fmax(r[0], r[1]);
    if (std::isfinite(v) && v > 0.0f && v <= 1.02f) kept.push_back(v);
  }
  if (kept.empty()) return 1.0f;
  std::sort(kept.begin(), kept.end());
  // Fewer than 20 values use the maximum, more use the 98th percentile: with 101 values, index 98
  // is taken and the two highest are passed over.
  const float h = kept.size() < 20 ? kept.back()
                                   : kept[static_cast<std::size_t>(std::lround((kept.size() - 1) * 0.98))];
  double sum = 0.0;
  std::size_t n = 0;
  // Averages the values within half a percent below h. As h is itself one of them, n is at least 1
  // and the division is defined.
  for (float v : kept)
    if (v >= 0.995f * h && v <= h) {
      sum += v;
      ++n;
    }
  // Ratios up to 1.02 are accepted above, so the mean can exceed 1 and is capped.
  return std::fmin(static_cast<float>(sum / static_cast<double>(n)), 1.0f);
}

}  // namespace lx_image::learn::geometry
