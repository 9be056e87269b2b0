#include "lx_image/learn/style.hpp"

#include <gtest/gtest.h>

namespace lx_image::learn::style {
namespace {

PairRecord record(float rmse, bool reliable = true) {
  PairRecord r;
  r.source = "/s" + std::to_string(rmse);
  r.finished = "/f";
  r.source_stats = {0.01f, 0.2f, 0.9f, {0.2f, 0.2f, 0.2f}};
  r.fit.rmse = rmse;
  r.fit.reliable = reliable;
  r.fit.fitter_version = kFitterVersion;
  return r;
}

TEST(StyleSummary, NothingReliableGivesZerosDefaultsAndEveryRejection) {
  std::vector<PairRecord> records{record(4, false), record(9, false), record(6, false)};
  records[1].fit.rejected = "crop position not found (gradient correlation 0.20)";
  const StyleSummary s = summarize(records);
  EXPECT_EQ(s.pairs_total, 3u);
  EXPECT_EQ(s.pairs_used, 0u);
  EXPECT_EQ(s.median_rmse, 0.0f);
  EXPECT_EQ(s.worst_rmse, 0.0f);
  EXPECT_EQ(s.mean_edit, lx_core::model::EditParams{});
  EXPECT_EQ(s.spread, lx_core::model::EditParams{});
  ASSERT_EQ(s.rejected.size(), 3u);
  EXPECT_EQ(s.rejected[0].rmse, 9.0f);
  EXPECT_EQ(s.rejected[0].reason, "crop position not found (gradient correlation 0.20)");
  EXPECT_EQ(s.rejected[1].rmse, 6.0f);
  EXPECT_EQ(s.rejected[2].reason, "the fit did not explain this pair");
  EXPECT_FALSE(learned_delta_weighted(records, {}).has_value());
  EXPECT_FALSE(learned_delta_weighted({}, {}).has_value());
}

TEST(StyleSummary, QuantilesRoundHalvesAwayFromZero) {
  struct Case {
    std::vector<float> rmse;
    float median, p90, worst;
  };
  const Case cases[] = {
      {{2.5f}, 2.5f, 2.5f, 2.5f},
      {{4, 1, 3, 2}, 3, 4, 4},   // indices round(1.5) = 2 and round(2.7) = 3
      {{1, 2}, 2, 2, 2},         // round(0.5) = 1
      {{1, 2, 3, 4, 5, 6}, 4, 6, 6},
  };
  for (const Case& c : cases) {
    std::vector<PairRecord> records;
    for (float r : c.rmse) records.push_back(record(r));
    const StyleSummary s = summarize(records);
    EXPECT_EQ(s.median_rmse, c.median);
    EXPECT_EQ(s.p90_rmse, c.p90);
    EXPECT_EQ(s.worst_rmse, c.worst);
  }
}

TEST(StyleSummary, MeansSpreadsCropsAndStaleRecords) {
  std::vector<PairRecord> records{record(1), record(2), record(3, false)};
  records[0].fitted_edit.ev = 1.0f;
  records[0].fitted_edit.wb_temp = 5000.0f;
  records[1].fitted_edit.ev = 2.0f;
  records[1].fitted_edit.wb_temp = 6000.0f;
  records[1].fitted_edit.clarity = 40.0f;  // not averaged
  records[0].geometry.crop = lx_core::model::Crop{0, 0, 1, 1, 0.05f};
  records[1].geometry.crop = lx_core::model::Crop{0, 0, 1, 1, -0.06f};
  records[2].fit.fitter_version = 4;
  const StyleSummary s = summarize(records);
  EXPECT_EQ(s.mean_edit.ev, 1.5f);
  EXPECT_EQ(s.spread.ev, 0.5f);
  EXPECT_EQ(s.mean_edit.wb_temp, 5500.0f);
  EXPECT_EQ(s.spread.wb_temp, 500.0f);
  EXPECT_EQ(s.mean_edit.clarity, lx_core::model::EditParams{}.clarity);
  EXPECT_EQ(s.cropped, 2u);
  EXPECT_EQ(s.levelled, 1u);
  EXPECT_EQ(s.stale, 1u);

  records[1].fitted_edit.wb_temp.reset();
  const StyleSummary one_temp = summarize(records);
  EXPECT_EQ(one_temp.mean_edit.wb_temp, 5000.0f);
  EXPECT_FALSE(one_temp.spread.wb_temp.has_value());
  const StyleSummary single = summarize(std::span(records).first(1));
  EXPECT_EQ(single.mean_edit.ev, 1.0f);
  EXPECT_EQ(single.spread, lx_core::model::EditParams{});
}

TEST(LearnedDelta, EditsAreSoftenedAndWeightsBelongToTheirPositions) {
  PairRecord a = record(1);
  a.fitted_edit.ev = 1.0f;
  a.fitted_edit.saturation = -20.0f;
  a.fitted_edit.vibrance = 20.0f;
  const auto alone = learned_delta_weighted(std::vector{a}, {}).value();
  EXPECT_EQ(alone.ev, 0.5f);
  EXPECT_EQ(alone.saturation, -20.0f);
  EXPECT_EQ(alone.vibrance, 10.0f);
  EXPECT_EQ(alone.camera_look, 100.0f);

  // The unreliable second record uses up the second weight; the third and
  // fourth weigh 1.
  PairRecord b = record(2, false);
  PairRecord c = record(3);
  c.fitted_edit.ev = 3.0f;
  PairRecord d = record(4);
  d.fitted_edit.ev = 3.0f;
  const std::vector<float> weights{2.0f, 100.0f};
  const auto mixed = learned_delta_weighted(std::vector{a, b, c, d}, weights).value();
  EXPECT_FLOAT_EQ(mixed.ev, (2.0f * 0.5f + 1.5f + 1.5f) / 4.0f);
}

}  // namespace
}  // namespace lx_image::learn::style
