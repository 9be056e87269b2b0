// Denoise of the developed frame: the wavelet pass, the learned denoiser
// behind an interface, and a cache of denoised frames shared by renders.
#pragma once

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lx_image/image.hpp"

namespace lx_image::denoise {

// Least-recently-used store of denoised frames by key. Not locked itself:
// callers hold the mutex of its SharedCache for one call.
class Cache {
 public:
  explicit Cache(std::size_t budget_bytes = std::size_t{1} << 30) : budget_(budget_bytes) {}
  // A copy of the frame under the key, now the most recently used; or nothing.
  std::optional<RgbImage> get(std::uint64_t key);
  // Stores a copy (frames over 12,000,000 pixels are not stored) and evicts
  // the oldest entries while the stored bytes exceed the budget.
  void put(std::uint64_t key, const RgbImage& frame);
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::list<std::pair<std::uint64_t, RgbImage>> order_;  // most recent first
  std::unordered_map<std::uint64_t, decltype(order_)::iterator> index_;
};

struct SharedCache {
  std::mutex mutex;
  Cache cache;
};

// Where a render's denoised frame is cached, and under which key.
struct CacheKey {
  std::shared_ptr<SharedCache> cache;
  std::uint64_t key = 0;
};

// The learned denoiser as the image library sees it.
class External {
 public:
  virtual ~External() = default;
  // strength 0 ... 100; the frame is changed in place.
  virtual std::expected<void, std::string> denoise(RgbImage& frame, float strength) = 0;
  virtual bool strength_reaches_the_model() const = 0;
};

// The wavelet pass; nothing when strength <= 0 or the frame is under 16 pixels either way.
void apply(RgbImage& frame, float strength);
// The wavelet pass through the cache.
void apply_cached(RgbImage& frame, const CacheKey& cache, float strength);
// The learned denoiser, falling back to the wavelet pass when it fails.
void apply_external(RgbImage& frame, External& denoiser, float strength);
// The learned denoiser through the cache.
void apply_cached_with(RgbImage& frame, const CacheKey& cache, External& denoiser, float model_strength,
                       float wavelet_strength);
// Puts back part of the detail the denoise removed, by the detail dial.
void preserve_detail(const RgbImage& before, RgbImage& denoised, float detail);

}  // namespace lx_image::denoise
