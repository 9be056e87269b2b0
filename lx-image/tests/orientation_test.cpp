/*
 * Checks that the orientation is read from JPEG, PNG, WebP, HEIF and TIFF files and applied so
 * that the picture stands upright. The helpers build small files around a chosen orientation, and
 * the tests write the bytes to a scratch directory and read the value back. Other tests cover the
 * pixel mapping on a 3 x 2 frame, the swapped header size and the thumbnail correlation. The last
 * test uses that correlation to compare real photographs and is skipped when their directory does
 * not exist.
 */
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "lx_image/decode.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using decode::apply_orientation;

// A 3 x 2 grey frame whose pixels are 1..6 in row order:
//   1 2 3
//   4 5 6
GrayImage numbered() { return GrayImage(3, 2, {1, 2, 3, 4, 5, 6}); }

TEST(ApplyOrientation, TurnsAndMirrorsAsTheExifTableSays) {
  struct Case {
    std::uint16_t orientation;
    std::uint32_t w, h;
    std::vector<std::uint8_t> pixels;
  };
  // Orientations 5 to 8 swap width and height. For 6 the first output row is the left column read
  // from the bottom up, 4 then 1. The values 0 and 9 lie outside the table and must leave the
  // frame as it is.
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}},
      {2, 3, 2, {3, 2, 1, 6, 5, 4}},  // mirror left-right
      {3, 3, 2, {6, 5, 4, 3, 2, 1}},  // 180°
      {4, 3, 2, {4, 5, 6, 1, 2, 3}},  // mirror top-bottom
      {5, 2, 3, {1, 4, 2, 5, 3, 6}},  // 90° clockwise, then mirrored
      {6, 2, 3, {4, 1, 5, 2, 6, 3}},  // 90° clockwise
      {7, 2, 3, {6, 3, 5, 2, 4, 1}},  // 270° clockwise, then mirrored
      {8, 2, 3, {3, 6, 2, 5, 1, 4}},  // 270° clockwise
      {0, 3, 2, {1, 2, 3, 4, 5, 6}},
      {9, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    const DynamicImage out = apply_orientation(DynamicImage(numbered()), c.orientation);
    ASSERT_TRUE(std::holds_alternative<GrayImage>(out));
    EXPECT_EQ(std::get<GrayImage>(out), GrayImage(c.w, c.h, c.pixels)) << "orientation " << c.orientation;
  }
}

// The EXIF block in each container jpeg_orientation recognises.
std::vector<std::uint8_t> png_with_exif(std::uint16_t orientation) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over its output in pieces; the address of out travels as the io pointer, so the
  // callback can append each piece without capturing anything.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, 2, 2, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<std::uint8_t> exif;
  // Orientation 0 leaves the eXIf chunk out, which gives a PNG without any orientation.
  if (orientation != 0) {
    exif = test::tiff_exif_block(orientation);
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  }
  // The eXIf data has to be set before this call, which writes it out; png_write_end below gets no
  // info struct and so could not add it later.
  png_write_info(png, info);
  std::uint8_t row[6] = {1, 2, 3, 4, 5, 6};
  png_write_row(png, row);
  png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> webp_with_exif(std::uint16_t orientation) {
  const RgbImage frame = test::ramp(4, 4);
  std::uint8_t* data = nullptr;
  // The stride is 12 bytes, 4 pixels of 3 channels. The encoder allocates the buffer, so it is
  // copied and then released with WebPFree.
  const std::size_t size = WebPEncodeLosslessRGB(frame.data.data(), 4, 4, 12, &data);
  std::vector<std::uint8_t> plain(data, data + size);
  WebPFree(data);
  // RIFF header, the image chunk, then an EXIF chunk.
  std::vector<std::uint8_t> out(plain.begin(), plain.end());
  const auto tiff = test::tiff_exif_block(orientation);
  const std::uint32_t n = static_cast<std::uint32_t>(tiff.size());
  // The chunk size is little-endian and only its low byte is filled in, so the block must stay
  // below 256 bytes.
  const std::uint8_t head[8] = {'E', 'X', 'I', 'F', static_cast<std::uint8_t>(n), 0, 0, 0};
  out.insert(out.end(), head, head + 8);
  out.insert(out.end(), tiff.begin(), tiff.end());
  // RIFF chunks start on even offsets. The padding byte is not counted in the chunk's own size,
  // but it does count in the RIFF size below.
  if (n & 1) out.push_back(0);
  // The RIFF size leaves out the first 8 bytes, the tag and the size field itself. It is patched
  // last because the chunk and its padding have just lengthened the file.
  const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  return out;
}

// HEIF fields are big-endian, unlike the RIFF sizes above: 6 is written as 0, 0, 0, 6.
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
// The size field counts its own 4 bytes and the 4 of the type, so a body of 10 bytes gives a box
// of size 18. The type must have at least four characters.
void box(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
  put32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
}

// ftyp (heic, compatible mif1), meta { hdlr, iinf { infe v2 item 1 "Exif" },
// iloc v0 one extent }, then the item: 4-byte TIFF offset 6, "Exif\0\0", TIFF.
std::vector<std::uint8_t> heif_with_exif(std::uint16_t orientation) {
  std::vector<std::uint8_t> ftyp = {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  std::vector<std::uint8_t> item;
  // The offset counts from the end of this field, so 6 steps over the "Exif" head and lands on the
  // TIFF block.
  put32(item, 6);
  const char exif_head[6] = {'E', 'x', 'i', 'f', 0, 0};
  item.insert(item.end(), exif_head, exif_head + 6);
  const auto tiff = test::tiff_exif_block(orientation);
  item.insert(item.end(), tiff.begin(), tiff.end());

  std::vector<std::uint8_t> infe = {2, 0, 0, 0};  // version 2
  put16(infe, 1);                                 // item id
  put16(infe, 0);                                 // protection
  // The item type, followed by the terminator of an empty item name.
  infe.insert(infe.end(), {'E', 'x', 'i', 'f', 0});
  std::vector<std::uint8_t> iinf = {0, 0, 0, 0};
  put16(iinf, 1);
  box(iinf, "infe", infe);

  const auto build = [&](std::uint32_t item_offset) {
    // The first four bytes are version and flags. The zero in the last byte means that there is no
    // base offset field, so the extent's offset stands alone.
    std::vector<std::uint8_t> iloc = {0, 0, 0, 0, 0x44, 0x00};  // offset and length 4 bytes
    put16(iloc, 1);                                            // item count
    put16(iloc, 1);                                            // item id
    put16(iloc, 0);                                            // data reference
    put16(iloc, 1);                                            // extents
    put32(iloc, item_offset);
    put32(iloc, static_cast<std::uint32_t>(item.size()));
    std::vector<std::uint8_t> meta = {0, 0, 0, 0};
    box(meta, "hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    box(meta, "iinf", iinf);
    box(meta, "iloc", iloc);
    std::vector<std::uint8_t> out;
    box(out, "ftyp", ftyp);
    box(out, "meta", meta);
    box(out, "mdat", item);
    return out;
  };
  // iloc needs the item's offset from the start of the file, which depends on the boxes before it.
  // The offset field takes 4 bytes whatever its value, so a trial build with 0 already has the
  // final length. The item is the tail of the file, hence its offset is the total length less its
  // own size.
  const std::size_t before_item = build(0).size() - item.size();
  return build(static_cast<std::uint32_t>(before_item));
}

// TIFF carries the orientation as a tag of the image's own directory, so no EXIF block is built
// here. The file is read back only after TIFFClose, which writes out the directory.
std::vector<std::uint8_t> tiff_with_orientation(const std::filesystem::path& p, std::uint16_t orientation) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  std::uint8_t row[6] = {};
  TIFFWriteScanline(t, row, 0, 0);
  TIFFClose(t);
  return test::read_bytes(p);
}

TEST(JpegOrientation, ReadsTheExifBlockOfEveryKnownContainer) {
  test::ScratchDir dir;
  const auto jpeg = test::jpeg_of(test::ramp(4, 4));
  // 300 shows that a value outside 1 to 8 is returned as stored rather than dropped. It also needs
  // both bytes: 300 is 0x012C, and the low byte alone would read as 44.
  for (std::uint16_t o : {std::uint16_t{1}, std::uint16_t{6}, std::uint16_t{8}, std::uint16_t{300}}) {
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
        {"a.jpg", test::with_exif_orientation(jpeg, o)},
        {"a.png", png_with_exif(o)},
        {"a.webp", webp_with_exif(o)},
        {"a.heic", heif_with_exif(o)},
        {"a.tif", tiff_with_orientation(dir / "t.tif", o)},
    };
    for (const auto& [name, bytes] : files) {
      if (name == "a.tif" && o > 8) continue;  // libtiff refuses to write such a value
      test::write_bytes(dir / name, bytes);
      EXPECT_EQ(decode::jpeg_orientation(dir / name), std::optional<std::uint16_t>(o)) << name << " " << o;
    }
  }
}

// A file without the block, a file that is no image and a path that does not exist all give the
// same empty result.
TEST(JpegOrientation, IsAbsentWithoutExifOrFile) {
  test::ScratchDir dir;
  test::write_bytes(dir / "plain.png", png_with_exif(0));
  test::write_bytes(dir / "plain.jpg", test::jpeg_of(test::ramp(4, 4)));
  test::write_bytes(dir / "text.txt", {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(decode::jpeg_orientation(dir / "plain.png"), std::nullopt);
  EXPECT_EQ(decode::jpeg_orientation(dir / "plain.jpg"), std::nullopt);
  EXPECT_EQ(decode::jpeg_orientation(dir / "text.txt"), std::nullopt);
  EXPECT_EQ(decode::jpeg_orientation(dir / "missing.jpg"), std::nullopt);
}

TEST(UprightDims, SwapsTheHeaderSizeForRotatedOrientations) {
  test::ScratchDir dir;
  const auto jpeg = test::jpeg_of(test::ramp(40, 30));
  test::write_bytes(dir / "six.jpg", test::with_exif_orientation(jpeg, 6));
  test::write_bytes(dir / "three.jpg", test::with_exif_orientation(jpeg, 3));
  // The stored size is 40 x 30. Orientation 6 is a quarter turn and swaps it, while 3 is a half
  // turn and keeps it.
  EXPECT_EQ(decode::upright_dims(dir / "six.jpg"), (std::pair<std::uint32_t, std::uint32_t>{30, 40}));
  EXPECT_EQ(decode::upright_dims(dir / "three.jpg"), (std::pair<std::uint32_t, std::uint32_t>{40, 30}));
  EXPECT_EQ(decode::upright_dims(dir / "none.jpg"), std::nullopt);
}

TEST(ThumbLuma, CorrelatesAFrameWithItselfAndNotWithItsMirror) {
  const RgbImage f = test::noise(50, 40);
  const auto a = decode::thumb_luma(f);
  ASSERT_EQ(a.size(), 1024u);
  EXPECT_NEAR(decode::luma_correlation(a, a), 1.0f, 1e-5f);
  EXPECT_LT(decode::luma_correlation(a, decode::thumb_luma(apply_orientation(DynamicImage(f), 2))), 0.5f);
  // Thumbnails of different lengths give the lowest float instead of an error, so the result falls
  // below any threshold a caller compares it with.
  EXPECT_EQ(decode::luma_correlation(a, {}), std::numeric_limits<float>::lowest());
  EXPECT_EQ(decode::luma_correlation(std::vector<float>(1024, 7.0f), a), 0.0f);  // flat: no correlation
}

// Real camera JPEGs carrying orientations 1 to 8: each, once turned upright,
// shows the same picture as the file that needs no turning.
TEST(RealOrientationFixtures, EveryOrientationLoadsUpright) {
  const auto dir = test::fixtures_dir() / "photos" / "orientation";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "the real camera photographs are not at " << dir;
  for (const char* shape : {"landscape", "portrait"}) {
    const auto reference_path = dir / (std::string(shape) + "_1.jpg");
    auto reference = decode::load_for_proxy(std::nullopt, reference_path);
    ASSERT_TRUE(reference) << reference.error().to_string();
    const auto want = decode::thumb_luma(apply_orientation(reference->image, reference->orientation));
    // Starting at 1 includes the reference file itself, so the pair that must match trivially is
    // checked too.
    for (int o = 1; o <= 8; ++o) {
      const auto path = dir / (std::string(shape) + "_" + std::to_string(o) + ".jpg");
      auto loaded = decode::load_for_proxy(std::nullopt, path);
      ASSERT_TRUE(loaded) << path << ": " << loaded.error().to_string();
      EXPECT_EQ(loaded->orientation, o) << path;
      EXPECT_EQ(loaded->source, decode::LoadSource::Decoded);
      // The image is moved out of loaded here, so the checks below use upright.
      const DynamicImage upright = apply_orientation(std::move(loaded->image), loaded->orientation);
      // The shape catches a missed quarter turn. A wrong mirror or half turn keeps the shape, and
      // only the correlation below can reveal it.
      const bool landscape = width_of(upright) > height_of(upright);
      EXPECT_EQ(landscape, std::string(shape) == "landscape") << path;
      EXPECT_GT(decode::luma_correlation(decode::thumb_luma(upright), want), 0.95f) << path;
      // The size worked out for the path must agree with the picture after decoding and turning.
      const auto dims = decode::upright_dims(path);
      ASSERT_TRUE(dims);
      EXPECT_EQ(dims->first, width_of(upright));
      EXPECT_EQ(dims->second, height_of(upright));
    }
  }
}

}  // namespace
}  // namespace lx_image
