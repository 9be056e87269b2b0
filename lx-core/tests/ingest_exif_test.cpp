/*
 * Checks how EXIF data in photo files becomes an ExifMeta record, first through read_exif_file on
 * one file, then through read_exif on a photo's JPEG and RAW together. full_camera() builds a file
 * and full_facts() gives the record expected from it; the field cases start from that pair, alter
 * the file and adjust the record to match. Built files are written to an ExifFolder and read back
 * from disk. read_exif_file reports failures as errors, while read_exif returns a record that is
 * merely empty where nothing could be read. The last test reads real camera files and is skipped
 * where they are absent.
 */
#include "lx_core/ingest/exif.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "exif_fixtures.hpp"
#include "lx_core/exif.hpp"

namespace lx_core::ingest {
namespace {

namespace fs = std::filesystem;
namespace tag = exif::tag;
using exif::testing::Bytes;
using exif::testing::TiffBuilder;
using model::ExifMeta;

class ExifFolder {
 public:
  // The process id keeps test processes running at the same time apart, and the counter does so
  // for folders within one process.
  ExifFolder() : path_(fs::temp_directory_path() / ("lx-exif-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    fs::create_directories(path_);
  }
  ~ExifFolder() {
    // With an error_code, remove_all reports a failed deletion there and does not throw it out of
    // the destructor, which would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const Bytes& b) const {
    exif::testing::write_file(path_ / name, b);
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

// Gives seconds since 1970 for a calendar time taken as UTC. tm counts years from 1900 and months
// from 0, so June 2024 is stored as 124 and 5. timegm ignores the local time zone, so the expected
// values do not depend on the machine's settings.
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

// Text for failure messages. An absent value prints as - and strings are put in quotes, so an
// empty camera shows as '' and can be told from a missing one.
std::string show(const ExifMeta& m) {
  auto o = [](const auto& v) {
    if (!v) return std::string("-");
    // if constexpr is needed here: joining with quotes does not compile for the number types that
    // also pass through this lambda.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return "'" + *v + "'";
    } else {
      return fmt::format("{}", *v);
    }
  };
  return fmt::format("at={} camera={} lens={} iso={} shutter={} aperture={} focal={} bias={} wb={}/{}",
                     o(m.captured_at), o(m.camera), o(m.lens), o(m.iso), o(m.shutter), o(m.aperture),
                     o(m.focal_mm), o(m.exposure_bias), o(m.wb_temp_asshot), o(m.wb_tint_asshot));
}

// A camera's full set of facts, as most of the cases start from.
TiffBuilder full_camera(bool little = true) {
  TiffBuilder t(little);
  // DateTime is a day later than DateTimeOriginal below, so the expected time shows which of the
  // two was read. Make is given too, but the expected camera is the Model text alone.
  t.ifd0 = {t.ascii_z(tag::Make, "Canon"), t.ascii_z(tag::Model, "Canon EOS R5"),
            t.ascii_z(tag::DateTime, "2024:06:16 09:00:00")};
  // The exposure bias is stored as type 10, the signed rational of TIFF. The cast turns -2 into
  // 4294967294, whose bits read back as -2, so the value is -2/3.
  t.exif = {t.ascii_z(tag::DateTimeOriginal, "2024:06:15 14:30:05"),
            t.ascii_z(tag::LensModel, "RF24-105mm F4 L IS USM"),
            t.shorts(tag::PhotographicSensitivity, {400}),
            t.rational(tag::ExposureTime, 1, 250),
            t.rational(tag::FNumber, 8, 1),
            t.rational(tag::FocalLength, 105, 1),
            t.rational(tag::ExposureBiasValue, static_cast<std::uint32_t>(-2), 3, 10)};
  return t;
}

// The record that full_camera() must give; a change to either needs the same change in the other.
// Numbers are compared exactly, so -2/3 is written to full float precision, and the white balance
// fields stay unset.
ExifMeta full_facts() {
  ExifMeta m;
  m.captured_at = utc(2024, 6, 15, 14, 30, 5);
  m.camera = "Canon EOS R5";
  m.lens = "RF24-105mm F4 L IS USM";
  m.iso = 400;
  m.shutter = 1.0f / 250.0f;
  m.aperture = 8.0f;
  m.focal_mm = 105.0f;
  m.exposure_bias = -0.6666667f;
  return m;
}

// Erasing first leaves a single entry for the tag, so the old value cannot be read instead. When
// the tag is absent this simply adds the entry.
void replace(std::vector<exif::testing::RawEntry>& dir, exif::testing::RawEntry e) {
  std::erase_if(dir, [&](const auto& x) { return x.tag == e.tag; });
  dir.push_back(std::move(e));
}
void remove(std::vector<exif::testing::RawEntry>& dir, std::uint16_t t) {
  std::erase_if(dir, [&](const auto& x) { return x.tag == t; });
}

struct FieldCase {
  std::string name;
  std::function<void(TiffBuilder&)> change;
  // Receives the full_facts() record, so an empty body means that the change must not affect the
  // result.
  std::function<void(ExifMeta&)> expect;
};

TEST(ReadExifFile, ConvertsEachFieldAsTheFactsNeedIt) {
  // A DateTimeOriginal that is present but unusable blocks the fall-back to DateTime; only its
  // absence lets that in. The stored type matters as well: ISO is accepted as BYTE, SHORT or LONG
  // but not as type 8, a signed short, and an aperture stored as SHORT is refused. A zero
  // denominator leaves the field unset.
  const FieldCase cases[] = {
      {"a full camera", [](TiffBuilder&) {}, [](ExifMeta&) {}},
      {"DateTime stands in when DateTimeOriginal is absent",
       [](TiffBuilder& t) { remove(t.exif, tag::DateTimeOriginal); },
       [](ExifMeta& m) { m.captured_at = utc(2024, 6, 16, 9, 0, 0); }},
      {"a DateTimeOriginal of another type gives no time and no stand-in",
       [](TiffBuilder& t) { replace(t.exif, {tag::DateTimeOriginal, 7, 20, Bytes(20, '2')}); },
       [](ExifMeta& m) { m.captured_at.reset(); }},
      {"a DateTimeOriginal without a string gives no time",
       [](TiffBuilder& t) { replace(t.exif, t.ascii(tag::DateTimeOriginal, std::string_view("\0\0", 2))); },
       [](ExifMeta& m) { m.captured_at.reset(); }},
      {"a blank date gives no time",
       [](TiffBuilder& t) { replace(t.exif, t.ascii_z(tag::DateTimeOriginal, "    :  :     :  :  ")); },
       [](ExifMeta& m) { m.captured_at.reset(); }},
      {"a short date gives no time",
       [](TiffBuilder& t) { replace(t.exif, t.ascii_z(tag::DateTimeOriginal, "2024:06:15 14:30")); },
       [](ExifMeta& m) { m.captured_at.reset(); }},
      {"only the first of several date strings counts",
       [](TiffBuilder& t) {
         // The length is given because a plain literal would stop at the inner NUL: 19 characters
         // of date, the NUL and 4 of junk make 24.
         replace(t.exif, t.ascii_z(tag::DateTimeOriginal, std::string_view("2001:02:03 04:05:06\0junk", 24)));
       },
       [](ExifMeta& m) { m.captured_at = utc(2001, 2, 3, 4, 5, 6); }},
      {"trailing spaces of a model go",
       [](TiffBuilder& t) { replace(t.ifd0, t.ascii_z(tag::Model, "Canon EOS R5        ")); },
       [](ExifMeta&) {}},
      {"NUL padding of a model goes",
       [](TiffBuilder& t) { replace(t.ifd0, t.ascii(tag::Model, std::string_view("Canon EOS R5\0\0\0\0\0\0", 18))); },
       [](ExifMeta&) {}},
      {"a model of spaces is an empty camera",
       [](TiffBuilder& t) { replace(t.ifd0, t.ascii_z(tag::Model, "      ")); },
       [](ExifMeta& m) { m.camera = ""; }},
      {"a model with non-ASCII bytes keeps them escaped",
       [](TiffBuilder& t) { replace(t.ifd0, t.ascii_z(tag::Model, "\xC3\x84")); },
       [](ExifMeta& m) { m.camera = "\\xc3\\x84"; }},
      {"quotes inside a lens stay escaped, only the outer ones go",
       [](TiffBuilder& t) { replace(t.exif, t.ascii_z(tag::LensModel, "\"50mm\" ")); },
       [](ExifMeta& m) { m.lens = "\\\"50mm\\\""; }},
      {"an ISO stored as LONG",
       [](TiffBuilder& t) { replace(t.exif, t.longs(tag::PhotographicSensitivity, {102400})); },
       [](ExifMeta& m) { m.iso = 102400; }},
      {"an ISO stored as BYTE",
       [](TiffBuilder& t) { replace(t.exif, t.byte(tag::PhotographicSensitivity, 50)); },
       [](ExifMeta& m) { m.iso = 50; }},
      {"an ISO of a signed type is none",
       [](TiffBuilder& t) { replace(t.exif, t.shorts(tag::PhotographicSensitivity, {400}, 8)); },
       [](ExifMeta& m) { m.iso.reset(); }},
      {"an ISO with no values is none",
       [](TiffBuilder& t) { replace(t.exif, t.shorts(tag::PhotographicSensitivity, {})); },
       [](ExifMeta& m) { m.iso.reset(); }},
      {"a shutter over zero is none",
       [](TiffBuilder& t) { replace(t.exif, t.rational(tag::ExposureTime, 1, 0)); },
       [](ExifMeta& m) { m.shutter.reset(); }},
      {"an aperture of 0/0 is none",
       [](TiffBuilder& t) { replace(t.exif, t.rational(tag::FNumber, 0, 0)); },
       [](ExifMeta& m) { m.aperture.reset(); }},
      {"a focal length as SRATIONAL",
       [](TiffBuilder& t) { replace(t.exif, t.rational(tag::FocalLength, 355, 10, 10)); },
       [](ExifMeta& m) { m.focal_mm = 35.5f; }},
      {"an aperture stored as SHORT is none",
       [](TiffBuilder& t) { replace(t.exif, t.shorts(tag::FNumber, {8})); },
       [](ExifMeta& m) { m.aperture.reset(); }},
      {"big-endian files read the same", [](TiffBuilder& t) { t = full_camera(false); }, [](ExifMeta&) {}},
      {"fields in the wrong directory are not taken",
       [](TiffBuilder& t) {
         // Model counts only in IFD0. The copies in the Exif directory and in IFD1, which
         // describes the thumbnail, must not fill the gap.
         remove(t.ifd0, tag::Model);
         t.exif.push_back(t.ascii_z(tag::Model, "Elsewhere"));
         t.ifd1.push_back(t.ascii_z(tag::Model, "Thumbnail"));
       },
       [](ExifMeta& m) { m.camera.reset(); }},
  };
  ExifFolder dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder t = full_camera();
    c.change(t);
    ExifMeta expected = full_facts();
    c.expect(expected);
    const fs::path file = dir.write("case" + std::to_string(n++) + ".jpg", exif::testing::jpeg_with(t.build()));
    const auto got = read_exif_file(file);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, expected) << show(*got);
  }
}

TEST(ReadExifFile, NamesTheFileInItsFailures) {
  ExifFolder dir;
  const fs::path missing = dir.path() / "missing.CR2";
  const fs::path plain = dir.write("export.jpg", exif::testing::jpeg_without_exif());
  // The name says JPEG but the bytes are a GIF signature, so the format must be judged by content.
  const fs::path gif = dir.write("odd.jpg", Bytes{'G', 'I', 'F', '8', '9', 'a'});
  const fs::path pipe = dir.path() / "pipe.CR2";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);  // opening it must not wait for a writer
  // A missing file gives an io error with the system's own text, while a wrong kind of file or a
  // lack of EXIF data gives an exif error. Both name the path.
  const std::pair<fs::path, std::string> cases[] = {
      {pipe, "exif " + pipe.native() + ": not a regular file"},
      {dir.path(), "exif " + dir.path().native() + ": not a regular file"},
      {missing, "io error on " + missing.native() + ": No such file or directory"},
      {plain, "exif " + plain.native() + ": no EXIF data"},
      {gif, "exif " + gif.native() + ": unrecognised file format"},
  };
  for (const auto& [path, text] : cases) {
    const auto got = read_exif_file(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().to_string(), text);
  }
}

struct MergeCase {
  std::string name;
  std::optional<Bytes> jpeg;  // nothing: no JPEG path; an empty list: a path to no file
  std::optional<Bytes> raw;
  std::function<void(ExifMeta&)> expect;  // applied to an empty record
};

TEST(ReadExif, TheJpegWinsAndTheRawFillsWhatItLacks) {
  // This JPEG holds just a camera and an ISO, so the lens, time and exposure values expected
  // beside them can come only from the RAW.
  TiffBuilder jpeg_part(true);
  jpeg_part.ifd0 = {jpeg_part.ascii_z(tag::Model, "JPEG BODY")};
  jpeg_part.exif = {jpeg_part.shorts(tag::PhotographicSensitivity, {800})};
  TiffBuilder blank_model(true);
  blank_model.ifd0 = {blank_model.ascii_z(tag::Model, "   ")};
  const Bytes raw = exif::testing::with_header(full_camera().build(), "IIRO");
  // Builds an expectation that starts from full_facts() and then applies more. Capturing more by
  // value matters, since the returned lambda outlives this call's parameter.
  auto all_but = [](std::function<void(ExifMeta&)> more) {
    return [more](ExifMeta& m) {
      m = full_facts();
      more(m);
    };
  };
  // Each field is chosen by itself: with JPEG BODY and ISO 800 in the JPEG, the lens still comes
  // from the RAW. A camera that is empty but present counts as found, so the RAW's text does not
  // replace it. The damaged JPEG declares a segment of 65535 bytes in an 8-byte file; it is passed
  // over and the RAW supplies everything.
  const MergeCase cases[] = {
      {"an export without EXIF beside a RAW", exif::testing::jpeg_without_exif(), raw, all_but([](ExifMeta&) {})},
      {"the JPEG's camera and ISO, the RAW's lens",
       exif::testing::jpeg_with(jpeg_part.build()),
       raw,
       all_but([](ExifMeta& m) {
         m.camera = "JPEG BODY";
         m.iso = 800;
       })},
      {"an empty camera text is found and kept",
       exif::testing::jpeg_with(blank_model.build()),
       raw,
       all_but([](ExifMeta& m) { m.camera = ""; })},
      {"a damaged JPEG contributes nothing",
       Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x'},
       raw,
       all_but([](ExifMeta&) {})},
      {"a missing JPEG file contributes nothing", Bytes{}, raw, all_but([](ExifMeta&) {})},
      {"a RAW alone", std::nullopt, raw, all_but([](ExifMeta&) {})},
      {"a TIFF in the JPEG slot alone", full_camera(false).build(), std::nullopt, all_but([](ExifMeta&) {})},
      {"an only file that is missing gives nothing", std::nullopt, Bytes{}, [](ExifMeta&) {}},
      {"no files at all", std::nullopt, std::nullopt, [](ExifMeta&) {}},
  };
  ExifFolder dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingPhoto photo{"/x", std::nullopt, std::nullopt};
    auto place = [&](const std::optional<Bytes>& b, const char* ext) -> std::optional<fs::path> {
      if (!b) return std::nullopt;
      const std::string name = "f" + std::to_string(n++) + ext;
      // An empty list yields a path that is never written, so the reader meets a file that does
      // not exist.
      if (b->empty()) return dir.path() / name;
      return dir.write(name, *b);
    };
    photo.jpeg_path = place(c.jpeg, ".jpg");
    photo.raw_path = place(c.raw, ".orf");
    ExifMeta expected;
    c.expect(expected);
    const ExifMeta got = read_exif(photo);
    EXPECT_EQ(got, expected) << show(got);
    // No file here, not even the RAW, may supply as-shot white balance through this call.
    EXPECT_FALSE(got.wb_temp_asshot.has_value());
    EXPECT_FALSE(got.wb_tint_asshot.has_value());
  }
}

struct RealCase {
  std::string file;
  // Here and below, std::nullopt means the field must come back unset, not that it goes unchecked.
  std::optional<std::int64_t> captured_at;
  std::optional<std::string> camera;
  std::optional<std::uint32_t> iso;
  // Compared exactly, so the table writes shutter times as divisions, such as 10.0f / 800 for
  // 0.0125.
  std::optional<float> shutter;
  std::optional<float> aperture;
  std::optional<float> focal_mm;
  std::optional<float> exposure_bias;
};

TEST(ReadExif, ReadsTheFactsOfRealCameraFiles) {
  const fs::path dir = exif::testing::fixtures_dir();
  if (dir.empty()) GTEST_SKIP() << "the real camera files (../shared/fixtures) are absent";
  // Values as the files hold them (checked against the raw-metadata README
  // for the RAW files).
  const RealCase cases[] = {
      {"photos/cameras/Canon_40D.jpg", utc(2008, 5, 30, 15, 56, 1), "Canon EOS 40D", 100, 1.0f / 160, 7.1f, 135.0f, 0.0f},
      {"photos/cameras/Fujifilm_FinePix_E500.jpg", utc(2006, 8, 17, 9, 24, 48), "FinePix E500", 100, 10.0f / 800, 2.9f, 4.7f, 0.0f},
      {"photos/cameras/Kodak_CX7530.jpg", utc(2005, 8, 13, 9, 47, 23), "KODAK CX7530 ZOOM DIGITAL CAMERA", std::nullopt, 1.0f / 250, 4.6f, 16.8f, 0.0f},
      {"photos/cameras/Nikon_D70.jpg", utc(2008, 3, 15, 9, 52, 1), "NIKON D70", 200, 1.0f / 200, 9.0f, 100.0f, -1.0f},
      {"photos/cameras/Olympus_C8080WZ.jpg", utc(2006, 10, 22, 15, 44, 29), "C8080WZ", 50, 10.0f / 1600, 2.8f, 15.8f, 0.0f},
      {"photos/cameras/Pentax_K10D.jpg", utc(2008, 5, 4, 16, 47, 24), "PENTAX K10D", 200, 1.0f / 180, 11.0f, 90.0f, 0.0f},
      {"photos/cameras/Samsung_Digimax_i50_MP3.jpg", utc(2006, 8, 15, 17, 50, 57), "<Digimax i50 MP3, Samsung #1 MP3>", 150, 1.0f / 6, 3.5f, 6.6f, 0.0f},
      {"photos/cameras/Reconyx_HC500_Hyperfire.jpg", std::nullopt, std::nullopt, 100, 148.0f / 8160, std::nullopt, std::nullopt, std::nullopt},
      {"photos/gps/DSCN0010.jpg", utc(2008, 10, 22, 16, 28, 39), "COOLPIX P6000", 64, 4.0f / 300, 5.9f, 24.0f, 0.0f},
      {"photos/xmp/no_exif.jpg", utc(2014, 9, 22, 10, 56, 35), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"raw-metadata/CanonRaw.cr2", utc(2005, 8, 3, 18, 59, 18), "Canon EOS 350D DIGITAL", 400, 1.0f / 15, 8.0f, 55.0f, 0.0f},
      {"raw-metadata/DNG.dng", utc(2005, 8, 3, 18, 59, 18), "Canon EOS 350D DIGITAL", 400, 1.0f / 15, 8.0f, 55.0f, 0.0f},
      {"raw-metadata/Nikon.nef", utc(2004, 6, 9, 16, 2, 35), "NIKON D70", 200, 1.0f / 20, 3.5f, 18.0f, 0.0f},
      {"raw-metadata/Panasonic.rw2", utc(2008, 8, 6, 15, 21, 56), "DMC-LX3", std::nullopt, 1.0f / 250, 4.0f, 5.1f, 0.0f},
      {"raw-metadata/PhaseOne.iiq", utc(2013, 6, 19, 15, 44, 21), "Credo 40", 100, 1.0f / 1250, 5.6f, 80.0f, std::nullopt},
      {"raw-metadata/FujiFilm.raf", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The file is the photo's only one, so no second file can fill a field it lacks.
    PendingPhoto photo{"/x", dir / c.file, std::nullopt};
    const ExifMeta got = read_exif(photo);
    EXPECT_EQ(got.captured_at, c.captured_at);
    EXPECT_EQ(got.camera, c.camera);
    EXPECT_FALSE(got.lens.has_value());  // none of these bodies wrote LensModel
    EXPECT_EQ(got.iso, c.iso);
    EXPECT_EQ(got.shutter, c.shutter);
    EXPECT_EQ(got.aperture, c.aperture);
    EXPECT_EQ(got.focal_mm, c.focal_mm);
    EXPECT_EQ(got.exposure_bias, c.exposure_bias);
  }
}

}  // namespace
}  // namespace lx_core::ingest
