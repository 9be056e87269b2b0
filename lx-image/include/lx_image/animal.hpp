// Animal light, fur detail and coat texture where the animal mask is.
#pragma once

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"

namespace lx_image::animal {
void apply(RgbImage& frame, const lx_core::model::Animals& animals, const Mask* mask);
}
