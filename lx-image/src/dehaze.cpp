// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/dehaze.hpp"

namespace lx_image::dehaze {
void apply(RgbImage& /*frame*/, float /*amount*/) {}
}  // namespace lx_image::dehaze
