// The portrait operator: skin and faces smoothed, evened, lit and
// sharpened, blemishes taken off, eyes brought out, and every garment
// pressed and recoloured within its mask.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"

namespace lx_image::portrait {

// (garment kind 1 ... 9, coverage mask fitted to the frame)
using GarmentMasks = std::vector<std::pair<std::uint8_t, Mask>>;

// subject: the people, animals and vehicles of the photograph; face: soft
// ellipses over the faces; eyes: narrow ellipses across the eyes. A mask of
// another size than the frame counts as absent. Frames under 8 px either
// way are not retouched; their garments still are.
void apply(RgbImage& frame, const lx_core::model::Portrait& portrait, const GarmentMasks& garments,
           const Mask* subject, const Mask* face, const Mask* eyes);

}  // namespace lx_image::portrait
