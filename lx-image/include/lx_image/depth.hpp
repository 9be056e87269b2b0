// Depth: synthetic lens blur from a depth map, the depth of the
// photograph's subject, and selections by distance.
#pragma once

#include <cstdint>
#include <vector>

#include "lx_core/model/photo.hpp"
#include "lx_image/image.hpp"

namespace lx_image::depth {

// Blurs what lies behind the focus depth, more the farther it is, in
// place. depth: nearness bytes of the frame's size (255 nearest); focus: the
// sharp nearness, 0 ... 1; amount 0 ... 100 (at 100 the farthest parts blur
// over 2.5 % of the long side). Pixels at or nearer than the focus keep
// their bytes; a depth map of another size, or a blur under 0.75 pixel,
// changes nothing.
void lens_blur(RgbImage& frame, const Mask& depth, float focus, float amount);

namespace testing {
using LensBlur = void (*)(RgbImage& frame, const Mask& depth, float focus, float amount);
// Makes `blur` what lens_blur does while it lives, so that the develop
// chain's lens-blur gate is tested against a blur that records its call.
// Not while frames are being developed.
class LensBlurOverride {
 public:
  explicit LensBlurOverride(LensBlur blur);
  ~LensBlurOverride();
  LensBlurOverride(const LensBlurOverride&) = delete;
  LensBlurOverride& operator=(const LensBlurOverride&) = delete;

 private:
  LensBlur before_;
};
}  // namespace testing

// A depth field as the depth add-on gives it: width x height nearness
// values, row-major, 0 the farthest and 1 the nearest part of the scene.
struct Field {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> values;
};

// The subject's nearness, 0 ... 1: a little behind the farthest of the
// faces that matter (score at least 0.2, at least a quarter of the largest
// face's area; each read as the median of its box), else the 90th
// percentile of the field's central half; 0.5 for an empty field. Works on
// the field's own precision, so no rounding to 8 bits moves the answer.
float subject_plane(const Field& field, const std::vector<lx_core::model::FaceRect>& faces);

// The soft mask of a distance range over the field: near and far on the 0
// (nearest) ... 100 (farthest) scale, in either order; each inner limit a
// smooth ramp 0.08 wide centred on it, a limit at an end of the scale none.
// One byte per field value, the field's size.
Mask band(const Field& field, float near, float far);

}  // namespace lx_image::depth
