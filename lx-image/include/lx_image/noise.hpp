// The sensor noise model of a frame, estimated from the frame alone.
//
// A pixel whose noise-free value is x carries noise of variance
// alpha x + sigma_sq (the Poisson-Gaussian noise level function). The
// estimate cuts each plane into 8 x 8 tiles, measures each tile's noise by
// the median of 96 second differences, bins the tiles by mean intensity and
// fits a line through the bins by Huber-weighted least squares. The
// generalised Anscombe transform turns such noise into noise of unit
// variance; a table of its exact expectation removes its bias.
//
// Planes are linear with black at 0 and the clipping point at 1: the
// intensity window of the bins (0.003 ... 0.97) and the transform's range
// rest on that. Sums over tiles, regression sums and the table accumulate in
// double precision; samples, bins and models are single precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lx_image/plane.hpp"

namespace lx_image::noise {

// One plane of a frame (lx_image/plane.hpp).
using Plane = lx_image::Plane;

// What one tile yields.
struct Sample {
  float mean = 0.0f;
  float variance = 0.0f;
};

// One intensity bin: its mean intensity, noise variance and sample count.
struct Bin {
  float mean = 0.0f;
  float variance = 0.0f;
  float count = 0.0f;
};

// The noise level function: variance = alpha x + sigma_sq.
struct Nlf {
  float alpha = 0.0f;
  float sigma_sq = 0.0f;
  bool operator==(const Nlf&) const = default;
};

// The debug text written into log lines: "Nlf { alpha: .., sigma_sq: .. }".
inline std::string debug_text(const Nlf& n) {
  return fmt::format("Nlf {{ alpha: {}, sigma_sq: {} }}", n.alpha, n.sigma_sq);
}

// The generalised Anscombe transform of a model and its algebraic inverse:
// for v >= -0.375 a, F(v) = (2 / a) sqrt(max(a v + 0.375 a^2 + s, 0)); below,
// the tangent line at that point, so F is defined and invertible everywhere.
// a = max(alpha, 1e-12), s = sigma_sq, sigma = sqrt(max(s, 1e-20)).
struct Vst {
  explicit Vst(const Nlf& n) noexcept
      : a(std::max(n.alpha, 1e-12f)), s(n.sigma_sq), sigma(std::sqrt(std::max(n.sigma_sq, 1e-20f))) {}
  float forward(float v) const noexcept {
    if (v >= -0.375f * a) return (2.0f / a) * std::sqrt(std::max(a * v + 0.375f * a * a + s, 0.0f));
    return (v + 0.375f * a) / sigma + 2.0f * sigma / a;
  }
  float inverse(float d) const noexcept {
    if (d >= 2.0f * sigma / a) {
      const float h = d * a / 2.0f;
      return (h * h - 0.375f * a * a - s) / a;
    }
    return sigma * (d - 2.0f * sigma / a) - 0.375f * a;
  }
  float a, s, sigma;
};

// The expectation of F(z) for Poisson-Gaussian z on a grid of 1024 values
// from 0 to 40 alpha, to take the transform's bias out.
struct InvTable {
  std::vector<float> xs;
  std::vector<float> expected;
  float alpha = 0.0f;
  float sigma_sq = 0.0f;

  static InvTable build(float alpha, float sigma_sq);
  // E[F(z) | x] - F(x), linearly interpolated; 0 from the grid's end on, the
  // value at 0 for negative x.
  float bias(float x) const noexcept {
    const std::size_t n = xs.size();
    if (n < 2 || expected.size() != n || !(x < xs.back())) return 0.0f;
    const float step = xs.back() / static_cast<float>(n - 1);
    if (!(step > 0.0f)) return 0.0f;
    const float xp = std::max(x, 0.0f);
    const float t = xp / step;
    const std::size_t i = std::min(n - 2, static_cast<std::size_t>(t));
    const float e = expected[i] + (expected[i + 1] - expected[i]) * (t - static_cast<float>(i));
    return e - Vst(Nlf{alpha, sigma_sq}).forward(xp);
  }
};

// The first estimate from the noisy planes; none without enough usable
// tiles.
std::optional<Nlf> fit(std::span<const Plane> planes);
// The estimate from the noise a denoiser removed (noisy minus denoised,
// binned by the denoised intensity); none when the lists differ in length.
// Pairs of different sizes contribute nothing.
std::optional<Nlf> refit(std::span<const Plane> noisy, std::span<const Plane> denoised);
// The standard deviation of the noise left in stabilised planes, binned by
// the intensity of their linear planes (1 for a correct model); none when
// the lists differ in length or nothing qualifies.
std::optional<float> stabilised_level(std::span<const Plane> stabilised, std::span<const Plane> linear);
// The same for the planes mapped through a model's transform, each tile
// mapped as it is read (nothing is stored).
std::optional<float> stabilised_level(std::span<const Plane> linear, const Nlf& model);

// The steps: one sample per whole 8 x 8 tile, tile row by tile row (with a
// guide: means from the guide, differences of plane minus guide); 32 bins of
// equal width over the samples' means, dropping bins under 8 samples and
// averaging a low band of each bin's sorted variances (late: a higher band,
// for the refit); the Huber-weighted line through the bins.
std::vector<Sample> block_samples(const Plane& plane, const Plane* guide = nullptr);
std::vector<Bin> bin(const std::vector<Sample>& samples, bool late);
std::optional<Nlf> robust_fit(const std::vector<Bin>& bins);

}  // namespace lx_image::noise
