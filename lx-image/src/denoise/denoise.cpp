// The wavelet pass, the learned pass with its fall-back, the detail given
// back afterwards, and the cached forms of both passes.
//
// Memory: a level of the transform needs the current plane, its smoothing,
// the row pass in between and the running sum; the detail (current minus
// smooth) is never stored but recomputed where it is read, which gives the
// same floats. Every loop runs per row on the data-parallel pool and writes
// only its own rows; the noise estimates gather per-tile results in tile
// order on the calling thread, so no result depends on the thread count.
#include "lx_image/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "lx_core/log.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "kernels.hpp"
#include "scratch.hpp"

namespace lx_image::denoise {
namespace {

constexpr std::string_view kTarget = "lx_image::denoise";

// Level gains of the classical pass: finer levels carry more noise.
constexpr float kLevelGain[4] = {1.0f, 0.62f, 0.38f, 0.22f};
// MAD to standard deviation of a normal distribution.
constexpr float kMad = 0.6745f;

std::size_t plane_size(std::uint32_t w, std::uint32_t h) { return std::size_t{w} * h; }

// Median |v| over a strided sample of n values (`at` reads value i) over
// 0.6745; 0 when n is 0. The stride is floor(n / 60000) with its low bit set.
template <class At>
float mad_sigma_of(std::size_t n, At at) {
  if (n == 0) return 0.0f;
  const std::size_t k = (n / 60000) | 1;
  std::vector<float> v;
  v.reserve(n / k + 1);
  for (std::size_t i = 0; i < n; i += k) v.push_back(std::fabs(at(i)));
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end(), [](float a, float b) { return std::isless(a, b); });
  return *mid / kMad;
}

// The noise level of a detail plane read through at(x, y): tile medians when
// the plane is large enough, else the whole-plane estimate.
template <class At>
float detail_sigma_of(std::uint32_t w, std::uint32_t h, At at) {
  constexpr std::uint32_t kTile = 48;
  if (w >= 96 && h >= 96) {
    const std::uint32_t tiles_x = (w - kTile + kTile - 1) / kTile;  // corners < w - 48
    const std::uint32_t tiles_y = (h - kTile + kTile - 1) / kTile;
    // One slot per tile, NaN when the tile has too few values to count.
    std::vector<float> medians(std::size_t{tiles_x} * tiles_y);
    parallel::for_rows(tiles_y, std::size_t{tiles_x} * 576, [&](std::uint32_t t0, std::uint32_t t1) {
      std::vector<float> v;
      v.reserve(576);
      for (std::uint32_t ty = t0; ty < t1; ++ty)
        for (std::uint32_t tx = 0; tx < tiles_x; ++tx) {
          v.clear();
          for (std::uint32_t y = ty * kTile; y < ty * kTile + kTile; y += 2)
            for (std::uint32_t x = tx * kTile; x < tx * kTile + kTile; x += 2) {
              const float a = std::fabs(at(x, y));
              if (a > 0.000001f) v.push_back(a);
            }
          float m = std::numeric_limits<float>::quiet_NaN();
          if (v.size() >= 144) {
            const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
            std::nth_element(v.begin(), mid, v.end(), [](float a, float b) { return std::isless(a, b); });
            m = *mid;
          }
          medians[std::size_t{ty} * tiles_x + tx] = m;
        }
    });
    std::erase_if(medians, [](float m) { return std::isnan(m); });
    if (medians.size() >= 8) {
      const std::size_t i = std::min(medians.size() - 1, medians.size() / 10);
      std::nth_element(medians.begin(), medians.begin() + static_cast<std::ptrdiff_t>(i), medians.end(),
                       [](float a, float b) { return std::isless(a, b); });
      return medians[i] / kMad;
    }
  }
  return mad_sigma_of(plane_size(w, h), [&](std::size_t i) {
    return at(static_cast<std::uint32_t>(i % w), static_cast<std::uint32_t>(i / w));
  });
}

// Mirror without repeating the edge (-p below 0, 2 (n - 1) - p beyond the
// end), then clamp into [0, n - 1]: with taps longer than the side a tap
// mirrored once may still lie outside, and takes the nearest edge.
std::int64_t mirror(std::int64_t p, std::int64_t n) {
  if (p < 0) p = -p;
  else if (p >= n) p = 2 * (n - 1) - p;
  return std::clamp<std::int64_t>(p, 0, n - 1);
}

// The row pass of the smoothing step for rows [y0, y1).
void atrous_rows(const float* in, float* out, std::uint32_t w, std::uint32_t y0, std::uint32_t y1, std::uint32_t s) {
  const std::int64_t n = w, s1 = s, s2 = 2 * std::int64_t{s};
  // Columns whose five taps lie inside the row run through the kernel.
  const std::int64_t lo = std::min<std::int64_t>(s2, n), hi = std::max<std::int64_t>(lo, n - s2);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const float* r = in + std::size_t{y} * w;
    float* o = out + std::size_t{y} * w;
    const auto edge = [&](std::int64_t x) {
      o[x] = kernels::b3(r[mirror(x - s2, n)], r[mirror(x - s1, n)], r[x], r[mirror(x + s1, n)], r[mirror(x + s2, n)]);
    };
    for (std::int64_t x = 0; x < lo; ++x) edge(x);
    if (hi > lo)
      kernels::taps5(r + lo - s2, r + lo - s1, r + lo, r + lo + s1, r + lo + s2, o + lo,
                     static_cast<std::size_t>(hi - lo));
    for (std::int64_t x = hi; x < n; ++x) edge(x);
  }
}

// The column pass for output rows [y0, y1).
void atrous_cols(const float* in, float* out, std::uint32_t w, std::uint32_t h, std::uint32_t y0, std::uint32_t y1,
                 std::uint32_t s) {
  const std::int64_t n = h, s1 = s, s2 = 2 * std::int64_t{s};
  const auto row = [&](std::int64_t y) { return in + static_cast<std::size_t>(mirror(y, n)) * w; };
  for (std::uint32_t y = y0; y < y1; ++y)
    kernels::taps5(row(y - s2), row(y - s1), row(y), row(y + s1), row(y + s2), out + std::size_t{y} * w, w);
}

// smooth = the smoothing step of `in` at `spacing`, through `tmp`.
void atrous_into(const float* in, float* tmp, float* smooth, std::uint32_t w, std::uint32_t h, std::uint32_t s) {
  parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) { atrous_rows(in, tmp, w, y0, y1, s); });
  parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) { atrous_cols(tmp, smooth, w, h, y0, y1, s); });
}

// Horizontal sums of squares of (a - b) over each pixel's in-bounds
// neighbours of one row (b may be null: the values of a).
void row_square_sums(const float* a, const float* b, float* out, std::uint32_t w, float* sq) {
  if (b) kernels::diff_square(a, b, sq, w);
  else kernels::square(a, sq, w);
  if (w == 1) {
    out[0] = sq[0];
    return;
  }
  out[0] = sq[0] + sq[1];
  if (w > 2) kernels::sum3(sq, out + 1, w - 2);
  out[w - 1] = sq[w - 2] + sq[w - 1];
}

// For rows [y0, y1): calls fn(y, m) with m the 3 x 3 mean square of the
// plane (a - b) (or a) at row y, counting only in-bounds neighbours.
template <class Fn>
void mean_square_rows(const float* a, const float* b, std::uint32_t w, std::uint32_t h, std::uint32_t y0,
                      std::uint32_t y1, Fn&& fn) {
  std::vector<float> ring(std::size_t{w} * 3), sq(w), m(w), inv_count(w);
  const auto row_sums = [&](std::uint32_t y) {
    float* out = ring.data() + std::size_t{y % 3} * w;
    row_square_sums(a + std::size_t{y} * w, b ? b + std::size_t{y} * w : nullptr, out, w, sq.data());
  };
  const auto slot = [&](std::uint32_t y) { return ring.data() + std::size_t{y % 3} * w; };
  for (std::uint32_t x = 0; x < w; ++x) inv_count[x] = (x == 0 || x + 1 == w) ? (w == 1 ? 1.0f : 2.0f) : 3.0f;
  if (y0 > 0) row_sums(y0 - 1);
  row_sums(y0);
  for (std::uint32_t y = y0; y < y1; ++y) {
    if (y + 1 < h) row_sums(y + 1);
    const float rows = static_cast<float>((y > 0 ? 1 : 0) + 1 + (y + 1 < h ? 1 : 0));
    kernels::mean_of_rows(y > 0 ? slot(y - 1) : nullptr, slot(y), y + 1 < h ? slot(y + 1) : nullptr, inv_count.data(),
                          rows, m.data(), w);
    fn(y, m.data());
  }
}

// One plane through `levels` levels of the transform, in place.
void shrink(float* plane, std::uint32_t w, std::uint32_t h, unsigned levels, float strength) {
  if (!(strength > 0.0f)) return;
  const std::size_t n = plane_size(w, h);
  scratch::Floats a = scratch::floats(n), tmp = scratch::floats(n), sum = scratch::floats(n);
  std::fill(sum.data(), sum.data() + n, 0.0f);
  float* cur = plane;
  float* smooth = a.data();
  for (unsigned l = 0; l < levels; ++l) {
    atrous_into(cur, tmp.data(), smooth, w, h, 1u << l);
    const float sigma = detail_sigma_of(w, h, [&](std::uint32_t x, std::uint32_t y) {
      const std::size_t i = std::size_t{y} * w + x;
      return cur[i] - smooth[i];
    });
    const float t = kLevelGain[l] * strength * sigma;
    float* acc = sum.data();
    if (t > 0.0f) {
      const float t2 = t * t;
      parallel::for_rows(h, std::size_t{w} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
        std::vector<float> d(w);
        mean_square_rows(cur, smooth, w, h, y0, y1, [&](std::uint32_t y, const float* m) {
          const std::size_t o = std::size_t{y} * w;
          kernels::diff(cur + o, smooth + o, d.data(), w);
          kernels::garrote_add(d.data(), m, t2, acc + o, w);
        });
      });
    } else {
      parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
        for (std::uint32_t y = y0; y < y1; ++y) {
          const std::size_t o = std::size_t{y} * w;
          kernels::add_diff(cur + o, smooth + o, acc + o, w);
        }
      });
    }
    // The smooth plane is the next level's input; the old input (the plane
    // itself at level 0) takes the next smoothing.
    std::swap(cur, smooth);
  }
  parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::size_t o = std::size_t{y} * w;
      kernels::add(sum.data() + o, cur + o, plane + o, w);
    }
  });
}

std::vector<float> luma_of(const RgbImage& f) {
  std::vector<float> l(f.pixel_count());
  parallel::for_rows(f.height, std::size_t{f.width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) kernels::luma_row(f.row(y), l.data() + std::size_t{y} * f.width, f.width);
  });
  return l;
}

bool same_size(const RgbImage& a, const RgbImage& b) { return a.width == b.width && a.height == b.height; }

}  // namespace

// ---------------------------------------------------------------- building blocks

std::vector<float> atrous_blur(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                               std::uint32_t spacing) {
  std::vector<float> out(plane.size());
  if (width == 0 || height == 0 || plane.size() != plane_size(width, height)) return plane;
  std::vector<float> tmp(plane.size());
  atrous_into(plane.data(), tmp.data(), out.data(), width, height, spacing);
  return out;
}

std::vector<float> local_mean_square(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height) {
  std::vector<float> out(plane.size());
  if (width == 0 || height == 0 || plane.size() != plane_size(width, height)) return out;
  parallel::for_rows(height, std::size_t{width} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    mean_square_rows(plane.data(), nullptr, width, height, y0, y1, [&](std::uint32_t y, const float* m) {
      std::copy(m, m + width, out.data() + std::size_t{y} * width);
    });
  });
  return out;
}

void garrote(std::vector<float>& detail, const std::vector<float>& mean_square, float threshold) {
  if (!(threshold > 0.0f) || mean_square.size() != detail.size()) return;
  const float t2 = threshold * threshold;
  const std::uint32_t rows = static_cast<std::uint32_t>((detail.size() + 4095) / 4096);
  parallel::for_rows(rows, 4096, [&](std::uint32_t r0, std::uint32_t r1) {
    const std::size_t b = std::size_t{r0} * 4096, e = std::min(detail.size(), std::size_t{r1} * 4096);
    kernels::garrote_in_place(detail.data() + b, mean_square.data() + b, t2, e - b);
  });
}

float mad_sigma(const std::vector<float>& values) {
  return mad_sigma_of(values.size(), [&](std::size_t i) { return values[i]; });
}

float detail_sigma(const std::vector<float>& detail, std::uint32_t width, std::uint32_t height) {
  if (detail.size() != plane_size(width, height)) return 0.0f;
  return detail_sigma_of(width, height,
                         [&](std::uint32_t x, std::uint32_t y) { return detail[std::size_t{y} * width + x]; });
}

void shrink_channel(std::vector<float>& plane, std::uint32_t width, std::uint32_t height, unsigned levels,
                    float strength) {
  if (width == 0 || height == 0 || plane.size() != plane_size(width, height)) return;
  shrink(plane.data(), width, height, std::min(levels, 4u), strength);
}

std::vector<float> luma(const RgbImage& frame) { return luma_of(frame); }

unsigned wavelet_levels(std::uint32_t width, std::uint32_t height) noexcept {
  return std::max(width, height) <= 3000 ? 3 : 4;
}

// ---------------------------------------------------------------- the passes

void apply(RgbImage& frame, float strength) {
  const std::uint32_t w = frame.width, h = frame.height;
  if (w < 16 || h < 16 || !(strength > 0.0f)) return;
  const unsigned levels = wavelet_levels(w, h);
  const std::size_t n = frame.pixel_count();
  scratch::Floats y = scratch::floats(n), co = scratch::floats(n), cg = scratch::floats(n);
  parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t r = y0; r < y1; ++r) {
      const std::size_t o = std::size_t{r} * w;
      kernels::to_ycocg(frame.row(r), y.data() + o, co.data() + o, cg.data() + o, w);
    }
  });
  const float s = std::min(strength / 100.0f, 1.0f) * 3.0f;
  shrink(y.data(), w, h, levels, s);
  shrink(co.data(), w, h, levels, s * 2.6f);
  shrink(cg.data(), w, h, levels, s * 2.6f);
  parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> dither(std::size_t{w} * 3);
    for (std::uint32_t r = y0; r < y1; ++r) {
      for (std::uint32_t x = 0; x < w; ++x)
        for (std::uint32_t c = 0; c < 3; ++c) dither[3 * x + c] = dither_noise(x, r, c);
      const std::size_t o = std::size_t{r} * w;
      kernels::from_ycocg(y.data() + o, co.data() + o, cg.data() + o, dither.data(), frame.row(r), w);
    }
  });
}

void apply_cached(RgbImage& frame, const CacheKey& cache, float strength) {
  if (!(strength > 0.0f)) return;
  if (!cache.cache) {
    apply(frame, strength);
    return;
  }
  std::optional<RgbImage> hit;
  {
    std::lock_guard lock(cache.cache->mutex);
    hit = cache.cache->cache.get(cache.key);
  }
  if (hit && same_size(*hit, frame)) {
    frame = std::move(*hit);
    return;
  }
  apply(frame, strength);
  std::lock_guard lock(cache.cache->mutex);
  cache.cache->cache.put(cache.key, frame);
}

void apply_external(RgbImage& frame, External& denoiser, float strength) {
  if (!(strength > 0.0f)) return;
  if (auto done = denoiser.denoise(frame, strength); !done) {
    lx_core::log::warn(kTarget, "AI denoise failed ({}); using the wavelet pass instead", done.error());
    apply(frame, strength);
  }
}

void apply_cached_with(RgbImage& frame, const CacheKey& cache, External& denoiser, float strength) {
  if (!(strength > 0.0f)) return;
  const bool takes = denoiser.strength_reaches_the_model();
  std::optional<RgbImage> before;
  if (!takes) before = frame;
  std::optional<RgbImage> hit;
  if (cache.cache) {
    std::lock_guard lock(cache.cache->mutex);
    hit = cache.cache->cache.get(cache.key);
  }
  if (hit && same_size(*hit, frame)) {
    frame = std::move(*hit);
  } else {
    apply_external(frame, denoiser, takes ? strength : 100.0f);
    if (cache.cache) {
      std::lock_guard lock(cache.cache->mutex);
      cache.cache->cache.put(cache.key, frame);
    }
  }
  if (takes) return;
  const float t = std::min(strength / 100.0f, 1.0f);
  if (!(t < 1.0f)) return;
  const std::uint32_t w = frame.width;
  parallel::for_rows(frame.height, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) kernels::blend_towards(before->row(y), frame.row(y), t, std::size_t{w} * 3);
  });
}

void preserve_detail(const RgbImage& before, RgbImage& after, float detail) {
  const std::uint32_t w = before.width, h = before.height;
  if (!same_size(before, after) || w < 16 || h < 16) return;
  const float k = detail < 0.0f ? 0.0f : std::min(detail, 100.0f) / 100.0f + 0.5f;
  const std::vector<float> l = luma_of(before);
  const std::vector<float> b1 = atrous_blur(l, w, h, 1);
  const std::vector<float> b2 = atrous_blur(b1, w, h, 2);
  const std::size_t n = l.size();
  const float s1 = mad_sigma_of(n, [&](std::size_t i) { return l[i] - b1[i]; });
  const float s2 = mad_sigma_of(n, [&](std::size_t i) { return b1[i] - b2[i]; });
  if (!(s1 > 0.0f) || !(s2 > 0.0f)) return;
  // Per row: the band energies, the weight, and the luma difference put back.
  std::vector<float> e1(n);
  parallel::for_rows(h, std::size_t{w} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    mean_square_rows(l.data(), b1.data(), w, h, y0, y1, [&](std::uint32_t y, const float* m) {
      std::copy(m, m + w, e1.data() + std::size_t{y} * w);
    });
  });
  parallel::for_rows(h, std::size_t{w} * 8, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> a(w), wt(w), dither(std::size_t{w} * 3);
    mean_square_rows(b1.data(), b2.data(), w, h, y0, y1, [&](std::uint32_t y, const float* e2) {
      const std::size_t o = std::size_t{y} * w;
      kernels::band_weight(e1.data() + o, e2, s1, s2, wt.data(), w);
      kernels::luma_row(after.row(y), a.data(), w);
      for (std::uint32_t x = 0; x < w; ++x)
        for (std::uint32_t c = 0; c < 3; ++c) dither[3 * x + c] = dither_noise(x, y, c);
      kernels::put_back(l.data() + o, a.data(), wt.data(), k, dither.data(), after.row(y), w);
    });
  });
}

}  // namespace lx_image::denoise
