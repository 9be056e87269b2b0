// Bilinear sampling between four neighbours (private): the blend written
// once. Callers keep their own addressing and edge rules (clamping to the
// last row and column, or counting neighbours outside as 0) and pass the
// four values and the position's fractions.
//
// Two forms, which differ in rounding and so are not interchangeable where
// bytes are pinned:
// - weights: (1 - fy) ((1 - fx) v00 + fx v10) + fy ((1 - fx) v01 + fx v11),
//   the alignment's warp, the features' descriptors and the learned
//   geometry's template matching;
// - steps: top = v00 + (v10 - v00) fx, bottom = v01 + (v11 - v01) fx, then
//   top + (bottom - top) fy, the retouching's patch sampling.
// v00 is at (x0, y0), v10 at (x0 + 1, y0), v01 at (x0, y0 + 1).
#pragma once

namespace lx_image::bilinear {

inline float weights(float v00, float v10, float v01, float v11, float fx, float fy) noexcept {
  return (1.0f - fy) * ((1.0f - fx) * v00 + fx * v10) + fy * ((1.0f - fx) * v01 + fx * v11);
}

inline float steps(float v00, float v10, float v01, float v11, float fx, float fy) noexcept {
  const float top = v00 + (v10 - v00) * fx;
  const float bottom = v01 + (v11 - v01) * fx;
  return top + (bottom - top) * fy;
}

}  // namespace lx_image::bilinear
