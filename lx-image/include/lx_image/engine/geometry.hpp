// Render geometry: quarter turns and mirrors, lens correction, and the
// straightened crop, in that order; the developed size without rendering;
// a point of the developed frame back in the source; masks fitted onto the
// developed frame.
//
// Every operation reads the edit as it renders (switched-off operators at
// rest) and takes the source upright.
#pragma once

#include <cstdint>
#include <utility>

#include "lx_core/model/edit.hpp"
#include "lx_image/image.hpp"

namespace lx_image::engine {

// Turned by rotate90 mod 4 quarter turns clockwise, then mirrored.
RgbImage apply_edit_orientation(const RgbImage& frame, const lx_core::model::EditParams& edit);
// Turns and mirrors, lens correction, crop.
RgbImage geometry_only(const RgbImage& frame, const lx_core::model::EditParams& edit);
// The same for a frame the caller gives up: when the edit keeps the frame's
// orientation it is reused instead of copied.
RgbImage geometry_only(RgbImage&& frame, const lx_core::model::EditParams& edit);
// Whether geometry_only gives the frame back unchanged for this edit: no
// turn, mirror, lens correction or crop (lens dials exactly at 0).
bool geometry_keeps_frame(const lx_core::model::EditParams& edit);
// The crop (shrunk to fit the frame) cut out of the frame, bilinear when
// straightened; a frame without pixels comes back as it is.
RgbImage crop_rotated(const RgbImage& frame, const lx_core::model::Crop& crop);
// The size geometry_only produces, without rendering. A source without
// pixels gives (0, 0).
std::pair<std::uint32_t, std::uint32_t> developed_size(std::uint32_t width, std::uint32_t height,
                                                       const lx_core::model::EditParams& edit);
// A point of the developed frame (continuous pixel coordinates) in the
// upright source frame.
std::pair<float, float> source_point(const lx_core::model::EditParams& edit, std::uint32_t width,
                                     std::uint32_t height, float x, float y);
// A mask in source geometry turned, mirrored, lens-corrected and cropped like
// the photograph, then resampled to exactly width x height.
Mask geometry_for_mask(const Mask& mask, const lx_core::model::EditParams& edit, std::uint32_t width,
                       std::uint32_t height);

}  // namespace lx_image::engine
