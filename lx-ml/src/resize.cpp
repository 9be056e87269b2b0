/*
 * Forwards resizing to the image library, fixing Lanczos3 as the filter for grey planes so that
 * callers need not choose one.
 */
#include "lx_ml/resize.hpp"

#include "lx_image/resize.hpp"

namespace lx_ml::resize {

lx_image::RgbImage rgb(const lx_image::RgbImage& frame, std::uint32_t w, std::uint32_t h) {
  return lx_image::resize::rgb(frame, w, h);
}

lx_image::GrayImage luma(const lx_image::GrayImage& frame, std::uint32_t w, std::uint32_t h) {
  return lx_image::resize::resample(frame, w, h, lx_image::resize::Filter::Lanczos3);
}

}  // namespace lx_ml::resize
