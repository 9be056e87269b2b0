// Depth: the size the network runs at, how its output becomes a map of
// nearness, and the tiny graphs of tests/models run for real.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lx_ml/depth.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"

namespace lx_ml::depth {
namespace {

using testing::tiny_model;

TEST(DepthInput, ShortSide518InWholePatchesCappedAt1554) {
  struct Case {
    std::uint32_t w, h, iw, ih;
  };
  const Case cases[] = {
      {6000, 4000, 784, 518}, {4000, 6000, 518, 784}, {518, 518, 518, 518},
      {10000, 1000, 1554, 518},  // capped: the aspect is not kept
      {1, 1, 518, 518},         {0, 0, 518, 518},
      {1000, 999, 518, 518},  // 518.5 / 14 = 37.04 patches
  };
  for (const Case& c : cases) {
    const auto [iw, ih] = input_size(c.w, c.h);
    EXPECT_EQ(iw, c.iw) << c.w << "x" << c.h;
    EXPECT_EQ(ih, c.ih) << c.w << "x" << c.h;
  }
}

TEST(DepthNormalise, PercentilesStretchAndSaturate) {
  // 0 ... 100: the 1st percentile is 1 and the 99th 99.
  std::vector<float> v(101);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  const auto map = normalise(v, 101, 1);
  ASSERT_EQ(map.width, 101u);
  ASSERT_EQ(map.height, 1u);
  EXPECT_EQ(map.data[0], 0);       // below the 1st percentile
  EXPECT_EQ(map.data[1], 0);
  EXPECT_EQ(map.data[50], 32768);  // 49 / 98 of 65535, half rounded away
  EXPECT_EQ(map.data[99], 65535);
  EXPECT_EQ(map.data[100], 65535);  // above the 99th
}

TEST(DepthNormalise, NotFiniteFlatAndNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One NaN among three: 32768 there, the rest stretched without it (the
  // percentiles of {0, 10} are 0 and 10).
  const auto some = normalise(std::vector<float>{0.0f, nan, 10.0f}, 3, 1);
  EXPECT_EQ(some.data, (std::vector<std::uint16_t>{0, 32768, 65535}));
  EXPECT_EQ(normalise(std::vector<float>(6, 2.5f), 3, 2).data, std::vector<std::uint16_t>(6, 32768));
  EXPECT_EQ(normalise(std::vector<float>{nan, inf, -inf, nan}, 2, 2).data, std::vector<std::uint16_t>(4, 0));
  // A value past the grid is not read.
  EXPECT_EQ(normalise(std::vector<float>{1.0f, 1.0f, 1e9f}, 2, 1).data, std::vector<std::uint16_t>(2, 32768));
}

TEST(DepthOutput, ShapesAndShortOutputs) {
  const std::vector<float> grid(37 * 56, 1.0f);
  for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{1, 1, 37, 56}, {1, 37, 56}}) {
    auto map = map_from(grid, shape);
    ASSERT_TRUE(map) << map.error().to_string();
    EXPECT_EQ(map->width, 56u);
    EXPECT_EQ(map->height, 37u);
  }
  struct Case {
    std::vector<std::int64_t> shape;
    std::string text;
  };
  const Case cases[] = {
      {{2, 518, 784}, "unexpected depth output shape [2, 518, 784]; expected (1, H, W)"},
      {{1, 2, 37, 56}, "unexpected depth output shape [1, 2, 37, 56]; expected (1, H, W)"},
      {{37, 56}, "unexpected depth output shape [37, 56]; expected (1, H, W)"},
      {{1, 38, 56}, "depth output shorter than its shape"},
  };
  for (const Case& c : cases) {
    auto map = map_from(grid, c.shape);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().to_string(), c.text);
  }
}

TEST(DepthGraph, RunsAtTheInputSizeAndKeepsTheModelsOrder) {
  auto model = onnx::DepthModel::open(tiny_model("depth.onnx"));
  ASSERT_TRUE(model) << model.error().to_string();
  // Dark left half, bright right half: the channel mean is larger on the
  // right, so the right is nearer.
  lx_image::RgbImage frame = lx_image::test::constant(300, 200, {10, 10, 10});
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 150; x < 300; ++x) std::fill_n(frame.at(x, y), 3, std::uint8_t{240});
  auto map = (*model)->estimate(frame);
  ASSERT_TRUE(map) << map.error().to_string();
  ASSERT_EQ(map->width, 784u);
  ASSERT_EQ(map->height, 518u);
  EXPECT_EQ(map->data[0], 0);
  EXPECT_EQ(map->data[783], 65535);
  EXPECT_EQ(map->data.back(), 65535);

  auto flat = (*model)->estimate(lx_image::test::constant(20, 20, {90, 90, 90}));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->data, std::vector<std::uint16_t>(518 * 518, 32768));
}

TEST(DepthGraph, AGraphWithoutAnOutputIsRefusedAtOpen) {
  auto model = onnx::DepthModel::open(tiny_model("depth_no_output.onnx"));
  EXPECT_FALSE(model);
}

}  // namespace
}  // namespace lx_ml::depth
