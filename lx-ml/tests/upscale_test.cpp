// Tiled upscaling: the resampling taps, the tile driver over made-up tile
// models (placement, blending, limits, cancellation), and the tiny graphs
// of tests/models run for real.
#include <gtest/gtest.h>

#include <cmath>

#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/upscale.hpp"
#include "test_frames.hpp"
#include "tiles.hpp"

namespace lx_ml::upscale {
namespace {

using testing::tiny_model;

// Every input pixel repeated scale x scale times; `extra` more values than
// the tile needs (negative: fewer). Counts its runs.
class Nearest final : public TileModel {
 public:
  Nearest(std::uint32_t tile, std::uint32_t scale, std::ptrdiff_t extra = 0)
      : tile_(tile), scale_(scale), extra_(extra) {}
  std::uint32_t tile() const override { return tile_; }
  std::uint32_t scale() const override { return scale_; }
  Result<void> run(std::span<const float> in, const Consume& consume) override {
    ++runs;
    const std::size_t p = std::size_t{tile_} * scale_;
    std::vector<float> out(3 * p * p);
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < p; ++y)
        for (std::size_t x = 0; x < p; ++x)
          out[(c * p + y) * p + x] = in[(c * tile_ + y / scale_) * tile_ + x / scale_];
    out.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(out.size()) + extra_), 0.25f);
    return consume(out);
  }
  int runs = 0;

 private:
  std::uint32_t tile_, scale_;
  std::ptrdiff_t extra_;
};

// Answers the k-th tile with the k-th of `per_tile` in every value.
class Constant final : public TileModel {
 public:
  Constant(std::uint32_t tile, std::uint32_t scale, std::vector<float> per_tile)
      : tile_(tile), scale_(scale), per_tile_(std::move(per_tile)) {}
  std::uint32_t tile() const override { return tile_; }
  std::uint32_t scale() const override { return scale_; }
  Result<void> run(std::span<const float>, const Consume& consume) override {
    const std::size_t p = std::size_t{tile_} * scale_;
    const std::vector<float> out(3 * p * p, per_tile_.at(runs_++));
    return consume(out);
  }

 private:
  std::uint32_t tile_, scale_;
  std::vector<float> per_tile_;
  std::size_t runs_ = 0;
};

lx_image::RgbImage doubled(const lx_image::RgbImage& frame, std::uint32_t s) {
  lx_image::RgbImage out(frame.width * s, frame.height * s);
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) std::copy_n(frame.at(x / s, y / s), 3, out.at(x, y));
  return out;
}

const Progress kGoOn = [](float) { return true; };

TEST(UpscaleTaps, CatmullRomSumsToOneAndStretchesWhenReducing) {
  // Equal lengths: each output takes its own input.
  const Taps same(8, 8);
  for (std::uint32_t e = 0; e < 8; ++e) {
    float at_e = 0.0f, sum = 0.0f;
    for (std::uint32_t k = 0; k < same.count(e); ++k) {
      sum += same.weights(e)[k];
      if (same.first(e) + k == e) at_e = same.weights(e)[k];
    }
    EXPECT_FLOAT_EQ(at_e, 1.0f) << e;
    EXPECT_FLOAT_EQ(sum, 1.0f) << e;
  }
  // Halving: support of 4 input pixels on each side of the centre; taps
  // beyond the start land on pixel 0.
  const Taps half(40, 20);
  ASSERT_EQ(half.size(), 20u);
  EXPECT_EQ(half.first(10), 17u);  // centre 20.5: 16.5 ... 24.5
  EXPECT_EQ(half.last(10), 24u);
  EXPECT_EQ(half.first(0), 0u);
  EXPECT_EQ(half.last(0), 4u);
  EXPECT_EQ(half.last(19), 39u);
  for (std::uint32_t e = 0; e < 20; ++e) {
    float sum = 0.0f;
    for (float w : half.weights(e)) sum += w;
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << e;
  }
  // Symmetric about the centre between pixels 20 and 21.
  const auto w = half.weights(10);
  EXPECT_NEAR(w[3], w[4], 1e-6f);
  EXPECT_NEAR(w[0], w[7], 1e-6f);
  EXPECT_LT(w[0], 0.0f);  // the cubic's negative lobe
}

TEST(UpscaleTiled, FactorLimits) {
  Nearest model(16, 4);
  const lx_image::RgbImage frame = lx_image::test::noise(10, 6);
  struct Case {
    float factor;
    const char* text;  // null: accepted
  };
  const Case cases[] = {
      {0.9f, "a 4x model cannot enlarge 0.9x"},
      {4.01f, "a 4x model cannot enlarge 4.01x"},
      {std::nanf(""), "a 4x model cannot enlarge nanx"},
      {4.00005f, nullptr},
      {1.0f, nullptr},
  };
  for (const Case& c : cases) {
    auto out = tiled(frame, model, kGoOn, c.factor);
    if (c.text) {
      ASSERT_FALSE(out) << c.factor;
      EXPECT_EQ(out.error().to_string(), c.text);
    } else {
      ASSERT_TRUE(out) << c.factor << ": " << out.error().to_string();
      EXPECT_EQ(out->width, static_cast<std::uint32_t>(std::lround(10 * c.factor)));
    }
  }
  // An empty frame is an empty answer without a run.
  Nearest idle(16, 4);
  auto empty = tiled(lx_image::RgbImage(), idle, kGoOn, 2.0f);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(idle.runs, 0);
}

TEST(UpscaleTiled, OneTileRepeatsTheEdgeAndKeepsOnlyThePicture) {
  // 100 x 80 under a 256 tile: one run, the model's own answer exactly.
  const lx_image::RgbImage frame = lx_image::test::noise(100, 80);
  Nearest model(256, 2);
  auto out = tiled(frame, model, kGoOn, 2.0f);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(model.runs, 1);
  EXPECT_EQ(out->data, doubled(frame, 2).data);
}

TEST(UpscaleTiled, OverlappingTilesBlendSeamlessly) {
  // 600 x 300 under a 64 tile: columns and rows of many overlapping tiles,
  // every one agreeing where they overlap, so the blend is the doubling.
  const lx_image::RgbImage frame = lx_image::test::noise(600, 300);
  Nearest model(64, 2);
  auto out = tiled(frame, model, kGoOn, 2.0f);
  ASSERT_TRUE(out);
  EXPECT_EQ(model.runs, 13 * 6);
  EXPECT_EQ(out->data, doubled(frame, 2).data);
  // With an answer longer than it needs as well.
  Nearest longer(64, 2, 100);
  auto same = tiled(frame, longer, kGoOn, 2.0f);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data, out->data);
}

TEST(UpscaleTiled, TheRampsAre16InputPixelsAtTheModelsScale) {
  // A frame one pixel wider (or taller) than the 64 tile: tiles at 0 and 1,
  // answering a0 and a1, so an output pixel is (a0 w0 + a1 w1) / (w0 + w1).
  // With r = 16 x scale and P = 64 x scale, the second tile's weight at its
  // output position l is l / r from 0.0001 at l = 0, the first tile's
  // (P - 1 - l) / r down to 0.0001 at l = P - 1. The other axis is one
  // tile, weight 1. An answer of 100 against 0 makes the floor show in the
  // bytes (100 x 0.0001 is 1 % of full scale).
  struct Probe {
    std::uint32_t at;  // output pixel along the axis of two tiles
    float w0, w1;      // 0 where the tile does not reach
  };
  struct Case {
    std::uint32_t scale;
    bool down;  // the two tiles are one above the other
    float a0, a1;
    std::vector<Probe> probes;
  };
  constexpr float floor = 0.0001f;
  const std::vector<Probe> by2 = {
      // r = 32, the second tile from output pixel 2.
      {0, 1.0f, 0.0f},  {2, 1.0f, floor},           {3, 1.0f, 1.0f / 32.0f}, {18, 1.0f, 16.0f / 32.0f},
      {34, 1.0f, 1.0f}, {112, 15.0f / 32.0f, 1.0f}, {127, floor, 1.0f},      {129, 0.0f, 1.0f},
  };
  const std::vector<Probe> by3 = {
      // r = 48, the second tile from output pixel 3.
      {2, 1.0f, 0.0f},  {3, 1.0f, floor},           {4, 1.0f, 1.0f / 48.0f}, {27, 1.0f, 24.0f / 48.0f},
      {51, 1.0f, 1.0f}, {171, 20.0f / 48.0f, 1.0f}, {191, floor, 1.0f},      {194, 0.0f, 1.0f},
  };
  const Case cases[] = {
      {2, false, 0.0f, 1.0f, by2},
      {2, true, 0.0f, 1.0f, by2},
      {3, false, 0.0f, 1.0f, by3},
      {2, false, 0.0f, 100.0f, {{2, 1.0f, floor}}},
      {2, true, 100.0f, 0.0f, {{127, floor, 1.0f}}},
      {3, false, 100.0f, 0.0f, {{191, floor, 1.0f}}},
  };
  for (const Case& c : cases) {
    const lx_image::RgbImage frame = lx_image::test::noise(c.down ? 10 : 65, c.down ? 65 : 10);
    Constant model(64, c.scale, {c.a0, c.a1});
    auto out = tiled(frame, model, kGoOn, static_cast<float>(c.scale));
    ASSERT_TRUE(out) << out.error().to_string();
    for (const Probe& p : c.probes) {
      const std::uint32_t x = c.down ? 7 : p.at, y = c.down ? p.at : 7;
      const float v = (c.a0 * p.w0 + c.a1 * p.w1) * (1.0f / (p.w0 + p.w1));
      for (std::uint32_t ch = 0; ch < 3; ++ch)
        EXPECT_EQ(out->at(x, y)[ch], lx_image::num::to_u8(lx_image::num::clamp(v, 0.0f, 1.0f) * 255.0f))
            << "x" << c.scale << (c.down ? " down" : " across") << " at " << p.at << " answers " << c.a0 << ", "
            << c.a1;
    }
  }
}

TEST(UpscaleTiled, BelowTheModelsFactorItReducesWithCatmullRom) {
  // A 4x model asked for 2x and 1.5x: the sizes rounded, a constant kept.
  const lx_image::RgbImage flat = lx_image::test::constant(70, 45, {30, 140, 250});
  Nearest model(32, 4);
  for (const float f : {2.0f, 1.5f, 1.0f}) {
    auto out = tiled(flat, model, kGoOn, f);
    ASSERT_TRUE(out) << f;
    EXPECT_EQ(out->width, static_cast<std::uint32_t>(std::lround(70 * f)));
    EXPECT_EQ(out->height, static_cast<std::uint32_t>(std::lround(45 * f)));
    for (std::uint32_t y = 0; y < out->height; ++y)
      for (std::uint32_t x = 0; x < out->width; ++x)
        ASSERT_EQ((std::array<std::uint8_t, 3>{out->at(x, y)[0], out->at(x, y)[1], out->at(x, y)[2]}),
                  (std::array<std::uint8_t, 3>{30, 140, 250}))
            << f << " at " << x << "," << y;
  }
  // At 1x through a 4x model a smooth ramp comes back close to itself.
  const lx_image::RgbImage ramp = lx_image::test::ramp(90, 50);
  auto back = tiled(ramp, model, kGoOn, 1.0f);
  ASSERT_TRUE(back);
  EXPECT_LT(lx_image::test::rmse(*back, ramp), 2.0);
}

TEST(UpscaleTiled, ShortAnswersCancellationAndProgress) {
  const lx_image::RgbImage frame = lx_image::test::noise(100, 40);
  Nearest short_model(32, 2, -1);
  auto failed = tiled(frame, short_model, kGoOn, 2.0f);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "the upscaler gave 12287 values for a 64x64 tile");

  Nearest model(32, 2);
  std::vector<float> seen;
  auto all = tiled(frame, model, [&](float f) { seen.push_back(f); return true; }, 2.0f);
  ASSERT_TRUE(all);
  ASSERT_EQ(seen.size(), 12u);  // columns 0, 16, 32, 48, 64, 68 by rows 0, 8
  EXPECT_FLOAT_EQ(seen.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  Nearest stopped(32, 2);
  auto cancelled = tiled(frame, stopped, [](float) { return false; }, 2.0f);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "cancelled");
  EXPECT_EQ(stopped.runs, 1);
}

TEST(UpscaleTiled, TheSameBytesForAnyThreadCount) {
  const lx_image::RgbImage frame = lx_image::test::noise(300, 200);
  const auto run = [&](unsigned threads) {
    lx_image::RgbImage out;
    lx_image::parallel::with_threads(threads, [&] {
      Nearest model(48, 3);
      auto up = tiled(frame, model, kGoOn, 2.3f);
      ASSERT_TRUE(up);
      out = std::move(*up);
    });
    return out;
  };
  const lx_image::RgbImage one = run(1);
  EXPECT_EQ(run(4).data, one.data);
  EXPECT_EQ(run(16).data, one.data);
}

// Every input pixel repeated scale x scale times, stretched and moved by a
// wave that changes from run to run, so overlapping tiles disagree and
// some values leave 0 ... 1; keeps every answer.
class Varied final : public TileModel {
 public:
  Varied(std::uint32_t tile, std::uint32_t scale) : tile_(tile), scale_(scale) {}
  std::uint32_t tile() const override { return tile_; }
  std::uint32_t scale() const override { return scale_; }
  Result<void> run(std::span<const float> in, const Consume& consume) override {
    const std::size_t p = std::size_t{tile_} * scale_;
    std::vector<float> out(3 * p * p);
    const auto call = static_cast<float>(answers.size());
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < p; ++y)
        for (std::size_t x = 0; x < p; ++x)
          out[(c * p + y) * p + x] = in[(c * tile_ + y / scale_) * tile_ + x / scale_] * 1.1f - 0.05f +
                                     0.03f * std::sin(call * 1.7f + static_cast<float>(3 * x + 5 * y + c) * 0.1f);
    answers.push_back(std::move(out));
    return consume(answers.back());
  }
  std::vector<std::vector<float>> answers;

 private:
  std::uint32_t tile_, scale_;
};

// The blend at the model's own factor written plainly from its answers:
// every tile's weighted values added in tile order to sums over the whole
// enlarged frame, starting from zero, then normalised to bytes.
lx_image::RgbImage plain_blend(std::uint32_t W, std::uint32_t H, const Varied& model) {
  const std::uint32_t T = model.tile(), S = model.scale(), P = T * S;
  const std::uint32_t SW = W * S, SH = H * S, rx = std::min(W, T) * S, ry = std::min(H, T) * S;
  const std::vector<std::uint32_t> cols = ai_denoise::tile_starts(W, T, kOverlap);
  const std::vector<std::uint32_t> rows = ai_denoise::tile_starts(H, T, kOverlap);
  std::vector<std::vector<float>> ramps_x, ramps_y;
  for (std::size_t i = 0; i < cols.size(); ++i)
    ramps_x.push_back(tiles::output_ramp(rx, P, kOverlap * S, i == 0, i + 1 == cols.size()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    ramps_y.push_back(tiles::output_ramp(ry, P, kOverlap * S, i == 0, i + 1 == rows.size()));
  std::vector<float> sums(3 * std::size_t{SW} * SH, 0.0f);
  std::size_t k = 0;
  for (std::size_t ri = 0; ri < rows.size(); ++ri)
    for (std::size_t ci = 0; ci < cols.size(); ++ci, ++k)
      for (std::uint32_t g = 0; g < ry; ++g)
        for (std::uint32_t j = 0; j < rx; ++j) {
          const float w = ramps_x[ci][j] * ramps_y[ri][g];
          float* sum = sums.data() + 3 * (std::size_t{rows[ri] * S + g} * SW + cols[ci] * S + j);
          for (std::size_t c = 0; c < 3; ++c) sum[c] += model.answers[k][(c * P + g) * P + j] * w;
        }
  const std::vector<float> norm_x = tiles::normaliser(SW, cols, S, ramps_x);
  const std::vector<float> norm_y = tiles::normaliser(SH, rows, S, ramps_y);
  lx_image::RgbImage out(SW, SH);
  for (std::uint32_t y = 0; y < SH; ++y)
    for (std::uint32_t x = 0; x < SW; ++x)
      for (std::uint32_t c = 0; c < 3; ++c)
        out.at(x, y)[c] = lx_image::num::to_u8(
            lx_image::num::clamp(sums[3 * (std::size_t{y} * SW + x) + c] * (norm_x[x] * norm_y[y]), 0.0f, 1.0f) *
            255.0f);
  return out;
}

TEST(UpscaleTiled, TheBlendIsThePlainSumOfEveryTileInOrder) {
  // Sizes around the tile edges: smaller than a tile, exactly one, one
  // pixel past it with a tile no larger than the overlap (stepping by one),
  // tiles three deep, and a last row and column of tiles flush with the
  // far edges.
  struct Case {
    std::uint32_t width, height, tile, scale;
  };
  const Case cases[] = {
      {10, 7, 16, 2}, {16, 16, 16, 3}, {17, 16, 16, 2}, {100, 45, 24, 2}, {130, 70, 48, 3}, {90, 33, 32, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " tile " << c.tile << " x" << c.scale);
    const lx_image::RgbImage frame = lx_image::test::noise(c.width, c.height);
    Varied model(c.tile, c.scale);
    lx_image::RgbImage out;
    lx_image::parallel::with_threads(16, [&] {
      auto up = tiled(frame, model, kGoOn, static_cast<float>(c.scale));
      ASSERT_TRUE(up) << up.error().to_string();
      out = std::move(*up);
    });
    EXPECT_EQ(out.data, plain_blend(c.width, c.height, model).data);
  }
}

// ---- the tiny graphs --------------------------------------------------------

TEST(UpscaleGraph, OpensMeasuresAndKeepsAConstantFrameConstant) {
  auto free = onnx::Upscaler::open(tiny_model("upscale_nearest_x2.onnx"));
  ASSERT_TRUE(free) << free.error().to_string();
  EXPECT_EQ((*free)->tile(), 256u);
  EXPECT_EQ((*free)->scale(), 2u);
  auto out = tiled(lx_image::test::constant(300, 200, {200, 100, 7}), **free, kGoOn, 2.0f);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->width, 600u);
  ASSERT_EQ(out->height, 400u);
  EXPECT_EQ(out->data, lx_image::test::constant(600, 400, {200, 100, 7}).data);

  auto fixed = onnx::Upscaler::open(tiny_model("upscale_fixed_16.onnx"));
  ASSERT_TRUE(fixed) << fixed.error().to_string();
  EXPECT_EQ((*fixed)->tile(), 16u);
  EXPECT_EQ((*fixed)->scale(), 2u);
  const lx_image::RgbImage frame = lx_image::test::noise(40, 30);
  auto up = tiled(frame, **fixed, kGoOn, 2.0f);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->data, doubled(frame, 2).data);
}

TEST(UpscaleGraph, Refusals) {
  auto wrong = onnx::Upscaler::open(tiny_model("upscale_wrong_count.onnx"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "upscaler gave 1536 values for a 16x16 tile");
  // Not square: tried at 256, which the graph does not take.
  EXPECT_FALSE(onnx::Upscaler::open(tiny_model("upscale_fixed_16x8.onnx")));
  EXPECT_FALSE(onnx::Upscaler::open(tiny_model("upscale_no_output.onnx")));
  // An identity is no enlargement.
  auto same = onnx::Upscaler::open(tiny_model("denoise_rgb.onnx"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().to_string(), "upscaler gave 196608 values for a 256x256 tile");
}

}  // namespace
}  // namespace lx_ml::upscale
