// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/mask.hpp"

namespace lx_image::mask {
void paint(Mask& /*mask*/, const std::vector<lx_core::model::Stroke>& /*strokes*/) {}
void lassos(Mask& /*mask*/, const std::vector<lx_core::model::Lasso>& /*lassos*/) {}
void gradients(Mask& /*mask*/, const std::vector<lx_core::model::Gradient>& /*gradients*/) {}
void luminance(Mask& /*mask*/, const RgbImage& /*frame*/, const std::vector<lx_core::model::LumaBand>& /*bands*/) {}
}  // namespace lx_image::mask
