/*
 * Checks the arithmetic that brings stored edits into the extended dial ranges, and the conversion
 * between a curve's middle point and the midtones dial. Most cases pass JSON text in and compare
 * the exact text that comes out, so number spelling and member order count too. An empty optional
 * means there is nothing to write back. The record variants apply the same change to the
 * fitted_edit member and leave the rest of the record alone.
 */
#include "lx_core/tone_dial.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace lx_core::tone_dial {
namespace {

// Looks a migration up by its marker key; an unknown key throws, so a misspelt one fails the test
// instead of checking the wrong factors.
const DialMigration& migration(std::string_view key) {
  for (const DialMigration& m : dial_migrations())
    if (m.key == key) return m;
  throw std::logic_error("no such migration");
}

TEST(ToneDial, TheExtensionsRunInTheirOrderWithTheirFactors) {
  ASSERT_EQ(dial_migrations().size(), 2u);
  EXPECT_EQ(dial_migrations()[0].key, "tone_dial_extended");
  EXPECT_EQ(dial_migrations()[1].key, "colour_dial_extended");
  for (const DialFactor& f : dial_migrations()[0].fields) EXPECT_EQ(f.factor, 5.0f / 3.0f) << f.name;
  EXPECT_EQ(dial_migrations()[1].fields[0].factor, 2.0f);
}

struct ShrinkCase {
  std::string_view key;
  std::string_view text;
  std::optional<std::string_view> expected;  // none: nothing to write back
};

// A listed dial is divided by its factor: 30 / (5/3) = 18. Zeros, nulls and strings stay as they
// are, and if no dial changes the result is empty. Layers are searched through their params, and
// elements without params pass through.
TEST(ToneDial, ShrinkingEditTextsDividesOnlyTheNonZeroListedDials) {
  const ShrinkCase cases[] = {
      {"tone_dial_extended", R"({"highlights":30,"shadows":0,"vibrance":40})",
       R"({"highlights":18.0,"shadows":0,"vibrance":40})"},
      {"colour_dial_extended", R"({"highlights":30,"shadows":0,"vibrance":40})",
       R"({"highlights":30,"shadows":0,"vibrance":20.0})"},
      {"tone_dial_extended", R"({"layers":[{"params":{"blacks":-50}},{"name":"x"},7]})",
       R"({"layers":[{"params":{"blacks":-30.0}},{"name":"x"},7]})"},
      {"tone_dial_extended", R"({"highlights":0,"shadows":-0.0,"whites":null,"blacks":"a"})", std::nullopt},
      {"tone_dial_extended", "not json", std::nullopt},
      {"tone_dial_extended", "[1,2]", std::nullopt},
      // A value beyond the 32-bit range has no finite quotient.
      {"colour_dial_extended", R"({"vibrance":1e40})", R"({"vibrance":null})"},
  };
  for (const ShrinkCase& c : cases) {
    EXPECT_EQ(shrink_params_text(migration(c.key), c.text), c.expected) << c.text;
  }
}

// The outer highlights of 30 stays although its name is listed, while inside fitted_edit 10
// becomes 6 and the layer's 5 becomes 3.
TEST(ToneDial, ShrinkingARecordTouchesOnlyItsFittedEdit) {
  const DialMigration& tone = migration("tone_dial_extended");
  EXPECT_EQ(shrink_record_text(tone, R"({"highlights":30,"fitted_edit":{"shadows":10,"layers":[{"params":{"whites":5}}]}})"),
            R"({"highlights":30,"fitted_edit":{"shadows":6.0,"layers":[{"params":{"whites":3.0}}]}})");
  EXPECT_EQ(shrink_record_text(tone, R"({"fitted_edit":{"highlights":0,"shadows":0,"whites":0,"blacks":0}})"),
            std::nullopt);
  EXPECT_EQ(shrink_record_text(tone, R"({"highlights":30})"), std::nullopt);
  EXPECT_EQ(shrink_record_text(tone, "{"), std::nullopt);
}

struct LiftCase {
  std::string_view text;
  std::optional<std::string_view> expected;
};

TEST(ToneDial, LiftingMovesTheMidPointOffTheCurveIntoMidtones) {
  const LiftCase cases[] = {
      {R"({"curve":[[0,0],[0.5,0.74],[1,1]],"midtones":10})",
       R"({"curve":[[0.0,0.0],[1.0,1.0]],"midtones":60.000008})"},
      // No midtones member yet: the lift alone, appended.
      {R"({"curve":[[0.5004,0.26]]})", R"({"curve":[],"midtones":-50.000008})"},
      {R"({"curve":[[0,0],[0.5,0.5],[1,1]]})", std::nullopt},  // a lift of 0 stays on the curve
      {R"({"curve":[[0,0],[0.5,0.98]],"midtones":50})", R"({"curve":[[0.0,0.0]],"midtones":100.0})"},
      {R"({"curve":[[0.5,0.9],"x"]})", std::nullopt},          // one element that is not a point
      {R"({"curve":[[0.5,0.9],[0.7]]})", std::nullopt},
      {R"({"curve":[[0.2,0.3]],"midtones":5})", std::nullopt},  // no point near the middle
      {R"({"curve":[]})", std::nullopt},
      {R"({"midtones":5})", std::nullopt},
      {R"({"layers":[{"params":{"curve":[[0.5,0.62]]}}]})", R"({"layers":[{"params":{"curve":[],"midtones":25.000004}}]})"},
  };
  for (const LiftCase& c : cases) EXPECT_EQ(lift_midtones_text(c.text), c.expected) << c.text;
  EXPECT_EQ(lift_midtones_record_text(R"({"fitted_edit":{"curve":[[0.5,0.62]]},"curve":[[0.5,0.9]]})"),
            R"({"fitted_edit":{"curve":[],"midtones":25.000004},"curve":[[0.5,0.9]]})");
}

// The inverse of lifting, with the old middle point removed first. A lift of 0.4 leaves no middle
// point behind.
TEST(ToneDial, SetMidOnCurveReplacesTheMidPointAndKeepsTheCurveSorted) {
  using Curve = std::vector<model::Point>;
  Curve curve{{0.0f, 0.0f}, {0.5f, 0.7f}, {1.0f, 1.0f}};
  set_mid_on_curve(curve, 0.4f);
  EXPECT_EQ(curve, (Curve{{0.0f, 0.0f}, {1.0f, 1.0f}}));

  curve = {{1.0f, 1.0f}, {NAN, 0.3f}, {0.0f, 0.0f}};
  set_mid_on_curve(curve, -100.0f);
  // Three points and not four: the one with a NaN position is dropped, since it cannot be ordered,
  // and the new middle point is sorted between the ends.
  ASSERT_EQ(curve.size(), 3u);
  EXPECT_EQ(curve[0], (model::Point{0.0f, 0.0f}));
  EXPECT_EQ(curve[1][0], 0.5f);
  EXPECT_NEAR(curve[1][1], 0.02f, 1e-6f);  // 0.5 - 0.48 in 32-bit floats
  EXPECT_EQ(curve[2], (model::Point{1.0f, 1.0f}));

  curve.clear();
  set_mid_on_curve(curve, 100.0f);
  EXPECT_EQ(curve, (Curve{{0.5f, 0.98f}}));

  curve.clear();
  set_mid_on_curve(curve, NAN);
  EXPECT_TRUE(curve.empty());
}

}  // namespace
}  // namespace lx_core::tone_dial
