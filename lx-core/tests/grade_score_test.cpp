/*
 * The tests pin down how a photo's measures become parts, a base, a total from 0 to 100 and
 * finally a grade. Most start from one well-made frame, change a single measure or configuration
 * value, and compare the outcome with a known number or with the unchanged frame. Parts are
 * measured before weights apply; weights and the offset then act on the total, which is clamped
 * last. Absent and non-finite inputs are covered too, because a missing measure must leave its
 * part absent and must not count as zero.
 */
#include "lx_core/grade.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "counting_allocator.hpp"

namespace lx_core::grade {
namespace {

using model::QualityMetrics;

// A well-made frame: sharp, held highlights, level, clear of the edges.
QualityMetrics good_measures() {
  // The values lie on the free side of the anchors tested below: highlights 0.002 against 0.01,
  // focus 1.1 against 0.85, tonal range 0.9 against 0.85, edge contact 0.1 against 0.35, tilt 0.2
  // against 0.5. A test that spoils one field therefore sees the cost of that field alone. No face
  // fields are set, so there is no people part.
  QualityMetrics q;
  q.subject_sharpness = 400.0f;
  q.resolved_detail = 600.0f;
  q.focus_on_subject = 1.1f;
  q.clipped_highlights = 0.002f;
  q.clipped_shadows = 0.01f;
  q.tonal_range = 0.9f;
  q.median_luma = 0.42f;
  q.colorfulness = 45.0f;
  q.edge_contact = 0.1f;
  q.tilt_confidence = 0.6f;
  q.tilt_deg = 0.2f;
  return q;
}

// The product, 24,000,000, fits in 32 unsigned bits, so it is exact before it is widened.
constexpr std::uint64_t k24Mp = 6000u * 4000u;
// Parts and totals are 32-bit sums of a few terms.
constexpr float kTol = 1e-3f;

TEST(PhotoScore, NothingMeasuredIsTheNeutralBaseWithEveryPartAbsent) {
  const QualityScore s = score(std::nullopt, std::nullopt, std::nullopt, nullptr, ScoreConfig{});
  QualityScore neutral;
  neutral.total = 65.0f;
  neutral.base = 65.0f;
  EXPECT_EQ(s, neutral);
  // A pixel count alone measures nothing either; an offset still applies.
  ScoreConfig shifted;
  // The offset reaches the total only: 65 - 5 = 60, while the base stays at 65.
  shifted.offset = -5.0f;
  const QualityScore p = score(std::nullopt, std::nullopt, k24Mp, nullptr, shifted);
  EXPECT_EQ(p.base, 65.0f);
  EXPECT_EQ(p.total, 60.0f);
}

TEST(PhotoScore, EachPartIsPresentExactlyWhenItsInputsAre) {
  QualityMetrics faces = good_measures();
  faces.face_count = 2;
  faces.face_area = 0.05f;
  faces.face_focus = 0.3f;
  QualityMetrics no_face_focus = faces;
  no_face_focus.face_focus = 0.0f;  // faces found, none measurable
  const QualityMetrics plain = good_measures();
  struct Case {
    const char* name;
    std::optional<float> aesthetic;
    std::optional<float> sharpness;
    const QualityMetrics* quality;
    std::array<bool, kScoreTerms> present;  // aesthetic .. people
  };
  // Detail is present when either the sharpness or the measures are given, and people needs a
  // measurable face as well as a face count. A NaN counts as not measured, so the last row has no
  // part at all.
  const Case cases[] = {
      {"aesthetic only", 6.0f, std::nullopt, nullptr, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"sharpness only", std::nullopt, 300.0f, nullptr, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"measures only", std::nullopt, std::nullopt, &plain, {0, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"everything", 6.0f, 300.0f, &plain, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"measured faces", 6.0f, 300.0f, &faces, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"unmeasurable faces", 6.0f, 300.0f, &no_face_focus, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"NaN aesthetic and sharpness", std::numeric_limits<float>::quiet_NaN(),
       std::numeric_limits<float>::quiet_NaN(), nullptr, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const QualityScore s = score(c.aesthetic, c.sharpness, k24Mp, c.quality, ScoreConfig{});
    const auto parts = parts_of(s);
    for (std::size_t i = 0; i < kScoreTerms; ++i) {
      EXPECT_EQ(parts[i].has_value(), c.present[i]) << c.name << ", term " << i;
    }
    EXPECT_GE(s.total, 0.0f) << c.name;
    EXPECT_LE(s.total, 100.0f) << c.name;
  }
}

// The anchors the photo details explain to the photographer.
TEST(PhotoScore, PartsSitOnTheirExplainedAnchors) {
  // Each row works on its own copy of the good frame, so no change carries over to the next row.
  // The setters capture nothing, which lets them convert to plain function pointers.
  auto run = [](void (*set)(QualityMetrics&), std::optional<float> aesthetic) {
    QualityMetrics q = good_measures();
    set(q);
    return score(aesthetic, 300.0f, k24Mp, &q, ScoreConfig{});
  };
  struct Anchor {
    const char* name;
    void (*set)(QualityMetrics&);
    std::optional<float> aesthetic;
    // A pointer to member lets each row name the part it checks, so one loop serves the whole
    // table.
    std::optional<float> QualityScore::*part;
    float expected;
  };
  // The aesthetic rows fit a straight line from 3 to 7: (5 - 3) / (7 - 3) gives 50. The other
  // parts here, apart from colour, are costs, held as positive points. Blown highlights cost less
  // per step as they grow: about 1.5 points for each percent from 1% to 5%, 0.8 from there to 15%,
  // and 0.44 up to 40%.
  const Anchor anchors[] = {
      {"aesthetic 3 earns nothing", [](QualityMetrics&) {}, 3.0f, &QualityScore::aesthetic, 0.0f},
      {"aesthetic 7 earns everything", [](QualityMetrics&) {}, 7.0f, &QualityScore::aesthetic, 100.0f},
      {"aesthetic 5 earns half", [](QualityMetrics&) {}, 5.0f, &QualityScore::aesthetic, 50.0f},
      {"1% blown is free", [](QualityMetrics& q) { q.clipped_highlights = 0.01f; }, 5.0f, &QualityScore::exposure, 0.0f},
      {"5% blown costs 6", [](QualityMetrics& q) { q.clipped_highlights = 0.05f; }, 5.0f, &QualityScore::exposure, 6.0f},
      {"15% blown costs 14", [](QualityMetrics& q) { q.clipped_highlights = 0.15f; }, 5.0f, &QualityScore::exposure, 14.0f},
      {"40% blown costs 25", [](QualityMetrics& q) { q.clipped_highlights = 0.40f; }, 5.0f, &QualityScore::exposure, 25.0f},
      {"crushed blacks cost at most 8",
       [](QualityMetrics& q) {
         // Highlights are set to zero so that the 8 points can come from the shadows alone.
         q.clipped_highlights = 0.0f;
         q.clipped_shadows = 0.9f;
       },
       5.0f, &QualityScore::exposure, 8.0f},
      {"focus 0.85 is free", [](QualityMetrics& q) { q.focus_on_subject = 0.85f; }, 5.0f, &QualityScore::focus, 0.0f},
      {"focus 0.35 costs 20", [](QualityMetrics& q) { q.focus_on_subject = 0.35f; }, 5.0f, &QualityScore::focus, 20.0f},
      {"half a degree is free", [](QualityMetrics& q) { q.tilt_deg = -0.5f; }, 5.0f, &QualityScore::level, 0.0f},
      {"five degrees cost 8", [](QualityMetrics& q) { q.tilt_deg = -5.0f; }, 5.0f, &QualityScore::level, 8.0f},
      {"an unconfident tilt is ignored",
       [](QualityMetrics& q) {
         // Nine degrees is well past the five that cost 8, so a cost of 0 can only be due to the
         // low confidence.
         q.tilt_deg = 9.0f;
         q.tilt_confidence = 0.2f;
       },
       5.0f, &QualityScore::level, 0.0f},
      {"35% edge contact is free", [](QualityMetrics& q) { q.edge_contact = 0.35f; }, 5.0f, &QualityScore::framing, 0.0f},
      {"85% tonal range is free", [](QualityMetrics& q) { q.tonal_range = 0.85f; }, 5.0f, &QualityScore::tonality, 0.0f},
      {"a flat frame costs 12", [](QualityMetrics& q) { q.tonal_range = 0.05f; }, 5.0f, &QualityScore::tonality, 12.0f},
      {"black and white has no colour credit", [](QualityMetrics& q) { q.colorfulness = 0.0f; }, 5.0f,
       &QualityScore::colour, 0.0f},
  };
  for (const Anchor& a : anchors) {
    const QualityScore s = run(a.set, a.aesthetic);
    // Stops here if the part is absent, because the next line dereferences it.
    ASSERT_TRUE((s.*a.part).has_value()) << a.name;
    EXPECT_NEAR(*(s.*a.part), a.expected, 0.01f) << a.name;
  }
}

TEST(PhotoScore, WhatAPhotographerCallsWorseScoresLower) {
  struct Pair {
    const char* name;
    void (*worsen)(QualityMetrics&, float& aesthetic, float& sharpness);
  };
  const Pair pairs[] = {
      {"blown sky", [](QualityMetrics& q, float&, float&) { q.clipped_highlights = 0.2f; }},
      {"focus behind the subject", [](QualityMetrics& q, float&, float&) { q.focus_on_subject = 0.5f; }},
      {"crooked horizon", [](QualityMetrics& q, float&, float&) { q.tilt_deg = 4.0f; }},
      {"subject cut by the edge", [](QualityMetrics& q, float&, float&) { q.edge_contact = 0.7f; }},
      {"haze", [](QualityMetrics& q, float&, float&) { q.tonal_range = 0.4f; }},
      {"dull moment", [](QualityMetrics&, float& a, float&) { a = 4.0f; }},
      {"soft lens", [](QualityMetrics& q, float&, float&) { q.resolved_detail = 40.0f; }},
      {"washed-out colour", [](QualityMetrics& q, float&, float&) { q.colorfulness = 8.0f; }},
      {"soft face",
       [](QualityMetrics& q, float&, float&) {
         q.face_count = 1;
         q.face_area = 0.1f;
         q.face_focus = 0.1f;
       }},
  };
  for (const Pair& p : pairs) {
    QualityMetrics good = good_measures();
    // Both frames get a sharp face, so the soft-face row compares focus 0.9 with 0.1. Without this
    // it would compare a frame that has a people part with one that has none.
    good.face_count = 1;
    good.face_area = 0.1f;
    good.face_focus = 0.9f;
    QualityMetrics bad = good;
    // These start at the values the good frame is scored with below, so a row that leaves them
    // alone differs only in its measures.
    float aesthetic = 6.0f, sharpness = 300.0f;
    p.worsen(bad, aesthetic, sharpness);
    const float before = score(6.0f, 300.0f, k24Mp, &good, ScoreConfig{}).total;
    const float after = score(aesthetic, sharpness, k24Mp, &bad, ScoreConfig{}).total;
    // The drop has to exceed 2 points, which keeps rounding or a barely felt penalty from passing.
    EXPECT_LT(after, before - 2.0f) << p.name;
  }
}

TEST(PhotoScore, SharpnessUnderTheFloorPullsAFrameDownHard) {
  const QualityMetrics q = good_measures();
  const ScoreConfig config;  // floor 25
  const float at_floor = score(7.0f, 25.0f, k24Mp, &q, config).total;
  const float just_under = score(7.0f, 24.0f, k24Mp, &q, config).total;
  const float mush = score(7.0f, 2.0f, k24Mp, &q, config).total;
  // The checks below mean something only if the frame is excellent at the floor itself; 25 is not
  // under it, so nothing is pulled down yet.
  ASSERT_GE(at_floor, config.perfect_score);
  // An excellent frame just under the floor can no longer be Good ...
  EXPECT_LT(just_under, config.good_score);
  // One unit of sharpness, 25 to 24, must at least halve the total: the floor acts as a step and
  // not as a gentle slope.
  EXPECT_LE(just_under, 0.5f * at_floor);
  // ... and the softer it is, the lower it goes.
  EXPECT_LT(mush, just_under);
  // The floor of 0 turns the pull off.
  ScoreConfig off;
  // With the floor off, 24 and 25 must give exactly equal totals.
  off.blur_abs_floor = 0.0f;
  EXPECT_EQ(score(7.0f, 24.0f, k24Mp, &q, off).total, score(7.0f, 25.0f, k24Mp, &q, off).total);
}

TEST(PhotoScore, WithoutAnAestheticValueDetailAndColourShareAllHundredPoints) {
  const QualityMetrics q = good_measures();
  const QualityScore s = score(std::nullopt, 300.0f, k24Mp, &q, ScoreConfig{});
  ASSERT_TRUE(s.detail && s.colour && s.potential);
  // With no aesthetic value its 50 points are shared out in proportion: detail goes from 38 to
  // 38/50 = 76% and colour from 12 to 24%. A detail of 80 and a colour of 50 would give 60.8 + 12
  // = 72.8. A tenth of the potential is added on top, with or without an aesthetic value.
  EXPECT_NEAR(s.base, *s.detail * 38.0f / 50.0f + *s.colour * 12.0f / 50.0f + *s.potential * 0.1f, kTol);
  const QualityScore all = score(6.0f, 300.0f, k24Mp, &q, ScoreConfig{});
  EXPECT_NEAR(all.base, *all.aesthetic * 0.5f + *all.detail * 0.38f + *all.colour * 0.12f + *all.potential * 0.1f,
              kTol);
}

TEST(PhotoScore, WeightsScaleTheirTermsAndTheOffsetShiftsTheTotal) {
  QualityMetrics q = good_measures();
  q.clipped_highlights = 0.15f;  // costs 14
  const ScoreConfig unit;
  const QualityScore s = score(6.0f, 300.0f, k24Mp, &q, unit);

  ScoreConfig doubled = unit;
  doubled.w_exposure = 2.0f;
  // Doubling the weight takes the exposure cost off once more, about 14 points here. The equation
  // holds only while neither total is clamped.
  EXPECT_NEAR(score(6.0f, 300.0f, k24Mp, &q, doubled).total, s.total - *s.exposure, kTol);

  ScoreConfig no_aesthetic = unit;
  no_aesthetic.w_aesthetic = 0.0f;
  // A weight of zero is not the same as an absent value: the aesthetic share is lost, and detail
  // and colour do not grow to fill it.
  EXPECT_NEAR(score(6.0f, 300.0f, k24Mp, &q, no_aesthetic).total, s.total - 0.5f * *s.aesthetic, kTol);

  ScoreConfig shifted = unit;
  shifted.offset = 7.5f;
  EXPECT_NEAR(score(6.0f, 300.0f, k24Mp, &q, shifted).total, s.total + 7.5f, kTol);
  // Offsets far beyond the scale show that clamping comes after the offset is added.
  shifted.offset = 500.0f;
  EXPECT_EQ(score(6.0f, 300.0f, k24Mp, &q, shifted).total, 100.0f);
  shifted.offset = -500.0f;
  EXPECT_EQ(score(6.0f, 300.0f, k24Mp, &q, shifted).total, 0.0f);
  // The parts are the measures, the same under any weights.
  EXPECT_EQ(parts_of(score(6.0f, 300.0f, k24Mp, &q, doubled)), parts_of(s));
}

TEST(PhotoScore, HostileInputsStillGiveATotalFrom0To100) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  // NaN is the hardest of these values, since comparisons such as less-than are false for it and a
  // plain clamp can let it through. The face count is an ordinary 3, so that the bad face values
  // are not skipped for want of a face.
  QualityMetrics wild;
  wild.subject_sharpness = -inf;
  wild.resolved_detail = inf;
  wild.focus_on_subject = nan;
  wild.clipped_highlights = 7.0f;
  wild.clipped_shadows = -3.0f;
  wild.tonal_range = nan;
  wild.median_luma = inf;
  wild.colorfulness = -inf;
  wild.edge_contact = nan;
  wild.tilt_deg = inf;
  wild.tilt_confidence = 2.0f;
  wild.face_count = 3;
  wild.face_area = nan;
  wild.face_focus = inf;
  ScoreConfig config;
  config.w_aesthetic = inf;
  config.w_focus = nan;
  config.offset = nan;
  config.blur_abs_floor = nan;
  for (const auto& sharp : {std::optional<float>(-1.0f), std::optional<float>(inf), std::optional<float>()}) {
    for (const auto& aesthetic : {std::optional<float>(1e30f), std::optional<float>(-inf), std::optional<float>()}) {
      // The pixel count is 0 as well, so dividing by it unguarded would bring in another infinity
      // or NaN.
      const QualityScore s = score(aesthetic, sharp, 0u, &wild, config);
      EXPECT_TRUE(std::isfinite(s.total));
      EXPECT_GE(s.total, 0.0f);
      EXPECT_LE(s.total, 100.0f);
      // A part may be absent here, but one that is present must be finite.
      for (const auto& part : parts_of(s)) {
        if (part) {
          EXPECT_TRUE(std::isfinite(*part));
        }
      }
    }
  }
}

TEST(PhotoScore, AllocatesNothing) {
  const QualityMetrics q = good_measures();
  // Read after the frame is built, so that only the call to score lies between the two readings.
  const std::size_t before = lx_core::testing::allocations_on_this_thread();
  const QualityScore s = score(6.0f, 300.0f, k24Mp, &q, ScoreConfig{});
  EXPECT_EQ(lx_core::testing::allocations_on_this_thread(), before);
  EXPECT_GT(s.total, 0.0f);
}

TEST(PhotoScore, JsonFormHasTotalBaseAndTenPartsWithAbsentOnesNull) {
  // Sharpness alone yields just the detail part, which leaves the other nine to be written as
  // null.
  const QualityScore s = score(std::nullopt, 300.0f, std::nullopt, nullptr, ScoreConfig{});
  auto text = json::to_text(s);
  ASSERT_TRUE(text);
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix.
  EXPECT_EQ(text->rfind(R"({"total":)", 0), 0u) << *text;
  EXPECT_NE(text->find(R"("aesthetic":null,"detail":)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("tonality":null,"people":null})"), std::string::npos) << *text;
  auto back = json::from_text<QualityScore>(*text);
  ASSERT_TRUE(back) << back.error().message;
  // Equality here is exact, so the text has to keep enough digits to restore each float.
  EXPECT_EQ(*back, s);
}

TEST(AutoGrade, ThresholdsAreInclusiveAndNeverReject) {
  ScoreConfig c;
  c.perfect_score = 85.0f;
  c.good_score = 60.0f;
  struct Case {
    float total;
    model::Grade grade;
  };
  // Each threshold is tried at its value and just below it. NaN must end as Poor, which is what
  // falling through two failed "at least" comparisons gives.
  const Case cases[] = {{100.0f, model::Grade::Perfect}, {85.0f, model::Grade::Perfect}, {84.99f, model::Grade::Good},
                        {60.0f, model::Grade::Good},     {59.99f, model::Grade::Poor},   {0.0f, model::Grade::Poor},
                        {std::numeric_limits<float>::quiet_NaN(), model::Grade::Poor}};
  for (const Case& k : cases) EXPECT_EQ(auto_grade(k.total, c), k.grade) << k.total;
}

}  // namespace
}  // namespace lx_core::grade
