// Clarity: local contrast at about one per cent of the picture, without a
// change of overall brightness, in place; and the wide blur that clarity,
// details, sharpening and the local tools share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lx_image/image.hpp"

namespace lx_image::clarity {

// A separable box blur of radius `radius` repeated three times (close to a
// Gaussian): a new plane of the same size, the input unchanged. The radius
// along each axis is at most (side - 1) / 2 and at least 1; edges repeat.
std::vector<float> blur(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                        std::uint32_t radius);

// Adds to every pixel a soft-limited difference between its luma and a wide
// blur of it, weighted towards the midtones; amount -100 ... 100 (negative
// softens). Within +-0.01, or with a side of 2 pixels or fewer, nothing
// changes.
void apply(RgbImage& frame, float amount);

// The luma and its wide blur that clarity reads from a frame, whatever the
// amount.
struct Lumas {
  std::vector<float> luma, blurred;
};
// As apply, for callers that take one frame to several amounts (the edit
// fit): `lumas`, when set, are this very frame's and are used; when they
// are needed and not set, they are made and kept there.
void apply(RgbImage& frame, float amount, std::optional<Lumas>& lumas);

// The blur radius clarity uses for a frame: round(long side x 0.012), 2
// when that is below 3.
std::uint32_t radius_for(std::uint32_t width, std::uint32_t height) noexcept;

}  // namespace lx_image::clarity
