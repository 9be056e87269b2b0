// The raw-denoise network: its checks, tiles, domain scaling and blending
// through a recording tile runner, and the tiny graphs of tests/models run
// for real.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lx_core/log.hpp"
#include "lx_image/parallel.hpp"
#include "lx_ml/testing/temp_folder.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "lx_ml/yond_net.hpp"
#include "test_frames.hpp"

namespace lx_ml::yond_net {
namespace {

using testing::tiny_model;

// Answers every tile with its own four planes plus `add`, remembering the
// shapes, first tensors and noise levels it saw.
class Echo final : public TileRunner {
 public:
  // `add` moves every answered sample, in the network's 0 to 1 scale and not in the caller's
  // domain. The default of 0 makes the runner an identity.
  explicit Echo(float add = 0.0f) : add_(add) {}
  Result<void> run(std::span<float> image, std::span<const std::int64_t> shape, float noise,
                   const ai_denoise::TakeTile& take) override {
    shapes.emplace_back(shape.begin(), shape.end());
    // Only the first call's tensor is kept, while shapes and noises gain an entry per call. So
    // tensors[0] is the first tile, padding included, however many tiles follow.
    if (tensors.empty()) tensors.emplace_back(image.begin(), image.end());
    noises.push_back(noise);
    std::vector<float> out(image.begin(), image.end());
    for (float& v : out) v += add_;
    // `out` is local to this call, so whatever `take` needs from it has to be read before `take`
    // returns.
    return take(ai_denoise::TileOutput{out, shape});
  }
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<std::vector<float>> tensors;
  std::vector<float> noises;

 private:
  float add_;
};

// Answers the k-th tile with the k-th of `per_tile` in every sample.
class Constant final : public TileRunner {
 public:
  explicit Constant(std::vector<float> per_tile) : per_tile_(std::move(per_tile)) {}
  Result<void> run(std::span<float> image, std::span<const std::int64_t> shape, float,
                   const ai_denoise::TakeTile& take) override {
    // Answers are matched to tiles purely by call order. A call beyond the end of the list makes
    // at() throw, so an unexpected extra tile cannot pass unnoticed.
    const std::vector<float> out(image.size(), per_tile_.at(calls_++));
    return take(ai_denoise::TileOutput{out, shape});
  }

 private:
  std::vector<float> per_tile_;
  // Never reset, so each denoise_tiles call needs a fresh runner.
  std::size_t calls_ = 0;
};

// Values rise in row order through the whole plane, so a sample taken from the wrong row or column
// differs from the expected one. The divisor is the sample count, so `to` itself is not reached:
// 500 x 3 from 1 to 3 ends at 1 + 2 x 1499 / 1500, about 2.9987.
std::vector<float> gradient(std::uint32_t w, std::uint32_t h, float from, float to) {
  std::vector<float> p(std::size_t{w} * h);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = from + (to - from) * static_cast<float>(i) / static_cast<float>(p.size());
  return p;
}

TEST(YondTiles, Refusals) {
  // 20 samples fill a 5 x 4 plane; the short one lacks a single sample.
  const std::vector<float> p(20, 0.5f), short_plane(19, 0.5f);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::span<const float>> planes;
    std::uint32_t w, h;
    float sigma, black, white;
    std::string text;
  };
  // One fault per case: plane count, plane size, then the domain. Equal black and white leave a
  // span of zero. A NaN sigma is reported with the same text as a bad span, although 0..1 itself
  // is fine.
  const Case cases[] = {
      {{p, p, p}, 5, 4, 0.1f, 0.0f, 1.0f, "the YOND network takes 4 planes, not 3"},
      {{p, p, p, p, p}, 5, 4, 0.1f, 0.0f, 1.0f, "the YOND network takes 4 planes, not 5"},
      {{p, p, p, short_plane}, 5, 4, 0.1f, 0.0f, 1.0f, "planes do not match 5x4"},
      {{p, p, p, p}, 0, 4, 0.1f, 0.0f, 1.0f, "planes do not match 0x4"},
      {{p, p, p, p}, 5, 4, 0.1f, 0.5f, 0.5f, "the stabilised domain 0.5..0.5 has no usable span"},
      {{p, p, p, p}, 5, 4, 0.1f, 0.0f, inf, "the stabilised domain 0..inf has no usable span"},
      {{p, p, p, p}, 5, 4, std::nanf(""), 0.0f, 1.0f, "the stabilised domain 0..1 has no usable span"},
  };
  for (const Case& c : cases) {
    Echo echo;
    auto out = denoise_tiles(c.planes, c.w, c.h, c.sigma, c.black, c.white, echo);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().to_string(), c.text);
    // The refusal has to come before the runner is called at all.
    EXPECT_TRUE(echo.shapes.empty());
  }
  // A negative sigma is passed through.
  Echo echo;
  const std::array<std::span<const float>, 4> four{p, p, p, p};
  ASSERT_TRUE(denoise_tiles(four, 5, 4, -0.2f, 0.0f, 2.0f, echo));
  // The runner sees sigma divided by the span: -0.2 / (2 - 0) = -0.1.
  EXPECT_FLOAT_EQ(echo.noises[0], -0.1f);
}

TEST(YondTiles, OneTilePaddedByMirroringToMultiplesOf32) {
  // 500 x 3 in the domain 1 ... 3: the tensor is 512 x 32; columns 500 ...
  // 511 mirror 499 ... 488; samples outside the domain are clamped.
  const std::uint32_t w = 500, h = 3;
  std::vector<float> a = gradient(w, h, 1.0f, 3.0f);
  a[0] = -4.0f;  // below black
  a[1] = 9.0f;   // above white
  const std::vector<float> b(a.size(), 2.0f);
  const std::array<std::span<const float>, 4> planes{a, b, b, b};
  Echo echo;
  auto out = denoise_tiles(planes, w, h, 0.5f, 1.0f, 3.0f, echo);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(echo.shapes.size(), 1u);
  EXPECT_EQ(echo.shapes[0], (std::vector<std::int64_t>{1, 4, 32, 512}));
  // The noise level is scaled like the samples but not shifted by black: 0.5 / (3 - 1) = 0.25.
  EXPECT_FLOAT_EQ(echo.noises[0], 0.25f);
  const std::vector<float>& t = echo.tensors[0];
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[1], 1.0f);
  // The mirror repeats the edge sample itself: column 500 + k takes column 499 - k, so 511 takes
  // 488.
  EXPECT_FLOAT_EQ(t[500], (a[499] - 1.0f) / 2.0f);
  EXPECT_FLOAT_EQ(t[511], (a[488] - 1.0f) / 2.0f);
  // Tensor rows are 512 long and plane rows only 500, so the same pixel has a different offset on
  // each side.
  EXPECT_FLOAT_EQ(t[3 * 512 + 7], (a[2 * w + 7] - 1.0f) / 2.0f);  // row 3 mirrors row 2
  // Planes lie one after another, each 32 padded rows of 512. Plane 1 is 2.0 throughout, which is
  // (2 - 1) / 2 in the tensor.
  EXPECT_FLOAT_EQ(t[32 * 512], 0.5f);                             // plane 1
  // An identity answers the clamped planes scaled back.
  ASSERT_EQ(out->size(), 4u);
  // The clamp is not undone on the way back: -4 returns as black and 9 as white. That is why the
  // loop over the remaining samples starts at index 2.
  EXPECT_FLOAT_EQ((*out)[0][0], 1.0f);
  EXPECT_FLOAT_EQ((*out)[0][1], 3.0f);
  for (std::size_t i = 2; i < a.size(); ++i) ASSERT_NEAR((*out)[0][i], a[i], 1e-5f) << i;
  for (float v : (*out)[3]) ASSERT_FLOAT_EQ(v, 2.0f);
}

TEST(YondTiles, OutputsOutsideZeroToOneAreClampedBeforeBlending) {
  // 600 columns do not fit one 512 tile, so these answers go through the blend. Unclamped, 0.75 +
  // 0.9 = 1.65 would scale back to 2.3 instead of 1.
  const std::vector<float> p(600 * 40, 0.5f);
  const std::array<std::span<const float>, 4> planes{p, p, p, p};
  Echo high(0.9f);
  auto out = denoise_tiles(planes, 600, 40, 0.1f, -1.0f, 1.0f, high);
  ASSERT_TRUE(out);
  // 0.5 is 0.75 of the span; plus 0.9 clamps to 1, which is white.
  for (const auto& plane : *out)
    for (float v : plane) ASSERT_NEAR(v, 1.0f, 1e-6f);
}

TEST(YondTiles, Width513IsTwoTilesOverlapping511Columns) {
  const std::vector<float> p = gradient(513, 2, 0.0f, 1.0f);
  const std::array<std::span<const float>, 4> planes{p, p, p, p};
  Echo echo;
  auto out = denoise_tiles(planes, 513, 2, 0.1f, 0.0f, 1.0f, echo);
  ASSERT_TRUE(out);
  // The tiles start at columns 0 and 1, so columns 1 to 511 are covered by both, and only the
  // first and last columns belong to a single tile.
  ASSERT_EQ(echo.shapes.size(), 2u);
  EXPECT_EQ(echo.shapes[0], (std::vector<std::int64_t>{1, 4, 32, 512}));
  // Identities blend back to the planes, however the weights fall.
  for (std::size_t i = 0; i < p.size(); ++i) ASSERT_NEAR((*out)[2][i], p[i], 1e-5f) << i;
}

TEST(YondTiles, TheWeightsStepBy32ndsFromTheFloorAtASharedEdge) {
  // Tiles of 512 at 0 and 1 along each axis of 513, every tile answering 0
  // but the last, which answers 1: a sample is the last tile's weight over
  // the sum of all, exactly in floats. A weight is the product of the
  // tile's weights along x and y; along an axis the second tile rises by
  // 1/32 a pixel from 0.0001 at its first pixel, the first falls by 1/32 a
  // pixel to 0.0001 at its last.
  struct Probe {
    std::uint32_t x, y;
    std::vector<float> weights;  // every tile's, in tile order; 0 where it does not reach
  };
  struct Case {
    std::uint32_t width, height;
    std::vector<float> answers;
    std::vector<Probe> probes;
  };
  constexpr float floor = 0.0001f;
  // At x = 20 the second tile is at its own pixel 19, giving 19/32 = 0.59375; at x = 490 the first
  // tile has (511 - 490)/32 = 0.65625. With four tiles the order is along x first, then y. At (5,
  // 9) the second tile along x weighs 4/32 and the second along y 8/32, so the weights are 1,
  // 0.125, 0.25 and their product 0.03125, and the sample is 0.03125 / 1.40625.
  const Case cases[] = {
      {513, 3, {0.0f, 1.0f},
       {{0, 1, {1.0f, 0.0f}},
        {1, 1, {1.0f, floor}},
        {2, 0, {1.0f, 0.03125f}},
        {20, 2, {1.0f, 0.59375f}},
        {33, 1, {1.0f, 1.0f}},
        {490, 1, {0.65625f, 1.0f}},
        {511, 1, {floor, 1.0f}},
        {512, 1, {0.0f, 1.0f}}}},
      {513, 513, {0.0f, 0.0f, 0.0f, 1.0f},
       {{1, 1, {1.0f, floor, floor, floor * floor}},
        {1, 511, {floor, floor * floor, 1.0f, floor}},
        {5, 9, {1.0f, 0.125f, 0.25f, 0.125f * 0.25f}},
        {0, 0, {1.0f, 0.0f, 0.0f, 0.0f}}}},
  };
  for (const Case& c : cases) {
    // The content is irrelevant, as the runner ignores its input; only the size decides the
    // tiling.
    const std::vector<float> p(std::size_t{c.width} * c.height, 0.5f);
    const std::array<std::span<const float>, 4> planes{p, p, p, p};
    Constant runner(c.answers);
    auto out = denoise_tiles(planes, c.width, c.height, 0.1f, 0.0f, 1.0f, runner);
    ASSERT_TRUE(out) << out.error().to_string();
    for (const Probe& q : c.probes) {
      float sum = 0.0f;
      for (float w : q.weights) sum += w;
      // The runner fills all four planes alike and the domain is 0 to 1, so each plane must show
      // the bare weight ratio.
      for (const std::vector<float>& plane : *out)
        EXPECT_FLOAT_EQ(plane[std::size_t{q.y} * c.width + q.x], q.weights.back() / sum)
            << c.width << "x" << c.height << " at " << q.x << "," << q.y;
    }
  }
}

TEST(YondTiles, TheSameValuesForAnyThreadCount) {
  // Tiles three across and two down, overlapping in both directions.
  constexpr std::uint32_t w = 1100, h = 700;
  std::array<std::vector<float>, 4> planes;
  for (std::uint32_t k = 0; k < 4; ++k) {
    const lx_image::RgbImage noise = lx_image::test::noise(w, h, k + 1);
    planes[k].resize(std::size_t{w} * h);
    // Uses the first channel of each pixel. Bytes 0 to 255 map to 0.1 to 1.375, so a byte above
    // 240 lies past the white of 1.3 and is clamped.
    for (std::size_t i = 0; i < planes[k].size(); ++i) planes[k][i] = 0.1f + noise.data[3 * i] / 200.0f;
  }
  const std::array<std::span<const float>, 4> views{planes[0], planes[1], planes[2], planes[3]};
  const auto run = [&](unsigned threads) {
    std::vector<std::vector<float>> out;
    // ASSERT_TRUE returns from the function it stands in, which must return void. It therefore
    // sits in this inner lambda, and the result leaves through `out`, which stays empty on
    // failure.
    lx_image::parallel::with_threads(threads, [&] {
      Echo echo(0.01f);
      auto done = denoise_tiles(views, w, h, 0.05f, 0.1f, 1.3f, echo);
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(echo.shapes.size(), 6u);
      out = std::move(*done);
    });
    return out;
  };
  const std::vector<std::vector<float>> one = run(1);
  // Guards the comparisons below: failed runs give empty vectors, which would compare equal.
  ASSERT_EQ(one.size(), 4u);
  // Exact equality on purpose. Float sums depend on the order of addition, so a blend whose order
  // varied with the threads could differ in the last bits.
  EXPECT_EQ(run(3), one);
  EXPECT_EQ(run(16), one);
}

TEST(YondTiles, OutputShapesAndSizes) {
  struct Odd final : TileRunner {
    std::vector<std::int64_t> dims;
    Result<void> run(std::span<float>, std::span<const std::int64_t>, float, const ai_denoise::TakeTile& take) override {
      // 6400 values are more than any shape in the cases describes, so the refusals come from the
      // shape and not from a short buffer.
      const std::vector<float> out(4 * 40 * 40, 0.5f);
      return take(ai_denoise::TileOutput{out, dims});
    }
  };
  struct Case {
    std::vector<std::int64_t> dims;
    std::string text;
  };
  // In the last case the height of 9 falls one short of the tile's 10 rows. The message gives
  // width before height, while the shape holds height before width.
  const Case cases[] = {
      {{1, 3, 32, 32}, "YOND output has shape [1, 3, 32, 32]; expected (1, 4, h, w)"},
      {{4, 32, 32}, "YOND output has shape [4, 32, 32]; expected (1, 4, h, w)"},
      {{1, 4, 9, 32}, "YOND output is 32x9, smaller than the 20x10 tile it was given"},
  };
  const std::vector<float> p(200, 0.5f);
  const std::array<std::span<const float>, 4> planes{p, p, p, p};
  for (const Case& c : cases) {
    Odd odd;
    odd.dims = c.dims;
    auto out = denoise_tiles(planes, 20, 10, 0.1f, 0.0f, 1.0f, odd);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.text);
  }
}

// ---- the tiny graphs --------------------------------------------------------

TEST(YondGraph, TheIdentityGivesThePlanesBackAndTheNoiseLevelReachesTheGraph) {
  auto net = onnx::SnrNet::open(tiny_model("yond_identity.onnx"));
  ASSERT_TRUE(net) << net.error().to_string();
  // The two gradients run in opposite directions and alternate over the planes, so answers put
  // into the wrong neighbouring plane would show.
  const std::vector<float> a = gradient(70, 30, 0.1f, 0.9f), b = gradient(70, 30, 0.9f, 0.2f);
  const std::array<std::span<const float>, 4> planes{a, b, a, b};
  auto out = (*net)->denoise(planes, 70, 30, 0.05f, 0.0f, 1.0f);
  ASSERT_TRUE(out) << out.error().to_string();
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR((*out)[0][i], a[i], 1e-6f);
    ASSERT_NEAR((*out)[3][i], b[i], 1e-6f);
  }

  auto sigma = onnx::SnrNet::open(tiny_model("yond_sigma.onnx"));
  ASSERT_TRUE(sigma) << sigma.error().to_string();
  auto level = (*sigma)->denoise(planes, 70, 30, 0.3f, -1.0f, 1.0f);
  ASSERT_TRUE(level);
  // The graph answers sigma / span = 0.15 of the span, i.e. -0.7.
  for (float v : (*level)[1]) ASSERT_NEAR(v, -0.7f, 1e-6f);
}

TEST(YondGraph, RefusalsAtOpenAndTheirWarnings) {
  struct Case {
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {"yond_no_sigma.onnx",
       "YOND graph must take an image (1, 4, h, w) and a noise level; tools/export_yond.py produces one that does"},
      {"denoise_rgb.onnx", "YOND graph input input is [1, 3, -1, -1]; expected (1, 4, h, w) or a single noise level"},
  };
  for (const Case& c : cases) {
    auto net = onnx::SnrNet::open(tiny_model(c.file));
    ASSERT_FALSE(net) << c.file;
    EXPECT_EQ(net.error().to_string(), c.text);
  }

  // Where open returns the error, load logs it and returns null. The same roots are used for three
  // states of the folder in turn: empty, holding an unusable graph, holding a good one.
  testing::TempFolder folder;
  // Has to exist before the first load, or its message would be missed.
  lx_core::log::ScopedCapture capture;
  const models::ModelRoots roots(std::nullopt, folder.path());
  EXPECT_EQ(onnx::SnrNet::load(roots), nullptr);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::yond_net",
                                "YOND network not present in " + roots.describe() +
                                    "; the YOND method uses its classical stage"));
  std::filesystem::copy_file(tiny_model("yond_no_sigma.onnx"), folder.path() / "yond_snrnet.onnx");
  EXPECT_EQ(onnx::SnrNet::load(roots), nullptr);
  // The expected text breaks off in the middle of the message, so this relies on contains
  // accepting a part of it.
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::yond_net", "YOND network unusable (YOND graph must"));
  // copy_file without options fails when the target exists, so the unusable graph must go first.
  std::filesystem::remove(folder.path() / "yond_snrnet.onnx");
  std::filesystem::copy_file(tiny_model("yond_identity.onnx"), folder.path() / "yond_snrnet.onnx");
  // Also shows that the earlier failures are not remembered: load looks at the folder again.
  EXPECT_NE(onnx::SnrNet::load(roots), nullptr);
}

}  // namespace
}  // namespace lx_ml::yond_net
