/*
 * Checks the 16-bit TIFF writer from two independent sides, together with the date and 8-bit
 * conversions beside it. A small parser turns the encoded bytes into a map from tag to entry,
 * which the directory tests compare with expected types, counts and values, while libtiff decodes
 * a file on disk back to samples that must equal merge::to_u16 of the source. The buffer from
 * tiff16 then serves as the reference for TiffStream, which takes the same picture in pieces:
 * create, rows from the top down, then finish. Tests that write files use temporary paths carrying
 * the process id.
 */
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "lx_image/stack.hpp"
#include "stack_scenes.hpp"

namespace lx_image::stack {
namespace {

using pyramid::Img;

// The directory of a little-endian classic TIFF, read by hand.
struct Entry {
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint32_t> values;  // numbers (rationals as pairs)
  std::string text;                  // ASCII, without the NUL
  // True when the value stands in the entry's own last four bytes, false when those bytes hold its
  // offset in the file.
  bool inline_value;
};

// Only the top byte needs the cast: a byte promotes to int, where 128 or more shifted by 24 would
// run into the sign bit. The caller keeps at + 3 inside the buffer.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Follows the offset at byte 4 to a two-byte entry count and then 12 bytes an entry: tag, type,
// count, value or offset. The checks are EXPECTs because gtest's fatal ASSERTs need a function
// returning void, so parsing goes on after a failed one.
std::map<std::uint16_t, Entry> directory(const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(b[0], 'I');
  EXPECT_EQ(b[1], 'I');
  EXPECT_EQ(u16(b, 2), 42);
  const std::uint32_t dir = u32(b, 4);
  const std::uint16_t n = u16(b, dir);
  std::map<std::uint16_t, Entry> out;
  std::uint16_t last = 0;
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::size_t e = dir + 2 + 12u * i;
    const std::uint16_t tag = u16(b, e);
    // Strictly greater also catches a repeated tag, which the map would otherwise hide by keeping
    // just the last one.
    EXPECT_GT(tag, last) << "entries in ascending tag order";
    last = tag;
    Entry en{u16(b, e + 2), u32(b, e + 4), {}, {}, false};
    const std::size_t size = en.type == 2 ? 1 : en.type == 3 ? 2 : en.type == 4 ? 4 : 8;
    // Three 16-bit numbers take 6 bytes and lie elsewhere in the file; a single 32-bit number
    // takes 4 and stays in the entry.
    en.inline_value = size * en.count <= 4;
    const std::size_t at = en.inline_value ? e + 8 : u32(b, e + 8);
    // The count of an ASCII entry includes its NUL, so "X-T5" is stored with count 5 and read here
    // as 4 characters.
    if (en.type == 2) en.text.assign(reinterpret_cast<const char*>(b.data() + at), en.count - 1);
    for (std::uint32_t k = 0; k < en.count && en.type != 2; ++k) {
      if (en.type == 3) en.values.push_back(u16(b, at + 2 * k));
      if (en.type == 4) en.values.push_back(u32(b, at + 4 * k));
      if (en.type == 5) {
        // A rational adds numerator and denominator separately, so values ends up twice as long as
        // count.
        en.values.push_back(u32(b, at + 8 * k));
        en.values.push_back(u32(b, at + 8 * k + 4));
      }
    }
    out[tag] = en;
  }
  // The four bytes after the last entry give the offset of a next directory; 0 ends the chain.
  EXPECT_EQ(u32(b, dir + 2 + 12u * n), 0u) << "one directory only";
  return out;
}

TEST(Tiff16, TheDirectoryHoldsExactlyTheDescriptiveTags) {
  const Img pic = test::frame(70, 50, 1.0);
  const auto bytes = tiff16(pic, {951782400, "Exposure merge of 3 photos, made by Quillmere", "X-T5"});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  const auto dir = directory(*bytes);
  std::vector<std::uint16_t> tags;
  for (const auto& [t, e] : dir) tags.push_back(t);
  EXPECT_EQ(tags, (std::vector<std::uint16_t>{256, 257, 258, 259, 262, 270, 272, 273, 274, 277, 278, 279, 282, 283,
                                              296, 305, 306, 317, 339}));
  struct Want { std::uint16_t tag, type; std::vector<std::uint32_t> values; };
  // The 2381 rows a strip come from 70 * 3 * 2 = 420 bytes a row: 1000000 / 420 is 2380.95,
  // rounded up. It may exceed the picture's 50 rows.
  for (const Want& w : {Want{256, 4, {70}}, {257, 4, {50}}, {258, 3, {16, 16, 16}}, {259, 3, {8}}, {262, 3, {2}},
                        {274, 3, {1}}, {277, 3, {3}}, {278, 4, {2381}}, {282, 5, {1, 1}}, {283, 5, {1, 1}},
                        {296, 3, {1}}, {317, 3, {2}}, {339, 3, {1, 1, 1}}}) {
    EXPECT_EQ(dir.at(w.tag).type, w.type) << w.tag;
    EXPECT_EQ(dir.at(w.tag).values, w.values) << w.tag;
  }
  EXPECT_EQ(dir.at(305).text, "Quillmere");
  EXPECT_EQ(dir.at(305).count, 10u);
  EXPECT_EQ(dir.at(270).text, "Exposure merge of 3 photos, made by Quillmere");
  EXPECT_EQ(dir.at(272).text, "X-T5");
  EXPECT_EQ(dir.at(306).text, "2000:02:29 00:00:00");
  EXPECT_EQ(dir.at(306).count, 20u);
  // One strip of the whole picture: both arrays hold their one value inline.
  EXPECT_TRUE(dir.at(273).inline_value);
  EXPECT_EQ(dir.at(279).count, 1u);

  // Without a camera or a time those entries are absent.
  const auto bare = directory(*tiff16(pic, {std::nullopt, "Median of 2 photos, made by Quillmere", std::nullopt}));
  EXPECT_FALSE(bare.contains(272));
  EXPECT_FALSE(bare.contains(306));
}

TEST(Tiff16, StripsHoldAboutAMillionBytes) {
  struct Case { std::size_t w, h, rows, strips; };
  // Rows are 6, 42000 and 1200000 bytes long. A million over each, rounded up, gives 166667, 24
  // and 1 rows a strip, so 50 rows need three strips and 2 rows need two.
  for (const Case c : {Case{1, 1, 166667, 1}, {7000, 50, 24, 3}, {200000, 2, 1, 2}}) {
    Img pic(c.w, c.h, 3, std::vector<float>(c.w * c.h * 3, 0.25f));
    const auto dir = directory(*tiff16(pic, {}));
    EXPECT_EQ(dir.at(278).values, std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.rows)}) << c.w;
    EXPECT_EQ(dir.at(273).count, c.strips) << c.w;
    EXPECT_EQ(dir.at(279).count, c.strips) << c.w;
  }
}

TEST(Tiff16, LibtiffReadsTheSameSixteenBitSamplesBack) {
  Img pic = test::frame(53, 41, 1.0);
  // One sample above the range, one below it and one exactly halfway, to show that the file
  // carries the clamped and rounded values.
  pic.px(0, 0)[0] = 1.2f;
  pic.px(1, 0)[1] = -0.3f;
  pic.px(2, 0)[2] = 0.5f;
  const auto bytes = tiff16(pic, {0, "Focus stack of 5 photos, made by Quillmere", std::nullopt});
  ASSERT_TRUE(bytes.has_value());
  const auto path = std::filesystem::temp_directory_path() / ("stack_tiff16_" + std::to_string(::getpid()) + ".tif");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // libtiff opens the path.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0, spp = 0, pred = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(t, TIFFTAG_PREDICTOR, &pred);
  EXPECT_EQ(w, 53u);
  EXPECT_EQ(h, 41u);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(spp, 3);
  // Predictor 2 stores differences between neighbouring pixels of a row; libtiff adds them up
  // again while reading, so the lines below hold plain samples.
  EXPECT_EQ(pred, 2);
  std::vector<std::uint16_t> line(53 * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    ASSERT_EQ(TIFFReadScanline(t, line.data(), y, 0), 1);
    for (std::size_t x = 0; x < 53; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(line[x * 3 + c], merge::to_u16(pic.px(x, y)[c])) << x << "," << y;
  }
  TIFFClose(t);
  std::filesystem::remove(path);
  EXPECT_EQ(merge::to_u16(1.2f), 65535);
  EXPECT_EQ(merge::to_u16(0.5f), 32768);
}

TEST(Tiff16, RefusesEmptyPicturesAndTextsThatAreNotAscii) {
  const Img pic = test::frame(4, 4, 1.0);
  struct Case { Img pic; Provenance prov; };
  // An empty width, a letter outside ASCII and a NUL inside the text. The explicit length 3 keeps
  // the string from ending at that NUL.
  for (const Case& c : {Case{Img(0, 5, 3), {}}, Case{pic, {std::nullopt, "ok", "Caméra"}},
                        Case{pic, {std::nullopt, std::string("a\0b", 3), std::nullopt}}}) {
    const auto r = tiff16(c.pic, c.prov);
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 can match at the very start alone, which makes this a prefix test.
    EXPECT_EQ(r.error().to_string().rfind("tiff: ", 0), 0u) << r.error().to_string();
  }
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows y0 ... y1 of a picture.
Img rows_of(const Img& pic, std::size_t y0, std::size_t y1) {
  // Gives the first sample of row y. Row y1 itself is left out, and y1 equal to the height gives
  // the end of the data.
  const auto at = [&](std::size_t y) { return pic.data.begin() + static_cast<std::ptrdiff_t>(y * pic.width * 3); };
  return Img(pic.width, y1 - y0, 3, std::vector<float>(at(y0), at(y1)));
}

TEST(TiffStream, WritesTiff16sBytesHoweverTheRowsCome) {
  // 700 pixels wide: 239 rows a strip, so the picture has two strips and a
  // bit, and the chunks fall inside strips, on their ends and across them.
  const Img pic = test::frame(700, 530, 1.0);
  const Provenance prov{951782400, "Panorama of 6 photos, made by Quillmere", "X-T5"};
  const auto whole = tiff16(pic, prov);
  ASSERT_TRUE(whole.has_value());
  const auto dir = std::filesystem::temp_directory_path() / ("tiff_stream_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const std::vector<std::size_t>& chunks :
       {std::vector<std::size_t>{530}, {1, 529}, {239, 239, 52}, {100, 300, 17, 113}, {478, 51, 1}}) {
    const auto path = dir / "out.tif";
    // create refuses a path that exists, so the previous round's file has to go first.
    std::filesystem::remove(path);
    auto stream = TiffStream::create(path, 700, 530, prov);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    std::size_t y = 0;
    for (std::size_t n : chunks) {
      ASSERT_TRUE(stream->rows(rows_of(pic, y, y + n)).has_value()) << y;
      y += n;
    }
    ASSERT_TRUE(stream->finish().has_value());
    const std::string got = slurp(path);
    // Sizes are compared first, so memcmp never reads past the shorter buffer.
    EXPECT_TRUE(got.size() == whole->size() && std::memcmp(got.data(), whole->data(), got.size()) == 0) << chunks.size();
  }

  // An existing file is not replaced; rows past the picture, too few rows
  // and refused texts are errors.
  const auto path = dir / "out.tif";
  // The file left by the last round of the loop now plays the existing file.
  const std::string before = slurp(path);
  auto taken = TiffStream::create(path, 700, 530, prov);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().to_string().rfind("could not write " + path.string() + ": ", 0), 0u) << taken.error().to_string();
  EXPECT_EQ(slurp(path), before);
  auto more = TiffStream::create(dir / "more.tif", 700, 10, prov);
  ASSERT_TRUE(more.has_value());
  // Eleven rows do not fit a height of 10. The refused call must count none of them, since 9 rows
  // are still accepted next, and finish then fails for the one row missing.
  EXPECT_FALSE(more->rows(rows_of(pic, 0, 11)).has_value());
  ASSERT_TRUE(more->rows(rows_of(pic, 0, 9)).has_value());
  EXPECT_FALSE(more->finish().has_value());
  EXPECT_FALSE(TiffStream::create(dir / "bad.tif", 5, 5, {std::nullopt, "Caméra", std::nullopt}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.tif"));
  std::filesystem::remove_all(dir);
}

TEST(ExifTime, FormatsSecondsSince1970AsTheExifDate) {
  struct Case { std::int64_t s; const char* want; };
  // Covers a negative time, which must fall back into the previous day, a leap day, and the last
  // second of a four-digit year, which needs more than 32 bits.
  for (const Case c : {Case{0, "1970:01:01 00:00:00"}, {-1, "1969:12:31 23:59:59"}, {951782400, "2000:02:29 00:00:00"},
                       {1700000000, "2023:11:14 22:13:20"}, {-2208988800, "1900:01:01 00:00:00"},
                       {253402300799, "9999:12:31 23:59:59"}})
    EXPECT_EQ(exif_time(c.s), c.want) << c.s;
}

TEST(ToRgb8, DithersByPositionOnly) {
  Img half(16, 16, 3, std::vector<float>(16 * 16 * 3, 0.5f));
  const RgbImage a = to_rgb8(half), b = to_rgb8(half);
  EXPECT_EQ(a, b);
  int lo = 0, hi = 0;
  for (std::uint8_t v : a.data) {
    // 0.5 * 255 is 127.5, so dithering may land on either neighbour and no further. Of the 768
    // samples, more than 100 must fall on each side.
    ASSERT_TRUE(v == 127 || v == 128) << int(v);
    (v == 127 ? lo : hi)++;
  }
  EXPECT_GT(lo, 100);
  EXPECT_GT(hi, 100);
  // Values outside the range must end at 0 or 255 whatever the dither adds: 1.01 * 255 is about
  // 257.6, which would wrap in a byte if it were not clamped.
  Img ends(2, 1, 3, {-0.2f, -1.0f, -7.0f, 1.5f, 2.0f, 1.01f});
  EXPECT_EQ(to_rgb8(ends).data, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
}

}  // namespace
}  // namespace lx_image::stack
