/*
 * Synthetic frames go through the JPEG, PNG, TIFF and WebP encoders in memory, and the resulting
 * bytes are checked in two ways. Fixed header positions or tags show which layout was written, and
 * decoding the bytes again shows whether the pixels survived: exactly for the lossless formats,
 * within a tolerance for JPEG. Each encoder returns either bytes or an error text, so the size
 * limits and empty frames are pinned by that text. The last test encodes the same frame under
 * different thread counts and compares the decoded pictures. No test depends on another's result.
 */
#include "lx_image/encode.hpp"

#include <tiffio.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "lx_core/exif.hpp"
#include "lx_core/random.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

// Width and height are each pushed past the limit with the other side tiny, so the refusal must
// come from the single side and not from the pixel count. The text is compared whole, including
// width before height.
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
  // 65500 is the longest side that gets through both checks, so it must succeed.
  EXPECT_TRUE(encode::encode_jpeg(RgbImage(65500, 1), 90, true, false));
}

// One zero side is enough to make a frame empty, even with a height of 5. Only the prefix is
// compared, as the rest of the text is left open.
TEST(EncodeJpeg, AnEmptyFrameIsAnEncoderFailure) {
  const auto r = encode::encode_jpeg(RgbImage(0, 5), 90, true, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("jpeg encode failed: ")) << r.error();
}

// The sampling factors in the file tell the two modes apart: luma 1x1 against chroma 1x1 keeps a
// chroma sample per pixel (4:4:4), while luma 2x2 against chroma 1x1 keeps one per 2 x 2 pixels
// (4:2:0).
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

// Whole results are compared, so 0 must give the very bytes of 1, and 250 those of 100. The final
// inequality is needed as well: without it, an encoder that ignored quality or failed alike on
// each call would pass.
TEST(EncodeJpeg, QualityIsClampedToOneThroughHundred) {
  const RgbImage frame = test::noise(24, 16);
  EXPECT_EQ(encode::encode_jpeg(frame, 0, true, false), encode::encode_jpeg(frame, 1, true, false));
  EXPECT_EQ(encode::encode_jpeg(frame, 250, true, false), encode::encode_jpeg(frame, 100, true, false));
  EXPECT_NE(encode::encode_jpeg(frame, 50, true, false), encode::encode_jpeg(frame, 100, true, false));
}

// 33 x 17 is no multiple of the 8-pixel block, so the padded right and bottom edges are covered
// too. Even at quality 100 the colour conversion and rounding lose a little, hence a tolerance of
// 6 levels instead of equality.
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

using lx_core::settings::PngCompression;
using lx_core::settings::TiffCompression;

// EXPECT is used here because gtest's ASSERT macros need a function returning void. On failure an
// empty image comes back, which then also fails the caller's comparison with its frame.
RgbImage decoded_rgb(const std::vector<std::uint8_t>& bytes) {
  auto d = decode::decode_bytes(bytes.data(), bytes.size());
  EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
  return d ? to_rgb8(*d) : RgbImage();
}

TEST(EncodePng, EveryLevelIsLosslessAndBestIsSmallest) {
  const RgbImage frame = test::ramp(61, 37);
  std::size_t sizes[3] = {};
  int i = 0;
  for (PngCompression c : {PngCompression::Fast, PngCompression::Default, PngCompression::Best}) {
    const auto bytes = encode::png(frame, c);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::memcmp(bytes->data(), "\x89PNG\r\n\x1a\n", 8), 0);
    // The 8-byte signature, the chunk length and type (8 bytes) and width and height (8 bytes)
    // come first, which puts the bit depth at offset 24 and the colour type at 25.
    EXPECT_EQ((*bytes)[25], 2) << "colour type RGB";
    EXPECT_EQ((*bytes)[24], 8) << "8 bits per sample";
    EXPECT_EQ(decoded_rgb(*bytes), frame);
    sizes[i++] = bytes->size();
  }
  // Index 0 is Fast and 2 is Best, following the loop order. A tie is allowed, and Default's size
  // is not compared.
  EXPECT_LE(sizes[2], sizes[0]);
}

TEST(EncodePng, WritesAlphaForRgbaFrames) {
  RgbaImage frame(3, 2);
  // 24 bytes with values 0 to 230, so nothing wraps and the alpha bytes (30, 70, 110 and so on)
  // differ from pixel to pixel; a dropped or constant alpha would show.
  for (std::size_t k = 0; k < frame.data.size(); ++k) frame.data[k] = static_cast<std::uint8_t>(k * 10);
  const auto bytes = encode::png(frame, PngCompression::Fast);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[25], 6) << "colour type RGBA";
  auto back = decode::decode_bytes(bytes->data(), bytes->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RgbaImage>(*back), frame);
}

TEST(EncodePng, SixteenBitGreyKeepsEveryLevel) {
  // Levels whose two bytes differ, so a byte-order slip shows.
  Gray16Image frame(4, 3);
  // The highest level is 11 * 5461 + 1 = 60072, which still fits in 16 bits.
  for (std::size_t k = 0; k < frame.data.size(); ++k) frame.data[k] = static_cast<std::uint16_t>(k * 5461 + 1);
  frame.data[0] = 0x0102;
  const auto bytes = encode::png(frame, PngCompression::Fast);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ((*bytes)[24], 16) << "16 bits per sample";
  EXPECT_EQ((*bytes)[25], 0) << "colour type grey";
  auto back = decode::decode_bytes(bytes->data(), bytes->size());
  ASSERT_TRUE(back);
  // Checked before std::get, which would throw if the decoder had reduced the picture to another
  // type.
  ASSERT_TRUE(std::holds_alternative<Gray16Image>(*back));
  EXPECT_EQ(std::get<Gray16Image>(*back), frame);
}

TEST(EncodePng, AnEmptyFrameFailsWithItsText) {
  const auto r = encode::png(RgbImage(0, 3), PngCompression::Default);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("png encode failed: ")) << r.error();
}

// The primary directory of a TIFF in memory, read by the core's own TIFF
// structure reader (libtiff hides what it stores: it chops strips on read and
// does not know a predictor without compression).
struct TiffTags {
  std::map<std::uint16_t, std::uint32_t> numbers;  // first value of each numeric field
  std::map<std::uint16_t, lx_core::exif::Rational> rationals;
  bool little_endian = false;
  bool has(std::uint16_t tag) const { return numbers.contains(tag) || rationals.contains(tag); }
};

TiffTags tags_of(const std::vector<std::uint8_t>& bytes) {
  TiffTags t;
  auto exif = lx_core::exif::Exif::from_memory(bytes);
  EXPECT_TRUE(exif) << (exif ? "" : exif.error().to_string());
  if (!exif) return t;
  t.little_endian = exif->little_endian();
  for (const auto& f : exif->fields()) {
    // Other directories may repeat a tag number, and their values would overwrite the primary
    // one's in the maps.
    if (f.ifd != lx_core::exif::Ifd::Primary) continue;
    auto v = exif->value(f);
    if (!v) continue;
    // 16-bit and 32-bit fields land in the same map, so a test need not know which width the
    // writer chose. Only the first value is kept: 8, 8, 8 bits per sample reads as 8.
    if (auto* s = std::get_if<std::vector<std::uint16_t>>(&*v); s && !s->empty()) t.numbers[f.tag] = s->front();
    if (auto* l = std::get_if<std::vector<std::uint32_t>>(&*v); l && !l->empty()) t.numbers[f.tag] = l->front();
    if (auto* r = std::get_if<std::vector<lx_core::exif::Rational>>(&*v); r && !r->empty()) t.rationals[f.tag] = r->front();
    // The 0 is only a marker of presence, which lets has() find text fields such as the software
    // name.
    if (f.type == lx_core::exif::Type::Ascii) t.numbers[f.tag] = 0;
  }
  return t;
}

// In TIFF's numbering, compression 1 is none, 5 is LZW and 8 is Deflate; predictor 2 stores
// differences between neighbouring pixels, and 1 stores them as they are.
TEST(EncodeTiff, CompressionAndPredictorFollowTheOption) {
  const RgbImage frame = test::noise(50, 20);
  const struct {
    TiffCompression option;
    std::uint16_t compression, predictor;
  } cases[] = {{TiffCompression::None, 1, 1}, {TiffCompression::Lzw, 5, 2}, {TiffCompression::Deflate, 8, 2}};
  for (const auto& c : cases) {
    const auto bytes = encode::tiff(frame, c.option);
    ASSERT_TRUE(bytes) << bytes.error();
    TiffTags t = tags_of(*bytes);
    // Indexing adds a missing tag as 0, and none of the numbers expected here is 0, so an absent
    // field fails its check. It also means has() must only be asked about tags not indexed before.
    EXPECT_EQ(t.numbers[TIFFTAG_COMPRESSION], c.compression);
    EXPECT_EQ(t.numbers[TIFFTAG_PREDICTOR], c.predictor);
    EXPECT_EQ(t.numbers[TIFFTAG_PHOTOMETRIC], PHOTOMETRIC_RGB);
    EXPECT_EQ(t.numbers[TIFFTAG_BITSPERSAMPLE], 8u);
    EXPECT_EQ(t.numbers[TIFFTAG_SAMPLESPERPIXEL], 3u);
    EXPECT_EQ(t.numbers[TIFFTAG_RESOLUTIONUNIT], RESUNIT_NONE);
    EXPECT_EQ(t.rationals[TIFFTAG_XRESOLUTION], (lx_core::exif::Rational{1, 1}));
    EXPECT_EQ(t.rationals[TIFFTAG_YRESOLUTION], (lx_core::exif::Rational{1, 1}));
    EXPECT_EQ(t.numbers[TIFFTAG_ROWSPERSTRIP], 6667u) << "ceil(1e6 / 150), more rows than the frame has";
    EXPECT_TRUE(t.little_endian);
    EXPECT_FALSE(t.has(TIFFTAG_SOFTWARE) || t.has(TIFFTAG_DATETIME) || t.has(TIFFTAG_IMAGEDESCRIPTION));
    EXPECT_EQ(decoded_rgb(*bytes), frame);
  }
}

// The rows are 1,000,000 divided by the row's bytes (width * 3), rounded up. 333,334 pixels make
// 1,000,002 bytes and so 1 row, while 333,333 make 999,999 bytes and so 2; 1000 pixels give 333.3,
// hence 334.
TEST(EncodeTiff, StripsHoldAboutAMillionBytes) {
  const struct {
    std::uint32_t width, height, rows;
  } cases[] = {{400'000, 2, 1}, {333'334, 2, 1}, {1000, 400, 334}, {333'333, 2, 2}};
  for (const auto& c : cases) {
    const auto bytes = encode::tiff(RgbImage(c.width, c.height), TiffCompression::Lzw);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(tags_of(*bytes).numbers[TIFFTAG_ROWSPERSTRIP], c.rows) << c.width;
  }
}

TEST(EncodeWebp, WritesTheSimpleLosslessLayout) {
  const RgbImage frame = test::noise(31, 17);
  const auto bytes = encode::webp_lossless(frame);
  ASSERT_TRUE(bytes) << bytes.error();
  // 20 bytes are the RIFF header (12) and the first chunk's header (8), so the reads below stay
  // inside the buffer.
  ASSERT_GE(bytes->size(), 20u);
  EXPECT_EQ(std::memcmp(bytes->data(), "RIFF", 4), 0);
  // The size is little-endian and leaves out the first 8 bytes. The top byte is widened to
  // unsigned before the shift, since shifting it as an int could reach the sign bit.
  const std::uint32_t riff = (*bytes)[4] | (*bytes)[5] << 8 | (*bytes)[6] << 16 | std::uint32_t((*bytes)[7]) << 24;
  EXPECT_EQ(riff + 8, bytes->size());
  EXPECT_EQ(std::memcmp(bytes->data() + 8, "WEBPVP8L", 8), 0);
  EXPECT_EQ(decoded_rgb(*bytes), frame);
}

TEST(EncodeWebp, SidesPastTheCodecLimitFailWithTheirReasonButEncodeAsTiff) {
  for (std::uint32_t w : {16384u, 16385u}) {
    const RgbImage wide(w, 1);
    const auto webp = encode::webp_lossless(wide);
    ASSERT_FALSE(webp);
    EXPECT_EQ(webp.error(), fmt::format("webp encode failed: {}×1 is past WebP's 16383-pixel limit", w));
    EXPECT_TRUE(encode::tiff(wide, TiffCompression::None));
  }
  EXPECT_TRUE(encode::webp_lossless(RgbImage(16383, 1)));
  const auto empty = encode::webp_lossless(RgbImage(0, 0));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("webp encode failed: "));
}

TEST(Encoders, AFramePastJpegsLimitStillEncodesAsPngAndTiff) {
  const RgbImage wide(65536, 100);
  const auto jpeg = encode::encode_jpeg(wide, 90, false, false);
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error(), "65536×100 is past JPEG's 65535-pixel limit - export this one as TIFF or PNG");
  EXPECT_TRUE(encode::png(wide, PngCompression::Fast));
  EXPECT_TRUE(encode::tiff(wide, TiffCompression::Deflate));
}

}  // namespace
}  // namespace lx_image

namespace lx_image {
namespace {

// Large frames are encoded in bands at once and joined with restart
// markers; the file must decode to exactly what one pass gives.
TEST(EncodeJpeg, BandsJoinedWithRestartsDecodeLikeOnePass) {
  // The odd sizes leave partial blocks at the right and bottom edges, and the 40000 x 70 frame is
  // very wide but has few rows to split.
  struct Case {
    std::uint32_t w, h;
    bool full_chroma;
  };
  const Case cases[] = {{2000, 1000, true}, {1999, 1001, true}, {2001, 999, false}, {40000, 70, true},
                        {1200, 900, false}};
  for (const Case& c : cases) {
    RgbImage frame(c.w, c.h);
    lx_core::random::SplitMix64 rng(7);
    // A left-to-right ramp plus noise of 0 to 15, the same on each run because the seed is fixed.
    // Near the right edge the sum can pass 255 and wraps: 254 + 15 is stored as 13.
    for (std::size_t i = 0; i < frame.data.size(); ++i)
      frame.data[i] = static_cast<std::uint8_t>((i / 3 % c.w) * 255 / c.w + (rng.next() >> 60));
    std::vector<std::uint8_t> banded, single;
    parallel::with_threads(8, [&] { banded = encode::encode_jpeg(frame, 90, c.full_chroma, false).value(); });
    parallel::with_threads(1, [&] { single = encode::encode_jpeg(frame, 90, c.full_chroma, false).value(); });
    // Equal files would mean that eight threads took the single-pass route, and the comparison
    // below would then prove nothing about joining.
    EXPECT_NE(banded, single) << c.w << "x" << c.h << ": not banded";
    auto a = decode::decode_bytes(banded.data(), banded.size());
    auto b = decode::decode_bytes(single.data(), single.size());
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b);
    const RgbImage fa = to_rgb8(*a), fb = to_rgb8(*b);
    EXPECT_EQ(fa.width, c.w);
    EXPECT_EQ(fa.height, c.h);
    // The bands may change only how the coefficients are stored, so the pixels must match exactly
    // although JPEG is lossy. Comparing inside EXPECT_TRUE keeps the pixel data out of a failure
    // message.
    EXPECT_TRUE(fa.data == fb.data) << c.w << "x" << c.h << (c.full_chroma ? " 4:4:4" : " 4:2:0");
  }
}

}  // namespace
}  // namespace lx_image
