// The CPU tone step over part of a frame (private to the engine).
#pragma once

#include "lx_image/engine/tone.hpp"

namespace lx_image::engine {

// A rectangle of a frame: left, top, width, height.
struct Region {
  std::uint32_t x0 = 0, y0 = 0, width = 0, height = 0;
};

// The bytes develop_cpu(frame, values, luts) has inside `region` (which must
// lie in the frame), as a frame of the region's size. Operators that look at
// more than the pixel (the colour ranges' judging blur, the vignette) see the
// whole frame, so the bytes are exactly the whole render's; only the rows
// and columns the region depends on are computed.
RgbImage develop_cpu_region(const RgbImage& frame, const OpValues& values, const OutputLuts& luts, Region region);

// frame = develop_cpu(frame, values, luts), without a second frame.
void develop_cpu_in_place(RgbImage& frame, const OpValues& values, const OutputLuts& luts);

}  // namespace lx_image::engine
