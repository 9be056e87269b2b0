// The export's upscaler interface, and how much an export enlarges.
//
// The application implements Upscale with its upscaler model; the image
// library only calls it. The factor an export passes lies between 1.1 and 4.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lx_image/image.hpp"

namespace lx_image::upscale {

// Called as the work advances with the fraction done (0 ... 1); answering
// false asks the upscaler to stop, which it does with its own error text.
using Progress = std::function<bool(float fraction)>;

class Upscale {
 public:
  virtual ~Upscale() = default;
  // The frame with each side multiplied by `factor` (the rounding is the
  // upscaler's), or an error text.
  virtual std::expected<RgbImage, std::string> upscale(const RgbImage& frame, const Progress& progress,
                                                       float factor) const = 0;
};

// The largest factor an export enlarges by.
inline constexpr float kMaxFactor = 4.0f;

// The asked factor in steps of 0.05 (round(upscale x 20) / 20), when the
// export wants enlarging at all: switched on, finite and at least 1.1.
std::optional<float> wanted(bool upscale_on, float upscale);

// The factor for a W x H picture: the wanted one capped at 4 and, with a
// long edge set (not 0), at long_edge / max(W, H, 1); none when the picture
// already reaches the long edge.
std::optional<float> factor_for(float wanted, std::uint32_t width, std::uint32_t height, std::uint32_t long_edge);

}  // namespace lx_image::upscale
