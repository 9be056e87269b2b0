// The eye reader over the tiny face-mesh and blendshape graphs of
// tests/models: constant landmarks whose opening is 0.3 and blink scores
// whose mean is 0.4, wherever the face is.
#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "lx_core/log.hpp"
#include "lx_ml/eyes.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "test_frames.hpp"

namespace lx_ml::eyes {
namespace {

namespace fs = std::filesystem;
using testing::tiny_model;

std::shared_ptr<const onnx::EyeReader> open(const char* mesh, const char* blend) {
  auto r = onnx::EyeReader::open(tiny_model(mesh), tiny_model(blend));
  EXPECT_TRUE(r) << mesh << ", " << blend << ": " << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

// A face of `side` pixels in a 100 x 100 photograph, eyes level.
faces::FaceBox face(float side) {
  faces::FaceBox f{0.3f, 0.3f, side / 100.0f, side / 100.0f, 0.9f, std::nullopt};
  f.eyes = std::pair{faces::Point{0.35f, 0.4f}, faces::Point{0.45f, 0.4f}};
  return f;
}

const lx_image::RgbImage kPhoto = lx_image::test::scene(100, 100);

TEST(EyeReader, ReadsBlinkAndOpeningOfAFace) {
  const auto reader = open("face_mesh.onnx", "face_blendshapes.onnx");
  ASSERT_TRUE(reader);
  const auto state = reader->read(kPhoto, face(50.0f));
  ASSERT_TRUE(state);
  EXPECT_FLOAT_EQ(state->blink, 0.4f);
  EXPECT_NEAR(state->open, 0.3f, 1e-5);
}

TEST(EyeReader, GatesFacesBySizePresenceAndEyePoints) {
  const auto reader = open("face_mesh.onnx", "face_blendshapes.onnx");
  const auto absent = open("face_mesh_presence_049.onnx", "face_blendshapes.onnx");
  lx_core::log::ScopedCapture capture;
  EXPECT_FALSE(reader->read(kPhoto, face(39.9f)));
  EXPECT_TRUE(reader->read(kPhoto, face(40.0f)));
  EXPECT_FALSE(absent->read(kPhoto, face(50.0f)));  // presence 0.49
  faces::FaceBox no_eyes = face(50.0f);
  no_eyes.eyes.reset();
  EXPECT_FALSE(reader->read(kPhoto, no_eyes));
  // None of these is a failure.
  for (const auto& e : capture->entries()) EXPECT_NE(e.level, lx_core::log::Level::Warn) << e.message;
}

TEST(EyeReader, AShortBlendshapeOutputIsLoggedAndGivesNoReading) {
  const auto reader = open("face_mesh.onnx", "face_blendshapes_10.onnx");
  ASSERT_TRUE(reader);
  lx_core::log::ScopedCapture capture;
  EXPECT_FALSE(reader->read(kPhoto, face(50.0f)));
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::eyes",
                                "reading the eyes failed: blendshape model gave 10 values"));
}

TEST(EyeReader, ARefinedRegionFollowsTheLandmarks) {
  // The constant mesh fits a box 56 crop pixels wide (x 100 to 156) centred
  // 28 pixels right of the first crop's own centre: the refined region is
  // 1.5 x 56/256 of the first region's side.
  const auto reader = open("face_mesh.onnx", "face_blendshapes.onnx");
  const Roi first = first_region(face(50.0f), 100, 100);
  auto mesh = reader->mesh(kPhoto, first);
  ASSERT_TRUE(mesh);
  const Roi refined = roi_from_landmarks(mesh->points);
  EXPECT_NEAR(refined.w, 1.5f * 56.0f / 256.0f * first.w, 1e-3);
  EXPECT_NEAR(refined.angle, 0.0f, 1e-6);
}

TEST(EyeReader, LoadsBothGraphsFromTheFoldersOrSaysWhyNot) {
  lx_image::test::ScratchDir dir;
  const models::ModelRoots roots(std::nullopt, dir.path());
  fs::copy_file(tiny_model("face_mesh.onnx"), dir / "face_landmarks.onnx");
  {
    lx_core::log::ScopedCapture capture;
    EXPECT_FALSE(onnx::EyeReader::load(roots));
    EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::eyes",
                                  "eye models not present in " + dir.path().string() +
                                      "; closed eyes will not be looked for"));
  }
  fs::copy_file(tiny_model("face_blendshapes.onnx"), dir / "face_blendshapes.onnx");
  EXPECT_TRUE(onnx::EyeReader::load(roots));
  fs::copy_file(tiny_model("face_mesh_one_output.onnx"), dir / "face_landmarks.onnx",
                fs::copy_options::overwrite_existing);
  {
    lx_core::log::ScopedCapture capture;
    EXPECT_FALSE(onnx::EyeReader::load(roots));
    EXPECT_TRUE(capture->contains(
        lx_core::log::Level::Warn, "lx_ml::eyes",
        "eye models unusable (face mesh model has outputs [Identity]; expected the landmarks and a presence score); "
        "closed eyes will not be looked for"));
  }
}

}  // namespace
}  // namespace lx_ml::eyes
