// The photographer's watermark: an image of their own (a logo or a
// signature, normally a PNG with transparency) laid over exported pictures.
// Its size and position are shares of the picture's long edge, so a mark
// looks the same at every delivery size. The system never draws a mark of
// its own: the image file is the design.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "lx_core/settings/export_options.hpp"
#include "lx_image/image.hpp"

namespace lx_image::watermark {

// The mark as 8-bit RGBA with straight alpha (opaque when the file has
// none). The file name's extension must name an image format (png, jpg,
// jpeg, tif, tiff, webp). Failures: the path as written, ": ", the reason.
std::expected<RgbaImage, std::string> load(const std::filesystem::path& path);

// Where and how large the mark is drawn on a W x H frame.
struct Geometry {
  std::uint32_t width = 0;   // tw: width_pct of the long edge, 1 ... W
  std::uint32_t height = 0;  // th: the mark's own shape, 1 ... H
  std::int64_t x = 0;        // top-left corner; negative when the margin is large
  std::int64_t y = 0;
  bool operator==(const Geometry&) const = default;
};
Geometry place(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t mark_width,
                std::uint32_t mark_height, const lx_core::settings::Watermark& settings);

// Draws the mark into the frame: resized to its placement (Lanczos when it
// shrinks, triangle when it grows or keeps its width), blended with its
// alpha times opacity_pct; pixels outside the frame are dropped. A mark
// with a zero side or an opacity of 0 leaves the frame as it is. The caller
// tests `enabled`.
void apply(RgbImage& frame, const RgbaImage& mark, const lx_core::settings::Watermark& settings);

// A small PNG of the mark for the page: longer side at most `largest`
// (clamped to 16 ... 1024; never enlarged), 8-bit RGBA, fast compression.
std::expected<std::vector<std::uint8_t>, std::string> thumbnail(const std::filesystem::path& path,
                                                                std::uint32_t largest);

}  // namespace lx_image::watermark
