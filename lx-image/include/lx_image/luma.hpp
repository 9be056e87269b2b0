// Luma weights, written once.
//
// BT.709 (0.2126, 0.7152, 0.0722) is the program's luma: on linear values
// in the tone engine and the colour ranges, and directly on display-encoded
// values or bytes in the masks' bands and grey guide, the garment crease
// step, the landscape elements, the lens measurement and the analyser. The
// portrait and animal operators work in YCbCr on display-encoded values
// with the BT.601 weights (0.299, 0.587, 0.114).
//
// The sums run left to right, (wr r + wg g) + wb b, in floats; vector loops
// that call these keep that order per lane.
#pragma once

#include <cstdint>

namespace lx_image::luma {

inline constexpr float kRed709 = 0.2126f, kGreen709 = 0.7152f, kBlue709 = 0.0722f;
inline constexpr float kRed601 = 0.299f, kGreen601 = 0.587f, kBlue601 = 0.114f;

// BT.709 luma of (r, g, b), in the channels' own scale.
__attribute__((always_inline)) inline float rec709(float r, float g, float b) noexcept {
  return kRed709 * r + kGreen709 * g + kBlue709 * b;
}
// ... of an RGB pixel's bytes (0 ... 255).
__attribute__((always_inline)) inline float rec709(const std::uint8_t* rgb) noexcept {
  return rec709(static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2]));
}
// ... of three interleaved floats.
__attribute__((always_inline)) inline float rec709(const float* rgb) noexcept { return rec709(rgb[0], rgb[1], rgb[2]); }

// BT.601 luma of (r, g, b), in the channels' own scale.
__attribute__((always_inline)) inline float rec601(float r, float g, float b) noexcept {
  return kRed601 * r + kGreen601 * g + kBlue601 * b;
}

}  // namespace lx_image::luma
