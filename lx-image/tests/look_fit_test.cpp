// The look fits on synthetic pairs: the pair fit (curves and colour grid)
// and the histogram-matching fit, their declines, and their determinism.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "camera_look/pair_fit.hpp"
#include "look_pairs.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "test_frames.hpp"

namespace lx_image::camera_look {
namespace {

// How far the fitted curves may stray from the camera's curve over levels
// 16 ... 240: on a pair with only the curve, a level of rounding and the
// median's step; with a hue shift as well, what a finite set of patch
// colours leaves of the shift in each channel's levels.
constexpr int kCurveOnly = 2;
constexpr int kWithShift = 6;

int worst_against(const Curves& curves, const std::array<int, 256>& lut) {
  int worst = 0;
  for (int c = 0; c < 3; ++c)
    for (int i = 16; i <= 240; ++i) worst = std::max(worst, std::abs(curves[c][i] - lut[i]));
  return worst;
}

void expect_rising(const Curves& curves) {
  for (int c = 0; c < 3; ++c)
    for (int i = 1; i < 256; ++i) ASSERT_GE(curves[c][i], curves[c][i - 1]) << c << " " << i;
}

// The statistics fit_detail computes, for the grid stage's own tests.
std::array<pair::ChannelStats, 3> stats_of(const RgbImage& ours, const RgbImage& cam) {
  std::array<pair::ChannelStats, 3> st;
  for (int c = 0; c < 3; ++c) {
    st[c].frame[0] = pair::local_stats(ours, c);
    st[c].frame[1] = pair::local_stats(cam, c);
    st[c].flat[0] = pair::flat_threshold(st[c].frame[0].range);
    st[c].flat[1] = pair::flat_threshold(st[c].frame[1].range);
  }
  return st;
}

TEST(FitDetail, RecoversTheCameraCurve) {
  const RgbImage ours = test::patches(960, 640);
  const auto lut = test::known_lut();
  struct Case {
    float turn;
    int tolerance;
  };
  for (const Case c : {Case{0.0f, kCurveOnly}, Case{0.06f, kWithShift}}) {
    const auto look = fit_detail(ours, test::camera_of(ours, lut, c.turn));
    ASSERT_TRUE(look) << c.turn;
    EXPECT_LE(worst_against(look->curves, lut), c.tolerance) << c.turn;
    expect_rising(look->curves);
  }
}

TEST(FitDetail, TheGridCarriesTheHueShift) {
  const RgbImage ours = test::patches(960, 640);
  const RgbImage cam = test::camera_of(ours, test::known_lut(), 0.06f);
  const auto look = fit_detail(ours, cam);
  ASSERT_TRUE(look && look->grid);
  RgbImage with_grid = ours, curves_only = ours;
  look->apply_inner(with_grid, &*look->grid, 100.0f);
  look->apply_inner(curves_only, nullptr, 100.0f);
  // Over the whole frame (edges included, where the camera's blur and
  // sharpening differ) the grid takes a third of the error away.
  EXPECT_LT(test::rmse(with_grid, cam), 0.75 * test::rmse(curves_only, cam));
  EXPECT_TRUE(grid::steps_safe(grid::widen(*look->grid)));
}

TEST(FitDetail, TheStoredGridNeverGrowsOrTurnsAnOffset) {
  // A strong hue shift measures offsets whose steps break the bounds, so the
  // safety stage has to work; what it stores stays between 0 and each
  // measured offset.
  const RgbImage ours = test::patches(960, 640, 9);
  const RgbImage cam = test::camera_of(ours, test::known_lut(), 0.25f);
  const auto look = fit_detail(ours, cam);
  ASSERT_TRUE(look && look->grid);
  const auto st = stats_of(ours, cam);
  const auto measured = pair::measured_grid(st, look->curves);
  ASSERT_TRUE(measured);
  EXPECT_FALSE(grid::steps_safe(*measured));
  const grid::Offsets safe = pair::made_safe(*measured, look->curves);
  EXPECT_TRUE(grid::steps_safe(safe));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < kGridCells; ++i)
    for (int c = 0; c < 3; ++c) {
      const std::int32_t m = (*measured)[i][c], s = safe[i][c];
      ASSERT_TRUE(m >= 0 ? (s >= 0 && s <= m) : (s <= 0 && s >= m)) << i << " " << c << ": " << s << " of " << m;
      kept += s != 0;
    }
  EXPECT_GT(kept, kGridCells / 4);  // made safe, not wiped out
  EXPECT_EQ(grid::narrow(safe), *look->grid);
}

TEST(FitDetail, ACameraFrameOfAnotherSizeButTheSameShapeIsFitted) {
  const RgbImage ours = test::patches(720, 480);
  const auto lut = test::known_lut();
  const RgbImage big = resize::resample(test::camera_of(ours, lut, 0.0f), 1083, 720, resize::Filter::Triangle);
  const auto look = fit_detail(ours, big);  // 1.5042 against 1.5: within 2 %
  ASSERT_TRUE(look);
  EXPECT_LE(worst_against(look->curves, lut), kCurveOnly + 1);
}

TEST(FitDetail, DeclinesPairsItCannotRead) {
  const auto lut = test::known_lut();
  const RgbImage ours = test::patches(480, 320);
  RgbImage narrow(465, 320);  // 3 % narrower
  for (std::uint32_t y = 0; y < 320; ++y) std::copy_n(ours.at(0, y), 465 * 3, narrow.at(0, y));
  // Few levels: two colours in large squares give flat samples but too
  // few tone bins.
  const RgbImage two = test::checker(480, 320, 40, {60, 60, 60}, {190, 190, 190});
  const RgbImage grain = test::noise(480, 320);
  struct Case {
    const char* what;
    RgbImage ours, cam;
  };
  const Case cases[] = {
      {"aspect ratios 3 % apart", ours, test::camera_of(narrow, lut, 0.0f)},
      {"working frame under 32 px", test::patches(600, 31), test::patches(600, 31)},
      {"no flat samples", grain, test::camera_of(grain, lut, 0.0f)},
      {"too few tone points", two, test::camera_of(two, lut, 0.0f)},
      {"an empty camera frame", ours, RgbImage{}},
  };
  for (const Case& c : cases) EXPECT_FALSE(fit_detail(c.ours, c.cam)) << c.what;
  // A wide frame reduced under 32 px on its short side declines too.
  EXPECT_FALSE(fit_detail(test::patches(3000, 60), test::patches(3000, 60)));
}

TEST(FitDetail, ACameraThatClipsOurWhitesKeepsItsWhitePoint) {
  // The camera maps our levels from 230 up to white in every channel; a
  // quarter of the frame lies there.
  RgbImage ours = test::patches(960, 640);
  for (std::uint32_t y = 0; y < 160; ++y)
    for (std::uint32_t x = 0; x < 960; ++x)
      for (int c = 0; c < 3; ++c) ours.at(x, y)[c] = static_cast<std::uint8_t>(236 + (x / 60) % 20);
  std::array<int, 256> lut{};
  for (int i = 0; i < 256; ++i) lut[i] = std::min(255, i * 255 / 230);
  const auto look = fit_detail(ours, test::camera_of(ours, lut, 0.0f));
  ASSERT_TRUE(look);
  for (int c = 0; c < 3; ++c) EXPECT_GE(look->curves[c][255], 254) << c;
  expect_rising(look->curves);
}

TEST(FitDetail, SameBytesOnOneAndSixteenThreads) {
  const RgbImage ours = test::patches(800, 520, 3);
  const RgbImage cam = test::camera_of(ours, test::known_lut(), 0.25f);
  std::optional<LookLut> one, many;
  parallel::with_threads(1, [&] { one = fit_detail(ours, cam); });
  parallel::with_threads(16, [&] { many = fit_detail(ours, cam); });
  ASSERT_TRUE(one && one->grid);
  EXPECT_EQ(*one, *many);
}

// ---- histogram matching ------------------------------------------------------

TEST(Solve, IdenticalFramesGiveTheIdentity) {
  for (const RgbImage& f : {test::patches(300, 200), test::scene(500, 333)})
    EXPECT_EQ(LookLut::solve(f, f).curves, identity_curves());
}

TEST(Solve, HandlesCroppedAndShiftedFrames) {
  const RgbImage ours = test::patches(960, 640);
  const auto lut = test::known_lut();
  const RgbImage cam = test::camera_of(ours, lut, 0.0f);
  // The camera's frame shifted by 37 px and cropped to 90 % of each side.
  RgbImage cropped(864, 576);
  for (std::uint32_t y = 0; y < 576; ++y) std::copy_n(cam.at(37, y + 21), 864 * 3, cropped.at(0, y));
  const LookLut look = LookLut::solve(ours, cropped);
  EXPECT_FALSE(look.grid);
  EXPECT_LE(worst_against(look.curves, lut), 6);
  expect_rising(look.curves);
}

TEST(Solve, AFrameOfOneLevelShiftsByTheMatch) {
  // Our frame holds only level 100, the camera's only level 130 (a single
  // node per channel): the matched target is the identity moved up by 30,
  // and the only weighted level keeps the fitted curve on it there.
  const LookLut look = LookLut::solve(test::constant(200, 120, {100, 100, 100}), test::constant(200, 120, {130, 130, 130}));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(look.curves[c][100], 130, 1) << c;
  expect_rising(look.curves);
}

TEST(Solve, SameBytesOnOneAndSixteenThreads) {
  const RgbImage ours = test::patches(900, 600, 4);
  const RgbImage cam = test::camera_of(ours, test::known_lut(), 0.1f);
  LookLut one, many;
  parallel::with_threads(1, [&] { one = LookLut::solve(ours, cam); });
  parallel::with_threads(16, [&] { many = LookLut::solve(ours, cam); });
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace lx_image::camera_look
