/*
 * Runs the EXIF reader over small structures built in memory, over fake sources and over real
 * photos, and compares what it finds with known values. Bytes go in through Exif::from_memory,
 * from_source or open; fields come back through find and value, and display turns them into text.
 * Most of the damage tests patch the output of sample_structure at fixed offsets, so they depend
 * on its exact layout. The date test is separate and changes the process's time zone while it
 * runs. At the end, cuts_of learns which bytes the reader looks at, and torture uses that to
 * shorten and damage inputs for read_all.
 */
#include "lx_core/exif.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "exif_fixtures.hpp"

namespace lx_core::exif {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::TiffBuilder;

// The layout is the same in both byte orders: IFD0 at 8, the EXIF directory at 126, GPS at 196,
// IFD1 at 214, 232 bytes in all. IFD0 ends up with six entries, since build() appends the EXIF and
// GPS pointers to the four set here. Adding, removing or resizing a field moves the offsets that
// the damage tests write to.
TiffBuilder sample_structure(bool little) {
  TiffBuilder t(little);
  t.ifd0 = {t.ascii_z(tag::Make, "Canon"), t.ascii_z(tag::Model, "Canon EOS R5"), t.shorts(tag::Orientation, {6}),
            t.ascii_z(tag::DateTime, "2024:06:16 09:00:00")};
  t.exif = {t.ascii_z(tag::DateTimeOriginal, "2024:06:15 14:30:05"), t.rational(tag::ExposureTime, 1, 250),
            t.shorts(tag::PhotographicSensitivity, {400})};
  // With its NUL the text takes two bytes and so sits inside the entry, which entry_of relies on.
  t.gps = {t.ascii_z(tag::GpsLatitudeRef, "N")};
  t.ifd1 = {t.longs(513, {0})};
  return t;
}

// Folds three outcomes into one string that can be compared. The markers keep a missing field or a
// failed read from looking like an empty value, which displays as an empty string.
std::string text_of(const Exif& ex, std::uint16_t t, Ifd ifd) {
  const Field* f = ex.find(t, ifd);
  if (f == nullptr) return "<absent>";
  auto v = ex.value(*f);
  if (!v) return "<error>";
  return display(*v, f->type);
}

TEST(ExifReader, FindsTheSameFieldsInEveryContainer) {
  const Bytes le = sample_structure(true).build();
  const Bytes be = sample_structure(false).build();
  // The containers take turns between the two byte orders. with_header overwrites the byte order
  // mark and the number 42 but leaves the offset of IFD0 in bytes 4 to 7 as it was.
  const std::pair<std::string, Bytes> cases[] = {
      {"tiff little-endian", le},
      {"tiff big-endian", be},
      {"jpeg", testing::jpeg_with(le)},
      {"png", testing::png_with(be)},
      {"webp", testing::webp_with(le)},
      {"webp with an Exif prefix", testing::webp_with(be, true)},
      {"orf", testing::with_header(le, "IIRO")},
      {"orf big-endian", testing::with_header(be, "MMOR")},
      {"rw2", testing::with_header(le, std::string_view("IIU\0", 4))},
      {"heif", testing::heif_with(be)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto ex = Exif::from_memory(bytes);
    ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
    EXPECT_EQ(text_of(*ex, tag::Model, Ifd::Primary), "\"Canon EOS R5\"");
    EXPECT_EQ(text_of(*ex, tag::DateTimeOriginal, Ifd::Exif), "\"2024:06:15 14:30:05\"");
    EXPECT_EQ(text_of(*ex, tag::ExposureTime, Ifd::Exif), "1/250");
    EXPECT_EQ(text_of(*ex, tag::Orientation, Ifd::Primary), "6");
    EXPECT_EQ(text_of(*ex, tag::GpsLatitudeRef, Ifd::Gps), "\"N\"");
    EXPECT_EQ(text_of(*ex, 513, Ifd::Thumbnail), "0");
    // Directories are kept apart.
    EXPECT_EQ(ex->find(tag::DateTimeOriginal, Ifd::Primary), nullptr);
    EXPECT_EQ(ex->find(513, Ifd::Primary), nullptr);
  }
}

TEST(ExifReader, DecodesEveryFieldTypeInBothByteOrders) {
  for (const bool little : {true, false}) {
    TiffBuilder t(little);
    // Multi-byte values go through the makers of t, which write in the byte order under test.
    // Negative numbers are passed as their two's complement bits: -5 is written as the 16-bit
    // number 65531 and must come back as -5 because of its signed type.
    t.ifd0 = {
        t.byte(1, 200),
        t.shorts(2, {1, 65535}),
        t.longs(3, {7, 4000000000u}),
        t.rational(4, 2, 3),
        t.rational(5, static_cast<std::uint32_t>(-2), 3, 10),
        t.shorts(6, {static_cast<std::uint16_t>(-5)}, 8),
        t.longs(7, {static_cast<std::uint32_t>(-70000)}, 9),
        t.longs(8, {0x3FC00000u}, 11),  // 1.5f
        t.ascii(9, std::string_view("A\0\0B\0\0\0", 7)),
        t.ascii(10, "no terminator"),
        {11, 7, 3, {'a', 0, 0xFF}},
        {12, 6, 2, {0xFE, 0x02}},
        {13, 99, 1, {1, 2, 3, 4}},  // an unknown type is passed over
        t.ascii(14, std::string_view("\0", 1)),
    };
    auto ex = Exif::from_memory(t.build());
    ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
    // Tag 9 shows how text is split: A ends at the first NUL, the second NUL ends an empty string,
    // B ends at the third, and the NULs left over are dropped. A lone NUL (tag 14) gives an empty
    // text, and text without a NUL (tag 10) is accepted.
    const std::map<std::uint16_t, std::string> expected = {
        {1, "200"},
        {2, "1, 65535"},
        {3, "7, 4000000000"},
        {4, "2/3"},
        {5, "-2/3"},
        {6, "-5"},
        {7, "-70000"},
        {8, "1.5"},
        {9, "\"A\", \"\", \"B\""},  // the NUL padding after B is not a run of empty strings
        {10, "\"no terminator\""},
        {11, "a\\x00\\xff"},
        {12, "-2, 2"},
        {13, "<absent>"},
        {14, ""},
    };
    for (const auto& [t_, text] : expected) EXPECT_EQ(text_of(*ex, t_, Ifd::Primary), text) << t_ << " " << little;
  }
}

TEST(ExifDisplay, QuotesAndEscapesText) {
  // Trailing spaces stay, quotes and backslashes get a backslash, and several strings are joined
  // by a comma and a space. Escaping works on bytes, not characters, so the two UTF-8 bytes C3 84
  // give two escapes. An empty list gives an empty text without quotes.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Canon EOS R5   "}, "\"Canon EOS R5   \""},
      {{"\xC3\x84"}, "\"\\xc3\\x84\""},
      {{"say \"hi\"\\"}, "\"say \\\"hi\\\"\\\\\""},
      {{"a", "b"}, "\"a\", \"b\""},
      {{"tab\there\x7F"}, "\"tab\\x09here\\x7f\""},
      {{}, ""},
  };
  for (const auto& [strings, text] : cases) EXPECT_EQ(display(Value(strings), Type::Ascii), text);
}

TEST(ExifReader, RefusesDamagedStructuresWhole) {
  TiffBuilder t(true);
  const Bytes good = sample_structure(true).build();
  auto patched = [&](std::size_t at, Bytes b) {
    Bytes out = good;
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  // Layout of the sample: header 8 bytes, IFD0 at 8 with 6 entries
  // (Make, Model, Orientation, DateTime, Exif pointer, GPS pointer).
  const std::size_t model_entry = 8 + 2 + 12;
  // Entry 4 counted from 0, hence byte 58. An entry holds tag, type, count and value at 0, 2, 4
  // and 8, so + 2 patches the type and + 8 the pointer itself.
  const std::size_t exif_pointer_entry = 8 + 2 + 4 * 12;
  // Damage to the header, IFD0 or the pointer to the EXIF directory must refuse the whole file,
  // not return the fields read so far. The offset 0xFFF0 is 65520, far beyond the 232 bytes. The
  // cut at 40 falls inside the third of six entries, which starts at 34.
  const std::pair<std::string, Bytes> cases[] = {
      {"an unknown container", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}},
      {"an empty file", Bytes{}},
      {"a bad TIFF magic", patched(2, {43, 0})},
      {"IFD0 beyond the end", patched(4, {0xF0, 0xFF, 0, 0})},
      {"a value beyond the end", patched(model_entry + 8, {0xF0, 0xFF, 0, 0})},
      {"a count beyond the end", patched(model_entry + 4, {0xFF, 0xFF, 0xFF, 0x0F})},
      {"a sub-directory pointing back at IFD0", patched(exif_pointer_entry + 8, {8, 0, 0, 0})},
      {"a sub-directory pointer of the wrong type", patched(exif_pointer_entry + 2, {3, 0})},
      {"a directory table cut short", Bytes(good.begin(), good.begin() + 40)},
      {"a JPEG without EXIF", testing::jpeg_without_exif()},
      {"a JPEG segment longer than the file", [&] {
         // The 30 bytes are the 8 that follow the EXIF segment and 22 of the structure, so the
         // segment's length field promises more than is left.
         Bytes j = testing::jpeg_with(good);
         j.erase(j.end() - 30, j.end());
         return j;
       }()},
      {"a PNG without eXIf", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0, 0, 0, 0}},
      {"a WebP without EXIF", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}},
  };
  for (const auto& [name, bytes] : cases) {
    auto ex = Exif::from_memory(bytes);
    EXPECT_FALSE(ex.has_value()) << name;
    if (!ex) {
      EXPECT_EQ(ex.error().kind(), Error::Kind::Message) << name;
    }
  }
}

// Cameras write faults into directories no fact is read from (a GPS pointer
// typed SLONG, a thumbnail value two bytes past the end, a broken
// interoperability directory): that directory is left out, and the
// capture time, camera and everything else are still read.
TEST(ExifReader, AFaultInADirectoryNoFactIsReadFromLeavesItOutAndKeepsTheRest) {
  const Bytes good = sample_structure(true).build();
  // Asks the reader for the value's offset to find where the 12-byte entry starts. This holds only
  // for values of up to 4 bytes; a longer one lies in the data area, not in its entry.
  const auto entry_of = [&](const Bytes& bytes, std::uint16_t t, Ifd ifd) -> std::size_t {
    auto ex = Exif::from_memory(bytes);
    if (!ex || ex->find(t, ifd) == nullptr) {
      // ADD_FAILURE fails the test but goes on; an ASSERT macro cannot be used in a lambda that
      // returns a value.
      ADD_FAILURE() << "no field " << t;
      return 0;
    }
    return static_cast<std::size_t>(ex->find(t, ifd)->offset) - 8;  // an inline value sits 8 bytes into its entry
  };
  const auto patched = [](Bytes bytes, std::size_t at, const Bytes& b) {
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
  };
  const auto le32 = [](std::uint32_t v) {
    return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  };
  const auto size = static_cast<std::uint32_t>(good.size());
  // IFD0: Make, Model, Orientation, DateTime, Exif pointer, GPS pointer, then the next-directory offset.
  const std::size_t gps_pointer_entry = 8 + 2 + 5 * 12;
  const std::size_t next_directory = 8 + 2 + 6 * 12;
  const std::size_t gps_entry = entry_of(good, tag::GpsLatitudeRef, Ifd::Gps);
  const std::size_t thumb_entry = entry_of(good, 513, Ifd::Thumbnail);
  TiffBuilder with_interop = sample_structure(true);
  with_interop.exif.push_back(with_interop.longs(tag::InteropIfdPointer, {0xFFF0}));

  struct Case {
    const char* what;
    Bytes bytes;
    Ifd left_out;
  };
  // A GPS value of 100 bytes no longer fits in its entry, so the reader has to follow the offset;
  // that is why count and offset are both patched. In the thumbnail case two LONGs take 8 bytes
  // from 226 (232 - 6) to 234, two past the end.
  const Case cases[] = {
      {"a GPS pointer typed SLONG", patched(good, gps_pointer_entry + 2, {9, 0}), Ifd::Gps},
      {"a GPS pointer past the end", patched(good, gps_pointer_entry + 8, le32(0xFFF0)), Ifd::Gps},
      {"a GPS value past the end", patched(patched(good, gps_entry + 4, le32(100)), gps_entry + 8, le32(0xFFF0)),
       Ifd::Gps},
      {"a thumbnail directory past the end", patched(good, next_directory, le32(0xFFF0)), Ifd::Thumbnail},
      {"a thumbnail value two bytes past the end",
       patched(patched(good, thumb_entry + 4, le32(2)), thumb_entry + 8, le32(size - 6)), Ifd::Thumbnail},
      {"an interoperability directory past the end", with_interop.build(), Ifd::Interop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the JPEG, 8 more bytes follow the structure, so the thumbnail value that ends two bytes
    // late still lies within the file. It is left out only if the reader bounds values by the
    // structure.
    for (const bool in_jpeg : {false, true}) {
      auto ex = Exif::from_memory(in_jpeg ? testing::jpeg_with(c.bytes) : c.bytes);
      ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
      EXPECT_EQ(text_of(*ex, tag::DateTimeOriginal, Ifd::Exif), "\"2024:06:15 14:30:05\"");
      EXPECT_EQ(text_of(*ex, tag::Make, Ifd::Primary), "\"Canon\"");
      EXPECT_EQ(text_of(*ex, tag::Model, Ifd::Primary), "\"Canon EOS R5\"");
      EXPECT_EQ(text_of(*ex, tag::ExposureTime, Ifd::Exif), "1/250");
      for (const Field& f : ex->fields()) EXPECT_NE(f.ifd, c.left_out) << "field " << f.tag << " was kept";
    }
  }
  // The same faults in IFD0 and the EXIF directory still refuse the file
  // (RefusesDamagedStructuresWhole).
}

TEST(ExifReader, NamesTheReasonOfARefusal) {
  const Bytes good = sample_structure(true).build();
  Bytes loop = good;
  // The pointer holds 126 in little-endian order, so just its low byte is set and changing that
  // one byte makes it 8.
  loop[8 + 2 + 4 * 12 + 8] = 8;  // the EXIF pointer names IFD0 again
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{'G', 'I', 'F', '8'}, "unrecognised file format"},
      {testing::jpeg_without_exif(), "no EXIF data"},
      {loop, "directory loop"},
  };
  for (const auto& [bytes, text] : cases) {
    auto ex = Exif::from_memory(bytes);
    ASSERT_FALSE(ex.has_value());
    EXPECT_EQ(ex.error().to_string(), text);
  }
}

// A raw file's image directories: IFD0 whose SubIFDs field names the
// directory the sample keeps its EXIF fields in, and IFD1 chained after it.
Bytes with_sub_directory(bool little, std::uint32_t (*target)(const Exif& metadata)) {
  TiffBuilder t = sample_structure(little);
  // One LONG fits in the entry, so the real offset can replace this 0 later without moving
  // anything.
  t.ifd0.push_back(t.longs(tag::SubIfds, {0}));
  Bytes bytes = t.build();
  // The target's offset is known only after the layout is done, so the file is parsed once to find
  // both the target and the place to patch.
  auto metadata = Exif::from_memory(bytes);
  if (!metadata) return {};
  const std::uint32_t at = target(*metadata);
  // Written by the same builder, so that the patch matches the file's byte order.
  const Bytes value = t.u32(at);
  std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(metadata->find(tag::SubIfds, Ifd::Primary)->offset));
  return bytes;
}

// Both dereferences are unchecked: the metadata must hold the EXIF pointer, as the sample's does.
std::uint32_t exif_directory(const Exif& metadata) {
  return *first_unsigned(metadata, *metadata.find(tag::ExifIfdPointer, Ifd::Primary));
}

TEST(ExifImageWalk, ReadsEveryImageDirectoryOnceSubDirectoriesFirst) {
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    auto ex = Exif::from_memory(with_sub_directory(little, exif_directory), Walk::Images);
    ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
    // IFD0, the directory named by SubIfds and IFD1 make three. They are numbered in reading
    // order, so the sub-directory gets 1 and the chained IFD1 gets 2.
    EXPECT_EQ(ex->image_directories(), 3);
    std::map<std::uint16_t, std::uint16_t> directory_of;
    for (const Field& f : ex->fields()) {
      EXPECT_EQ(f.ifd, Ifd::Image);
      directory_of.emplace(f.tag, f.directory);
    }
    EXPECT_EQ(directory_of.at(tag::Model), 0);
    EXPECT_EQ(directory_of.at(tag::DateTimeOriginal), 1);  // the SubIFD
    EXPECT_EQ(directory_of.at(513), 2);                    // the directory chained after IFD0
    // The EXIF and GPS pointers are plain fields here: the GPS directory is not an image.
    EXPECT_EQ(directory_of.count(tag::GpsLatitudeRef), 0u);
    const Field* iso = ex->find(tag::PhotographicSensitivity, Ifd::Image);
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(first_unsigned(*ex, *iso), 400u);
  }
}

TEST(ExifImageWalk, RefusesASubDirectoryThatLeadsBack) {
  // 8 is the offset of IFD0, so the walk would come back to where it began.
  auto ex = Exif::from_memory(with_sub_directory(true, [](const Exif&) { return 8u; }), Walk::Images);
  ASSERT_FALSE(ex.has_value());
  EXPECT_EQ(ex.error().to_string(), "directory loop");
}

TEST(ExifPrimaryWalk, ReadsTheOrientationWhateverTheOtherDirectoriesHold) {
  Bytes bytes = sample_structure(true).build();
  bytes[8 + 2 + 4 * 12 + 8] = 8;  // the EXIF pointer names IFD0 again
  // Shows that the default walk refuses this file before the narrower walk is tried on it.
  ASSERT_FALSE(Exif::from_memory(bytes).has_value());
  for (const auto& [name, file] : {std::pair{"tiff", bytes}, std::pair{"jpeg", testing::jpeg_with(bytes)}}) {
    auto ex = Exif::from_memory(file, Walk::Primary);
    ASSERT_TRUE(ex.has_value()) << name << ": " << ex.error().to_string();
    EXPECT_EQ(text_of(*ex, tag::Orientation, Ifd::Primary), "6") << name;
    EXPECT_EQ(ex->find(513, Ifd::Thumbnail), nullptr) << name;
  }
}

TEST(ExifFirstUnsigned, ReadsTheFirstOfByteShortAndLongAndNothingElse) {
  TiffBuilder t(false);
  // Where a field holds several numbers, the first counts; 1005 has count 0 and so nothing to
  // return. Text gives no number even when it spells one, and neither does a rational.
  t.ifd0 = {t.byte(1000, 7), t.shorts(1001, {65535, 2}), t.longs(1002, {4000000000u, 1, 2}),
            t.ascii_z(1003, "12"), t.rational(1004, 1, 2), t.shorts(1005, {})};
  auto ex = Exif::from_memory(t.build());
  ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
  const std::pair<std::uint16_t, std::optional<std::uint32_t>> cases[] = {
      {1000, 7u}, {1001, 65535u}, {1002, 4000000000u}, {1003, std::nullopt}, {1004, std::nullopt}, {1005, std::nullopt}};
  for (const auto& [t_, want] : cases) {
    const Field* f = ex->find(t_, Ifd::Primary);
    ASSERT_NE(f, nullptr) << t_;
    EXPECT_EQ(first_unsigned(*ex, *f), want) << t_;
  }
}

// A source as large as a RAW file of several gigabytes that holds a small
// TIFF structure at its start and counts what is read.
class HugeSource final : public Source {
 public:
  // The counter is not owned and must outlive the Exif that holds this source.
  explicit HugeSource(Bytes head, std::uint64_t size, std::uint64_t* read_bytes)
      : head_(std::move(head)), size_(size), read_bytes_(read_bytes) {}
  std::uint64_t size() const noexcept override { return size_; }
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // The offset is compared first so that size_ - offset cannot wrap around.
    if (offset > size_ || out.size() > size_ - offset) return std::unexpected("beyond the end");
    *read_bytes_ += out.size();
    // Past the small head the source reads as zeros, so the gigabytes need no storage.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = offset + i < head_.size() ? head_[offset + i] : 0;
    return {};
  }

 private:
  Bytes head_;
  std::uint64_t size_;
  std::uint64_t* read_bytes_;
};

TEST(ExifReader, ReadsALargeRawFileBySeekingNotWhole) {
  std::uint64_t read_bytes = 0;
  // 6 << 30 is 6442450944 bytes, more than 32 bits can express, so the size has to stay 64-bit on
  // its way through the reader.
  auto ex = Exif::from_source(std::make_unique<HugeSource>(sample_structure(true).build(), 6ull << 30, &read_bytes));
  ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
  EXPECT_EQ(text_of(*ex, tag::Model, Ifd::Primary), "\"Canon EOS R5\"");
  // The structure has 232 bytes, so the limit leaves room for repeated reads but not for loading
  // the file.
  EXPECT_LT(read_bytes, 4096u);
}

TEST(ExifReader, ReadsFromAFileAndNamesAFileThatCannotBeOpened) {
  // The process id keeps test runs that overlap in time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("lx-exif-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  testing::write_file(dir / "a.bin", testing::jpeg_with(sample_structure(false).build()));
  auto ex = Exif::open(dir / "a.bin");
  ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
  EXPECT_EQ(text_of(*ex, tag::ExposureTime, Ifd::Exif), "1/250");
  auto missing = Exif::open(dir / "missing.jpg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "io error on " + (dir / "missing.jpg").native() + ": No such file or directory");
  fs::remove_all(dir);
}

TEST(ExifReader, ReadsOrientationAndGpsOfRealPhotos) {
  const fs::path dir = testing::fixtures_dir();
  if (dir.empty()) GTEST_SKIP() << "the real camera files (../shared/fixtures) are absent";
  for (const char* shape : {"landscape", "portrait"}) {
    for (int n = 1; n <= 8; ++n) {
      const fs::path file = dir / "photos/orientation" / fmt::format("{}_{}.jpg", shape, n);
      auto ex = Exif::open(file);
      ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
      const Field* f = ex->find(tag::Orientation, Ifd::Primary);
      ASSERT_NE(f, nullptr) << file;
      auto v = ex->value(*f);
      ASSERT_TRUE(v.has_value());
      // The number in the file name is the orientation the field must hold. std::get throws if the
      // value is not a list of 16-bit numbers.
      EXPECT_EQ(std::get<std::vector<std::uint16_t>>(*v), std::vector<std::uint16_t>{static_cast<std::uint16_t>(n)})
          << file;
    }
  }
  // A Nikon compact's position: 43° 28' 2.814" N, 11° 53' 6.456" E.
  auto ex = Exif::open(dir / "photos/gps/DSCN0010.jpg");
  ASSERT_TRUE(ex.has_value()) << ex.error().to_string();
  EXPECT_EQ(text_of(*ex, tag::GpsLatitudeRef, Ifd::Gps), "\"N\"");
  EXPECT_EQ(text_of(*ex, tag::GpsLongitudeRef, Ifd::Gps), "\"E\"");
  const Field* lat = ex->find(tag::GpsLatitude, Ifd::Gps);
  ASSERT_NE(lat, nullptr);
  auto v = ex->value(*lat);
  ASSERT_TRUE(v.has_value());
  // Degrees, minutes and seconds; 281400000 / 100000000 is 2.814 seconds.
  const std::vector<Rational> expected{{43, 1}, {28, 1}, {281400000, 100000000}};
  EXPECT_EQ(std::get<std::vector<Rational>>(*v), expected);
}

// Seconds from 1970-01-01 00:00:00 of a UTC civil time, through the C
// library (timegm is proleptic Gregorian and ignores TZ).
std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(::timegm(&tm));
}

TEST(ExifDate, CountsTheCameraClockAsUtcWhateverTheTimeZone) {
  // Digits and separators must stand at their exact places in the first 19 characters, or there is
  // no result. Numbers out of range carry over: 25:61:61 on 15 June is 01:00 on the 16th, then
  // 02:01 with the 61 minutes and 02:02:01 with the 61 seconds. Month 0 and day 0 count backwards
  // in the same way. As -1 is a real time, a failure is nullopt and not a special number.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"2024:06:15 14:30:05", utc(2024, 6, 15, 14, 30, 5)},
      {"2024:06:15 14:30:05.123+02:00", utc(2024, 6, 15, 14, 30, 5)},  // bytes after the 19th ignored
      {"1969:12:31 23:59:59", -1},
      {"1900:03:01 00:00:00", utc(1900, 3, 1, 0, 0, 0)},
      {"1601:01:01 00:00:00", utc(1601, 1, 1, 0, 0, 0)},
      {"2024:13:01 00:00:00", utc(2025, 1, 1, 0, 0, 0)},  // out-of-range fields carry over
      {"2024:02:30 00:00:00", utc(2024, 3, 1, 0, 0, 0)},
      {"2023:02:29 00:00:00", utc(2023, 3, 1, 0, 0, 0)},
      {"2024:06:15 25:61:61", utc(2024, 6, 16, 2, 2, 1)},
      {"0000:00:00 00:00:00", -719560LL * 86400},  // 30 November of the year before year 0
      {"0000:03:01 00:00:00", -719468LL * 86400},
      {"                   ", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"2024:06:15 14:30:0", std::nullopt},
      {"2024-06-15 14:30:05", std::nullopt},
      {"2024:06:15T14:30:05", std::nullopt},
      {"2024:0a:15 14:30:05", std::nullopt},
      {"2024:06:15 14:30: 5", std::nullopt},
      {"    :06:15 14:30:05", std::nullopt},
      {"", std::nullopt},
  };
  const char* const zones[] = {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Kiritimati", "Europe/Berlin"};
  const char* old = std::getenv("TZ");
  // Copied before the loop, since setenv may invalidate the pointer from getenv. From then on old
  // only tells an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  for (const char* zone : zones) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // EXPECT rather than ASSERT, so that a mismatch does not leave the test before TZ is put back.
    for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_date(text), seconds) << zone << " " << text;
  }
  // TZ belongs to the whole process, so later tests would otherwise run in the last zone of the
  // list.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Malformed input: the reader must refuse or read, never crash, loop or
// touch a byte beyond the buffer (each input is copied into a heap block of
// its exact size, so AddressSanitizer sees any overrun).
// Larger values (maker notes, strip tables) take the same decoding paths;
// reading them on every one of thousands of runs would only cost time.
constexpr std::size_t kTortureValueBytes = 2048;

// Takes an input through parsing, decoding and display. A refusal at any step is an accepted
// outcome, so nothing is asserted; a crash, a hang or a sanitizer report is the failure.
void read_all(const Bytes& input) {
  auto ex = Exif::from_memory(Bytes(input.begin(), input.end()));
  if (!ex) return;
  for (const Field& f : ex->fields()) {
    auto v = ex->value(f, kTortureValueBytes);
    if (v) (void)display(*v, f.type);
  }
}

// Records which bytes of the file the reader looks at.
class RecordingSource final : public Source {
 public:
  // Keeps a reference and a pointer, so the bytes and the flags must both outlive the Exif that
  // owns this source, and seen needs an entry for each byte.
  RecordingSource(const Bytes& bytes, std::vector<bool>* seen) : bytes_(bytes), seen_(seen) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return std::unexpected("beyond the end");
    for (std::size_t i = 0; i < out.size(); ++i) (*seen_)[offset + i] = true;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }

 private:
  const Bytes& bytes_;
  std::vector<bool>* seen_;
};

// The lengths worth cutting `input` at: every length up to and including
// each byte the reader reads from the whole file, values included. A cut
// inside bytes the reader never looks at (image data before a directory
// at the end of a TIFF) acts as the next cut inside read bytes does.
std::vector<std::size_t> cuts_of(const Bytes& input) {
  // One entry more than there are bytes, because the loop below also looks at seen[input.size()].
  std::vector<bool> seen(input.size() + 1, false);
  auto ex = Exif::from_source(std::make_unique<RecordingSource>(input, &seen));
  if (ex) {
    // The same limit as in read_all, so the marks fit the value bytes those runs read. If the file
    // was refused, the marks made up to then still count.
    for (const Field& f : ex->fields()) (void)ex->value(f, kTortureValueBytes);
  }
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n <= input.size(); ++n) {
    // Length n is kept if the reader looked at byte n, the first one cut off, or at byte n - 1,
    // the last one left. Had it read bytes 20 to 23, the cuts would be 20 to 24. Length 0 is kept
    // in any case, so the list is never empty.
    if (n < 16 || n == input.size() || seen[n] || (n > 0 && seen[n - 1])) cuts.push_back(n);
  }
  return cuts;
}

// Reads the input at its cut lengths, the full length among them, and then flips damaged copies of
// full length. The seed fixes the mt19937 sequence, so a failing run can be repeated.
void torture(const Bytes& input, int flips, std::uint32_t seed) {
  const auto cuts = cuts_of(input);
  for (const std::size_t n : cuts) read_all(Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n)));
  std::mt19937 rng(seed);
  // An empty input has no byte to change, and rng() % b.size() would divide by zero.
  for (int i = 0; i < flips && !input.empty(); ++i) {
    Bytes b = input;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < changes; ++k) {
      // Damage the bytes the reader looks at more often than image data.
      const std::size_t at = rng() % 4 ? cuts[rng() % cuts.size()] : rng() % b.size();
      // A cut may equal the input's length, one past the last byte; min brings it back onto the
      // last byte.
      b[std::min(at, b.size() - 1)] = static_cast<std::uint8_t>(rng());
    }
    read_all(b);
  }
}

TEST(ExifMalformed, ByteFixturesSurviveEveryTruncationAndByteFlips) {
  const Bytes le = sample_structure(true).build();
  const Bytes be = sample_structure(false).build();
  const Bytes inputs[] = {le,
                          be,
                          testing::jpeg_with(le),
                          testing::png_with(be),
                          testing::webp_with(le, true),
                          testing::with_header(le, "IIRO"),
                          testing::with_header(le, std::string_view("IIU\0", 4))};
  std::uint32_t seed = 1;
  for (const Bytes& input : inputs) torture(input, 4000, seed++);
}

TEST(ExifMalformed, RealFilesSurviveEveryTruncationAndByteFlips) {
  const fs::path dir = testing::fixtures_dir();
  if (dir.empty()) GTEST_SKIP() << "the real camera files (../shared/fixtures) are absent";
  std::vector<fs::path> files;
  for (const char* sub : {"photos/cameras", "raw-metadata", "photos/tiff"}) {
    if (!fs::is_directory(dir / sub)) continue;
    for (const auto& e : fs::directory_iterator(dir / sub)) {
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    }
  }
  files.push_back(dir / "photos/gps/DSCN0010.jpg");
  files.push_back(dir / "photos/orientation/portrait_6.jpg");
  // directory_iterator promises no order; sorting gives a file the same seed from run to run as
  // long as the set of files stays the same.
  std::sort(files.begin(), files.end());
  std::uint32_t seed = 100;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(f.native());
    torture(bytes, 2000, seed++);
  }
}

}  // namespace
}  // namespace lx_core::exif
