// Truncated and bit-flipped JPEG, PNG, TIFF, WebP and DNG files fed through
// loading: every call must answer (a frame or an error), never crash. Run
// under AddressSanitizer and UndefinedBehaviorSanitizer this is the
// robustness check of the decoders and of our own container walks.
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "dng_fixture.hpp"
#include "lx_image/decode.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

std::vector<std::uint8_t> png_bytes(const RgbImage& f) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, f.width, f.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const auto exif = test::tiff_exif_block(6);
  png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < f.height; ++y) png_write_row(png, const_cast<png_bytep>(f.row(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> tiff_bytes(const test::ScratchDir& dir, const RgbImage& f) {
  const auto p = dir / "seed.tif";
  test::write_tiff(p, f, COMPRESSION_LZW, 3, 4);
  return test::read_bytes(p);
}

std::vector<std::uint8_t> webp_bytes(const RgbImage& f) {
  std::uint8_t* data = nullptr;
  const std::size_t n = WebPEncodeRGB(f.data.data(), static_cast<int>(f.width), static_cast<int>(f.height),
                                      static_cast<int>(f.width * 3), 80, &data);
  std::vector<std::uint8_t> out(data, data + n);
  WebPFree(data);
  return out;
}

// Everything loading does with a file of unknown health.
void load_everything(const std::filesystem::path& p, bool raw) {
  (void)decode::decode_file(p);
  (void)decode::header_dims(p);
  (void)decode::jpeg_orientation(p);
  (void)decode::upright_dims(p);
  if (raw) {
    (void)decode::load_for_proxy(p, std::nullopt);
    (void)decode::load_for_render_with(p, std::nullopt, std::nullopt);
    (void)decode::asshot_wb(p);
    (void)decode::raw_orientation(p);
  } else {
    (void)decode::load_for_proxy(std::nullopt, p);
  }
}

// Truncations at `truncations` evenly spread lengths and `flips` single-bit
// flips at seeded positions.
void mangle(const std::vector<std::uint8_t>& seed, const std::filesystem::path& p, bool raw, std::size_t truncations,
            int flips) {
  ASSERT_FALSE(seed.empty());
  const std::size_t step = std::max<std::size_t>(1, seed.size() / truncations);
  for (std::size_t n = 0; n < seed.size(); n += step) {
    test::write_bytes(p, std::vector<std::uint8_t>(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
    load_everything(p, raw);
  }
  std::mt19937 rng(20240611u);
  for (int i = 0; i < flips; ++i) {
    auto bytes = seed;
    const std::size_t at = rng() % bytes.size();
    bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    test::write_bytes(p, bytes);
    load_everything(p, raw);
  }
}

TEST(MalformedInput, TruncatedAndFlippedImagesGiveErrorsNotCrashes) {
  test::ScratchDir dir;
  const RgbImage frame = test::noise(40, 28, 3);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds = {
      {"m.jpg", test::with_exif_orientation(test::jpeg_of(frame), 6)},
      {"m.png", png_bytes(frame)},
      {"m.tif", tiff_bytes(dir, frame)},
      {"m.webp", webp_bytes(frame)},
  };
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    // The intact file loads: the mangled ones start from a good seed.
    test::write_bytes(dir / name, bytes);
    ASSERT_TRUE(decode::decode_file(dir / name)) << name;
    mangle(bytes, dir / name, false, 400, 400);
  }
}

TEST(MalformedInput, TruncatedAndFlippedDngsGiveErrorsNotCrashes) {
  test::ScratchDir dir;
  test::DngSpec spec;
  spec.width = 32;
  spec.height = 24;
  spec.preview = test::noise(1024, 40, 5);
  spec.active_area = std::array<std::uint32_t, 4>{0, 2, 24, 30};
  const auto seed_path = dir / "seed.dng";
  ASSERT_TRUE(test::write_dng(seed_path, spec));
  const auto seed = test::read_bytes(seed_path);
  ASSERT_TRUE(decode::develop_raw_with(seed_path, std::nullopt));
  mangle(seed, dir / "m.dng", true, 40, 100);
}

// A named pipe left where a photo was would block a plain open until some
// program wrote to it: every loading call refuses it at once instead (a
// hang shows as this test's time-out).
TEST(MalformedInput, ANamedPipeInAPhotosPlaceIsRefusedNotWaitedOn) {
  test::ScratchDir dir;
  for (const char* name : {"pipe.jpg", "pipe.dng"}) {
    SCOPED_TRACE(name);
    const auto p = dir / name;
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    EXPECT_FALSE(decode::decode_file(p));
    EXPECT_FALSE(decode::header_dims(p));
    EXPECT_FALSE(decode::jpeg_orientation(p));
    EXPECT_FALSE(decode::load_for_proxy(std::nullopt, p));
    EXPECT_FALSE(decode::load_for_proxy(p, std::nullopt));
    EXPECT_FALSE(decode::develop_raw_with(p, std::nullopt));
    EXPECT_FALSE(decode::raw_orientation(p));
  }
}

}  // namespace
}  // namespace lx_image
