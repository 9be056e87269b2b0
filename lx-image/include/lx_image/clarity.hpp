// Clarity: local contrast without a change of overall brightness, in place.
#pragma once

#include "lx_image/image.hpp"

namespace lx_image::clarity {
void apply(RgbImage& frame, float amount);
}
