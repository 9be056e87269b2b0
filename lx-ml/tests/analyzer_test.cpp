#include "lx_ml/analyzer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "decode_support.hpp"
#include "lx_core/log.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"

namespace lx_ml::analyzer {
namespace {

namespace fs = std::filesystem;

double length(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

TEST(Analyzer, WithoutModelsMeasuresWithTheModelFreeFallbacks) {
  lx_image::test::ScratchDir dir;
  const fs::path file = dir / "7.jpg";
  lx_image::test::write_bytes(file, lx_image::test::jpeg_of(lx_image::test::scene(320, 200)));
  const MlAnalyzer analyzer;
  auto a = analyzer.analyze(file);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->embedding.size(), 64u);
  EXPECT_NEAR(length(a->embedding), 1.0, 1e-6);
  EXPECT_EQ(a->embed_version, 0u);
  EXPECT_FALSE(a->aesthetic_measured);
  EXPECT_GE(a->aesthetic, 1.0f);
  EXPECT_LE(a->aesthetic, 10.0f);
  EXPECT_FALSE(a->structure);
  EXPECT_EQ(a->structure_version, 0u);
  EXPECT_TRUE(a->faces.empty());
  EXPECT_EQ(a->eyes_version, 0u);
  EXPECT_GT(a->sharpness, 0.0f);
  EXPECT_GT(a->quality.resolved_detail, 0.0f);  // the analyser fills it in
  EXPECT_EQ(analyzer.eyes_version(), 0u);
  EXPECT_TRUE(analyzer.using_fallback());
}

// A user models folder holding the given tiny graphs under the manifest's
// file names, and an aesthetic head (512 weights of `weight`, bias 1).
struct Models {
  lx_image::test::ScratchDir dir;
  models::ModelRoots roots{std::nullopt, dir.path()};
  void put(std::string_view tiny, std::string_view as) {
    fs::copy_file(testing::tiny_model(tiny), dir / std::string(as), fs::copy_options::overwrite_existing);
  }
  void head(float weight) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i <= 512; ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(i < 512 ? weight : 1.0f);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    lx_image::test::write_bytes(dir / "laion_aesthetic_vit_b32.bin", bytes);
  }
};

TEST(AnalyzerLoad, WithEmptyFoldersSaysWhatItRunsOn) {
  Models m;
  lx_core::log::ScopedCapture capture;
  const MlAnalyzer analyzer = MlAnalyzer::load(m.roots);
  EXPECT_TRUE(analyzer.using_fallback());
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::analyzer",
                                "analyzer ready: embedder FALLBACK (no CLIP), aesthetic no, faces no, eyes no, "
                                "structure no — models at " + m.dir.path().string()));
}

TEST(AnalyzerLoad, TheLearnedHeadScoresOnlyOverClip) {
  Models m;
  m.head(0.0f);  // every score is the bias, 1
  {
    // The head without CLIP: the classical estimate.
    const MlAnalyzer analyzer = MlAnalyzer::load(m.roots);
    EXPECT_TRUE(analyzer.has_aesthetic_head());
    auto a = analyzer.analyze_frame(lx_image::test::constant(300, 200, {128, 128, 128}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->embed_version, 0u);
    EXPECT_FALSE(a->aesthetic_measured);
    EXPECT_EQ(a->aesthetic, 2.0f);
  }
  m.put("clip_image_embeds.onnx", "clip_vit_b32_image_fp16.onnx");
  {
    const MlAnalyzer analyzer = MlAnalyzer::load(m.roots);
    auto a = analyzer.analyze_frame(lx_image::test::scene(300, 200));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->embedding.size(), 512u);
    EXPECT_EQ(a->embed_version, 2u);
    EXPECT_TRUE(a->aesthetic_measured);
    EXPECT_EQ(a->aesthetic, 1.0f);
  }
  fs::remove(m.dir / "laion_aesthetic_vit_b32.bin");
  {
    // CLIP without the head: the classical estimate beside a CLIP embedding.
    const MlAnalyzer analyzer = MlAnalyzer::load(m.roots);
    auto a = analyzer.analyze_frame(lx_image::test::constant(300, 200, {128, 128, 128}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->embed_version, 2u);
    EXPECT_FALSE(a->aesthetic_measured);
    EXPECT_EQ(a->aesthetic, 2.0f);
  }
}

TEST(AnalyzerLoad, AnUnreadableHeadIsLoggedAndLeftOut) {
  Models m;
  lx_image::test::write_bytes(m.dir / "laion_aesthetic_vit_b32.bin", std::vector<std::uint8_t>(2048, 0));
  lx_core::log::ScopedCapture capture;
  EXPECT_FALSE(MlAnalyzer::load(m.roots).has_aesthetic_head());
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::analyzer",
                                "aesthetic head load failed: aesthetic weights file has bad size 2048 (expected 2052)"));
}

TEST(Analyzer, AUniformGreyFrameScoresExactlyTwo) {
  auto a = MlAnalyzer().analyze_frame(lx_image::test::constant(300, 200, {128, 128, 128}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->aesthetic, 2.0f);
  EXPECT_EQ(a->sharpness, 0.0f);
}

TEST(Analyzer, TheFileKindComesFromItsContentNotItsName) {
  lx_image::test::ScratchDir dir;
  const fs::path file = dir / "named-like-a.png";
  lx_image::test::write_bytes(file, lx_image::test::jpeg_of(lx_image::test::scene(64, 48)));
  EXPECT_TRUE(MlAnalyzer().analyze(file));
}

TEST(Analyzer, AFileThatIsNoImageGivesTheDecodeErrorWithItsPath) {
  lx_image::test::ScratchDir dir;
  const fs::path text = dir / "notes.jpg";
  lx_image::test::write_bytes(text, {'h', 'e', 'l', 'l', 'o'});
  for (const fs::path& path : {text, dir / "missing.jpg"}) {
    auto a = MlAnalyzer().analyze(path);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().to_string().starts_with("decode " + path.string() + ": ")) << a.error().to_string();
  }
}

TEST(Analyzer, WithoutAFaceDetectorFindsNoFacesWithoutOpeningTheFile) {
  auto faces = MlAnalyzer().detect_faces("/no/such/file.jpg");
  ASSERT_TRUE(faces);
  EXPECT_FALSE(*faces);
}

TEST(Analyzer, TheGreyFrameIsCappedAtAThousandAndTwentyFourPixels) {
  struct Case {
    std::uint32_t w, h, gw, gh;
  };
  for (const Case c : {Case{1024, 700, 1024, 700}, Case{4000, 3000, 1024, 768}, Case{3000, 4000, 768, 1024},
                       Case{5000, 3, 1024, 1}, Case{10, 10, 10, 10}}) {
    const lx_image::GrayImage g = grey_working_frame(lx_image::RgbImage(c.w, c.h));
    EXPECT_EQ(g.width, c.gw) << c.w << "x" << c.h;
    EXPECT_EQ(g.height, c.gh) << c.w << "x" << c.h;
  }
}

TEST(Analyzer, TheGreyFrameUsesIntegerLuma) {
  lx_image::RgbImage frame = lx_image::test::constant(2, 1, {255, 255, 255});
  frame.at(1, 0)[0] = 10;
  frame.at(1, 0)[1] = 200;
  frame.at(1, 0)[2] = 99;
  const lx_image::GrayImage g = grey_working_frame(frame);
  EXPECT_EQ(g.data[0], 255);
  EXPECT_EQ(g.data[1], (2126 * 10 + 7152 * 200 + 722 * 99) / 10000);
}

}  // namespace
}  // namespace lx_ml::analyzer
