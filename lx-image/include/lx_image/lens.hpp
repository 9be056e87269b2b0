// Lens correction by hand-set dials: barrel or pincushion distortion by a
// one-term radial model, and the red and blue fringes towards the corners
// by scaling those planes about the centre. No lens profiles: the camera's
// own correction, when measured (lens_fit), arrives already added into the
// distortion dial.
#pragma once

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"

namespace lx_image::lens {

// Corrects the frame in place; its size does not change. All three dials
// below 0.01 in size, or a frame under 2 pixels on a side, leave the very
// frame untouched. A dial that is not a number counts as 0.
//
// distortion (-100 ... 100): positive takes out barrel distortion, the
// corners sampling inwards (at 100 from 3/4 of the half-diagonal) with the
// centre kept; negative takes out pincushion, the corners kept and the
// centre enlarged (by 1.25 at -100). ca_red and ca_blue (-100 ... 100)
// sample their plane up to 0.2 % further out or in than green. Positions
// outside the frame repeat its edge.
void apply(RgbImage& frame, const lx_core::model::Lens& lens);

}  // namespace lx_image::lens
