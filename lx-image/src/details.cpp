// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/details.hpp"

namespace lx_image::details {
void apply(RgbImage& /*frame*/, const lx_core::model::Details& /*details*/) {}
}  // namespace lx_image::details
