// The per-pixel tone operators of the develop chain, on the CPU.
//
// They work on linear light (sRGB primaries, D65 white): white balance,
// exposure, contrast, highlight and shadow zones, saturation and vibrance,
// the colour ranges, the vignette. The result is encoded back to sRGB and
// passed through one 256-entry table per channel that carries whites,
// blacks, midtones and the four tone curves, so every tone adjustment that
// is a function of the encoded level costs one look-up per sample.
//
// op_values and build_output_luts are the numbers both the CPU path and a
// GPU path compute from, so the two agree.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lx_image/color/ranges.hpp"
#include "lx_image/engine/linear_image.hpp"
#include "lx_image/image.hpp"

namespace lx_core::model {
struct EditParams;
}

namespace lx_image::engine {

// The photograph's as-shot white balance, (temperature in kelvin, tint);
// absent reads as (6500, 0).
using AsShotWb = std::optional<std::pair<float, float>>;

// One curve control point (x, y), both 0 ... 1.
using CurvePoint = std::array<float, 2>;

struct OpValues {
  std::vector<color::RangeOps> ranges;
  bool vignette_on = false;
  float vig_ev = 0.0f;     // stops at the outer radius
  float vig_inner = 0.0f;  // normalised radius where the vignette starts
  float vig_outer = 0.0f;  // where it reaches full strength
  bool wb_on = false;
  float wb_r = 1.0f;
  float wb_b = 1.0f;
  float gain = 1.0f;   // exposure multiplier
  float c_exp = 1.0f;  // contrast exponent
  float hl_ev = 0.0f;  // highlight zone, stops
  float sh_ev = 0.0f;  // shadow zone, stops
  float sat = 0.0f;
  float vib = 0.0f;
  bool contrast_on = false;
  bool zones_on = false;
  bool satvib_on = false;
};

// The same operator values to the bit (so the same pixels), for callers
// that keep a frame developed with them; false when either has colour
// ranges, which are not compared.
bool same_bits(const OpValues& a, const OpValues& b) noexcept;

// The dials the operator values are computed from, as plain numbers (an
// edit's, or an edit with a layer's dials added).
struct ToneDials {
  std::optional<float> wb_temp{};
  float wb_tint = 0.0f;
  float ev = 0.0f;
  float contrast = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float saturation = 0.0f;
  float vibrance = 0.0f;
  float vignette_amount = 0.0f;
  float vignette_size = 15.0f;
  float vignette_feather = 60.0f;
  std::vector<color::RangeOps> ranges{};
};

// The operator values of an edit; `as_shot` is the reference white.
OpValues op_values(const lx_core::model::EditParams& edit, const AsShotWb& as_shot);
OpValues op_values(const ToneDials& dials, const AsShotWb& as_shot);
ToneDials tone_dials(const lx_core::model::EditParams& edit);

// White-balance multipliers (red, blue) that move the as-shot white to the
// target temperature and tint; temperatures are clamped to 1800 ... 15000 K.
std::pair<float, float> wb_multipliers(float target_temp, float target_tint, const AsShotWb& as_shot);

// 256 values in [0, 1]: entry i is the curve's output for input i / 255.
using CurveLut = std::array<float, 256>;
// Monotone cubic Hermite spline through (0, 0), the points and (1, 1).
CurveLut build_curve_lut(std::span<const CurvePoint> points);

// The three output tables (red, green, blue) by encoded 8-bit level.
using OutputLuts = std::array<CurveLut, 3>;
OutputLuts build_output_luts(const lx_core::model::EditParams& edit);

struct CurveDials {
  float midtones = 0.0f;
  float whites = 0.0f;
  float blacks = 0.0f;
  std::span<const CurvePoint> curve{}, curve_r{}, curve_g{}, curve_b{};
};
OutputLuts build_output_luts(const CurveDials& dials);

// The linear operators in place: white balance, gain, contrast, zones,
// saturation/vibrance, colour ranges, vignette.
void apply_linear_ops(LinearImage& frame, const lx_core::model::EditParams& edit, const AsShotWb& as_shot);
void apply_linear_ops(LinearImage& frame, const OpValues& values);

// The whole CPU tone step: decode, linear operators, encode, output tables.
RgbImage develop_cpu(const RgbImage& frame, const lx_core::model::EditParams& edit, const AsShotWb& as_shot);
RgbImage develop_cpu(const RgbImage& frame, const OpValues& values, const OutputLuts& luts);

// The CPU tone step cut before its output tables, for callers that develop
// one frame with many tables (the edit fit): per sample the level 0 ... 255
// the linear operators reach, and then the tables applied to those levels
// in place. apply_output_luts(develop_levels(f, v), luts) is
// develop_cpu(f, v, luts), byte for byte.
RgbImage develop_levels(const RgbImage& frame, const OpValues& values);
void apply_output_luts(RgbImage& levels, const OutputLuts& luts);

}  // namespace lx_image::engine
