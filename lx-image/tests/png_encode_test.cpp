/*
 * Encodes small frames as PNG, decodes them again and compares the bytes, which a lossless format
 * must return at any compression level. Frames whose size or buffer cannot be encoded must answer
 * an error.
 */
#include <gtest/gtest.h>

#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"

namespace lx_image::encode {
namespace {

using lx_core::settings::PngCompression;

// A failed decode or another pixel kind is recorded as a failure and gives a default F, so no null
// is dereferenced.
template <class F>
F decoded_as(const std::vector<std::uint8_t>& bytes) {
  auto d = decode::decode_bytes(bytes.data(), bytes.size());
  EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
  const F* f = d ? std::get_if<F>(&*d) : nullptr;
  EXPECT_TRUE(f) << "another pixel kind";
  return f ? *f : F();
}

TEST(PngEncode, GreyRgbAndRgbaComeBackExactlyAtEveryLevel) {
  GrayImage grey(37, 5);
  RgbImage rgb(37, 5);
  RgbaImage rgba(37, 5);
  // An odd factor repeats no byte within 256 steps, so shifted data shows.
  for (std::size_t i = 0; i < grey.data.size(); ++i) grey.data[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < rgb.data.size(); ++i) rgb.data[i] = static_cast<std::uint8_t>(i * 13);
  for (std::size_t i = 0; i < rgba.data.size(); ++i) rgba.data[i] = static_cast<std::uint8_t>(i * 31);
  for (auto level : {PngCompression::Fast, PngCompression::Default, PngCompression::Best}) {
    EXPECT_EQ(decoded_as<GrayImage>(png(grey, level).value()).data, grey.data);
    EXPECT_EQ(decoded_as<RgbImage>(png(rgb, level).value()).data, rgb.data);
    EXPECT_EQ(decoded_as<RgbaImage>(png(rgba, level).value()).data, rgba.data);
  }
}

TEST(PngEncode, RefusesFramesWithoutPixels) {
  EXPECT_EQ(png(RgbImage(0, 4), PngCompression::Fast).error(), "png encode failed: 0x4 has no pixels");
  RgbImage short_buffer(4, 4);
  // 4 x 4 RGB needs 48 bytes.
  short_buffer.data.resize(10);
  EXPECT_TRUE(png(short_buffer, PngCompression::Fast).error().starts_with("png encode failed: "));
}

}  // namespace
}  // namespace lx_image::encode
