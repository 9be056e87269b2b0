// Clipping marks: blown highlights painted red, crushed shadows blue.
//
// Marks are found on a developed 8-bit frame and painted separately, so a
// set found on a clean render can be painted later onto any frame of that
// size. Marks are immutable values and may be shared between threads.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lx_image/image.hpp"

namespace lx_image::clipping {

struct Marks {
  // One bit per pixel, pixel i = y * width + x at bit i % 64 of word i / 64;
  // a pixel is in at most one set.
  std::vector<std::uint64_t> highlight;
  std::vector<std::uint64_t> shadow;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Highlight: luma 0.2126 R + 0.7152 G + 0.0722 B (on the bytes) >= 254;
  // otherwise shadow: every channel below 2.
  static Marks find(const RgbImage& frame);
  // Paints (255, 40, 40) and (70, 120, 255) onto a frame of the marks' size;
  // answers the painted fractions (highlight, shadow). Nothing on another size.
  std::pair<float, float> paint(RgbImage& frame) const;
};

// find, then paint those marks onto the same frame.
std::pair<float, float> mark(RgbImage& frame);

}  // namespace lx_image::clipping
