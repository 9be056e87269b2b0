// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/sharpen.hpp"

namespace lx_image::sharpen {
void apply(RgbImage& /*frame*/, float /*amount*/, float /*radius*/, float /*threshold*/, float /*masking*/) {}
}  // namespace lx_image::sharpen
