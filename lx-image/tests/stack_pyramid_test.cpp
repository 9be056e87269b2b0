#include "lx_image/stack/pyramid.hpp"

#include <gtest/gtest.h>

#include "lx_image/parallel.hpp"
#include "stack_scenes.hpp"

namespace lx_image::stack::pyramid {
namespace {

Img row(std::vector<float> v) {
  const std::size_t n = v.size();
  return Img(n, 1, 1, std::move(v));
}

// Float sums of a few taps: a few units in the last place.
constexpr float kTight = 1e-6f;

TEST(Pyramid, MirrorReadsAboutTheEdgeSampleWithoutRepeatingIt) {
  struct Case { std::ptrdiff_t i; std::size_t n; std::size_t want; };
  for (const Case c : {Case{-1, 5, 1}, {-2, 5, 2}, {5, 5, 3}, {6, 5, 2}, {-2, 2, 0}, {3, 2, 0}, {-1, 1, 0},
                       {2, 1, 0}, {0, 4, 0}, {3, 4, 3}})
    EXPECT_EQ(mirror(c.i, c.n), c.want) << c.i << " of " << c.n;
}

TEST(Pyramid, DownOnShortAxesFollowsTheMirroredKernel) {
  EXPECT_EQ(down(row({0.7f})).data, std::vector<float>{0.7f});
  const Img two = down(row({1.0f, 3.0f}));
  ASSERT_EQ(two.width, 1u);
  EXPECT_NEAR(two.data[0], 2.0f, kTight);
  const Img three = down(row({1.0f, 10.0f, 100.0f}));
  ASSERT_EQ(three.width, 2u);
  EXPECT_NEAR(three.data[0], 0.375f * 1 + 0.5f * 10 + 0.125f * 100, 1e-4f);
  EXPECT_NEAR(three.data[1], 0.125f * 1 + 0.5f * 10 + 0.375f * 100, 1e-4f);
}

TEST(Pyramid, UpEndsOnTheMirrorSampleNotACopy) {
  const Img src = row({1.0f, 2.0f, 4.0f, 8.0f});
  const Img even = up(src, 8, 1);
  EXPECT_NEAR(even.data[7], 0.5f * 8 + 0.5f * 4, kTight);
  EXPECT_NEAR(even.data[0], 0.125f * 2 + 0.75f * 1 + 0.125f * 2, kTight);
  EXPECT_NEAR(even.data[3], 0.5f * 2 + 0.5f * 4, kTight);
  const Img odd = up(src, 7, 1);
  EXPECT_NEAR(odd.data[6], 0.125f * 4 + 0.75f * 8 + 0.125f * 4, kTight);
  const Img one = up(row({0.25f}), 5, 3);
  for (float v : one.data) EXPECT_EQ(v, 0.25f);
}

TEST(Pyramid, SizesHalveRoundingUpAndStopAtOnePixel) {
  Img a(5, 3, 2);
  const std::vector<Img> g = gaussian(a, 5);
  const std::pair<std::size_t, std::size_t> want[] = {{5, 3}, {3, 2}, {2, 1}, {1, 1}, {1, 1}};
  ASSERT_EQ(g.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(g[k].width, want[k].first);
    EXPECT_EQ(g[k].height, want[k].second);
    EXPECT_EQ(g[k].channels, 2u);
  }
  EXPECT_EQ(gaussian(a, 0).size(), 1u);
  EXPECT_EQ(laplacian(a, 1).size(), 1u);
}

TEST(Pyramid, CollapseGivesTheImageBackForEveryLevelCount) {
  const Img f = test::frame(37, 23, 1.0);
  for (std::size_t n : {1u, 2u, 3u, 6u}) {
    const Img back = collapse(laplacian(f, n));
    ASSERT_EQ(back.width, f.width);
    ASSERT_EQ(back.height, f.height);
    for (std::size_t i = 0; i < f.data.size(); ++i) ASSERT_NEAR(back.data[i], f.data[i], 1e-5f) << n;
  }
}

TEST(Pyramid, ConstantStaysConstantAndItsDetailIsZero) {
  Img c(19, 12, 3, std::vector<float>(19 * 12 * 3, 0.4f));
  const std::vector<Img> lap = laplacian(c, 4);
  for (std::size_t k = 0; k + 1 < lap.size(); ++k)
    for (float v : lap[k].data) ASSERT_NEAR(v, 0.0f, 1e-6f);
  for (float v : lap.back().data) ASSERT_NEAR(v, 0.4f, 1e-6f);
  for (float v : up(down(c), 19, 12).data) ASSERT_NEAR(v, 0.4f, 1e-6f);
  const Img m = c.map_pixels([](std::span<const float> p) { return p[0] + p[1] + p[2]; });
  EXPECT_EQ(m.channels, 1u);
  EXPECT_EQ(m.width, 19u);
  EXPECT_NEAR(m.data[5], 1.2f, 1e-6f);
}

TEST(Pyramid, SameBitsOnOneThreadAndMany) {
  const Img f = test::frame(301, 257, 1.3);
  std::vector<Img> one, many;
  parallel::with_threads(1, [&] { one = laplacian(f, 5); });
  parallel::with_threads(8, [&] { many = laplacian(f, 5); });
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace lx_image::stack::pyramid
