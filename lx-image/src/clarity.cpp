// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/clarity.hpp"

namespace lx_image::clarity {
void apply(RgbImage& /*frame*/, float /*amount*/) {}
}  // namespace lx_image::clarity
