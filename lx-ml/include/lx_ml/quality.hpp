// The eighteen model-free quality measures of a photograph, anchored on its
// largest face or, without faces, on a frequency-tuned saliency map.
//
// Everything but the clipping and percentiles works on a working copy whose
// longer side is about 256 pixels (frames no larger are measured as they
// are); the luma histogram reads the whole frame once. Pure and re-entrant.
#pragma once

#include <span>

#include "lx_core/model/photo.hpp"
#include "lx_image/image.hpp"
#include "lx_ml/faces.hpp"

namespace lx_ml::quality {

// The working copy's longer side.
inline constexpr float kWorkingSide = 256.0f;

// The measures of `image` with the detector's boxes (only their x, y, w, h
// are read). resolved_detail is always 0: the analyser fills it in. Frames
// under 16 pixels on a side give the neutral record.
lx_core::model::QualityMetrics measure_with_faces(const lx_image::RgbImage& image,
                                                  std::span<const faces::FaceBox> faces);

// The frequency-tuned saliency of a frame in CIE L*a*b*: the distance of
// each pixel's 5 x 5 mean from the frame's mean, divided by the largest
// when that is above 1e-6. One value per pixel, row-major.
std::vector<float> saliency(const lx_image::RgbImage& working);

}  // namespace lx_ml::quality
