// One pass over a whole frame for everything the analyser counts on every
// pixel: the luma histogram and clipping counts of the quality measures, the
// cell sums and luma bins of the model-free embedding, and (when asked) the
// grey frame of integer luma. The analyser reads its frame once; the
// measures called on their own make the same pass for their own part.
#pragma once

#include <array>
#include <cstdint>

#include <span>
#include <vector>

#include "lx_core/model/photo.hpp"
#include "lx_image/image.hpp"
#include "lx_image/luma.hpp"
#include "lx_ml/faces.hpp"

namespace lx_ml::detail {

// 0.2126 R + 0.7152 G + 0.0722 B of 8-bit values, in f32 and in this order:
// the luma every model-free measure reads.
inline float luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) noexcept {
  return lx_image::luma::rec709(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

struct Census {
  std::uint64_t pixels = 0;
  // Quality: luma 0.2126 R + 0.7152 G + 0.0722 B (f32) rounded to a bin;
  // luma of 254 or more; R, G and B all below 2.
  std::array<std::uint64_t, 256> luma{};
  std::uint64_t highlights = 0;
  std::uint64_t shadows = 0;
  // The model-free embedding: R, G, B sums per cell of a 4 x 4 grid, the
  // pixels per grid column and row, and min(trunc(luma / 255 x 16), 15).
  std::array<std::array<std::uint64_t, 3>, 16> cells{};
  std::array<std::uint64_t, 4> columns{};
  std::array<std::uint64_t, 4> rows{};
  std::array<std::uint64_t, 16> bins{};
};

// The census of `image`; with `grey`, also its integer luma
// (2126 R + 7152 G + 722 B) / 10000 at full size.
Census census(const lx_image::RgbImage& image, lx_image::GrayImage* grey = nullptr);

// The measures of quality::measure_with_faces and the embedding of
// embed::fallback_embedding from a census already taken of the frame.
lx_core::model::QualityMetrics measure_quality(const lx_image::RgbImage& image, std::span<const faces::FaceBox> faces,
                                               const Census& census);
std::vector<float> fallback_from(const Census& census);

}  // namespace lx_ml::detail
