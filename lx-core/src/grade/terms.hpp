// The linear form of the photo score, shared by the score itself and by
// taste learning, so that a learned weight means exactly what it does in
// the score. Private to the core library.
//
// A score is   total = clamp(blur × Σ wᵢ·xᵢ + offset, 0, 100)
// where xᵢ is what term i adds at weight 1 (credits in points, faults as
// negative points) and `blur` the sharpness-floor factor (1 for a frame at
// or above the floor). With no credit measured at all, Σ wᵢ·xᵢ is replaced
// by the fixed base of 65.
#pragma once

#include <array>
#include <optional>

#include "lx_core/grade.hpp"

namespace lx_core::grade::detail {

// Term positions, the order of the weights.
enum Term : std::size_t {
  kAesthetic = 0,
  kDetail,
  kColour,
  kPotential,
  kExposure,
  kFocus,
  kLevel,
  kFraming,
  kTonality,
  kPeople,
};

// What the three shared credits are worth when all three are measured;
// the points of a credit that is missing go to the others in proportion.
inline constexpr float kAestheticPoints = 50.0f;
inline constexpr float kDetailPoints = 38.0f;
inline constexpr float kColourPoints = 12.0f;
// Potential is a bonus on top: up to 10 points at a credit of 100.
inline constexpr float kPotentialPoints = 10.0f;
// The score of a photograph of which nothing is known: a neutral Good.
inline constexpr float kNothingMeasured = 65.0f;

struct Terms {
  ScoreWeights x{};        // contribution of each term at weight 1; 0 when absent
  bool any_credit = false;  // aesthetic, detail or colour present
};

// The contributions of a score's parts.
Terms terms_of(const std::array<std::optional<float>, kScoreTerms>& parts) noexcept;

// Σ wᵢ·xᵢ, or the fixed base when no credit is present.
float raw_of(const Terms& terms, const ScoreWeights& weights) noexcept;

}  // namespace lx_core::grade::detail
