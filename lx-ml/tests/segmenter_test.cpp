// The segmenter: where a picture lands in the model's square, how the
// output is read back, and the tiny graphs of tests/models run for real.
#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/segment.hpp"
#include "lx_ml/testing/temp_folder.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"

namespace lx_ml::segment {
namespace {

using testing::tiny_model;

TEST(SegmenterPlacement, WorkingSizesAndOffsets) {
  struct Case {
    std::uint32_t w, h;
    Placement at;
  };
  const Case cases[] = {
      {4000, 3000, {512, 384, 0, 64}},  // rows 64 ... 447 of the square
      {100, 50, {512, 256, 0, 128}},     // enlarged
      {1, 1000, {1, 512, 255, 0}},
      {512, 512, {512, 512, 0, 0}},
      {0, 0, {1, 1, 255, 255}},  // nothing to scale: the least map
      {3, 2, {512, 341, 0, 85}},
  };
  for (const Case& c : cases) EXPECT_EQ(placement(c.w, c.h), c.at) << c.w << "x" << c.h;
}

TEST(SegmenterInput, NormalisesThePictureAndLeavesTheBorderZero) {
  const Placement at = placement(100, 50);
  const auto tensor = input_tensor(lx_image::test::constant(100, 50, {255, 0, 128}), at);
  const std::size_t plane = 512 * 512;
  ASSERT_EQ(tensor.size(), 3 * plane);
  EXPECT_EQ(tensor[0], 0.0f);                                        // row 0 is border
  EXPECT_FLOAT_EQ(tensor[128 * 512], (1.0f - 0.485f) / 0.229f);      // first picture row, red
  EXPECT_FLOAT_EQ(tensor[plane + 128 * 512], (0.0f - 0.456f) / 0.224f);
  EXPECT_FLOAT_EQ(tensor[2 * plane + 383 * 512 + 511], (128.0f / 255.0f - 0.406f) / 0.225f);
  EXPECT_EQ(tensor[2 * plane + 384 * 512], 0.0f);  // the first border row below
}

TEST(SegmenterOutput, ScoresPickTheHighestClassAndTheLowestOnTies) {
  // A picture filling the square over a 2 x 2 grid of three classes: each
  // quarter of the map reads one grid position.
  const Placement at{512, 512, 0, 0};
  // plane c, row, column: position (0,0) ties classes 1 and 2; (0,1) class 0;
  // (1,0) class 2; (1,1) all equal.
  const std::vector<float> v = {0, 5, 1, 0,   //
                                3, 1, 1, 0,   //
                                3, 1, 4, 0};  //
  const std::array<std::int64_t, 4> shape{1, 3, 2, 2};
  auto map = labels_from(v, shape, at);
  ASSERT_TRUE(map) << map.error().to_string();
  const auto label = [&](std::size_t x, std::size_t y) { return map->labels[y * 512 + x]; };
  EXPECT_EQ((std::vector<std::uint16_t>{label(0, 0), label(511, 0), label(0, 511), label(511, 511)}),
            (std::vector<std::uint16_t>{1, 0, 2, 0}));
  EXPECT_EQ(map->engine, Engine::Model);
  EXPECT_EQ(map->model_version, 1u);
}

TEST(SegmenterOutput, IdMapsRoundAndClamp) {
  // One row of four ids under a one-row picture as wide as the square: map
  // columns 0, 128, 256 and 384 read ids 0 to 3.
  const Placement at{512, 1, 0, 0};
  const std::vector<float> v = {-3.2f, 2.5f, 70000.0f, 149.4f};
  for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{1, 1, 4}, {1, 1, 1, 4}}) {
    auto map = labels_from(v, shape, at);
    ASSERT_TRUE(map) << map.error().to_string();
    ASSERT_EQ(map->labels.size(), 512u);
    EXPECT_EQ((std::vector<std::uint16_t>{map->labels[0], map->labels[128], map->labels[256], map->labels[384]}),
              (std::vector<std::uint16_t>{0, 3, 65535, 149}));
    EXPECT_EQ(map->labels[127], 0);
  }
}

TEST(SegmenterOutput, SamplesOnlyThePictureArea) {
  // A 512 x 384 picture at rows 64 ... 447 over a 128-row grid: map row 0
  // reads grid row 16, the last map row grid row 111.
  const Placement at = placement(4000, 3000);
  std::vector<float> ids(128 * 128);
  for (std::size_t r = 0; r < 128; ++r)
    for (std::size_t c = 0; c < 128; ++c) ids[r * 128 + c] = static_cast<float>(r);
  const std::array<std::int64_t, 3> shape{1, 128, 128};
  auto map = labels_from(ids, shape, at);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->width, 512u);
  ASSERT_EQ(map->height, 384u);
  EXPECT_EQ(map->labels.front(), 16);
  EXPECT_EQ(map->labels.back(), 111);
}

TEST(SegmenterOutput, RefusesOtherShapesAndShortOutputs) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::size_t values;
    std::string text;
  };
  const Case cases[] = {
      {{2, 150, 128, 128}, 0,
       "unexpected segmentation output shape [2, 150, 128, 128]; expected (1,C,H,W) or (1,H,W)"},
      {{150, 128, 128}, 0, "unexpected segmentation output shape [150, 128, 128]; expected (1,C,H,W) or (1,H,W)"},
      {{1, 3, 4, 4}, 47, "segmentation output too small: 47 values for 3x4x4"},
      {{1, 4, 0}, 0, "segmentation output too small: 0 values for 1x4x0"},
  };
  for (const Case& c : cases) {
    const std::vector<float> v(c.values, 1.0f);
    auto map = labels_from(v, c.shape, placement(10, 10));
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().to_string(), c.text);
  }
  // An output of no classes labels everything 0.
  const std::array<std::int64_t, 4> none{1, 0, 2, 2};
  auto zero = labels_from({}, none, placement(4, 4));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->labels, std::vector<std::uint16_t>(512 * 512, 0));
}

// ---- the tiny graphs --------------------------------------------------------

lx_image::RgbImage blue_over_red(std::uint32_t w, std::uint32_t h) {
  lx_image::RgbImage frame = lx_image::test::constant(w, h, {255, 0, 0});
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = frame.at(x, y);
      p[0] = 0;
      p[2] = 255;
    }
  return frame;
}

TEST(SegmenterGraph, LabelsTheWholePictureAtItsWorkingSize) {
  auto segmenter = onnx::Segmenter::open(tiny_model("segmenter_scores.onnx"));
  ASSERT_TRUE(segmenter) << segmenter.error().to_string();
  auto map = (*segmenter)->segment(blue_over_red(1000, 750));
  ASSERT_TRUE(map) << map.error().to_string();
  ASSERT_EQ(map->width, 512u);
  ASSERT_EQ(map->height, 384u);
  // The zero border (class 0 scores all equal there) is never read: every
  // top row is sky, every bottom row red.
  for (std::uint32_t y = 0; y < 384; ++y) {
    const std::uint16_t want = y < 192 ? 2 : 0;
    ASSERT_EQ(map->labels[std::size_t{y} * 512], want) << "row " << y;
    ASSERT_EQ(map->labels[std::size_t{y} * 512 + 511], want) << "row " << y;
  }
  const auto regions = map->regions(0.005f);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_FLOAT_EQ(regions[0].coverage, 0.5f);
}

TEST(SegmenterGraph, ReadsAnIdMap) {
  auto segmenter = onnx::Segmenter::open(tiny_model("segmenter_ids.onnx"));
  ASSERT_TRUE(segmenter) << segmenter.error().to_string();
  auto map = (*segmenter)->segment(lx_image::test::constant(64, 64, {9, 9, 9}));
  ASSERT_TRUE(map);
  ASSERT_EQ(map->width, 512u);
  EXPECT_EQ(map->labels[0], 0);
  EXPECT_EQ(map->labels[511], 3);
  EXPECT_EQ(map->labels[511 * 512], 65535);
  EXPECT_EQ(map->labels.back(), 149);
}

TEST(SegmenterGraph, RefusesTwoOutputsAndLoadsNothingWithoutItsFile) {
  auto two = onnx::Segmenter::open(tiny_model("segmenter_two_outputs.onnx"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().to_string(),
            "segmentation graph has 2 outputs (a, b); this decode expects one segmentation map");

  testing::TempFolder folder;
  lx_core::log::ScopedCapture capture;
  const models::ModelRoots roots(std::nullopt, folder.path());
  EXPECT_EQ(load_segmenter(roots), nullptr);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::segment",
                                "segmentation model not present in " + roots.describe() +
                                    "; no masks will be offered"));
  // The file present but not a graph: refused with a warning.
  folder.put("segmentation_ade20k.onnx", "not a graph");
  EXPECT_EQ(load_segmenter(roots), nullptr);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::segment", "segmentation model unusable ("));
}

TEST(SegmenterGraph, LoadsFromTheRootsUnderItsManifestName) {
  testing::TempFolder folder;
  std::filesystem::copy_file(tiny_model("segmenter_scores.onnx"), folder.path() / "segmentation_ade20k.onnx");
  auto segmenter = load_segmenter(models::ModelRoots(std::nullopt, folder.path()));
  ASSERT_NE(segmenter, nullptr);
  auto map = segmenter->segment(blue_over_red(64, 64));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->labels.front(), 2);
}

}  // namespace
}  // namespace lx_ml::segment
