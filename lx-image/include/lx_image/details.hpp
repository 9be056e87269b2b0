// Detail and contrast by tonal band (shadows, midtones, highlights), in
// place. Each band's detail dial raises or smooths texture at about 0.4 per
// cent of the picture; its contrast dial spreads or gathers the tones inside
// the band. The same offset goes to all three bytes of a pixel, so hue stays.
#pragma once

#include <array>
#include <cstdint>

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"

namespace lx_image::details {

// Within +-0.01 on all six dials, or with a side under 3 pixels, nothing
// changes. Without a detail dial set no blur is made.
void apply(RgbImage& frame, const lx_core::model::Details& details);

// The weights of the three bands at a luma x (Gaussian bumps of width 0.22
// at 0.15, 0.5 and 0.85, normalised to sum 1).
std::array<float, 3> band_weights(float x) noexcept;

// The blur radius of the detail dials: round(long side x 0.004), 2 when
// that is below 3.
std::uint32_t radius_for(std::uint32_t width, std::uint32_t height) noexcept;

}  // namespace lx_image::details
