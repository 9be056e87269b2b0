// Landscape elements: water, earth and air, each where its mask is.
#pragma once

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"

namespace lx_image::elements {
void apply(RgbImage& frame, const lx_core::model::Elements& elements, const Mask* water, const Mask* earth,
           const Mask* air);
}
