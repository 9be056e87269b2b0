// Detail and contrast by tonal band, in place.
#pragma once

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"

namespace lx_image::details {
void apply(RgbImage& frame, const lx_core::model::Details& details);
}
