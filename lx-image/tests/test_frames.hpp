// The one generator of small deterministic frames for the image tests:
// constants, ramps, checkers and hashed noise, at any size (1 x 1 and odd
// sizes included). Same arguments, same bytes, on every run.
#pragma once

#include <array>
#include <cstdint>

#include "lx_image/image.hpp"

namespace lx_image::test {

inline RgbImage constant(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  return RgbImage::filled(w, h, std::span<const std::uint8_t, 3>(rgb));
}

inline Mask constant_mask(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  Mask m(w, h);
  std::fill(m.data.begin(), m.data.end(), v);
  return m;
}

// Red rises left to right, green top to bottom, blue along the diagonal.
inline RgbImage ramp(std::uint32_t w, std::uint32_t h) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(w > 1 ? x * 255 / (w - 1) : 128);
      p[1] = static_cast<std::uint8_t>(h > 1 ? y * 255 / (h - 1) : 128);
      p[2] = static_cast<std::uint8_t>((w + h > 2) ? (x + y) * 255 / (w + h - 2) : 128);
    }
  return f;
}

inline RgbImage checker(std::uint32_t w, std::uint32_t h, std::uint32_t cell, std::array<std::uint8_t, 3> a,
                        std::array<std::uint8_t, 3> b) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& c = ((x / cell + y / cell) % 2 == 0) ? a : b;
      std::copy(c.begin(), c.end(), f.at(x, y));
    }
  return f;
}

inline std::uint32_t hash32(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

// Every byte from a hash of its position and the seed.
inline RgbImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  RgbImage f(w, h);
  for (std::size_t i = 0; i < f.data.size(); ++i)
    f.data[i] = static_cast<std::uint8_t>(hash32(static_cast<std::uint32_t>(i) * 2654435761U + seed) >> 24);
  return f;
}

// A photograph-like frame: smooth colour gradients with a little grain and
// a few saturated patches, so tone, colour and range operators all have
// something to act on.
inline RgbImage scene(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = w > 1 ? static_cast<float>(x) / (w - 1) : 0.5f;
      const float fy = h > 1 ? static_cast<float>(y) / (h - 1) : 0.5f;
      const int grain = static_cast<int>(hash32(y * 92821U + x * 68917U + seed) >> 28) - 8;
      int r = static_cast<int>(40 + 180 * fx) + grain;
      int g = static_cast<int>(30 + 160 * fy) + grain;
      int b = static_cast<int>(200 - 150 * fx * fy) + grain;
      if (((x * 5 / std::max(w, 1u)) + (y * 4 / std::max(h, 1u))) % 3 == 0) {
        r = r * 3 / 2;
        b = b / 3;
      }
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    }
  return f;
}

}  // namespace lx_image::test
