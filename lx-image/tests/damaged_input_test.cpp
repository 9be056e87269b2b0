// Damaged photographs are told apart from good ones: a RAW whose image data
// is missing or cut is a decode failure (its sibling stands in, as for any
// RAW that cannot be developed), and LibRaw's own words about it reach the
// log under the RAW decoder's target instead of standard error; a JPEG that
// ends early still gives its whole frame, with a warning naming the file.
#include <tiffio.h>

#include <cstring>

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "dng_fixture.hpp"
#include "lx_core/log.hpp"
#include "lx_image/decode.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using decode::LoadSource;
using lx_core::log::Level;

// The first strip's offset and length in the file's main directory.
std::pair<std::uint64_t, std::uint64_t> strip_of(const std::filesystem::path& p) {
  TIFF* t = TIFFOpen(p.c_str(), "r");
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return {0, 0};
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  const std::pair<std::uint64_t, std::uint64_t> strip{offsets ? offsets[0] : 0, counts ? counts[0] : 0};
  TIFFClose(t);
  return strip;
}

// The bytes with the StripOffsets entry (one LONG) pointing at `to`.
std::vector<std::uint8_t> moved_strip(std::vector<std::uint8_t> bytes, std::uint32_t from, std::uint32_t to) {
  std::uint8_t entry[12] = {0x11, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
  std::memcpy(entry + 8, &from, 4);
  for (std::size_t i = 8; i + 12 <= bytes.size(); i += 2)
    if (std::memcmp(bytes.data() + i, entry, 12) == 0) {
      std::memcpy(bytes.data() + i + 8, &to, 4);
      return bytes;
    }
  ADD_FAILURE() << "no StripOffsets entry holding " << from;
  return bytes;
}

TEST(DamagedRaw, MissingOrCutImageDataIsAFailureLoggedUnderTheDecodersTarget) {
  test::ScratchDir dir;
  test::DngSpec spec;
  spec.width = 256;
  spec.height = 192;
  const auto good = dir / "good.dng";
  ASSERT_TRUE(test::write_dng(good, spec));
  ASSERT_TRUE(decode::develop_raw_with(good, std::nullopt));
  const auto bytes = test::read_bytes(good);
  const auto [offset, length] = strip_of(good);
  ASSERT_GT(length, 0u);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  const auto sibling_frame = test::ramp(48, 36);

  struct Case {
    const char* what;
    std::uint32_t strip_at;
  };
  const Case cases[] = {
      {"the data's second half lies past the end", size - static_cast<std::uint32_t>(length / 2)},
      {"the data's last row lies past the end", size - static_cast<std::uint32_t>(length) + 100},
      {"the data lies wholly past the end", size + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto raw = dir / "damaged.dng";
    test::write_bytes(raw, moved_strip(bytes, static_cast<std::uint32_t>(offset), c.strip_at));
    lx_core::log::ScopedCapture cap;
    testing::internal::CaptureStderr();
    auto developed = decode::develop_raw_with(raw, std::nullopt);
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(developed) << "a damaged RAW developed into a " << width_of(developed->image) << "x"
                            << height_of(developed->image) << " frame";
    EXPECT_NE(developed.error().get_if<Error::RawDecode>(), nullptr) << developed.error().to_string();
    EXPECT_TRUE(cap->contains(Level::Warn, "libraw", raw.string())) << "LibRaw's report is not in the log";
    EXPECT_EQ(stderr_text, "");

    // Every loading policy sees the same failure: no RAW alone gives a frame,
    // and the sibling stands in.
    EXPECT_FALSE(decode::load_for_proxy(raw, std::nullopt));
    EXPECT_FALSE(decode::load_for_render_with(raw, std::nullopt, std::nullopt));
    const auto sibling = dir / "damaged.jpg";
    test::write_bytes(sibling, test::jpeg_of(sibling_frame));
    auto proxy = decode::load_for_proxy(raw, sibling);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->source, LoadSource::Decoded);
    auto render = decode::load_for_render_with(raw, sibling, std::nullopt);
    ASSERT_TRUE(render);
    EXPECT_EQ(render->source, LoadSource::Decoded);
    EXPECT_EQ(width_of(render->image), sibling_frame.width);
    std::filesystem::remove(sibling);
  }
}

TEST(DamagedJpeg, AJpegThatEndsEarlyStillDecodesButIsNamedAsDamaged) {
  test::ScratchDir dir;
  const RgbImage frame = test::noise(320, 240, 7);
  const auto bytes = test::jpeg_of(frame);
  const auto path = dir / "cut.jpg";
  {
    test::write_bytes(path, bytes);
    lx_core::log::ScopedCapture cap;
    ASSERT_TRUE(decode::decode_file(path));
    EXPECT_FALSE(cap->contains(Level::Warn, "lx_image::decode", "damaged")) << "an intact JPEG was called damaged";
  }
  for (const double kept : {0.2, 0.5, 0.9}) {
    SCOPED_TRACE(kept);
    const auto n = static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * kept);
    test::write_bytes(path, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n));
    lx_core::log::ScopedCapture cap;
    auto loaded = decode::load_for_proxy(std::nullopt, path);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(width_of(loaded->image), frame.width);
    EXPECT_EQ(height_of(loaded->image), frame.height);
    EXPECT_TRUE(cap->contains(Level::Warn, "lx_image::decode", path.string() + " is damaged ("));
  }
}

}  // namespace
}  // namespace lx_image
