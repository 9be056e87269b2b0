// The learned denoiser: tile layout, padding, blending weights and the
// written frame through a recording tile runner, and the tiny graphs of
// tests/models run for real.
#include <gtest/gtest.h>

#include <cmath>

#include "lx_core/log.hpp"
#include "lx_image/dither.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/testing/temp_folder.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"
#include "tiles.hpp"

namespace lx_ml::ai_denoise {
namespace {

using testing::tiny_model;

TEST(TileStarts, LastTileFlushWithTheEdge) {
  struct Case {
    std::uint32_t length, tile, overlap;
    std::vector<std::uint32_t> starts;
  };
  const Case cases[] = {
      {1000, 512, 32, {0, 480, 488}},
      {992, 512, 32, {0, 480}},
      {513, 512, 32, {0, 1}},
      {512, 512, 32, {0}},
      {100, 512, 32, {0}},
      {0, 512, 32, {0}},
      {600, 256, 16, {0, 240, 344}},
      {10, 4, 4, {0, 1, 2, 3, 4, 5, 6}},  // an overlap of the tile steps by 1
      {10, 4, 9, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(tile_starts(c.length, c.tile, c.overlap), c.starts) << c.length;
}

// Answers every tile with the RGB planes of its tensor (an identity),
// optionally `grow` rows and columns larger, and remembers what it saw.
class Echo final : public TileRunner {
 public:
  explicit Echo(std::int64_t grow = 0) : grow_(grow) {}
  Result<void> run(std::span<float> tensor, std::span<const std::int64_t> shape, const TakeTile& take) override {
    shapes.emplace_back(shape.begin(), shape.end());
    tensors.emplace_back(tensor.begin(), tensor.end());
    const std::int64_t h = shape[2], w = shape[3];
    const std::int64_t oh = h + grow_, ow = w + grow_;
    std::vector<float> out(static_cast<std::size_t>(3 * oh * ow), 0.0f);
    for (std::int64_t c = 0; c < 3; ++c)
      for (std::int64_t y = 0; y < std::min(h, oh); ++y)
        for (std::int64_t x = 0; x < std::min(w, ow); ++x)
          out[static_cast<std::size_t>((c * oh + y) * ow + x)] = tensor[static_cast<std::size_t>((c * h + y) * w + x)];
    const std::array<std::int64_t, 4> dims{1, 3, oh, ow};
    return take(TileOutput{out, dims});
  }
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<std::vector<float>> tensors;

 private:
  std::int64_t grow_;
};

// Answers every tile with `value` in every output sample; or the k-th tile
// with the k-th of `per_tile` (the last one for any later tile).
class Constant final : public TileRunner {
 public:
  explicit Constant(float value) : per_tile_{value} {}
  explicit Constant(std::vector<float> per_tile) : per_tile_(std::move(per_tile)) {}
  Result<void> run(std::span<float>, std::span<const std::int64_t> shape, const TakeTile& take) override {
    const float value = per_tile_[std::min(calls_++, per_tile_.size() - 1)];
    std::vector<float> out(static_cast<std::size_t>(3 * shape[2] * shape[3]), value);
    const std::array<std::int64_t, 4> dims{1, 3, shape[2], shape[3]};
    return take(TileOutput{out, dims});
  }

 private:
  std::vector<float> per_tile_;
  std::size_t calls_ = 0;
};

TEST(AiDenoiseTiles, StrengthZeroAndEmptyFramesRunNothing) {
  for (float strength : {0.0f, -5.0f, std::nanf("")}) {
    lx_image::RgbImage frame = lx_image::test::noise(40, 30);
    const lx_image::RgbImage before = frame;
    Echo echo;
    ASSERT_TRUE(denoise_tiles(frame, strength, Layout{}, echo));
    EXPECT_TRUE(echo.shapes.empty());
    EXPECT_EQ(frame.data, before.data);
  }
  lx_image::RgbImage empty;
  Echo echo;
  EXPECT_TRUE(denoise_tiles(empty, 50.0f, Layout{}, echo));
  EXPECT_TRUE(echo.shapes.empty());
}

TEST(AiDenoiseTiles, ASmallFrameIsOneTileMirroredToTheTensorSize) {
  // 70 x 40 under a free-size graph: tensor 128 x 64, rows 40 ... 63
  // mirrored about row 39 (row 40 repeats 39), columns 70 ... 127 about 69.
  lx_image::RgbImage frame = lx_image::test::ramp(70, 40);
  Echo echo;
  ASSERT_TRUE(denoise_tiles(frame, 100.0f, Layout{}, echo));
  ASSERT_EQ(echo.shapes.size(), 1u);
  EXPECT_EQ(echo.shapes[0], (std::vector<std::int64_t>{1, 3, 64, 128}));
  const std::vector<float>& t = echo.tensors[0];
  const lx_image::RgbImage source = lx_image::test::ramp(70, 40);
  const auto red = [&](std::uint32_t x, std::uint32_t y) { return static_cast<float>(source.at(x, y)[0]) / 255.0f; };
  EXPECT_EQ(t[0], red(0, 0));
  EXPECT_EQ(t[40 * 128 + 5], red(5, 39));
  EXPECT_EQ(t[41 * 128 + 5], red(5, 38));
  EXPECT_EQ(t[63 * 128 + 5], red(5, 16));
  EXPECT_EQ(t[3 * 128 + 70], red(69, 3));
  EXPECT_EQ(t[3 * 128 + 127], red(12, 3));
  // Identity in, identity out: one tile has weight 1 everywhere, and the
  // dither never moves a whole byte.
  for (std::size_t i = 0; i < frame.data.size(); ++i)
    ASSERT_LE(std::abs(int(frame.data[i]) - int(source.data[i])), 1) << i;
}

TEST(AiDenoiseTiles, FixedGraphsGetTheirDeclaredTensorAndBlendAcrossTiles) {
  // A fixed 64 x 64 graph over 150 x 100: columns 0, 32, 64, 86; rows 0,
  // 32, 36. Every tile answers 0.5: a blend of any weights is 0.5, so the
  // frame is 128 (or 127, 129 by the dither) everywhere.
  lx_image::RgbImage frame = lx_image::test::noise(150, 100);
  Layout fixed{3, true, 64, 64};
  Constant half(0.5f);
  ASSERT_TRUE(denoise_tiles(frame, 30.0f, fixed, half));
  for (std::uint8_t v : frame.data) ASSERT_NEAR(v, 128, 1);

  lx_image::RgbImage shaped = lx_image::test::noise(150, 100);
  Echo echo;
  ASSERT_TRUE(denoise_tiles(shaped, 30.0f, fixed, echo));
  EXPECT_EQ(echo.shapes.size(), 12u);
  for (const auto& s : echo.shapes) EXPECT_EQ(s, (std::vector<std::int64_t>{1, 3, 64, 64}));
  // Overlapping identities blend back to the frame.
  const lx_image::RgbImage source = lx_image::test::noise(150, 100);
  for (std::size_t i = 0; i < shaped.data.size(); ++i)
    ASSERT_LE(std::abs(int(shaped.data[i]) - int(source.data[i])), 1) << i;
}

TEST(AiDenoiseTiles, TheWeightsStepBy32ndsFromTheFloorAtASharedEdge) {
  // Two tiles 512 long starting at 0 and 1 (an axis of 513), the first
  // answering 0 and the second 1, so a pixel is w1 / (w0 + w1): the second
  // tile rises by 1/32 a pixel from 0.0001 at its first pixel, the first
  // falls by 1/32 a pixel to 0.0001 at its last. Along the other axis there
  // is one tile, weight 1. An answer of 100 against 0 makes the floor show
  // in the bytes (100 x 0.0001 is 1 % of full scale). The last case has
  // four tiles, 0 but the last, and a weight is the product of its two
  // axes' weights.
  struct Probe {
    std::uint32_t x, y;
    std::vector<float> weights;  // every tile's, in tile order; 0 where it does not reach
  };
  struct Case {
    std::uint32_t width, height;
    std::vector<float> answers;
    std::vector<Probe> probes;
  };
  const auto along = [](bool rows) {
    const std::pair<std::uint32_t, std::vector<float>> at[] = {
        {0, {1.0f, 0.0f}},      {1, {1.0f, 0.0001f}},    {2, {1.0f, 0.03125f}},   {17, {1.0f, 0.5f}},
        {33, {1.0f, 1.0f}},     {480, {0.96875f, 1.0f}}, {500, {0.34375f, 1.0f}}, {511, {0.0001f, 1.0f}},
        {512, {0.0f, 1.0f}},
    };
    std::vector<Probe> probes;
    for (const auto& [i, w] : at) probes.push_back(rows ? Probe{20, i, w} : Probe{i, 20, w});
    return probes;
  };
  const Case cases[] = {
      {513, 40, {0.0f, 1.0f}, along(false)},
      {40, 513, {0.0f, 1.0f}, along(true)},
      {513, 40, {0.0f, 100.0f}, {{1, 20, {1.0f, 0.0001f}}}},
      {40, 513, {100.0f, 0.0f}, {{20, 511, {0.0001f, 1.0f}}}},
      {513, 513, {0.0f, 0.0f, 0.0f, 1.0f},
       {{17, 17, {1.0f, 0.5f, 0.5f, 0.25f}}, {2, 33, {1.0f, 0.03125f, 1.0f, 0.03125f}}}},
  };
  for (const Case& c : cases) {
    lx_image::RgbImage frame = lx_image::test::noise(c.width, c.height);
    Constant runner(c.answers);
    ASSERT_TRUE(denoise_tiles(frame, 100.0f, Layout{}, runner));
    for (const Probe& p : c.probes) {
      float sum = 0.0f, weighed = 0.0f;
      for (std::size_t k = 0; k < p.weights.size(); ++k) {
        sum += p.weights[k];
        weighed += c.answers[k] * p.weights[k];
      }
      for (std::uint32_t ch = 0; ch < 3; ++ch)
        EXPECT_EQ(frame.at(p.x, p.y)[ch],
                  lx_image::num::to_u8(lx_image::num::clamp(weighed / sum, 0.0f, 1.0f) * 255.0f +
                                       lx_image::dither::at(p.x, p.y, ch)))
            << c.width << "x" << c.height << " at " << p.x << "," << p.y;
    }
  }
}

TEST(AiDenoiseTiles, TheNoisePlaneFollowsTheStrength) {
  struct Case {
    float strength, noise;
  };
  for (const Case c : {Case{100.0f, 50.0f / 255.0f}, Case{50.0f, 25.0f / 255.0f}, Case{250.0f, 50.0f / 255.0f}}) {
    lx_image::RgbImage frame = lx_image::test::noise(20, 10);
    Echo echo;
    ASSERT_TRUE(denoise_tiles(frame, c.strength, Layout{4, false, 0, 0}, echo));
    ASSERT_EQ(echo.shapes[0], (std::vector<std::int64_t>{1, 4, 64, 64}));
    const std::size_t plane = 64 * 64;
    // The padding carries the level too.
    for (std::size_t i : {std::size_t{0}, plane - 1}) EXPECT_FLOAT_EQ(echo.tensors[0][3 * plane + i], c.noise);
  }
}

TEST(AiDenoiseTiles, OutputShapesAndSizes) {
  struct Odd final : TileRunner {
    std::vector<std::int64_t> dims;
    std::size_t values;
    Result<void> run(std::span<float>, std::span<const std::int64_t>, const TakeTile& take) override {
      const std::vector<float> out(values, 0.25f);
      return take(TileOutput{out, dims});
    }
  };
  struct Case {
    std::vector<std::int64_t> dims;
    std::size_t values;
    std::string text;
  };
  const Case cases[] = {
      {{1, 4, 64, 64}, 4 * 64 * 64, "denoise output has shape [1, 4, 64, 64]; expected (1, 3, h, w)"},
      {{3, 64, 64}, 3 * 64 * 64, "denoise output has shape [3, 64, 64]; expected (1, 3, h, w)"},
      {{1, 3, 64, 64}, 100, "denoise output has shape [1, 3, 64, 64]; expected (1, 3, h, w)"},  // short
      {{1, 3, 39, 64}, 3 * 39 * 64, "denoise output is 64x39, smaller than the 50x40 tile it was given"},
      {{1, 3, 40, 49}, 3 * 40 * 49, "denoise output is 49x40, smaller than the 50x40 tile it was given"},
  };
  for (const Case& c : cases) {
    lx_image::RgbImage frame = lx_image::test::noise(50, 40);
    const lx_image::RgbImage before = frame;
    Odd odd;
    odd.dims = c.dims;
    odd.values = c.values;
    auto done = denoise_tiles(frame, 100.0f, Layout{}, odd);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), c.text);
    EXPECT_EQ(frame.data, before.data);  // untouched on error
  }
  // Larger than the tile: only the top-left is read.
  lx_image::RgbImage frame = lx_image::test::noise(50, 40);
  const lx_image::RgbImage before = frame;
  Echo larger(7);
  ASSERT_TRUE(denoise_tiles(frame, 100.0f, Layout{}, larger));
  for (std::size_t i = 0; i < frame.data.size(); ++i) ASSERT_LE(std::abs(int(frame.data[i]) - int(before.data[i])), 1);
}

TEST(AiDenoiseTiles, AnErrorInALaterTileLeavesTheFrameAsItWas) {
  struct Second final : TileRunner {
    int calls = 0;
    Result<void> run(std::span<float>, std::span<const std::int64_t> shape, const TakeTile& take) override {
      if (++calls == 2) return std::unexpected(Error::message("boom"));
      std::vector<float> out(static_cast<std::size_t>(3 * shape[2] * shape[3]), 0.0f);
      const std::array<std::int64_t, 4> dims{1, 3, shape[2], shape[3]};
      return take(TileOutput{out, dims});
    }
  };
  lx_image::RgbImage frame = lx_image::test::noise(600, 40);
  const lx_image::RgbImage before = frame;
  Second second;
  auto done = denoise_tiles(frame, 100.0f, Layout{}, second);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "boom");
  EXPECT_EQ(frame.data, before.data);
}

TEST(AiDenoiseTiles, TheSameBytesForAnyThreadCount) {
  const lx_image::RgbImage source = lx_image::test::noise(1100, 700);
  const auto run = [&](unsigned threads) {
    lx_image::RgbImage frame = source;
    lx_image::parallel::with_threads(threads, [&] {
      Echo echo;
      EXPECT_TRUE(denoise_tiles(frame, 80.0f, Layout{}, echo));
    });
    return frame;
  };
  const lx_image::RgbImage one = run(1);
  EXPECT_EQ(run(3).data, one.data);
  EXPECT_EQ(run(16).data, one.data);
}

// Answers every tile with values that differ from tile to tile where tiles
// overlap, some below 0 and above 1 (its tensor stretched plus a wave that
// moves with the call), `grow` rows and columns larger than asked, and
// keeps every answer.
class Varied final : public TileRunner {
 public:
  explicit Varied(std::int64_t grow) : grow_(grow) {}
  Result<void> run(std::span<float> tensor, std::span<const std::int64_t> shape, const TakeTile& take) override {
    const std::int64_t h = shape[2], w = shape[3], oh = h + grow_, ow = w + grow_;
    std::vector<float> out(static_cast<std::size_t>(3 * oh * ow));
    const auto call = static_cast<float>(answers.size());
    for (std::int64_t c = 0; c < 3; ++c)
      for (std::int64_t y = 0; y < oh; ++y)
        for (std::int64_t x = 0; x < ow; ++x) {
          const float v = tensor[static_cast<std::size_t>((c * h + std::min(y, h - 1)) * w + std::min(x, w - 1))];
          out[static_cast<std::size_t>((c * oh + y) * ow + x)] =
              v * 1.1f - 0.05f + 0.03f * std::sin(call * 1.7f + static_cast<float>(3 * x + 5 * y + c) * 0.1f);
        }
    answers.push_back(std::move(out));
    dims.push_back({1, 3, oh, ow});
    return take(TileOutput{answers.back(), dims.back()});
  }
  std::vector<std::vector<float>> answers;
  std::vector<std::array<std::int64_t, 4>> dims;

 private:
  std::int64_t grow_;
};

// The blend written plainly from a runner's answers to tiles of tx x ty:
// every tile's weighted values added in tile order to sums over the whole
// frame, starting from zero, then divided by the summed weights and
// dithered to bytes.
lx_image::RgbImage plain_blend(std::uint32_t W, std::uint32_t H, std::uint32_t tx, std::uint32_t ty,
                               const Varied& runner) {
  constexpr std::uint32_t kOverlap = 32;
  std::vector<float> sums(4 * std::size_t{W} * H, 0.0f);
  const std::vector<std::uint32_t> cols = tile_starts(W, tx, kOverlap), rows = tile_starts(H, ty, kOverlap);
  std::size_t k = 0;
  for (std::size_t ri = 0; ri < rows.size(); ++ri)
    for (std::size_t ci = 0; ci < cols.size(); ++ci, ++k) {
      const std::vector<float> wy = tiles::ramp(ty, ri == 0, ri + 1 == rows.size());
      const std::vector<float> wx = tiles::ramp(tx, ci == 0, ci + 1 == cols.size());
      const auto oh = static_cast<std::size_t>(runner.dims[k][2]), ow = static_cast<std::size_t>(runner.dims[k][3]);
      for (std::uint32_t i = 0; i < ty; ++i)
        for (std::uint32_t j = 0; j < tx; ++j) {
          const float w = wx[j] * wy[i];
          float* acc = sums.data() + 4 * (std::size_t{rows[ri] + i} * W + cols[ci] + j);
          for (std::size_t c = 0; c < 3; ++c) acc[c] += runner.answers[k][(c * oh + i) * ow + j] * w;
          acc[3] += w;
        }
    }
  lx_image::RgbImage out(W, H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const float* acc = sums.data() + 4 * (std::size_t{y} * W + x);
      const float ws = std::max(acc[3], tiles::kSumFloor);
      for (std::uint32_t c = 0; c < 3; ++c)
        out.at(x, y)[c] = lx_image::num::to_u8(lx_image::num::clamp(acc[c] / ws, 0.0f, 1.0f) * 255.0f +
                                               lx_image::dither::at(x, y, c));
    }
  return out;
}

TEST(AiDenoiseTiles, TheBlendIsThePlainSumOfEveryTileInOrder) {
  // Sizes around the tile edges: smaller than a tile, exactly one, one
  // pixel past it, a last tile overlapping two others, a fixed non-square
  // tile, one taller than the frame, and tiles smaller than the overlap
  // (stepping by one, so 16 deep).
  struct Case {
    std::uint32_t width, height;
    Layout layout;
    std::int64_t grow;
  };
  const Case cases[] = {
      {70, 40, Layout{}, 0},
      {512, 512, Layout{}, 0},
      {513, 300, Layout{}, 0},
      {1000, 530, Layout{}, 3},
      {150, 100, Layout{3, true, 48, 64}, 0},
      {100, 20, Layout{3, true, 64, 64}, 1},
      {40, 30, Layout{4, true, 16, 16}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " tile " << c.layout.tile_width << "x"
                                      << c.layout.tile_height);
    const lx_image::RgbImage source = lx_image::test::noise(c.width, c.height);
    lx_image::RgbImage frame = source;
    Varied runner(c.grow);
    lx_image::parallel::with_threads(16, [&] { ASSERT_TRUE(denoise_tiles(frame, 60.0f, c.layout, runner)); });
    const std::uint32_t tx = std::min(c.width, c.layout.fixed ? c.layout.tile_width : 512u);
    const std::uint32_t ty = std::min(c.height, c.layout.fixed ? c.layout.tile_height : 512u);
    ASSERT_EQ(runner.answers.size(), tile_starts(c.width, tx, 32).size() * tile_starts(c.height, ty, 32).size());
    EXPECT_EQ(frame.data, plain_blend(c.width, c.height, tx, ty, runner).data);
  }
}

// ---- the tiny graphs --------------------------------------------------------

TEST(AiDenoiseGraph, IdentitiesGiveTheFrameBackWithinOneIdenticallyTwice) {
  for (const char* file : {"denoise_rgb.onnx", "denoise_fixed_64.onnx", "denoise_sigma.onnx"}) {
    SCOPED_TRACE(file);
    auto model = onnx::AiDenoiser::open(tiny_model(file));
    ASSERT_TRUE(model) << model.error().to_string();
    const lx_image::RgbImage source = lx_image::test::noise(150, 90);
    lx_image::RgbImage a = source, b = source;
    ASSERT_TRUE((*model)->denoise(a, 100.0f));
    ASSERT_TRUE((*model)->denoise(b, 100.0f));
    EXPECT_EQ(a.data, b.data);
    const bool sigma = std::string_view(file) == "denoise_sigma.onnx";
    for (std::size_t i = 0; i < a.data.size(); ++i) {
      // The 4-plane graph answers red, green and its noise plane: blue is
      // 50/255 of full scale, 50 as a byte.
      const int expected = sigma && i % 3 == 2 ? 50 : source.data[i];
      ASSERT_LE(std::abs(int(a.data[i]) - expected), 1) << i;
    }
    if (sigma) {
      EXPECT_EQ((*model)->layout().channels, 4);
    }
  }
}

TEST(AiDenoiseGraph, RefusalsAtOpenAndTheirWarnings) {
  struct Case {
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {"denoise_five_planes.onnx",
       "denoise graph takes 5 input channels; this decode knows 3 (blind) and 4 (noise-conditioned)"},
      {"segmenter_two_outputs.onnx", "denoise graph has 2 outputs (a, b); this decode expects one image"},
      {"double.onnx", "denoise graph input is [-1]; expected a 4-D NCHW tensor"},
      {"denoise_cropping.onnx", "denoise output is 127x127, smaller than the 128x128 tile it was given"},
  };
  for (const Case& c : cases) {
    auto model = onnx::AiDenoiser::open(tiny_model(c.file));
    ASSERT_FALSE(model) << c.file;
    EXPECT_EQ(model.error().to_string(), c.text);
  }
  // A graph that pads its answer is fine.
  EXPECT_TRUE(onnx::AiDenoiser::open(tiny_model("denoise_padding.onnx")));

  testing::TempFolder folder;
  lx_core::log::ScopedCapture capture;
  const models::ModelRoots roots(std::nullopt, folder.path());
  EXPECT_EQ(onnx::AiDenoiser::load(roots), nullptr);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::ai_denoise",
                                "AI denoise model not present in " + roots.describe() +
                                    "; the Denoise slider uses the wavelet pass"));
  std::filesystem::copy_file(tiny_model("denoise_five_planes.onnx"), folder.path() / "ai_denoise.onnx");
  EXPECT_EQ(onnx::AiDenoiser::load(roots), nullptr);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::ai_denoise",
                                "AI denoise model unusable (denoise graph takes 5 input channels"));
}

}  // namespace
}  // namespace lx_ml::ai_denoise
