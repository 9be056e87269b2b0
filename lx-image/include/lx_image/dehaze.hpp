// Dehaze: cuts through haze (negative adds haze) on an 8-bit frame in place.
#pragma once

#include "lx_image/image.hpp"

namespace lx_image::dehaze {
void apply(RgbImage& frame, float amount);
}
