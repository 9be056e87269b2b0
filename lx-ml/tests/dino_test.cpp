/*
 * Runs the DINOv2 embedder from output decoding up to loading a model from a folder. Decoding is
 * checked on bare shapes and numbers; the embedder is then run on tiny graphs and compared with a
 * vector worked out here by hand. A graph that cannot be read is turned down by open with an
 * error, while load returns nothing and leaves the reason in the log. The tests share no state
 * except the tiny graph files, which they only read or copy.
 */
#include "lx_ml/dino.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "decode_support.hpp"
#include "lx_core/log.hpp"
#include "lx_ml/embed.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"

namespace lx_ml::dino {
namespace {

namespace fs = std::filesystem;
using testing::tiny_model;

TEST(DinoShapes, TakeTheWholeVectorOrTheFirstTokenAndRefuseAnythingElse) {
  // Each value equals its own index, so a result starting at 0 and ending at 383 can only be the
  // first 384 values, that is, the first token.
  std::vector<float> values(257 * 384);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  struct Case {
    std::vector<std::int64_t> shape;
    // Set apart from the shape so the two can disagree: surplus values are ignored, as with 257 *
    // 384 given for [1, 384], but a single missing one, 384 given for [1, 385], is refused.
    std::size_t count;  // of values given
    std::optional<std::size_t> width;  // nullopt: refused
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{1, 257, 384}, 257 * 384, 384, ""},
      {{1, 384}, 384, 384, ""},
      {{1, 384}, 257 * 384, 384, ""},
      {{2, 384}, 768, std::nullopt, "DINOv2 output has shape [2, 384]; this decode expects (1, tokens, dim) or (1, dim)"},
      {{1, 385}, 384, std::nullopt, "DINOv2 output has shape [1, 385]; this decode expects (1, tokens, dim) or (1, dim)"},
      {{1, 2, 384}, 500, std::nullopt,
       "DINOv2 output has shape [1, 2, 384]; this decode expects (1, tokens, dim) or (1, dim)"},
      {{1, -1}, 10, std::nullopt, "DINOv2 output has shape [1, 0]; this decode expects (1, tokens, dim) or (1, dim)"},
      {{384}, 384, std::nullopt, "DINOv2 output has shape [384]; this decode expects (1, tokens, dim) or (1, dim)"},
  };
  for (const Case& c : cases) {
    auto v = view_vector(c.shape, std::span<const float>(values).first(c.count));
    if (c.width) {
      ASSERT_TRUE(v) << v.error().to_string();
      ASSERT_EQ(v->size(), *c.width);
      EXPECT_EQ((*v)[0], 0.0f);
      EXPECT_EQ(v->back(), static_cast<float>(*c.width - 1));  // the first token's values
    } else {
      ASSERT_FALSE(v) << c.shape.size();
      EXPECT_EQ(v.error().to_string(), c.refusal);
    }
  }
}

// The tiny graphs' vector for a uniform frame: value j is the ImageNet-
// normalised mean of channel j % 3, made unit length.
std::vector<float> uniform_structure(std::array<std::uint8_t, 3> rgb) {
  // Summed in double and narrowed to float only at the end, so rounding here stays far below the
  // 1e-5 the embedder test allows. Only three distinct values occur, one for each channel.
  std::vector<double> v(384);
  double s = 0.0;
  for (int j = 0; j < 384; ++j) {
    const int c = j % 3;
    v[j] = (rgb[c] / 255.0 - embed::IMAGENET.mean[c]) / embed::IMAGENET.std[c];
    s += v[j] * v[j];
  }
  std::vector<float> out(384);
  for (int j = 0; j < 384; ++j) out[j] = static_cast<float>(v[j] / std::sqrt(s));
  return out;
}

TEST(DinoEmbedder, ReadsTheFirstTokenOrThePooledVector) {
  const std::array<std::uint8_t, 3> rgb{30, 160, 220};
  const std::vector<float> want = uniform_structure(rgb);
  for (const char* file : {"dino_tokens.onnx", "dino_pooled.onnx"}) {
    auto dino = onnx::DinoEmbedder::open(tiny_model(file));
    ASSERT_TRUE(dino) << file << ": " << dino.error().to_string();
    // At 400x200 the frame is twice as long as high, which gives three crops besides the whole
    // frame. Since the frame is uniform, every view yields the same vector, and combining them at
    // unit length must give that vector again.
    auto e = (*dino)->embed(lx_image::test::constant(400, 200, rgb));  // four views
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_EQ(e->size(), 384u);
    for (int j = 0; j < 384; ++j) ASSERT_NEAR((*e)[j], want[j], 1e-5) << file << " " << j;
  }
}

TEST(DinoEmbedder, RefusesGraphsItCannotReadWithTheirNames) {
  // The refusal comes from open itself, before any frame is embedded, so a caller holding an
  // embedder knows its output shape was accepted.
  auto batch = onnx::DinoEmbedder::open(tiny_model("dino_batch_of_two.onnx"));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().to_string(),
            "DINOv2 output has shape [2, 384]; this decode expects (1, tokens, dim) or (1, dim)");
  auto unreadable = onnx::DinoEmbedder::open(tiny_model("dino_unreadable.onnx"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(),
            "DINOv2 graph has no output this decode can read; found [a, b], expected last_hidden_state or "
            "pooler_output");
}

TEST(DinoEmbedder, LoadsFromTheFoldersOrSaysWhyNot) {
  lx_image::test::ScratchDir dir;
  const models::ModelRoots roots(std::nullopt, dir.path());
  {
    lx_core::log::ScopedCapture capture;
    EXPECT_FALSE(onnx::DinoEmbedder::load(roots));
    EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::dino",
                                  "DINOv2 not present in " + dir.path().string() + "; scene grouping uses CLIP alone"));
  }
  // The file name is the one load looks for. The same roots object is used again, so load must
  // look in the folder at each call.
  fs::copy_file(tiny_model("dino_batch_of_two.onnx"), dir / "dinov2_vits14.onnx");
  {
    lx_core::log::ScopedCapture capture;
    EXPECT_FALSE(onnx::DinoEmbedder::load(roots));
    EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::dino",
                                  "DINOv2 unusable (DINOv2 output has shape [2, 384]; this decode expects (1, tokens, "
                                  "dim) or (1, dim)); scene grouping uses CLIP alone"));
  }
  // A file of this name is already there from the step before; without overwrite_existing,
  // copy_file would throw.
  fs::copy_file(tiny_model("dino_tokens.onnx"), dir / "dinov2_vits14.onnx", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(onnx::DinoEmbedder::load(roots));
}

}  // namespace
}  // namespace lx_ml::dino
