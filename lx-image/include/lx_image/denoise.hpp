// Denoise of the developed frame: the wavelet pass, the learned denoiser
// behind an interface, the detail given back afterwards, and a cache of
// denoised frames shared by renders.
//
// The wavelet pass is an undecimated (a trous) B3-spline transform of the
// luma and two chroma planes of YCoCg-R, shrunk per level by a non-negative
// garrote on the local energy against a noise level measured on the level
// itself, and returned to bytes through a position dither. Nothing here
// fails a render: every operation changes the frame in place or leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lx_image/image.hpp"

namespace lx_image::denoise {

// ---- the cache -------------------------------------------------------------

// Least-recently-used store of denoised frames by key, within a byte budget
// of stored pixel bytes (3 x width x height per frame). Not locked itself:
// callers hold the mutex of its SharedCache for one call.
//
// Invariants: no stored frame has more than kMaxPixels pixels; the order
// holds each stored key exactly once, oldest use first; after a put of a new
// key the stored bytes are within the budget unless only one key is left, so
// the newest frame stays even when it alone exceeds the budget.
class Cache {
 public:
  static constexpr std::size_t kMaxPixels = 12'000'000;

  explicit Cache(std::size_t budget_bytes = 0) : budget(budget_bytes) {}

  // A copy of the frame under the key, which becomes the newest; or nothing
  // (the order unchanged).
  std::optional<RgbImage> get(std::uint64_t key);
  // Stores the frame. Over kMaxPixels it is dropped; under a key already
  // stored it replaces that frame without moving the key or trimming;
  // otherwise the key becomes the newest and the cache is trimmed.
  void put(std::uint64_t key, RgbImage frame);
  // Evicts the oldest frames until the stored bytes are within the budget or
  // one frame is left.
  void trim();
  // Drops every frame (a library switch: keys are photo ids of one library).
  void clear() noexcept;

  std::size_t bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return order_.size(); }
  // The keys from the oldest use to the newest (for tests).
  std::vector<std::uint64_t> keys() const { return {order_.begin(), order_.end()}; }

  // The largest total of stored pixel bytes kept after trimming. The owner
  // writes it and then calls trim().
  std::size_t budget;

 private:
  struct Entry {
    RgbImage frame;
    std::list<std::uint64_t>::iterator place;
  };
  std::list<std::uint64_t> order_;  // oldest use first
  std::unordered_map<std::uint64_t, Entry> map_;
  std::size_t bytes_ = 0;  // the stored frames' pixel bytes
};

struct SharedCache {
  std::mutex mutex;
  Cache cache;
};

// What a render hands the cached operations: the shared cache and the key of
// this render (see the application's denoise key).
struct CacheKey {
  std::shared_ptr<SharedCache> cache;
  std::uint64_t key = 0;
};

// ---- the learned denoiser ----------------------------------------------------

// The learned denoiser as the image library sees it.
class External {
 public:
  virtual ~External() = default;
  // strength 0 ... 100; the frame is changed in place.
  virtual std::expected<void, std::string> denoise(RgbImage& frame, float strength) = 0;
  // True when the model itself takes the strength; false when it denoises
  // at one fixed strength and the caller blends.
  virtual bool strength_reaches_the_model() const = 0;
};

// ---- the passes ------------------------------------------------------------

// The wavelet pass; nothing when strength <= 0 or the frame is under 16
// pixels either way. Strengths above 100 act as 100.
void apply(RgbImage& frame, float strength);
// The wavelet pass through the cache (no cache in the handle: plain apply).
void apply_cached(RgbImage& frame, const CacheKey& cache, float strength);
// The learned denoiser, falling back to the wavelet pass at the same
// strength when it fails.
void apply_external(RgbImage& frame, External& denoiser, float strength);
// The learned denoiser through the cache at strength g. A model that does
// not take the strength runs at 100, is cached at full strength, and the
// frame is blended towards it by min(g / 100, 1).
void apply_cached_with(RgbImage& frame, const CacheKey& cache, External& denoiser, float strength);
// Gives back luminance texture that denoising took from `denoised`, where
// two fine bands of `before` show structure well above their noise; detail
// 0 ... 100 sets how much (gain 0.5 ... 1.5, nothing below 0).
void preserve_detail(const RgbImage& before, RgbImage& denoised, float detail);

// ---- building blocks (shared with the detail stages and tests) ---------------

// One smoothing step of the transform: B3-spline weights 1/16, 1/4, 3/8,
// 1/4, 1/16 at offsets -2s ... 2s along rows, then columns; positions
// outside the plane mirror without repeating the edge, then clamp.
std::vector<float> atrous_blur(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                               std::uint32_t spacing);
// Mean of squares over each pixel's in-bounds 3 x 3 neighbourhood.
std::vector<float> local_mean_square(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height);
// d x (0 when m <= T^2, else 1 - T^2 / m) per pixel, m the local mean square.
void garrote(std::vector<float>& detail, const std::vector<float>& mean_square, float threshold);
// Robust noise level of a detail plane: median |value| of a strided sample
// over 0.6745; 0 for an empty plane.
float mad_sigma(const std::vector<float>& values);
// The noise level of a detail plane: the tenth percentile of 48 x 48 tile
// medians when both sides are at least 96 and 8 tiles qualify, else
// mad_sigma.
float detail_sigma(const std::vector<float>& detail, std::uint32_t width, std::uint32_t height);
// The wavelet pass's level count: 3 up to a 3000-pixel long side, else 4.
unsigned wavelet_levels(std::uint32_t width, std::uint32_t height) noexcept;
// Shrinks one plane in place over `levels` wavelet levels (at most 4).
void shrink_channel(std::vector<float>& plane, std::uint32_t width, std::uint32_t height, unsigned levels,
                    float strength);
// (0.25 R + 0.5 G + 0.25 B) / 255 per pixel.
std::vector<float> luma(const RgbImage& frame);

}  // namespace lx_image::denoise
