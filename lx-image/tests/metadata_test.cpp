/*
 * Checks how exported JPEG, PNG and WebP files get their metadata: an XMP packet built from the
 * export settings and a grade, and EXIF carried over from a camera file. The first tests feed TIFF
 * payloads built byte by byte to the editing functions and compare the result with exact bytes or
 * with what the core's EXIF reader finds. The steps are tried singly (attach EXIF, strip GPS,
 * reset orientation, describe the exported pixels) and then together through carry_exif, with
 * embed adding the packet last. The ExifToolReads tests write the results to a scratch directory
 * and ask ExifTool what it sees there.
 */
#include "lx_image/metadata.hpp"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "exif_builder.hpp"
#include "exiftool.hpp"
#include "lx_core/exif.hpp"
#include "lx_image/decode.hpp"
#include "test_frames.hpp"

namespace lx_image::metadata {
namespace {

using lx_core::model::Grade;
using lx_core::settings::ExportFormat;
using lx_core::settings::ExportMetadata;
namespace fs = std::filesystem;

// The subdirectories used below are gps, orientation and cameras. ExifToolReads skips its tests
// when this directory is missing, so a test outside that fixture should not depend on it.
const fs::path kPhotos = test::fixtures_dir() / "photos";

// Settings from which no packet follows, so a test can switch on one value and see that value's
// lines alone. Rating has to be turned off by hand: the golden test below never sets it and still
// gets its rating lines.
ExportMetadata nothing_said() {
  ExportMetadata m;
  m.rating = false;
  m.keep_exif = false;
  return m;
}

// Cuts out the property lines between the opening and closing rdf:Description tags. The search
// text is 18 characters long (15 of the namespace's end, then quote, bracket and newline), so the
// two must change together. It relies on the rights namespace being the last one declared and on a
// packet that has both markers.
std::string body_of(const std::string& packet) {
  const std::size_t from = packet.find("xap/1.0/rights/\">\n") + 18;
  const std::size_t to = packet.find("  </rdf:Description>");
  return packet.substr(from, to - from);
}

// Pins the whole packet, including the order of its lines. The inputs cover the clean-up as well:
// the creator loses its outer blanks, the blank keyword is dropped, " sea " is trimmed, and the
// second "sky" stays because duplicates are kept in their given order.
TEST(XmpPacket, GoldenPacketWithEveryLine) {
  ExportMetadata m;
  m.creator = "  Ann & Bo\t";
  m.copyright = "© 2024 \"Ann\"";
  m.title = "Dawn <1>";
  m.description = "Sea, sky";
  m.keywords = true;
  const std::vector<std::string> words{"sky", "  ", " sea ", "sky"};
  const auto packet = xmp_packet(m, words, Grade::Good);
  ASSERT_TRUE(packet);
  const std::string expected =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Quillmere\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:MicrosoftPhoto=\"http://ns.microsoft.com/photo/1.0/\"\n"
      "    xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\">\n"
      "   <dc:creator><rdf:Seq><rdf:li>Ann &amp; Bo</rdf:li></rdf:Seq></dc:creator>\n"
      "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">© 2024 &quot;Ann&quot;</rdf:li></rdf:Alt></dc:rights>\n"
      "   <xmpRights:UsageTerms><rdf:Alt><rdf:li xml:lang=\"x-default\">© 2024 &quot;Ann&quot;</rdf:li></rdf:Alt>"
      "</xmpRights:UsageTerms>\n"
      "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Dawn &lt;1&gt;</rdf:li></rdf:Alt></dc:title>\n"
      "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Sea, sky</rdf:li></rdf:Alt></dc:description>\n"
      "   <dc:subject><rdf:Bag>\n"
      "    <rdf:li>sky</rdf:li>\n"
      "    <rdf:li>sea</rdf:li>\n"
      "    <rdf:li>sky</rdf:li>\n"
      "   </rdf:Bag></dc:subject>\n"
      "   <xmp:Rating>4</xmp:Rating>\n"
      "   <MicrosoftPhoto:Rating>75</MicrosoftPhoto:Rating>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>";
  EXPECT_EQ(*packet, expected);
}

TEST(XmpPacket, LinesArePresentExactlyWhenTheirValuesAre) {
  ExportMetadata rights = nothing_said();
  rights.copyright = "CC BY";
  auto p = xmp_packet(rights, {}, Grade::Perfect);
  ASSERT_TRUE(p);
  EXPECT_EQ(body_of(*p),
            "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">CC BY</rdf:li></rdf:Alt></dc:rights>\n"
            "   <xmpRights:UsageTerms><rdf:Alt><rdf:li xml:lang=\"x-default\">CC BY</rdf:li></rdf:Alt>"
            "</xmpRights:UsageTerms>\n");

  // Nothing to say: no packet, whatever the keywords and grade.
  EXPECT_FALSE(xmp_packet(nothing_said(), std::vector<std::string>{"sky"}, Grade::Good));
  // U+3000 is the ideographic space, so blank means more than ASCII white space here. The creator
  // and both keywords come out empty, and a packet without a single property is not made.
  ExportMetadata blanks = nothing_said();
  blanks.creator = " \u3000";
  blanks.keywords = true;
  EXPECT_FALSE(xmp_packet(blanks, std::vector<std::string>{" ", ""}, std::nullopt));
  // The setting alone is not enough either: with ratings on but no grade given there is no value
  // to write.
  ExportMetadata rating = nothing_said();
  rating.rating = true;
  EXPECT_FALSE(xmp_packet(rating, {}, std::nullopt));

  // Keywords on with only blanks: no subject line at all.
  ExportMetadata titled = nothing_said();
  // The title keeps the packet alive, so the missing dc:subject below is due to the blank keyword
  // and not to a missing packet.
  titled.title = "t";
  titled.keywords = true;
  p = xmp_packet(titled, std::vector<std::string>{" "}, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->find("dc:subject"), std::string::npos);
}

// Pins the table from grade to the two rating scales. It is not evenly spaced: Reject is 1 star
// and 1 percent, Poor jumps to 3 and 50, and Perfect is 5 and 99. The stars line comes before the
// percent line.
TEST(XmpPacket, EachGradeHasItsRating) {
  const struct {
    Grade grade;
    int stars, percent;
  } cases[] = {{Grade::Reject, 1, 1}, {Grade::Poor, 3, 50}, {Grade::Good, 4, 75}, {Grade::Perfect, 5, 99}};
  ExportMetadata m = nothing_said();
  m.rating = true;
  for (const auto& c : cases) {
    const auto p = xmp_packet(m, {}, c.grade);
    ASSERT_TRUE(p);
    EXPECT_EQ(body_of(*p), fmt::format("   <xmp:Rating>{}</xmp:Rating>\n   <MicrosoftPhoto:Rating>{}</MicrosoftPhoto:Rating>\n",
                                       c.stars, c.percent));
  }
}

// The ampersand has to be replaced before the other characters. Done after them, "<" would first
// become "&lt;" and then "&amp;lt;". Text that already looks like an entity is escaped again, so a
// reader gets back exactly what was typed.
TEST(Escape, EntitiesInOrderAndNoCharactersXmlCannotHold) {
  // The NUL case gives its length, 8, because a plain literal would end at the NUL. The literals
  // around \x07 are split so that the "e" of "esc" is not read as another hex digit. Tab, line
  // feed and carriage return are the control characters below 0x20 that XML 1.0 allows; 0x7F and
  // U+0085 are allowed too, so they stay.
  const std::pair<std::string, std::string> cases[] = {
      {"a&b", "a&amp;b"},
      {"&lt;", "&amp;lt;"},
      {"<\"x\">", "&lt;&quot;x&quot;&gt;"},
      {"it's", "it's"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {std::string("nul\0bell", 8) + "\x07" "esc" "\x1b", "nulbellesc"},
      {"\x7f\xC2\x85", "\x7f\xC2\x85"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape(in), out);
}

// The size of the small pictures below.
constexpr Pixels kSmall{16, 8};
// The ramp has the size in kSmall, which the carry_exif calls pass along with these bytes; change
// the two together.
std::vector<std::uint8_t> small_jpeg() { return test::jpeg_of(test::ramp(16, 8)); }

std::vector<std::uint8_t> small_png() { return *encode::png(test::ramp(16, 8), lx_core::settings::PngCompression::Fast); }

// The title "first" is what the replacement test looks past: it embeds this packet and then one
// titled "second".
std::optional<std::string> some_packet() {
  ExportMetadata m = nothing_said();
  m.title = "first";
  return xmp_packet(m, {}, std::nullopt);
}

// Builds a JPEG with EXIF, embeds two packets one after the other and looks at the segments. EXIF
// has to stay first with the packet right behind it, and the second embed must take the first
// packet's place rather than add to it.
TEST(Embed, JpegXmpFollowsTheExifSegmentAndReplacesAnEarlierPacket) {
  // An entry reads tag, type, count, numbers, text. This one is tag 274 (Orientation), type 3
  // (SHORT), one value, 6.
  const auto exif = test::TiffBuilder(true).build({{274, 3, 1, {6}, {}}}, {});
  const auto with = with_exif(small_jpeg(), ExportFormat::Jpeg, exif.bytes);
  ASSERT_TRUE(with);
  auto once = embed(*with, ExportFormat::Jpeg, some_packet());
  ASSERT_TRUE(once);
  ExportMetadata m = nothing_said();
  m.title = "second";
  auto twice = embed(*once, ExportFormat::Jpeg, xmp_packet(m, {}, std::nullopt));
  ASSERT_TRUE(twice);
  const auto file = JpegFile::parse(*twice);
  ASSERT_TRUE(file);
  ASSERT_GE(file->segments.size(), 2u);
  EXPECT_EQ(file->segments[0].marker, 0xE1);
  EXPECT_EQ(std::memcmp(file->segments[0].data.data(), "Exif\0\0", 6), 0);
  EXPECT_EQ(file->segments[1].marker, 0xE1);
  const std::string second(file->segments[1].data.begin(), file->segments[1].data.end());
  // The identifier is 28 characters and a closing NUL, 29 bytes in all. The length is spelled out
  // so that the NUL is compared too.
  EXPECT_TRUE(second.starts_with(std::string("http://ns.adobe.com/xap/1.0/\0", 29)));
  EXPECT_NE(second.find(">second<"), std::string::npos);
  int xmp_segments = 0;
  // Counts over the whole file, because a leftover packet could sit anywhere after the second
  // segment. The prefix is compared without its NUL, which also catches a segment whose identifier
  // goes on differently.
  for (const auto& s : file->segments)
    if (std::string(s.data.begin(), s.data.end()).starts_with("http://ns.adobe.com/xap/1.0/")) ++xmp_segments;
  EXPECT_EQ(xmp_segments, 1);
  // The picture is untouched.
  EXPECT_EQ(file->tail, JpegFile::parse(small_jpeg())->tail);

  // Without EXIF the packet is the first segment.
  auto alone = embed(small_jpeg(), ExportFormat::Jpeg, some_packet());
  ASSERT_TRUE(alone);
  EXPECT_EQ(JpegFile::parse(*alone)->segments.front().marker, 0xE1);
}

// The same packet is embedded twice, so one iTXt chunk at the end proves replacement. The chunk
// must stand between the header, chunk 0, and the first IDAT, so that a reader meets it before the
// image data.
TEST(Embed, PngPacketIsAnUncompressedITxtBeforeTheImageDataAndReplacesAnEarlierOne) {
  auto once = embed(small_png(), ExportFormat::Png, some_packet());
  ASSERT_TRUE(once);
  auto twice = embed(*once, ExportFormat::Png, some_packet());
  ASSERT_TRUE(twice);
  const auto png = PngFile::parse(*twice);
  ASSERT_TRUE(png);
  int itxt = 0;
  for (const auto& c : png->chunks) itxt += c.type == "iTXt";
  EXPECT_EQ(itxt, 1);
  ASSERT_GE(png->chunks.size(), 4u);
  EXPECT_EQ(png->chunks.back().type, "IEND");
  const auto& x = png->chunks[1];
  EXPECT_EQ(png->chunks[2].type, "IDAT");
  EXPECT_EQ(x.type, "iTXt");
  // The 22 bytes are the 17-character keyword and five zeros: the keyword's terminator,
  // compression flag 0, compression method 0, an empty language tag and an empty translated
  // keyword. The packet starts right after them, uncompressed, so programs that scan the bytes can
  // find it.
  const std::string head(x.data.begin(), x.data.begin() + 22);
  EXPECT_EQ(head, std::string("XML:com.adobe.xmp\0\0\0\0\0", 22));
  EXPECT_EQ(std::string(x.data.begin() + 22, x.data.end()), *some_packet());
  // libpng reads the rewritten file (chunk CRCs are right).
  auto decoded = decode::decode_bytes(twice->data(), twice->size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(to_rgb8(*decoded), test::ramp(16, 8));
}

// An empty result tells the caller that no new file was made. The format argument must match the
// bytes: PNG data announced as JPEG is refused, and so is a JPEG cut after 10 bytes.
TEST(Embed, NothingForFormatsWithoutXmpNoPacketOrAnUnreadableFile) {
  EXPECT_FALSE(embed(small_jpeg(), ExportFormat::Jpeg, std::nullopt));
  EXPECT_FALSE(embed(small_jpeg(), ExportFormat::Tiff, some_packet()));
  EXPECT_FALSE(embed(small_jpeg(), ExportFormat::Webp, some_packet()));
  EXPECT_FALSE(embed(small_png(), ExportFormat::Jpeg, some_packet()));
  const std::vector<std::uint8_t> whole = small_jpeg();
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 10);
  EXPECT_FALSE(embed(cut, ExportFormat::Jpeg, some_packet()));
  // A packet longer than one segment holds is left out.
  ExportMetadata huge = nothing_said();
  // A JPEG segment's length is a 16-bit number that counts its own two bytes, so the content can
  // be at most 65533 bytes, the 29-byte identifier included. A description of 70000 characters
  // cannot fit.
  huge.description = std::string(70000, 'x');
  EXPECT_FALSE(embed(small_jpeg(), ExportFormat::Jpeg, xmp_packet(huge, {}, std::nullopt)));
}

// The GPS removal in both byte orders, against the bytes it must leave.
TEST(StripGps, TakesThePointerOutOfIfd0AndZeroesTheDirectoryKeepingTheLength) {
  for (bool little : {true, false}) {
    test::TiffBuilder tb(little);
    // IFD0 gets three entries: the two listed and the GPS pointer the builder adds. "Maker" takes
    // 6 bytes with its NUL and the latitude 3 x 8 = 24, both more than the 4 an entry holds, so
    // they lie outside their directories.
    const auto built = tb.build({{271, 2, 6, {}, "Maker"}, {274, 3, 1, {6}, {}}},
                                {{1, 2, 2, {}, "N"}, {2, 5, 3, {52, 1, 31, 1, 4412, 100}, {}}}, true);
    // TIFF offsets count from the byte-order mark, not from the "Exif" prefix of a JPEG segment.
    // With the prefix, each offset from the builder therefore lies 6 bytes further on in the
    // payload.
    for (bool prefixed : {false, true}) {
      std::vector<std::uint8_t> payload = built.bytes;
      const std::size_t shift = prefixed ? 6 : 0;
      if (prefixed) payload.insert(payload.begin(), {'E', 'x', 'i', 'f', 0, 0});
      const auto out = strip_gps(payload);
      ASSERT_EQ(out.size(), payload.size());
      const std::size_t ifd0 = shift + built.ifd0;
      EXPECT_EQ(tb.get16(out, ifd0), 2) << "one entry less";
      // The first two entries are where they were; the third slot (the
      // pointer's) is now zero, and so is the next-directory link after it.
      EXPECT_TRUE(std::equal(out.begin() + ifd0 + 2, out.begin() + ifd0 + 26, payload.begin() + ifd0 + 2));
      // With two entries left, a reader looks for the next-directory link at ifd0 + 2 + 2 x 12 =
      // ifd0 + 26. That is the first byte of this zeroed span, so it finds no further directory
      // and never takes remains of the old pointer for an offset.
      EXPECT_TRUE(std::all_of(out.begin() + ifd0 + 26, out.begin() + ifd0 + 38, [](auto b) { return b == 0; }));
      // The directory and the coordinates it pointed to are gone.
      const std::size_t gps = shift + *built.gps;
      // The directory takes 30 bytes: a 2-byte count, two 12-byte entries and a 4-byte link.
      EXPECT_TRUE(std::all_of(out.begin() + gps, out.begin() + gps + 2 + 24 + 4, [](auto b) { return b == 0; }));
      // Values too long for their entry lie elsewhere in the payload. Clearing the directory alone
      // would leave the coordinates readable, so each such stretch is checked by its offset and
      // length.
      for (const auto& [at, n] : built.gps_values)
        EXPECT_TRUE(std::all_of(out.begin() + shift + at, out.begin() + shift + at + n, [](auto b) { return b == 0; }));
      // The core's reader sees IFD0 without GPS and with its other fields.
      auto read = lx_core::exif::Exif::from_memory(std::vector<std::uint8_t>(out.begin() + shift, out.end()));
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->find(lx_core::exif::tag::GpsIfdPointer, lx_core::exif::Ifd::Primary), nullptr);
      EXPECT_EQ(read->find(lx_core::exif::tag::GpsLatitude, lx_core::exif::Ifd::Gps), nullptr);
      EXPECT_NE(read->find(lx_core::exif::tag::Make, lx_core::exif::Ifd::Primary), nullptr);
    }
  }
}

TEST(StripGps, LeavesEverythingElseAsItIs) {
  const auto no_gps = test::TiffBuilder(true).build({{274, 3, 1, {1}, {}}}, {}).bytes;
  EXPECT_EQ(strip_gps(no_gps), no_gps);
  // Each payload breaks at a later step of reading: nothing at all, too short for a header, an
  // unknown byte-order mark, 43 in place of TIFF's 42, a directory offset of 200 past the end, and
  // more entries than bytes. Each must come back byte for byte.
  const std::vector<std::vector<std::uint8_t>> unreadable{
      {},
      {'E', 'x', 'i', 'f', 0, 0, 'I'},
      {'X', 'X', 42, 0, 8, 0, 0, 0},
      {'I', 'I', 43, 0, 8, 0, 0, 0},
      {'I', 'I', 42, 0, 200, 0, 0, 0},
      {'I', 'I', 42, 0, 8, 0, 0, 0, 5, 0, 1, 2},  // five entries announced, none there
  };
  for (const auto& p : unreadable) EXPECT_EQ(strip_gps(p), p);
  // A GPS pointer that leads nowhere is still taken out; nothing else is touched.
  auto dangling = test::TiffBuilder(true).build({{34853, 4, 1, {9999}, {}}}, {}).bytes;
  const auto out = strip_gps(dangling);
  EXPECT_EQ(out.size(), dangling.size());
  // IFD0 starts at offset 8, and in little-endian order this is the low byte of its entry count.
  // It was 1 for the lone pointer and is now 0.
  EXPECT_EQ(out[8], 0);
}

TEST(ResetOrientation, WritesOneInTheFilesOwnByteOrder) {
  for (bool little : {true, false}) {
    test::TiffBuilder tb(little);
    const auto built = tb.build({{271, 2, 6, {}, "Maker"}, {274, 3, 1, {6}, {}}}, {});
    std::vector<std::uint8_t> b = built.bytes;
    ASSERT_TRUE(reset_orientation(b));
    // Skips the 2-byte count, the whole first entry (12 bytes) and the tag, type and count of the
    // second (2 + 2 + 4 = 8). A SHORT lies in the first two bytes of the 4-byte value field in
    // either byte order, so one position serves both.
    const std::size_t value = built.ifd0 + 2 + 12 + 8;
    EXPECT_EQ(tb.get16(b, value), 1);
    std::vector<std::uint8_t> expected = built.bytes;
    expected[value] = little ? 1 : 0;
    expected[value + 1] = little ? 0 : 1;
    EXPECT_EQ(b, expected) << "only the two value bytes change";
  }
  // Without an Orientation entry the function returns false and adds none, so the payload keeps
  // its bytes.
  std::vector<std::uint8_t> none = test::TiffBuilder(true).build({{271, 2, 2, {}, "M"}}, {}).bytes;
  const auto before = none;
  EXPECT_FALSE(reset_orientation(none));
  EXPECT_EQ(none, before);
}

TEST(WithExif, EachFormatCarriesItInItsOwnPlace) {
  const auto exif = test::TiffBuilder(true).build({{274, 3, 1, {1}, {}}}, {}).bytes;
  // JPEG: one APP1 right after SOI, the picture unchanged.
  const auto jpeg = with_exif(small_jpeg(), ExportFormat::Jpeg, exif);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ((*jpeg)[2], 0xFF);
  EXPECT_EQ((*jpeg)[3], 0xE1);
  // The identifier starts at byte 6, after SOI (2 bytes), the marker (2) and the segment length
  // (2).
  EXPECT_EQ(std::memcmp(jpeg->data() + 6, "Exif\0\0", 6), 0);
  // PNG: eXIf after the header, before the image data.
  const auto png = with_exif(small_png(), ExportFormat::Png, exif);
  ASSERT_TRUE(png);
  const auto chunks = PngFile::parse(*png)->chunks;
  EXPECT_EQ(chunks[1].type, "eXIf");
  EXPECT_EQ(chunks[1].data, exif);
  EXPECT_EQ(chunks[2].type, "IDAT");
  // WebP: the extended layout, its canvas the picture's, the EXIF flag set.
  const auto webp_bytes = *encode::webp_lossless(test::ramp(300, 7));
  const auto webp = with_exif(webp_bytes, ExportFormat::Webp, exif);
  ASSERT_TRUE(webp);
  const auto riff = WebpFile::parse(*webp);
  ASSERT_TRUE(riff);
  ASSERT_EQ(riff->chunks.size(), 3u);
  EXPECT_EQ(riff->chunks[0].fourcc, "VP8X");
  // 0x08 is the EXIF flag, followed by three reserved bytes. Width and height are stored less one
  // in three little-endian bytes each: 299 = 43 + 1 x 256 gives 43, 1, 0 and 7 - 1 gives 6, 0, 0.
  EXPECT_EQ(riff->chunks[0].data, (std::vector<std::uint8_t>{0x08, 0, 0, 0, 43, 1, 0, 6, 0, 0}));
  EXPECT_EQ(riff->chunks[1].fourcc, "VP8L");
  EXPECT_EQ(riff->chunks[2].fourcc, "EXIF");
  auto decoded = decode::decode_bytes(webp->data(), webp->size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(to_rgb8(*decoded), test::ramp(300, 7));
  // A second carry replaces the first.
  const auto again = with_exif(*webp, ExportFormat::Webp, exif);
  ASSERT_TRUE(again);
  EXPECT_EQ(WebpFile::parse(*again)->chunks.size(), 3u);
  // TIFF carries nothing.
  EXPECT_FALSE(with_exif(*encode::tiff(test::ramp(4, 4), lx_core::settings::TiffCompression::None),
                         ExportFormat::Tiff, exif));
}

// Puts an EXIF segment into a camera JPEG by hand, so the source does not depend on with_exif, and
// carries it into a PNG. The output keeps the source's byte order, its orientation becomes 1, and
// the GPS pointer goes only when stripping is asked for.
TEST(CarryExif, ResetsOrientationAndStripsGpsFromTheCameraFile) {
  test::ScratchDir dir;
  for (bool little : {true, false}) {
    const auto exif = test::TiffBuilder(little).build({{274, 3, 1, {6}, {}}}, {{1, 2, 2, {}, "N"}}).bytes;
    std::vector<std::uint8_t> camera = small_jpeg();
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), exif.begin(), exif.end());
    // The segment length is big-endian whatever the byte order inside the TIFF data. It counts its
    // own two bytes but not the two of the marker, hence size - 2, and it can be filled in only
    // once the payload has been appended.
    app1[2] = static_cast<std::uint8_t>((app1.size() - 2) >> 8);
    app1[3] = static_cast<std::uint8_t>(app1.size() - 2);
    camera.insert(camera.begin() + 2, app1.begin(), app1.end());
    const fs::path source = dir / (little ? "ii.jpg" : "mm.jpg");
    test::write_bytes(source, camera);

    for (bool strip : {false, true}) {
      const auto out = carry_exif(small_png(), ExportFormat::Png, source, strip, kSmall);
      auto read = lx_core::exif::Exif::from_memory(out);
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->little_endian(), little);
      const auto* o = read->find(lx_core::exif::tag::Orientation, lx_core::exif::Ifd::Primary);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(std::get<std::vector<std::uint16_t>>(*read->value(*o)).front(), 1);
      EXPECT_EQ(read->find(lx_core::exif::tag::GpsIfdPointer, lx_core::exif::Ifd::Primary) != nullptr, !strip);
    }
  }
  // Nothing to carry: the bytes as they were.
  const auto png = small_png();
  // A source that cannot be read is no error: the export goes out unchanged, just as with a source
  // that has no EXIF.
  EXPECT_EQ(carry_exif(png, ExportFormat::Png, dir / "missing.jpg", false, kSmall), png);
  const fs::path plain = dir / "plain.jpg";
  test::write_bytes(plain, small_jpeg());
  EXPECT_EQ(carry_exif(png, ExportFormat::Png, plain, false, kSmall), png);
}

// A payload with an EXIF directory: IFD0 with a size and the EXIF pointer,
// the directory (built where the builder puts a GPS one, and pointed at by
// both) with an Uncalibrated colour space and a SHORT width.
Bytes with_exif_directory(bool little) {
  test::TiffBuilder tb(little);
  // Entry 34665 (the EXIF pointer) starts as 0, because the directory's offset is known only after
  // the build. Tag 40962 (width) has no 40963 (height) beside it, so describe_pixels has to add an
  // entry.
  auto built = tb.build({{256, 4, 1, {6028}, {}}, {257, 4, 1, {3391}, {}}, {271, 2, 6, {}, "Maker"}, {34665, 4, 1, {0}, {}}},
                        {{40961, 3, 1, {65535}, {}}, {40962, 3, 1, {6028}, {}}}, true);
  Bytes b = built.bytes;
  // The EXIF pointer is the fourth entry, so its value lies past the count, three whole entries
  // and 8 bytes of its own: 2 + 36 + 8 = 46 bytes into IFD0. The loop writes it low byte first for
  // little-endian and high byte first otherwise.
  const std::size_t pointer = built.ifd0 + 2 + 12 * 3 + 8;
  for (int i = 0; i < 4; ++i)
    b[pointer + i] = static_cast<std::uint8_t>(little ? *built.gps >> (8 * i) : *built.gps >> (24 - 8 * i));
  return b;
}

// Damaged inputs never read past their bytes (run under AddressSanitizer):
// every truncation and seeded byte flips of a file of each container and of
// an EXIF payload with a GPS directory.
TEST(SegmentEditor, DamagedFilesAreRefusedOrEditedWithinTheirBytes) {
  const auto exif = test::TiffBuilder(false).build({{274, 3, 1, {6}, {}}}, {{2, 5, 3, {1, 1, 2, 1, 3, 1}, {}}}, true).bytes;
  const auto jpeg = *with_exif(small_jpeg(), ExportFormat::Jpeg, exif);
  const auto png = *with_exif(small_png(), ExportFormat::Png, exif);
  const auto webp = *with_exif(*encode::webp_lossless(test::ramp(9, 5)), ExportFormat::Webp, exif);
  // No result is checked, since damaged bytes may rightly be refused or edited. The test fails by
  // crashing or by a sanitizer report. Each input goes through every format, so most calls also
  // meet a container they were not told about.
  auto exercise = [&](const std::vector<std::uint8_t>& b) {
    (void)strip_gps(b);
    // reset_orientation and describe_pixels edit in place, so each works on a copy and the next
    // call still sees the damaged input as it was.
    std::vector<std::uint8_t> copy = b;
    (void)reset_orientation(copy);
    for (ExportFormat f : {ExportFormat::Jpeg, ExportFormat::Png, ExportFormat::Webp}) {
      (void)with_exif(b, f, exif);
      (void)embed(b, f, some_packet());
      Bytes described = b;
      describe_pixels(described, f, {7, 5});
    }
  };
  // The fixed seed gives the same byte flips in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const Bytes directories = with_exif_directory(true);
  for (const auto* file : {&exif, &jpeg, &png, &webp, &directories}) {
    for (std::size_t n = 0; n < file->size(); ++n) exercise(std::vector<std::uint8_t>(file->begin(), file->begin() + n));
    // Up to three bytes change per round; two picks may hit the same byte, or write the value it
    // already had. A few changes leave most of the structure whole, so the damage often lies
    // deeper than the first header check.
    for (int i = 0; i < 1500; ++i) {
      std::vector<std::uint8_t> b = *file;
      for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
      exercise(b);
    }
  }
}

// What other programs read: ExifTool on real camera files.
class ExifToolReads : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests below can use ExifTool and the
  // fixtures without asking again.
  void SetUp() override {
    if (!test::have_exiftool()) GTEST_SKIP() << "exiftool is not installed (scripts/setup.sh installs it)";
    if (!fs::is_directory(kPhotos)) GTEST_SKIP() << "no shared photo fixtures at " << kPhotos;
  }
  // GoogleTest makes a new fixture object for each test, so file names need to be unique only
  // within one test.
  test::ScratchDir dir;
};

TEST_F(ExifToolReads, StrippedGpsFixturesKeepTheCameraAndLoseEveryGpsTag) {
  // The three lists run in step: index i is one source and format, with its kept and its stripped
  // output. The paths are collected first so that ExifTool is asked once per list rather than once
  // per file.
  std::vector<fs::path> kept, stripped;
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(kPhotos / "gps")) {
    for (ExportFormat format : {ExportFormat::Jpeg, ExportFormat::Png, ExportFormat::Webp}) {
      std::vector<std::uint8_t> encoded = format == ExportFormat::Jpeg  ? small_jpeg()
                                          : format == ExportFormat::Png ? small_png()
                                                                        : *encode::webp_lossless(test::ramp(16, 8));
      // The format number is part of the name because one photograph gives an output in each of
      // three formats.
      const std::string name = fmt::format("{}-{}", entry.path().stem().string(), static_cast<int>(format));
      kept.push_back(dir / (name + "-kept"));
      test::write_bytes(kept.back(), carry_exif(encoded, format, entry.path(), false, kSmall));
      stripped.push_back(dir / (name + "-stripped"));
      test::write_bytes(stripped.back(), carry_exif(encoded, format, entry.path(), true, kSmall));
      sources.push_back(entry.path());
    }
  }
  ASSERT_FALSE(sources.empty());
  const auto before = test::exiftool_tags(kept);
  const auto after = test::exiftool_tags(stripped);
  // The tags are matched to files by position, so the counts are checked before anything is
  // indexed.
  ASSERT_EQ(before.size(), kept.size());
  ASSERT_EQ(after.size(), stripped.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Makes sure the GPS tags do arrive when they are kept. Otherwise their absence from the
    // stripped file would prove nothing.
    EXPECT_FALSE(test::tags_in(before[i], "GPS").empty()) << kept[i];
    const auto& tags = after[i];
    EXPECT_EQ(test::tag_text(tags, "IFD0:Make"), "\"NIKON\"") << stripped[i];
    EXPECT_FALSE(test::tag_text(tags, "IFD0:Model").empty());
    EXPECT_EQ(test::tag_text(tags, "IFD0:Orientation"), "1");
    const auto gps_tags = test::tags_in(tags, "GPS");
    // front() is evaluated only when the expectation fails, and then the list is not empty.
    EXPECT_TRUE(gps_tags.empty()) << stripped[i] << ": " << gps_tags.front();
    // The coordinates are gone from the bytes, not only from the tables.
    const auto bytes = test::read_bytes(stripped[i]);
    const auto payload = jpeg_exif_payload(sources[i]);
    ASSERT_TRUE(payload);
    const auto gps = lx_core::exif::Exif::from_memory(*payload);
    ASSERT_TRUE(gps);
    const auto* lat = gps->find(lx_core::exif::tag::GpsLatitude, lx_core::exif::Ifd::Gps);
    ASSERT_NE(lat, nullptr);
    const auto start = payload->begin() + static_cast<std::ptrdiff_t>(lat->offset);
    // Latitude is three rationals (degrees, minutes, seconds) of 8 bytes each. The 24 bytes are
    // taken from the source's payload and searched for in the whole output, which works because
    // all three containers store the EXIF payload uncompressed.
    const std::vector<std::uint8_t> coordinate(start, start + 24);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), coordinate.begin(), coordinate.end()), bytes.end());
  }
}

// EXIF defines orientations 1 to 8, and each is carried into a JPEG and a PNG, 16 files in all.
// Tag text is empty when a tag is absent, so the empty warning means ExifTool had no complaint.
TEST_F(ExifToolReads, EveryOrientationBecomesOneWithoutAWarning) {
  std::vector<fs::path> outs;
  for (int o = 1; o <= 8; ++o) {
    const fs::path source = kPhotos / "orientation" / fmt::format("landscape_{}.jpg", o);
    for (ExportFormat format : {ExportFormat::Jpeg, ExportFormat::Png}) {
      outs.push_back(dir / fmt::format("o{}-{}", o, static_cast<int>(format)));
      test::write_bytes(outs.back(), carry_exif(format == ExportFormat::Jpeg ? small_jpeg() : small_png(), format,
                                                source, false, kSmall));
    }
  }
  const auto tags = test::exiftool_tags(outs);
  ASSERT_EQ(tags.size(), outs.size());
  for (std::size_t i = 0; i < outs.size(); ++i) {
    EXPECT_EQ(test::tag_text(tags[i], "IFD0:Orientation"), "1") << outs[i];
    EXPECT_EQ(test::tag_text(tags[i], "ExifTool:Warning"), "") << outs[i];
  }
}

// Exported pixels of a size unlike any source's, so a number copied from
// the source shows.
constexpr Pixels kExported{64, 36};

// The default branch encodes WebP, so a format added to the tests needs its own case here.
std::vector<std::uint8_t> exported_as(ExportFormat format) {
  const RgbImage frame = test::ramp(kExported.width, kExported.height);
  switch (format) {
    case ExportFormat::Jpeg: return test::jpeg_of(frame);
    case ExportFormat::Png: return *encode::png(frame, lx_core::settings::PngCompression::Fast);
    default: return *encode::webp_lossless(frame);
  }
}

// A camera JPEG as ExifTool writes one with the given tags.
fs::path written_by_exiftool(const fs::path& dir, const std::string& name, std::vector<const char*> tags) {
  const fs::path file = dir / name;
  test::write_bytes(file, test::jpeg_of(test::ramp(24, 16)));
  // The options go before the tags. Without -overwrite_original ExifTool would leave a backup copy
  // of the picture in the scratch directory.
  tags.insert(tags.begin(), {"-q", "-overwrite_original"});
  (void)test::exiftool_output(tags, {file});
  return file;
}

// Carries EXIF from sources whose size and colour tags are wrong for the export, then checks that
// these tags now speak of the 64 x 36 sRGB picture. The two flags of a source say which tags to
// expect, because a missing IFD0 size is not added.
TEST_F(ExifToolReads, AnExportDescribesItsOwnPixelsNotTheSources) {
  struct Source {
    std::string what;
    fs::path file;
    bool ifd0_size;   // IFD0 carries ImageWidth/ImageLength
    bool exif_dir;    // an EXIF directory, so ColorSpace and PixelX/YDimension
  };
  std::vector<Source> sources{
      {"a camera's Uncalibrated colour space", kPhotos / "cameras" / "Olympus_C8080WZ.jpg", false, true},
      {"little-endian, short sizes, Adobe RGB index",
       written_by_exiftool(dir.path(), "ii.jpg",
                           {"-ExifByteOrder=II", "-IFD0:ImageWidth=6028", "-IFD0:ImageHeight=3391",
                            "-ExifIFD:ColorSpace=65535", "-ExifIFD:ExifImageWidth#=6028", "-ExifIFD:ExifImageHeight#=3391",
                            "-InteropIndex=R03", "-Model=Test Camera"}),
       true, true},
      {"an EXIF directory without ColorSpace",
       written_by_exiftool(dir.path(), "bare.jpg",
                           {"-ExifByteOrder=MM", "-DateTimeOriginal=2024:06:12 10:00:00", "-Model=Test Camera"}),
       false, true},
  };
  // This fixture is optional: without it the other three sources still run.
  const fs::path large = test::fixtures_dir() / "large" / "Kleiber_by_Lukas_Baubkus.jpg";
  if (fs::exists(large)) sources.push_back({"a 6028 x 3391 photograph's IFD0 size", large, true, false});
  for (const Source& src : sources) {
    // The source's own warnings are the yardstick, since a camera file may already have some that
    // the export passes on.
    const auto before = test::exiftool_warnings(src.file);
    for (ExportFormat format : {ExportFormat::Jpeg, ExportFormat::Png, ExportFormat::Webp}) {
      const std::string what = fmt::format("{} as {}", src.what, static_cast<int>(format));
      const fs::path out = dir / fmt::format("{}-{}", src.file.stem().string(), static_cast<int>(format));
      const auto carried = carry_exif(exported_as(format), format, src.file, false, kExported);
      // If nothing were carried, several expectations of empty text below would hold by accident,
      // so this stops the test first.
      ASSERT_NE(carried, exported_as(format)) << what << ": no EXIF was carried";
      test::write_bytes(out, carried);
      const auto tags = test::exiftool_tags(out);
      ASSERT_TRUE(tags) << what;
      const bool jpeg = format == ExportFormat::Jpeg;
      // In a JPEG the frame header holds the size and IFD0 holds none.
      EXPECT_EQ(test::tag_text(*tags, "IFD0:ImageWidth"), src.ifd0_size && !jpeg ? "64" : "") << what;
      EXPECT_EQ(test::tag_text(*tags, "IFD0:ImageHeight"), src.ifd0_size && !jpeg ? "36" : "") << what;
      if (src.exif_dir) {
        EXPECT_EQ(test::tag_text(*tags, "ExifIFD:ColorSpace"), "1") << what;
        EXPECT_EQ(test::tag_text(*tags, "ExifIFD:ExifImageWidth"), "64") << what;
        EXPECT_EQ(test::tag_text(*tags, "ExifIFD:ExifImageHeight"), "36") << what;
        // The interoperability index names the colour space a second time. R03 stands for Adobe
        // RGB and would contradict ColorSpace 1, so it must be either gone or R98, the sRGB one.
        const std::string index = test::tag_text(*tags, "InteropIFD:InteropIndex");
        EXPECT_TRUE(index.empty() || index == "\"R98\"") << what << ": " << index;
      }
      // The camera's own facts stay.
      EXPECT_EQ(test::tag_text(*tags, "IFD0:Model").empty(), test::tag_text(*test::exiftool_tags(src.file), "IFD0:Model").empty()) << what;
      // Nothing the export wrote gives a warning: what remains is the
      // camera's own, and none of it is about the size or the colour space.
      for (const std::string& w : test::exiftool_warnings(out)) {
        EXPECT_NE(std::find(before.begin(), before.end(), w), before.end()) << what << ": " << w;
        // The last word is the start of a tag number. It matches 0xa001 to 0xa003, the colour
        // space and the two pixel dimensions, when ExifTool names them by number.
        for (const char* word : {"Width", "Height", "ColorSpace", "Interop", "IFD0 tag", "ExifIFD tag 0xa00"})
          EXPECT_EQ(w.find(word), std::string::npos) << what << ": " << w;
      }
    }
  }
}

TEST(DescribePixels, CountsThatDoNotFitTheirEntryAndUnreadablePayloadsAreHandled) {
  for (bool little : {true, false}) {
    // A SHORT width cannot hold 70000: the entry goes rather than keep the
    // source's 6028. The chain to IFD1 stays.
    test::TiffBuilder tb(little);
    // The width is a SHORT, which ends at 65535, and the height a LONG, so the same call has to
    // drop one entry and rewrite the other.
    const auto built = tb.build({{256, 3, 1, {6028}, {}}, {257, 4, 1, {3391}, {}}, {271, 2, 6, {}, "Maker"}}, {}, true);
    Bytes b = built.bytes;
    describe_pixels(b, ExportFormat::Png, {70000, 50});
    // Taking an entry out moves the later ones up within the directory, so the payload keeps its
    // length.
    EXPECT_EQ(b.size(), built.bytes.size());
    auto read = lx_core::exif::Exif::from_memory(b);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->find(lx_core::exif::tag::ImageWidth, lx_core::exif::Ifd::Primary), nullptr);
    const auto* length = read->find(lx_core::exif::tag::ImageLength, lx_core::exif::Ifd::Primary);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(std::get<std::vector<std::uint32_t>>(*read->value(*length)).front(), 50u);
    EXPECT_NE(read->find(lx_core::exif::tag::Make, lx_core::exif::Ifd::Primary), nullptr);
    // With one of three entries gone, the link to the next directory has to move from 38 to 26
    // bytes into IFD0. Left in its old place it would not be found, and the thumbnail's directory
    // would be lost.
    EXPECT_NE(read->find(lx_core::exif::tag::Compression, lx_core::exif::Ifd::Thumbnail), nullptr)
        << "the thumbnail's directory is still chained";
  }
  for (bool little : {true, false}) {
    // IFD0's size goes from a JPEG; the EXIF directory, moved to the end
    // with the height added, says sRGB and the export's size.
    Bytes b = with_exif_directory(little);
    const std::size_t before = b.size();
    describe_pixels(b, ExportFormat::Jpeg, {2048, 1152});
    // The added height makes the EXIF directory one 12-byte entry longer. It cannot grow where it
    // stands without running over what follows, so it is written again at the end.
    EXPECT_GT(b.size(), before);
    auto read = lx_core::exif::Exif::from_memory(b);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->find(lx_core::exif::tag::ImageWidth, lx_core::exif::Ifd::Primary), nullptr);
    EXPECT_EQ(read->find(lx_core::exif::tag::ImageLength, lx_core::exif::Ifd::Primary), nullptr);
    EXPECT_NE(read->find(lx_core::exif::tag::Make, lx_core::exif::Ifd::Primary), nullptr);
    // Reads a value stored as SHORT or as LONG, because the width may change its type when it is
    // rewritten. A missing tag gives nullopt, which fails the comparison instead of dereferencing
    // null.
    const auto number = [&](std::uint16_t tag) -> std::optional<std::uint32_t> {
      const auto* e = read->find(tag, lx_core::exif::Ifd::Exif);
      if (!e) return std::nullopt;
      const auto v = read->value(*e);
      if (const auto* s16 = std::get_if<std::vector<std::uint16_t>>(&*v)) return s16->front();
      return std::get<std::vector<std::uint32_t>>(*v).front();
    };
    EXPECT_EQ(number(40961), 1u) << "sRGB";
    EXPECT_EQ(number(40962), 2048u);
    EXPECT_EQ(number(40963), 1152u);
    EXPECT_NE(read->find(lx_core::exif::tag::Compression, lx_core::exif::Ifd::Thumbnail), nullptr);
  }
  const std::vector<Bytes> unreadable{{}, {'I', 'I', 42}, {'I', 'I', 42, 0, 200, 0, 0, 0}, {'E', 'x', 'i', 'f', 0, 0, 'M'}};
  // The loop variable is a copy because describe_pixels edits in place and the list is const.
  for (Bytes b : unreadable) {
    const Bytes before = b;
    describe_pixels(b, ExportFormat::Jpeg, {1, 1});
    EXPECT_EQ(b, before);
  }
}

// Takes the path of a real export: carry the camera's EXIF, then embed the packet. The camera
// model checked at the end shows that embedding left the EXIF in place.
TEST_F(ExifToolReads, XmpRatingsKeywordsAndTextsOfEveryGrade) {
  for (Grade g : {Grade::Reject, Grade::Poor, Grade::Good, Grade::Perfect}) {
    ExportMetadata m;
    m.creator = "Ann & Bo";
    m.copyright = "© Ann";
    m.title = "Dawn";
    m.keywords = true;
    const std::vector<std::string> words{"sky", "sea", "boat"};
    for (ExportFormat format : {ExportFormat::Jpeg, ExportFormat::Png}) {
      const auto encoded = format == ExportFormat::Jpeg ? small_jpeg() : small_png();
      const auto with = embed(carry_exif(encoded, format, kPhotos / "cameras" / "Canon_40D.jpg", false, kSmall), format,
                              xmp_packet(m, words, g));
      ASSERT_TRUE(with);
      const fs::path out = dir / fmt::format("r{}.{}", static_cast<int>(g), static_cast<int>(format));
      test::write_bytes(out, *with);
      auto tags = test::exiftool_tags(out);
      ASSERT_TRUE(tags);
      // The expected numbers come from rating_of itself, so this test shows only that ExifTool
      // reads back what was written. The values are pinned in EachGradeHasItsRating.
      const Rating r = rating_of(g);
      EXPECT_EQ(test::tag_text(*tags, "XMP-xmp:Rating"), std::to_string(r.stars));
      EXPECT_EQ(test::tag_text(*tags, "XMP-microsoft:RatingPercent"), std::to_string(r.percent));
      // tag_text gives the value as JSON, so texts keep their quotes, lists their brackets, and
      // numbers stand bare. The ampersand in the creator comes back unescaped, as a reader of the
      // XML should see it.
      EXPECT_EQ(test::tag_text(*tags, "XMP-dc:Subject"), R"(["sky","sea","boat"])");
      EXPECT_EQ(test::tag_text(*tags, "XMP-dc:Creator"), R"(["Ann & Bo"])");
      EXPECT_EQ(test::tag_text(*tags, "XMP-dc:Rights"), R"("© Ann")");
      EXPECT_EQ(test::tag_text(*tags, "XMP-xmpRights:UsageTerms"), R"("© Ann")");
      EXPECT_EQ(test::tag_text(*tags, "XMP-dc:Title"), R"("Dawn")");
      EXPECT_EQ(test::tag_text(*tags, "IFD0:Model"), R"("Canon EOS 40D")");
    }
  }
}

}  // namespace
}  // namespace lx_image::metadata
