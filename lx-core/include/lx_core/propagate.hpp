// Carrying an edit from the photograph it was made on to other photographs.
//
// An edit becomes a StyleDelta: the edit as it renders (a switched-off
// operator's dials at rest), without what belongs only to its own
// photograph (framing, retouching, painted masks, the bypass switches),
// with exposure, white balance and tone curves expressed
// relative to that photograph's tones and as-shot white balance. Deltas
// average with weights, lean toward one another, and solve back into a
// whole edit for another photograph from that photograph's statistics.
//
// Everything here is a pure function: no state, no locks, no failures.
// Internal arithmetic of the curve map runs in double so that an anchor
// maps exactly onto its counterpart; results are 32-bit floats.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/special_members.hpp"

namespace lx_core::propagate {

// The dials travel as the edit's own members, each chosen by its row's
// carry rule (model/dial.hpp): the edit as it renders (a switched-off
// operator's dials at rest), with everything that belongs to its own
// photograph at its default, no temperature (it travels as `mired_shift`),
// only the layers that select segmentation classes, their painted-mask
// references emptied, and no garment touch-ups. Beside them, what solving
// for another photograph needs of this one's tones and white balance.
struct StyleDelta : model::EditParams {
  std::optional<float> exposed_p50;  // 2^ev × max(p50, 1e-4); none when ev is exactly 0
  std::optional<float> exposed_p99;  // 2^ev × max(p99, 1e-4); none when ev is exactly 0
  std::optional<float> mired_shift;  // 1e6 / wb_temp − 1e6 / as-shot
  std::array<float, 3> tone_anchors{0.0f, 0.0f, 0.0f};  // sRGB-encoded p01, p50, p99

  LX_SPECIAL_MEMBERS_OUT_OF_LINE(StyleDelta);

  StyleDelta clone() const { return *this; }
  bool operator==(const StyleDelta&) const;
};

// The x positions of the master-curve points a fitted edit moves (the edit
// fit sets its curve's points only here). Deltas whose master curves hold
// exactly these positions average point by point; a delta without a master
// curve counts as the identity there, and a curve at other positions (one
// drawn by hand) takes no part in the mean.
inline constexpr std::array<float, 2> kFittedCurveX{0.25f, 0.75f};

// How solve_member sets exposure: from the photograph's own tones
// (automatic), from the delta's exposed levels alone (unknown), or from a
// known EV100 difference (this photograph's minus the key's).
class EvShift {
 public:
  enum class Mode { Automatic, Unknown, Known };
  static EvShift automatic() noexcept { return EvShift(Mode::Automatic, 0.0f); }
  static EvShift unknown() noexcept { return EvShift(Mode::Unknown, 0.0f); }
  static EvShift known(float difference) noexcept { return EvShift(Mode::Known, difference); }
  Mode mode() const noexcept { return mode_; }
  float difference() const noexcept { return difference_; }

 private:
  EvShift(Mode m, float d) noexcept : mode_(m), difference_(d) {}
  Mode mode_;
  float difference_;
};

// A white balance to fall back on when no mired shift applies.
struct WhiteBalance {
  std::optional<float> temp;  // kelvin
  float tint = 0.0f;
};

StyleDelta style_delta(const model::EditParams& edit, const model::PhotoStats& stats,
                       std::optional<float> asshot_temp);

// Nothing for no deltas. Weights of the wrong count weigh every delta 1.
// The master curve is the weighted mean of the curves at kFittedCurveX,
// empty when no delta has one; the colour curves are empty.
std::optional<StyleDelta> mean_delta_weighted(std::span<const StyleDelta> deltas, std::span<const float> weights);

// `from` moved toward `toward` by `weight` (clamped to 0..1); exposure,
// anchors, colour ranges, layers and depth blur are toward's, its curves
// pulled toward the identity by 1 − weight.
StyleDelta lean_toward(const StyleDelta& from, const StyleDelta& toward, float weight);

// The whole edit that reproduces `delta` on a photograph with `stats` and
// `asshot_temp`. Geometry and hand work are left at their defaults.
model::EditParams solve_member(const StyleDelta& delta, const model::PhotoStats& stats,
                               std::optional<float> asshot_temp, const std::optional<WhiteBalance>& wb_fallback,
                               EvShift ev_shift);

// The points with x and y mapped piecewise-linearly through (0,0), anchors,
// (1,1) (an undefined x becomes 1, its y kept); unchanged unless both
// anchor triples increase strictly inside (0, 1).
std::vector<model::Point> reanchor_curve(std::span<const model::Point> points, const std::array<float, 3>& from,
                                         const std::array<float, 3>& to);

}  // namespace lx_core::propagate
