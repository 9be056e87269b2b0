// Pass-through until the masks and enhancement-models work fills it in:
// no sky is found, so a segmentation without the model ends with its "no
// sky found" sentence.
#include "lx_ml/sky.hpp"

namespace lx_ml::sky {

std::optional<Found> detect(const lx_image::RgbImage& /*frame*/) { return std::nullopt; }

}  // namespace lx_ml::sky
