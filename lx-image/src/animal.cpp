// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/animal.hpp"

namespace lx_image::animal {
void apply(RgbImage& /*frame*/, const lx_core::model::Animals& /*animals*/, const Mask* /*mask*/) {}
}  // namespace lx_image::animal
