/*
 * Runs the analyser on whole pictures and reads the embedding, aesthetic score, structure, faces,
 * eyes and sharpness from its one result. The files in a folder decide which models take part, so
 * the load tests fill a scratch folder through `Models` first and call `MlAnalyzer::load`
 * afterwards. A default-constructed analyser has no models and shows the fallbacks. Version
 * numbers and optional fields tell which model, if any, gave a value. The last tests cover decode
 * errors and the grey working frame on its own.
 */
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

// Sums in double, so that rounding over the vector's floats stays well under the 1e-6 tolerance of
// the unit-length check.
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
  // Version 0 goes with the fallback embedding of 64 values; the CLIP embedding in the tests below
  // has 512 values and version 2.
  EXPECT_EQ(a->embed_version, 0u);
  EXPECT_FALSE(a->aesthetic_measured);
  EXPECT_GE(a->aesthetic, 1.0f);
  EXPECT_LE(a->aesthetic, 10.0f);
  EXPECT_FALSE(a->structure);
  EXPECT_EQ(a->structure_version, 0u);
  // An unset optional would fail this comparison, so the list has to be set and empty.
  // `detect_faces` differs: without a detector it gives an unset optional.
  EXPECT_EQ(a->faces, std::vector<lx_core::model::FaceRect>{});  // looked for, none found
  EXPECT_EQ(a->eyes_version, 0u);
  EXPECT_GT(a->sharpness, 0.0f);
  EXPECT_GT(a->quality.resolved_detail, 0.0f);  // the analyser fills it in
  EXPECT_EQ(analyzer.eyes_version(), 0u);
  EXPECT_TRUE(analyzer.using_fallback());
}

// A user models folder holding the given tiny graphs under the manifest's
// file names, and an aesthetic head (512 weights of `weight`, bias 1).
struct Models {
  // Must stay above `roots`, whose initialiser reads this folder's path; members are initialised
  // in the order they are declared.
  lx_image::test::ScratchDir dir;
  models::ModelRoots roots{std::nullopt, dir.path()};
  // Overwrites a file already there, so a test can call `put_all` and then swap one graph for
  // another under the same file name.
  void put(std::string_view tiny, std::string_view as) {
    fs::copy_file(testing::tiny_model(tiny), dir / std::string(as), fs::copy_options::overwrite_existing);
  }
  void head(float weight) {
    std::vector<std::uint8_t> bytes;
    // Runs to 512 inclusive: 512 weights and then the bias make 513 floats, or 2052 bytes, the
    // size the loader expects. Each float is written lowest byte first whatever the machine's byte
    // order, so 1.0f, with the bits 0x3F800000, becomes 00 00 80 3F.
    for (int i = 0; i <= 512; ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(i < 512 ? weight : 1.0f);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    lx_image::test::write_bytes(dir / "laion_aesthetic_vit_b32.bin", bytes);
  }
};

TEST(AnalyzerLoad, WithEmptyFoldersSaysWhatItRunsOn) {
  Models m;
  // The capture has to exist before the load, because the summary is logged while loading.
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
    // The model-free analyser gives the same 2.0 for this frame, while the head would give 1, so
    // the value shows which of the two scored it.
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

// Every model, as the tiny graphs.
void put_all(Models& m) {
  m.put("clip_image_embeds.onnx", "clip_vit_b32_image_fp16.onnx");
  m.put("dino_tokens.onnx", "dinov2_vits14.onnx");
  m.put("yunet.onnx", "face_detection_yunet_2023mar.onnx");
  m.put("face_mesh.onnx", "face_landmarks.onnx");
  m.put("face_blendshapes.onnx", "face_blendshapes.onnx");
  m.head(0.0f);
}

TEST(AnalyzerLoad, WithEveryModelMeasuresEmbeddingStructureFacesAndEyes) {
  Models m;
  put_all(m);
  lx_core::log::ScopedCapture capture;
  const MlAnalyzer analyzer = MlAnalyzer::load(m.roots);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::analyzer",
                                "analyzer ready: embedder CLIP, aesthetic yes, faces yes, eyes yes, structure yes — "
                                "models at " + m.dir.path().string()));
  EXPECT_EQ(analyzer.eyes_version(), 1u);
  const fs::path file = m.dir / "1.jpg";
  lx_image::test::write_bytes(file, lx_image::test::jpeg_of(lx_image::test::scene(640, 640)));
  auto a = analyzer.analyze(file);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->embedding.size(), 512u);
  EXPECT_EQ(a->embed_version, 2u);
  EXPECT_TRUE(a->aesthetic_measured);
  ASSERT_TRUE(a->structure);
  EXPECT_EQ(a->structure->size(), 384u);
  EXPECT_EQ(a->structure_version, 1u);
  ASSERT_TRUE(a->faces);
  ASSERT_EQ(a->faces->size(), 2u);
  const lx_core::model::FaceRect& face = a->faces->front();
  EXPECT_FLOAT_EQ(face.x, 0.3625f);  // the detector's box, unchanged
  EXPECT_FLOAT_EQ(face.w, 0.2f);
  EXPECT_EQ(face.score, 0.9f);
  ASSERT_TRUE(face.eyes);
  EXPECT_FLOAT_EQ(face.eyes->blink, 0.4f);
  EXPECT_NEAR(face.eyes->open, 0.3f, 1e-5);
  EXPECT_EQ(a->eyes_version, 1u);
  EXPECT_EQ(a->quality.face_count, 2u);
  EXPECT_FLOAT_EQ(a->quality.face_area, 0.05f);  // the larger box, 0.2 x 0.25

  // The result has two layers: the outer one holds an error when detection fails, the inner
  // optional is unset when there is no detector. Both are checked before the list is compared with
  // the one from `analyze`.
  auto faces = analyzer.detect_faces(file);
  ASSERT_TRUE(faces && *faces);
  EXPECT_EQ(**faces, *a->faces);
}

TEST(AnalyzerLoad, EyeModelsWithoutAFaceDetectorReadNoEyes) {
  Models m;
  m.put("face_mesh.onnx", "face_landmarks.onnx");
  m.put("face_blendshapes.onnx", "face_blendshapes.onnx");
  lx_core::log::ScopedCapture capture;
  const MlAnalyzer analyzer = MlAnalyzer::load(m.roots);
  EXPECT_FALSE(analyzer.has_eye_reader());
  EXPECT_EQ(analyzer.eyes_version(), 0u);
  EXPECT_FALSE(capture->contains(lx_core::log::Level::Info, "lx_ml::eyes", "eye models"));  // not even tried
}

TEST(AnalyzerLoad, AFailedDetectionLeavesTheFacesUnknownNotEmpty) {
  Models m;
  put_all(m);
  // Takes the place of the working detector from `put_all`, so it must come after that call and
  // before the load. This graph loads, and its error arises only when it runs on the white
  // picture.
  m.put("yunet_fails_on_white.onnx", "face_detection_yunet_2023mar.onnx");
  const MlAnalyzer analyzer = MlAnalyzer::load(m.roots);
  ASSERT_TRUE(analyzer.has_face_detector());
  const fs::path white = m.dir / "white.jpg";
  lx_image::test::write_bytes(white, lx_image::test::jpeg_of(lx_image::test::constant(64, 48, {255, 255, 255})));
  lx_core::log::ScopedCapture capture;
  auto a = analyzer.analyze(white);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_FALSE(a->faces);
  EXPECT_EQ(a->eyes_version, 0u);
  EXPECT_EQ(a->quality.face_count, 0u);
  EXPECT_EQ(a->embedding.size(), 512u);  // the rest is measured
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::analyzer", "face detection failed: "));
  // `analyze` turns the detector's error into a warning and an unset list, so that the other
  // measures survive; `detect_faces` passes the same failure on to its caller.
  auto faces = analyzer.detect_faces(white);
  ASSERT_FALSE(faces);
  EXPECT_TRUE(faces.error().to_string().starts_with("onnx runtime error: ")) << faces.error().to_string();
}

TEST(AnalyzerLoad, AnUnreadableHeadIsLoggedAndLeftOut) {
  Models m;
  // 512 floats of 4 bytes make 2048 bytes, one float short of the 513 that `head` writes. The
  // wrong size costs only the head, not the whole load.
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
  // One file exists but holds no picture, the other does not exist; both failures must name the
  // path in the same way.
  for (const fs::path& path : {text, dir / "missing.jpg"}) {
    auto a = MlAnalyzer().analyze(path);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().to_string().starts_with("decode " + path.string() + ": ")) << a.error().to_string();
  }
}

TEST(Analyzer, WithoutAFaceDetectorFindsNoFacesWithoutOpeningTheFile) {
  // Opening this path would fail, so a successful result with an unset list shows that the missing
  // detector is noticed first.
  auto faces = MlAnalyzer().detect_faces("/no/such/file.jpg");
  ASSERT_TRUE(faces);
  EXPECT_FALSE(*faces);
}

TEST(Analyzer, TheGreyFrameIsCappedAtAThousandAndTwentyFourPixels) {
  struct Case {
    std::uint32_t w, h, gw, gh;
  };
  // The longer side comes down to 1024 and the other follows in proportion: 4000 x 3000 scales by
  // 0.256, which turns 3000 into 768. For 5000 x 3 the short side works out at about 0.61 and must
  // become 1, not 0. Frames within the cap, such as 10 x 10, are not enlarged.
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
  // The sum is 21260 + 1430400 + 71478 = 1523138, and integer division by 10000 drops the
  // remainder and gives 152. The weights add up to 10000, which is why white stays exactly 255.
  EXPECT_EQ(g.data[1], (2126 * 10 + 7152 * 200 + 722 * 99) / 10000);
}

}  // namespace
}  // namespace lx_ml::analyzer
