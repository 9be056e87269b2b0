// Box means and minima over float planes (private): the building blocks of
// clarity's wide blur and of dehaze's window filters.
//
// A box mean of radius r along n values is the mean of the 2r + 1 values
// around each position, positions outside taking the nearest edge value, so
// the divisor is always 2r + 1. It runs as a sliding sum: start with r
// copies of the first value plus the values at 0 ... r (clamped to n - 1);
// at each j write sum / (2r + 1), then add the value at min(n - 1, j + r + 1)
// and subtract the one at max(0, j - r). The column pass does exactly this
// along every column (the same operations as transposing, passing along
// rows and transposing back), eight or more columns per vector step.
#pragma once

#include <cstdint>

namespace lx_image::box {

// Box mean of radius r along every row of src (w x h) into dst.
void mean_rows(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r);
// Box mean of radius r along every column of src into dst; with `planes`,
// src and dst hold that many w x h planes one after another, each passed on
// its own (in one parallel pass).
void mean_cols(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r,
               std::uint32_t planes = 1);

// The wide blur of clarity, details and sharpening: three times a box mean
// along rows then columns, the radius along each axis at most
// (side - 1) / 2 and at least 1. in is read only; tmp and out are w x h.
void blur3(const float* in, float* tmp, float* out, std::uint32_t w, std::uint32_t h, std::uint32_t radius);

// Minimum over the window [j - r, j + r] cut off at the plane's edges,
// along every row, then along every column (src and dst w x h), for planes
// without NaN. Each costs 2r + 1 vector comparisons per sample, so they
// suit the small radii of dehaze's windows.
void min_rows(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r);
void min_cols(const float* src, float* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r);

}  // namespace lx_image::box
