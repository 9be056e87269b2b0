// Row kernels of the RAW colour rendering (private; see raw_color.hpp).
//
// Each kernel is compiled for the baseline and for AVX2 from one body and
// chosen at run time (simd.hpp); both give the same bits. The per-pixel
// rendering is to_linear_srgb and the sRGB encoding with every branch
// written as a selection and exp, ln and the power of the encoding taken
// from vmath, so a row runs as vector code: the same formulas as the plain
// per-pixel functions, within a few units of the 16-bit output of them
// (the functions of libm and ours differ in their last bits).
//
// A row of the intermediate comes as three floats per camera pixel or as
// four 16-bit samples per pixel (the RAW decoder's own layout, the first
// three used, 65535 white: v / 65535 exactly as a float copy would hold it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lx_image/raw_color.hpp"

namespace lx_image::raw_color::rows {

// The clipping measure of n camera pixels: q = (r + g + b) * 0.5 / 3 +
// min(r, g, b) * 0.5 with each channel clamped to [0, 1].
void measure(const float* pixels, float* q, std::size_t n) noexcept;
void measure(const std::uint16_t* pixels, float* q, std::size_t n) noexcept;

// n camera pixels rendered with their blurred measure q into 16-bit sRGB
// (three samples a pixel).
void render(const float* pixels, const float* q, std::uint16_t* out, std::size_t n, const Multipliers& g,
            const Mat3& m) noexcept;
void render(const std::uint16_t* pixels, const float* q, std::uint16_t* out, std::size_t n, const Multipliers& g,
            const Mat3& m) noexcept;

}  // namespace lx_image::raw_color::rows
