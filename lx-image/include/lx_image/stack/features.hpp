// Feature points of a grey frame and their matching between two frames, in
// the manner of multi-scale oriented patches: corners of a smoothed
// structure tensor on up to three pyramid levels, thinned to an even spread
// by adaptive non-maximal suppression, each described by an 8 x 8 patch
// sampled along its dominant gradient and normalised for brightness and
// contrast; matches are mutual nearest neighbours that pass a distance-ratio
// test. Images here have one channel and at least one pixel a side.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "lx_image/stack/pyramid.hpp"

namespace lx_image::stack::features {

struct Corner {
  float x = 0, y = 0;  // on its level, refined below the pixel
  float response = 0;
};

struct Feature {
  std::array<float, 64> descriptor{};  // row by row, mean 0 and deviation 1
  float x = 0, y = 0;                  // in pixels of the image given to detect
};

std::vector<Feature> detect(const pyramid::Img& image, std::size_t budget);
// (index in a, index in b), ascending in a.
std::vector<std::pair<std::size_t, std::size_t>> match_features(const std::vector<Feature>& a,
                                                                const std::vector<Feature>& b);

// The steps of detect, exposed for their tests.
pyramid::Img blur(const pyramid::Img& image, float sigma);
std::pair<pyramid::Img, pyramid::Img> gradients(const pyramid::Img& image);
float bilinear(const pyramid::Img& image, float x, float y);
// The corners of a level (strongest first) from its blurred gradients.
std::vector<Corner> corners(const pyramid::Img& gx, const pyramid::Img& gy);
// Keeps `quota` of the corners (sorted strongest first), evenly spread.
std::vector<Corner> spread(const std::vector<Corner>& sorted, std::size_t quota);

}  // namespace lx_image::stack::features
