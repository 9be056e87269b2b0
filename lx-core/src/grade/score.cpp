// The photo quality score: four credits a photograph earns and six faults
// it can lose points for, weighted, pulled down hard below the sharpness
// floor. The measures and their anchors are explained in
// lx-core/src/organize/DESIGN.md; every constant below says where it sits.
//
// Pure: no allocation, no globals, no logging. Inputs that are not finite
// count as not measured (an optional) or as the neutral measure (a member of
// QualityMetrics), so the total is always a number from 0 to 100.
#include <algorithm>
#include <cmath>
#include <limits>

#include "grade/terms.hpp"
#include "lx_core/grade.hpp"

namespace lx_core::grade {

namespace {

using namespace detail;

float clamp01(float v) noexcept { return std::clamp(v, 0.0f, 1.0f); }

// `v` when finite, else `neutral`.
float finite_or(float v, float neutral) noexcept { return std::isfinite(v) ? v : neutral; }

// Linear ramp: 0 at `from`, 1 at `to` (either direction), clamped.
float ramp(float v, float from, float to) noexcept { return clamp01((v - from) / (to - from)); }

// Piecewise-linear curve through (x, y) knots with ascending x; flat beyond.
template <std::size_t N>
float curve(float x, const std::array<std::array<float, 2>, N>& knots) noexcept {
  if (x <= knots[0][0]) return knots[0][1];
  for (std::size_t i = 1; i < N; ++i) {
    if (x <= knots[i][0]) {
      const float t = (x - knots[i - 1][0]) / (knots[i][0] - knots[i - 1][0]);
      return knots[i - 1][1] + t * (knots[i][1] - knots[i - 1][1]);
    }
  }
  return knots[N - 1][1];
}

// The measures with every non-finite member replaced by its neutral value.
model::QualityMetrics sanitised(const model::QualityMetrics& q) noexcept {
  const model::QualityMetrics n{};
  model::QualityMetrics s = q;
  s.subject_sharpness = finite_or(q.subject_sharpness, n.subject_sharpness);
  s.resolved_detail = finite_or(q.resolved_detail, n.resolved_detail);
  s.focus_on_subject = finite_or(q.focus_on_subject, n.focus_on_subject);
  s.clipped_highlights = clamp01(finite_or(q.clipped_highlights, n.clipped_highlights));
  s.clipped_shadows = clamp01(finite_or(q.clipped_shadows, n.clipped_shadows));
  s.tonal_range = clamp01(finite_or(q.tonal_range, n.tonal_range));
  s.median_luma = clamp01(finite_or(q.median_luma, n.median_luma));
  s.colorfulness = std::max(0.0f, finite_or(q.colorfulness, n.colorfulness));
  s.edge_contact = clamp01(finite_or(q.edge_contact, n.edge_contact));
  s.blur_direction = clamp01(finite_or(q.blur_direction, n.blur_direction));
  s.tilt_deg = finite_or(q.tilt_deg, n.tilt_deg);
  s.tilt_confidence = clamp01(finite_or(q.tilt_confidence, n.tilt_confidence));
  s.face_area = clamp01(finite_or(q.face_area, n.face_area));
  s.face_focus = std::max(0.0f, finite_or(q.face_focus, n.face_focus));
  return s;
}

// Aesthetic credit: the model's 1..10 value anchored at 3 (nothing) and 7
// (everything). Aesthetic models mark down frames the camera rendered dark,
// which an edit brightens in a second, so a dark median lifts the value by
// up to 0.6 before it is read.
float aesthetic_credit(float value, const model::QualityMetrics* q) noexcept {
  float lift = 0.0f;
  if (q) lift = 0.6f * ramp(q->median_luma, 0.22f, 0.05f);
  return 100.0f * ramp(value + lift, 3.0f, 7.0f);
}

// Detail credit: the half-size Laplacian variance (whole-frame sharpness
// when that was not measured), read on a log scale from 15 (mush) to 1500
// (biting), then scaled by the file's pixel count: a 12-megapixel file is
// the reference, a 3-megapixel one resolves half as much, large files earn
// at most 15 % more.
std::optional<float> detail_credit(std::optional<float> sharpness, std::optional<std::uint64_t> pixels,
                                   const model::QualityMetrics* q) noexcept {
  float v = 0.0f;
  if (q && q->resolved_detail > 0.0f) {
    v = q->resolved_detail;
  } else if (sharpness) {
    v = std::max(0.0f, *sharpness);
  } else {
    return std::nullopt;
  }
  float credit = v > 0.0f ? 100.0f * clamp01(std::log(v / 15.0f) / std::log(100.0f)) : 0.0f;
  if (pixels && *pixels > 0) {
    const float mp = static_cast<float>(static_cast<double>(*pixels) / 1.0e6);
    credit *= std::clamp(std::sqrt(mp / 12.0f), 0.5f, 1.15f);
  }
  return std::min(credit, 100.0f);
}

// Colour credit: colourfulness on a saturating curve, so black and white is
// 0, a muted frame (about 13) 23, an ordinary one (45) 59 and only extreme
// colour comes near 100.
float colour_credit(const model::QualityMetrics& q) noexcept {
  return 100.0f * (1.0f - std::exp(-q.colorfulness / 50.0f));
}

// Potential: what an edit could win back. Exposure placement (median far
// from 0.42), contrast (range under 0.85), muted colour and a measurable
// tilt each add; blown highlights, deep crushed shadows and soft detail
// take it away, since no edit brings those back.
float potential_credit(const model::QualityMetrics& q, std::optional<float> detail) noexcept {
  const float placement = ramp(std::abs(q.median_luma - 0.42f), 0.12f, 0.37f);
  const float contrast = ramp(q.tonal_range, 0.85f, 0.30f);
  const float colour = ramp(q.colorfulness, 35.0f, 10.0f);
  const float tilt = q.tilt_confidence >= 0.25f ? ramp(std::abs(q.tilt_deg), 0.5f, 5.0f) : 0.0f;
  float recoverable = (1.0f - ramp(q.clipped_highlights, 0.0f, 0.08f)) *
                      (1.0f - 0.5f * ramp(q.clipped_shadows, 0.0f, 0.25f));
  if (detail && *detail < 35.0f) recoverable *= 0.5f;
  return std::min(100.0f, (35.0f * placement + 30.0f * contrast + 15.0f * colour + 20.0f * tilt) * recoverable);
}

// Clipping, ceiling 25: 1 % blown is free, 5 % costs 6, 15 % costs 14, the
// full 25 waits for 40 %. Crushed blacks are usually a choice: at most 8.
float exposure_cost(const model::QualityMetrics& q) noexcept {
  static constexpr std::array<std::array<float, 2>, 4> kBlown{{{0.01f, 0.0f}, {0.05f, 6.0f}, {0.15f, 14.0f}, {0.40f, 25.0f}}};
  static constexpr std::array<std::array<float, 2>, 3> kCrushed{{{0.05f, 0.0f}, {0.25f, 4.0f}, {0.50f, 8.0f}}};
  return std::min(25.0f, curve(q.clipped_highlights, kBlown) + curve(q.clipped_shadows, kCrushed));
}

// Focus, ceiling 20: subject over frame sharpness 0.85 is free, 0.35 costs all.
float focus_cost(const model::QualityMetrics& q) noexcept { return 20.0f * ramp(q.focus_on_subject, 0.85f, 0.35f); }

// Level, ceiling 8: half a degree is free, five cost all; a reading backed
// by under 25 % straight structure is ignored rather than guessed at.
float level_cost(const model::QualityMetrics& q) noexcept {
  if (q.tilt_confidence < 0.25f) return 0.0f;
  return 8.0f * ramp(std::abs(q.tilt_deg), 0.5f, 5.0f);
}

// Framing, ceiling 8: a landscape without one subject touches the border
// band about 23 % by geometry, so nothing is charged up to 35 %.
float framing_cost(const model::QualityMetrics& q) noexcept { return 8.0f * ramp(q.edge_contact, 0.35f, 0.80f); }

// Tonality, ceiling 12: a range above 85 % is free, a flat frame costs all.
float tonality_cost(const model::QualityMetrics& q) noexcept { return 12.0f * ramp(q.tonal_range, 0.85f, 0.20f); }

// People, ceiling 10: the softest face against the frame's textured cells.
// 0.6 is free (skin has less texture than foliage), 0.15 costs all; a face
// under 3 % of the frame counts for less, down to a quarter.
std::optional<float> people_cost(const model::QualityMetrics& q) noexcept {
  if (q.face_count == 0 || !(q.face_focus > 0.0f)) return std::nullopt;
  const float prominence = std::clamp(q.face_area / 0.03f, 0.25f, 1.0f);
  return 10.0f * prominence * ramp(q.face_focus, 0.60f, 0.15f);
}

// Below the floor the whole score is scaled: just under it keeps half, so
// even an excellent frame falls under the usual Good line, and a frame with
// no detail at all keeps 10 %. The step at the floor is deliberate: the
// floor is the photographer's line between soft and blurred.
float blur_factor(std::optional<float> sharpness, float floor) noexcept {
  if (!sharpness || !(floor > 0.0f) || *sharpness >= floor) return 1.0f;
  return 0.1f + 0.4f * clamp01(*sharpness / floor);
}

float weight(float w) noexcept { return std::isfinite(w) ? w : 1.0f; }

}  // namespace

namespace detail {

Terms terms_of(const std::array<std::optional<float>, kScoreTerms>& parts) noexcept {
  Terms t;
  const std::array<float, 3> points{kAestheticPoints, kDetailPoints, kColourPoints};
  float present = 0.0f;
  for (std::size_t i = 0; i < 3; ++i) {
    if (parts[i]) present += points[i];
  }
  t.any_credit = present > 0.0f;
  for (std::size_t i = 0; i < 3; ++i) {
    if (parts[i]) t.x[i] = *parts[i] / 100.0f * points[i] / present * 100.0f;
  }
  if (parts[kPotential]) t.x[kPotential] = *parts[kPotential] / 100.0f * kPotentialPoints;
  for (std::size_t i = kExposure; i < kScoreTerms; ++i) {
    if (parts[i]) t.x[i] = -*parts[i];
  }
  return t;
}

float raw_of(const Terms& terms, const ScoreWeights& weights) noexcept {
  float raw = terms.any_credit ? 0.0f : kNothingMeasured;
  for (std::size_t i = 0; i < kScoreTerms; ++i) raw += weight(weights[i]) * terms.x[i];
  return raw;
}

}  // namespace detail

ScoreWeights weights_of(const ScoreConfig& c) noexcept {
  return {c.w_aesthetic, c.w_detail, c.w_colour,  c.w_potential, c.w_exposure,
          c.w_focus,     c.w_level,  c.w_framing, c.w_tonality,  c.w_people};
}

ScoreConfig with_weights(ScoreConfig c, const ScoreWeights& w) noexcept {
  c.w_aesthetic = w[kAesthetic];
  c.w_detail = w[kDetail];
  c.w_colour = w[kColour];
  c.w_potential = w[kPotential];
  c.w_exposure = w[kExposure];
  c.w_focus = w[kFocus];
  c.w_level = w[kLevel];
  c.w_framing = w[kFraming];
  c.w_tonality = w[kTonality];
  c.w_people = w[kPeople];
  return c;
}

std::array<std::optional<float>, kScoreTerms> parts_of(const QualityScore& s) noexcept {
  return {s.aesthetic, s.detail, s.colour, s.potential, s.exposure,
          s.focus,     s.level,  s.framing, s.tonality, s.people};
}

model::Grade auto_grade(float total, const ScoreConfig& config) noexcept {
  if (total >= config.perfect_score) return model::Grade::Perfect;
  if (total >= config.good_score) return model::Grade::Good;
  return model::Grade::Poor;
}

ScoreConfig base_config(float blur_abs_floor, float perfect_score, float good_score) noexcept {
  // Spelled out rather than left to the member defaults: a lesson's score
  // must not move if those ever change.
  ScoreConfig c = with_weights(ScoreConfig{}, kUnitWeights);
  c.offset = 0.0f;
  c.blur_abs_floor = blur_abs_floor;
  c.perfect_score = perfect_score;
  c.good_score = good_score;
  return c;
}

QualityScore score(std::optional<float> aesthetic, std::optional<float> sharpness,
                   std::optional<std::uint64_t> pixel_count, const model::QualityMetrics* quality,
                   const ScoreConfig& config) {
  // Anything that is not a number counts as not measured. (The aesthetic
  // value is read once into a plain float: g++ 12 -O3 otherwise warns that a
  // reset optional may be read uninitialised.)
  const float aesthetic_value = aesthetic.value_or(std::numeric_limits<float>::quiet_NaN());
  const bool has_aesthetic = std::isfinite(aesthetic_value);
  if (sharpness && !std::isfinite(*sharpness)) sharpness.reset();
  std::optional<model::QualityMetrics> q;
  if (quality) q = sanitised(*quality);
  const model::QualityMetrics* m = q ? &*q : nullptr;

  QualityScore s;
  if (has_aesthetic) s.aesthetic = aesthetic_credit(aesthetic_value, m);
  s.detail = detail_credit(sharpness, pixel_count, m);
  if (m) {
    s.colour = colour_credit(*m);
    s.potential = potential_credit(*m, s.detail);
    s.exposure = exposure_cost(*m);
    s.focus = focus_cost(*m);
    s.level = level_cost(*m);
    s.framing = framing_cost(*m);
    s.tonality = tonality_cost(*m);
    s.people = people_cost(*m);
  }

  const Terms terms = terms_of(parts_of(s));
  const ScoreWeights w = weights_of(config);
  float base = terms.any_credit ? 0.0f : kNothingMeasured;
  for (std::size_t i = kAesthetic; i <= kPotential; ++i) base += weight(w[i]) * terms.x[i];
  s.base = base;

  const float offset = std::isfinite(config.offset) ? config.offset : 0.0f;
  const float total = blur_factor(sharpness, config.blur_abs_floor) * raw_of(terms, w) + offset;
  // A weight of ±inf times a zero term gives NaN: such a total is no score.
  s.total = std::isfinite(total) ? std::clamp(total, 0.0f, 100.0f) : 0.0f;
  return s;
}

}  // namespace lx_core::grade
