/*
 * Tests the steps around the face model on hand-made numbers, without loading a graph. The
 * letterbox computed from a photograph's size drives both directions: input_tensor uses it to
 * place the picture in the 640x640 input, and decode_stride uses it to turn cell outputs back into
 * fractions of the photograph. The boxes decoded that way are the kind that plausible filters by
 * limits and nms thins by overlap. Each stage is called alone here, so a failure points to one
 * step.
 */
#include "lx_ml/faces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lx_core/log.hpp"
#include "test_frames.hpp"

namespace lx_ml::faces {
namespace {

// The scale is the smaller of 640 / w and 640 / h, and it may enlarge: 16x16 grows by 40. For
// 3x2000 it is 0.32, giving a width of 0.96 that rounds to 1 pixel, yet the padding is (640 -
// 0.96) / 2 = 319.52. It comes from the unrounded width; using rw would give 319.5.
TEST(FaceLetterbox, PlacesThePictureCentredAtTheLargestScale) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::uint32_t rw, rh;
    float padx, pady;
  };
  const Case cases[] = {
      {640, 640, 1.0f, 640, 640, 0.0f, 0.0f},
      {1280, 640, 0.5f, 640, 320, 0.0f, 160.0f},
      {320, 640, 1.0f, 320, 640, 160.0f, 0.0f},
      {16, 16, 40.0f, 640, 640, 0.0f, 0.0f},
      {3, 2000, 0.32f, 1, 640, 319.52f, 0.0f},
  };
  for (const Case& c : cases) {
    const Letterbox box = letterbox(c.w, c.h);
    EXPECT_FLOAT_EQ(box.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(box.rw, c.rw) << c.w << "x" << c.h;
    EXPECT_EQ(box.rh, c.rh) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(box.padx, c.padx) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(box.pady, c.pady) << c.w << "x" << c.h;
  }
}

// The tensor is three whole planes one after another, not interleaved pixels, and holds raw byte
// values rather than fractions of 1. The frame's red of 10 therefore lands in the third plane. The
// rows sit on both sides of the band's edges, 159 to 160 and 479 to 480.
TEST(FaceLetterbox, TheTensorHoldsBlueGreenRedBytesInsideTheBandAndZerosAround) {
  const lx_image::RgbImage frame = lx_image::test::constant(1280, 640, {10, 20, 30});
  const std::vector<float> t = input_tensor(frame, letterbox(1280, 640));
  ASSERT_EQ(t.size(), 3u * 640 * 640);
  const std::size_t plane = 640 * 640;
  for (std::uint32_t row : {0u, 159u, 160u, 479u, 480u, 639u}) {
    const bool inside = row >= 160 && row <= 479;
    const std::size_t at = std::size_t{row} * 640 + 321;
    EXPECT_EQ(t[at], inside ? 30.0f : 0.0f) << row;
    EXPECT_EQ(t[plane + at], inside ? 20.0f : 0.0f) << row;
    EXPECT_EQ(t[2 * plane + at], inside ? 10.0f : 0.0f) << row;
  }
}

FaceBox box(float x, float y, float w, float h, float score) { return {x, y, w, h, score, std::nullopt}; }

TEST(FaceSuppression, KeepsABoxOnlyWhenItsOverlapIsBelowTheThreshold) {
  // b lies inside a, so the overlap is b's area over a's: exactly w.
  struct Case {
    float inner;
    bool kept;
  };
  // An overlap equal to the threshold suppresses the box, so 0.3 goes and 0.29 stays. The box of
  // width 0 overlaps nothing and is kept: nms does not remove empty boxes.
  for (const Case c : {Case{0.3f, false}, Case{0.29f, true}, Case{0.0f, true}}) {
    const std::vector<FaceBox> kept = nms({box(0, 0, 1, 1, 0.9f), box(0, 0, c.inner, 1, 0.8f)}, 0.3f);
    EXPECT_EQ(kept.size(), c.kept ? 2u : 1u) << c.inner;
    EXPECT_EQ(kept.front().score, 0.9f);
  }
}

// The boxes lie 0.2 apart and are 0.1 wide, so none is suppressed and only the order is tested.
// Plain float comparison is not a valid sort order once a NaN is present, so the sort needs a
// total order. The two scores of 0.7 keep their input order, x 0.0 before 0.4.
TEST(FaceSuppression, SortsBestFirstKeepingTheOrderOfEqualScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<FaceBox> kept =
      nms({box(0.0f, 0, 0.1f, 0.1f, 0.7f), box(0.2f, 0, 0.1f, 0.1f, 0.9f), box(0.4f, 0, 0.1f, 0.1f, 0.7f),
           box(0.6f, 0, 0.1f, 0.1f, nan)},
          0.3f);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_TRUE(std::isnan(kept[0].score));  // a positive NaN sorts above every number
  EXPECT_EQ(kept[1].x, 0.2f);
  EXPECT_EQ(kept[2].x, 0.0f);
  EXPECT_EQ(kept[3].x, 0.4f);
}

TEST(FaceSuppression, OverlapIsZeroForDisjointOrEmptyBoxes) {
  EXPECT_EQ(overlap(box(0, 0, 0.1f, 0.1f, 1), box(0.5f, 0.5f, 0.1f, 0.1f, 1)), 0.0f);
  // Two empty boxes have a union of 0, and dividing by it would give NaN instead of 0.
  EXPECT_EQ(overlap(box(0, 0, 0, 0, 1), box(0, 0, 0, 0, 1)), 0.0f);
  // The shared strip is 0.1 x 0.2 = 0.02, and the union is 0.04 + 0.04 - 0.02 = 0.06.
  EXPECT_FLOAT_EQ(overlap(box(0, 0, 0.2f, 0.2f, 1), box(0.1f, 0, 0.2f, 0.2f, 1)), 0.02f / 0.06f);
}

// The score limit takes in 0.6 itself and drops 0.59. A NaN score is dropped too, although nms
// would sort it first; a test written as "drop if below 0.6" would let it through, since
// comparisons with NaN are false.
TEST(FacePlausibility, DropsBoxesOutsideTheLimitsWhateverTheirScore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<FaceBox> kept = plausible({
      box(0.9f, 0.1f, 0.4f, 0.2f, 0.99f),  // x + w = 1.3
      box(0.1f, 0.1f, 0.2f, 0.2f, 0.7f),   // kept
      box(0.1f, 0.1f, 0.004f, 0.2f, 0.9f),
      box(-0.3f, 0.1f, 0.2f, 0.2f, 0.9f),
      box(0.1f, 0.1f, 1.6f, 0.2f, 0.9f),
      box(0.1f, 0.1f, 0.2f, 0.2f, nan),
      box(0.1f, 0.1f, 0.2f, 0.2f, 0.59f),
      box(-0.2f, 1.0f, 0.2f, 0.2f, 0.6f),  // kept: inside every limit
  });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].score, 0.7f);
  EXPECT_EQ(kept[1].score, 0.6f);
}

TEST(FaceDecoding, MapsAConfidentCellBackToThePhotographWithItsEyes) {
  // Stride 32 on a 1280 x 640 photo (scale 0.5, 160 rows of padding above).
  constexpr std::size_t cells = 20 * 20;
  std::vector<float> cls(cells, 0.1f), obj(cells, 0.1f), bbox(4 * cells, 0.0f), kps(10 * cells, 0.0f);
  const std::size_t i = 8 * 20 + 10;  // row 8, column 10
  // The score is the root of cls x obj, here sqrt(0.81 x 1) = 0.9. The other cells reach sqrt(0.1
  // x 0.1) = 0.1 and yield no box.
  cls[i] = 0.81f;
  obj[i] = 1.0f;
  bbox[4 * i + 0] = 0.5f;                // centre x = (10 + 0.5) * 32 = 336
  bbox[4 * i + 1] = 0.5f;                // centre y = (8 + 0.5) * 32 = 272
  bbox[4 * i + 2] = std::log(2.0f);      // 64 wide
  bbox[4 * i + 3] = std::log(4.0f);      // 128 high
  kps[10 * i + 0] = 0.25f;               // first eye at ((10.25) * 32, (8.5) * 32)
  kps[10 * i + 1] = 0.5f;
  kps[10 * i + 2] = 0.75f;
  kps[10 * i + 3] = 0.5f;
  const Letterbox lb = letterbox(1280, 640);
  std::vector<FaceBox> out;
  decode_stride({32, cls, obj, bbox, std::span<const float>(kps)}, lb, 1280, 640, out);
  ASSERT_EQ(out.size(), 1u);
  const FaceBox& f = out[0];
  EXPECT_FLOAT_EQ(f.score, 0.9f);
  EXPECT_FLOAT_EQ(f.x, (336.0f - 32.0f) / 0.5f / 1280.0f);
  // The top edge is 272 - 64 = 208 in the input and 48 below the padding, so 96 photograph pixels,
  // or 0.15 of the height.
  EXPECT_FLOAT_EQ(f.y, (272.0f - 64.0f - 160.0f) / 0.5f / 640.0f);
  EXPECT_FLOAT_EQ(f.w, 64.0f / 0.5f / 1280.0f);
  EXPECT_FLOAT_EQ(f.h, 128.0f / 0.5f / 640.0f);
  ASSERT_TRUE(f.eyes);
  EXPECT_FLOAT_EQ(f.eyes->first.x, 328.0f / 0.5f / 1280.0f);
  EXPECT_FLOAT_EQ(f.eyes->first.y, (272.0f - 160.0f) / 0.5f / 640.0f);
  EXPECT_FLOAT_EQ(f.eyes->second.x, 344.0f / 0.5f / 1280.0f);

  // Without landmarks, or with too few, the box has no eyes.
  for (const std::optional<std::span<const float>>& landmarks :
       {std::optional<std::span<const float>>{}, std::optional<std::span<const float>>{std::span(kps).first(10)}}) {
    std::vector<FaceBox> plain;
    // Ten landmark values cover one cell where 400 cells need 4000. That costs only the eyes,
    // whereas a short cls, obj or bbox concerns the box itself.
    decode_stride({32, cls, obj, bbox, landmarks}, lb, 1280, 640, plain);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].eyes);
  }
}

TEST(FaceDecoding, AShortStrideIsSkippedWithItsWarning) {
  lx_core::log::ScopedCapture capture;
  // Every score is 1, so a cell that was decoded despite the missing value would show up in out.
  std::vector<float> cls(399, 1.0f), obj(400, 1.0f), bbox(1600, 0.0f);
  std::vector<FaceBox> out;
  decode_stride({32, cls, obj, bbox, std::nullopt}, letterbox(640, 640), 640, 640, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::faces",
                                "face model stride 32: expected 400 cells, got cls 399 obj 400 bbox 1600"));
}

}  // namespace
}  // namespace lx_ml::faces
