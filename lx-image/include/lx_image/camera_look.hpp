// The photograph's fitted camera look.
#pragma once

#include "lx_image/image.hpp"

namespace lx_image::camera_look {

class LookLut {
 public:
  // Applies the look to an 8-bit frame in place; strength and smoothing in
  // percent (the edit's camera_look and camera_look_smooth).
  void apply_with(RgbImage& frame, float strength, float smoothing) const;
};

}  // namespace lx_image::camera_look
