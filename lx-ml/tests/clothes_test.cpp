// The clothing parser: its pure steps on hand-made logits and readings, and
// the tiny graphs of tests/models run for real.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lx_ml/clothes.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"

namespace lx_ml::clothes {
namespace {

using lx_core::model::Garment;
using testing::tiny_model;

// Logits of one position: the clothing logit and the ten kind logits.
struct Position {
  float clothing;
  std::array<float, kKinds> kinds;
};

std::pair<std::vector<float>, std::vector<float>> planes_of(std::span<const Position> positions) {
  const std::size_t n = positions.size();
  std::vector<float> clothing(n), kinds(kKinds * n);
  for (std::size_t p = 0; p < n; ++p) {
    clothing[p] = positions[p].clothing;
    for (std::size_t k = 0; k < kKinds; ++k) kinds[k * n + p] = positions[p].kinds[k];
  }
  return {clothing, kinds};
}

TEST(ClothingMapSize, LongSide224) {
  EXPECT_EQ(map_size(6000, 4000), std::make_pair(224u, 149u));
  EXPECT_EQ(map_size(1, 5000), std::make_pair(1u, 224u));
  EXPECT_EQ(map_size(0, 0), std::make_pair(1u, 1u));
}

TEST(ClothingProbabilities, AccessoriesFirstThenWornKindsByTheClothingSigmoid) {
  // All ten logits equal, clothing logit 0 (sigmoid 0.5): each accessory
  // 0.1, the worn kinds share 0.7 x 0.5, no garment 0.35.
  const Position even{0.0f, {}};
  // Bags far ahead: almost all of it bags, whatever the clothing logit.
  Position bags{-5.0f, {}};
  bags.kinds[7] = 20.0f;
  // A strongly clothed position whose best worn logit is dresses.
  Position dress{20.0f, {}};
  dress.kinds[4] = 20.0f;
  const std::array<Position, 3> positions{even, bags, dress};
  const auto [clothing, kinds] = planes_of(positions);
  const auto p = probabilities(clothing, kinds, 1, 3);
  ASSERT_EQ(p.size(), kKinds * 3);
  const auto at = [&](std::size_t kind, std::size_t pos) { return p[kind * 3 + pos]; };
  for (std::size_t k : {6, 7, 8}) EXPECT_NEAR(at(k, 0), 0.1f, 1e-6f);
  for (std::size_t k : {1, 2, 3, 4, 5, 9}) EXPECT_NEAR(at(k, 0), 0.7f * 0.5f / 6.0f, 1e-6f);
  EXPECT_NEAR(at(0, 0), 0.35f, 1e-6f);
  EXPECT_GT(at(7, 1), 0.999f);
  EXPECT_GT(at(4, 2), 0.999f);
  for (std::size_t pos = 0; pos < 3; ++pos) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < kKinds; ++k) sum += at(k, pos);
    EXPECT_NEAR(sum, 1.0f, 1e-5f) << pos;
  }
}

TEST(ClothingKinds, AccessoriesWinOutrightWornKindsNeedTheClothingLogit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Position at;
    std::uint8_t kind;
  };
  std::vector<Case> cases;
  {
    Position p{-3.0f, {}};  // greatest is bags although the logit says unclothed
    p.kinds[7] = 1.0f;
    cases.push_back({p, 7});
  }
  {
    Position p{0.0f, {}};  // greatest is 0, but a clothing logit of 0.0 is clothed
    p.kinds[0] = 5.0f;
    p.kinds[3] = 1.0f;
    cases.push_back({p, 3});
  }
  {
    Position p{-0.1f, {}};  // greatest is a worn kind, the logit says unclothed
    p.kinds[1] = 5.0f;
    cases.push_back({p, 0});
  }
  {
    Position p{nan, {}};
    p.kinds[2] = 5.0f;
    cases.push_back({p, 0});
  }
  {
    Position p{1.0f, {}};  // tops and robes tie: the later in 1, 2, 3, 4, 5, 9
    p.kinds[1] = 2.0f;
    p.kinds[9] = 2.0f;
    cases.push_back({p, 9});
  }
  {
    Position p{1.0f, {}};  // shoes and hats tie: the lower index
    p.kinds[6] = 2.0f;
    p.kinds[8] = 2.0f;
    cases.push_back({p, 6});
  }
  std::vector<Position> positions;
  for (const Case& c : cases) positions.push_back(c.at);
  const auto [clothing, kinds] = planes_of(positions);
  const auto map = clothing_kinds(clothing, kinds, 1, static_cast<std::uint32_t>(positions.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(map[i], cases[i].kind) << "case " << i;
}

TEST(ClothingZoom, ABoxAroundTheGarmentsWithAMarginAndAtLeastHalfItsHeightWide) {
  // Garments in columns 4 and 5, rows 2 to 7 of a 10 x 10 map of a square
  // photograph: 0.4 ... 0.6 by 0.2 ... 0.8, margins 0.036 and 0.068, then
  // widened by 0.048 a side to half its height.
  std::vector<std::uint8_t> map(100, 0);
  for (std::uint32_t y = 2; y <= 7; ++y)
    for (std::uint32_t x = 4; x <= 5; ++x) map[y * 10 + x] = 1;
  const auto box = zoom_box(map, 10, 10, 1000, 1000);
  ASSERT_TRUE(box);
  EXPECT_NEAR((*box)[0], 0.316f, 1e-5f);
  EXPECT_NEAR((*box)[1], 0.132f, 1e-5f);
  EXPECT_NEAR((*box)[2], 0.684f, 1e-5f);
  EXPECT_NEAR((*box)[3], 0.868f, 1e-5f);

  // A person filling the frame: the box covers 0.7 or more, no zoom.
  EXPECT_FALSE(zoom_box(std::vector<std::uint8_t>(100, 2), 10, 10, 1000, 1000));
  // Nothing worn: no box.
  EXPECT_FALSE(zoom_box(std::vector<std::uint8_t>(100, 0), 10, 10, 1000, 1000));
}

TEST(ClothingMerge, TheZoomedReadingRulesItsBoxFeatheredAtInnerEdges) {
  // The whole picture reads tops, the zoom into the bottom-right quarter
  // reads jackets; 100 x 100 output, box 50 ... 99, feather 3.
  Look whole{std::vector<float>(kKinds, 0.0f), 1, 1, kWhole};
  whole.probabilities[1] = 1.0f;
  Look zoom{std::vector<float>(kKinds, 0.0f), 1, 1, {0.5f, 0.5f, 1.0f, 1.0f}};
  zoom.probabilities[2] = 1.0f;
  const std::array<Look, 2> looks{whole, zoom};
  const lx_image::Mask map = merge(looks, 100, 100);
  ASSERT_EQ(map.width, 100u);
  ASSERT_EQ(map.height, 100u);
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return map.data[std::size_t{y} * 100 + x]; };
  EXPECT_EQ(at(10, 10), 1);  // outside the box
  EXPECT_EQ(at(75, 75), 2);  // inside: 1 against 0.25
  EXPECT_EQ(at(99, 99), 2);  // the frame's own edges are not feathered
  EXPECT_EQ(at(75, 50), 1);  // the box's top row weighs 1/6
  EXPECT_EQ(at(75, 51), 2);  // the next 1/2
  EXPECT_EQ(at(51, 51), 1);  // 1/2 x 1/2 ties the whole reading's 0.25: the lower kind
  EXPECT_EQ(at(52, 51), 2);

  // One reading alone is its own choice everywhere.
  const std::array<Look, 1> one{whole};
  EXPECT_EQ(merge(one, 7, 3).data, std::vector<std::uint8_t>(21, 1));
}

TEST(ClothingKindsFound, LargestShareFirstTiesInKindOrder) {
  const std::vector<std::uint8_t> map{0, 3, 3, 3, 7, 7, 2, 2, 0, 12};
  const auto found = kinds_found(map);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].first, Garment::Bottoms);
  EXPECT_FLOAT_EQ(found[0].second, 0.3f);
  EXPECT_EQ(found[1].first, Garment::Jackets);  // 2 before 7 on equal shares
  EXPECT_EQ(found[2].first, Garment::Bags);
  EXPECT_FLOAT_EQ(found[2].second, 0.2f);
  EXPECT_TRUE(kinds_found(std::vector<std::uint8_t>(5, 0)).empty());
  EXPECT_TRUE(kinds_found({}).empty());
}

// ---- the tiny graphs --------------------------------------------------------
// clothing.onnx: red is tops, blue is bags, black is no garment.

TEST(ClothingGraph, ParsesAWholeFrameAndAZoomedFigure) {
  auto parser = onnx::ClothingParser::open(tiny_model("clothing.onnx"));
  ASSERT_TRUE(parser) << parser.error().to_string();

  auto red = (*parser)->parse(lx_image::test::constant(600, 400, {255, 0, 0}));
  ASSERT_TRUE(red) << red.error().to_string();
  ASSERT_EQ(red->width, 224u);
  ASSERT_EQ(red->height, 149u);
  EXPECT_EQ(red->data, std::vector<std::uint8_t>(224 * 149, 1));

  auto blue = (*parser)->parse(lx_image::test::constant(40, 40, {0, 0, 255}));
  ASSERT_TRUE(blue);
  EXPECT_EQ(blue->data, std::vector<std::uint8_t>(224 * 224, 7));

  // A small red figure on black: read again zoomed onto it.
  lx_image::RgbImage figure = lx_image::test::constant(400, 400, {0, 0, 0});
  for (std::uint32_t y = 160; y < 240; ++y)
    for (std::uint32_t x = 180; x < 220; ++x) figure.at(x, y)[0] = 255;
  auto small = (*parser)->parse(figure);
  ASSERT_TRUE(small);
  ASSERT_EQ(small->width, 224u);
  EXPECT_EQ(small->data[112 * 224 + 112], 1);
  EXPECT_EQ(small->data[0], 0);
  EXPECT_EQ(small->data[112 * 224 + 60], 0);
  const auto found = kinds_found(small->data);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, Garment::Tops);
  EXPECT_NEAR(found[0].second, 0.02f, 0.01f);  // 40 x 80 of 400 x 400
}

TEST(ClothingGraph, RefusesNineKinds) {
  auto parser = onnx::ClothingParser::open(tiny_model("clothing_nine_kinds.onnx"));
  ASSERT_FALSE(parser);
  EXPECT_EQ(parser.error().to_string(),
            "clothing outputs are [1, 1, 112, 112] and [1, 9, 112, 112]; expected 10 kinds at the extent's size");
}

}  // namespace
}  // namespace lx_ml::clothes
