// The denoise cache: a map from key to frame beside a list of the keys in
// order of use. Invariants: the list holds exactly the map's keys, each once;
// every entry's `place` points at its key in the list; bytes_ is the sum of
// the stored frames' sample counts.
#include "lx_image/denoise.hpp"

namespace lx_image::denoise {

std::optional<RgbImage> Cache::get(std::uint64_t key) {
  const auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  order_.splice(order_.end(), order_, it->second.place);
  return it->second.frame;
}

void Cache::put(std::uint64_t key, RgbImage frame) {
  if (frame.pixel_count() > kMaxPixels) return;
  if (const auto it = map_.find(key); it != map_.end()) {
    bytes_ -= it->second.frame.data.size();
    bytes_ += frame.data.size();
    it->second.frame = std::move(frame);
    return;
  }
  bytes_ += frame.data.size();
  order_.push_back(key);
  map_.emplace(key, Entry{std::move(frame), std::prev(order_.end())});
  trim();
}

void Cache::trim() {
  while (bytes_ > budget && order_.size() > 1) {
    const auto it = map_.find(order_.front());
    bytes_ -= it->second.frame.data.size();
    map_.erase(it);
    order_.pop_front();
  }
}

void Cache::clear() noexcept {
  map_.clear();
  order_.clear();
  bytes_ = 0;
}

}  // namespace lx_image::denoise
