// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/retouch.hpp"

namespace lx_image::retouch {
void apply_cached(RgbImage& /*frame*/, const std::vector<lx_core::model::Spot>& /*spots*/,
                  const std::optional<FillsKey>& /*cache*/, const GuideSetting& /*guide*/) {}
}  // namespace lx_image::retouch
