// One garment of a rendered frame, within its mask: creases pressed out of
// the fabric (keeping weave, seams and fall), and the hue turned round the
// wheel and made lighter or darker.
#pragma once

#include <vector>

#include "lx_image/image.hpp"

namespace lx_image::garment {

// mask: one value 0 ... 1 per pixel; creases 0 ... 1 (full strength from
// 0.4, deeper folds taken as creases above it). Nothing happens below 0.005
// or with a mask of another length.
void smooth_creases(RgbImage& frame, const std::vector<float>& mask, float creases);

// hue in degrees, turned in Oklab (lightness and chroma kept); brightness
// -1 ... 1 scales linear luminance (up with a soft shoulder to white).
// Pixels with mask 0.7 or more change fully, below 0.3 not at all.
void recolour(RgbImage& frame, const std::vector<float>& mask, float hue, float brightness);

}  // namespace lx_image::garment
