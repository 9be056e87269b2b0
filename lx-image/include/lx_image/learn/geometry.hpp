// How a finished picture sits on the frame of its source.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "lx_core/json_record.hpp"

namespace lx_image::learn::geometry {

// Whether the finished picture shows the whole source frame, a crop of it,
// or could not be placed.
enum class CropVerdict : std::uint8_t { FullFrame, Cropped, Unresolved };

}  // namespace lx_image::learn::geometry

template <>
struct lx_core::json::EnumNames<lx_image::learn::geometry::CropVerdict> {
  using V = lx_image::learn::geometry::CropVerdict;
  static constexpr std::array values{
      std::pair{V::FullFrame, std::string_view("full_frame")},
      std::pair{V::Cropped, std::string_view("cropped")},
      std::pair{V::Unresolved, std::string_view("unresolved")},
  };
};

#include <span>

#include "lx_image/image.hpp"

namespace lx_image::learn::geometry {

// Where a crop of the source lies: fractions of the source frame, the
// straightening angle in degrees, and the gradient correlation there.
struct Registration {
  float x = 0.0f, y = 0.0f, w = 1.0f, h = 1.0f;
  float angle_deg = 0.0f;
  float peak = -1.0f;
  bool operator==(const Registration&) const = default;
};

// The gradient correlation of two pictures as wholes, in [-1, 1]; the
// finished picture is resized to the source's size first.
float correlate(const RgbImage& source, const RgbImage& finished);

// Where `finished`, a crop of `crop_width` x `crop_height` source pixels
// (possibly straightened), lies in `source`: an exhaustive search on a
// small pyramid level, then refinement with angles on finer levels.
Registration register_crop(const RgbImage& source, const RgbImage& finished, std::uint32_t crop_width,
                           std::uint32_t crop_height);

// The run's scale from source to finished pixels of an uncropped finished
// picture, from each pair's (width ratio, height ratio).
float learn_baseline(std::span<const std::array<float, 2>> ratios);

}  // namespace lx_image::learn::geometry
