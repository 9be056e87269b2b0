// The crop of an edit and its fitting to a frame.
//
// A crop is stored as the user set it, in fractions of the frame after its
// quarter turns and flips, and shrunk to fit each time it is used: fitting
// never rewrites a stored crop. All arithmetic is 32-bit, in a fixed order
// (the build forbids FMA contraction), so every render size and every
// machine cuts the same rectangle.
#pragma once

#include <cstdint>
#include <optional>

#include "lx_core/json_record.hpp"

namespace lx_core::model {

struct Crop {
  float x = 0.0f;          // left edge, fraction of the frame width
  float y = 0.0f;          // top edge, fraction of the frame height
  float w = 0.0f;          // width, fraction of the frame width
  float h = 0.0f;          // height, fraction of the frame height
  float angle_deg = 0.0f;  // straightening, degrees about the frame's centre

  // Whether the rectangle, straightened about the centre of a W × H frame,
  // lies inside the frame to within half a pixel on every side. A crop
  // holding a NaN never fits.
  bool fits(std::uint32_t width, std::uint32_t height) const noexcept;

  // The largest crop of the same proportions and angle that fits, centred
  // at the crop's own centre, else halfway to the frame's centre, else on
  // it; an exact copy when the crop already fits.
  Crop shrunk_to_fit(std::uint32_t width, std::uint32_t height) const noexcept;

  // Whether the crop has an area at all: width and height finite and above
  // 0. Anything else cuts no pixels.
  bool has_area() const noexcept;

  bool operator==(const Crop&) const = default;
};

// The crop that code cutting pixels out of a W × H frame must use: none when
// there is no crop, when the frame is empty, or when the crop has no area
// before or after shrinking (such a crop is treated as no crop rather than
// cut as an empty or undefined rectangle); otherwise the crop shrunk to fit.
std::optional<Crop> crop_to_cut(const std::optional<Crop>& crop, std::uint32_t width, std::uint32_t height) noexcept;

}  // namespace lx_core::model

namespace lx_core::json {

template <>
struct Describe<model::Crop> {
  using R = model::Crop;
  static constexpr std::string_view name = "Crop";
  static constexpr auto fields = std::tuple{
      field("x", &R::x).req(),
      field("y", &R::y).req(),
      field("w", &R::w).req(),
      field("h", &R::h).req(),
      field("angle_deg", &R::angle_deg).req(),
  };
};

}  // namespace lx_core::json
