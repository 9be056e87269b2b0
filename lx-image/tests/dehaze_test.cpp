#include "lx_image/dehaze.hpp"

#include <gtest/gtest.h>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image::dehaze {
namespace {

// Spread of the luma bytes: a hazier frame has less.
double spread(const RgbImage& f) {
  double s = 0, s2 = 0;
  const double n = static_cast<double>(f.pixel_count());
  for (std::size_t i = 0; i < f.data.size(); i += 3) {
    const double l = 0.2126 * f.data[i] + 0.7152 * f.data[i + 1] + 0.0722 * f.data[i + 2];
    s += l;
    s2 += l * l;
  }
  return std::sqrt(std::max(0.0, s2 / n - (s / n) * (s / n)));
}

// A scene under a veil: every linear value mixed 60 % towards a pale grey.
RgbImage hazy(const RgbImage& clean) {
  const auto& lin = engine::decode_table();
  RgbImage f = clean;
  for (auto& v : f.data) v = engine::encode_level(0.4f * lin[v] + 0.6f * 0.8f);
  return f;
}

TEST(Dehaze, DeadZoneAndLowFramesLeaveTheFrameAlone) {
  struct Case {
    std::uint32_t w, h;
    float amount;
  } cases[] = {{40, 30, 0.009f}, {40, 30, -0.009f}, {40, 7, 100.0f}, {7, 40, -100.0f}};
  for (const Case& c : cases) {
    RgbImage f = hazy(test::scene(c.w, c.h));
    const RgbImage before = f;
    apply(f, c.amount);
    EXPECT_EQ(f, before) << c.w << "x" << c.h << " at " << c.amount;
  }
  RgbImage smallest = hazy(test::scene(8, 8));
  const RgbImage before = smallest;
  apply(smallest, 100.0f);
  EXPECT_NE(smallest, before);
}

TEST(Dehaze, EstimatesOnAtMost768CellsAWay) {
  struct Case {
    std::uint32_t w, h;
    Grid want;
  } cases[] = {
      {8, 8, {1, 8, 8, 3, 3}},
      {768, 512, {1, 768, 512, 15, 38}},
      {769, 400, {2, 385, 200, 8, 19}},
      {6000, 4000, {8, 750, 500, 15, 38}},
      {4000, 6000, {8, 500, 750, 15, 38}},
  };
  for (const Case& c : cases) EXPECT_EQ(grid_for(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(Dehaze, AirlightAveragesTheBrightestQuarterOfTheHaziestCells) {
  struct Case {
    std::size_t cells;
    std::uint32_t used;
  } cases[] = {{64, 8}, {32'499, 8}, {32'500, 8}, {120'000, 30}};  // 33 candidates give 8; 120 give 30
  for (const Case& c : cases) {
    std::vector<float> dark(c.cells), rgb(3 * c.cells);
    for (std::size_t i = 0; i < c.cells; ++i) {
      dark[i] = static_cast<float>(i % 977) / 977.0f;
      rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = static_cast<float>(i % 13) / 13.0f;
    }
    std::uint32_t used = 0;
    airlight(dark, rgb, &used);
    EXPECT_EQ(used, c.used) << c.cells;
  }
  // The haziest cells are the right ones, the brightest of them win, and a
  // channel measured below 0.05 is raised to it.
  std::vector<float> dark(64, 0.1f), rgb(3 * 64, 0.5f);
  for (std::size_t i = 0; i < 32; ++i) dark[i] = 0.9f;  // candidates: cells 0 ... 31
  for (std::size_t i = 0; i < 8; ++i) rgb[3 * i] = 0.9f, rgb[3 * i + 1] = 0.8f, rgb[3 * i + 2] = 0.01f;
  rgb[3 * 40] = rgb[3 * 40 + 1] = 1.0f;  // bright but not hazy: not a candidate
  const auto a = airlight(dark, rgb);
  EXPECT_FLOAT_EQ(a[0], 0.9f);
  EXPECT_FLOAT_EQ(a[1], 0.8f);
  EXPECT_FLOAT_EQ(a[2], 0.05f);
}

TEST(Dehaze, WindowFiltersCutOrRepeatTheirEdges) {
  const std::vector<float> p = {5, 1, 7, 3, 9, 2, 8, 4, 6};  // 9 x 1
  const auto mn = min_box(p, 9, 1, 1);
  EXPECT_EQ(mn, (std::vector<float>{1, 1, 1, 3, 2, 2, 2, 4, 4}));
  const auto mean = box_blur(p, 9, 1, 1);  // down the single row, the edge repeats: a 3 x 3 mean of it
  EXPECT_FLOAT_EQ(mean[0], (5 + 5 + 1) / 3.0f);
  EXPECT_FLOAT_EQ(mean[4], (3 + 9 + 2) / 3.0f);
}

TEST(Dehaze, TakesHazeOutAndPutsItBack) {
  const RgbImage clean = test::scene(160, 120);
  const RgbImage veiled = hazy(clean);
  RgbImage out = veiled, more = clean;
  apply(out, 100.0f);
  apply(more, -100.0f);
  EXPECT_GT(spread(out), 1.3 * spread(veiled));
  EXPECT_LT(test::rmse(out, clean), test::rmse(veiled, clean));
  EXPECT_LT(spread(more), 0.95 * spread(clean));
}

TEST(Dehaze, FlatFramesStayAndExtremesClip) {
  RgbImage flat = test::constant(64, 48, {150, 150, 150});
  apply(flat, 100.0f);
  for (std::uint8_t v : flat.data) ASSERT_NEAR(v, 150, 1);
  // Black stays black: the haze model pushes it below 0, which encodes as 0.
  RgbImage f = hazy(test::scene(64, 48));
  for (std::uint32_t x = 0; x < 64; ++x) std::fill_n(f.at(x, 20), 3, std::uint8_t{0});
  apply(f, 100.0f);
  for (std::uint32_t x = 0; x < 64; ++x) EXPECT_EQ(f.at(x, 20)[1], 0) << x;
}

TEST(Dehaze, SameBytesForAnyThreadCount) {
  const RgbImage src = hazy(test::scene(900, 300));  // two pixels per cell
  RgbImage many = src, one = src;
  apply(many, 70.0f);
  parallel::with_threads(1, [&] { apply(one, 70.0f); });
  EXPECT_EQ(many, one);
}

}  // namespace
}  // namespace lx_image::dehaze
