#include <cmath>

#include <gtest/gtest.h>

#include "lx_image/engine/geometry.hpp"
#include "lx_image/learn/analyze.hpp"
#include "lx_image/learn/fit.hpp"
#include "lx_image/learn/geometry.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "test_frames.hpp"

namespace lx_image::learn {
namespace {

// How close registration must come: a quarter pixel of the finest level
// searched, as a fraction of a 600-pixel frame, and its last angle step.
constexpr float kPlaceTolerance = 0.01f;
constexpr float kAngleTolerance = 0.08f;
// The residual a synthetic pair keeps after a perfect fit: the finished
// picture went through two bilinear resamplings (straightening, shrinking)
// and its crop is placed to a fraction of a pixel; about 2.8 of 255 here.
constexpr float kResampledPairResidual = 3.0f;

RgbImage sized(const RgbImage& f, std::uint32_t w, std::uint32_t h) {
  return resize::resample(f, w, h, resize::Filter::Triangle);
}

TEST(Registration, CorrelationOfACopyIsOneAndOfAFlatPictureMinusOne) {
  const RgbImage frame = test::patches(300, 200);
  // The template's statistics are summed in 32-bit floats, the window's in
  // 64-bit ones: a copy correlates at 1 to about 1e-4.
  EXPECT_NEAR(geometry::correlate(frame, frame), 1.0f, 1e-4f);
  EXPECT_EQ(geometry::correlate(frame, test::constant(300, 200, {90, 90, 90})), -1.0f);
  EXPECT_EQ(geometry::correlate(RgbImage(), frame), -1.0f);
}

TEST(Registration, ACentreCropIsFound) {
  const RgbImage source = test::patches(600, 400);
  const lx_core::model::Crop centre{0.25f, 0.25f, 0.5f, 0.5f, 0.0f};
  const RgbImage finished = sized(engine::crop_rotated(source, centre), 240, 160);
  const geometry::Registration r = geometry::register_crop(source, finished, 300, 200);
  EXPECT_NEAR(r.x, 0.25f, kPlaceTolerance);
  EXPECT_NEAR(r.y, 0.25f, kPlaceTolerance);
  EXPECT_EQ(r.w, 0.5f);
  EXPECT_EQ(r.h, 0.5f);
  EXPECT_NEAR(r.angle_deg, 0.0f, kAngleTolerance);
  EXPECT_GT(r.peak, 0.9f);
}

TEST(Registration, AStraightenedCropIsFoundWithItsAngle) {
  const RgbImage source = test::patches(600, 400);
  const lx_core::model::Crop crop{0.2f, 0.3f, 0.5f, 0.5f, 2.0f};
  const RgbImage finished = engine::crop_rotated(source, crop);
  const geometry::Registration r = geometry::register_crop(source, finished, finished.width, finished.height);
  EXPECT_NEAR(r.angle_deg, 2.0f, kAngleTolerance);
  EXPECT_NEAR(r.x, 0.2f, kPlaceTolerance);
  EXPECT_NEAR(r.y, 0.3f, kPlaceTolerance);
  EXPECT_GT(r.peak, 0.8f);
}

TEST(Registration, TheBaselineOfARun) {
  struct Case {
    std::vector<std::array<float, 2>> ratios;
    float expected;
  };
  const Case cases[] = {
      {{{0.5f, 0.5f}, {0.5f, 0.4f}, {0.498f, 0.3f}, {0.3f, 0.3f}}, (0.5f + 0.5f + 0.498f) / 3.0f},
      {{{1.5f, 1.5f}, {1.03f, 1.0f}}, 1.0f},
      {{}, 1.0f},
      {{{0.5f, NAN}}, 0.5f},
      {{{1.01f, 1.0f}}, 1.0f},  // capped at 1
  };
  for (const Case& c : cases) EXPECT_NEAR(geometry::learn_baseline(c.ratios), c.expected, 1e-6f);
}

TEST(FitEngine, ResidualsOfTheirUnit) {
  const RgbImage a = test::constant(8, 8, {128, 128, 128});
  const RgbImage b = test::constant(8, 8, {129, 129, 129});
  EXPECT_EQ(fit::rmse(a, a), 0.0f);
  EXPECT_NEAR(fit::rmse(a, b), 0.948f, 0.002f);
  EXPECT_EQ(fit::rmse(a, test::constant(8, 9, {128, 128, 128})), std::numeric_limits<float>::infinity());
}

// A source and the finished picture made from it with a known edit by the
// fit's own rendering, straightened, cropped and shrunk.
struct SyntheticPair {
  LoadedPair pair;
  lx_core::model::EditParams edit;
  lx_core::model::Crop crop;
};

// `width` x 3/4 of it, shrunk by `shrink` after the crop.
SyntheticPair synthetic(float ev, float angle, std::uint32_t width = 200, float shrink = 0.8f) {
  SyntheticPair s;
  s.pair.source = "/synthetic/IMG_1.jpg";
  s.pair.finished = "/synthetic/IMG_1-edit.jpg";
  // Patches softened to edges a few pixels wide, as a lens draws them: a
  // fraction of a pixel of registration then costs little residual.
  s.pair.source_frame = sized(test::patches(width / 4, width * 3 / 16), width, width * 3 / 4);
  s.edit.ev = ev;
  fit::Problem whole;
  whole.source = s.pair.source_frame;
  const RgbImage rendered = fit::render(whole, s.edit);
  s.crop = {0.15f, 0.2f, 0.6f, 0.6f, angle};
  const RgbImage cut = engine::crop_rotated(rendered, s.crop);
  s.pair.finished_frame = sized(cut, static_cast<std::uint32_t>(std::lround(cut.width * shrink)),
                                static_cast<std::uint32_t>(std::lround(cut.height * shrink)));
  return s;
}

TEST(Fit, ASyntheticPairGivesBackItsCropAngleAndExposure) {
  // Large enough that both frames are shrunk to the fit size, as photographs are.
  const SyntheticPair s = synthetic(0.7f, 1.5f, 480, 0.9f);
  const PairRecord r = analyze(s.pair, 0.9f, nullptr, {}, FitOptions{});
  ASSERT_TRUE(r.fit.reliable) << r.fit.rejected.value_or("");
  EXPECT_EQ(r.geometry.verdict, geometry::CropVerdict::Cropped);
  ASSERT_TRUE(r.geometry.crop.has_value());
  EXPECT_NEAR(r.geometry.crop->x, s.crop.x, kPlaceTolerance * 2);
  EXPECT_NEAR(r.geometry.crop->y, s.crop.y, kPlaceTolerance * 2);
  EXPECT_NEAR(r.geometry.crop->angle_deg, s.crop.angle_deg, kAngleTolerance);
  EXPECT_NEAR(r.fitted_edit.ev, 0.7f, 0.1f);
  EXPECT_LT(r.fit.rmse, kResampledPairResidual);
  EXPECT_EQ(r.geometry.baseline, 0.9f);
}

TEST(Fit, StagesRunInTheirOrder) {
  const SyntheticPair s = synthetic(0.4f, 0.0f);
  const RgbImage whole = s.pair.source_frame;
  const RgbImage finished = sized(s.pair.finished_frame, whole.width, whole.height);
  auto names = [](const fit::FitResult& r) {
    std::vector<std::string> out;
    for (const auto& [name, count] : r.trace) {
      EXPECT_GT(count, 0u) << name;
      out.push_back(name);
    }
    return out;
  };
  FitOptions fast;
  fast.fast = true;
  const fit::FitResult quick = fit::fit_traced(whole, finished, std::nullopt, nullptr, nullptr, {}, fast);
  EXPECT_EQ(names(quick), (std::vector<std::string>{"coarse", "veil", "endpoints", "zones", "shaping",
                                                    "endpoints-again", "colour", "polish"}));
  std::uint32_t total = 0;
  for (const auto& [name, count] : quick.trace) total += count;
  EXPECT_EQ(total, quick.evals);

  FitOptions bare = fast;
  bare.veil = false;
  bare.polish = false;
  bare.fixed_dehaze = 12.0f;
  const fit::FitResult fixed = fit::fit_traced(whole, finished, std::nullopt, nullptr, nullptr, {}, bare);
  EXPECT_EQ(names(fixed), (std::vector<std::string>{"coarse", "endpoints", "zones", "shaping", "endpoints-again",
                                                    "colour"}));
  EXPECT_EQ(fixed.edit.dehaze, 12.0f);
}

TEST(Fit, ACancelledFitStillAnswersAnEdit) {
  const SyntheticPair s = synthetic(0.4f, 0.0f);
  FitOptions fast;
  fast.fast = true;
  const fit::FitResult r = fit::fit_traced(s.pair.source_frame, s.pair.finished_frame, std::nullopt, nullptr, nullptr,
                                           [] { return true; }, fast);
  EXPECT_TRUE(std::isfinite(r.rmse));
  EXPECT_FALSE(r.trace.empty());
}

TEST(Fit, TheResultIsTheSameOnOneThreadAndOnMany) {
  const SyntheticPair s = synthetic(0.6f, 1.0f);
  FitOptions options;
  options.fast = true;
  PairRecord one, many;
  parallel::with_threads(1, [&] { one = analyze(s.pair, 0.8f, nullptr, {}, options); });
  parallel::with_threads(16, [&] { many = analyze(s.pair, 0.8f, nullptr, {}, options); });
  EXPECT_EQ(one, many);
}

TEST(Analysis, SizesThatCannotBePlacedAreRejectedWithTheirText) {
  LoadedPair pair;
  pair.source = "/s.jpg";
  pair.finished = "/f.jpg";
  pair.source_frame = test::scene(90, 60);
  FitOptions fast;
  fast.fast = true;
  pair.finished_frame = test::scene(120, 90);
  PairRecord big = analyze(pair, 1.0f, nullptr, {}, fast);
  EXPECT_EQ(big.fit.rejected, "dimensions 120×90 do not fit inside 90×60");
  EXPECT_EQ(big.geometry.verdict, geometry::CropVerdict::Unresolved);
  EXPECT_FALSE(big.fit.reliable);

  pair.finished_frame = test::scene(45, 75);
  PairRecord turned = analyze(pair, 1.0f, nullptr, {}, fast);
  EXPECT_EQ(turned.fit.rejected, "finished file only fits the frame transposed - orientation mismatch");
  EXPECT_EQ(turned.geometry.verdict, geometry::CropVerdict::Cropped);
  EXPECT_FALSE(turned.geometry.crop.has_value());
  EXPECT_EQ(turned.geometry.peak_correlation, 0.0f);

  pair.finished_frame = test::constant(90, 60, {100, 100, 100});
  PairRecord flat = analyze(pair, 0.0f, nullptr, {}, fast);
  ASSERT_TRUE(flat.fit.rejected.has_value());
  EXPECT_TRUE(flat.fit.rejected->starts_with("the finished file does not look like this frame (gradient correlation"))
      << *flat.fit.rejected;
  EXPECT_EQ(flat.geometry.baseline, 0.0f);  // written as given, used as 1
  EXPECT_EQ(flat.geometry.verdict, geometry::CropVerdict::FullFrame);
}

}  // namespace
}  // namespace lx_image::learn
