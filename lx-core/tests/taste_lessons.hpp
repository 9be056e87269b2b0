// Lessons of a made-up photographer whose taste is known, for the tests of
// taste learning and of the commands that report it.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lx_core/grade.hpp"
#include "lx_core/grade_store.hpp"
#include "organize_shoot.hpp"

namespace lx_core::grade_store::testing {

// A photographer whose taste is a hidden set of weights: each photo is
// graded by the band its score would reach under those weights.
struct Taste {
  grade::ScoreWeights hidden = grade::kUnitWeights;
  float loved = 0.0f;  // points added to photos of the even-numbered subjects
  std::optional<grade::ScoreWeights> odd;  // other weights for the odd-numbered subjects
};

// Photo i shows subject i % `subjects`.
inline std::vector<StoredCall> graded_photos(std::size_t count, const Taste& taste, std::uint32_t seed,
                                      const grade::ScoreConfig& base, std::size_t subjects = 2) {
  organize::testing::Shoot shoot(seed);
  std::mt19937& rng = shoot.rng();
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<std::vector<float>> looks;
  for (std::size_t k = 0; k < subjects; ++k) looks.push_back(shoot.direction());
  std::vector<StoredCall> out;
  for (std::size_t i = 0; i < count; ++i) {
    model::QualityMetrics q;
    q.resolved_detail = 20.0f + 900.0f * u(rng) * u(rng);
    q.focus_on_subject = 0.3f + 0.8f * u(rng);
    q.clipped_highlights = 0.2f * u(rng) * u(rng);
    q.clipped_shadows = 0.1f * u(rng);
    q.tonal_range = 0.3f + 0.7f * u(rng);
    q.median_luma = 0.15f + 0.6f * u(rng);
    q.colorfulness = 70.0f * u(rng);
    q.edge_contact = 0.6f * u(rng);
    q.tilt_deg = 6.0f * (u(rng) - 0.5f);
    q.tilt_confidence = u(rng);
    const float aesthetic = 2.5f + 6.0f * u(rng);
    const float sharpness = 30.0f + 500.0f * u(rng);
    const std::size_t subject = i % subjects;
    const grade::QualityScore s = grade::score(aesthetic, sharpness, 24'000'000u, &q, base);
    grade::ScoreConfig theirs = grade::with_weights(base, subject % 2 && taste.odd ? *taste.odd : taste.hidden);
    theirs.offset = subject % 2 == 0 ? taste.loved : 0.0f;
    const float their_total = grade::score(aesthetic, sharpness, 24'000'000u, &q, theirs).total;
    StoredCall c;
    c.call.library = "lib";
    c.call.photo_key = "IMG_" + std::to_string(i);
    c.call.score = s.total;
    c.call.auto_grade = grade::auto_grade(s.total, base);
    c.call.user = grade::auto_grade(their_total, base);
    c.call.breakdown_json = *json::to_text(s);
    c.call.embedding = shoot.jitter(looks[subject], 0.01f);
    c.at = 1'700'000'000 + static_cast<std::int64_t>(i);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace lx_core::grade_store::testing
