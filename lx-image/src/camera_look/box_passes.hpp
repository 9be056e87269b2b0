// The integer box passes of the camera look (private).
//
// One pass along every row (or column) of a w x h plane: output sample j of
// a line of n samples is floor((S + r) / (2r + 1)), S the sum of
// in[clamp(j + k, 0, n - 1)] for k = -r ... r. The window repeats the line's
// end samples and the mean is rounded half up. These are not the float box
// means of clarity and dehaze (lx_image::box): they round to integers at
// every pass and work on 8- and 16-bit planes, so a look applied twice gives
// the same bytes on any machine.
//
// A running sum makes each sample O(1) whatever the radius; rows run in
// parallel, columns in parallel blocks of neighbouring columns. Integer
// arithmetic throughout: the result does not depend on the thread count.
#pragma once

#include <cstdint>

namespace lx_image::camera_look::box_passes {

// Along every row of src into dst (both w x h).
template <class T>
void blur_rows(const T* src, T* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r);
// Along every column of src into dst (both `planes` w x h planes, one
// after the other; each plane's columns end at its own edges).
template <class T>
void blur_cols(const T* src, T* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r, std::uint32_t planes = 1);

// Rows from `plane` into `scratch`, columns back into `plane`, `times` times;
// `planes` w x h planes one after the other in both, each blurred alone
// (in the same passes, so that they share their waits).
template <class T>
void blur(T* plane, T* scratch, std::uint32_t w, std::uint32_t h, std::uint32_t r, int times,
          std::uint32_t planes = 1);

}  // namespace lx_image::camera_look::box_passes
