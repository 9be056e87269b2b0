/*
 * Settles the enlargement factor: wanted snaps the request to steps of 0.05 and drops results
 * below 1.1, then factor_for caps it by kMaxFactor and the long-edge limit.
 */
#include "lx_image/upscale.hpp"

#include <algorithm>
#include <cmath>

namespace lx_image::upscale {

std::optional<float> wanted(bool upscale_on, float upscale) {
  const float f = std::round(upscale * 20.0f) / 20.0f;
  if (!upscale_on || !std::isfinite(f) || f < 1.1f) return std::nullopt;
  return f;
}

std::optional<float> factor_for(float wanted, std::uint32_t width, std::uint32_t height, std::uint32_t long_edge) {
  float f = std::min(wanted, kMaxFactor);
  const std::uint32_t longer = std::max({width, height, 1u});
  if (long_edge != 0) {
    if (longer >= long_edge) return std::nullopt;
    // A longer side of 4000 with a limit of 6000 caps the factor at 1.5.
    f = std::min(f, static_cast<float>(long_edge) / static_cast<float>(longer));
  }
  return f;
}

}  // namespace lx_image::upscale
