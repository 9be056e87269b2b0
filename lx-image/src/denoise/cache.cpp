// The denoise cache: an LRU list with a key index. Invariant: bytes_ is the
// sum of the stored frames' sample counts, and index_ holds exactly the keys
// of order_.
#include "lx_image/denoise.hpp"

namespace lx_image::denoise {

std::optional<RgbImage> Cache::get(std::uint64_t key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void Cache::put(std::uint64_t key, const RgbImage& frame) {
  if (frame.pixel_count() > 12'000'000) return;
  if (const auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->second.data.size();
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.emplace_front(key, frame);
  index_[key] = order_.begin();
  bytes_ += frame.data.size();
  while (bytes_ > budget_ && !order_.empty()) {
    bytes_ -= order_.back().second.data.size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

}  // namespace lx_image::denoise
