// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/yond.hpp"

namespace lx_image::yond {
std::optional<noise::Nlf> denoise_planes(std::vector<std::vector<float>>& /*planes*/, std::uint32_t /*width*/,
                                         std::uint32_t /*height*/, const Starlet& /*stage*/, Network* /*network*/,
                                         float /*detail*/) {
  return std::nullopt;
}
}  // namespace lx_image::yond
