#include "lx_image/proxy.hpp"

#include "lx_core/pipeline/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "decode_support.hpp"
#include "dng_fixture.hpp"
#include "lx_core/log.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using decode::Path;

struct Sizes {
  std::uint32_t w, h;
  bool operator==(const Sizes&) const = default;
};

Sizes jpeg_size(const Path& p) {
  auto dims = decode::header_dims(p);
  return dims ? Sizes{dims->first, dims->second} : Sizes{0, 0};
}

// Checks the three files: sizes, 4:4:4 sampling, and no temporary leftovers.
void expect_files(const Path& cache, std::int64_t id, Sizes proxy, Sizes mid, Sizes thumb) {
  EXPECT_EQ(jpeg_size(lx_core::pipeline::proxy_path(cache, id)), proxy);
  EXPECT_EQ(jpeg_size(lx_core::pipeline::mid_path(cache, id)), mid);
  EXPECT_EQ(jpeg_size(lx_core::pipeline::thumb_path(cache, id)), thumb);
  for (const Path& p : {lx_core::pipeline::proxy_path(cache, id), lx_core::pipeline::mid_path(cache, id), lx_core::pipeline::thumb_path(cache, id)}) {
    const auto s = test::jpeg_sampling(test::read_bytes(p));
    EXPECT_EQ(s.luma_h, 1) << p;
    EXPECT_EQ(s.chroma_h, 1) << p;
    EXPECT_EQ(s.luma_v, 1) << p;
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path()))
      EXPECT_EQ(e.path().extension(), ".jpg") << "left behind: " << e.path();
  }
}

TEST(ProxySettings, ClampsSizeAndQuality) {
  EXPECT_EQ(proxy::ProxySettings::clamped(500, 40), (proxy::ProxySettings{640, 50}));
  EXPECT_EQ(proxy::ProxySettings::clamped(10000, 101), (proxy::ProxySettings{8192, 100}));
  EXPECT_EQ(proxy::ProxySettings::clamped(2560, 90), (proxy::ProxySettings{2560, 90}));
}

TEST(MakePreviews, ASmallFrameIsNeverEnlargedAndTheThumbnailComesFromTheMidSize) {
  test::ScratchDir dir;
  const Path sibling = dir / "small.jpg";
  test::write_bytes(sibling, test::jpeg_of(test::ramp(600, 400)));
  const Path cache = dir / "cache";  // no subfolders yet: created on first write
  auto built = proxy::make_previews(7, std::nullopt, sibling, cache, proxy::ProxySettings{});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->width, 600u);
  EXPECT_EQ(built->height, 400u);
  EXPECT_EQ(built->orientation, 1);
  EXPECT_EQ(built->source_orientation, 1);
  EXPECT_EQ(built->proxy_path, cache / "proxy" / "7.jpg");
  EXPECT_EQ(built->thumb_path, cache / "thumb" / "7.jpg");
  EXPECT_FALSE(built->asshot_wb);
  expect_files(cache, 7, {600, 400}, {600, 400}, {320, 213});
  EXPECT_GT(built->stats.p99, built->stats.p01);
}

TEST(MakePreviews, ARotatedFrameIsStoredUprightWithItsShownSize) {
  test::ScratchDir dir;
  const Path sibling = dir / "turned.jpg";
  test::write_bytes(sibling, test::with_exif_orientation(test::jpeg_of(test::ramp(3000, 2000), 70), 6));
  auto built = proxy::make_previews(1, std::nullopt, sibling, dir.path(), proxy::ProxySettings{});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->width, 2000u);
  EXPECT_EQ(built->height, 3000u);
  EXPECT_EQ(built->orientation, 1);
  EXPECT_EQ(built->source_orientation, 6);
  // The thumbnail comes from the 427-wide mid-size: round(213.5) = 214.
  expect_files(dir.path(), 1, {1707, 2560}, {427, 640}, {214, 320});
  EXPECT_EQ(decode::jpeg_orientation(built->proxy_path), std::nullopt);  // no EXIF: already upright
}

TEST(MakePreviews, TheMidAndThumbnailAreRemadeFromTheProxy) {
  test::ScratchDir dir;
  const Path sibling = dir / "a.jpg";
  test::write_bytes(sibling, test::jpeg_of(test::ramp(1000, 800)));
  ASSERT_TRUE(proxy::make_previews(3, std::nullopt, sibling, dir.path(), proxy::ProxySettings{}));
  std::filesystem::remove(lx_core::pipeline::mid_path(dir.path(), 3));
  auto mid = proxy::generate_mid_from_proxy(dir.path(), 3);
  ASSERT_TRUE(mid);
  EXPECT_EQ(*mid, test::read_bytes(lx_core::pipeline::mid_path(dir.path(), 3)));
  EXPECT_EQ(jpeg_size(lx_core::pipeline::mid_path(dir.path(), 3)), (Sizes{640, 512}));
  auto thumb = proxy::generate_thumb_from_proxy(dir.path(), 3);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(jpeg_size(lx_core::pipeline::thumb_path(dir.path(), 3)), (Sizes{320, 256}));
  // Without an initialised settings store: 2560 pixels, so 1000 x 800 stays.
  auto rebuilt = proxy::rebuild_from_original(3, std::nullopt, sibling, dir.path());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, test::read_bytes(lx_core::pipeline::proxy_path(dir.path(), 3)));
  EXPECT_EQ(jpeg_size(lx_core::pipeline::proxy_path(dir.path(), 3)), (Sizes{1000, 800}));
  // The pipeline's interface gives the same files.
  const proxy::ImageProxySource source;
  const lx_core::traits::ProxySource& maker = source;
  auto outcome = maker.make_proxy(4, std::nullopt, sibling, dir.path());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->proxy_path, lx_core::pipeline::proxy_path(dir.path(), 4));
  EXPECT_EQ(outcome->width, 1000u);
}

// A JPEG much larger than the proxy is decoded reduced (the smallest of 1/8,
// 1/4 and 1/2 that keeps twice the proxy's long edge) and resampled, row by
// row as it is decoded, to the size the whole frame would give; that proxy
// must look like the one a whole decode gives (SSIM of the luma at least
// 0.995, before encoding, which is the same for both). Real photographs and a generated 24 MP camera frame
// (chroma halved both ways, as cameras write), at long edges where each
// reduction is taken, and just past where it stops.
TEST(ReducedDecode, GivesTheProxyOfAWholeDecode) {
  constexpr double kLeastSsim = 0.995;
  test::ScratchDir dir;
  const Path generated = dir / "camera.jpg";
  {
    auto bytes = encode::encode_jpeg(test::scene(6000, 4000), 92, false, false);
    ASSERT_TRUE(bytes);
    test::write_bytes(generated, *bytes);
  }
  struct Case {
    Path file;
    std::uint32_t long_edge;
    std::uint32_t reduction;  // 1: decoded whole
  };
  std::vector<Case> cases = {
      {generated, 2560, 1},  // 3000 is under twice 2560
      {generated, 1500, 2},
      {generated, 1501, 1},
      {generated, 750, 4},
      {generated, 375, 8},
  };
  const Path large = test::fixtures_dir() / "large" / "Kleiber_by_Lukas_Baubkus.jpg";  // 6028 x 3391, 4:2:2
  const Path reconyx = test::fixtures_dir() / "photos" / "cameras" / "Reconyx_HC500_Hyperfire.jpg";  // 2048 x 1536
  if (std::filesystem::exists(large)) {
    cases.push_back({large, 1507, 2});  // 3014 is twice 1507
    cases.push_back({large, 640, 4});
  } else {
    std::cout << "[ SKIPPED  ] the large real photograph is not at " << large << "\n";
  }
  if (std::filesystem::exists(reconyx)) {
    cases.push_back({reconyx, 512, 2});
  } else {
    std::cout << "[ SKIPPED  ] the real camera photographs are not at " << reconyx.parent_path() << "\n";
  }
  Path decoded_file;
  RgbImage whole;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " at " + std::to_string(c.long_edge));
    if (c.file != decoded_file) {
      auto frame = decode::decode_file(c.file);
      ASSERT_TRUE(frame);
      whole = to_rgb8(*frame);
      decoded_file = c.file;
    }
    EXPECT_EQ(decode::reduction_for(whole.width, whole.height, c.long_edge), c.reduction);
    auto reduced = decode::decode_file_reduced(c.file, c.long_edge);
    ASSERT_TRUE(reduced) << reduced.error().to_string();
    EXPECT_EQ((Sizes{reduced->stored_width, reduced->stored_height}), (Sizes{whole.width, whole.height}));
    const resize::Size size = resize::long_edge_size(whole.width, whole.height, c.long_edge);
    const RgbImage* ours = std::get_if<RgbImage>(&reduced->frame);
    ASSERT_NE(ours, nullptr);
    ASSERT_EQ((Sizes{ours->width, ours->height}), (Sizes{size.width, size.height}));
    const RgbImage theirs = resize::rgb(whole, size.width, size.height);
    if (c.reduction == 1) {
      // Rows resampled as they are decoded give the whole frame's bytes.
      EXPECT_EQ(ours->data, theirs.data);
    } else {
      EXPECT_GE(test::ssim_luma(*ours, theirs), kLeastSsim);
    }
  }
}

TEST(ReducedDecode, ACoveringDecodeIsTheCoarsestScaleThatCoversTheEdgeAndNeverResampled) {
  test::ScratchDir dir;
  const RgbImage scene = test::scene(2560, 1707);
  const Path jpeg = dir / "proxy.jpg", png = dir / "frame.png";
  test::write_bytes(jpeg, encode::encode_jpeg(scene, 90, true, false).value());
  test::write_bytes(png, encode::png(test::scene(3000, 2000), lx_core::settings::PngCompression::Fast).value());
  const RgbImage whole = to_rgb8(decode::decode_file(jpeg).value());
  struct Case {
    Path file;
    std::uint32_t long_edge;
    Sizes frame;
  };
  for (const Case& c : {Case{jpeg, 1024, {1280, 854}}, {jpeg, 1280, {1280, 854}}, {jpeg, 1281, {2560, 1707}},
                        {jpeg, 640, {640, 427}}, {jpeg, 319, {320, 214}}, {jpeg, 0, {2560, 1707}},
                        {png, 1024, {3000, 2000}}}) {
    SCOPED_TRACE(c.file.filename().string() + " for " + std::to_string(c.long_edge));
    auto got = decode::decode_file_covering(c.file, c.long_edge);
    ASSERT_TRUE(got) << got.error().to_string();
    const RgbImage frame = to_rgb8(got->frame);
    EXPECT_EQ((Sizes{frame.width, frame.height}), c.frame);
    const Sizes stored = c.file == png ? Sizes{3000, 2000} : Sizes{2560, 1707};
    EXPECT_EQ((Sizes{got->stored_width, got->stored_height}), stored);
    if (c.file != jpeg) continue;
    if (c.frame == Sizes{2560, 1707}) {
      EXPECT_EQ(frame.data, whole.data);  // decoded whole, as decode_file does
    } else {
      // The scaled inverse DCT of the grainy scene stands near a resampled
      // whole decode (0.96 at half size); a frame shifted, cut or of other
      // rows falls far below.
      EXPECT_GE(test::ssim_luma(frame, resize::rgb(whole, frame.width, frame.height)), 0.95);
    }
  }
  EXPECT_FALSE(decode::decode_file_covering(dir / "missing.jpg", 1024));
}

// Only a sequential colour JPEG is resampled row by row as it decodes, so
// that its frame is never whole in memory; every other file is decoded
// whole first, and so is counted by its whole size.
TEST(ReducedDecode, OnlySequentialColourJpegsAreNeverWholeInMemory) {
  test::ScratchDir dir;
  const RgbImage frame = test::scene(96, 64);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool streams;
  };
  const Case cases[] = {
      {"ours.jpg", test::jpeg_of(frame), true},
      {"libjpeg.jpg", test::libjpeg_of(frame), true},
      {"progressive.jpg", test::libjpeg_of(frame, {.progressive = true}), false},
      {"grey.jpg", test::libjpeg_of(frame, {.grey = true}), false},
      {"picture.png", *encode::png(frame, lx_core::settings::PngCompression::Fast), false},
      {"truncated.jpg", std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}, false},
  };
  for (const Case& c : cases) {
    test::write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(decode::reduces_as_it_decodes(dir / c.name), c.streams) << c.name;
  }
  EXPECT_FALSE(decode::reduces_as_it_decodes(dir / "missing.jpg"));
}

// A reduced decode of a turned photograph: the stored size, upright, is the
// photograph's, and the proxy has the size a whole decode gives.
// A lone large JPEG is decoded in bands on the pool at once; the result is
// the bytes and the damage warning of the decode on one thread, for whole
// and reduced decodes, halved and full chroma, sizes that end inside a
// block, and a file that ends early (its missing rows filled as libjpeg
// fills them). Files of a megapixel or more come from our encoder with
// restart markers between whole rows of blocks, so their bands start at
// the markers (also where an interval's data is damaged and decodes to
// other pixels); smaller ones have none, and their bands pass over the
// data above them; a file cut short lacks the later markers.
TEST(ReducedDecode, BandsOnThePoolGiveTheOneThreadDecode) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    std::uint32_t width, height;
    bool full_chroma;
    double kept;  // share of the file's bytes kept
    std::uint32_t long_edge;
    bool zeroed = false;  // 256 bytes in the middle of the data set to zero
  };
  const Case cases[] = {
      {"halved", 3000, 2000, false, 1.0, 1280},  {"halved-reduced", 3000, 2000, false, 1.0, 700},
      {"full", 2999, 1999, true, 1.0, 1280},     {"odd", 2011, 3001, false, 1.0, 1000},
      {"cut", 3000, 2000, false, 0.6, 1280},     {"cut-early", 3000, 2000, false, 0.1, 1280},
      {"no-restarts", 1100, 900, false, 1.0, 600}, {"zeroed", 3000, 2000, false, 1.0, 700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode::encode_jpeg(test::scene(c.width, c.height, 3), 90, c.full_chroma, false);
    ASSERT_TRUE(bytes);
    bytes->resize(static_cast<std::size_t>(static_cast<double>(bytes->size()) * c.kept));
    if (c.zeroed) std::fill_n(bytes->begin() + static_cast<std::ptrdiff_t>(bytes->size() / 2), 256, 0);
    const Path file = dir / (c.name + ".jpg");
    test::write_bytes(file, *bytes);
    const auto decode = [&](unsigned threads, std::string* damage) {
      lx_core::log::ScopedCapture cap;
      std::optional<Result<decode::Reduced>> out;
      parallel::with_threads(threads, [&] { out = decode::decode_file_reduced(file, c.long_edge); });
      for (const auto& e : cap->entries())
        if (e.message.find(" is damaged (") != std::string::npos) *damage = e.message;
      return std::move(*out);
    };
    std::string alone_damage, banded_damage;
    const auto alone = decode(1, &alone_damage);
    const auto banded = decode(8, &banded_damage);
    ASSERT_TRUE(alone) << alone.error().to_string();
    ASSERT_TRUE(banded) << banded.error().to_string();
    EXPECT_EQ(banded->stored_width, alone->stored_width);
    EXPECT_EQ(banded->stored_height, alone->stored_height);
    const RgbImage* a = std::get_if<RgbImage>(&alone->frame);
    const RgbImage* b = std::get_if<RgbImage>(&banded->frame);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(a->width, b->width);
    EXPECT_EQ(a->height, b->height);
    EXPECT_TRUE(a->data == b->data);
    EXPECT_EQ(banded_damage, alone_damage);
    if (!c.zeroed) {
      EXPECT_EQ(alone_damage.empty(), c.kept == 1.0);
    }
  }
}

// A reduced decode beside as many others as there are cores reads its file
// a piece at a time instead of whole; it gives the whole data's bytes and
// warnings, for a whole file, files that end early (their missing rows
// filled as libjpeg fills them) and damaged data; a file that is no JPEG,
// or is missing, is answered as before.
TEST(ReducedDecode, AFileReadAPieceAtATimeGivesTheWholeDataDecode) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    double kept;  // share of the file's bytes kept
    bool zeroed;  // 256 bytes in the middle of the data set to zero
  };
  const Case cases[] = {{"whole", 1.0, false}, {"cut", 0.6, false}, {"cut-early", 0.05, false}, {"zeroed", 1.0, true}};
  const auto decode = [&](const Path& file, bool streamed, std::string* damage) {
    lx_core::log::ScopedCapture cap;
    decode::testing::stream_jpeg_files(streamed);
    std::optional<Result<decode::Reduced>> out;
    parallel::with_threads(8, [&] { out = decode::decode_file_reduced(file, 1280); });
    decode::testing::stream_jpeg_files(false);
    for (const auto& e : cap->entries())
      if (e.message.find(" is damaged (") != std::string::npos) *damage = e.message;
    return std::move(*out);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode::encode_jpeg(test::scene(3000, 2000, 5), 90, false, false);
    ASSERT_TRUE(bytes);
    bytes->resize(static_cast<std::size_t>(static_cast<double>(bytes->size()) * c.kept));
    if (c.zeroed) std::fill_n(bytes->begin() + static_cast<std::ptrdiff_t>(bytes->size() / 2), 256, 0);
    const Path file = dir / (c.name + ".jpg");
    test::write_bytes(file, *bytes);
    std::string whole_damage, piece_damage;
    const auto whole = decode(file, false, &whole_damage);
    const auto pieces = decode(file, true, &piece_damage);
    ASSERT_TRUE(whole) << whole.error().to_string();
    ASSERT_TRUE(pieces) << pieces.error().to_string();
    const RgbImage* a = std::get_if<RgbImage>(&whole->frame);
    const RgbImage* b = std::get_if<RgbImage>(&pieces->frame);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ((Sizes{b->width, b->height}), (Sizes{a->width, a->height}));
    EXPECT_EQ((Sizes{pieces->stored_width, pieces->stored_height}), (Sizes{3000, 2000}));
    EXPECT_TRUE(a->data == b->data);
    EXPECT_EQ(piece_damage, whole_damage);
    EXPECT_EQ(piece_damage.empty(), c.kept == 1.0 && !c.zeroed);
  }
  const Path png = dir / "frame.png";
  const auto png_bytes = encode::png(test::scene(300, 200, 5), lx_core::settings::PngCompression::Fast);
  ASSERT_TRUE(png_bytes);
  test::write_bytes(png, *png_bytes);
  std::string unused;
  const auto from_png = decode(png, true, &unused);
  ASSERT_TRUE(from_png) << from_png.error().to_string();
  EXPECT_EQ(std::get<RgbImage>(from_png->frame).width, 300u);
  const auto missing = decode(dir / "missing.jpg", true, &unused);
  const auto missing_whole = decode(dir / "missing.jpg", false, &unused);
  ASSERT_FALSE(missing);
  ASSERT_FALSE(missing_whole);
  EXPECT_EQ(missing.error().to_string(), missing_whole.error().to_string());
}

// A reduced decode that hands its rows on gives them in order, the rows
// of the frame decode_file_reduced makes, with the resampled size beside
// each, and keeps no frame; one that needs no resampling hands nothing on
// and answers the frame.
TEST(ReducedDecode, RowsHandedOnAreTheReducedFramesRows) {
  test::ScratchDir dir;
  struct Case {
    std::uint32_t w, h, long_edge;
    bool handed;
  };
  const Case cases[] = {{3000, 2000, 1280, true}, {1500, 1000, 640, true}, {800, 600, 1280, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " to " + std::to_string(c.long_edge));
    const Path file = dir / (std::to_string(c.w) + ".jpg");
    test::write_bytes(file, *encode::encode_jpeg(test::scene(c.w, c.h, 3), 90, false, false));
    decode::testing::stream_jpeg_files(true);
    const auto whole = decode::decode_file_reduced(file, c.long_edge);
    std::vector<std::uint8_t> rows;
    std::uint32_t next = 0, width = 0, height = 0;
    bool in_order = true;
    const auto handed = decode::decode_file_rows(
        file, c.long_edge, [&](std::uint32_t y, const std::uint8_t* row, std::uint32_t w, std::uint32_t h) {
          in_order = in_order && y == next++;
          width = w;
          height = h;
          rows.insert(rows.end(), row, row + std::size_t{w} * 3);
        });
    decode::testing::stream_jpeg_files(false);
    ASSERT_TRUE(whole && handed);
    const RgbImage& frame = std::get<RgbImage>(whole->frame);
    EXPECT_EQ(handed->rows_to_sink, c.handed);
    EXPECT_EQ((Sizes{handed->stored_width, handed->stored_height}), (Sizes{c.w, c.h}));
    if (c.handed) {
      EXPECT_TRUE(in_order);
      EXPECT_EQ((Sizes{width, height}), (Sizes{frame.width, frame.height}));
      EXPECT_EQ(next, frame.height);
      EXPECT_TRUE(rows == std::vector<std::uint8_t>(frame.data.begin(), frame.data.end()));
      EXPECT_EQ(width_of(handed->frame), 0u);
    } else {
      EXPECT_EQ(next, 0u);
      EXPECT_EQ(std::get<RgbImage>(handed->frame), frame);
    }
  }
}

// Previews made from a JPEG's rows as they are decoded (as beside many
// decodes in an ingest) are the whole frame's previews, byte for byte, with
// the same outcome: a proxy encoded in bands, a small one encoded whole
// whose mid size is the proxy itself, and a JPEG too small to be reduced.
TEST(MakePreviews, PreviewsMadeFromTheRowsAreTheFramesPreviews) {
  test::ScratchDir dir;
  struct Case {
    std::uint32_t w, h, long_edge;
  };
  const Case cases[] = {{3000, 2000, 2560}, {1500, 1000, 640}, {900, 600, 2560}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " to " + std::to_string(c.long_edge));
    const Path file = dir / (std::to_string(c.w) + ".jpg");
    test::write_bytes(file, *encode::encode_jpeg(test::scene(c.w, c.h, 9), 92, false, false));
    const proxy::ProxySettings settings = proxy::ProxySettings::clamped(c.long_edge, 90);
    const Path whole_cache = dir / ("whole-" + std::to_string(c.w)), rows_cache = dir / ("rows-" + std::to_string(c.w));
    const auto whole = proxy::make_previews(1, std::nullopt, file, whole_cache, settings);
    decode::testing::stream_jpeg_files(true);
    const auto rows = proxy::make_previews(1, std::nullopt, file, rows_cache, settings);
    decode::testing::stream_jpeg_files(false);
    ASSERT_TRUE(whole && rows);
    EXPECT_EQ((Sizes{rows->width, rows->height}), (Sizes{whole->width, whole->height}));
    EXPECT_EQ((Sizes{rows->width, rows->height}), (Sizes{c.w, c.h}));
    EXPECT_EQ(rows->orientation, whole->orientation);
    EXPECT_EQ(rows->source_orientation, whole->source_orientation);
    EXPECT_EQ(rows->stats, whole->stats);
    EXPECT_GT(rows->stats.p99, rows->stats.p01);
    for (auto path : {lx_core::pipeline::proxy_path, lx_core::pipeline::mid_path, lx_core::pipeline::thumb_path})
      EXPECT_TRUE(test::read_bytes(path(rows_cache, 1)) == test::read_bytes(path(whole_cache, 1)))
          << path(rows_cache, 1);
  }
}

// Beside an ingest's other previews, a turned JPEG's and a RAW's previews
// are made from the upright rows of the frame one at a time: the files,
// statistics and sizes of the previews made from the upright frame alone.
// Turned JPEGs reduced and not, every kind of turn (a quarter both ways,
// half, mirrored across a diagonal), a RAW's embedded preview, and a RAW's
// larger sibling.
TEST(MakePreviews, InAnIngestTurnedAndRawPreviewsAreThoseOfTheUprightFrame) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    std::uint32_t w, h;
    std::uint16_t orientation;
    std::uint32_t long_edge;
    bool raw = false;           // a DNG whose embedded preview is the frame
    bool with_sibling = false;  // and a larger JPEG beside it
  };
  const Case cases[] = {
      {"quarter", 3000, 2000, 6, 1280},     {"three quarters", 2000, 3000, 8, 1280},
      {"half", 1600, 1200, 3, 700},         {"transposed", 1500, 1000, 5, 640},
      {"not reduced", 900, 600, 7, 2560},   {"raw preview", 3000, 2000, 6, 1280, true},
      {"raw's sibling", 1600, 1066, 8, 1000, true, true},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage frame = test::scene(c.w, c.h, 11);
    decode::OptPath raw, sibling;
    if (c.raw) {
      test::DngSpec spec;
      spec.preview = c.with_sibling ? test::scene(1100, 733, 11) : frame;
      spec.orientation = c.orientation;
      raw = dir / (c.name + ".dng");
      ASSERT_TRUE(test::write_dng(*raw, spec));
    }
    if (!c.raw || c.with_sibling) {
      sibling = dir / (c.name + ".jpg");
      test::write_bytes(*sibling,
                        test::with_exif_orientation(*encode::encode_jpeg(frame, 92, false, false), c.orientation));
    }
    const proxy::ProxySettings settings{c.long_edge, 90};
    ++id;
    const auto alone = proxy::make_previews(id, raw, sibling, dir / "alone", settings);
    proxy::testing::in_an_ingest(true);
    const auto rows = proxy::make_previews(id, raw, sibling, dir / "rows", settings);
    proxy::testing::in_an_ingest(false);
    ASSERT_TRUE(alone) << alone.error().to_string();
    ASSERT_TRUE(rows) << rows.error().to_string();
    const bool turned = decode::is_rotated(c.orientation);
    EXPECT_EQ((Sizes{rows->width, rows->height}), (turned ? Sizes{c.h, c.w} : Sizes{c.w, c.h}));
    EXPECT_EQ((Sizes{rows->width, rows->height}), (Sizes{alone->width, alone->height}));
    EXPECT_EQ(rows->source_orientation, c.orientation);
    EXPECT_EQ(rows->source_orientation, alone->source_orientation);
    EXPECT_EQ(rows->asshot_wb, alone->asshot_wb);
    EXPECT_EQ(rows->stats, alone->stats);
    EXPECT_GT(rows->stats.p99, rows->stats.p01);
    for (auto path : {lx_core::pipeline::proxy_path, lx_core::pipeline::mid_path, lx_core::pipeline::thumb_path})
      EXPECT_TRUE(test::read_bytes(path(dir / "rows", id)) == test::read_bytes(path(dir / "alone", id)))
          << path(dir / "rows", id);
  }
}

// A JPEG as a camera writes it, chroma halved both ways, with restart
// markers every `rows` rows of blocks or, without rows, every `interval`
// blocks.
std::vector<std::uint8_t> jpeg_with_restarts(const RgbImage& f, unsigned rows, unsigned interval) {
  return test::libjpeg_of(f, {.quality = 90, .restart_rows = rows, .restart_interval = interval});
}

// Bands cut at restart markers decode to the bytes of the decode on one
// thread, also where a band's first row is the first of its interval
// (whose upsampling reads the row above it): 2400 x 1848 to 800 x 616 in
// eight bands, with a restart every row of blocks, puts the second band's
// first source row at 224, where its interval starts. Intervals that are
// not whole rows of blocks are decoded the other way, with the same bytes.
TEST(ReducedDecode, BandsCutAtRestartMarkersGiveTheOneThreadDecode) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    unsigned rows, interval;
  };
  const Case cases[] = {{"every row", 1, 0}, {"every seven blocks", 0, 7}};
  // Stripes two rows high in two colours: each row of halved chroma
  // differs from the next, so an upsampler that read the wrong row above
  // would show.
  RgbImage stripes(2400, 1848);
  for (std::uint32_t y = 0; y < stripes.height; ++y)
    for (std::uint32_t x = 0; x < stripes.width; ++x) {
      const bool red = (y / 2) % 2 == 0;
      std::uint8_t* p = stripes.at(x, y);
      p[0] = red ? 255 : 0, p[1] = 0, p[2] = red ? 0 : 255;
    }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path file = dir / "restarts.jpg";
    test::write_bytes(file, jpeg_with_restarts(stripes, c.rows, c.interval));
    const auto decode = [&](unsigned threads) {
      std::optional<Result<decode::Reduced>> out;
      parallel::with_threads(threads, [&] { out = decode::decode_file_reduced(file, 800); });
      return std::move(*out);
    };
    const auto alone = decode(1);
    const auto banded = decode(8);
    ASSERT_TRUE(alone) << alone.error().to_string();
    ASSERT_TRUE(banded) << banded.error().to_string();
    const RgbImage* a = std::get_if<RgbImage>(&alone->frame);
    const RgbImage* b = std::get_if<RgbImage>(&banded->frame);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ((Sizes{a->width, a->height}), (Sizes{800, 616}));
    EXPECT_EQ((Sizes{b->width, b->height}), (Sizes{800, 616}));
    EXPECT_TRUE(a->data == b->data);
  }
}

TEST(MakePreviews, AReducedDecodeOfATurnedPhotographKeepsItsUprightSize) {
  test::ScratchDir dir;
  const Path sibling = dir / "turned.jpg";
  test::write_bytes(sibling, test::with_exif_orientation(test::jpeg_of(test::ramp(3001, 2000), 70), 6));
  ASSERT_EQ(decode::reduction_for(3001, 2000, 640, decode::kPreviewMargin), 4u);
  auto built = proxy::make_previews(1, std::nullopt, sibling, dir.path(), proxy::ProxySettings{640, 90});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->width, 2000u);
  EXPECT_EQ(built->height, 3001u);
  EXPECT_EQ(built->source_orientation, 6);
  // 2000 x 3001 to 640: round(426.52) = 427; the thumbnail from the mid-size.
  expect_files(dir.path(), 1, {427, 640}, {427, 640}, {214, 320});
}

// A JPEG larger than the proxy gives its previews from the coarsest scaled
// decode that still covers the proxy's long edge (a 24 MP frame at half
// size for 2560), resampled: the proxy file is that frame's encoding. Its
// look holds against the whole decode's: against the whole decode's
// unencoded proxy, it loses at most a quarter more SSIM than the whole
// decode's own proxy file does (the encoding loses the rest) and at most
// 1 dB of PSNR. A generated camera frame (chroma halved both ways, as
// cameras write) upright and turned, a RAW's embedded preview, and the real
// large photograph.
TEST(MakePreviews, ALargeJpegIsDecodedAtTheCoarsestScaleCoveringTheProxy) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> jpeg;  // the JPEG decoded: the file, or the RAW's preview
    std::uint32_t long_edge;
    std::uint32_t reduction;
    std::uint16_t orientation = 1;
    bool raw = false;  // the JPEG is the preview of a DNG
  };
  std::vector<Case> cases;
  {
    const RgbImage frame = test::with_noise(test::scene(6000, 4000), 2.0f);
    const auto camera = encode::encode_jpeg(frame, 92, false, false);
    ASSERT_TRUE(camera);
    cases.push_back({"camera.jpg", *camera, 2560, 2});  // 3000 covers 2560
    cases.push_back({"turned.jpg", test::with_exif_orientation(*camera, 6), 1400, 4, 6});  // 1500 covers 1400
    test::DngSpec spec;
    spec.preview = test::with_noise(test::scene(3000, 2000, 5), 2.0f);
    spec.orientation = 8;
    ASSERT_TRUE(test::write_dng(dir / "raw.dng", spec));
    const auto preview = encode::encode_jpeg(*spec.preview, 90, false, false);  // as the DNG holds it
    ASSERT_TRUE(preview);
    cases.push_back({"raw.dng", *preview, 1280, 2, 8, true});  // 1500 covers 1280
  }
  const Path large = test::fixtures_dir() / "large" / "Kleiber_by_Lukas_Baubkus.jpg";  // 6028 x 3391
  if (std::filesystem::exists(large))
    cases.push_back({"large.jpg", test::read_bytes(large), 2560, 2});
  else
    std::cout << "[ SKIPPED  ] the large real photograph is not at " << large << "\n";
  const auto psnr = [](const RgbImage& a, const RgbImage& b) { return 20.0 * std::log10(255.0 / test::rmse(a, b)); };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path file = dir / c.name;
    if (!c.raw) test::write_bytes(file, c.jpeg);
    ++id;
    const auto built = c.raw ? proxy::make_previews(id, file, std::nullopt, dir / "cache", {c.long_edge, 90})
                             : proxy::make_previews(id, std::nullopt, file, dir / "cache", {c.long_edge, 90});
    ASSERT_TRUE(built) << built.error().to_string();
    const auto proxy_file = test::read_bytes(lx_core::pipeline::proxy_path(dir / "cache", id));
    const RgbImage whole = test::libjpeg_decoded(c.jpeg);
    ASSERT_EQ(decode::reduction_for(whole.width, whole.height, c.long_edge, decode::kPreviewMargin), c.reduction);
    // The photograph's size is the stored one, upright.
    const bool turned = decode::is_rotated(c.orientation);
    EXPECT_EQ((Sizes{built->width, built->height}),
              (turned ? Sizes{whole.height, whole.width} : Sizes{whole.width, whole.height}));
    const resize::Size size = resize::long_edge_size(whole.width, whole.height, c.long_edge);
    const auto upright = [&](const RgbImage& f) {
      return std::get<RgbImage>(decode::apply_orientation(DynamicImage(f), c.orientation));
    };
    const RgbImage reduced = upright(resize::rgb(test::libjpeg_decoded(c.jpeg, c.reduction), size.width, size.height));
    EXPECT_TRUE(proxy_file == test::jpeg_of(reduced, 90));

    const RgbImage reference = upright(resize::rgb(whole, size.width, size.height));
    const RgbImage ours = test::libjpeg_decoded(proxy_file);
    const RgbImage whole_proxy = test::libjpeg_decoded(test::jpeg_of(reference, 90));
    const double ssim_whole = test::ssim_luma(whole_proxy, reference);
    EXPECT_GE(test::ssim_luma(ours, reference), ssim_whole - 0.25 * (1.0 - ssim_whole));
    EXPECT_GE(psnr(ours, reference), psnr(whole_proxy, reference) - 1.0);
  }
}

// A RAW developed for its previews books its working memory first and keeps
// the booking until its previews are written; an embedded preview or a
// sibling costs no development and books nothing.
TEST(MakePreviews, EveryRawDevelopmentIsBookedBeforeItStartsAndUntilItsPreviewsAreWritten) {
  test::ScratchDir dir;
  using lx_core::log::Level;
  constexpr std::string_view kBook = "test::booking";
  test::DngSpec bare, with_preview;  // no embedded preview; one the camera made
  bare.width = with_preview.width = 96;
  bare.height = with_preview.height = 64;
  with_preview.preview = test::noise(1200, 800, 4);
  ASSERT_TRUE(test::write_dng(dir / "bare.dng", bare));
  ASSERT_TRUE(test::write_dng(dir / "previewed.dng", with_preview));
  test::write_bytes(dir / "sibling.jpg", test::jpeg_of(test::ramp(160, 120)));

  struct Case {
    const char* what;
    decode::OptPath raw, sibling;
    bool books;
  };
  const Case cases[] = {
      {"a RAW without an embedded preview", dir / "bare.dng", std::nullopt, true},
      {"a RAW with an embedded preview", dir / "previewed.dng", std::nullopt, false},
      {"a RAW with a larger sibling", dir / "bare.dng", dir / "sibling.jpg", false},
      {"a sibling alone", std::nullopt, dir / "sibling.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> asked;
    const proxy::ImageProxySource maker([&](double megapixels) -> std::shared_ptr<void> {
      asked.push_back(megapixels);
      lx_core::log::info(kBook, "booked");
      return std::shared_ptr<void>(nullptr, [kBook](void*) { lx_core::log::info(kBook, "given back"); });
    });
    lx_core::log::ScopedCapture cap;
    auto made = maker.make_proxy(7, c.raw, c.sibling, dir / "cache");
    ASSERT_TRUE(made) << made.error().to_string();
    if (!c.books) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_DOUBLE_EQ(asked[0], 96.0 * 64.0 / 1e6);
    // In order: the booking, the development, the files, the booking given back.
    const auto entries = cap->entries();
    const auto at = [&](std::string_view target, std::string_view text) {
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].target == target && entries[i].message.find(text) != std::string::npos) return i;
      ADD_FAILURE() << "no record " << text;
      return entries.size();
    };
    const std::size_t booked = at(kBook, "booked"), developed = at("lx_image::decode", "multipliers"),
                      given_back = at(kBook, "given back");
    EXPECT_LT(booked, developed);
    EXPECT_LT(developed, given_back);
    EXPECT_EQ(given_back, entries.size() - 1) << "the booking ended before the previews were written";
  }
}

TEST(MakePreviews, FailuresCarryTheirTexts) {
  test::ScratchDir dir;
  const auto missing = proxy::generate_thumb_from_proxy(dir.path(), 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "proxy missing for thumb: No such file or directory");
  EXPECT_EQ(proxy::generate_mid_from_proxy(dir.path(), 9).error().to_string(),
            "proxy missing for mid: No such file or directory");
  EXPECT_EQ(proxy::make_previews(1, std::nullopt, std::nullopt, dir.path(), {}).error().to_string(),
            "photo has neither RAW nor JPEG");
  // A cache "folder" that is a file: the folder cannot be created.
  const Path sibling = dir / "a.jpg";
  test::write_bytes(sibling, test::jpeg_of(test::ramp(20, 10)));
  test::write_bytes(dir / "cache", {1});
  const auto blocked = proxy::make_previews(1, std::nullopt, sibling, dir / "cache", {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), lx_core::error::Error::Kind::Io);
  EXPECT_NE(blocked.error().to_string().find((dir / "cache" / "proxy").string()), std::string::npos);
}

// Every real orientation photograph gets upright previews of the sizes due.
TEST(MakePreviews, RealOrientationPhotographsGetUprightPreviews) {
  const auto fixtures = test::fixtures_dir() / "photos" / "orientation";
  if (!std::filesystem::exists(fixtures)) GTEST_SKIP() << "the real camera photographs are not at " << fixtures;
  test::ScratchDir dir;
  std::int64_t id = 0;
  for (const char* shape : {"landscape", "portrait"})
    for (int o = 1; o <= 8; ++o) {
      const Path src = fixtures / (std::string(shape) + "_" + std::to_string(o) + ".jpg");
      auto built = proxy::make_previews(++id, std::nullopt, src, dir.path(), proxy::ProxySettings{});
      ASSERT_TRUE(built) << src;
      const bool landscape = std::string(shape) == "landscape";
      const Sizes full = landscape ? Sizes{600, 450} : Sizes{450, 600};
      EXPECT_EQ((Sizes{built->width, built->height}), full) << src;
      EXPECT_EQ(built->source_orientation, o);
      expect_files(dir.path(), id, full, full, landscape ? Sizes{320, 240} : Sizes{240, 320});
    }
}

}  // namespace
}  // namespace lx_image

