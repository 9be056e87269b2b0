// A float image: width x height pixels, row-major, `channels` values per
// pixel side by side (1, a plane, unless said otherwise), row y starting at
// y * width * channels. The noise model, the denoisers, crop registration
// and the merges all hand their planes around in this one shape; the storage
// is a std::vector<float> unless a user needs another allocator (the merges'
// samples on huge pages, lx_image/samples.hpp).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace lx_image {

template <class Storage = std::vector<float>>
struct BasicPlane {
  Storage data;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 1;

  // width x height pixels of `c` values, every one 0.
  static BasicPlane zeros(std::size_t w, std::size_t h, std::size_t c = 1) {
    return BasicPlane{Storage(w * h * c, 0.0f), w, h, c};
  }
  // A plane of this one's width, height, channels and count of samples,
  // every sample 0.
  BasicPlane zeros_like() const { return BasicPlane{Storage(data.size(), 0.0f), width, height, channels}; }

  std::size_t pixels() const noexcept { return width * height; }
  std::size_t long_side() const noexcept { return width > height ? width : height; }
  std::size_t stride() const noexcept { return width * channels; }
  float* px(std::size_t x, std::size_t y) noexcept { return data.data() + (y * width + x) * channels; }
  const float* px(std::size_t x, std::size_t y) const noexcept { return data.data() + (y * width + x) * channels; }
  float at(std::size_t x, std::size_t y) const noexcept { return *px(x, y); }
  std::span<float> row(std::size_t y) noexcept { return {data.data() + y * stride(), stride()}; }
  std::span<const float> row(std::size_t y) const noexcept { return {data.data() + y * stride(), stride()}; }

  // The same width, height and channels, and samples for all of them on both.
  template <class Other>
  bool same_shape(const BasicPlane<Other>& o) const noexcept {
    return width == o.width && height == o.height && channels == o.channels && data.size() == o.data.size();
  }

  bool operator==(const BasicPlane&) const = default;
};

using Plane = BasicPlane<>;

}  // namespace lx_image
