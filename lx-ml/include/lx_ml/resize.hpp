// The analyser's downscaling step: the image library's one resampler with
// the three-lobe Lanczos filter, for the colour and the grey working frames.
//
// The resampler never refuses a frame: one whose buffer is shorter than its
// stated size comes back as a zero frame of the asked size, so there is no
// second, plainer resize to fall back to.
#pragma once

#include <cstdint>

#include "lx_image/image.hpp"

namespace lx_ml::resize {

// The frame at exactly w x h (each at least 1); the same size gives a copy.
lx_image::RgbImage rgb(const lx_image::RgbImage& frame, std::uint32_t w, std::uint32_t h);
lx_image::GrayImage luma(const lx_image::GrayImage& frame, std::uint32_t w, std::uint32_t h);

}  // namespace lx_ml::resize
