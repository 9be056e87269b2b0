// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/camera_look.hpp"

namespace lx_image::camera_look {
void LookLut::apply_with(RgbImage& /*frame*/, float /*strength*/, float /*smoothing*/) const {}
}  // namespace lx_image::camera_look
