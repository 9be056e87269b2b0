#include "lx_ml/eyes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "test_frames.hpp"

namespace lx_ml::eyes {
namespace {

constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;

TEST(EyeGeometry, TheFirstRegionTurnsWithTheLineBetweenTheEyes) {
  faces::FaceBox face{0.25f, 0.2f, 0.5f, 0.4f, 0.9f, std::nullopt};
  face.eyes = std::pair{faces::Point{0.4f, 0.35f}, faces::Point{0.6f, 0.35f}};
  const Roi level = first_region(face, 200, 100);
  EXPECT_FLOAT_EQ(level.angle, 0.0f);
  EXPECT_FLOAT_EQ(level.cx, 0.25f * 200 + 50.0f);
  EXPECT_FLOAT_EQ(level.cy, 0.2f * 100 + 20.0f);
  EXPECT_FLOAT_EQ(level.w, 150.0f);  // 1.5 x the longer side, 100 px
  EXPECT_FLOAT_EQ(level.h, 150.0f);

  // Rolled by 30 degrees in pixels of a 200 x 100 photograph.
  const float dx = 40.0f * std::cos(30.0f * kDeg), dy = 40.0f * std::sin(30.0f * kDeg);
  face.eyes = std::pair{faces::Point{0.4f, 0.35f}, faces::Point{0.4f + dx / 200.0f, 0.35f + dy / 100.0f}};
  EXPECT_NEAR(first_region(face, 200, 100).angle, 30.0f * kDeg, 1e-5);
}

TEST(EyeGeometry, AnglesWrapIntoTheHalfOpenTurn) {
  const float pi = std::numbers::pi_v<float>;
  EXPECT_FLOAT_EQ(wrap_angle(0.5f), 0.5f);
  EXPECT_FLOAT_EQ(wrap_angle(pi), -pi);
  EXPECT_NEAR(wrap_angle(3.0f * pi / 2.0f), -pi / 2.0f, 1e-6);
  EXPECT_NEAR(wrap_angle(-3.0f * pi / 2.0f), pi / 2.0f, 1e-6);
}

// 478 points on an axis-aligned 40 x 20 rectangle's outline, turned by
// `degrees` about (100, 80), with the eye corners 33 and 263 on its ends.
std::vector<Point> rectangle_points(float degrees) {
  std::vector<Point> p(MESH_POINTS);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const float t = static_cast<float>(i % 4);
    p[i] = {t < 2 ? -20.0f : 20.0f, (t == 0 || t == 2) ? -10.0f : 10.0f};
  }
  p[33] = {-20.0f, 0.0f};
  p[263] = {20.0f, 0.0f};
  p[470] = {500.0f, 500.0f};  // an iris point: not part of the fit
  const float c = std::cos(degrees * kDeg), s = std::sin(degrees * kDeg);
  for (Point& q : p) q = {100.0f + c * q.x - s * q.y, 80.0f + s * q.x + c * q.y};
  return p;
}

TEST(EyeGeometry, TheRegionFromLandmarksFitsTheTurnedBoxAndSkipsTheIris) {
  for (const float degrees : {0.0f, 30.0f, -75.0f}) {
    const Roi roi = roi_from_landmarks(rectangle_points(degrees));
    EXPECT_NEAR(roi.angle, degrees * kDeg, 1e-5) << degrees;
    EXPECT_NEAR(roi.cx, 100.0f, 1e-3) << degrees;
    EXPECT_NEAR(roi.cy, 80.0f, 1e-3) << degrees;
    EXPECT_NEAR(roi.w, 60.0f, 1e-3) << degrees;  // 1.5 x the 40-pixel extent
    EXPECT_EQ(roi.w, roi.h);
  }
}

TEST(EyeGeometry, OpeningIsTheMeanLidGapOverEyeWidth) {
  std::vector<Point> p(MESH_POINTS);
  p[33] = {0, 0};
  p[133] = {10, 0};
  p[159] = {5, -2};
  p[145] = {5, 2};  // first eye 4 / 10
  p[263] = {30, 0};
  p[362] = {20, 0};
  p[386] = {25, -1};
  p[374] = {25, 1};  // second eye 2 / 10
  EXPECT_FLOAT_EQ(opening(p), 0.3f);
  p[133] = p[33];  // a zero width counts as 1e-6
  EXPECT_FLOAT_EQ(opening(p), (4.0f / 1e-6f + 0.2f) / 2.0f);
}

TEST(EyeCrop, SamplesTheRegionBilinearlyWithBlackOffTheFrame) {
  lx_image::RgbImage image = lx_image::test::constant(64, 64, {200, 100, 50});
  image.at(32, 32)[0] = 0;
  // An upright region of 8 pixels onto 8: one sample per pixel, pixel n/2
  // on the centre.
  const std::vector<float> c = crop(image, Roi{32.0f, 32.0f, 8.0f, 8.0f, 0.0f}, 8);
  ASSERT_EQ(c.size(), 8u * 8 * 3);
  EXPECT_FLOAT_EQ(c[(4 * 8 + 4) * 3 + 0], 0.0f);
  EXPECT_FLOAT_EQ(c[(4 * 8 + 4) * 3 + 1], 100.0f / 255.0f);
  EXPECT_FLOAT_EQ(c[(0 * 8 + 0) * 3 + 0], 200.0f / 255.0f);
  // A sample half a pixel off the left edge is half black.
  const std::vector<float> edge = crop(image, Roi{-0.5f, 32.0f, 2.0f, 2.0f, 0.0f}, 2);
  EXPECT_FLOAT_EQ(edge[(1 * 2 + 1) * 3 + 1], 0.5f * 100.0f / 255.0f);
  EXPECT_FLOAT_EQ(edge[(1 * 2 + 0) * 3 + 1], 0.0f);
  // Entirely off the frame.
  const std::vector<float> off = crop(image, Roi{-50.0f, -50.0f, 10.0f, 10.0f, 0.3f}, 4);
  for (float v : off) EXPECT_EQ(v, 0.0f);
  // A region far larger than the output averages 4 x 4 samples per pixel:
  // a flat frame stays flat.
  const std::vector<float> big = crop(lx_image::test::constant(64, 64, {255, 255, 255}),
                                      Roi{32.0f, 32.0f, 20.0f, 20.0f, 0.7f}, 4);
  for (float v : big) EXPECT_NEAR(v, 1.0f, 1e-5);
}

TEST(EyeMesh, MapsCropPixelsBackThroughTheRegion) {
  std::vector<float> landmarks(MESH_POINTS * 3, 128.0f);
  landmarks[3] = 256.0f;  // point 1 at the crop's right edge
  landmarks[4] = 128.0f;
  const Roi roi{100.0f, 50.0f, 40.0f, 40.0f, 90.0f * kDeg};
  const std::vector<float> logit = {0.0f};
  auto mesh = mesh_from_outputs(roi, landmarks, logit);
  ASSERT_TRUE(mesh);
  ASSERT_EQ(mesh->points.size(), MESH_POINTS);
  EXPECT_FLOAT_EQ(mesh->points[0].x, 100.0f);
  EXPECT_FLOAT_EQ(mesh->points[0].y, 50.0f);
  EXPECT_NEAR(mesh->points[1].x, 100.0f, 1e-4);  // turned a quarter: +x of the crop is +y
  EXPECT_NEAR(mesh->points[1].y, 70.0f, 1e-4);
  EXPECT_FLOAT_EQ(mesh->presence, 0.5f);
}

TEST(EyeMesh, RefusesShortOutputsWithTheirLengths) {
  const Roi roi{10, 10, 10, 10, 0};
  const std::vector<float> short_landmarks(1433, 0.0f), landmarks(1434, 0.0f), none, one = {1.0f};
  EXPECT_EQ(mesh_from_outputs(roi, short_landmarks, one).error().to_string(),
            "face mesh gave 1433 numbers and 1 presence values");
  EXPECT_EQ(mesh_from_outputs(roi, landmarks, none).error().to_string(),
            "face mesh gave 1434 numbers and 0 presence values");
}

TEST(EyeBlink, IsTheMeanOfBothBlinksAndNeedsElevenScores) {
  std::vector<float> scores(52, 0.0f);
  scores[9] = 0.8f;
  scores[10] = 0.4f;
  EXPECT_FLOAT_EQ(*blink(scores), 0.6f);
  const std::vector<float> ten(10, 1.0f);
  EXPECT_EQ(blink(ten).error().to_string(), "blendshape model gave 10 values");
}

TEST(EyeSubset, TakesTheBlendshapeLandmarksInOrder) {
  std::vector<Point> p(MESH_POINTS);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = {static_cast<float>(i), -static_cast<float>(i)};
  const std::vector<float> in = subset_input(p);
  ASSERT_EQ(in.size(), 292u);
  EXPECT_EQ(in[0], 0.0f);
  EXPECT_EQ(in[2], 1.0f);
  EXPECT_EQ(in[290], 477.0f);
  EXPECT_EQ(in[291], -477.0f);
}

}  // namespace
}  // namespace lx_ml::eyes
