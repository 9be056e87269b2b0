// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/depth.hpp"

namespace lx_image::depth {
void lens_blur(RgbImage& /*frame*/, const Mask& /*depth*/, float /*focus*/, float /*amount*/) {}
}  // namespace lx_image::depth
