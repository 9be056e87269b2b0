// The synthetic frames whose measures tests/reference/measures.py works out
// apart from the code; both sides must build them byte for byte alike.
#pragma once

#include <cstdint>

#include "lx_image/image.hpp"
#include "test_frames.hpp"

namespace lx_ml::test {

// Red ramps across, green down, blue hashed noise; a white block at
// x 10..19, y 8..15 and a black 6 x 6 corner at the bottom left.
inline lx_image::RgbImage pattern(std::uint32_t w, std::uint32_t h) {
  lx_image::RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<std::uint8_t>(lx_core::random::mix32(y * 92821U + x * 68917U + 7) >> 24);
      if (x >= 10 && x < 20 && y >= 8 && y < 16) p[0] = p[1] = p[2] = 255;
      if (x < 6 && y + 6 >= h) p[0] = p[1] = p[2] = 0;
    }
  return f;
}

// Bands 4 pixels wide of grey 20 and 230, across (horizontal) or down.
inline lx_image::RgbImage stripes(std::uint32_t w, std::uint32_t h, bool horizontal) {
  lx_image::RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t t = horizontal ? y : x;
      const std::uint8_t v = t % 8 < 4 ? 20 : 230;
      std::uint8_t* p = f.at(x, y);
      p[0] = p[1] = p[2] = v;
    }
  return f;
}

}  // namespace lx_ml::test
