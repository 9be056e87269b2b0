/*
 * Tests the image pyramid: the index rule at borders, the halving and doubling kernels, the stacks
 * of levels built from them and the collapse that adds the levels back up. Small rows with weights
 * worked by hand pin down the border cases, then larger frames check properties such as exact
 * sizes, reconstruction and independence from the thread count. The last test compares results bit
 * for bit with slow reference kernels defined here. Those references call the same mirror() as the
 * code under test, so an error in it would not show there; the table of indices in the first test
 * covers it.
 */
#include "lx_image/stack/pyramid.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "lx_image/parallel.hpp"
#include "stack_scenes.hpp"

namespace lx_image::stack::pyramid {
namespace {

Img row(std::vector<float> v) {
  // Read the size before the move: inside the constructor call the order of argument evaluation is
  // unspecified, so v could already be empty.
  const std::size_t n = v.size();
  return Img(n, 1, 1, std::move(v));
}

// Float sums of a few taps: a few units in the last place.
constexpr float kTight = 1e-6f;

TEST(Pyramid, MirrorReadsAboutTheEdgeSampleWithoutRepeatingIt) {
  struct Case { std::ptrdiff_t i; std::size_t n; std::size_t want; };
  // With 5 samples the far side reflects as 8 - i, so index 5 reads 3 and 6 reads 2. With a single
  // sample there is nothing to reflect onto and each index gives 0.
  for (const Case c : {Case{-1, 5, 1}, {-2, 5, 2}, {5, 5, 3}, {6, 5, 2}, {-2, 2, 0}, {3, 2, 0}, {-1, 1, 0},
                       {2, 1, 0}, {0, 4, 0}, {3, 4, 3}})
    EXPECT_EQ(mirror(c.i, c.n), c.want) << c.i << " of " << c.n;
}

TEST(Pyramid, AnImageRowHoldsItsPixelsChannelsSideBySide) {
  std::vector<float> v(3 * 2 * 3);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  // Each value equals its own offset, so expected numbers are positions: pixel (2, 1) starts at (1
  // * 3 + 2) * 3 = 15, and row 1 starts at 9.
  const Img img(3, 2, 3, v);
  const std::span<const float> second = img.row(1);
  EXPECT_EQ(std::vector<float>(second.begin(), second.end()), std::vector<float>(v.begin() + 9, v.end()));
  EXPECT_EQ(img.px(2, 1)[0], 15.0f);
  EXPECT_EQ(img.at(1, 0), 3.0f);
  EXPECT_EQ(img.pixels(), 6u);
  EXPECT_EQ(Img().channels, 0u);
  const Img zero(2, 2, 1);
  EXPECT_EQ(std::vector<float>(zero.data.begin(), zero.data.end()), std::vector<float>(4, 0.0f));
  // A one-channel plane of the same shape reads the same samples by row.
  const lx_image::Plane plane{std::vector<float>(v.begin(), v.begin() + 6), 3, 2};
  EXPECT_EQ(plane.row(1)[0], 3.0f);
  EXPECT_EQ(plane.at(2, 1), 5.0f);
  // A shape holds only when the samples cover it on both sides.
  EXPECT_TRUE(plane.same_shape(lx_image::Plane{std::vector<float>(6), 3, 2}));
  // Width and height agree here, but 5 samples cannot cover 3 x 2.
  EXPECT_FALSE(plane.same_shape(lx_image::Plane{std::vector<float>(5), 3, 2}));
  EXPECT_FALSE(plane.same_shape(lx_image::Plane{std::vector<float>(6), 2, 3}));
  EXPECT_FALSE(img.same_shape(Img(3, 2, 1)));
  // Blank planes: zeros over the whole shape, channels included.
  const lx_image::Plane blank = lx_image::Plane::zeros(3, 2, 2);
  EXPECT_EQ(blank.data, std::vector<float>(12, 0.0f));
  EXPECT_EQ(blank.channels, 2u);
  const lx_image::Plane cleared = plane.zeros_like();
  EXPECT_TRUE(cleared.same_shape(plane));
  EXPECT_EQ(cleared.data, std::vector<float>(6, 0.0f));
}

TEST(Pyramid, DownOnShortAxesFollowsTheMirroredKernel) {
  EXPECT_EQ(down(row({0.7f})).data, std::vector<float>{0.7f});
  // The taps at -2..2 mirror to 0, 1, 0, 1, 0, so each sample gets a total weight of 0.5 and the
  // result is 2.
  const Img two = down(row({1.0f, 3.0f}));
  ASSERT_EQ(two.width, 1u);
  EXPECT_NEAR(two.data[0], 2.0f, kTight);
  const Img three = down(row({1.0f, 10.0f, 100.0f}));
  ASSERT_EQ(three.width, 2u);
  // Index -2 folds onto sample 2 and -1 onto sample 1, which doubles the middle weight to 0.5:
  // 0.375 + 5 + 12.5 = 17.875.
  EXPECT_NEAR(three.data[0], 0.375f * 1 + 0.5f * 10 + 0.125f * 100, 1e-4f);
  EXPECT_NEAR(three.data[1], 0.125f * 1 + 0.5f * 10 + 0.375f * 100, 1e-4f);
}

TEST(Pyramid, UpEndsOnTheMirrorSampleNotACopy) {
  const Img src = row({1.0f, 2.0f, 4.0f, 8.0f});
  const Img even = up(src, 8, 1);
  // Output 7 lies between source 3 and source 4, and 4 mirrors to 2, giving 6. Repeating the edge
  // sample would give 8.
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
  // The count includes the input itself as level 0. Once an axis reaches 1 it stays there, so
  // asking for more levels repeats the 1 x 1 size.
  const std::vector<Img> g = gaussian(a, 5);
  const std::pair<std::size_t, std::size_t> want[] = {{5, 3}, {3, 2}, {2, 1}, {1, 1}, {1, 1}};
  ASSERT_EQ(g.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(g[k].width, want[k].first);
    EXPECT_EQ(g[k].height, want[k].second);
    EXPECT_EQ(g[k].channels, 2u);
  }
  // A request for zero levels still yields one.
  EXPECT_EQ(gaussian(a, 0).size(), 1u);
  EXPECT_EQ(laplacian(a, 1).size(), 1u);
}

TEST(Pyramid, CollapseGivesTheImageBackForEveryLevelCount) {
  // Both sides are odd, so doubling alone cannot recover them: widths 37 and 38 both halve to 19.
  // The collapse has to take each target size from the finer level.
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
  // Stops before the last level, which holds the coarsest image and not a difference, so it keeps
  // the 0.4.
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
  // Float sums depend on their order, so work split in a way that reorders any sum could break
  // this equality, which has no tolerance.
  EXPECT_EQ(one, many);
}

// The kernels written plainly, as two whole passes (x into a full
// intermediate, then y), each sum from zero in tap order: the fast kernels
// (no mirror inside a row, strips with their own intermediate rows) must
// give these bits exactly.
constexpr float kReduceTaps[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};

Img plain_down(const Img& in) {
  const std::size_t c = in.channels, w = std::max<std::size_t>(1, (in.width + 1) / 2),
                    h = std::max<std::size_t>(1, (in.height + 1) / 2);
  // mid is already narrowed in x but keeps the full input height, because the second pass needs
  // the rows above and below each output row.
  Img mid(w, in.height, c), out(w, h, c);
  for (std::size_t y = 0; y < in.height; ++y)
    for (std::size_t j = 0; j < w; ++j)
      for (std::size_t k = 0; k < c; ++k) {
        float acc = 0.0f;
        // Output j is centred on input 2j. The cast to signed comes before the - 2, since at j = 0
        // an unsigned index would wrap instead of reaching mirror() as -2.
        for (int t = 0; t < 5; ++t)
          acc += kReduceTaps[t] * in.px(mirror(static_cast<std::ptrdiff_t>(2 * j) + t - 2, in.width), y)[k];
        mid.px(j, y)[k] = acc;
      }
  for (std::size_t j = 0; j < h; ++j)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t k = 0; k < c; ++k) {
        float acc = 0.0f;
        for (int t = 0; t < 5; ++t)
          acc += kReduceTaps[t] * mid.px(x, mirror(static_cast<std::ptrdiff_t>(2 * j) + t - 2, in.height))[k];
        out.px(x, j)[k] = acc;
      }
  return out;
}

Img plain_up(const Img& in, std::size_t w, std::size_t h) {
  const std::size_t c = in.channels;
  // Even outputs 1/8, 3/4, 1/8 about source i/2; odd ones 1/2, 1/2 of i/2 and the next.
  auto taps = [](std::size_t i, std::size_t n, std::size_t idx[3], float wt[3]) {
    // Signed, so that k - 1 at output 0 is -1, which mirrors to sample 1.
    const auto k = static_cast<std::ptrdiff_t>(i / 2);
    if (i % 2 == 0) {
      idx[0] = mirror(k - 1, n), idx[1] = mirror(k, n), idx[2] = mirror(k + 1, n);
      wt[0] = 0.125f, wt[1] = 0.75f, wt[2] = 0.125f;
      return 3;
    }
    // Leaves the third slot as it was, so callers must loop only up to the returned count; the
    // buffers are reused from one output to the next.
    idx[0] = mirror(k, n), idx[1] = mirror(k + 1, n);
    wt[0] = wt[1] = 0.5f;
    return 2;
  };
  Img mid(w, in.height, c), out(w, h, c);
  std::size_t idx[3];
  float wt[3];
  for (std::size_t y = 0; y < in.height; ++y)
    for (std::size_t i = 0; i < w; ++i) {
      const int n = taps(i, in.width, idx, wt);
      for (std::size_t k = 0; k < c; ++k) {
        float acc = 0.0f;
        for (int q = 0; q < n; ++q) acc += wt[q] * in.px(idx[q], y)[k];
        mid.px(i, y)[k] = acc;
      }
    }
  for (std::size_t y = 0; y < h; ++y) {
    // Vertical taps depend on y alone, so one set serves the whole output row.
    const int n = taps(y, in.height, idx, wt);
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t k = 0; k < c; ++k) {
        float acc = 0.0f;
        for (int q = 0; q < n; ++q) acc += wt[q] * mid.px(x, idx[q])[k];
        out.px(x, y)[k] = acc;
      }
  }
  return out;
}

bool same_bits(const Img& a, const Img& b) {
  // The shape test runs first, so the buffers are compared only when the shapes agree. Comparing
  // bytes also tells -0.0 from 0.0, which == would treat as equal.
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

TEST(Pyramid, KernelsGiveThePlainTwoPassBitsForEverySize) {
  struct Case { std::size_t w, h, c; };
  // Axes of 1 to 5 samples (all mirrored), odd and even ones, and heights
  // that span several strips of output rows.
  const Case cases[] = {{1, 1, 1}, {2, 3, 3}, {5, 1, 1}, {3, 4, 3}, {7, 40, 3}, {33, 70, 1}, {64, 37, 3}, {9, 131, 3}};
  // The fixed seed makes a failing size repeat with the same samples.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const Case& cs : cases) {
    Img f(cs.w, cs.h, cs.c);
    for (float& v : f.data) v = value(rng);
    const std::string name = std::to_string(cs.w) + "x" + std::to_string(cs.h) + "x" + std::to_string(cs.c);
    EXPECT_TRUE(same_bits(down(f), plain_down(f))) << name;
    // The two targets are the sizes that halve back to this one: 7 x 40 goes up to 14 x 80 and to
    // 13 x 79.
    for (auto [w, h] : {std::pair{2 * cs.w, 2 * cs.h}, {2 * cs.w - 1, 2 * cs.h - 1}})
      EXPECT_TRUE(same_bits(up(f, w, h), plain_up(f, w, h))) << name << " up to " << w << "x" << h;
    // The Laplacian levels and their collapse, built from the plain kernels.
    std::vector<Img> want{f};
    for (std::size_t k = 1; k < 4; ++k) want.push_back(plain_down(want.back()));
    // Runs from fine to coarse, in place: level k needs level k + 1 while that is still the plain
    // reduced image. In the other order it would expand a level already turned into differences.
    // The last level stays unchanged.
    for (std::size_t k = 0; k + 1 < want.size(); ++k) {
      const Img e = plain_up(want[k + 1], want[k].width, want[k].height);
      for (std::size_t i = 0; i < e.data.size(); ++i) want[k].data[i] -= e.data[i];
    }
    const std::vector<Img> got = laplacian(f, 4);
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_bits(got[k], want[k])) << name << " level " << k;
    Img back = want.back();
    // The test comes before the decrement, so with four levels the body sees k = 2, 1, 0 and the
    // unsigned counter never enters it wrapped.
    for (std::size_t k = want.size() - 1; k-- > 0;) {
      Img e = plain_up(back, want[k].width, want[k].height);
      for (std::size_t i = 0; i < e.data.size(); ++i) e.data[i] += want[k].data[i];
      // The rebuilt level becomes the coarse input of the next finer step, so after k = 0 back has
      // the full size.
      back = std::move(e);
    }
    EXPECT_TRUE(same_bits(collapse(got), back)) << name;
  }
}

}  // namespace
}  // namespace lx_image::stack::pyramid
