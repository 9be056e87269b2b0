// Sharpening: an unsharp mask of the luma at pixel scale with a noise
// threshold and an optional edge mask, in place. The same offset goes to
// all three bytes of a pixel, so hue stays.
#pragma once

#include <cstdint>
#include <vector>

#include "lx_image/image.hpp"

namespace lx_image::sharpen {

// amount -100 ... 100 (negative softens); radius in pixels, already scaled
// to the render (0.3 ... 10 used); threshold and masking 0 ... 100. With
// |amount| < 0.01, a radius of 0 or less, or a side of 2 pixels or fewer,
// nothing changes.
void apply(RgbImage& frame, float amount, float radius, float threshold, float masking);

// The edge mask of a plane: the Sobel gradient's size, scaled so that 0.1
// is full, through a smooth step; 0 on the outermost rows and columns.
std::vector<float> edge_map(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height);

// The two blur radii and the share of the second: radius 0.3 ... 1.001 blur
// with 1 alone, 1.5 blends 1 and 2 half and half; above 10 counts as 10.
struct Radii {
  std::uint32_t n = 1;
  float fraction = 0.0f;  // > 0.001: blend towards radius n + 1
};
Radii radii_for(float radius) noexcept;

}  // namespace lx_image::sharpen
