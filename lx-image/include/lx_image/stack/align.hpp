// Frame alignment: brings a frame of a stack into the geometry of the
// reference. A whole-pixel shift search on the coarsest pyramid level, then
// coarse-to-fine refinement of an 8-parameter homography by Enhanced
// Correlation Coefficient maximisation (Evangelidis and Psarakis) on a
// log-luminance signal, so that brightness differences between the frames
// of a bracket become offsets.
//
// Homographies are 3 x 3 row-major doubles h0 ... h8 mapping reference
// pixel (x, y) to frame pixel (u, v); h8 = 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lx_image/stack/pyramid.hpp"

namespace lx_image::stack::align {

using Homography = std::array<double, 9>;
inline constexpr Homography kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

struct Signal {
  pyramid::Img plane;               // one channel: ln(linear luma + 0.001)
  std::vector<std::uint8_t> mask;   // 1 where the pixel may be used
};

struct Aligned {
  Homography homography = kIdentity;
  double score = 0.0;  // zero-mean normalised correlation on the finest level; 0 when unmeasured
};

// The accumulator of one pass over a pyramid level.
struct Sums {
  std::array<double, 64> hessian{};  // upper triangle accumulated
  std::array<double, 8> image_proj{}, template_proj{};
  double ei = 0, cross = 0, et = 0, sum_t = 0, sum_i = 0, count = 0;
  Sums& operator+=(const Sums& o);
};

Signal align_signal(const pyramid::Img& frame);
Aligned align(const Signal& anchor, const Signal& frame);
// The frame resampled at the anchor's geometry, and its coverage plane.
std::pair<pyramid::Img, pyramid::Samples> warp(const pyramid::Img& frame, const Homography& h, std::size_t width,
                                                 std::size_t height);
// A frame kept as 16-bit samples while it is warped (6 bytes a pixel where
// its floats take 12): every sample k reads as k / 65535, as the loader
// reads a 16-bit file.
struct Compact {
  lx_image::samples::Vector<std::uint16_t> samples;  // written whole by compact
  std::size_t width = 0, height = 0, channels = 0;
};
// The frame's samples as 16-bit levels, when every one of them is exactly
// such a level (a frame read from a 16-bit file); nothing otherwise.
std::optional<Compact> compact(const pyramid::Img& frame);
// The frame that 16-bit levels were made from (as compact makes them),
// sample for sample.
pyramid::Img expanded(std::span<const std::uint16_t> levels, std::size_t width, std::size_t height,
                      std::size_t channels);
// The same warp from a compact frame: the same result as from the frame it
// was made from.
std::pair<pyramid::Img, pyramid::Samples> warp(const Compact& frame, const Homography& h, std::size_t width,
                                                 std::size_t height);
// S H S^-1 / its bottom-right entry, S = diag(s, s, 1).
Homography rescale(const Homography& h, double s);

// The inner pieces, exposed for their tests.
std::pair<std::int32_t, std::int32_t> coarse_shift(const pyramid::Img& anchor, const std::vector<std::uint8_t>& mask,
                                                   const pyramid::Img& frame);
std::pair<pyramid::Img, pyramid::Img> gradients(const pyramid::Img& plane);
std::optional<float> sample(const pyramid::Img& plane, double u, double v);
std::optional<std::array<double, 8>> solve8(const std::array<double, 64>& a, const std::array<double, 8>& b);

}  // namespace lx_image::stack::align
