#include "lx_image/encode.hpp"

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

TEST(EncodeJpeg, RefusesSidesPastTheFormatLimitWithTheExportHint) {
  const auto wide = encode::encode_jpeg(RgbImage(65536, 2), 90, true, false);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "65536×2 is past JPEG's 65535-pixel limit - export this one as TIFF or PNG");
  const auto tall = encode::encode_jpeg(RgbImage(1, 70000), 90, true, false);
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error(), "1×70000 is past JPEG's 65535-pixel limit - export this one as TIFF or PNG");
  // 65535 passes our check; libjpeg itself stops at 65500 and says so.
  const auto edge = encode::encode_jpeg(RgbImage(65535, 1), 90, true, false);
  ASSERT_FALSE(edge);
  EXPECT_TRUE(edge.error().starts_with("jpeg encode failed: ")) << edge.error();
  EXPECT_TRUE(encode::encode_jpeg(RgbImage(65500, 1), 90, true, false));
}

TEST(EncodeJpeg, AnEmptyFrameIsAnEncoderFailure) {
  const auto r = encode::encode_jpeg(RgbImage(0, 5), 90, true, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("jpeg encode failed: ")) << r.error();
}

TEST(EncodeJpeg, FullChromaMeansFourFourFourAndStandardMeansFourTwoZero) {
  const RgbImage frame = test::ramp(40, 30);
  struct Case {
    bool full, optimise;
    test::Sampling expect;
  };
  const Case cases[] = {{true, false, {1, 1, 1, 1, false}},
                        {true, true, {1, 1, 1, 1, false}},
                        {false, false, {2, 2, 1, 1, false}}};
  for (const Case& c : cases) {
    const auto bytes = encode::encode_jpeg(frame, 90, c.full, c.optimise);
    ASSERT_TRUE(bytes);
    const test::Sampling s = test::jpeg_sampling(*bytes);
    EXPECT_EQ(s.luma_h, c.expect.luma_h);
    EXPECT_EQ(s.luma_v, c.expect.luma_v);
    EXPECT_EQ(s.chroma_h, c.expect.chroma_h);
    EXPECT_EQ(s.chroma_v, c.expect.chroma_v);
    EXPECT_FALSE(s.progressive);
    // No application segments: the marker after SOI is a table, not APPn.
    EXPECT_FALSE((*bytes)[3] >= 0xE0 && (*bytes)[3] <= 0xEF);
  }
  // Tables fitted to the image make a different (here smaller) file.
  EXPECT_LT(encode::encode_jpeg(frame, 90, true, true)->size(), encode::encode_jpeg(frame, 90, true, false)->size());
}

TEST(EncodeJpeg, QualityIsClampedToOneThroughHundred) {
  const RgbImage frame = test::noise(24, 16);
  EXPECT_EQ(encode::encode_jpeg(frame, 0, true, false), encode::encode_jpeg(frame, 1, true, false));
  EXPECT_EQ(encode::encode_jpeg(frame, 250, true, false), encode::encode_jpeg(frame, 100, true, false));
  EXPECT_NE(encode::encode_jpeg(frame, 50, true, false), encode::encode_jpeg(frame, 100, true, false));
}

TEST(EncodeJpeg, DecodesBackCloseToTheFrame) {
  const RgbImage frame = test::ramp(33, 17);
  const auto bytes = encode::encode_jpeg(frame, 100, true, false);
  ASSERT_TRUE(bytes);
  const auto decoded = decode::decode_bytes(bytes->data(), bytes->size());
  ASSERT_TRUE(decoded);
  const RgbImage back = to_rgb8(*decoded);
  ASSERT_EQ(back.width, 33u);
  ASSERT_EQ(back.height, 17u);
  for (std::size_t i = 0; i < back.data.size(); ++i) ASSERT_NEAR(back.data[i], frame.data[i], 6) << i;
}

}  // namespace
}  // namespace lx_image

namespace lx_image {
namespace {

// Large frames are encoded in bands at once and joined with restart
// markers; the file must decode to exactly what one pass gives.
TEST(EncodeJpeg, BandsJoinedWithRestartsDecodeLikeOnePass) {
  struct Case {
    std::uint32_t w, h;
    bool full_chroma;
  };
  const Case cases[] = {{2000, 1000, true}, {1999, 1001, true}, {2001, 999, false}, {40000, 70, true},
                        {1200, 900, false}};
  for (const Case& c : cases) {
    RgbImage frame(c.w, c.h);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      frame.data[i] = static_cast<std::uint8_t>((i / 3 % c.w) * 255 / c.w + (seed >> 28));
    }
    std::vector<std::uint8_t> banded, single;
    parallel::with_threads(8, [&] { banded = encode::encode_jpeg(frame, 90, c.full_chroma, false).value(); });
    parallel::with_threads(1, [&] { single = encode::encode_jpeg(frame, 90, c.full_chroma, false).value(); });
    EXPECT_NE(banded, single) << c.w << "x" << c.h << ": not banded";
    auto a = decode::decode_bytes(banded.data(), banded.size());
    auto b = decode::decode_bytes(single.data(), single.size());
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b);
    const RgbImage fa = to_rgb8(*a), fb = to_rgb8(*b);
    EXPECT_EQ(fa.width, c.w);
    EXPECT_EQ(fa.height, c.h);
    EXPECT_TRUE(fa.data == fb.data) << c.w << "x" << c.h << (c.full_chroma ? " 4:4:4" : " 4:2:0");
  }
}

}  // namespace
}  // namespace lx_image
