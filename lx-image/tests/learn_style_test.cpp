#include "lx_image/learn/style.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "delta_e.hpp"
#include "dng_fixture.hpp"
#include "lx_core/propagate.hpp"
#include "lx_core/style_store.hpp"
#include "lx_image/autotone.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/export.hpp"
#include "lx_image/learn/analyze.hpp"
#include "lx_image/learn/geometry.hpp"
#include "lx_image/learn/pairs.hpp"
#include "lx_image/proxy.hpp"
#include "lx_image/resize.hpp"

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

// A style carries the dials its pairs were fitted with, as fitted, and the
// whole camera look.
TEST(LearnedDelta, EditsKeepTheirDialsAndWeightsBelongToTheirPositions) {
  PairRecord a = record(1);
  a.fitted_edit.ev = 1.0f;
  a.fitted_edit.contrast = 25.0f;
  a.fitted_edit.saturation = 30.0f;
  a.fitted_edit.vibrance = 20.0f;
  a.fitted_edit.camera_look = 40.0f;
  const auto alone = learned_delta_weighted(std::vector{a}, {}).value();
  EXPECT_EQ(alone.ev, 1.0f);
  EXPECT_EQ(alone.contrast, 25.0f);
  EXPECT_EQ(alone.saturation, 30.0f);
  EXPECT_EQ(alone.vibrance, 20.0f);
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
  EXPECT_FLOAT_EQ(mixed.ev, (2.0f * 1.0f + 3.0f + 3.0f) / 4.0f);
}

// The colour difference the style is judged by, against pairs of Sharma,
// Wu and Dalal's published test data (their pairs 1, 7, 17 and 25).
TEST(ColourDifference, SharmasPairsGiveTheirPublishedDifferences) {
  struct Case {
    test::Lab a, b;
    double difference;
  };
  const Case cases[] = {
      {{50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}, 2.0425},
      {{50.0, 0.0, 0.0}, {50.0, -1.0, 2.0}, 2.3669},
      {{50.0, 2.5, 0.0}, {73.0, 25.0, -18.0}, 27.1492},
      {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
  };
  for (const Case& c : cases) EXPECT_NEAR(test::ciede2000(c.a, c.b), c.difference, 1e-4) << c.difference;
  const std::uint8_t white[3] = {255, 255, 255};
  const test::Lab w = test::lab_of(white);
  EXPECT_NEAR(w[0], 100.0, 0.01);
  EXPECT_NEAR(w[1], 0.0, 0.01);
  EXPECT_NEAR(w[2], 0.0, 0.01);
}

// A style taught as a photographer teaches it. Four RAW files of one kind
// of landscape, holding every tone from deep shade to a haze near white,
// are developed through the export with known dials (a warmer white
// balance, more saturation, more contrast, lifted shadows, and in one case
// an S curve too) into finished JPEGs of 3/4 their size; the learning job's
// steps learn from them (discovery, the run's baseline, loading, the fast
// analysis that a run without the element dials makes, the records as the
// store keeps them, the choice of samples by tones); the style is then
// solved for a new RAW of the same kind, given its black point, and
// exported like the finished pictures.
//
// The style gives back each taught dial in sign and within a third of its
// size (the white balance as its shift from the photograph's own), a taught
// curve as a curve that darkens the low tones and brightens the high ones,
// and no curve to speak of where none was taught; its picture is within a
// mean CIEDE2000 of kLookTolerance of the picture the known dials make.
TEST(LearnedStyle, PairsDevelopedWithKnownDialsTeachTheirLook) {
  namespace fs = std::filesystem;
  using lx_core::model::EditParams;
  // A difference an eye barely notices side by side.
  constexpr double kLookTolerance = 3.0;
  constexpr std::uint32_t kWidth = 480, kHeight = 320, kFinishedEdge = 360;
  test::ScratchDir dir;
  fs::create_directories(dir / "raws");
  for (std::uint32_t seed = 1; seed <= 4; ++seed)
    ASSERT_TRUE(test::write_dng(dir / fmt::format("raws/IMG_{}.dng", seed), test::landscape(seed, kWidth, kHeight)));
  ASSERT_TRUE(test::write_dng(dir / "new.dng", test::landscape(9, kWidth, kHeight)));
  const auto as_shot = decode::asshot_wb(dir / "raws/IMG_1.dng");
  ASSERT_TRUE(as_shot);
  const auto exported = [&](const fs::path& raw, const EditParams& edit, const fs::path& out, std::uint32_t edge) {
    exports::Photo photo;
    photo.raw = raw;
    photo.edit = edit;
    photo.output = out;
    lx_core::settings::ExportOptions options;
    options.long_edge = edge;
    const auto written = exports::export_photo(photo, options, {});
    EXPECT_TRUE(written) << written.error().to_string();
  };
  // The new photograph as ingest measures it.
  const auto ingested = proxy::make_previews(1, dir / "new.dng", std::nullopt, dir / "cache", proxy::ProxySettings{});
  ASSERT_TRUE(ingested) << ingested.error().to_string();
  ASSERT_TRUE(ingested->asshot_wb);
  auto proxy_frame = decode::decode_file(ingested->proxy_path);
  ASSERT_TRUE(proxy_frame);
  const RgbImage proxy_small = to_rgb8(resize::to_long_edge(std::move(*proxy_frame), 256));

  struct Case {
    const char* name;
    bool curve;
  };
  for (const Case c : {Case{"the dials alone", false}, Case{"the dials and an S curve", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path finals = dir / (c.curve ? "finals-curve" : "finals");
    EditParams taught;
    taught.wb_temp = as_shot->temperature + 1500.0f;
    taught.saturation = 30.0f;
    taught.contrast = 25.0f;
    taught.shadows = 35.0f;
    if (c.curve) taught.curve = {{0.25f, 0.22f}, {0.75f, 0.8f}};
    for (std::uint32_t seed = 1; seed <= 4; ++seed)
      exported(dir / fmt::format("raws/IMG_{}.dng", seed), taught, finals / fmt::format("IMG_{}.jpg", seed),
               kFinishedEdge);

    const auto candidates = pairs::discover(dir / "raws", finals);
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 4u);
    std::vector<std::array<float, 2>> ratios;
    for (const auto& pc : *candidates) {
      const auto s = decode::upright_dims(pc.source), f = decode::upright_dims(pc.finished);
      ASSERT_TRUE(s && f) << pc.source;
      ratios.push_back({static_cast<float>(f->first) / static_cast<float>(s->first),
                        static_cast<float>(f->second) / static_cast<float>(s->second)});
    }
    const float baseline = geometry::learn_baseline(ratios);
    FitOptions options;
    options.fast = true;
    std::vector<lx_core::style_store::StyleSample> samples;
    for (const auto& pc : *candidates) {
      auto pair = load_pair(pc.source, pc.finished, pc.sibling_jpeg);
      ASSERT_TRUE(pair) << pair.error().to_string();
      const PairRecord fitted = analyze(*pair, baseline, nullptr, {}, options);
      ASSERT_TRUE(fitted.fit.reliable) << pc.source << ": " << fitted.fit.rejected.value_or("");
      EXPECT_EQ(fitted.geometry.verdict, geometry::CropVerdict::FullFrame) << pc.source;
      const auto text = fitted.to_json_bytes();
      ASSERT_TRUE(text);
      lx_core::style_store::StyleSample sample;
      sample.id = static_cast<std::int64_t>(samples.size()) + 1;
      sample.source_path = fitted.source;
      sample.finished_path = fitted.finished;
      sample.reliable = true;
      sample.rmse = fitted.fit.rmse;
      sample.tone_p01 = fitted.source_stats.p01;
      sample.tone_p50 = fitted.source_stats.p50;
      sample.tone_p99 = fitted.source_stats.p99;
      sample.record_json = *text;
      samples.push_back(std::move(sample));
    }

    // The style chosen for the new photograph.
    lx_core::style_store::StyleTarget target;
    target.p01 = ingested->stats.p01;
    target.p50 = ingested->stats.p50;
    target.p99 = ingested->stats.p99;
    const auto choice = lx_core::style_store::choose(samples, target);
    ASSERT_EQ(choice.sample_ids.size(), 4u);
    std::vector<PairRecord> records;
    for (const std::int64_t id : choice.sample_ids) {
      auto record = PairRecord::from_json(samples[static_cast<std::size_t>(id - 1)].record_json);
      ASSERT_TRUE(record);
      records.push_back(std::move(*record));
    }
    const auto delta = learned_delta_weighted(records, choice.weights);
    ASSERT_TRUE(delta);
    EditParams learned = lx_core::propagate::solve_member(*delta, ingested->stats, ingested->asshot_wb->first,
                                                          std::nullopt, lx_core::propagate::EvShift::automatic());
    learned.blacks = autotone::black_point(proxy_small, learned,
                                           std::pair{ingested->asshot_wb->first, ingested->asshot_wb->second});
    ASSERT_TRUE(learned.wb_temp.has_value());
    const std::string dials = fmt::format("learned: temp {} (as shot {}), tint {}, ev {}, contrast {}, shadows {}, "
                                          "saturation {}, vibrance {}",
                                          *learned.wb_temp, ingested->asshot_wb->first, learned.wb_tint, learned.ev,
                                          learned.contrast, learned.shadows, learned.saturation, learned.vibrance);
    const float warmth = *learned.wb_temp - ingested->asshot_wb->first;
    const float taught_warmth = *taught.wb_temp - as_shot->temperature;
    // Within a third of its size, hence of its sign.
    EXPECT_NEAR(warmth, taught_warmth, taught_warmth / 3.0f) << dials;
    EXPECT_NEAR(learned.saturation, taught.saturation, taught.saturation / 3.0f) << dials;
    EXPECT_NEAR(learned.contrast, taught.contrast, taught.contrast / 3.0f) << dials;
    EXPECT_NEAR(learned.shadows, taught.shadows, taught.shadows / 3.0f) << dials;
    // The style's own curve, before it is fitted to the new photograph's
    // tones: its points' lifts y - x.
    std::vector<float> lifts;
    for (const auto& [x, y] : delta->curve) lifts.push_back(y - x);
    const std::string curve = fmt::format("{}; style curve {}", dials, fmt::join(delta->curve, " "));
    if (c.curve) {
      ASSERT_EQ(lifts.size(), 2u) << curve;
      EXPECT_LT(lifts[0], 0.0f) << curve;
      EXPECT_GT(lifts[1], 0.0f) << curve;
    } else {
      // About a code value, where the taught curve moves its points by 8 and 13.
      for (const float lift : lifts) EXPECT_LT(std::fabs(lift), 0.006f) << curve;
    }
    const fs::path known_path = dir / fmt::format("known-{}.jpg", c.curve ? "curve" : "dials");
    const fs::path learned_path = dir / fmt::format("learned-{}.jpg", c.curve ? "curve" : "dials");
    exported(dir / "new.dng", taught, known_path, 0);
    exported(dir / "new.dng", learned, learned_path, 0);
    const auto known = decode::decode_file(known_path), styled = decode::decode_file(learned_path);
    ASSERT_TRUE(known && styled);
    EXPECT_LT(test::mean_ciede2000(to_rgb8(*known), to_rgb8(*styled)), kLookTolerance) << curve;
  }
}

}  // namespace
}  // namespace lx_image::learn::style
