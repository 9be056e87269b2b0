// Lens distortion and lateral chromatic aberration, by radial resampling.
// The frame keeps its size.
#pragma once

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"

namespace lx_image::lens {
void apply(RgbImage& frame, const lx_core::model::Lens& lens);
}
