// Sharpening, in place. The radius is already scaled to the render.
#pragma once

#include "lx_image/image.hpp"

namespace lx_image::sharpen {
void apply(RgbImage& frame, float amount, float radius, float threshold, float masking);
}
