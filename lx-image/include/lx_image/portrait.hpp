// Pass-through for now (the frame is left as it is): skin, face and garment operators.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"

namespace lx_image::portrait {

// (garment kind 1 ... 9, coverage mask fitted to the frame)
using GarmentMasks = std::vector<std::pair<std::uint8_t, Mask>>;

void apply(RgbImage& frame, const lx_core::model::Portrait& portrait, const GarmentMasks& garments, const Mask* skin,
           const Mask* face, const Mask* eyes);

}  // namespace lx_image::portrait
