// The detector over the tiny YuNet graphs of tests/models: constant outputs
// whose boxes are worked out in tiny_models_analyzer.py.
#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "lx_core/log.hpp"
#include "lx_ml/faces.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"

namespace lx_ml::faces {
namespace {

namespace fs = std::filesystem;
using testing::tiny_model;

// Opening a graph runs the detector's checks on its size and outputs. A refusal is recorded with
// its text and becomes a null pointer, which callers can assert on before use.
std::shared_ptr<const onnx::FaceDetector> open(const char* file) {
  auto d = onnx::FaceDetector::open(tiny_model(file));
  EXPECT_TRUE(d) << file << ": " << (d ? "" : d.error().to_string());
  return d ? *d : nullptr;
}

lx_image::RgbImage grey(std::uint32_t w, std::uint32_t h) { return lx_image::test::constant(w, h, {90, 90, 90}); }

// A 640x640 frame fills the input at scale 1 without padding, so each expected fraction is an
// input pixel over 640. The first box starts at 232, 168 and measures 128 by 160: 232 / 640 =
// 0.3625. Its eyes lie at x 264 and 312, and the second box starts at x 80, 64 wide.
TEST(FaceDetector, FindsTheConfidentCellsAndSuppressesTheOverlappingOne) {
  const auto detector = open("yunet.onnx");
  ASSERT_TRUE(detector);
  auto faces = detector->try_detect(grey(640, 640));
  ASSERT_TRUE(faces) << faces.error().to_string();
  ASSERT_EQ(faces->size(), 2u);  // the stride-8 copy of the first face (0.7) is suppressed
  const FaceBox& first = (*faces)[0];
  EXPECT_FLOAT_EQ(first.score, 0.9f);
  EXPECT_FLOAT_EQ(first.x, 0.3625f);
  EXPECT_FLOAT_EQ(first.y, 0.2625f);
  EXPECT_FLOAT_EQ(first.w, 0.2f);
  EXPECT_FLOAT_EQ(first.h, 0.25f);
  ASSERT_TRUE(first.eyes);
  EXPECT_FLOAT_EQ(first.eyes->first.x, 0.4125f);
  EXPECT_FLOAT_EQ(first.eyes->first.y, 0.3625f);
  EXPECT_FLOAT_EQ(first.eyes->second.x, 0.4875f);
  const FaceBox& second = (*faces)[1];
  EXPECT_FLOAT_EQ(second.score, 0.8f);
  EXPECT_FLOAT_EQ(second.x, 0.125f);
  EXPECT_FLOAT_EQ(second.w, 0.1f);
}

TEST(FaceDetector, MapsBoxesBackThroughTheLetterbox) {
  // 1280 x 640 is halved into rows 160 to 479 of the input.
  auto faces = open("yunet.onnx")->try_detect(grey(1280, 640));
  ASSERT_TRUE(faces);
  ASSERT_FALSE(faces->empty());
  const FaceBox& f = faces->front();
  // The first face is centred on input pixel 296, 248, so half its width and height come off
  // first, then the 160 padding rows, then the scale. For y that is 8 / 0.5 = 16 photograph
  // pixels, or 0.025 of the height. Padding shifts positions only, so w and h are just divided by
  // the scale.
  EXPECT_FLOAT_EQ(f.x, (296.0f - 64.0f) / 0.5f / 1280.0f);
  EXPECT_FLOAT_EQ(f.y, (248.0f - 80.0f - 160.0f) / 0.5f / 640.0f);
  EXPECT_FLOAT_EQ(f.w, 128.0f / 0.5f / 1280.0f);
  EXPECT_FLOAT_EQ(f.h, 160.0f / 0.5f / 640.0f);
}

TEST(FaceDetector, FramesOfFifteenPixelsOrLessHaveNoFaces) {
  const auto detector = open("yunet.onnx");
  // The graph's outputs are constant, so a count of 0 has to come from the size check, not from
  // the model. One side of 15 is enough for that, however long the other is, and the result is an
  // empty list rather than an error. At 16x16 both faces appear.
  for (const auto& [w, h, n] : {std::tuple{15u, 4000u, 0u}, {16u, 15u, 0u}, {16u, 16u, 2u}}) {
    auto faces = detector->try_detect(grey(w, h));
    ASSERT_TRUE(faces);
    EXPECT_EQ(faces->size(), n) << w << "x" << h;
  }
}

TEST(FaceDetector, GraphsWithoutLandmarksOrWithAShortStrideStillDetect) {
  auto bare = open("yunet_no_kps.onnx")->try_detect(grey(640, 640));
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 2u);
  for (const FaceBox& f : *bare) EXPECT_FALSE(f.eyes);

  // Stride 32 covers 640 / 32 = 20 cells a side, so 400 cells and 4 x 400 box values. With one cls
  // value short that stride is left out with a warning, while the other strides still give their
  // face.
  lx_core::log::ScopedCapture capture;
  auto partial = open("yunet_short_cls32.onnx")->try_detect(grey(640, 640));
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 1u);  // the stride-32 face is gone
  EXPECT_EQ(partial->front().score, 0.9f);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::faces",
                                "face model stride 32: expected 400 cells, got cls 399 obj 400 bbox 1600"));
}

// open refuses an unsuitable graph before any frame is fed to it. An input of free size is
// accepted; a fixed size other than 640x640 is not, nor is a missing output. The texts are
// compared whole, including the run of 26 spaces and the order in which the model lists its
// outputs.
TEST(FaceDetector, RefusesGraphsOfAnotherSizeOrLayout) {
  EXPECT_TRUE(open("yunet_free_size.onnx"));
  struct Case {
    const char* file;
    std::string refusal;
  };
  const Case cases[] = {
      {"yunet_320.onnx", "face model wants a fixed 320x320 input but this decode feeds 640x640;" + std::string(26, ' ') +
                             "set faces::INPUT_SIDE to match the model"},
      {"yunet_no_bbox16.onnx",
       "face model outputs do not match the expected YuNet layout — missing bbox_16; the model provides [cls_8, "
       "obj_8, bbox_8, kps_8, cls_16, obj_16, kps_16, cls_32, obj_32, bbox_32, kps_32]"},
  };
  for (const Case& c : cases) {
    auto d = onnx::FaceDetector::open(tiny_model(c.file));
    ASSERT_FALSE(d) << c.file;
    EXPECT_EQ(d.error().to_string(), c.refusal);
  }
}

// try_detect hands the failure to its caller, while detect turns the same failure into a warning
// and an empty list.
TEST(FaceDetector, AFailedDetectionIsAnErrorThatDetectLogsAsNoFace) {
  const auto detector = open("yunet_fails_on_white.onnx");  // warms up on grey
  ASSERT_TRUE(detector);
  const lx_image::RgbImage white = lx_image::test::constant(64, 64, {255, 255, 255});
  auto failed = detector->try_detect(white);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Runtime);
  // Opened after the try_detect call, so the warning found below comes from detect. Its text is
  // built from the earlier error, so both calls must fail with the same words.
  lx_core::log::ScopedCapture capture;
  EXPECT_TRUE(detector->detect(white).empty());
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::faces",
                                "face detection failed: " + failed.error().to_string()));
}

// Walks one folder through three states: no model file gives an Info entry, a file that open
// refuses gives a Warn entry, and a usable file loads.
TEST(FaceDetector, LoadsFromTheFoldersOrSaysWhyNot) {
  lx_image::test::ScratchDir dir;
  const models::ModelRoots roots(std::nullopt, dir.path());
  {
    lx_core::log::ScopedCapture capture;
    EXPECT_FALSE(onnx::FaceDetector::load(roots));
    EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::faces",
                                  "face detector not present in " + dir.path().string() +
                                      "; culling will use saliency only"));
  }
  fs::copy_file(tiny_model("yunet_320.onnx"), dir / "face_detection_yunet_2023mar.onnx");
  {
    lx_core::log::ScopedCapture capture;
    EXPECT_FALSE(onnx::FaceDetector::load(roots));
    // The expected text stops partway through the refusal, so this relies on contains accepting
    // part of a message.
    EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::faces",
                                  "face detector unusable (face model wants a fixed 320x320 input"));
  }
  // The refused graph still holds this name, and copy_file fails on an existing target unless told
  // to overwrite.
  fs::copy_file(tiny_model("yunet.onnx"), dir / "face_detection_yunet_2023mar.onnx",
                fs::copy_options::overwrite_existing);
  EXPECT_TRUE(onnx::FaceDetector::load(roots));
}

}  // namespace
}  // namespace lx_ml::faces
