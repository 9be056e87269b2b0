// Dehaze by the dark-channel prior: the haze colour (airlight) and how much
// light comes through it (transmission) are estimated on a pooled copy of at
// most 768 x 768 cells, the transmission refined by a guided filter steered
// by the luma, and the haze model solved per pixel in linear light at full
// resolution. Positive amounts take haze out, negative ones add it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lx_image/image.hpp"

namespace lx_image::dehaze {

// In place; amount -100 ... 100. Within +-0.01, or with a side under 8
// pixels, nothing changes.
void apply(RgbImage& frame, float amount);

// The pooled grid of a frame: cells of b x b pixels, pw x ph of them, the
// dark-channel patch radius r and the guided filter's radius R (in cells).
struct Grid {
  std::uint32_t b = 1, pw = 0, ph = 0, r = 3, filter_r = 3;
  bool operator==(const Grid&) const = default;
};
Grid grid_for(std::uint32_t width, std::uint32_t height) noexcept;

// What dehaze reads from a frame before the amount matters: the airlight,
// the luma and the transmission filter's coefficients.
struct Estimate {
  Grid grid;
  std::array<float, 3> airlight{};
  std::vector<float> luma;         // linear, per pixel
  std::vector<float> alpha, beta;  // the guided filter's coefficients, per cell
};
// As apply, for callers that take one frame to several amounts (the edit
// fit): `estimated`, when set, is this very frame's estimate and is used;
// when one is needed and none is set, it is made and kept there.
void apply(RgbImage& frame, float amount, std::optional<Estimate>& estimated);

// The airlight from the patch-minimum dark channel `dark` and the cells'
// mean linear colours (three per cell): the mean colour of the brightest
// quarter of the cells with the largest dark channel (at least 32 of them,
// or 0.1 per cent of the cells), each channel within 0.05 ... 1. `used`
// receives how many cells were averaged, when given.
std::array<float, 3> airlight(std::span<const float> dark, std::span<const float> mean_rgb,
                              std::uint32_t* used = nullptr);

// The window filters over a pooled plane (pw x ph): minimum and mean over
// the (2r + 1) x (2r + 1) window; the minimum's window is cut off at the
// edges, the mean repeats the edge values and always divides by (2r + 1)^2.
std::vector<float> min_box(const std::vector<float>& plane, std::uint32_t pw, std::uint32_t ph, std::uint32_t r);
std::vector<float> box_blur(const std::vector<float>& plane, std::uint32_t pw, std::uint32_t ph, std::uint32_t r);

}  // namespace lx_image::dehaze
