/*
 * Checks pixel conversion to 8-bit RGB, 8-bit RGBA and 16-bit RGB, then the contents of newly made
 * frames. The conversion tests use 1x1 frames, so each expected vector is one pixel's channels in
 * order. The frame tests cover zero-sized, zeroed, filled and copied images.
 */
#include "lx_image/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <gtest/gtest.h>

namespace lx_image {
namespace {

TEST(ToRgb8, ConvertsEveryDecodedKindPlainly) {
  // The 16-bit row sits on both sides of a rounding step: 128/257 is 0.498 and gives 0, 385/257 is
  // 1.498 and gives 1, 386/257 is 1.502 and gives 2.
  struct Case {
    const char* name;
    DynamicImage in;
    std::array<std::uint8_t, 3> out;
  } cases[] = {
      {"grey", GrayImage(1, 1, {77}), {77, 77, 77}},
      {"grey+alpha drops alpha", GrayAlphaImage(1, 1, {10, 0}), {10, 10, 10}},
      {"rgba drops alpha", RgbaImage(1, 1, {1, 2, 3, 4}), {1, 2, 3}},
      {"16-bit grey rounds v/257", Gray16Image(1, 1, {65535}), {255, 255, 255}},
      {"16-bit below a half step", Rgb16Image(1, 1, {128, 385, 386}), {0, 1, 2}},
      {"float clamps", Rgb32FImage(1, 1, {-1.0f, 0.5f, 2.0f}), {0, 128, 255}},
      {"float NaN is black", Rgba32FImage(1, 1, {std::nanf(""), 1.0f, 0.0f, 1.0f}), {0, 255, 0}},
  };
  for (const Case& c : cases) {
    const RgbImage out = to_rgb8(c.in);
    ASSERT_EQ(out.width, 1u) << c.name;
    EXPECT_EQ(out.data, std::vector<std::uint8_t>(c.out.begin(), c.out.end())) << c.name;
  }
}

TEST(ToRgba8, KeepsAlphaOrMakesTheFrameOpaque) {
  EXPECT_EQ(to_rgba8(GrayImage(1, 1, {77})).data, (std::vector<std::uint8_t>{77, 77, 77, 255}));
  EXPECT_EQ(to_rgba8(GrayAlphaImage(1, 1, {10, 20})).data, (std::vector<std::uint8_t>{10, 10, 10, 20}));
  EXPECT_EQ(to_rgba8(RgbImage(1, 1, {1, 2, 3})).data, (std::vector<std::uint8_t>{1, 2, 3, 255}));
  // Alpha is narrowed like colour: 32768/257 is about 127.502, so it rounds to 128.
  EXPECT_EQ(to_rgba8(Rgba16Image(1, 1, {257, 514, 0, 32768})).data, (std::vector<std::uint8_t>{1, 2, 0, 128}));
  EXPECT_EQ(to_rgba8(Rgb32FImage(1, 1, {0.0f, 0.5f, 1.0f})).data, (std::vector<std::uint8_t>{0, 128, 255, 255}));
}

TEST(ToRgb16, WidensBytesAndScalesFloats) {
  EXPECT_EQ(to_rgb16(RgbImage(1, 1, {0, 1, 255})).data, (std::vector<std::uint16_t>{0, 257, 65535}));
  // 0.5 * 65535 is 32767.5 and rounds up to 32768; values outside 0 to 1 clamp to the ends.
  EXPECT_EQ(to_rgb16(Rgb32FImage(1, 1, {0.5f, 1.5f, -1.0f})).data, (std::vector<std::uint16_t>{32768, 65535, 0}));
}

TEST(Image, EmptyFramesHaveNoPixels) {
  const RgbImage a(0, 5);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data.size(), 0u);
  EXPECT_EQ(to_rgb8(DynamicImage(Rgb16Image(3, 0))).data.size(), 0u);
}

// Frames of a few kilobytes come from the heap and of many megabytes from
// fresh huge pages; either way memory used and freed just before must not
// show through a frame made with its size alone, nor one filled with a pixel.
TEST(Image, FramesMadeWithASizeAreZeroWhereverTheirMemoryComesFrom) {
  // At three bytes a pixel these sides need 768, 4800 and 6,750,000 bytes.
  for (const std::uint32_t side : {16u, 40u, 1500u}) {
    SCOPED_TRACE(side);
    { RgbImage used = RgbImage::filled(side, side, std::array<std::uint8_t, 3>{7, 8, 9}); }
    // The block above has already destroyed its frame, so the allocator may hand the same memory
    // back; leftover 7, 8 or 9 would fail the zero check.
    const RgbImage zero(side, side);
    EXPECT_TRUE(std::all_of(zero.data.begin(), zero.data.end(), [](std::uint8_t v) { return v == 0; }));
    const RgbImage grey = RgbImage::filled(side, side, std::array<std::uint8_t, 3>{128, 128, 128});
    EXPECT_TRUE(std::all_of(grey.data.begin(), grey.data.end(), [](std::uint8_t v) { return v == 128; }));
    const RgbImage copy = grey;
    EXPECT_EQ(copy, grey);
  }
}

}  // namespace
}  // namespace lx_image
