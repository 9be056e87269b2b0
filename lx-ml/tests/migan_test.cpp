// The learned inpainter: the byte conversions both ways, window checks, and
// the tiny graphs of tests/models run for real.
#include <gtest/gtest.h>

#include <cmath>

#include "lx_core/log.hpp"
#include "lx_ml/migan.hpp"
#include "lx_ml/testing/temp_folder.hpp"
#include "lx_ml/testing/tiny_models.hpp"

namespace lx_ml::migan {
namespace {

using testing::tiny_model;

// The input is interleaved pixels and the output is planes, R R G G B B. 0.5 * 255 = 127.5 rounds
// up to 128, -1 and NaN become 0, 2 is held at 255, and 0.2 gives 51.
TEST(MiganBytes, WindowToPlanesClampedAndRoundedHalfUp) {
  // Two pixels: (0.5, -1, 2) and (NaN, 1, 0.2).
  const std::vector<float> window{0.5f, -1.0f, 2.0f, std::nanf(""), 1.0f, 0.2f};
  EXPECT_EQ(pack(window, 2, 1), (std::vector<std::uint8_t>{128, 0, 0, 255, 255, 51}));
}

TEST(MiganBytes, TheHoleBecomesZeroAndKnownPixels255) {
  // Each byte comes out one lower, wrapping at zero: 0 becomes 255, 1 becomes 0, 255 becomes 254.
  // So a hole must be flagged with exactly 1 to read as 0 in the mask.
  EXPECT_EQ(known_mask(std::vector<std::uint8_t>{1, 0, 255, 2}), (std::vector<std::uint8_t>{0, 255, 254, 1}));
}

TEST(MiganBytes, PlanesBackToTriples) {
  const std::vector<std::uint8_t> planes{0, 255, 51, 102, 255, 0};  // R R G G B B
  // Pixel 0 gathers bytes 0, 2 and 4 of the planes (0, 51, 255), pixel 1 bytes 1, 3 and 5. Each is
  // divided by 255, so 102 gives 0.4.
  EXPECT_EQ(unpack(planes, 2, 1), (std::vector<float>{0.0f, 51.0f / 255.0f, 1.0f, 1.0f, 0.4f, 0.0f}));
}

TEST(MiganGraph, FillsTheHoleAndKeepsTheRest) {
  // migan.onnx answers the window where it is known and 0 in the hole.
  auto model = onnx::Migan::open(tiny_model("migan.onnx"));
  ASSERT_TRUE(model) << model.error().to_string();
  // Unequal sides make a mix-up of width and height visible; a square window would hide it.
  const std::uint32_t w = 7, h = 5;
  std::vector<float> window(3 * w * h);
  // Values run from 0 to 1 in steps of 0.1, so clamping plays no part in the expected result.
  for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<float>(i % 11) / 10.0f;
  std::vector<std::uint8_t> hole(w * h, 0);
  hole[2 * w + 3] = 1;
  const std::vector<float> before = window;
  auto out = (*model)->inpaint(window, w, h, hole);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), window.size());
  for (std::size_t p = 0; p < std::size_t{w} * h; ++p)
    for (std::size_t c = 0; c < 3; ++c) {
      // Known pixels pass through bytes and lose precision: 0.1 * 255 = 25.5 becomes 26 and
      // returns as about 0.102. The comparison is therefore with the rounded value, not the input.
      const float want = hole[p] ? 0.0f : std::round(window[3 * p + c] * 255.0f) / 255.0f;
      ASSERT_NEAR((*out)[3 * p + c], want, 1e-6f) << p << "," << c;
    }
  EXPECT_EQ(window, before);

  // A window whose values do not match its size.
  auto wrong = (*model)->inpaint(window, w, h + 1, hole);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "window does not match 7x6");
  // Empty buffers do match a size of 0 x 0, yet a window without pixels is still refused.
  EXPECT_FALSE((*model)->inpaint({}, 0, 0, {}));

  // A graph answering the window transposed; square windows pass (its
  // warm-up does), others are refused.
  auto turned = onnx::Migan::open(tiny_model("migan_transposed.onnx"));
  ASSERT_TRUE(turned) << turned.error().to_string();
  auto swapped = (*turned)->inpaint(window, w, h, hole);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().to_string(), "MI-GAN answered [1, 3, 7, 5] for a (1, 3, 5, 7) window");
}

TEST(MiganGraph, RefusalsAtOpenAndTheirWarnings) {
  struct Case {
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {"migan_float.onnx",
       "MI-GAN input image is float, not uint8; this expects the pipeline export (migan_pipeline_v2.onnx), not the "
       "bare generator"},
      {"double.onnx",
       "MI-GAN input x is float, not uint8; this expects the pipeline export (migan_pipeline_v2.onnx), not the bare "
       "generator"},
  };
  for (const Case& c : cases) {
    auto model = onnx::Migan::open(tiny_model(c.file));
    ASSERT_FALSE(model) << c.file;
    EXPECT_EQ(model.error().to_string(), c.text);
  }

  // The folder is the user root and there is no built-in root, so what load finds depends on this
  // test alone. An absent file is logged as Info, one that fails to open as Warn; both give a null
  // pointer.
  testing::TempFolder folder;
  lx_core::log::ScopedCapture capture;
  const models::ModelRoots roots(std::nullopt, folder.path());
  EXPECT_EQ(onnx::Migan::load(roots), nullptr);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Info, "lx_ml::migan",
                                "MI-GAN not present in " + roots.describe() +
                                    "; large removals are laid out by the patch search"));
  // The float graph takes the file name that load looks for, so the file is found and then
  // refused.
  std::filesystem::copy_file(tiny_model("migan_float.onnx"), folder.path() / "migan_pipeline_v2.onnx");
  EXPECT_EQ(onnx::Migan::load(roots), nullptr);
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::migan", "MI-GAN unusable (MI-GAN input image is"));
}

}  // namespace
}  // namespace lx_ml::migan
