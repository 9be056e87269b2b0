// paint, lassos, gradients, luminance: pass-throughs for now. Rasterising painted masks; resampling masks.
#pragma once

#include <cstdint>
#include <vector>

#include "lx_core/model/painted.hpp"
#include "lx_image/image.hpp"

namespace lx_image::mask {

// Each draws its parts into the mask in place; erasing parts subtract.
void paint(Mask& mask, const std::vector<lx_core::model::Stroke>& strokes);
void lassos(Mask& mask, const std::vector<lx_core::model::Lasso>& lassos);
void gradients(Mask& mask, const std::vector<lx_core::model::Gradient>& gradients);
void luminance(Mask& mask, const RgbImage& frame, const std::vector<lx_core::model::LumaBand>& bands);

// A mask of exactly width x height: all 0 when either is 0, a copy when the
// size already matches, else resampled.
Mask upscale(const Mask& mask, std::uint32_t width, std::uint32_t height);

}  // namespace lx_image::mask
