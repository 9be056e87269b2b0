// Snapping coarse model masks to the photograph's edges, and the numeric
// helpers of the mask code (box means, area samplers, guided filters).
//
// Everything is filtered at a working size of at most 1024 pixels on the
// long side, so a refinement costs the same whatever the photograph's size;
// only the final resample touches every pixel of the photograph.
#include <algorithm>
#include <cmath>
#include <vector>

#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "../box.hpp"

namespace lx_image::mask {
namespace {

constexpr float kEpsilon = 0.0001f;  // regularisation of both guided filters
constexpr double kWorkingLongSide = 1024.0;

// Limits the radius so that a window of 2r + 1 samples fits in the line: n = 9 turns a radius of
// 10 into 4. The result is at least 1 even for shorter lines. n must not be 0, as n - 1 would
// wrap.
std::uint32_t half_width(std::uint32_t radius, std::uint32_t n) { return std::max(std::min(radius, (n - 1) / 2), 1u); }

std::uint32_t rounded(double v) { return static_cast<std::uint32_t>(num::round_half_away(v)); }

// Source rows (or columns) [first, last) of cell i of n over a side of s.
struct Span {
  std::uint32_t first, last;
};
// The start is rounded down and the end up, so neighbouring cells may share a row: 10 rows over 4
// cells give [0, 3) and then [2, 5). When enlarging, each cell still holds at least one row. The
// products are 64-bit because i * s can exceed 32 bits.
Span cell_span(std::uint32_t i, std::uint32_t n, std::uint32_t s) {
  const auto first = static_cast<std::uint32_t>(std::uint64_t{i} * s / n);
  const auto ceil = static_cast<std::uint32_t>((std::uint64_t{i + 1} * s + n - 1) / n);
  return {first, std::min(std::max(ceil, first + 1), s)};
}

// Cell means of `channels` values per pixel, each pixel's values from
// value(pixel pointer, k); the result holds w x h x channels floats / 255.
template <int Channels, class Value>
std::vector<float> cell_means(const RgbImage& image, std::uint32_t w, std::uint32_t h, Value value) {
  // Unusable input returns this plane of zeros at the requested size, so callers can index the
  // result without checking it.
  std::vector<float> out(std::size_t{w} * h * Channels, 0.0f);
  if (image.empty() || image.data.size() < image.pixel_count() * 3 || w == 0 || h == 0) return out;
  std::vector<Span> cols(w);
  for (std::uint32_t x = 0; x < w; ++x) cols[x] = cell_span(x, w, image.width);
  parallel::for_rows(h, std::size_t{image.width} * image.height / h + 1, [&](std::uint32_t y0, std::uint32_t y1) {
    // Sums are built in two steps: the cell's rows are added into one total per source column,
    // then each cell adds up its columns. The buffer belongs to one strip, so threads do not share
    // it.
    std::vector<double> column(std::size_t{image.width} * Channels);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const Span rows = cell_span(y, h, image.height);
      std::fill(column.begin(), column.end(), 0.0);
      for (std::uint32_t sy = rows.first; sy < rows.last; ++sy) {
        const std::uint8_t* p = image.row(sy);
        for (std::uint32_t sx = 0; sx < image.width; ++sx, p += 3)
          for (int k = 0; k < Channels; ++k) column[std::size_t{sx} * Channels + k] += value(p, k);
      }
      for (std::uint32_t x = 0; x < w; ++x) {
        // Each source pixel in the span counts fully, even where the cell covers part of it, so
        // the divisor is the plain number of pixels.
        const double count = static_cast<double>(rows.last - rows.first) * (cols[x].last - cols[x].first);
        for (int k = 0; k < Channels; ++k) {
          double sum = 0.0;
          for (std::uint32_t sx = cols[x].first; sx < cols[x].last; ++sx) sum += column[std::size_t{sx} * Channels + k];
          out[(std::size_t{y} * w + x) * Channels + k] = static_cast<float>(sum / count / 255.0);
        }
      }
    }
  });
  return out;
}

// A plane of sw x sh floats resampled to w x h bilinearly, pixel centres
// aligned (the same rule as upscale, without rounding to bytes).
std::vector<float> resample(std::span<const float> src, std::uint32_t sw, std::uint32_t sh, std::uint32_t w,
                            std::uint32_t h) {
  std::vector<float> out(std::size_t{w} * h);
  struct Tap {
    std::uint32_t a, b;
    float t;
  };
  // Positions and weights are worked out once per axis and reused for every row and column.
  auto taps = [](std::uint32_t n, std::uint32_t s) {
    std::vector<Tap> t(n);
    const float scale = static_cast<float>(s) / static_cast<float>(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Maps the centre of output sample i to a source position. From 2 samples to 4 the scale is
      // 0.5: i = 0 lands at -0.25 and is clamped to 0, while i = 1 lands at 0.25 and mixes 0.75 of
      // the first with 0.25 of the second.
      const float u = std::clamp((static_cast<float>(i) + 0.5f) * scale - 0.5f, 0.0f, static_cast<float>(s - 1));
      const auto a = static_cast<std::uint32_t>(u);
      // At the last source sample a + 1 would lie past the end, so b repeats a there.
      t[i] = {a, std::min(a + 1, s - 1), u - static_cast<float>(a)};
    }
    return t;
  };
  const std::vector<Tap> xs = taps(w, sw), ys = taps(h, sh);
  parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const float* top = src.data() + std::size_t{ys[y].a} * sw;
      const float* bottom = src.data() + std::size_t{ys[y].b} * sw;
      const float ty = ys[y].t;
      float* dst = out.data() + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < w; ++x) {
        const Tap& c = xs[x];
        const float t = top[c.a] * (1.0f - c.t) + top[c.b] * c.t;
        const float b = bottom[c.a] * (1.0f - c.t) + bottom[c.b] * c.t;
        dst[x] = t * (1.0f - ty) + b * ty;
      }
    }
  });
  return out;
}

// out[i] = f(i) for every sample, rows of the plane in parallel.
template <class F>
void per_sample(std::vector<float>& out, std::uint32_t w, std::uint32_t h, F f) {
  parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{y0} * w; i < std::size_t{y1} * w; ++i) out[i] = f(i);
  });
}

// Both inputs must hold w * h values; neither length is checked here.
std::vector<float> product(std::span<const float> a, std::span<const float> b, std::uint32_t w, std::uint32_t h) {
  std::vector<float> out(a.size());
  per_sample(out, w, h, [&](std::size_t i) { return a[i] * b[i]; });
  return out;
}

float unit(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }  // NaN -> 0

// Sides are at least 1, so an empty photo gives a one-pixel mask and not one without pixels.
Mask zeros(const RgbImage& photo) { return Mask(std::max(photo.width, 1u), std::max(photo.height, 1u)); }

}  // namespace

void pass_row(const float* src, float* dst, std::uint32_t n, std::uint32_t radius) {
  if (n == 0) return;
  box::mean_rows(src, dst, n, 1, half_width(radius, n));
}

// A horizontal mean followed by a vertical one equals the mean over the whole rectangle at far
// less cost. The radius is limited per axis, so a narrow plane can get a smaller one across than
// down. A plane that is too short gives zeros.
std::vector<float> box_blur(std::span<const float> plane, std::uint32_t width, std::uint32_t height,
                            std::uint32_t radius) {
  std::vector<float> tmp(std::size_t{width} * height), out(tmp.size());
  if (tmp.empty() || plane.size() < tmp.size()) return out;
  box::mean_rows(plane.data(), tmp.data(), width, height, half_width(radius, width));
  box::mean_cols(tmp.data(), out.data(), width, height, half_width(radius, height));
  return out;
}

// The weights add up to 1 and cell_means divides by 255, so a white cell comes out as 1.
std::vector<float> luminance_at(const RgbImage& image, std::uint32_t w, std::uint32_t h) {
  return cell_means<1>(image, w, h, [](const std::uint8_t* p, int) {
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
  });
}

std::vector<float> colour_at(const RgbImage& image, std::uint32_t w, std::uint32_t h) {
  return cell_means<3>(image, w, h, [](const std::uint8_t* p, int k) { return static_cast<double>(p[k]); });
}

// In the window around each pixel this fits the line a * guide + b that best matches the input,
// then averages the lines and applies them to the guide. The output so takes its edges from the
// guide and its level from the input. Both spans must hold w * h values.
std::vector<float> guided(std::span<const float> guide, std::span<const float> input, std::uint32_t w,
                          std::uint32_t h, std::uint32_t radius) {
  const auto B = [&](std::span<const float> x) { return box_blur(x, w, h, radius); };
  const std::vector<float> mI = B(guide), mp = B(input), cII = B(product(guide, guide, w, h)),
                           cIp = B(product(guide, input, w, h));
  std::vector<float> a(mI.size()), b(mI.size());
  // Covariance over variance. In a flat window both are near 0, so kEpsilon pulls a to 0 and the
  // output becomes the local mean of the input. With a variance of 0.01 and input equal to guide,
  // a is 0.01 / 0.0101, about 0.99.
  per_sample(a, w, h, [&](std::size_t i) { return (cIp[i] - mI[i] * mp[i]) / (cII[i] - mI[i] * mI[i] + kEpsilon); });
  per_sample(b, w, h, [&](std::size_t i) { return mp[i] - a[i] * mI[i]; });
  const std::vector<float> ma = B(a), mb = B(b);
  std::vector<float> q(mI.size());
  // The unblurred guide is used here; the coefficients are smooth, so this is where the sharp
  // edges come back.
  per_sample(q, w, h, [&](std::size_t i) { return ma[i] * guide[i] + mb[i]; });
  return q;
}

// The same fit as guided(), with one slope per colour channel, so it can follow an edge between
// two colours of equal brightness. Each window needs a 3 x 3 system solved in place of one
// division.
std::vector<float> guided_colour(std::span<const float> r, std::span<const float> g, std::span<const float> b,
                                 std::span<const float> input, std::uint32_t w, std::uint32_t h,
                                 std::uint32_t radius) {
  const auto B = [&](std::span<const float> x) { return box_blur(x, w, h, radius); };
  const auto BP = [&](std::span<const float> x, std::span<const float> y) { return B(product(x, y, w, h)); };
  const std::vector<float> mR = B(r), mG = B(g), mB = B(b), mp = B(input);
  const std::vector<float> rr = BP(r, r), rg = BP(r, g), rb = BP(r, b), gg = BP(g, g), gb = BP(g, b), bb = BP(b, b);
  const std::vector<float> rp = BP(r, input), gp = BP(g, input), bp = BP(b, input);
  const std::size_t n = mp.size();
  std::vector<float> aR(n), aG(n), aB(n), beta(n);
  parallel::for_rows(h, w * 8, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{y0} * w; i < std::size_t{y1} * w; ++i) {
      // kEpsilon goes on the diagonal terms alone. Without it a flat window, or one where the
      // channels rise and fall together, would have a determinant of 0; with it a flat window has
      // about 1e-12.
      const float sRR = rr[i] - mR[i] * mR[i] + kEpsilon, sRG = rg[i] - mR[i] * mG[i], sRB = rb[i] - mR[i] * mB[i];
      const float sGG = gg[i] - mG[i] * mG[i] + kEpsilon, sGB = gb[i] - mG[i] * mB[i];
      const float sBB = bb[i] - mB[i] * mB[i] + kEpsilon;
      const float cR = rp[i] - mR[i] * mp[i], cG = gp[i] - mG[i] * mp[i], cB = bp[i] - mB[i] * mp[i];
      // The inverse of the symmetric covariance from its cofactors.
      const float iRR = sGG * sBB - sGB * sGB, iRG = sRB * sGB - sRG * sBB, iRB = sRG * sGB - sRB * sGG;
      const float iGG = sRR * sBB - sRB * sRB, iGB = sRB * sRG - sRR * sGB, iBB = sRR * sGG - sRG * sRG;
      // Expansion along the first row, reusing the cofactors already computed for the inverse.
      const float det = sRR * iRR + sRG * iRG + sRB * iRB;
      aR[i] = (iRR * cR + iRG * cG + iRB * cB) / det;
      aG[i] = (iRG * cR + iGG * cG + iGB * cB) / det;
      aB[i] = (iRB * cR + iGB * cG + iBB * cB) / det;
      beta[i] = mp[i] - (aR[i] * mR[i] + aG[i] * mG[i] + aB[i] * mB[i]);
    }
  });
  const std::vector<float> maR = B(aR), maG = B(aG), maB = B(aB), mb = B(beta);
  std::vector<float> q(n);
  per_sample(q, w, h, [&](std::size_t i) { return maR[i] * r[i] + maG[i] * g[i] + maB[i] * b[i] + mb[i]; });
  return q;
}

// The scale is capped at 1, so small photos are not enlarged. A 6000 x 4000 photo works at 1024 x
// 683 with a grey radius of 12, a colour radius of 18 and a smoothing of 2. The radii follow the
// long side but have floors, so tiny photos still get filtered.
Working working_size(std::uint32_t width, std::uint32_t height) {
  Working k;
  if (width == 0 || height == 0) return k;
  const double scale = std::min(kWorkingLongSide / std::max(width, height), 1.0);
  k.width = std::max(rounded(width * scale), 1u);
  k.height = std::max(rounded(height * scale), 1u);
  k.long_side = std::max(k.width, k.height);
  k.grey_radius = std::max(rounded(0.012 * k.long_side), 2u);
  k.colour_radius = std::max(rounded(0.018 * k.long_side), 2u);
  k.smoothing = std::max(rounded(0.002 * k.long_side), 1u);
  return k;
}

// Brings the mask to the working size, filters it with the photo as guide, smooths it lightly and
// enlarges it to the photo's size. Unusable input gives an empty selection, not an error.
Mask refine_by(std::span<const std::uint8_t> mask, std::uint32_t mask_width, std::uint32_t mask_height,
               const RgbImage& photo, bool colour_guide) {
  // The length is checked too: a short buffer must not be read past its end.
  if (mask_width == 0 || mask_height == 0 || photo.empty() || mask.size() < std::size_t{mask_width} * mask_height)
    return zeros(photo);
  const Working k = working_size(photo.width, photo.height);
  std::vector<float> binary(std::size_t{mask_width} * mask_height);
  // Any non-zero byte counts as fully selected, so soft values in the incoming mask are lost here;
  // refine_field keeps them.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = mask[i] != 0 ? 1.0f : 0.0f;
  const std::vector<float> p = resample(binary, mask_width, mask_height, k.width, k.height);
  std::vector<float> q;
  if (colour_guide) {
    const std::vector<float> rgb = colour_at(photo, k.width, k.height);
    std::vector<float> r(p.size()), g(p.size()), b(p.size());
    // colour_at interleaves its channels, while guided_colour wants one plane for each.
    for (std::size_t i = 0; i < p.size(); ++i) {
      r[i] = rgb[i * 3];
      g[i] = rgb[i * 3 + 1];
      b[i] = rgb[i * 3 + 2];
    }
    q = guided_colour(r, g, b, p, k.width, k.height, k.colour_radius);
  } else {
    q = guided(luminance_at(photo, k.width, k.height), p, k.width, k.height, k.grey_radius);
  }
  q = box_blur(q, k.width, k.height, k.smoothing);
  Mask small(k.width, k.height);
  // Truncated, not rounded: a value just short of full stays short of 255.
  for (std::size_t i = 0; i < q.size(); ++i) small.data[i] = static_cast<std::uint8_t>(255.0f * unit(q[i]));
  return upscale(small, photo.width, photo.height);
}

// Takes continuous values and does not threshold them first. Values outside 0..1 pass through the
// resample and the filter unchanged in range and are clipped at the end. Unlike refine_by it has
// no colour guide and no final smoothing.
Mask refine_field(std::span<const float> field, std::uint32_t width, std::uint32_t height, const RgbImage& photo) {
  if (width == 0 || height == 0 || photo.empty() || field.size() < std::size_t{width} * height) return zeros(photo);
  const Working k = working_size(photo.width, photo.height);
  const std::vector<float> d = resample(field, width, height, k.width, k.height);
  const std::vector<float> q = guided(luminance_at(photo, k.width, k.height), d, k.width, k.height, k.grey_radius);
  Mask small(k.width, k.height);
  for (std::size_t i = 0; i < q.size(); ++i) small.data[i] = num::to_u8(255.0f * unit(q[i]));
  return upscale(small, photo.width, photo.height);
}

}  // namespace lx_image::mask
