// The curve fitters of the look fits (private): isotonic regression, curves
// whose steps lie in a band, bounded bends, a Whittaker smoother, and the
// small helpers around them. All work on fixed 256-level (or 255-step)
// arrays of doubles on the calling thread.
#pragma once

#include <array>
#include <span>
#include <vector>

namespace lx_image::camera_look::fit {

using Levels = std::array<double, 256>;
using Steps = std::array<double, 255>;

// Weighted isotonic (non-decreasing) regression of the first
// min(values, weights) values by pooling adjacent violators. Blocks merge
// only when the earlier mean is strictly greater.
std::vector<double> pava(std::span<const double> values, std::span<const double> weights);

// The curve nearest `target` in weighted least squares whose every step lies
// in [lo, hi] (lo <= hi): alternating projections with Dykstra's
// corrections, at most 300 rounds, then shifted to the target's weighted
// mean.
Levels band_fit(const Levels& target, const Levels& weights, double lo, double hi);

// The steps nearest `steps` (equal weights) within [lo, hi] whose change
// from step to step is at most `bend`; where the two bounds conflict the bend
// wins.
Steps bend_bounded(const Steps& steps, double lo, double hi, double bend);

// Solves (W + 3000 D'D) z = W y, D the second difference: a smooth curve
// through weighted values. The values come back unchanged when the weights
// leave the system singular.
Levels whittaker(const Levels& y, const Levels& w);

// E[0] = 0 and E[k] the least weighted squared error of a non-decreasing fit
// to y[0 .. k-1], for k = 1 ... n.
std::vector<double> prefix_rising_error(std::span<const double> y, std::span<const double> w, std::size_t n);

// Each step the mean of the 15 steps around it (indices clamped).
Steps ease_steps(const Steps& s);

// The steps of a curve and the curve rebuilt from its steps (from 0).
Steps steps_of(const Levels& curve);
Levels rebuild(const Steps& steps);

// sum w (target - curve) / sum w, 0 when the weights do not sum above 0.
double weighted_offset(const Levels& target, const Levels& curve, const Levels& weights);

}  // namespace lx_image::camera_look::fit
