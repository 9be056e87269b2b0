/*
 * Runs the CLIP embedder on tiny ONNX graphs, checking its numbers and the choice between it and
 * the fallback. `uniform_embedding` works out the expected vector for a one-colour frame
 * independently, and the first test compares the embedder's output with it value by value. The
 * last test keeps one folder and changes the model file in it step by step, so its parts depend on
 * their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "decode_support.hpp"
#include "lx_core/log.hpp"
#include "lx_ml/embed.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"

namespace lx_ml::embed {
namespace {

namespace fs = std::filesystem;
using testing::tiny_model;

// The tiny CLIP's embedding of a uniform frame: value j is the mean of
// channel j % 3 of the normalised view, and the whole is made unit length.
std::vector<float> uniform_embedding(std::array<std::uint8_t, 3> rgb) {
  std::vector<double> v(512);
  double s = 0.0;
  for (int j = 0; j < 512; ++j) {
    // Channels repeat as 0, 1, 2 over the 512 values, so channels 0 and 1 fill 171 places each and
    // channel 2 fills 170. The length therefore has to be summed over the whole vector, not taken
    // from one triple.
    const int c = j % 3;
    v[j] = (rgb[c] / 255.0 - CLIP.mean[c]) / CLIP.std[c];
    s += v[j] * v[j];
  }
  std::vector<float> out(512);
  for (int j = 0; j < 512; ++j) out[j] = static_cast<float>(v[j] / std::sqrt(s));
  return out;
}

TEST(ClipEmbedder, ReadsImageEmbedsOrElsePoolerOutputForEveryViewAlike) {
  const std::array<std::uint8_t, 3> rgb{200, 90, 30};
  const std::vector<float> want = uniform_embedding(rgb);
  for (const char* file : {"clip_image_embeds.onnx", "clip_pooler_only.onnx"}) {
    auto clip = onnx_impl::ClipEmbedder::load(tiny_model(file));
    ASSERT_TRUE(clip) << file << ": " << clip.error().to_string();
    // One view and four views give the same unit vector of 512 values.
    for (const auto& [w, h] : {std::pair{64u, 64u}, std::pair{300u, 100u}}) {
      // Every view of a uniform frame holds the same colour, so the number of views must not
      // change the vector.
      auto e = (*clip)->embed(lx_image::test::constant(w, h, rgb));
      ASSERT_TRUE(e) << e.error().to_string();
      ASSERT_EQ(e->size(), 512u);
      for (int j = 0; j < 512; ++j) ASSERT_NEAR((*e)[j], want[j], 1e-5) << file << " " << w << "x" << h << " " << j;
    }
  }
}

TEST(ClipEmbedder, AGraphWithoutEitherOutputFailsItsWarmUp) {
  // The error comes from `load` itself, so a graph like this never yields an embedder that would
  // fail later in `embed`.
  auto clip = onnx_impl::ClipEmbedder::load(tiny_model("clip_no_embedding.onnx"));
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().to_string(), "no embedding output in model");
}

TEST(EmbedderChoice, FallsBackSayingWhyAndTakesClipWhenItsFileIsInAFolder) {
  lx_image::test::ScratchDir dir;
  const models::ModelRoots roots(std::nullopt, dir.path());
  {
    lx_core::log::ScopedCapture capture;
    EXPECT_TRUE(Embedder::load_or_fallback(roots).is_fallback());
    EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::embed",
                                  "CLIP not found in " + dir.path().string() + "; using the fallback embedder"));
  }
  fs::copy_file(tiny_model("clip_no_embedding.onnx"), dir / "clip_vit_b32_image_fp16.onnx");
  {
    lx_core::log::ScopedCapture capture;
    EXPECT_TRUE(Embedder::load_or_fallback(roots).is_fallback());
    EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::embed",
                                  "CLIP load failed, using fallback: no embedding output in model"));
  }
  // Replaces the unusable graph copied in above; without `overwrite_existing`, `copy_file` would
  // throw because the file is already there.
  fs::copy_file(tiny_model("clip_image_embeds.onnx"), dir / "clip_vit_b32_image_fp16.onnx",
                fs::copy_options::overwrite_existing);
  const Embedder clip = Embedder::load_or_fallback(roots);
  EXPECT_EQ(clip.kind(), Embedder::Kind::Clip);
  auto e = clip.embed(lx_image::test::scene(120, 80));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 512u);
}

}  // namespace
}  // namespace lx_ml::embed
