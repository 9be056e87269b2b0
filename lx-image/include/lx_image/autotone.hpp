// Automatic tone: proposes the global tone dials by rendering candidates on
// a small copy of the photograph (callers pass a 256-pixel long edge) and
// measuring luma percentiles and clipping. Pure functions of their inputs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "lx_core/model/edit.hpp"
#include "lx_image/engine/tone.hpp"
#include "lx_image/image.hpp"

namespace lx_image::autotone {

// Luma percentiles 0.25, 10, 50, 90 and 99.75 %, as fractions.
struct ToneStats {
  float p0025 = 0.0f;
  float p10 = 0.0f;
  float p50 = 0.0f;
  float p90 = 0.0f;
  float p9975 = 0.0f;
  float spread() const noexcept { return p9975 - p0025; }
};

struct AutoToneResult {
  lx_core::model::EditParams edit;
  std::optional<std::string> declined;  // present: the edit is the caller's, unchanged
};

ToneStats stats(const RgbImage& frame);
// (shadow fraction, highlight fraction): any channel below 2 / above 253.
std::pair<float, float> clipped(const RgbImage& frame);
// The proposed blacks, in [-100, 0].
float black_point(const RgbImage& frame, const lx_core::model::EditParams& edit, const engine::AsShotWb& as_shot);
AutoToneResult fit(const RgbImage& frame, const lx_core::model::EditParams& edit, const engine::AsShotWb& as_shot);
AutoToneResult balance(const RgbImage& frame, const lx_core::model::EditParams& edit,
                       const engine::AsShotWb& as_shot);

}  // namespace lx_image::autotone
