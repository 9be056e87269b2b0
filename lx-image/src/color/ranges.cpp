// Colour ranges: records, judging blur and the per-pixel application.
#include "lx_image/color/ranges.hpp"

#include <algorithm>
#include <cmath>

#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::color {
namespace {

using num::clamp;
using num::smoothstep01;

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
  if (mx == r) return wrap((g - b) / c, 6.0f) * 60.0f;
  if (mx == g) return ((b - r) / c + 2.0f) * 60.0f;
  return ((r - g) / c + 4.0f) * 60.0f;
}

// The HSV sector construction: chroma c, hue h in [0, 360), no offset.
void hsv_sector(float h, float c, float& r, float& g, float& b) noexcept {
  const float hp = h / 60.0f;
  int sector = static_cast<int>(std::floor(hp));
  sector = std::clamp(sector, 0, 5);
  const float x = c * (1.0f - std::fabs(std::fmod(hp, 2.0f) - 1.0f));
  switch (sector) {
    case 0: r = c, g = x, b = 0; break;
    case 1: r = x, g = c, b = 0; break;
    case 2: r = 0, g = c, b = x; break;
    case 3: r = 0, g = x, b = c; break;
    case 4: r = x, g = 0, b = c; break;
    default: r = c, g = 0, b = x; break;
  }
}

// Blurs `n` runs of samples with a box of radius r, twice. Run k starts at
// base + k * run_step; its samples are `len` apart by `step` floats, three
// channels each. Sums run in double so long rows do not drift.
void box_twice(float* data, std::size_t len, std::size_t step, std::uint32_t r, std::vector<float>& scratch) {
  scratch.resize(len * 3);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < len; ++i)
      for (int c = 0; c < 3; ++c) scratch[i * 3 + c] = data[i * step + c];
    double sum[3] = {0, 0, 0};
    // Window [i - r, i + r] clipped to [0, len).
    const std::size_t first_hi = std::min<std::size_t>(r, len - 1);
    for (std::size_t k = 0; k <= first_hi; ++k)
      for (int c = 0; c < 3; ++c) sum[c] += scratch[k * 3 + c];
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t lo = i >= r ? i - r : 0;
      const std::size_t hi = std::min<std::size_t>(i + r, len - 1);
      const double count = static_cast<double>(hi - lo + 1);
      for (int c = 0; c < 3; ++c) data[i * step + c] = static_cast<float>(sum[c] / count);
      // Slide: add i + r + 1, drop i - r.
      if (i + r + 1 < len)
        for (int c = 0; c < 3; ++c) sum[c] += scratch[(i + r + 1) * 3 + c];
      if (i >= r)
        for (int c = 0; c < 3; ++c) sum[c] -= scratch[(i - r) * 3 + c];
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
  o.sat = clamp(d.saturation, -100.0f, 100.0f) / 100.0f;
  o.lift = 0.12f * clamp(d.brightness, 0.0f, 100.0f) / 100.0f;
  o.ev = clamp(d.brightness, -100.0f, 100.0f) / 100.0f;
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
    float d = std::fmod(std::fabs(h - hue), 360.0f);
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
  // Box blurs commute, so both row passes run while a row is in cache and
  // both column passes while a block of 64 columns is.
  parallel::for_rows(h, std::size_t{w} * 3 * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> scratch;
    for (std::uint32_t y = y0; y < y1; ++y) box_twice(out.data() + std::size_t{y} * w * 3, w, 3, r, scratch);
  });
  const std::uint32_t blocks = (w + 63) / 64;
  parallel::for_rows(blocks, std::size_t{h} * 64 * 3 * 4, [&](std::uint32_t b0, std::uint32_t b1) {
    std::vector<float> block;
    std::vector<float> scratch;
    for (std::uint32_t b = b0; b < b1; ++b) {
      const std::size_t x0 = std::size_t{b} * 64;
      const std::size_t cols = std::min<std::size_t>(64, w - x0);
      // Gather the block column-major so each column is contiguous.
      block.resize(cols * h * 3);
      for (std::size_t y = 0; y < h; ++y) {
        const float* src = out.data() + (y * w + x0) * 3;
        for (std::size_t x = 0; x < cols; ++x)
          for (int c = 0; c < 3; ++c) block[(x * h + y) * 3 + c] = src[x * 3 + c];
      }
      for (std::size_t x = 0; x < cols; ++x) box_twice(block.data() + x * h * 3, h, 3, r, scratch);
      for (std::size_t y = 0; y < h; ++y) {
        float* dst = out.data() + (y * w + x0) * 3;
        for (std::size_t x = 0; x < cols; ++x)
          for (int c = 0; c < 3; ++c) dst[x * 3 + c] = block[(x * h + y) * 3 + c];
      }
    }
  });
  return out;
}

void apply_ranges_judged(float* px, const float* judged, std::span<const RangeOps> ranges) noexcept {
  float p[3], j[3];
  for (int c = 0; c < 3; ++c) {
    p[c] = std::sqrt(std::max(px[c], 0.0f));
    j[c] = std::sqrt(std::max(judged[c], 0.0f));
  }
  const float a = std::max({p[0], p[1], p[2]});
  const float chroma = a - std::min({p[0], p[1], p[2]});
  const float hue = hue_of(p[0], p[1], p[2], a, chroma);
  const float sigma = a > 1e-6f ? chroma / a : 0.0f;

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
    const float y = 0.2126f * tc[0] + 0.7152f * tc[1] + 0.0722f * tc[2];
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
