// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/portrait.hpp"

namespace lx_image::portrait {
void apply(RgbImage& /*frame*/, const lx_core::model::Portrait& /*portrait*/, const GarmentMasks& /*garments*/,
           const Mask* /*skin*/, const Mask* /*face*/, const Mask* /*eyes*/) {}
}  // namespace lx_image::portrait
