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

#include <bit>
#include <cstdint>
#include <limits>

namespace lx_image::camera_look::box_passes {

// floor(n / d) for every n <= most < 2^30 by a 32-bit multiplier and a
// shift: with 2^(L-1) < d <= 2^L, n < 2^N and k = N + L, m = ceil(2^k / d)
// < 2^32 and n * m / 2^k = n / d + n * e / (d * 2^k) with e = m * d - 2^k <
// d, so the added part stays under 1 / d and the floor is exact. Eight or
// sixteen lanes at a time where the processor allows, the same arithmetic
// one at a time elsewhere.
//
// Lanes also take the quotient as a float product where that is exact and
// cheaper: with c = RN(1/d) and n + 1/2 exact, RN((n + 1/2) c) is within
// (n + 1/2)/d * 2^-23 (and a hair) of (n + 1/2)/d, whose distance to the
// integers on either side is at least 1/(2d); the error stays under that
// while n + 1/2 < 2^22, and then the product's truncation is floor(n / d).
struct LaneDivider {
  std::uint32_t m = 0;
  int k = 0;
  float reciprocal = 0.0f;  // RN(1/d) where every n <= most allows the float product, else 0
  LaneDivider(std::uint64_t d, std::uint64_t most) {
    k = std::bit_width(most) + std::bit_width(d - 1);
    m = static_cast<std::uint32_t>(((std::uint64_t{1} << k) + d - 1) / d);
    if (most + 1 < (std::uint64_t{1} << 22)) reciprocal = 1.0f / static_cast<float>(d);
  }
  std::uint32_t operator()(std::uint32_t n) const noexcept {
    return static_cast<std::uint32_t>((std::uint64_t{n} * m) >> k);
  }
  // The float product one lane computes (reciprocal != 0).
  std::uint32_t by_float(std::uint32_t n) const noexcept {
    return static_cast<std::uint32_t>((static_cast<float>(n) + 0.5f) * reciprocal);
  }
};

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

// The pieces of the passes, for callers that run them strip by strip over
// rows they hold (the look's base and activity planes): the same integers.
//
// Whether a pass of radius r over T samples keeps its sums within 32-bit
// lanes, and whether the pieces below run in lanes on this processor.
template <class T>
bool fits_lanes(std::uint32_t r) noexcept;
bool runs_in_lanes() noexcept;

// The divider of a pass of radius r over T samples (fits_lanes<T>(r)).
template <class T>
LaneDivider divider_of(std::uint32_t r) {
  const std::uint64_t d = 2 * std::uint64_t{r} + 1;
  return LaneDivider(d, std::uint64_t{std::numeric_limits<T>::max()} * d + r);
}

// One line of a row pass: `pad` is the line of n samples with r copies of
// each end sample on either side (n + 2r values).
template <class T>
void row_from_pad(const std::uint32_t* pad, T* out, std::uint32_t n, std::uint32_t r, const LaneDivider& div) noexcept;

// Rows y0 ... y1 - 1 of a column pass over a plane of rows 0 ... last and w
// samples each, of which the caller holds rows first ... (every row the
// windows reach, clamped to the plane) at in, one after the other; the
// output rows go one after the other to out. `sums` holds w values.
template <class T>
void column_run(const T* in, std::int64_t first, std::int64_t last, std::uint32_t w, std::int64_t y0, std::int64_t y1,
                std::uint32_t r, const LaneDivider& div, T* out, std::uint32_t* sums) noexcept;

// One row of a column pass fed a row at a time: out gets the means of the
// window whose sums (w values) are given, (sums + r) / d, and the window
// then moves down a row, sums += add - sub. `column_add` adds a row into
// the sums, for the first window.
template <class T>
void column_step(std::uint32_t* sums, const T* add, const T* sub, T* out, std::uint32_t w, std::uint32_t r,
                 const LaneDivider& div) noexcept;
template <class T>
void column_add(std::uint32_t* sums, const T* row, std::uint32_t w) noexcept;

}  // namespace lx_image::camera_look::box_passes
