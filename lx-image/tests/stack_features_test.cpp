#include "lx_image/stack/features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "lx_image/parallel.hpp"
#include "stack_scenes.hpp"

namespace lx_image::stack::features {
namespace {

using pyramid::Img;

Img grey(std::size_t w, std::size_t h, double dx = 0, double dy = 0) {
  const Img f = test::frame(w, h, 1.0, [&](double u, double v) { return std::pair{u + dx, v + dy}; });
  return f.map_pixels([](std::span<const float> p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; });
}

TEST(Features, BlurRadiiFollowThreeSigma) {
  // A single bright sample spreads exactly over the kernel's taps.
  struct Case { float sigma; std::size_t radius; };
  for (const Case c : {Case{1.0f, 3}, {1.5f, 5}, {2.0f, 6}, {4.5f, 14}}) {
    Img dot(61, 1, 1);
    dot.data[30] = 1.0f;
    const Img b = blur(dot, c.sigma);
    EXPECT_GT(b.data[30 + c.radius], 0.0f) << c.sigma;
    EXPECT_EQ(b.data[30 + c.radius + 1], 0.0f) << c.sigma;
    float sum = 0;
    for (float v : b.data) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
  }
}

// The blur by its definition: each output sample the kernel's taps over
// its row (then its column), edge samples standing in past the border,
// added in tap order.
Img clamped_blur(const Img& image, float sigma) {
  const int r = std::max(static_cast<int>(std::ceil(3.0f * sigma)), 1);
  std::vector<float> k(2 * r + 1);
  float sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
  for (float& v : k) v /= sum;
  const auto w = static_cast<std::ptrdiff_t>(image.width), h = static_cast<std::ptrdiff_t>(image.height);
  Img mid(image.width, image.height, 1), out(image.width, image.height, 1);
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::ptrdiff_t x = 0; x < w; ++x) {
      float acc = 0;
      for (int i = -r; i <= r; ++i) acc += k[i + r] * image.data[y * w + std::clamp<std::ptrdiff_t>(x + i, 0, w - 1)];
      mid.data[y * w + x] = acc;
    }
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::ptrdiff_t x = 0; x < w; ++x) {
      float acc = 0;
      for (int i = -r; i <= r; ++i) acc += k[i + r] * mid.data[std::clamp<std::ptrdiff_t>(y + i, 0, h - 1) * w + x];
      out.data[y * w + x] = acc;
    }
  return out;
}

TEST(Features, BlurIsItsDefinitionToTheBitAtEverySizeAndBorder) {
  // Frames narrower and shorter than the kernel, one sample, and a textured
  // frame large enough to be cut into strips on every thread.
  struct Case { std::size_t w, h; float sigma; };
  for (const Case c : {Case{1, 1, 4.5f}, {3, 2, 4.5f}, {29, 1, 4.5f}, {1, 40, 2.0f}, {61, 40, 1.0f}, {517, 389, 4.5f},
                       {517, 389, 1.5f}}) {
    Img g = grey(std::max<std::size_t>(c.w, 64), std::max<std::size_t>(c.h, 64));
    Img frame(c.w, c.h, 1);
    for (std::size_t y = 0; y < c.h; ++y)
      for (std::size_t x = 0; x < c.w; ++x) frame.data[y * c.w + x] = g.data[y * g.width + x] + 0.01f * static_cast<float>(x % 7);
    EXPECT_EQ(blur(frame, c.sigma).data, clamped_blur(frame, c.sigma).data) << c.w << " x " << c.h << ", sigma " << c.sigma;
  }
}

TEST(Features, GradientsAndBilinearAtTheEdges) {
  Img p(3, 1, 1, {1, 2, 5});
  const auto [gx, gy] = gradients(p);
  EXPECT_EQ(gx.data, (std::vector<float>{0.5f, 2.0f, 1.5f}));
  EXPECT_EQ(gy.data, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(bilinear(p, -3.0f, 0.0f), 1.0f);
  EXPECT_EQ(bilinear(p, 7.0f, 2.0f), 5.0f);
  EXPECT_EQ(bilinear(p, 1.5f, 0.0f), 3.5f);
}

TEST(Features, AUniformFrameAndASmallFrameHaveNoFeatures) {
  EXPECT_TRUE(detect(Img(200, 150, 1, std::vector<float>(200 * 150, 0.4f)), 600).empty());
  EXPECT_TRUE(detect(grey(62, 200), 600).empty());
}

TEST(Features, LevelsQuotasAndPositions) {
  const Img g = grey(400, 300);
  const std::vector<Feature> f = detect(g, 100);
  ASSERT_FALSE(f.empty());
  // Level quotas of a budget of 100: 55, 30 and 15.
  EXPECT_LE(f.size(), 100u);
  for (const Feature& x : f) {
    EXPECT_GE(x.x, 30.5f);
    EXPECT_GE(x.y, 30.5f);
    EXPECT_LE(x.x, 400 - 31.5f);
    EXPECT_LE(x.y, 300 - 31.5f);
    float mean = 0, var = 0;
    for (float v : x.descriptor) mean += v;
    mean /= 64;
    for (float v : x.descriptor) var += (v - mean) * (v - mean);
    EXPECT_NEAR(mean, 0.0f, 1e-4f);
    EXPECT_NEAR(var / 64, 1.0f, 1e-3f);
  }
  // A 200 x 150 frame is searched on two levels, so some features of the
  // second level sit at even positions times two of that level.
  const std::vector<Feature> small = detect(grey(200, 150), 600);
  EXPECT_FALSE(small.empty());
}

TEST(Features, SpreadKeepsTheStrongestAndAnEvenSpread) {
  std::vector<Corner> sorted;
  for (int i = 0; i < 50; ++i) sorted.push_back({static_cast<float>(i % 10) * 10, static_cast<float>(i / 10) * 10, 100.0f - i});
  // A weaker corner right beside the strongest one: it is suppressed.
  sorted.push_back(Corner{0.5f, 0.5f, 85.0f});
  std::stable_sort(sorted.begin(), sorted.end(), [](const Corner& a, const Corner& b) { return a.response > b.response; });
  const std::vector<Corner> kept = spread(sorted, 5);
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0].response, sorted[0].response);
  for (const Corner& c : kept) EXPECT_NE(c.x, 0.5f) << "a neighbour the strongest suppresses is not kept";
  EXPECT_TRUE(spread(sorted, 0).empty());
  // The pool is limited to 12 x the quota strongest corners.
  std::vector<Corner> many(100, Corner{0, 0, 1});
  for (int i = 0; i < 100; ++i) many[i] = {static_cast<float>(i), 0, 200.0f - i};
  const auto one = spread(many, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].x, 0.0f);
}

TEST(Features, DescriptorsDoNotChangeWithBrightnessAndContrast) {
  const Img g = grey(240, 180);
  Img brighter = g;
  for (float& v : brighter.data) v = v * 1.7f + 0.2f;
  const auto a = detect(g, 60), b = detect(brighter, 60);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].x, b[i].x, 1e-3f);
    for (int k = 0; k < 64; ++k) ASSERT_NEAR(a[i].descriptor[k], b[i].descriptor[k], 2e-3f);
  }
}

TEST(Features, MatchingPairsTheSamePointsOfShiftedFrames) {
  const auto a = detect(grey(320, 240), 200);
  const auto b = detect(grey(320, 240, 7, -4), 200);
  const auto m = match_features(a, b);
  ASSERT_GE(m.size(), 15u);
  std::size_t right = 0;
  for (auto [i, j] : m) {
    EXPECT_LT(i, a.size());
    if (std::fabs(a[i].x - (b[j].x + 7)) < 1.0f && std::fabs(a[i].y - (b[j].y - 4)) < 1.0f) ++right;
  }
  EXPECT_GE(right * 10, m.size() * 9);
  for (std::size_t k = 1; k < m.size(); ++k) EXPECT_LT(m[k - 1].first, m[k].first);

  EXPECT_TRUE(match_features({}, b).empty());
  // Two equally near candidates fail the ratio test; a single one passes on
  // the mutual test alone.
  Feature x;
  x.descriptor.fill(0.5f);
  Feature y = x, z = x;
  y.descriptor[0] = 1.0f;
  z.descriptor[1] = 1.0f;
  EXPECT_TRUE(match_features({x}, {y, z}).empty());
  EXPECT_EQ(match_features({x}, {y}), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
}

TEST(Features, SameFeaturesOnOneThreadAndMany) {
  const Img g = grey(300, 220);
  std::vector<Feature> one, many;
  parallel::with_threads(1, [&] { one = detect(g, 150); });
  parallel::with_threads(8, [&] { many = detect(g, 150); });
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].x, many[i].x);
    EXPECT_EQ(one[i].descriptor, many[i].descriptor);
  }
}

}  // namespace
}  // namespace lx_image::stack::features
