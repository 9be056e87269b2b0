// Retouch spots of an 8-bit frame: remove (filled from the surroundings,
// optionally laid out by a learned guide), heal (source texture on the
// destination's tone) and clone (the source as it is), painted in list
// order. Finished remove fills are kept in a cache between renders.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lx_core/model/spot.hpp"
#include "lx_image/image.hpp"
#include "lx_image/inpaint.hpp"

namespace lx_image::retouch {

// Finished remove fills by key (three floats per pixel of the spot's box),
// least recently used evicted first beyond the capacity (a count of fills).
class Fills {
 public:
  static constexpr std::size_t kCapacity = 256;
  explicit Fills(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // A copy of the fill under `key`, which becomes the most recent; nullopt
  // when there is none.
  std::optional<std::vector<float>> take(std::uint64_t key);
  // Stores a fill: a new key becomes the most recent, a known one keeps its
  // place; then the least recent are dropped down to the capacity.
  void store(std::uint64_t key, std::vector<float> fill);
  void clear();
  std::size_t size() const { return map_.size(); }
  bool contains(std::uint64_t key) const { return map_.contains(key); }

 private:
  std::unordered_map<std::uint64_t, std::vector<float>> map_;
  std::list<std::uint64_t> recency_;  // least recent first
  std::size_t capacity_;
};

struct SharedFills {
  std::mutex mutex;
  Fills fills;
};

// The cache and the key of the frame arriving at retouch: equal keys must
// mean equal frames, or cached fills land on another picture.
struct FillsKey {
  std::shared_ptr<SharedFills> fills;
  std::uint64_t key = 0;
};

// The learned guide and the smallest spot extent (fraction of the frame's
// shorter side) that asks it; absent: no guide.
using GuideSetting = std::optional<std::pair<inpaint::Guide*, float>>;

void apply_cached(RgbImage& frame, const std::vector<lx_core::model::Spot>& spots, const std::optional<FillsKey>& cache,
                  const GuideSetting& guide);

// The cache key of every spot, in list order (nullopt for a spot that is
// not active: switched off, without points, radius not above 0 or opacity
// within 0.005 of 0). Each key covers the frame key, the guide setting, the
// spot and every active spot before it.
std::vector<std::optional<std::uint64_t>> spot_keys(std::uint64_t frame_key, const GuideSetting& guide,
                                                    const std::vector<lx_core::model::Spot>& spots);

// A half-open pixel rectangle [x0, x1) x [y0, y1).
struct Box {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width() const { return x1 - x0; }
  std::uint32_t height() const { return y1 - y0; }
};

// The rectangle's pixels as floats (byte / 255), three per pixel; it must
// lie inside the frame.
std::vector<float> patch(const RgbImage& frame, const Box& box);
// One channel at a real position (pixel centres at n + 0.5), bilinear, the
// edge pixels repeated outside the frame.
float sample(const RgbImage& frame, int channel, float x, float y);
// Box means of 2k + 1 values along rows then columns, ends repeated.
std::vector<float> blur_patch(const std::vector<float>& values, std::uint32_t width, std::uint32_t height,
                              std::uint32_t k);
// The remove fill of one spot's box (mask: one value 0 ... 1 per box pixel;
// r: the brush radius in pixels), three floats per box pixel.
std::vector<float> remove_fill(const RgbImage& frame, const Box& box, const std::vector<float>& mask,
                               inpaint::Guide* guide, float r);

namespace testing {
using RemoveFill = std::vector<float> (*)(const RgbImage& frame, const Box& box, const std::vector<float>& mask,
                                          inpaint::Guide* guide, float r);
// Makes `fill` compute the remove fills of apply_cached while it lives, so
// that the cache flow is tested against a filler that counts its calls.
// Not while frames are being developed.
class RemoveFillOverride {
 public:
  explicit RemoveFillOverride(RemoveFill fill);
  ~RemoveFillOverride();
  RemoveFillOverride(const RemoveFillOverride&) = delete;
  RemoveFillOverride& operator=(const RemoveFillOverride&) = delete;

 private:
  RemoveFill before_;
};
}  // namespace testing

}  // namespace lx_image::retouch
