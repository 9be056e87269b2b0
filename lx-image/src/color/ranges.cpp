// Colour ranges: records, judging blur and the per-pixel application.
#include "lx_image/color/ranges.hpp"

#include <algorithm>
#include <cmath>

#include "lx_core/model/dials.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::color {
namespace {

using num::clamp;
using num::smoothstep01;

// A band's signed dials, held to the ranges their rows give.
constexpr auto kSaturation = lx_core::model::slider_of<lx_core::model::ColorRange>(&lx_core::model::ColorRange::saturation);
constexpr auto kBrightness = lx_core::model::slider_of<lx_core::model::ColorRange>(&lx_core::model::ColorRange::brightness);

// x mod m moved into [0, m).
float wrap(float x, float m) noexcept {
  float r = std::fmod(x, m);
  if (r < 0.0f) r += m;
  if (r >= m) r -= m;  // -tiny + m rounds to m
  return r;
}

// Hue in degrees of an encoded pixel with largest channel mx and chroma c.
float hue_of(float r, float g, float b, float mx, float c) noexcept {
  if (c <= 1e-6f) return 0.0f;
  if (mx == r) {
    float q = (g - b) / c;  // within [-1, 1], where fmod(q, 6) is q itself
    if (q < 0.0f) q += 6.0f;
    return q * 60.0f;
  }
  if (mx == g) return ((b - r) / c + 2.0f) * 60.0f;
  return ((r - g) / c + 4.0f) * 60.0f;
}

// The HSV sector construction: chroma c, hue h in [0, 360), no offset.
void hsv_sector(float h, float c, float& r, float& g, float& b) noexcept {
  const float hp = h / 60.0f;
  int sector = static_cast<int>(std::floor(hp));
  sector = std::clamp(sector, 0, 5);
  // hp - 2 floor(hp / 2) is exact here (Sterbenz), so it equals fmod(hp, 2).
  const float within = hp - static_cast<float>(sector & ~1);
  const float x = c * (1.0f - std::fabs(within - 1.0f));
  switch (sector) {
    case 0: r = c, g = x, b = 0; break;
    case 1: r = x, g = c, b = 0; break;
    case 2: r = 0, g = c, b = x; break;
    case 3: r = 0, g = x, b = c; break;
    case 4: r = x, g = 0, b = c; break;
    default: r = c, g = 0, b = x; break;
  }
}

// One box pass of radius r along i over `lanes` independent lanes:
// out[i][l] = mean of in[k][l] for k in [i - r, i + r] clipped to [0, len).
// Element (i, l) lives at base[i * stride + l]. The lanes loop is innermost
// and contiguous, so it vectorises; sums run in double so long runs do not
// drift. `in` and `out` must not overlap.
void slide_box(const float* __restrict in, std::size_t in_stride, float* __restrict out, std::size_t out_stride,
               std::size_t len, std::size_t lanes, std::uint32_t r, std::vector<double>& sum) {
  sum.assign(lanes, 0.0);
  double* __restrict s = sum.data();
  const std::size_t first_hi = std::min<std::size_t>(r, len - 1);
  for (std::size_t k = 0; k <= first_hi; ++k)
    for (std::size_t l = 0; l < lanes; ++l) s[l] += in[k * in_stride + l];
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t lo = i >= r ? i - r : 0;
    const std::size_t hi = std::min<std::size_t>(i + r, len - 1);
    // A multiplication by the reciprocal in double rounds to the same float
    // as the division but for the rarest ties.
    const double inv_count = 1.0 / static_cast<double>(hi - lo + 1);
    float* o = out + i * out_stride;
    for (std::size_t l = 0; l < lanes; ++l) o[l] = static_cast<float>(s[l] * inv_count);
    if (i + r + 1 < len) {
      const float* add = in + (i + r + 1) * in_stride;
      for (std::size_t l = 0; l < lanes; ++l) s[l] += add[l];
    }
    if (i >= r) {
      const float* drop = in + (i - r) * in_stride;
      for (std::size_t l = 0; l < lanes; ++l) s[l] -= drop[l];
    }
  }
}

}  // namespace

std::optional<RangeOps> RangeOps::from_dials(const RangeDials& d) {
  if (!d.enabled || !(d.opacity > 0.0f)) return std::nullopt;
  const bool quiet = std::fabs(d.saturation) < 0.01f && std::fabs(d.brightness) < 0.01f;
  if (quiet && (d.neutrals || !(std::fabs(d.hue_shift) >= 0.01f))) return std::nullopt;
  const float f = clamp(d.falloff, 0.0f, 100.0f) / 100.0f;
  const float span = clamp(d.range, 5.0f, 180.0f);
  const float t = clamp(d.tone_range, 0.0f, 100.0f) / 100.0f * 0.62f + 0.03f;
  RangeOps o;
  o.hue = wrap(d.hue, 360.0f);
  o.inner = span * 0.5f * (1.0f - f);
  o.outer = span;
  o.hue_shift = clamp(d.hue_shift, -180.0f, 180.0f);
  o.sat = clamp(d.saturation, kSaturation.min, kSaturation.max) / kSaturation.max;
  o.lift = 0.12f * clamp(d.brightness, 0.0f, 100.0f) / 100.0f;
  o.ev = clamp(d.brightness, kBrightness.min, kBrightness.max) / kBrightness.max;
  o.tone = clamp(d.tone, 0.0f, 100.0f) / 100.0f;
  o.tone_inner = 0.5f * t * (1.0f - f);
  o.tone_outer = t;
  o.weight = std::min(d.opacity, 100.0f) / 100.0f;
  o.neutral = d.neutrals ? 1 : 0;
  return o;
}

float RangeOps::weight_of(float h, float s, float v) const noexcept {
  const float q = smoothstep01((s - 0.06f) / 0.16f);
  auto falloff = [](float d, float in, float out) {
    if (in < out) return smoothstep01((d - in) / (out - in));
    return d >= out ? 1.0f : 0.0f;
  };
  if (neutral == 0) {
    // Both hues lie in [0, 360), so the distance is below 360 and needs no fmod.
    float d = std::fabs(h - hue);
    if (d >= 360.0f) d = std::fmod(d, 360.0f);  // hues from outside the wheel
    if (d > 180.0f) d = 360.0f - d;
    const float a = falloff(d, inner, outer);
    return (1.0f - a) * weight * q;
  }
  const float d = std::fabs(v - tone);
  const float a = falloff(d, tone_inner, tone_outer);
  return (1.0f - q) * weight * (1.0f - a);
}

std::vector<float> classified(std::span<const float> samples, std::uint32_t w, std::uint32_t h) {
  std::vector<float> out(samples.begin(), samples.end());
  if (w <= 2 || h <= 2 || samples.size() != std::size_t{w} * h * 3) return out;
  const auto r = static_cast<std::uint32_t>(
      std::max(1.0f, num::round_half_away(static_cast<float>(std::max(w, h)) * 0.0025f)));
  // Box blurs commute, so both row passes run while a group of rows is in
  // cache and both column passes while a block of 64 columns is.
  constexpr std::uint32_t kRowGroup = 8;
  const std::size_t stride = std::size_t{w} * 3;
  parallel::for_rows(h, stride * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> a(stride * kRowGroup), b(stride * kRowGroup);
    std::vector<double> sum;
    for (std::uint32_t g0 = y0; g0 < y1; g0 += kRowGroup) {
      const std::size_t rows = std::min<std::uint32_t>(kRowGroup, y1 - g0);
      const std::size_t lanes = rows * 3;
      // Transpose the rows into a[x][row][c] so the lanes are contiguous.
      for (std::size_t k = 0; k < rows; ++k) {
        const float* src = out.data() + (g0 + k) * stride;
        for (std::size_t x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) a[x * lanes + k * 3 + c] = src[x * 3 + c];
      }
      slide_box(a.data(), lanes, b.data(), lanes, w, lanes, r, sum);
      slide_box(b.data(), lanes, a.data(), lanes, w, lanes, r, sum);
      for (std::size_t k = 0; k < rows; ++k) {
        float* dst = out.data() + (g0 + k) * stride;
        for (std::size_t x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) dst[x * 3 + c] = a[x * lanes + k * 3 + c];
      }
    }
  });
  const std::uint32_t blocks = (w + 63) / 64;
  parallel::for_rows(blocks, std::size_t{h} * 64 * 3 * 4, [&](std::uint32_t b0, std::uint32_t b1) {
    std::vector<float> tmp, second;
    std::vector<double> sum;
    for (std::uint32_t blk = b0; blk < b1; ++blk) {
      const std::size_t x0 = std::size_t{blk} * 64;
      const std::size_t lanes = std::min<std::size_t>(64, w - x0) * 3;
      tmp.resize(lanes * h);
      float* col = out.data() + x0 * 3;
      // Pass one reads the frame into tmp, pass two writes back.
      slide_box(col, stride, tmp.data(), lanes, h, lanes, r, sum);
      second.resize(lanes * h);
      slide_box(tmp.data(), lanes, second.data(), lanes, h, lanes, r, sum);
      for (std::size_t y = 0; y < h; ++y) std::copy_n(second.data() + y * lanes, lanes, col + y * stride);
    }
  });
  return out;
}

void apply_ranges_judged(float* px, const float* judged, std::span<const RangeOps> ranges) noexcept {
  float j[3];
  for (int c = 0; c < 3; ++c) j[c] = std::sqrt(std::max(judged[c], 0.0f));
  const float f = std::max({j[0], j[1], j[2]});
  const float cj = f - std::min({j[0], j[1], j[2]});
  const float hj = hue_of(j[0], j[1], j[2], f, cj);
  const float sj = cj / std::max(f, 0.2f);

  float sum_lift = 0, sum_ev = 0, sum_shift = 0, satmul = 1, sum_x = 0, sum_y = 0, sum_tint = 0, sum_n = 0;
  for (const RangeOps& r : ranges) {
    const float w = r.weight_of(hj, sj, f);
    if (!(w > 0.0f)) continue;
    sum_lift += w * r.lift;
    sum_ev += w * r.ev;
    if (r.neutral == 0) {
      sum_shift += w * r.hue_shift;
      satmul *= 1.0f + w * r.sat;
    } else {
      const float rad = r.hue * 0.017453292f;
      sum_x += w * std::sin(rad);
      sum_y += w * std::cos(rad);
      sum_tint += w * r.sat;
      sum_n += w;
    }
  }
  if (sum_shift == 0.0f && satmul == 1.0f && sum_ev == 0.0f && sum_lift == 0.0f && !(sum_n > 0.0f)) return;

  // Only touched pixels pay for their own HSV.
  float p[3];
  for (int c = 0; c < 3; ++c) p[c] = std::sqrt(std::max(px[c], 0.0f));
  const float a = std::max({p[0], p[1], p[2]});
  const float chroma = a - std::min({p[0], p[1], p[2]});
  const float hue = hue_of(p[0], p[1], p[2], a, chroma);
  const float sigma = a > 1e-6f ? chroma / a : 0.0f;

  const float h2 = wrap(hue + sum_shift, 360.0f);
  const float s2 = clamp(sigma * satmul, 0.0f, 1.0f);
  const float c2 = s2 * a;
  float e[3];
  hsv_sector(h2, c2, e[0], e[1], e[2]);
  for (float& v : e) v += a - c2;

  if (sum_n > 0.0f) {
    const float t = wrap(std::atan2(sum_x, sum_y) * 57.29578f, 360.0f);
    float tc[3];
    hsv_sector(t, 1.0f, tc[0], tc[1], tc[2]);
    const float y = luma::rec709(tc[0], tc[1], tc[2]);
    const float k = sum_tint * 0.22f;
    for (int c = 0; c < 3; ++c) e[c] = clamp(e[c] + (tc[c] - y) * k, 0.0f, 1.0f);
  }
  const float m = std::exp2(sum_ev);
  for (int c = 0; c < 3; ++c) {
    const float v = clamp(e[c] + sum_lift, 0.0f, 1.0f);
    px[c] = v * v * m;
  }
}

}  // namespace lx_image::color
