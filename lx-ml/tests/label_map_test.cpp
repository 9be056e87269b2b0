/*
 * Tests the segmentation label map, which holds one 16-bit class id per pixel, and the class names
 * that go with it. A map is written to JSON and read back under strict rules. In memory the same
 * labels answer three queries: the share of each class, a mask of chosen classes, and the
 * connected patch under a point. Unclassified pixels carry a reserved label that regions and
 * component do not report as a class.
 */
#include <gtest/gtest.h>

#include "lx_ml/segment.hpp"

namespace lx_ml::segment {
namespace {

// Written to JSON as 65535, the largest 16-bit value, so it must never be used as a class id.
constexpr std::uint16_t U = kUnclassified;

// The fixed 1 is the model version.
LabelMap map_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> labels, Engine e = Engine::Model) {
  return LabelMap{w, h, std::move(labels), 1, e};
}

TEST(LabelMapFile, WritesCompactKeysInOrderAndReadsItsRules) {
  const LabelMap m = map_of(2, 1, {2, U}, Engine::SkyOnly);
  EXPECT_EQ(m.to_json().value(), R"({"width":2,"height":1,"labels":[2,65535],"model_version":1,"engine":"sky_only"})");
  EXPECT_EQ(LabelMap::from_json(m.to_json().value()).value(), m);

  struct Case {
    std::string_view text;
    bool reads;
    // A file without an engine reads as Model, which is why that is the default here; an engine
    // name that is not known is refused.
    Engine engine = Engine::Model;
  };
  // Unknown keys are ignored, but a repeated key, a missing model_version or a label beyond 16
  // bits fails the read. The label count must equal width x height. The 8193 x 0 row satisfies
  // that with no labels, so only the side limit can refuse it, while a side of exactly 8192
  // passes.
  const Case cases[] = {
      {R"({"width":1,"height":1,"labels":[4],"model_version":1})", true, Engine::Model},
      {R"({"width":1,"height":1,"labels":[4],"model_version":1,"engine":"sky_only","later":3})", true,
       Engine::SkyOnly},
      {R"({"width":1,"height":1,"labels":[4],"model_version":2})", true},  // read; the loader refuses it
      {R"({"width":1,"height":1,"labels":[4],"model_version":1,"engine":"sky"})", false},
      {R"({"width":1,"height":1,"labels":[4]})", false},
      {R"({"width":1,"height":1,"labels":[65536],"model_version":1})", false},
      {R"({"width":1,"width":1,"height":1,"labels":[4],"model_version":1})", false},
      {R"({"width":2,"height":2,"labels":[4],"model_version":1})", false},  // too few labels
      {R"({"width":2,"height":1,"labels":[4,4,4],"model_version":1})", false},  // too many labels
      {R"({"width":8193,"height":0,"labels":[],"model_version":1})", false},  // a side over 8192
      {R"({"width":0,"height":8192,"labels":[],"model_version":1})", true},
      {R"({"width":1,"height":1,"labels":[4],"model_version":1)", false},
  };
  for (const Case& c : cases) {
    auto read = LabelMap::from_json(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
    if (read && c.reads) {
      EXPECT_EQ(read->engine, c.engine) << c.text;
    }
  }
}

TEST(LabelMapQueries, RegionsCountUnclassifiedPixelsButNeverNameThem) {
  // 1000 pixels: 5 sky (0.5 %), 4 person (0.4 %), 1 of class 151, the rest unclassified.
  std::vector<std::uint16_t> labels(1000, U);
  for (int i = 0; i < 5; ++i) labels[i] = 2;
  for (int i = 5; i < 9; ++i) labels[i] = 12;
  labels[9] = 151;
  const LabelMap m = map_of(100, 10, labels);
  // The threshold is inclusive and shares are taken over all 1000 pixels: sky has 5 / 1000 = 0.005
  // and stays, person has 0.004 and goes. Leaving the unclassified pixels out of the total would
  // make sky 0.5.
  EXPECT_EQ(m.regions(0.005f), (std::vector<Region>{{"sky", 0.005f, 2}}));
  const auto all = m.regions(0.0f);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], (Region{"unknown", 0.001f, 151}));
  EXPECT_EQ(m.mask({}), std::vector<std::uint8_t>(1000, 0));
  const auto sky = m.mask({2, 151});
  EXPECT_EQ(std::count(sky.begin(), sky.end(), 255), 6);
}

TEST(LabelMapQueries, AComponentIsTheClickedPatchOnly) {
  // Two sky patches split by a tree column; the bottom row unclassified.
  const LabelMap m = map_of(5, 3, {2, 2, 4, 2, 2,  //
                                   2, 2, 4, 2, 2,  //
                                   U, U, U, U, U});
  auto left = m.component(0.1f, 0.1f);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->first, 2);
  EXPECT_EQ(std::count(left->second.begin(), left->second.end(), 255), 4);
  EXPECT_EQ(left->second[3], 0);  // the right patch is not part of it
  auto corner = m.component(0.999f, 0.5f);
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->second[4], 255);  // starts from the last column
  EXPECT_FALSE(m.component(1.0f, 0.5f));
  EXPECT_FALSE(m.component(0.5f, -0.01f));
  EXPECT_FALSE(m.component(0.5f, 0.9f));  // unclassified
}

TEST(ClassNames, TableAndPresets) {
  EXPECT_EQ(class_name(0), "wall");
  EXPECT_EQ(class_name(44), "chest of drawers");
  EXPECT_EQ(class_name(89), "television");
  EXPECT_EQ(class_name(149), "flag");
  // Ids past the table get a name instead of failing, and the reserved label has a name of its
  // own.
  EXPECT_EQ(class_name(150), "unknown");
  EXPECT_EQ(class_name(65535), "unclassified");
  ASSERT_EQ(presets().size(), 6u);
  EXPECT_EQ(presets()[5].id, "architecture");
  EXPECT_EQ(presets()[5].label, "Buildings");
  // Vectors compare element by element, so the order of the ids in a preset is fixed as well as
  // its contents.
  EXPECT_EQ(presets()[1].class_ids, (std::vector<std::uint16_t>{12, 126, 20, 80, 83, 76, 127, 116, 90}));
}

}  // namespace
}  // namespace lx_ml::segment
