// Global sharpness of a grey frame: the Laplacian variance of its sharpest
// region, model-free.
#pragma once

#include "lx_image/image.hpp"

namespace lx_ml::blur {

// The largest variance of the 4-neighbour Laplacian over a 4 x 4 grid of
// tiles (each tile's own border rows and columns left out), on the 0..255
// scale; 0 for frames under 8 pixels on a side or without tile interiors.
float sharpness(const lx_image::GrayImage& gray);

// The sharpness of the frame halved in both directions (triangle filter):
// detail that survives at half size. Frames under 16 pixels on a side are
// measured as they are.
float resolved(const lx_image::GrayImage& gray);

}  // namespace lx_ml::blur
