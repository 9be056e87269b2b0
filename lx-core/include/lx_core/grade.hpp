// The photo quality score: its configuration and its result.
//
// How the score is built (credits, faults, the sharpness floor) is told in
// lx-core/src/organize/DESIGN.md beside the organiser that uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "lx_core/json_record.hpp"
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

// The ten terms of the score, in the order of the weights.
inline constexpr std::size_t kScoreTerms = 10;
using ScoreWeights = std::array<float, kScoreTerms>;
inline constexpr ScoreWeights kUnitWeights{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

// The configuration's ten weights in term order, and a copy with them set.
ScoreWeights weights_of(const ScoreConfig& config) noexcept;
ScoreConfig with_weights(ScoreConfig config, const ScoreWeights& weights) noexcept;

// The ten parts of a score in term order.
std::array<std::optional<float>, kScoreTerms> parts_of(const QualityScore& score) noexcept;

// The automatic grade of a total: Perfect from `perfect_score`, Good from
// `good_score`, else Poor (also for a total that is not a number). Never
// Reject: only the organiser rejects, and always with a reason.
model::Grade auto_grade(float total, const ScoreConfig& config) noexcept;

// The base score configuration: the application's own, untaught judgement
// (ten weights of 1, offset 0) with the sharpness floor and the two
// thresholds the settings give. Every lesson of the grade store is scored
// under it, so nothing learned from earlier grades enters a new lesson.
ScoreConfig base_config(float blur_abs_floor, float perfect_score, float good_score) noexcept;

}  // namespace lx_core::grade

// Compact JSON form of a score, as lessons keep it and details show it:
// total, base and the ten parts, an absent part written as null.
template <>
struct lx_core::json::Describe<lx_core::grade::QualityScore> {
  using R = lx_core::grade::QualityScore;
  static constexpr std::string_view name = "QualityScore";
  static constexpr auto fields = std::tuple{
      json::field("total", &R::total).req(),
      json::field("base", &R::base).req(),
      json::field("aesthetic", &R::aesthetic),
      json::field("detail", &R::detail),
      json::field("colour", &R::colour),
      json::field("potential", &R::potential),
      json::field("exposure", &R::exposure),
      json::field("focus", &R::focus),
      json::field("level", &R::level),
      json::field("framing", &R::framing),
      json::field("tonality", &R::tonality),
      json::field("people", &R::people),
  };
};
