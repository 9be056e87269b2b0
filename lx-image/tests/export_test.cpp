/*
 * Runs export_photo on files written to a scratch folder, then decodes or parses the result to
 * check its size, metadata, errors and leftover files. The ExportPhoto fixture makes the camera
 * JPEGs and the Photo that names source and output. Two small test classes, passed in through
 * ExportExtras, record what the export asks of an upscaler and of a raw-denoise network. The
 * reduced-decode tests first ask reduced_decode for its plan, then export the same photograph
 * twice, once with full_size set, and compare the two files. The last test compares encode_as with
 * the encoders directly, without files.
 */
#include "lx_image/export.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "develop_edits.hpp"
#include "dng_fixture.hpp"
#include "exif_builder.hpp"
#include "exiftool.hpp"
#include "lx_core/exif.hpp"
#include "lx_image/metadata.hpp"
#include "lx_image/yond.hpp"
#include "test_frames.hpp"

namespace lx_image::exports {
namespace {

namespace fs = std::filesystem;
using lx_core::settings::ExportFormat;
using lx_core::settings::ExportOptions;

// An upscaler that repeats pixels (nearest neighbour) and notes what it was
// asked; it reports progress twice and stops when told to.
class RepeatingUpscaler : public upscale::Upscale {
 public:
  std::expected<RgbImage, std::string> upscale(const RgbImage& frame, const upscale::Progress& progress,
                                               float factor) const override {
    {
      // The lock covers only the note, so the progress callback below runs with the mutex free and
      // may itself call factors().
      std::lock_guard lock(mutex_);
      factors_.push_back(factor);
    }
    // Progress is reported before fail_ is looked at, so when both apply the caller's stop decides
    // the error.
    if (!progress(0.5f)) return std::unexpected(std::string("cancelled"));
    if (fail_) return std::unexpected(std::string("the upscaler ran out of tiles"));
    // Sides round to the nearest pixel: a 300 x 200 frame at 410/300 gives 410 x 273, from 273.33.
    const auto w = static_cast<std::uint32_t>(std::lround(frame.width * factor));
    const auto h = static_cast<std::uint32_t>(std::lround(frame.height * factor));
    RgbImage out(w, h);
    // Integer division picks the source pixel: going from 300 to 600 columns, column 599 reads 599
    // * 300 / 600 = 299, the last one.
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        std::copy_n(frame.at(std::min(frame.width - 1, x * frame.width / w), std::min(frame.height - 1, y * frame.height / h)), 3,
                    out.at(x, y));
    // The answer is ignored here, since the frame is already complete and a stop would save
    // nothing.
    progress(1.0f);
    return out;
  }
  std::vector<float> factors() const {
    std::lock_guard lock(mutex_);
    return factors_;
  }
  // Set by a test between two exports; the export holds the same object through a shared_ptr, so
  // the next call sees it.
  bool fail_ = false;

 private:
  // Both members are mutable because upscale() is const yet has to note its calls.
  mutable std::mutex mutex_;
  mutable std::vector<float> factors_;
};

// Wraps a TIFF block as a JPEG APP1 segment. The length is big-endian and counts its own two bytes
// but not the marker: the 44-byte block camera_jpeg builds makes a segment of 54 bytes and a
// length of 52. Two bytes hold at most 65535, so the TIFF may not exceed 65527 bytes.
std::vector<std::uint8_t> app1_exif(const std::vector<std::uint8_t>& tiff) {
  std::vector<std::uint8_t> seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  seg[2] = static_cast<std::uint8_t>((seg.size() - 2) >> 8);
  seg[3] = static_cast<std::uint8_t>(seg.size() - 2);
  return seg;
}

class ExportPhoto : public ::testing::Test {
 protected:
  // A camera JPEG of w x h with an EXIF block (camera name and orientation).
  fs::path camera_jpeg(std::uint32_t w, std::uint32_t h, std::uint16_t orientation = 1, const std::string& name = "IMG.JPG") {
    std::vector<std::uint8_t> jpeg = test::jpeg_of(test::ramp(w, h));
    // The count 6 is "Maker" with its NUL. At more than four bytes it goes after the tables, while
    // the orientation fits inside its entry.
    const auto exif = test::TiffBuilder(true).build({{271, 2, 6, {}, "Maker"}, {274, 3, 1, {orientation}, {}}}, {}).bytes;
    const auto seg = app1_exif(exif);
    // Offset 2 is just past the start-of-image marker, so the EXIF segment comes ahead of whatever
    // the encoder wrote.
    jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
    const fs::path p = dir / name;
    test::write_bytes(p, jpeg);
    return p;
  }
  // Only the paths are set. The output's folder is not created here, which leaves that to the
  // export.
  Photo photo_of(const fs::path& jpeg, const std::string& out = "out/photo.jpg") {
    Photo p;
    p.jpeg = jpeg;
    p.output = dir / out;
    return p;
  }
  std::pair<std::uint32_t, std::uint32_t> size_of(const fs::path& file) {
    auto d = decode::decode_file(file);
    EXPECT_TRUE(d) << file;
    // A file that does not decode is recorded as a failure and reported as 0 x 0, so the caller's
    // comparison fails too instead of reading an empty result.
    return d ? std::pair{width_of(*d), height_of(*d)} : std::pair{0u, 0u};
  }
  // A missing folder gives the same empty list as an empty one.
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> n;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) n.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to be comparable with a
    // literal list.
    std::sort(n.begin(), n.end());
    return n;
  }
  // GoogleTest builds a new fixture object for each test, so files are shared within one test but
  // not between tests.
  test::ScratchDir dir;
};

TEST_F(ExportPhoto, FitsTheLongEdgeAndCreatesMissingFolders) {
  const fs::path source = camera_jpeg(600, 400);
  // The short side follows in proportion: 400 * 205 / 600 = 136.67 becomes 137. A long edge of 0
  // sets no limit, 1000 does not enlarge a 600-pixel frame, and at 1 the height of 0.67 still
  // comes out as one pixel.
  const struct {
    std::uint32_t long_edge;
    std::pair<std::uint32_t, std::uint32_t> size;
  } cases[] = {{205, {205, 137}}, {0, {600, 400}}, {600, {600, 400}}, {1000, {600, 400}}, {1, {1, 1}}};
  for (const auto& c : cases) {
    Photo p = photo_of(source, fmt::format("a/b/{}.jpg", c.long_edge));
    ExportOptions o;
    o.long_edge = c.long_edge;
    ASSERT_TRUE(export_photo(p, o, {})) << c.long_edge;
    EXPECT_EQ(size_of(p.output), c.size) << c.long_edge;
  }
}

TEST_F(ExportPhoto, UpscalingFollowsTheFactorTheLongEdgeAndTheUpscaler) {
  const fs::path source = camera_jpeg(300, 200);
  // In the capped row 410 / 300 = 1.367 is less than the 2 asked for, so the upscaler is given the
  // smaller factor. With a long edge of 205 the frame only shrinks, so no upscaler is needed. The
  // {0, 0} size of the failing row is never read.
  const struct {
    const char* why;
    float upscale;
    std::uint32_t long_edge;
    bool with_upscaler;
    std::optional<float> factor;  // what the upscaler is asked; none: not called
    std::pair<std::uint32_t, std::uint32_t> size;
    bool fails_without_upscaler;
  } cases[] = {
      {"1.05 does not enlarge, even without an upscaler", 1.05f, 0, false, std::nullopt, {300, 200}, false},
      {"1.08 rounds to 1.1, which needs an upscaler", 1.08f, 0, false, std::nullopt, {0, 0}, true},
      {"1.08 rounds to 1.1", 1.08f, 0, true, 1.1f, {330, 220}, false},
      {"5 is used as 4", 5.0f, 0, true, 4.0f, {1200, 800}, false},
      {"no enlarging past a long edge already reached", 2.0f, 205, false, std::nullopt, {205, 137}, false},
      {"the long edge caps the factor", 2.0f, 410, true, 410.0f / 300.0f, {410, 273}, false},
      {"full size doubles", 2.0f, 0, true, 2.0f, {600, 400}, false},
  };
  for (const auto& c : cases) {
    // A new upscaler per case, so its list holds the factors of this case alone.
    auto upscaler = std::make_shared<RepeatingUpscaler>();
    Photo p = photo_of(source, "up.png");
    ExportOptions o;
    o.format = ExportFormat::Png;
    o.upscale_on = true;
    o.upscale = c.upscale;
    o.long_edge = c.long_edge;
    ExportExtras x;
    if (c.with_upscaler) x.upscaler = upscaler;
    // All cases write up.png. Without removing it, the failing case would find the file of the
    // case before it and the check that nothing was written would be wrong.
    fs::remove(p.output);
    auto r = export_photo(p, o, x);
    if (c.fails_without_upscaler) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().to_string(), kNoUpscaler);
      EXPECT_FALSE(fs::exists(p.output));
      continue;
    }
    ASSERT_TRUE(r) << c.why << ": " << r.error().to_string();
    if (c.factor) {
      // Exactly one entry: the enlargement is asked for in a single call, not in steps.
      ASSERT_EQ(upscaler->factors().size(), 1u) << c.why;
      EXPECT_FLOAT_EQ(upscaler->factors().front(), *c.factor) << c.why;
    } else {
      EXPECT_TRUE(upscaler->factors().empty()) << c.why;
    }
    EXPECT_EQ(size_of(p.output), c.size) << c.why;
  }
  // Without the switch nothing is enlarged.
  Photo p = photo_of(source, "off.png");
  ExportOptions o;
  o.upscale = 3.0f;
  // With no upscaler passed, an attempt to enlarge by 3 would end in an error as in the table
  // above, so success is the check.
  ASSERT_TRUE(export_photo(p, o, {}));
}

TEST_F(ExportPhoto, TheUpscalersProgressAndStopReachTheCaller) {
  const fs::path source = camera_jpeg(40, 30);
  ExportOptions o;
  // The factor stays at its default, which has to be one that enlarges: otherwise the upscaler
  // would not be called and neither error below could come up.
  o.upscale_on = true;
  auto upscaler = std::make_shared<RepeatingUpscaler>();
  std::vector<float> seen;
  ExportExtras x;
  x.upscaler = upscaler;
  x.progress = [&](float p) {
    seen.push_back(p);
    return false;
  };
  Photo p = photo_of(source);
  auto r = export_photo(p, o, x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cancelled");
  // Only the first report arrives: the refusal ends the upscaler before it reaches the one at 1.0.
  EXPECT_EQ(seen, std::vector<float>{0.5f});
  EXPECT_FALSE(fs::exists(p.output));

  upscaler->fail_ = true;
  x.progress = nullptr;  // without a callback the upscaler is always told to go on
  r = export_photo(p, o, x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the upscaler ran out of tiles");
}

TEST_F(ExportPhoto, TheFileIsUprightAndItsExifSaysSo) {
  const fs::path source = camera_jpeg(60, 40, 6);
  Photo p = photo_of(source);
  ASSERT_TRUE(export_photo(p, ExportOptions{}, {}));
  // Orientation 6 is a quarter turn, so the stored 60 x 40 frame comes out as 40 x 60.
  EXPECT_EQ(size_of(p.output), (std::pair{40u, 60u}));
  auto exif = lx_core::exif::Exif::open(p.output);
  ASSERT_TRUE(exif);
  const auto* o = exif->find(lx_core::exif::tag::Orientation, lx_core::exif::Ifd::Primary);
  ASSERT_NE(o, nullptr);
  // The pixels are already turned, so the tag has to be 1. If the source's 6 were carried over, a
  // viewer would turn the picture a second time.
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(*exif->value(*o)).front(), 1);
  // The camera name is still there, so the source's EXIF was carried over and not replaced by a
  // bare orientation.
  EXPECT_NE(exif->find(lx_core::exif::tag::Make, lx_core::exif::Ifd::Primary), nullptr);

  // keep_exif off: none.
  ExportOptions off;
  off.metadata.keep_exif = false;
  Photo q = photo_of(source, "noexif.jpg");
  ASSERT_TRUE(export_photo(q, off, {}));
  EXPECT_FALSE(lx_core::exif::Exif::open(q.output));
}

TEST_F(ExportPhoto, ARawOnlyPhotographCarriesNoExif) {
  test::DngSpec spec;
  ASSERT_TRUE(test::write_dng(dir / "raw.dng", spec));
  Photo p;
  p.raw = dir / "raw.dng";
  p.output = dir / "raw.jpg";
  ASSERT_TRUE(export_photo(p, ExportOptions{}, {}));
  EXPECT_EQ(size_of(p.output), (std::pair{64u, 48u}));
  EXPECT_FALSE(lx_core::exif::Exif::open(p.output));
  // This is read from the Photo passed in: export_photo updates its argument, so a caller that
  // reuses a Photo gets it back changed.
  EXPECT_TRUE(p.asshot_wb) << "the decoder's as-shot white balance replaces the stored one";
}

// A raw-denoise network that hands its planes back and counts its calls.
class CountingNetwork : public yond::Network {
 public:
  // Returns copies of the planes, because the span only views memory that belongs to the caller.
  std::expected<std::vector<lx_image::noise::Plane>, std::string> denoise(
      std::span<const lx_image::noise::Plane> planes, float, float, float) override {
    ++calls;
    return std::vector<lx_image::noise::Plane>(planes.begin(), planes.end());
  }
  // Atomic, so the count stays right even if calls come from several threads.
  std::atomic<int> calls{0};
};

TEST_F(ExportPhoto, TheRawDenoiseNetworkDenoisesTheMosaicWhenTheEditAsksForIt) {
  ASSERT_TRUE(test::write_dng(dir / "raw.dng", test::noisy_scene(true)));
  auto network = std::make_shared<CountingNetwork>();
  ExportExtras x;
  x.raw_denoiser = network;
  Photo p;
  p.raw = dir / "raw.dng";
  p.output = dir / "raw.jpg";
  // The strength is the same for both exports and only the method changes, so the calls counted
  // after the second one are due to the method.
  p.edit.denoise = 60.0f;
  p.edit.denoise_method = lx_core::model::DenoiseMethod::Wavelet;
  ASSERT_TRUE(export_photo(p, ExportOptions{}, x));
  EXPECT_EQ(network->calls, 0) << "another method leaves the mosaic to the develop step";
  p.edit.denoise_method = lx_core::model::DenoiseMethod::Yond;
  ASSERT_TRUE(export_photo(p, ExportOptions{}, x));
  EXPECT_GT(network->calls, 0);
}

TEST_F(ExportPhoto, WebpWithAMarkAndMetadataCarriesExifButNoXmp) {
  const fs::path source = camera_jpeg(200, 100);
  Photo p = photo_of(source, "mark.webp");
  ExportOptions o;
  o.format = ExportFormat::Webp;
  o.watermark.enabled = true;
  // Ten percent of the 200-pixel width is 20, and the 10 x 5 mark keeps its shape, so it covers 20
  // x 10 pixels. With no margin it starts at the corner, which puts (5, 2) inside it and (150, 50)
  // well outside.
  o.watermark.width_pct = 10.0f;
  o.watermark.opacity_pct = 100.0f;
  o.watermark.placement = lx_core::settings::Placement::TopLeft;
  o.watermark.margin_pct = 0.0f;
  // The title, and the grade below, give the export something to write as metadata, so the lack of
  // an XMP chunk is not just for want of content.
  o.metadata.title = "Dawn";
  ExportExtras x;
  x.watermark = std::make_shared<RgbaImage>(RgbaImage::filled(10, 5, std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  x.grade = lx_core::model::Grade::Perfect;
  ASSERT_TRUE(export_photo(p, o, x));
  const auto bytes = test::read_bytes(p.output);
  const auto riff = metadata::WebpFile::parse(bytes);
  ASSERT_TRUE(riff);
  std::vector<std::string> chunks;
  for (const auto& c : riff->chunks) chunks.push_back(c.fourcc);
  // Compares the whole list, so an extra chunk or another order fails as well. VP8L is the
  // lossless form, which is why the mark's colour can be checked exactly below.
  EXPECT_EQ(chunks, (std::vector<std::string>{"VP8X", "VP8L", "EXIF"}));
  auto decoded = decode::decode_file(p.output);
  ASSERT_TRUE(decoded);
  const RgbImage frame = to_rgb8(*decoded);
  EXPECT_EQ(frame.at(5, 2)[1], 255);  // the 20 x 10 mark at the top left
  EXPECT_EQ(frame.at(5, 2)[0], 0);
  EXPECT_NE(frame.at(150, 50)[1], 255);
}

TEST_F(ExportPhoto, JpegAndPngCarryExifFirstThenXmp) {
  const fs::path source = camera_jpeg(32, 16);
  ExportOptions o;
  o.metadata.creator = "Ann";
  for (ExportFormat format : {ExportFormat::Jpeg, ExportFormat::Png, ExportFormat::Tiff}) {
    o.format = format;
    // The name has no extension, so the format can come only from the options.
    Photo p = photo_of(source, fmt::format("m{}", static_cast<int>(format)));
    ASSERT_TRUE(export_photo(p, o, {}));
    const auto bytes = test::read_bytes(p.output);
    const std::string text(bytes.begin(), bytes.end());
    // Searches the raw bytes of the file, which works because both texts are stored uncompressed
    // in the JPEG and the PNG.
    const std::size_t exif_at = text.find("Maker");
    const std::size_t xmp_at = text.find("<dc:creator>");
    if (format == ExportFormat::Tiff) {
      EXPECT_EQ(exif_at, std::string::npos);
      EXPECT_EQ(xmp_at, std::string::npos);
    } else {
      // Both must be found before they are compared: npos is the largest size_t, so a missing XMP
      // would otherwise pass as coming after the EXIF.
      ASSERT_NE(exif_at, std::string::npos);
      ASSERT_NE(xmp_at, std::string::npos);
      EXPECT_LT(exif_at, xmp_at);
    }
  }
}

TEST_F(ExportPhoto, AFailureAtEncodeOrWriteLeavesNoFileAndNoTemporary) {
  // WebP stops at 16383 pixels a side: the encoder fails after develop.
  const fs::path wide = camera_jpeg(16384, 1, 1, "wide.jpg");
  Photo p = photo_of(wide, "out/wide.webp");
  ExportOptions o;
  o.format = ExportFormat::Webp;
  auto r = export_photo(p, o, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "webp encode failed: 16384×1 is past WebP's 16383-pixel limit");
  // Holds whether or not the folder had been created before the encoder failed, since names_in
  // treats both alike.
  EXPECT_TRUE(names_in(dir / "out").empty());

  // The output's name is a folder: the rename fails, the temporary goes.
  const fs::path source = camera_jpeg(20, 10);
  // Makes x.jpg itself a folder, so the picture encodes well and only putting it in place can
  // fail.
  fs::create_directories(dir / "busy" / "x.jpg");
  Photo q = photo_of(source, "busy/x.jpg");
  r = export_photo(q, ExportOptions{}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("io error on " + q.output.string() + ": ")) << r.error().to_string();
  // A temporary left beside the folder would show up here as a second name.
  EXPECT_EQ(names_in(dir / "busy"), std::vector<std::string>{"x.jpg"});
  EXPECT_TRUE(fs::is_directory(q.output));

  // Not replacing: an existing file stays as it was.
  test::write_bytes(dir / "kept.jpg", {1, 2, 3});
  Photo k = photo_of(source, "kept.jpg");
  k.replace_existing = false;
  r = export_photo(k, ExportOptions{}, {});
  ASSERT_FALSE(r);
  // The three bytes are no picture, so even a partial write over them would show.
  EXPECT_EQ(test::read_bytes(dir / "kept.jpg"), (std::vector<std::uint8_t>{1, 2, 3}));
  k.replace_existing = true;
  ASSERT_TRUE(export_photo(k, ExportOptions{}, {}));
  EXPECT_GT(test::read_bytes(dir / "kept.jpg").size(), 3u);
}

// A photograph-like frame with grain, as a camera writes it (chroma halved
// both ways), turned by its EXIF orientation.
fs::path grainy_jpeg(const fs::path& p, std::uint32_t w, std::uint32_t h, std::uint16_t orientation) {
  auto bytes = encode::encode_jpeg(test::with_noise(test::scene(w, h), 2.0f), 92, false, false);
  // GoogleTest's ASSERT macros need a function returning void, so a failed encode is only recorded
  // here and the next line goes on with an empty vector instead of reading a missing value.
  EXPECT_TRUE(bytes);
  test::write_bytes(p, test::with_exif_orientation(bytes ? *bytes : std::vector<std::uint8_t>{}, orientation));
  return p;
}

// Where the export decodes the source straight to the delivered size, it
// delivers the full-size export's picture, reduced only in how it got
// there: the same size, and the luma within an SSIM of 0.995 of it. The
// files are compared lossless: the tone step rounds to whole levels before
// the resampling in one and after it in the other, and a JPEG encoder turns
// such last-level differences into larger ones of its own. Edits that
// develop alike reduced, on a grainy frame turned by its EXIF, one with
// mask layers.
TEST_F(ExportPhoto, AReducedDecodeDeliversTheFullSizePicture) {
  constexpr double kLeastSsim = 0.995;
  const fs::path source = grainy_jpeg(dir / "grainy.jpg", 1500, 1000, 6);
  struct Case {
    const char* name;
    std::function<void(Photo&)> set;
  };
  const Case cases[] = {
      {"no edit", [](Photo&) {}},
      {"the global edit", [](Photo& p) { p.edit = test::global_edit(); }},
      {"tone zones, white balance, a vignette and a turn",
       [](Photo& p) {
         p.edit.highlights = -40.0f;
         p.edit.shadows = 30.0f;
         p.edit.wb_temp = 5200.0f;
         p.edit.vignette.amount = -30.0f;
         p.edit.rotate90 = 1;
         p.edit.flip_h = true;
       }},
      {"two mask layers",
       [](Photo& p) {
         engine::DevelopExtras x;
         // The masks are made for the upright frame at full size, 1000 x 1500, since orientation 6
         // turns the stored 1500 x 1000. The reduced export is given these same masks.
         test::add_two_layers(p.edit, x, 1000, 1500);
         p.masks.layer_masks = x.layer_masks;
       }},
  };
  // The whole decode resampled as its rows arrive, to a third and to
  // nearly a quarter, the smallest it is taken for (see the next test).
  const struct {
    // Width and height are those of the stored frame, before its EXIF turn: 1000 * 500 / 1500 =
    // 333.3 gives 333, and 1000 * 400 / 1500 = 266.7 gives 267.
    std::uint32_t long_edge, width, height;
  } sizes[] = {{500, 500, 333}, {400, 400, 267}};
  for (const auto& size : sizes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << size.long_edge);
      ExportOptions o;
      o.format = ExportFormat::Png;
      o.long_edge = size.long_edge;
      Photo reduced = photo_of(source, "reduced.png");
      c.set(reduced);
      // Copied after the edit is set and before either export runs, so both start from the same
      // Photo and differ only in their output.
      Photo full = reduced;
      full.output = dir / "full.png";
      // Asked first, because without a plan both exports would develop at full size and their
      // comparison would say nothing about the reduced path.
      const auto plan = reduced_decode(std::nullopt, source, reduced.edit, o);
      ASSERT_TRUE(plan);
      EXPECT_EQ(plan->long_edge, size.long_edge);
      EXPECT_EQ((std::pair{plan->width, plan->height}), (std::pair{size.width, size.height}));
      EXPECT_TRUE(plan->streams);
      ASSERT_TRUE(export_photo(reduced, o, {}));
      ExportExtras whole;
      whole.full_size = true;
      ASSERT_TRUE(export_photo(full, o, whole));
      auto a = decode::decode_file(reduced.output), b = decode::decode_file(full.output);
      ASSERT_TRUE(a && b);
      const RgbImage ours = to_rgb8(*a), reference = to_rgb8(*b);
      ASSERT_EQ((std::pair{ours.width, ours.height}), (std::pair{reference.width, reference.height}));
      // Takes the longer side, as the EXIF turn and the edit's own quarter turn decide which side
      // that is.
      EXPECT_EQ(std::max(ours.width, ours.height), size.long_edge);
      EXPECT_GE(test::ssim_luma(ours, reference), kLeastSsim);
    }
  }
}

// Everything else is developed at full size, as before: edits that look at
// a neighbourhood in pixels or cut and remap at the frame's own pixels, a
// photograph with a RAW, a delivered size that is no smaller than the
// frame, and one small enough for the decoder's own scaled DCT, whose lost
// detail the tone step meets otherwise than in the whole frame (the global
// edit fell to an SSIM of 0.993 at a fifth). A file decoded whole first is still reduced, but is not counted as
// never whole.
TEST_F(ExportPhoto, OnlyWhatDevelopsAlikeReducedIsDecodedReduced) {
  const fs::path jpeg = grainy_jpeg(dir / "grainy.jpg", 300, 200, 1);
  const fs::path png = dir / "picture.png";
  test::write_bytes(png, *encode::png(test::scene(300, 200), lx_core::settings::PngCompression::Fast));
  ASSERT_TRUE(test::write_dng(dir / "raw.dng", test::DngSpec{}));
  // The streams value is compared only when there is a plan, so in the rows that expect none it
  // has no effect.
  struct Case {
    const char* name;
    std::function<void(Photo&, ExportOptions&)> set;
    bool reduced;
    bool streams;
  };
  const Case cases[] = {
      {"a JPEG", [](Photo&, ExportOptions&) {}, true, true},
      {"a PNG", [&](Photo& p, ExportOptions&) { p.jpeg = png; }, true, false},
      {"a crop", [](Photo& p, ExportOptions&) { p.edit.crop = lx_core::model::Crop{0.1f, 0.2f, 0.6f, 0.5f}; }, false,
       false},
      {"sharpening", [](Photo& p, ExportOptions&) { p.edit.sharpen.amount = 50.0f; }, false, false},
      {"clarity", [](Photo& p, ExportOptions&) { p.edit.clarity = 30.0f; }, false, false},
      {"a RAW beside the JPEG", [&](Photo& p, ExportOptions&) { p.raw = dir / "raw.dng"; }, false, false},
      {"full size", [](Photo&, ExportOptions& o) { o.long_edge = 0; }, false, false},
      {"a long edge the frame already fits", [](Photo&, ExportOptions& o) { o.long_edge = 300; }, false, false},
      {"a long edge the decoder's scaled DCT reaches", [](Photo&, ExportOptions& o) { o.long_edge = 75; }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Photo p = photo_of(jpeg, "reduced.png");
    ExportOptions o;
    o.format = ExportFormat::Png;
    // 120 of 300 pixels is 0.4, still above the quarter at which the 75-pixel row is refused.
    o.long_edge = 120;
    // Runs after the defaults above, so a case can replace the source or the long edge as well as
    // the edit.
    c.set(p, o);
    const auto plan = reduced_decode(p.raw, p.jpeg, p.edit, o);
    EXPECT_EQ(plan.has_value(), c.reduced);
    if (plan) {
      EXPECT_EQ(plan->streams, c.streams);
    }
    // Pictures decoded reduced match the full-size export only closely, not byte for byte, so the
    // comparison below is for the refused cases.
    if (c.reduced) continue;
    Photo full = p;
    full.output = dir / "full.png";
    ExportExtras whole;
    whole.full_size = true;
    ASSERT_TRUE(export_photo(p, o, {}));
    ASSERT_TRUE(export_photo(full, o, whole));
    // Without a plan, setting full_size must change nothing, so the two files have to be
    // identical.
    EXPECT_EQ(test::read_bytes(p.output), test::read_bytes(full.output));
  }
}

TEST_F(ExportPhoto, FailuresNameTheirCause) {
  Photo missing = photo_of(dir / "gone.jpg");
  auto r = export_photo(missing, ExportOptions{}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "image error: No such file or directory");
  EXPECT_FALSE(fs::exists(missing.output));

  // The folder cannot be made: a file stands where it should be.
  test::write_bytes(dir / "file", {0});
  Photo blocked = photo_of(camera_jpeg(8, 8), "file/sub/x.jpg");
  r = export_photo(blocked, ExportOptions{}, {});
  ASSERT_FALSE(r);
  // The error names the folder that could not be made, not the output file inside it.
  EXPECT_TRUE(r.error().to_string().starts_with("io error on " + (dir / "file" / "sub").string())) << r.error().to_string();
}

// The expected bytes come from calling the encoder itself with the arguments the options should
// turn into, so this checks the mapping and not the encoding.
TEST(ExportEncode, EachFormatAsTheOptionsSay) {
  const RgbImage frame = test::ramp(40, 20);
  ExportOptions o;
  o.jpeg_chroma = lx_core::settings::ChromaSampling::Full;
  o.jpeg_quality = 80;
  // Full chroma sets both flags after the quality, and Standard below clears both.
  EXPECT_EQ(encode_as(frame, o), encode::encode_jpeg(frame, 80, true, true));
  o.jpeg_chroma = lx_core::settings::ChromaSampling::Standard;
  EXPECT_EQ(encode_as(frame, o), encode::encode_jpeg(frame, 80, false, false));
  o.format = ExportFormat::Png;
  o.png_compression = lx_core::settings::PngCompression::Best;
  EXPECT_EQ(encode_as(frame, o), encode::png(frame, lx_core::settings::PngCompression::Best));
  o.format = ExportFormat::Tiff;
  o.tiff_compression = lx_core::settings::TiffCompression::Deflate;
  EXPECT_EQ(encode_as(frame, o), encode::tiff(frame, lx_core::settings::TiffCompression::Deflate));
  o.format = ExportFormat::Webp;
  // No quality or compression option is set for WebP: it is written lossless.
  EXPECT_EQ(encode_as(frame, o), encode::webp_lossless(frame));
}

}  // namespace
}  // namespace lx_image::exports
