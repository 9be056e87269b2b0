// The camera look and the lens measurement on real camera photographs: a
// develop of each that is flatter than the camera's own rendering, fitted
// against the camera's file as it lies on disk.
#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/lens.hpp"
#include "lx_image/lens_fit.hpp"
#include "test_frames.hpp"

namespace lx_image::camera_look {
namespace {

namespace fs = std::filesystem;

const fs::path kPhotos = test::fixtures_dir() / "photos";

// The camera's rendering as a viewer shows it: decoded and turned upright.
RgbImage upright(const fs::path& file) {
  auto decoded = decode::decode_file(file);
  EXPECT_TRUE(decoded) << file;
  if (!decoded) return {};
  return to_rgb8(decode::apply_orientation(std::move(*decoded), decode::jpeg_orientation(file).value_or(1)));
}

// Our develop of the same exposure: flatter and a little darker than the
// camera's rendering (levels 0 ... 255 land on 20 ... 198).
RgbImage flatter(RgbImage f) {
  for (auto& v : f.data) v = static_cast<std::uint8_t>((v * 7 + 5) / 10 + 20);
  return f;
}

// How close `ours` comes to the camera once the look is applied in full,
// against how close it was.
struct Closer {
  double before, after;
};
Closer closer(const RgbImage& ours, const RgbImage& camera, const LookLut& look) {
  RgbImage applied = ours;
  look.apply_inner(applied, look.grid ? &*look.grid : nullptr, 100.0f);
  return {test::rmse(ours, camera), test::rmse(applied, camera)};
}

TEST(CameraFixtures, TheLookOfARealCameraJpegBringsAFlatterDevelopToIt) {
  if (!fs::is_directory(kPhotos)) GTEST_SKIP() << "no shared photo fixtures at " << kPhotos;
  for (const char* name : {"cameras/Canon_PowerShot_S40.jpg", "cameras/Reconyx_HC500_Hyperfire.jpg"}) {
    const fs::path file = kPhotos / name;
    const RgbImage camera = upright(file);
    const RgbImage ours = flatter(camera);
    const Solved s = for_source(false, ours, {file});
    EXPECT_EQ(s.how, LookHow::Fitted) << name;
    ASSERT_TRUE(s.look) << name;
    EXPECT_FALSE(s.look->is_plain()) << name;
    const Closer c = closer(ours, camera, *s.look);
    EXPECT_LT(c.after, 0.15 * c.before) << name << ": " << c.after << " from " << c.before;
    // Nothing was straightened: a measurement, when trusted, finds nothing.
    if (s.lens) {
      EXPECT_LE(std::abs(s.lens->distortion), 1.0f) << name;
    }
  }
}

TEST(CameraFixtures, EveryOrientationIsTurnedUprightBeforeTheFit) {
  const fs::path dir = kPhotos / "orientation";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no shared orientation photographs at " << dir;
  // Our develop is the upright frame (as the decoder turns it, which the
  // orientation tests check); the look is fitted against the file as it lies
  // on disk. Fitted without turning it, a file on its side (orientations 5
  // to 8) would no longer read as a pair, and a mirrored one (2 to 4) would
  // pair unrelated pixels and end far from the camera's rendering.
  for (const char* shape : {"landscape", "portrait"})
    for (int o = 1; o <= 8; ++o) {
      const fs::path file = dir / (std::string(shape) + "_" + std::to_string(o) + ".jpg");
      const RgbImage camera = upright(file);
      const RgbImage ours = flatter(camera);
      const Solved s = for_source(false, ours, {file});
      EXPECT_EQ(s.how, LookHow::Fitted) << file;
      ASSERT_TRUE(s.look) << file;
      const Closer c = closer(ours, camera, *s.look);
      EXPECT_LT(c.after, 0.15 * c.before) << file << ": " << c.after << " from " << c.before;
    }
}

TEST(CameraFixtures, TheLensMeasurementFindsACorrectionOfARealPhotograph) {
  const fs::path file = kPhotos / "cameras" / "Reconyx_HC500_Hyperfire.jpg";
  if (!fs::exists(file)) GTEST_SKIP() << "no shared camera photograph at " << file;
  const RgbImage ours = upright(file);
  for (const float d : {-24.0f, 15.5f}) {
    RgbImage camera = ours;
    lens::apply(camera, lx_core::model::Lens{d, 0.0f, 0.0f});
    const auto fit = lens_fit::solve(ours, camera);
    ASSERT_TRUE(fit) << d;
    EXPECT_NEAR(fit->distortion, d, 1.0f);
  }
}

}  // namespace
}  // namespace lx_image::camera_look
