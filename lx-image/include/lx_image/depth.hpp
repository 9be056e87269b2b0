// Synthetic lens blur from a depth map.
#pragma once

#include "lx_image/image.hpp"

namespace lx_image::depth {
// depth: a mask of the frame's size; focus: the sharp depth, 0 ... 1.
void lens_blur(RgbImage& frame, const Mask& depth, float focus, float amount);
}
