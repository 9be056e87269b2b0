/*
 * Checks the picture quality measures on synthetic frames whose right answers are known. Most
 * tests build a frame, hand it with a list of face boxes to measure_with_faces, and look at single
 * fields of the record. One table compares all 18 fields with values from a separate reference
 * script. The others settle edge cases: tiny and uniform frames, faces at or beyond the border,
 * ties between faces and turned stripes. The last test walks through all 24-bit colours and
 * compares the pixel census with the plain float formula.
 */
#include "lx_ml/quality.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "census.hpp"
#include "lx_image/numeric.hpp"
#include "reference_frames.hpp"
#include "test_frames.hpp"

namespace lx_ml {
namespace {

using lx_core::model::QualityMetrics;
using lx_image::RgbImage;
using faces::FaceBox;

// The reference sums in a different order (direct 5 x 5 blocks, one pass of
// doubles): the values agree to float rounding.
constexpr double kRelative = 2e-5;
// A tilt bin may differ by one float step of atan2 between the reference and
// the C library; tilts are means over many bins.
constexpr double kTiltAbsolute = 1e-3;

// Flattens the record into doubles so that it can be compared by index. The order must match
// kNames, the `want` arrays and the index 12 that expect_fields uses for the tilt. face_count is
// cast because an integer may not narrow to double inside braces.
std::array<double, 18> fields(const QualityMetrics& q) {
  return {q.subject_sharpness, q.resolved_detail, q.focus_on_subject, q.clipped_highlights, q.clipped_shadows,
          q.tonal_range,       q.median_luma,     q.colorfulness,     q.subject_x,          q.subject_y,
          q.edge_contact,      q.blur_direction,  q.tilt_deg,         q.tilt_confidence,    q.subject_scale,
          static_cast<double>(q.face_count),      q.face_area,        q.face_focus};
}

constexpr std::array<const char*, 18> kNames = {
    "subject_sharpness", "resolved_detail", "focus_on_subject", "clipped_highlights", "clipped_shadows",
    "tonal_range",       "median_luma",     "colorfulness",     "subject_x",          "subject_y",
    "edge_contact",      "blur_direction",  "tilt_deg",         "tilt_confidence",    "subject_scale",
    "face_count",        "face_area",       "face_focus"};

void expect_fields(const QualityMetrics& q, const std::array<double, 18>& want, const std::string& what) {
  const auto got = fields(q);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Index 12 is tilt_deg, which has an absolute tolerance. The others are relative, so 1099.5
    // may be off by about 0.022; the floor of 1e-7 keeps an expected 0 from demanding an exact
    // match.
    const double tolerance = i == 12 ? kTiltAbsolute : std::max(std::abs(want[i]) * kRelative, 1e-7);
    EXPECT_NEAR(got[i], want[i], tolerance) << what << ": " << kNames[i];
  }
}

TEST(QualityMeasures, SmallFramesMatchTheIndependentReference) {
  struct Case {
    const char* what;
    RgbImage frame;
    std::vector<FaceBox> faces;
    std::array<double, 18> want;  // from tests/reference/measures.py
  };
  // face_area is that of the largest box, not a sum: 0.30 * 0.45 = 0.135 in the second case. It is
  // not cut at the frame either: the third box reaches past the right edge and still counts 0.3 *
  // 0.5 = 0.15. The two stripe cases differ in tilt_confidence alone, 1 for horizontal and 0 for
  // vertical.
  const std::vector<Case> cases = {
      {"pattern 64x48, no faces",
       test::pattern(64, 48),
       {},
       {1099.52851, 0, 1.02455366, 0.0260416667, 0.01171875, 1, 0.509803922, 136.860038, 0.487967031, 0.486604528,
        0.281611537, 0.118162129, -0.923163525, 0.402825393, 0.474283854, 0, 0, 0}},
      {"pattern 64x48, two faces",
       test::pattern(64, 48),
       {{0.40f, 0.30f, 0.30f, 0.45f, 0.9f, std::nullopt}, {0.05f, 0.05f, 0.15f, 0.2f, 0.8f, std::nullopt}},
       {551.319282, 0, 0.556676663, 0.0260416667, 0.01171875, 1, 0.509803922, 136.860038, 0.546875, 0.510416667, 0,
        0.118162129, -0.923163525, 0.402825393, 0.0260416667, 2, 0.135, 0.593245912}},
      {"pattern 200x120, face at the edge",
       test::pattern(200, 120),
       {{0.8f, 0.1f, 0.3f, 0.5f, 0.9f, std::nullopt}},
       {560.810211, 0, 0.71733578, 0.00333333333, 0.0015, 0.847058824, 0.501960784, 138.068721, 0.8975, 0.345833333,
        0.0472656713, 0.111948583, -0.00438805262, 0.255105815, 0.0198333333, 1, 0.15, 0.723387349}},
      {"horizontal stripes",
       test::stripes(64, 64, true),
       {},
       {19350, 0, 1, 0, 0, 0.823529412, 0.0784313725, 0, 0.4921875, 0.4921875, 0.3, 1, 0, 1, 0.53125, 0, 0, 0}},
      {"vertical stripes",
       test::stripes(64, 64, false),
       {},
       {19350, 0, 1, 0, 0, 0.823529412, 0.0784313725, 0, 0.4921875, 0.4921875, 0.3, 1, 0, 0, 0.53125, 0, 0, 0}},
  };
  for (const Case& c : cases) expect_fields(quality::measure_with_faces(c.frame, c.faces), c.want, c.what);
}

TEST(QualityMeasures, LevelStripesReadExactlyLevelWithFullConfidence) {
  // Gradients pointing up and down must land in the same bin: computed in
  // double, half of them fall into the last bin and the tilt reads -0.5.
  const QualityMetrics q = quality::measure_with_faces(test::stripes(64, 64, true), {});
  // Compared exactly, since the table's tolerance for tilt is about small differences in atan2 and
  // this case must have none.
  EXPECT_EQ(q.tilt_deg, 0.0f);
  EXPECT_EQ(q.tilt_confidence, 1.0f);
}

TEST(QualityMeasures, FramesUnderSixteenPixelsGiveTheNeutralRecordEvenWithFaces) {
  const std::vector<FaceBox> faces = {{0.2f, 0.2f, 0.5f, 0.5f, 0.9f, std::nullopt}};
  // One side of 15 is enough for the neutral record, however long the other side is. The face is
  // not even counted.
  for (const auto& [w, h] : {std::pair{15u, 400u}, {400u, 15u}, {1u, 1u}, {0u, 0u}}) {
    const QualityMetrics q = quality::measure_with_faces(lx_image::test::noise(w, h), faces);
    EXPECT_EQ(q, QualityMetrics{}) << w << "x" << h;
  }
}

TEST(QualityMeasures, UniformGreyHasNoSubjectTiltOrColour) {
  const QualityMetrics q = quality::measure_with_faces(lx_image::test::constant(100, 100, {128, 128, 128}), {});
  // Starting from the default record and changing one field makes the comparison cover all the
  // rest: nothing but the median may differ from neutral.
  QualityMetrics want;
  want.median_luma = 128.0f / 255.0f;
  EXPECT_EQ(q, want);
}

TEST(QualityMeasures, BlackAndWhiteFramesClipEverything) {
  const QualityMetrics black = quality::measure_with_faces(lx_image::test::constant(40, 30, {0, 0, 0}), {});
  EXPECT_EQ(black.clipped_shadows, 1.0f);
  EXPECT_EQ(black.clipped_highlights, 0.0f);
  EXPECT_EQ(black.median_luma, 0.0f);
  // A frame of one tone has no spread between its percentiles, so the range is 0 for black and for
  // white alike.
  EXPECT_EQ(black.tonal_range, 0.0f);
  const QualityMetrics white = quality::measure_with_faces(lx_image::test::constant(40, 30, {255, 255, 255}), {});
  EXPECT_EQ(white.clipped_highlights, 1.0f);
  EXPECT_EQ(white.clipped_shadows, 0.0f);
  EXPECT_EQ(white.median_luma, 1.0f);
  EXPECT_EQ(white.tonal_range, 0.0f);
}

TEST(QualityMeasures, AFaceInTheMiddleThirdAnchorsTheSubjectOnItsCentre) {
  const float third = 1.0f / 3.0f;
  // The box is centred on 1/3 + 1/6 = 0.5 and has radii of 1/6. The cone falls to 0.5 at half of
  // that, 1/12, so the subject covers pi * (1/12)^2 = pi / 144, about 0.022 of the frame.
  const std::vector<FaceBox> face = {{third, third, third, third, 0.9f, std::nullopt}};
  const QualityMetrics q = quality::measure_with_faces(lx_image::test::scene(90, 90), face);
  // Centre of mass in pixel indices: the box centre less half a pixel.
  EXPECT_NEAR(q.subject_x, 0.5, 0.5 / 90 + 1e-6);
  EXPECT_NEAR(q.subject_y, 0.5, 0.5 / 90 + 1e-6);
  EXPECT_EQ(q.edge_contact, 0.0f);
  EXPECT_NEAR(q.face_area, 1.0 / 9.0, 1e-6);
  EXPECT_EQ(q.face_count, 1u);
  // The cone is at least 0.5 inside the ellipse of half the box's radii.
  EXPECT_NEAR(q.subject_scale, std::numbers::pi / 144.0, 0.002);
}

TEST(QualityMeasures, TheLaterOfTwoEqualFacesAnchorsTheSubject) {
  // Both boxes have the same size, so area cannot decide. The first has the higher score and still
  // loses: on a tie the later entry wins. Its centre is at 0.8, well past the 0.7 tested for.
  const std::vector<FaceBox> faces = {{0.05f, 0.05f, 0.2f, 0.2f, 0.9f, std::nullopt},
                                      {0.70f, 0.70f, 0.2f, 0.2f, 0.8f, std::nullopt}};
  const QualityMetrics q = quality::measure_with_faces(lx_image::test::scene(100, 100), faces);
  EXPECT_GT(q.subject_x, 0.7f);
  EXPECT_GT(q.subject_y, 0.7f);
  EXPECT_EQ(q.face_count, 2u);
}

TEST(QualityMeasures, AFaceOffTheFrameKeepsTheSaliencyButCountsAsAFace) {
  const RgbImage frame = test::pattern(64, 48);
  const QualityMetrics plain = quality::measure_with_faces(frame, {});
  // The box starts at x = 1.0, just beyond the last column, so it covers no pixel and cannot
  // anchor the subject.
  const std::vector<FaceBox> off = {{1.0f, 0.2f, 0.3f, 0.4f, 0.9f, std::nullopt}};
  const QualityMetrics q = quality::measure_with_faces(frame, off);
  EXPECT_EQ(q.subject_x, plain.subject_x);
  EXPECT_EQ(q.subject_y, plain.subject_y);
  EXPECT_EQ(q.edge_contact, plain.edge_contact);
  EXPECT_EQ(q.face_count, 1u);
  // The area is taken from the box alone, 0.3 * 0.4 = 0.12, without cutting it to the frame.
  EXPECT_NEAR(q.face_area, 0.12, 1e-6);
  EXPECT_EQ(q.face_focus, 0.0f);  // nothing of it lies in the frame
}

TEST(QualityMeasures, AFaceTouchingTheEdgeRaisesEdgeContact) {
  const RgbImage frame = lx_image::test::scene(100, 100);
  const QualityMetrics centred =
      quality::measure_with_faces(frame, std::vector<FaceBox>{{0.4f, 0.4f, 0.2f, 0.2f, 0.9f, std::nullopt}});
  // Same size and height as the centred box; only x changes, so the rise comes from touching the
  // left edge.
  const QualityMetrics edge =
      quality::measure_with_faces(frame, std::vector<FaceBox>{{0.0f, 0.4f, 0.2f, 0.2f, 0.9f, std::nullopt}});
  EXPECT_EQ(centred.edge_contact, 0.0f);
  EXPECT_GT(edge.edge_contact, 0.1f);
}

TEST(QualityMeasures, APanoramaTooThinForTheGridHasNoSubjectSharpness) {
  const std::vector<FaceBox> face = {{0.4f, 0.1f, 0.1f, 0.8f, 0.9f, std::nullopt}};
  // 30 rows pass the minimum of 16, so the frame is measured. The sharpness fields still fall
  // back: 0 for the subject and the face, 1 for the focus ratio.
  const QualityMetrics q = quality::measure_with_faces(lx_image::test::noise(256, 30), face);
  EXPECT_EQ(q.subject_sharpness, 0.0f);
  EXPECT_EQ(q.focus_on_subject, 1.0f);
  EXPECT_EQ(q.face_focus, 0.0f);
}

// Stripes of period 16 turned by `degrees`, drawn with 4 x 4 supersampling.
RgbImage turned_stripes(std::uint32_t side, double degrees) {
  RgbImage f(side, side);
  const double a = degrees * std::numbers::pi / 180.0;
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      double sum = 0.0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const double px = x + (sx + 0.5) / 4.0, py = y + (sy + 0.5) / 4.0;
          // The distance across the stripes, measured along the y axis turned by the angle. At 0
          // degrees it is just py, which gives level stripes.
          const double t = -px * std::sin(a) + py * std::cos(a);
          // fmod keeps the sign of its argument, so 16 is added and the remainder taken again to
          // land in 0 to 16. For t = -3 this gives 13, the light half. Without it each negative t
          // would count as dark.
          sum += std::fmod(std::fmod(t, 16.0) + 16.0, 16.0) < 8.0 ? 30.0 : 220.0;
        }
      // The mean of 16 samples lies between 30 and 220, so it fits a byte. The greys in between
      // soften the stair steps that would otherwise add false edge directions.
      const auto v = static_cast<std::uint8_t>(std::lround(sum / 16.0));
      std::uint8_t* p = f.at(x, y);
      p[0] = p[1] = p[2] = v;
    }
  return f;
}

TEST(QualityMeasures, StripesTurnedByFiveDegreesReadAboutFiveDegrees) {
  // Bins are whole degrees taken by truncation, so the mean sits about half
  // a degree below the true angle.
  const QualityMetrics q = quality::measure_with_faces(turned_stripes(200, 5.0), {});
  // The sign is left open by the absolute value; this test is about the size of the angle.
  EXPECT_NEAR(std::abs(q.tilt_deg), 4.5, 0.75);
  EXPECT_GT(q.tilt_confidence, 0.95f);
  EXPECT_GT(q.blur_direction, 0.9f);
}

TEST(QualityMeasures, ClippingCountsEveryPixelOfALargeFrame) {
  // One white pixel in 600 x 400: the working copy would blur it away; the
  // clipping and percentiles read the whole frame.
  RgbImage frame = lx_image::test::constant(600, 400, {100, 100, 100});
  std::fill_n(frame.at(300, 200), 3, std::uint8_t{255});
  const QualityMetrics q = quality::measure_with_faces(frame, {});
  // One pixel of 600 * 400 = 240000 is about 4.2e-6. The tolerance is far below that, so losing or
  // doubling the pixel would fail.
  EXPECT_NEAR(q.clipped_highlights, 1.0 / 240000.0, 1e-12);
}

}  // namespace
}  // namespace lx_ml

namespace lx_ml {
namespace {

// The measures count luma through exact integer sums and use the f32
// formula only near boundaries; every colour must land where the formula
// puts it.
TEST(LumaCensus, EveryColourCountsWhereTheFloatFormulaPutsIt) {
  // 4096 * 4096 = 2^24, one pixel for each 24-bit colour. The pixel index is the colour itself,
  // with red in the top byte, which lets the second loop recover r, g and b from i.
  lx_image::RgbImage all(4096, 4096);
  for (std::uint32_t i = 0; i < (1u << 24); ++i) {
    all.data[3 * std::size_t{i}] = static_cast<std::uint8_t>(i >> 16);
    all.data[3 * std::size_t{i} + 1] = static_cast<std::uint8_t>(i >> 8);
    all.data[3 * std::size_t{i} + 2] = static_cast<std::uint8_t>(i);
  }
  lx_image::GrayImage grey;
  const detail::Census got = detail::census(all, &grey);
  detail::Census want;
  for (std::uint32_t i = 0; i < (1u << 24); ++i) {
    const std::uint32_t r = i >> 16, g = (i >> 8) & 255, b = i & 255;
    // Float addition depends on its order, so the brackets are part of the formula. Adding green
    // and blue first could move a colour across a boundary.
    const float l = (0.2126f * static_cast<float>(r) + 0.7152f * static_cast<float>(g)) + 0.0722f * static_cast<float>(b);
    ++want.luma[lx_image::num::to_u8(l)];
    // Highlights are judged by luma, shadows by each channel. Pure blue is dark, with a luma near
    // 18, yet it is no shadow because its blue is not below 2.
    want.highlights += l >= 254.0f ? 1 : 0;
    want.shadows += (r < 2 && g < 2 && b < 2) ? 1 : 0;
    // Sixteen bins of equal width. A luma of 255 would give index 16, so it is held in the last
    // bin, 15.
    ++want.bins[std::min(static_cast<std::uint32_t>(l / 255.0f * 16.0f), 15u)];
    // The weights add up to 10000, so white gives exactly 255; the division drops the fraction,
    // and pure red of 100 gives 21. The largest sum, 2550000, fits 32 bits. ASSERT stops at the
    // first wrong colour instead of reporting up to 16 million.
    ASSERT_EQ(grey.data[i], (2126 * r + 7152 * g + 722 * b) / 10000) << i;
  }
  EXPECT_EQ(got.luma, want.luma);
  EXPECT_EQ(got.highlights, want.highlights);
  EXPECT_EQ(got.shadows, want.shadows);
  EXPECT_EQ(got.bins, want.bins);
  EXPECT_EQ(got.pixels, 1u << 24);
}

}  // namespace
}  // namespace lx_ml
