// One-channel float planes for registration: luma, gradient magnitude,
// halving and the normalised cross-correlation of a template.
#pragma once

#include <cstdint>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_image/plane.hpp"

namespace lx_image::learn::plane {

// Variance below which a correlation is not defined.
inline constexpr double kFlat = 1e-12;

using Plane = lx_image::Plane;

// (0.2126 R + 0.7152 G + 0.0722 B) / 255 on the code values.
Plane luma(const RgbImage& frame);
// Sobel magnitude; the border and planes under 3 pixels are 0.
Plane gradient(const Plane& p);
// Means of 2 x 2 blocks, floor(w / 2) x floor(h / 2) (at least 1).
Plane halve(const Plane& p);

struct TemplateStats {
  float mean = 0.0f;
  float variance = 0.0f;  // population, summed in 32-bit floats in index order
};
TemplateStats stats_of(const Plane& t);

// The correlation of template `t` placed with its top-left at (col, row) of
// `s`; the window must lie inside `s`. -1 for a flat template or window.
float ncc_axis_aligned(const Plane& s, const Plane& t, std::uint32_t col, std::uint32_t row, const TemplateStats& ts);

}  // namespace lx_image::learn::plane
