// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/lens.hpp"

namespace lx_image::lens {
void apply(RgbImage& /*frame*/, const lx_core::model::Lens& /*lens*/) {}
}  // namespace lx_image::lens
