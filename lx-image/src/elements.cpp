// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/elements.hpp"

namespace lx_image::elements {
void apply(RgbImage& /*frame*/, const lx_core::model::Elements& /*elements*/, const Mask* /*water*/,
           const Mask* /*earth*/, const Mask* /*air*/) {}
}  // namespace lx_image::elements
