// Matched points placed in full-resolution detail: see
// lx_image/stack/panorama.hpp.
//
// Features are found on a frame halved to at most 1600 pixels, so on a
// 24-megapixel frame a point is placed to a quarter of the frame's own
// pixels at best, and where a corner sits on that reduced image depends on
// how each view stretches its neighbourhood. At the accuracy a turning
// camera allows, that is the largest error left. So each matched pair is
// placed again on the frames' own pixels: the point of frame a stays, and
// the samples around it, warped by the link's local shape, are found in
// frame b, first to the pixel by correlation and then below it by a few
// Gauss-Newton steps that also fit gain and offset.
#include <algorithm>
#include <cmath>
#include <limits>

#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack/panorama.hpp"

namespace lx_image::stack::panorama {

namespace {

// Half the side of the matched window, in full-resolution pixels.
constexpr int kHalf = 16;
// The light blur of the cut samples: it takes aliasing and compression
// noise out of the interpolated samples without widening the window much.
constexpr float kBlur = 1.0f;
// The weakest correlation a pair is placed at.
constexpr double kLeast = 0.7;
// The flattest window, as the ratio of its gradients' smaller to larger
// eigenvalue: an edge alone leaves the point free along it.
constexpr double kFlattest = 0.05;
constexpr int kSteps = 30;
// A link keeps its pairs as found unless at least this many are placed again.
constexpr std::size_t kFewestRefined = 15;

// Patch samples are grey in 0 ... 1 kept in 16 bits: half the memory, and
// steps far below any texture a match can use.
constexpr double kUnit = 1.0 / 65535;

// How far, in full-resolution pixels, b's point may lie from where its
// feature was found: RANSAC's 3 detection pixels, and two more.
int reach(std::uint32_t level) { return static_cast<int>(std::ldexp(3.0, static_cast<int>(level))) + 2; }

// Bilinear sample of a side x side patch, or NaN outside it.
double at(const std::uint16_t* p, int side, double x, double y) {
  if (!(x >= 0) || !(y >= 0) || x > side - 1 || y > side - 1) return std::numeric_limits<double>::quiet_NaN();
  const int x0 = std::min(static_cast<int>(x), side - 2), y0 = std::min(static_cast<int>(y), side - 2);
  const double fx = x - x0, fy = y - y0;
  const std::uint16_t* r0 = p + static_cast<std::ptrdiff_t>(y0) * side + x0;
  const std::uint16_t* r1 = r0 + side;
  return kUnit * ((1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]));
}

constexpr int kSide = 2 * kHalf + 1;
constexpr int kCount = kSide * kSide;

// The window's weights: a Gaussian of half the window's half side.
const std::array<double, kCount>& weights() {
  static const std::array<double, kCount> w = [] {
    std::array<double, kCount> out{};
    const double s = 0.5 * kHalf;
    for (int i = -kHalf; i <= kHalf; ++i)
      for (int j = -kHalf; j <= kHalf; ++j)
        out[(i + kHalf) * kSide + j + kHalf] = std::exp(-(i * i + j * j) / (2 * s * s));
    return out;
  }();
  return w;
}

// Weighted correlation of the template with b's samples whose window
// centre is patch sample (cx, cy).
double correlation(const std::array<double, kCount>& t, double t_mean, double t_var, const std::uint16_t* b, int side, int cx,
                   int cy) {
  const auto& w = weights();
  double sw = 0, s = 0, ss = 0, st = 0;
  for (int i = -kHalf; i <= kHalf; ++i) {
    const std::uint16_t* row = b + static_cast<std::ptrdiff_t>(cy + i) * side + cx;
    for (int j = -kHalf; j <= kHalf; ++j) {
      const int k = (i + kHalf) * kSide + j + kHalf;
      const double v = kUnit * row[j];
      sw += w[k];
      s += w[k] * v;
      ss += w[k] * v * v;
      st += w[k] * v * t[k];
    }
  }
  const double mean = s / sw, var = ss / sw - mean * mean;
  if (!(var > 1e-12) || !(t_var > 1e-12)) return -1;
  return (st / sw - mean * t_mean) / std::sqrt(var * t_var);
}

}  // namespace

std::size_t patch_radius(std::uint32_t level) { return static_cast<std::size_t>(kHalf + reach(level) + 2); }

Patches cut_patches(const Img& full, std::span<const features::Feature> found, std::uint32_t level) {
  Patches out;
  out.radius = patch_radius(level);
  const auto r = static_cast<std::ptrdiff_t>(out.radius);
  const std::ptrdiff_t margin = static_cast<std::ptrdiff_t>(std::ceil(3.0f * kBlur));
  const std::size_t side = 2 * out.radius + 1, cut = side + 2 * static_cast<std::size_t>(margin);
  out.corner.resize(found.size());
  out.samples.assign(found.size() * side * side, 0);
  if (full.width == 0 || full.height == 0) return out;
  const double k = std::ldexp(1.0, static_cast<int>(level));
  parallel::for_rows(static_cast<std::uint32_t>(found.size()), cut * cut * 8, [&](std::uint32_t f0, std::uint32_t f1) {
    for (std::size_t f = f0; f < f1; ++f) {
      const auto cx = static_cast<std::ptrdiff_t>(std::lround(found[f].x * k));
      const auto cy = static_cast<std::ptrdiff_t>(std::lround(found[f].y * k));
      out.corner[f] = {cx - r, cy - r};
      // The grey of the region and its margin, the frame's edge repeated.
      Img region(cut, cut, 1);
      for (std::size_t i = 0; i < cut; ++i) {
        const auto y = static_cast<std::size_t>(
            std::clamp<std::ptrdiff_t>(cy - r - margin + static_cast<std::ptrdiff_t>(i), 0, static_cast<std::ptrdiff_t>(full.height) - 1));
        for (std::size_t j = 0; j < cut; ++j) {
          const auto x = static_cast<std::size_t>(
              std::clamp<std::ptrdiff_t>(cx - r - margin + static_cast<std::ptrdiff_t>(j), 0, static_cast<std::ptrdiff_t>(full.width) - 1));
          const float* s = full.px(x, y);
          region.data[i * cut + j] = luma::rec709(s[0], s[1], s[2]);
        }
      }
      const Img blurred = features::blur(region, kBlur);
      std::uint16_t* dst = out.samples.data() + f * side * side;
      for (std::size_t i = 0; i < side; ++i) {
        const float* src = blurred.data.data() + (i + static_cast<std::size_t>(margin)) * cut + static_cast<std::size_t>(margin);
        for (std::size_t j = 0; j < side; ++j)
          dst[i * side + j] = static_cast<std::uint16_t>(std::lround(std::clamp(src[j], 0.0f, 1.0f) * 65535.0f));
      }
    }
  });
  return out;
}

std::optional<Point> refine_point(const Patches& a, std::size_t ka, Point pa, const Patches& b, std::size_t kb, Point pb,
                                  const Homography& h, std::uint32_t b_level) {
  const int sa = static_cast<int>(2 * a.radius + 1), sb = static_cast<int>(2 * b.radius + 1);
  const std::uint16_t* A = a.samples.data() + ka * static_cast<std::size_t>(sa) * static_cast<std::size_t>(sa);
  const std::uint16_t* B = b.samples.data() + kb * static_cast<std::size_t>(sb) * static_cast<std::size_t>(sb);
  const auto back = geometry::inverse(h);
  if (!back) return std::nullopt;

  // The template: a's samples at the window's points of b carried back
  // through the link (a whole homography, since the curvature of its map
  // across a window would shift the match).
  const auto& w = weights();
  std::array<double, kCount> t{};
  const Point hb = geometry::apply(h, pa);
  const double ox = static_cast<double>(a.corner[ka][0]), oy = static_cast<double>(a.corner[ka][1]);
  double sw = 0, st = 0, stt = 0;
  for (int i = -kHalf; i <= kHalf; ++i)
    for (int j = -kHalf; j <= kHalf; ++j) {
      const int k = (i + kHalf) * kSide + j + kHalf;
      const Point q = geometry::apply(*back, {hb.x + j, hb.y + i});
      t[k] = at(A, sa, q.x - ox, q.y - oy);
      if (std::isnan(t[k])) return std::nullopt;
      sw += w[k];
      st += w[k] * t[k];
      stt += w[k] * t[k] * t[k];
    }
  const double t_mean = st / sw, t_var = stt / sw - t_mean * t_mean;
  if (!(t_var > 1e-12)) return std::nullopt;

  // To the pixel: the best correlation within reach of b's feature.
  const int m = reach(b_level);
  const int bx = static_cast<int>(std::lround(pb.x)) - static_cast<int>(b.corner[kb][0]);
  const int by = static_cast<int>(std::lround(pb.y)) - static_cast<int>(b.corner[kb][1]);
  if (bx - m - kHalf - 1 < 0 || by - m - kHalf - 1 < 0 || bx + m + kHalf + 2 > sb - 1 || by + m + kHalf + 2 > sb - 1)
    return std::nullopt;
  double best = -2;
  int dx = 0, dy = 0;
  for (int v = -m; v <= m; ++v)
    for (int u = -m; u <= m; ++u) {
      const double c = correlation(t, t_mean, t_var, B, sb, bx + u, by + v);
      if (c > best) {
        best = c;
        dx = u;
        dy = v;
      }
    }
  if (best < kLeast || std::abs(dx) == m || std::abs(dy) == m) return std::nullopt;

  // Below the pixel: Gauss-Newton on the shift, a gain and an offset.
  double qx = bx + dx, qy = by + dy;
  const double x0 = qx, y0 = qy;
  double gain = 1, offset = 0;
  {
    double s = 0, ss = 0;
    for (int i = -kHalf; i <= kHalf; ++i)
      for (int j = -kHalf; j <= kHalf; ++j) {
        const int k = (i + kHalf) * kSide + j + kHalf;
        const double v = kUnit * B[(by + dy + i) * sb + bx + dx + j];
        s += w[k] * v;
        ss += w[k] * v * v;
      }
    const double mean = s / sw, var = std::max(ss / sw - mean * mean, 0.0);
    gain = std::sqrt(var / t_var);
    offset = mean - gain * t_mean;
  }
  bool settled = false;
  double gxx = 0, gxy = 0, gyy = 0;
  for (int step = 0; step < kSteps && !settled; ++step) {
    std::vector<double> n(16, 0.0), r(4, 0.0);
    gxx = gxy = gyy = 0;
    for (int i = -kHalf; i <= kHalf; ++i)
      for (int j = -kHalf; j <= kHalf; ++j) {
        const int k = (i + kHalf) * kSide + j + kHalf;
        const double x = qx + j, y = qy + i;
        const double s = at(B, sb, x, y);
        const double gx = 0.5 * (at(B, sb, x + 1, y) - at(B, sb, x - 1, y));
        const double gy = 0.5 * (at(B, sb, x, y + 1) - at(B, sb, x, y - 1));
        if (std::isnan(s + gx + gy)) return std::nullopt;
        const double e = s - (gain * t[k] + offset);
        const double J[4] = {gx, gy, -t[k], -1};
        for (int p = 0; p < 4; ++p) {
          for (int q = 0; q < 4; ++q) n[p * 4 + q] += w[k] * J[p] * J[q];
          r[p] -= w[k] * J[p] * e;
        }
        gxx += w[k] * gx * gx;
        gxy += w[k] * gx * gy;
        gyy += w[k] * gy * gy;
      }
    const auto d = geometry::solve(std::move(n), std::move(r), 4);
    if (!d) return std::nullopt;
    qx += (*d)[0];
    qy += (*d)[1];
    gain += (*d)[2];
    offset += (*d)[3];
    if (std::hypot(qx - x0, qy - y0) > 1.5) return std::nullopt;
    settled = std::hypot((*d)[0], (*d)[1]) < 1e-4;
  }
  if (!settled) return std::nullopt;
  const double mid = 0.5 * (gxx + gyy), half = std::sqrt(0.25 * (gxx - gyy) * (gxx - gyy) + gxy * gxy);
  if (!(mid - half >= kFlattest * (mid + half))) return std::nullopt;
  return Point{qx + static_cast<double>(b.corner[kb][0]), qy + static_cast<double>(b.corner[kb][1])};
}

void refine_links(std::vector<Refining>& links, std::span<const FrameSize> sizes, std::span<const Patches> patches) {
  std::vector<std::pair<std::size_t, std::size_t>> work;
  for (std::size_t l = 0; l < links.size(); ++l)
    for (std::size_t k = 0; k < links[l].link.pairs.size(); ++k) work.emplace_back(l, k);
  std::vector<std::optional<Point>> placed(work.size());
  // Each link's homography from a's full-resolution pixels to b's.
  std::vector<Homography> in_pixels;
  for (const Refining& r : links) {
    const auto to_centred = [&](const FrameSize& s) {
      const double k = std::ldexp(1.0, -static_cast<int>(s.level));
      return Mat3{k, 0, -k * (static_cast<double>(s.width) - 1) / 2, 0, k, -k * (static_cast<double>(s.height) - 1) / 2, 0, 0, 1};
    };
    const Mat3 into = to_centred(sizes[r.link.a]);
    const Mat3 out = geometry::inverse(to_centred(sizes[r.link.b])).value_or(Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1});
    in_pixels.push_back(geometry::multiply(geometry::multiply(out, r.link.homography), into));
  }
  parallel::for_rows(static_cast<std::uint32_t>(work.size()), parallel::kStripWork, [&](std::uint32_t w0, std::uint32_t w1) {
    for (std::size_t w = w0; w < w1; ++w) {
      const auto [l, k] = work[w];
      const Link& link = links[l].link;
      const auto [fa, fb] = links[l].features[k];
      const Correspondence& c = link.pairs[k];
      placed[w] = refine_point(patches[link.a], fa, full_resolution(sizes[link.a], c.p), patches[link.b], fb,
                               full_resolution(sizes[link.b], c.q),
                               in_pixels[l], sizes[link.b].level);
    }
  });
  for (std::size_t l = 0, w = 0; l < links.size(); ++l) {
    Link& link = links[l].link;
    std::vector<Correspondence> kept;
    for (std::size_t i = 0; i < link.pairs.size(); ++i, ++w)
      if (placed[w]) kept.push_back({link.pairs[i].p, centred(sizes[link.b], *placed[w])});
    if (kept.size() < kFewestRefined) continue;
    if (const auto h = geometry::fit_homography(kept)) link.homography = *h;
    link.pairs = std::move(kept);
  }
}

}  // namespace lx_image::stack::panorama
