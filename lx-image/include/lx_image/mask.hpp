// Coverage masks: rasterising painted masks, snapping model masks to the
// photograph's edges, and resampling masks to a frame's size.
//
// A coverage mask holds one byte per pixel, 0 outside and 255 inside. An
// adding shape raises a pixel to max(old, v); an erasing one lowers it to
// min(old, 255 - v).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lx_core/model/painted.hpp"
#include "lx_image/image.hpp"

namespace lx_image::mask {

// Each draws its parts into the mask in place; erasing parts subtract.
void paint(Mask& mask, const std::vector<lx_core::model::Stroke>& strokes);
void lassos(Mask& mask, const std::vector<lx_core::model::Lasso>& lassos);
void gradients(Mask& mask, const std::vector<lx_core::model::Gradient>& gradients);
void luminance(Mask& mask, const RgbImage& frame, const std::vector<lx_core::model::LumaBand>& bands);

// A mask of exactly width x height, resampled bilinearly with pixel centres
// aligned (also when reducing: no area averaging); a copy when the size
// already matches; all 0 and at least 1 x 1 when a size is 0.
Mask upscale(const Mask& mask, std::uint32_t width, std::uint32_t height);

// --- Numeric helpers of the mask code -------------------------------------

// Separable box mean of a width x height plane (both at least 1): along rows,
// then along columns, each at a half-width of min(radius, (side - 1) / 2)
// but at least 1 (so radius 0 still averages three taps), ends repeated.
std::vector<float> box_blur(std::span<const float> plane, std::uint32_t width, std::uint32_t height,
                            std::uint32_t radius);
// One such pass along a row of n values.
void pass_row(const float* src, float* dst, std::uint32_t n, std::uint32_t radius);

// The image's Rec. 709 luma of its 8-bit values / 255, averaged over the
// area each cell of a w x h grid covers (every cell covers at least one
// source row and column, so shrinking averages and enlarging repeats).
std::vector<float> luminance_at(const RgbImage& image, std::uint32_t w, std::uint32_t h);
// The same cells' mean R, G, B / 255, as w x h interleaved triples.
std::vector<float> colour_at(const RgbImage& image, std::uint32_t w, std::uint32_t h);

// Edge-aware guided filters (regularisation 1e-4) of `input` led by a grey
// guide or by three colour planes, all w x h, box means at `radius`.
std::vector<float> guided(std::span<const float> guide, std::span<const float> input, std::uint32_t w,
                          std::uint32_t h, std::uint32_t radius);
std::vector<float> guided_colour(std::span<const float> r, std::span<const float> g, std::span<const float> b,
                                 std::span<const float> input, std::uint32_t w, std::uint32_t h,
                                 std::uint32_t radius);

// --- Refinement of model masks --------------------------------------------

// The reduced size a refinement works at for a photograph of W x H: at most
// 1024 pixels on the long side, and the filter radii that go with it.
struct Working {
  std::uint32_t width = 1, height = 1;
  std::uint32_t long_side = 1;
  std::uint32_t grey_radius = 2;    // guided filter led by the luma
  std::uint32_t colour_radius = 2;  // guided filter led by the colours
  std::uint32_t smoothing = 1;      // the final box mean of refine_by
};
Working working_size(std::uint32_t width, std::uint32_t height);

// A coarse model mask (mask_width x mask_height bytes, non-zero inside)
// snapped to the photograph's edges, at the photograph's size. Led by the
// luma, or by the colours when `colour_guide` is set. A mask buffer shorter
// than its size, or any size 0, gives an all-zero mask of at least 1 x 1.
Mask refine_by(std::span<const std::uint8_t> mask, std::uint32_t mask_width, std::uint32_t mask_height,
               const RgbImage& photo, bool colour_guide);
// A depth field (width x height nearness values 0 ... 1, not binarised)
// snapped to the photograph's edges, as bytes at the photograph's size. A
// field shorter than its size, or any size 0, gives an all-zero mask.
Mask refine_field(std::span<const float> field, std::uint32_t width, std::uint32_t height, const RgbImage& photo);

}  // namespace lx_image::mask
