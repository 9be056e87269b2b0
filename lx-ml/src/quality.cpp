// The quality measures. Precision follows the measures' definitions: pixel
// values and per-pixel formulas in f32, sums of squares and moments in
// double, the tilt angle in f32 (in double, level edges whose gradient points
// down fall just below 180 degrees and land in the last bin instead of the
// first, reading about -0.5 degrees for a level horizon).
#include "lx_ml/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_ml/resize.hpp"
#include "census.hpp"

namespace lx_ml::quality {

namespace {

using lx_image::RgbImage;
using lx_image::num::round_half_away;



// The CIE Lab curve: a cube root, with a straight line near black where the root would be too
// steep. The branches meet at about 0.2069 for t = 0.008856, so there is no visible jump.
float lab_f(float t) noexcept { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; }

struct Lab {
  float l, a, b;
};

// The table turns the 8-bit channels into linear light. Dividing x and z by 0.9505 and 1.089, the
// sums of their weights, makes white come out as 1 in both, so greys have a and b near 0.
Lab to_lab(const std::uint8_t* p, const std::array<float, 256>& lin) noexcept {
  const float r = lin[p[0]], g = lin[p[1]], b = lin[p[2]];
  const float x = (0.4124f * r + 0.3576f * g + 0.1805f * b) / 0.9505f;
  const float y = lx_image::luma::rec709(r, g, b);
  const float z = (0.0193f * r + 0.1192f * g + 0.9505f * b) / 1.089f;
  const float fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// Scales the longer side down to kWorkingSide and never enlarges. The floor of 8 matters for long,
// thin frames: a 16-pixel side scaled by 0.1 would shrink to one or two pixels and is raised to 8.
RgbImage working_copy(const RgbImage& image) {
  const float s = kWorkingSide / static_cast<float>(std::max(image.width, image.height));
  if (s >= 1.0f) return image;
  const auto side = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(lx_image::num::to_u32(static_cast<float>(v) * s), 8);
  };
  return resize::rgb(image, side(image.width), side(image.height));
}

// The largest box by area (negative areas as 0; the later of equals).
const faces::FaceBox* largest(std::span<const faces::FaceBox> boxes) {
  // Stays null for an empty span; otherwise it points into the caller's boxes, which must outlive
  // its use.
  const faces::FaceBox* best = nullptr;
  float best_area = 0.0f;
  for (const faces::FaceBox& f : boxes) {
    const float area = std::max(f.w * f.h, 0.0f);
    if (!best || area >= best_area) {
      best = &f;
      best_area = area;
    }
  }
  return best;
}

// The limits are compared as floats before the cast, because converting an out-of-range float to
// an integer is undefined. With limits 0 and 10, 12.3 gives 10 and -2 gives 0.
std::int64_t clamp_round(float v, std::int64_t lo, std::int64_t hi) {
  const float r = round_half_away(v);
  if (!(r >= static_cast<float>(lo))) return lo;  // NaN takes the low end
  if (r >= static_cast<float>(hi)) return hi;
  return static_cast<std::int64_t>(r);
}

// The cone over the face box (1 at its centre, 0 at the inscribed ellipse),
// or nothing when the box covers no working pixel.
bool face_cone(const faces::FaceBox& f, std::uint32_t W, std::uint32_t H, std::vector<float>& map) {
  // Box coordinates are fractions of the frame. For W = 100, x = 0.25 and w = 0.5 the columns run
  // from 25 to 75, giving centre 50 and radius 25.
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  const std::int64_t x0 = clamp_round(f.x * fw, 0, W), y0 = clamp_round(f.y * fh, 0, H);
  const std::int64_t x1 = clamp_round((f.x + f.w) * fw, 0, W), y1 = clamp_round((f.y + f.h) * fh, 0, H);
  // Leaves before the first write, so the caller's map keeps its earlier content.
  if (!(x1 > x0 && y1 > y0)) return false;
  const float hx = static_cast<float>(x1 - x0) / 2.0f, hy = static_cast<float>(y1 - y0) / 2.0f;
  const float cx = static_cast<float>(x0) + hx, cy = static_cast<float>(y0) + hy;
  // A box one pixel wide has a half width of 0.5; the floor of 1 keeps the cone from becoming
  // narrower than a pixel.
  const float rx = std::max(hx, 1.0f), ry = std::max(hy, 1.0f);
  for (std::uint32_t py = 0; py < H; ++py) {
    const float dy = (static_cast<float>(py) + 0.5f - cy) / ry;
    for (std::uint32_t px = 0; px < W; ++px) {
      const float dx = (static_cast<float>(px) + 0.5f - cx) / rx;
      const float d = std::sqrt(dx * dx + dy * dy);
      // The whole map is overwritten, so pixels outside the ellipse become 0 whatever they held.
      map[std::size_t{py} * W + px] = std::clamp(1.0f - d, 0.0f, 1.0f);
    }
  }
  return true;
}

// Variance of the 4-neighbour Laplacian (f32 stencil, double sums) over the
// pixels [x0, x1) x [y0, y1) of a luma plane; the count of pixels in `n`.
double laplacian_variance(const std::vector<float>& luma, std::uint32_t W, std::int64_t x0, std::int64_t x1,
                          std::int64_t y0, std::int64_t y1, std::uint64_t& n) {
  // The stencil reads one pixel beyond the rectangle on each side, so callers must keep it at
  // least one pixel inside the plane.
  double s = 0.0, s2 = 0.0;
  n = 0;
  for (std::int64_t y = y0; y < y1; ++y) {
    const float* row = luma.data() + static_cast<std::size_t>(y) * W;
    const float* up = row - W;
    const float* down = row + W;
    for (std::int64_t x = x0; x < x1; ++x) {
      const float l = row[x - 1] + row[x + 1] + up[x] + down[x] - 4.0f * row[x];
      s += l;
      s2 += l * l;
      ++n;
    }
  }
  if (n == 0) return 0.0;
  const double mean = s / static_cast<double>(n);
  // Rounding can push the difference slightly below zero when the values are almost equal, hence
  // the floor.
  return std::max(s2 / static_cast<double>(n) - mean * mean, 0.0);
}

}  // namespace

// Rates a pixel by the Lab distance between the mean of its 5 x 5 surroundings and the mean of the
// whole frame, then divides by the peak so the strongest pixel is 1. The result has one value per
// pixel, row by row, and is empty for an empty image.
std::vector<float> saliency(const RgbImage& img) {
  const std::uint32_t W = img.width, H = img.height;
  const std::size_t n = img.pixel_count();
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;
  std::vector<Lab> lab(n);
  const std::array<float, 256>& lin = lx_image::engine::decode_table();
  double ml = 0.0, ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    lab[i] = to_lab(img.data.data() + 3 * i, lin);
    ml += lab[i].l;
    ma += lab[i].a;
    mb += lab[i].b;
  }
  const float mean_l = static_cast<float>(ml / static_cast<double>(n));
  const float mean_a = static_cast<float>(ma / static_cast<double>(n));
  const float mean_b = static_cast<float>(mb / static_cast<double>(n));

  // The 5 x 5 block sums, clamped at the edges, as a row pass then a column
  // pass, in double: 25 equal values sum and divide back to exactly their
  // value, so a flat frame has no saliency at all.
  struct Sum {
    double l, a, b;
  };
  std::vector<Sum> rows(n);
  for (std::uint32_t y = 0; y < H; ++y) {
    const Lab* src = lab.data() + std::size_t{y} * W;
    Sum* dst = rows.data() + std::size_t{y} * W;
    for (std::uint32_t x = 0; x < W; ++x) {
      Sum s{0.0, 0.0, 0.0};
      for (int d = -2; d <= 2; ++d) {
        // Repeats the border pixel, so x = 0 reads columns 0, 0, 0, 1, 2. A block thus has 25
        // samples even in a corner, and the fixed division by 25 holds.
        const std::int64_t xx = std::clamp<std::int64_t>(std::int64_t{x} + d, 0, W - 1);
        s.l += src[xx].l;
        s.a += src[xx].a;
        s.b += src[xx].b;
      }
      dst[x] = s;
    }
  }
  float peak = 0.0f;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      Sum s{0.0, 0.0, 0.0};
      for (int d = -2; d <= 2; ++d) {
        const std::int64_t yy = std::clamp<std::int64_t>(std::int64_t{y} + d, 0, H - 1);
        const Sum& v = rows[static_cast<std::size_t>(yy) * W + x];
        s.l += v.l;
        s.a += v.a;
        s.b += v.b;
      }
      const float dl = static_cast<float>(s.l / 25.0) - mean_l;
      const float da = static_cast<float>(s.a / 25.0) - mean_a;
      const float db = static_cast<float>(s.b / 25.0) - mean_b;
      const float v = std::sqrt(dl * dl + da * da + db * db);
      out[std::size_t{y} * W + x] = v;
      peak = std::max(peak, v);
    }
  }
  // In a nearly flat frame the tiny distances are left as they are; scaling them would blow up
  // rounding noise or divide by zero.
  if (peak > 1e-6f)
    for (float& v : out) v /= peak;
  return out;
}

namespace {

// Clipping and tonal range come from the census, which the caller must have taken from this same
// image at full size. The pixel-based measures use the smaller working copy, and the subject map
// made first weights position, sharpness and focus.
lx_core::model::QualityMetrics measure(const RgbImage& image, std::span<const faces::FaceBox> faces,
                                      const detail::Census& census) {
  lx_core::model::QualityMetrics q;  // neutral: zeros, focus 1, subject at the centre
  if (image.width < 16 || image.height < 16 || image.data.size() < image.pixel_count() * 3) return q;

  const RgbImage work = working_copy(image);
  const std::uint32_t W = work.width, H = work.height;
  const std::size_t wn = work.pixel_count();
  const double area = static_cast<double>(wn);

  // Subject map: the saliency, or a cone over the largest face.
  std::vector<float> subject = saliency(work);
  const faces::FaceBox* face = largest(faces);
  // If the box covers no working pixel the cone is not drawn, and the saliency computed above
  // remains the subject map.
  if (face) face_cone(*face, W, H, subject);

  // Position and edge contact.
  {
    // The edge band is 6% of the shorter side, about 12 pixels for a side of 200, and at least one
    // pixel.
    const std::uint32_t m =
        std::max<std::uint32_t>(lx_image::num::to_u32(static_cast<float>(std::min(W, H)) * 0.06f), 1);
    double total = 0.0, band = 0.0, sx = 0.0, sy = 0.0;
    std::uint64_t half = 0;
    for (std::uint32_t y = 0; y < H; ++y) {
      // The inner minimum keeps the unsigned subtraction from wrapping around if the band were
      // larger than the frame.
      const bool edge_row = y < m || y >= H - std::min(m, H);
      for (std::uint32_t x = 0; x < W; ++x) {
        const float w = subject[std::size_t{y} * W + x];
        total += w;
        if (edge_row || x < m || x >= W - std::min(m, W)) band += w;
        sx += static_cast<double>(x) * w;
        sy += static_cast<double>(y) * w;
        half += w >= 0.5f ? 1 : 0;
      }
    }
    // With almost no subject weight there is no meaningful centroid, so the neutral centre
    // position stays. Otherwise the weighted mean pixel position is divided by the side to give a
    // fraction.
    if (total > 1e-6) {
      q.edge_contact = static_cast<float>(band / total);
      q.subject_x = static_cast<float>(sx / total / static_cast<double>(W));
      q.subject_y = static_cast<float>(sy / total / static_cast<double>(H));
    }
    q.subject_scale = static_cast<float>(static_cast<double>(half) / area);
  }

  std::vector<float> luma(wn);
  for (std::size_t i = 0; i < wn; ++i) {
    const std::uint8_t* p = work.data.data() + 3 * i;
    luma[i] = detail::luma(p[0], p[1], p[2]);
  }

  // Subject sharpness and focus on a 12 x 12 grid.
  double textured_mean = 0.0;
  // 36 pixels give cells 3 wide, with a 2 x 2 interior that just meets the minimum of 4 samples
  // below. Cells in the last row or column are cut shorter at the frame's border and are skipped
  // at that size.
  if (W >= 36 && H >= 36) {
    const std::uint32_t cw = W / 12, ch = H / 12;
    double A = 0.0, B = 0.0, C = 0.0, D = 0.0, E = 0.0;
    std::uint64_t K = 0;
    for (std::uint32_t r = 0; r < 12; ++r) {
      for (std::uint32_t c = 0; c < 12; ++c) {
        // Starting one pixel in and stopping before the last column keeps the stencil inside the
        // plane. The remainder of the division by 12 is not measured: for W = 100 the cells are 8
        // wide and columns 96 to 99 are left out.
        const std::uint32_t xa = c * cw + 1, xb = std::min(c * cw + cw, W - 1);
        const std::uint32_t ya = r * ch + 1, yb = std::min(r * ch + ch, H - 1);
        double sl = 0.0, sl2 = 0.0, sv = 0.0, sv2 = 0.0, sw = 0.0;
        std::uint64_t n = 0;
        for (std::uint32_t y = ya; y < yb; ++y) {
          const float* row = luma.data() + std::size_t{y} * W;
          const float* up = row - W;
          const float* down = row + W;
          const float* sub = subject.data() + std::size_t{y} * W;
          for (std::uint32_t x = xa; x < xb; ++x) {
            const float l = row[x - 1] + row[x + 1] + up[x] + down[x] - 4.0f * row[x];
            sl += l;
            sl2 += l * l;
            sv += row[x];
            sv2 += row[x] * row[x];
            sw += sub[x];
            ++n;
          }
        }
        if (n < 4) continue;
        const double dn = static_cast<double>(n);
        const double lm = sl / dn;
        const double lv = std::max(sl2 / dn - lm * lm, 0.0);
        const double mw = sw / dn;
        const double vm = sv / dn;
        const double sigma = std::sqrt(std::max(sv2 / dn - vm * vm, 0.0));
        A += mw * lv;
        B += mw;
        // Focus counts only cells whose luma deviation is at least 3, so plain sky or walls do not
        // pull down the average sharpness.
        if (sigma >= 3.0) {
          C += mw * lv;
          D += lv;
          E += mw;
          ++K;
        }
      }
    }
    // The mean Laplacian variance of the cells, weighted by how much subject they hold.
    if (B > 1e-9) q.subject_sharpness = static_cast<float>(A / B);
    if (K > 0 && E > 1e-9) {
      textured_mean = D / static_cast<double>(K);
      // Compares the subject-weighted sharpness with the plain mean of the textured cells: 30 on
      // the subject against a mean of 15 gives 2, and 1 means no difference.
      if (textured_mean > 1e-9) q.focus_on_subject = static_cast<float>((C / E) / textured_mean);
    }
  }

  // Clipping and percentiles on the whole frame.
  {
    const double dn = static_cast<double>(census.pixels);
    q.clipped_highlights = static_cast<float>(static_cast<double>(census.highlights) / dn);
    q.clipped_shadows = static_cast<float>(static_cast<double>(census.shadows) / dn);
    const auto percentile = [&](double quantile) {
      // Finds the first luma bin at which the running count reaches the target. For 256 pixels the
      // 1% target is 2.56, cut to 2, so a single stray dark pixel does not set the low end.
      const double target = std::trunc(dn * quantile);
      std::uint64_t cumulative = 0;
      for (int b = 0; b < 256; ++b) {
        cumulative += census.luma[b];
        if (static_cast<double>(cumulative) >= target) return static_cast<float>(b) / 255.0f;
      }
      return 1.0f;
    };
    q.tonal_range = std::max(percentile(0.99) - percentile(0.01), 0.0f);
    q.median_luma = percentile(0.5);
  }

  // Gradient coherence and tilt.
  if (W > 7 && H > 7) {
    // Sums of the squared gradients and their product over the inner pixels; the coherence below
    // is derived from these three numbers alone.
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    std::array<double, 180> bins{};
    for (std::uint32_t y = 1; y + 1 < H; ++y) {
      const float* up = luma.data() + std::size_t{y - 1} * W;
      const float* row = luma.data() + std::size_t{y} * W;
      const float* down = luma.data() + std::size_t{y + 1} * W;
      for (std::uint32_t x = 1; x + 1 < W; ++x) {
        const float gx = (up[x + 1] + 2.0f * row[x + 1] + down[x + 1]) - (up[x - 1] + 2.0f * row[x - 1] + down[x - 1]);
        const float gy = (down[x - 1] + 2.0f * down[x] + down[x + 1]) - (up[x - 1] + 2.0f * up[x] + up[x + 1]);
        sxx += static_cast<double>(gx) * gx;
        syy += static_cast<double>(gy) * gy;
        sxy += static_cast<double>(gx) * gy;
        const float g = std::sqrt(gx * gx + gy * gy);
        // Weak gradients are kept out of the angle histogram, where their direction is mostly
        // noise, but they have already been counted in the sums above.
        if (g >= 24.0f) {
          // An edge runs at right angles to its gradient, hence the 90 degrees. A gradient
          // pointing down gives 90 + 90 = 180, which folds to 0, and one pointing up gives -90 +
          // 90 = 0, so both sides of a level line share a bin.
          float a = std::atan2(gy, gx) * 57.29578f + 90.0f;
          while (a < 0.0f) a += 180.0f;
          while (a >= 180.0f) a -= 180.0f;
          bins[std::min(static_cast<std::size_t>(a), std::size_t{179})] += g;
        }
      }
    }
    // The result is 0 when gradients have no preferred direction and 1 when they all lie along one
    // line. With sxx = 3, syy = 1 and sxy = 0 it is 2 / 4 = 0.5.
    if (sxx + syy > 1e-6)
      q.blur_direction = static_cast<float>(std::sqrt(4.0 * sxy * sxy + (sxx - syy) * (sxx - syy)) / (sxx + syy));
    double P = 0.0, Q = 0.0, T = 0.0;
    for (int b = 0; b < 180; ++b) {
      // Bins above 90 become negative angles, so bin 178 counts as -2 and small tilts either way
      // average around 0.
      const int d = b <= 90 ? b : b - 180;
      T += bins[b];
      // Only edges within 15 bins of level set the tilt. Their share of the total edge strength
      // becomes the confidence, so a frame of mostly upright lines reports a low one.
      if (std::abs(d) < 16) {
        P += bins[b];
        Q += d * bins[b];
      }
    }
    if (T > 1e-6 && P > 1e-6) {
      q.tilt_deg = static_cast<float>(Q / P);
      q.tilt_confidence = static_cast<float>(P / T);
    }
  }

  // Colourfulness of the working copy.
  {
    // Combines the spread and the mean of two opponent channels, red against green and yellow
    // against blue. Grey pixels give 0 in both; a frame of pure red has no spread and means of 255
    // and 127.5, giving about 85.5.
    double srg = 0.0, srg2 = 0.0, syb = 0.0, syb2 = 0.0;
    for (std::size_t i = 0; i < wn; ++i) {
      const double r = work.data[3 * i], g = work.data[3 * i + 1], b = work.data[3 * i + 2];
      const double rg = r - g, yb = 0.5 * (r + g) - b;
      srg += rg;
      srg2 += rg * rg;
      syb += yb;
      syb2 += yb * yb;
    }
    const double mrg = srg / area, myb = syb / area;
    const double vrg = std::max(srg2 / area - mrg * mrg, 0.0), vyb = std::max(syb2 / area - myb * myb, 0.0);
    q.colorfulness = static_cast<float>(std::sqrt(vrg + vyb) + 0.3 * std::sqrt(mrg * mrg + myb * myb));
  }

  // Faces: count, the largest one's area, and the least sharp one's focus.
  q.face_count = static_cast<std::uint32_t>(faces.size());
  if (face) q.face_area = std::max(face->w * face->h, 0.0f);
  // The textured mean is the divisor for the face ratios, so without textured cells face_focus
  // keeps its default.
  if (!faces.empty() && textured_mean > 1e-9) {
    const float fw = static_cast<float>(W), fh = static_cast<float>(H);
    float least = 0.0f;
    bool measured = false;
    for (const faces::FaceBox& f : faces) {
      const std::int64_t x0 = clamp_round(f.x * fw, 0, W - 1), y0 = clamp_round(f.y * fh, 0, H - 1);
      const std::int64_t x1 = clamp_round((f.x + f.w) * fw, 0, W), y1 = clamp_round((f.y + f.h) * fh, 0, H);
      if (!(x1 >= x0 + 4 && y1 >= y0 + 4)) continue;
      std::uint64_t n = 0;
      // The box shrinks by one pixel on each side to make room for the stencil. A 4 x 4 box leaves
      // 4 samples and is skipped below; 6 x 6 leaves 16 and is the smallest square that counts.
      const double var = laplacian_variance(luma, W, x0 + 1, x1 - 1, y0 + 1, y1 - 1, n);
      if (n < 16) continue;
      const float ratio = static_cast<float>(var) / static_cast<float>(textured_mean);
      // The flag lets the first measured face replace the starting 0, which would otherwise win
      // against any ratio.
      if (!measured || ratio < least) least = ratio;
      measured = true;
    }
    if (measured) q.face_focus = least;
  }
  return q;
}

}  // namespace

// Takes the census itself, after the size check, so a tiny or empty image returns default metrics
// without being counted.
lx_core::model::QualityMetrics measure_with_faces(const RgbImage& image, std::span<const faces::FaceBox> faces) {
  if (image.width < 16 || image.height < 16) return {};
  return measure(image, faces, detail::census(image));
}

}  // namespace lx_ml::quality

namespace lx_ml::detail {

// Entry for callers that already hold a census of this image, which saves a second pass over the
// full frame.
lx_core::model::QualityMetrics measure_quality(const lx_image::RgbImage& image, std::span<const faces::FaceBox> faces,
                                               const Census& census) {
  return quality::measure(image, faces, census);
}

}  // namespace lx_ml::detail
