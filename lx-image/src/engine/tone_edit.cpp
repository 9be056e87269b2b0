// The tone operators read from an edit: which dials feed which operator.
#include "lx_core/model/edit.hpp"
#include "lx_image/engine/tone.hpp"

namespace lx_image::color {

// Copies the fields of an edit into the dial structs that the tone engine's own overloads take.
// Colour ranges go through range_ops into tone_dials, and op_values turns those dials and the
// as-shot white balance into operator values. The curve dials take a separate path through
// build_output_luts. develop_cpu needs both results, apply_linear_ops only the first.
std::optional<RangeOps> RangeOps::make(const lx_core::model::ColorRange& r) {
  return from_dials(RangeDials{.neutrals = r.target == lx_core::model::ColorTarget::Neutrals,
                               .hue = r.hue,
                               .range = r.range,
                               .hue_shift = r.hue_shift,
                               .saturation = r.saturation,
                               .brightness = r.brightness,
                               .tone = r.tone,
                               .falloff = r.falloff,
                               .tone_range = r.tone_range,
                               .enabled = r.enabled,
                               .opacity = r.opacity});
}

std::vector<RangeOps> range_ops(const lx_core::model::EditParams& edit) {
  std::vector<RangeOps> out;
  // A range for which make returns nothing is dropped and the rest keep their order, so indices
  // can shift: if colors[1] yields nothing, out[1] comes from colors[2].
  for (const auto& r : edit.colors)
    if (auto ops = RangeOps::make(r)) out.push_back(*ops);
  return out;
}

}  // namespace lx_image::color

namespace lx_image::engine {

ToneDials tone_dials(const lx_core::model::EditParams& e) {
  return ToneDials{.wb_temp = e.wb_temp,
                   .wb_tint = e.wb_tint,
                   .ev = e.ev,
                   .contrast = e.contrast,
                   .highlights = e.highlights,
                   .shadows = e.shadows,
                   .saturation = e.saturation,
                   .vibrance = e.vibrance,
                   .vignette_amount = e.vignette.amount,
                   .vignette_size = e.vignette.size,
                   .vignette_feather = e.vignette.feather,
                   .ranges = color::range_ops(e)};
}

OpValues op_values(const lx_core::model::EditParams& edit, const AsShotWb& as_shot) {
  // The ToneDials argument selects the engine's overload, so this does not call itself.
  return op_values(tone_dials(edit), as_shot);
}

OutputLuts build_output_luts(const lx_core::model::EditParams& e) {
  // These dials are absent from tone_dials and reach the picture only through these tables.
  return build_output_luts(CurveDials{.midtones = e.midtones,
                                      .whites = e.whites,
                                      .blacks = e.blacks,
                                      .curve = e.curve,
                                      .curve_r = e.curve_r,
                                      .curve_g = e.curve_g,
                                      .curve_b = e.curve_b});
}

// Changes frame in place without the output tables, so midtones, whites, blacks and curves have no
// effect here.
void apply_linear_ops(LinearImage& frame, const lx_core::model::EditParams& edit, const AsShotWb& as_shot) {
  apply_linear_ops(frame, op_values(edit, as_shot));
}

RgbImage develop_cpu(const RgbImage& frame, const lx_core::model::EditParams& edit, const AsShotWb& as_shot) {
  // Both arguments must come from the same edit.
  return develop_cpu(frame, op_values(edit, as_shot), build_output_luts(edit));
}

}  // namespace lx_image::engine
