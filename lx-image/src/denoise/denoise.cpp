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
#include <bit>
#include <cmath>
#include <span>

#include "lx_core/log.hpp"
#include "lx_image/dither.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "kernels.hpp"
#include "planes.hpp"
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
      // Absolute values as the bits of non-negative floats: they order like
      // the values and select as integers. NaN is never collected.
      std::vector<std::uint32_t> v;
      v.reserve(576);
      for (std::uint32_t ty = t0; ty < t1; ++ty)
        for (std::uint32_t tx = 0; tx < tiles_x; ++tx) {
          v.clear();
          for (std::uint32_t y = ty * kTile; y < ty * kTile + kTile; y += 2)
            for (std::uint32_t x = tx * kTile; x < tx * kTile + kTile; x += 2) {
              const float a = std::fabs(at(x, y));
              if (a > 0.000001f) v.push_back(std::bit_cast<std::uint32_t>(a));
            }
          float m = std::numeric_limits<float>::quiet_NaN();
          if (v.size() >= 144) {
            const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
            std::nth_element(v.begin(), mid, v.end());
            m = std::bit_cast<float>(*mid);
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

// One plane through `levels` levels of the transform, in place. The
// detail of a level is current minus smooth, recomputed where it is read;
// level 0 writes the running sum, later levels add to it.
void shrink(float* plane, std::uint32_t w, std::uint32_t h, unsigned levels, float strength) {
  if (!(strength > 0.0f) || levels == 0) return;
  const std::size_t n = plane_size(w, h);
  scratch::Floats a = scratch::floats(n), tmp = scratch::floats(n), sum = scratch::floats(n);
  float* cur = plane;
  float* smooth = a.data();
  float* acc = sum.data();
  for (unsigned l = 0; l < levels; ++l) {
    planes::atrous(cur, tmp.data(), smooth, w, h, 1u << l);
    const float sigma = detail_sigma_of(w, h, [&](std::uint32_t x, std::uint32_t y) {
      const std::size_t i = std::size_t{y} * w + x;
      return cur[i] - smooth[i];
    });
    const float t = kLevelGain[l] * strength * sigma;
    const bool first = l == 0;
    if (t > 0.0f) {
      const float t2 = t * t;
      parallel::for_rows(h, std::size_t{w} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
        std::vector<float> d(w);
        planes::mean_square_rows(cur, smooth, w, h, y0, y1, [&](std::uint32_t y, const float* m) {
          const std::size_t o = std::size_t{y} * w;
          kernels::diff(cur + o, smooth + o, d.data(), w);
          if (first) kernels::garrote_store(d.data(), m, t2, acc + o, w);
          else kernels::garrote_add(d.data(), m, t2, acc + o, w);
        });
      });
    } else {
      planes::for_values(w, h, 2, [&](std::size_t i0, std::size_t i1) {
        if (first) kernels::diff(cur + i0, smooth + i0, acc + i0, i1 - i0);
        else kernels::add_diff(cur + i0, smooth + i0, acc + i0, i1 - i0);
      });
    }
    // The smooth plane is the next level's input; the old input (the plane
    // itself at level 0) takes the next smoothing.
    std::swap(cur, smooth);
  }
  planes::for_values(w, h, 2, [&](std::size_t i0, std::size_t i1) { kernels::add(acc + i0, cur + i0, plane + i0, i1 - i0); });
}

void luma_into(const RgbImage& f, float* out) {
  parallel::for_rows(f.height, std::size_t{f.width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) kernels::luma_row(f.row(y), out + std::size_t{y} * f.width, f.width);
  });
}

bool same_size(const RgbImage& a, const RgbImage& b) { return a.width == b.width && a.height == b.height; }

}  // namespace

// ---------------------------------------------------------------- building blocks

std::vector<float> atrous_blur(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                               std::uint32_t spacing) {
  if (width == 0 || height == 0 || plane.size() != plane_size(width, height)) return plane;
  std::vector<float> out(plane.size());
  scratch::Floats tmp = scratch::floats(plane.size());
  planes::atrous(plane.data(), tmp.data(), out.data(), width, height, spacing);
  return out;
}

std::vector<float> local_mean_square(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height) {
  std::vector<float> out(plane.size());
  if (width == 0 || height == 0 || plane.size() != plane_size(width, height)) return out;
  planes::mean_square(plane.data(), nullptr, out.data(), width, height);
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

std::vector<float> luma(const RgbImage& frame) {
  std::vector<float> l(frame.pixel_count());
  luma_into(frame, l.data());
  return l;
}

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
        for (std::uint32_t c = 0; c < 3; ++c) dither[3 * x + c] = lx_image::dither::at(x, r, c);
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
  const std::size_t n = before.pixel_count();
  scratch::Floats l = scratch::floats(n), b1 = scratch::floats(n), b2 = scratch::floats(n), tmp = scratch::floats(n);
  luma_into(before, l.data());
  planes::atrous(l.data(), tmp.data(), b1.data(), w, h, 1);
  planes::atrous(b1.data(), tmp.data(), b2.data(), w, h, 2);
  const float s1 = mad_sigma_of(n, [&](std::size_t i) { return l.data()[i] - b1.data()[i]; });
  const float s2 = mad_sigma_of(n, [&](std::size_t i) { return b1.data()[i] - b2.data()[i]; });
  if (!(s1 > 0.0f) || !(s2 > 0.0f)) return;
  // The first band's energy as a plane (into tmp), then per row the second
  // band's, the weight and the luma difference put back.
  float* e1 = tmp.data();
  planes::mean_square(l.data(), b1.data(), e1, w, h);
  parallel::for_rows(h, std::size_t{w} * 8, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> a(w), wt(w), dither(std::size_t{w} * 3);
    planes::mean_square_rows(b1.data(), b2.data(), w, h, y0, y1, [&](std::uint32_t y, const float* e2) {
      const std::size_t o = std::size_t{y} * w;
      kernels::band_weight(e1 + o, e2, s1, s2, wt.data(), w);
      kernels::luma_row(after.row(y), a.data(), w);
      for (std::uint32_t x = 0; x < w; ++x)
        for (std::uint32_t c = 0; c < 3; ++c) dither[3 * x + c] = lx_image::dither::at(x, y, c);
      kernels::put_back(l.data() + o, a.data(), wt.data(), k, dither.data(), after.row(y), w);
    });
  });
}

}  // namespace lx_image::denoise
