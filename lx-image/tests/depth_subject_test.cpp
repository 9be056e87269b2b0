#include <gtest/gtest.h>

#include "lx_image/depth.hpp"

namespace lx_image::depth {
namespace {

using lx_core::model::FaceRect;

Field uniform(std::uint32_t w, std::uint32_t h, float v) { return Field{w, h, std::vector<float>(std::size_t{w} * h, v)}; }

// A 100 x 100 field at 0.1 with rectangles of other nearness.
Field with_boxes(std::vector<std::tuple<int, int, int, int, float>> boxes) {
  Field f = uniform(100, 100, 0.1f);
  for (auto [x0, y0, x1, y1, v] : boxes)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) f.values[y * 100 + x] = v;
  return f;
}

FaceRect face(float x, float y, float w, float h, float score = 0.9f) {
  FaceRect f;
  f.x = x;
  f.y = y;
  f.w = w;
  f.h = h;
  f.score = score;
  return f;
}

TEST(SubjectPlane, FacesGoFirstAndTheCentreOtherwise) {
  const Field two = with_boxes({{10, 10, 30, 30, 0.8f}, {60, 10, 80, 30, 0.6f}});
  EXPECT_FLOAT_EQ(subject_plane(two, {face(0.1f, 0.1f, 0.2f, 0.2f), face(0.6f, 0.1f, 0.2f, 0.2f)}), 0.57f);
  // Faces too unsure, without area, or under a quarter of the largest are left out.
  EXPECT_FLOAT_EQ(subject_plane(two, {face(0.1f, 0.1f, 0.2f, 0.2f), face(0.6f, 0.1f, 0.2f, 0.2f, 0.1f),
                                      face(0.6f, 0.1f, 0.0f, 0.2f), face(0.6f, 0.1f, 0.09f, 0.09f)}),
                  0.77f);
  const Field far_face = with_boxes({{40, 40, 60, 60, 0.02f}});
  EXPECT_EQ(subject_plane(far_face, {face(0.4f, 0.4f, 0.2f, 0.2f)}), 0.0f);  // clamped at 0

  // No faces: the 90th percentile of the central half.
  Field ramp = uniform(100, 100, 0.0f);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) ramp.values[y * 100 + x] = x / 100.0f;
  // Centre columns 25 ... 74, each 50 times: index floor(0.9 x 2499) = 2249 is column 25 + 44.
  EXPECT_FLOAT_EQ(subject_plane(ramp, {}), 0.69f);
  EXPECT_EQ(subject_plane(uniform(1, 1, 0.375f), {}), 0.375f);
  EXPECT_EQ(subject_plane(Field{}, {face(0.1f, 0.1f, 0.2f, 0.2f)}), 0.5f);
}

}  // namespace
}  // namespace lx_image::depth

namespace lx_image::depth {
namespace {

TEST(DepthBand, SelectsARangeOfDistancesWithSoftInnerEdges) {
  // Nearness 1 ... 0 across 101 values: distance 0 ... 1.
  Field f{101, 1, {}};
  for (int i = 0; i <= 100; ++i) f.values.push_back(1.0f - i / 100.0f);
  const Mask all = band(f, 0, 100), reversed = band(f, 100, 0);
  EXPECT_EQ(all.data, std::vector<std::uint8_t>(101, 255));
  EXPECT_EQ(reversed.data, all.data);
  const Mask half = band(f, 0, 50);
  EXPECT_EQ(half.data[46], 255);  // full coverage up to 0.46
  EXPECT_EQ(half.data[54], 0);    // nothing from 0.54
  EXPECT_EQ(half.data[50], 128);  // half way on the ramp
  EXPECT_GT(half.data[48], half.data[52]);
  const Mask zero_width = band(f, 50, 50);
  EXPECT_LE(*std::max_element(zero_width.data.begin(), zero_width.data.end()), 64);
}

}  // namespace
}  // namespace lx_image::depth
