// Finding the sky of a photograph without a model: the segmentation
// fallback when the installation has no segmentation model.
#pragma once

#include <optional>

#include "lx_image/image.hpp"
#include "lx_ml/segment.hpp"

namespace lx_ml::sky {

struct Found {
  segment::LabelMap map;  // 2 on the sky, 65535 elsewhere; engine sky only
  float share = 0.0f;       // of the frame, 0.04 ... 0.97
  float confidence = 0.0f;  // 0 ... 1
};

// The one sky region grown from smooth, bright seeds near the top of the
// frame, or none. Pure and deterministic.
std::optional<Found> detect(const lx_image::RgbImage& frame);

}  // namespace lx_ml::sky
