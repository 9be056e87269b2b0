/*
 * Checks the two ways a picture gets an aesthetic score: a linear head read from a weights file,
 * and a classical measure that needs no model. The head tests write small files into a scratch
 * folder, load them and compare scores or error texts. The classical tests use synthetic frames
 * with exact, reference or bounded results.
 */
#include "lx_ml/aesthetic.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>

#include "decode_support.hpp"
#include "reference_frames.hpp"
#include "test_frames.hpp"

namespace lx_ml::aesthetic {
namespace {

// Writes little-endian floats whatever the host's byte order; `extra_bytes` adds zeros, which lets
// a test choose any file size.
void write_floats(const std::filesystem::path& path, const std::vector<float>& values, std::size_t extra_bytes = 0) {
  std::ofstream out(path, std::ios::binary);
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) out.put(static_cast<char>((bits >> (8 * b)) & 0xFF));
  }
  for (std::size_t i = 0; i < extra_bytes; ++i) out.put('\0');
}

TEST(AestheticHead, ReadsWeightsThenBiasAndScoresOverTheShorterLength) {
  lx_image::test::ScratchDir dir;
  std::vector<float> values(513, 0.0f);
  values[0] = 2.0f;
  values[1] = -1.0f;
  values[511] = 100.0f;
  values[512] = 0.5f;  // bias
  write_floats(dir.path() / "head.bin", values);
  auto head = AestheticHead::load(dir.path() / "head.bin");
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->weights.size(), 512u);
  EXPECT_EQ(head->bias, 0.5f);
  const std::vector<float> embedding = {1.0f, 3.0f};
  // Only the first two weights take part, 1 x 2 + 3 x -1 + 0.5 = -0.5; the 100 at index 511 must
  // not show.
  EXPECT_FLOAT_EQ(head->score(embedding), 2.0f - 3.0f + 0.5f);
  std::vector<float> wide(600, 1.0f);
  // The 88 values past the 512 weights are ignored, giving 101.5.
  EXPECT_FLOAT_EQ(head->score(wide), 2.0f - 1.0f + 100.0f + 0.5f);
}

TEST(AestheticHead, AFileOfZerosScoresEverythingZero) {
  lx_image::test::ScratchDir dir;
  write_floats(dir.path() / "zeros.bin", std::vector<float>(513, 0.0f));
  auto head = AestheticHead::load(dir.path() / "zeros.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->score(std::vector<float>(512, 0.7f)), 0.0f);
}

TEST(AestheticHead, RefusesFilesOfTheWrongSizeAndMissingFiles) {
  lx_image::test::ScratchDir dir;
  // A valid file has 513 floats of 4 bytes, 2052 in all: 2048 lacks the bias and 2056 has one
  // float too many.
  for (const std::size_t bytes : {std::size_t{2048}, std::size_t{2056}, std::size_t{0}}) {
    const auto path = dir.path() / ("head-" + std::to_string(bytes));
    write_floats(path, {}, bytes);
    auto head = AestheticHead::load(path);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().to_string(),
              "aesthetic weights file has bad size " + std::to_string(bytes) + " (expected 2052)");
  }
  auto missing = AestheticHead::load(dir.path() / "none.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
  EXPECT_EQ(missing.error().to_string(),
            "io error on " + (dir.path() / "none.bin").string() + ": No such file or directory");
}

TEST(ClassicalAesthetic, UniformFramesScoreExactlyTwoAndOthersMatchTheReference) {
  EXPECT_EQ(classical(lx_image::test::constant(300, 200, {128, 128, 128})), 2.0f);
  EXPECT_EQ(classical(lx_image::test::constant(5, 5, {200, 200, 200})), 2.0f);
  EXPECT_EQ(classical(lx_image::RgbImage()), 2.0f);
  EXPECT_NEAR(classical(test::pattern(64, 48)), 7.0105473, 1e-5);   // tests/reference/measures.py
  EXPECT_NEAR(classical(test::pattern(300, 200)), 6.85529686, 1e-5);
  // No reference value here, only the bounds of the scale, 1 to 10.
  const float vivid = classical(lx_image::test::checker(256, 256, 8, {255, 0, 0}, {0, 0, 255}));
  EXPECT_GE(vivid, 1.0f);
  EXPECT_LE(vivid, 10.0f);
}

}  // namespace
}  // namespace lx_ml::aesthetic
