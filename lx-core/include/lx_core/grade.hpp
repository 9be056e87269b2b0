// The photo quality score: its configuration and its result.
#pragma once

#include <cstdint>
#include <optional>

#include "lx_core/model/photo.hpp"

namespace lx_core::grade {

// Fourteen numbers: ten weights, the sharpness floor, the perfect and good
// scores, and an offset added to the total.
struct ScoreConfig {
  float w_aesthetic = 1.0f;
  float w_detail = 1.0f;
  float w_colour = 1.0f;
  float w_potential = 1.0f;
  float w_exposure = 1.0f;
  float w_focus = 1.0f;
  float w_level = 1.0f;
  float w_framing = 1.0f;
  float w_tonality = 1.0f;
  float w_people = 1.0f;
  float blur_abs_floor = 25.0f;
  float perfect_score = 75.0f;
  float good_score = 50.0f;
  float offset = 0.0f;

  bool operator==(const ScoreConfig&) const = default;
};

// The score: `total` 0..100, the `base` it starts from, and each part that
// could be measured (absent when its inputs were missing).
struct QualityScore {
  float total = 0.0f;
  float base = 0.0f;
  std::optional<float> aesthetic;
  std::optional<float> detail;
  std::optional<float> colour;
  std::optional<float> potential;
  std::optional<float> exposure;
  std::optional<float> focus;
  std::optional<float> level;
  std::optional<float> framing;
  std::optional<float> tonality;
  std::optional<float> people;

  bool operator==(const QualityScore&) const = default;
};

// Scores a photograph from its aesthetic value (about 1..10), whole-frame
// sharpness, pixel count and quality measures; a missing argument leaves
// out the parts that need it. With nothing measured the base is 65. Pure;
// cannot fail.
QualityScore score(std::optional<float> aesthetic, std::optional<float> sharpness,
                   std::optional<std::uint64_t> pixel_count, const model::QualityMetrics* quality,
                   const ScoreConfig& config);

}  // namespace lx_core::grade
