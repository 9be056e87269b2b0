// Routing of the denoise step: the cache and the learned denoiser with its
// wavelet fallback. The wavelet pass itself, the cached learned path and the
// detail restoration are pass-through until the detail-and-noise subsystem
// fills them in: the develop chain already calls them in place.
#include "lx_image/denoise.hpp"

#include "lx_core/log.hpp"

namespace lx_image::denoise {

void apply(RgbImage& /*frame*/, float /*strength*/) {}

void apply_cached(RgbImage& frame, const CacheKey& cache, float strength) {
  if (!(strength > 0.0f)) return;
  if (cache.cache) {
    std::optional<RgbImage> hit;
    {
      std::lock_guard lock(cache.cache->mutex);
      hit = cache.cache->cache.get(cache.key);
    }
    if (hit && hit->width == frame.width && hit->height == frame.height) {
      frame = std::move(*hit);
      return;
    }
  }
  apply(frame, strength);
  if (cache.cache) {
    std::lock_guard lock(cache.cache->mutex);
    cache.cache->cache.put(cache.key, frame);
  }
}

void apply_external(RgbImage& frame, External& denoiser, float strength) {
  if (!(strength > 0.0f)) return;
  if (auto done = denoiser.denoise(frame, strength); !done) {
    lx_core::log::warn("lx_image::denoise", "AI denoise failed ({}); using the wavelet pass instead", done.error());
    apply(frame, strength);
  }
}

void apply_cached_with(RgbImage& /*frame*/, const CacheKey& /*cache*/, External& /*denoiser*/,
                       float /*model_strength*/, float /*wavelet_strength*/) {}

void preserve_detail(const RgbImage& /*before*/, RgbImage& /*denoised*/, float /*detail*/) {}

}  // namespace lx_image::denoise
