/*
 * Checks how a watermark is placed, blended and loaded. Placement turns percentages and an anchor
 * into a pixel rectangle without touching an image; blending fits the mark to such a rectangle and
 * mixes it into the frame in place, so some tests keep or rebuild the original to compare with.
 * The file tests write their marks into a scratch directory and look at pixels, error texts and
 * thumbnail sizes. Expected values come from small round numbers, so a changed rounding or clamp
 * shows as an exact mismatch.
 */
#include "lx_image/watermark.hpp"

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image::watermark {
namespace {

using lx_core::settings::Placement;
using lx_core::settings::Watermark;

Watermark settings(Placement p, float width_pct = 5.0f, float margin_pct = 2.5f, float opacity_pct = 100.0f) {
  Watermark w;
  w.enabled = true;
  w.placement = p;
  w.width_pct = width_pct;
  w.margin_pct = margin_pct;
  w.opacity_pct = opacity_pct;
  return w;
}

// One colour throughout keeps scaling out of the blending tests: resizing a uniform mark leaves
// its values alone, so a test sees just the mixing.
RgbaImage solid_mark(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  return RgbaImage::filled(w, h, std::span<const std::uint8_t, 4>(rgba));
}

// Both percentages are taken of the longer side, 4000: the margin is 100 and the width 200, and
// the height follows the mark's 2:1 shape. Right is 4000 - 100 - 200 = 3700, bottom 3000 - 100 -
// 100 = 2800. Centred axes ignore the margin: (4000 - 200) / 2 = 1900 and (3000 - 100) / 2 = 1450.
TEST(WatermarkPlace, SizeAndCornerFollowTheLongEdge) {
  // 4000 x 3000, a 1000 x 500 mark at 5 % with a 2.5 % margin: 200 x 100
  // pixels, 100 pixels from the right and bottom edges.
  const struct {
    Placement placement;
    std::int64_t x, y;
  } cases[] = {
      {Placement::TopLeft, 100, 100},     {Placement::TopCenter, 1900, 100},    {Placement::TopRight, 3700, 100},
      {Placement::CenterLeft, 100, 1450}, {Placement::Center, 1900, 1450},      {Placement::CenterRight, 3700, 1450},
      {Placement::BottomLeft, 100, 2800}, {Placement::BottomCenter, 1900, 2800}, {Placement::BottomRight, 3700, 2800},
  };
  for (const auto& c : cases) {
    const Geometry g = place(4000, 3000, 1000, 500, settings(c.placement));
    EXPECT_EQ(g, (Geometry{200, 100, c.x, c.y})) << static_cast<int>(c.placement);
  }
}

// The width is asked of the long edge but limited by the frame: 100 % of 3000 is cut to 2000. In
// the tall case 50 % of 100 is 50 wide, which the 1:10 shape would make 500 high, hence the cut to
// 50.
TEST(WatermarkPlace, MarksNeverOutgrowTheFrame) {
  // 100 % on a portrait frame: as wide as the frame, its shape kept.
  EXPECT_EQ(place(2000, 3000, 1000, 500, settings(Placement::TopLeft, 100.0f, 0.0f)), (Geometry{2000, 1000, 0, 0}));
  // A tall mark is cut to the frame's height.
  EXPECT_EQ(place(100, 50, 10, 100, settings(Placement::TopLeft, 50.0f, 0.0f)).height, 50u);
  // Nothing ever shrinks to zero.
  const Geometry tiny = place(100, 100, 1000, 1, settings(Placement::TopLeft, 0.0f, 0.0f));
  EXPECT_EQ(tiny.width, 1u);
  EXPECT_EQ(tiny.height, 1u);
  // A negative width counts as 0, then 1.
  EXPECT_EQ(place(100, 100, 10, 10, settings(Placement::TopLeft, -5.0f)).width, 1u);
  // A huge margin pushes the corner off the frame.
  const Geometry far = place(100, 100, 10, 10, settings(Placement::BottomRight, 10.0f, 150.0f));
  // The offset may be negative, here -60 on both axes, so the coordinates have to stay signed.
  EXPECT_EQ(far.x, 100 - 150 - 10);
  EXPECT_EQ(far.y, 100 - 10 - 150);
  // A margin that is not a number is 0.
  EXPECT_EQ(place(100, 100, 10, 10, settings(Placement::TopLeft, 10.0f, std::nanf(""))).x, 0);
}

TEST(WatermarkApply, BlendsByAlphaTimesOpacity) {
  // The weight is alpha / 255 times opacity: alpha 51 is 0.2, so 100 + 0.2 x (200 - 100) = 120. An
  // opacity of 250 acts as 100, otherwise the result would overshoot the mark's own 200.
  const struct {
    std::uint8_t mark_alpha;
    float opacity;
    std::uint8_t expected;  // frame 100, mark 200
  } cases[] = {{0, 100.0f, 100}, {255, 100.0f, 200}, {255, 50.0f, 150}, {255, 0.0f, 100}, {255, 250.0f, 200},
               {51, 100.0f, 120}};
  for (const auto& c : cases) {
    RgbImage frame = test::constant(10, 10, {100, 100, 100});
    apply(frame, solid_mark(10, 10, {200, 200, 200, c.mark_alpha}),
          settings(Placement::TopLeft, 100.0f, 0.0f, c.opacity));
    EXPECT_EQ(frame.at(5, 5)[0], c.expected) << int(c.mark_alpha) << " " << c.opacity;
  }
  // 50 % of 101 and 200: 150.5 rounds half away from zero.
  RgbImage frame = test::constant(4, 4, {101, 0, 255});
  apply(frame, solid_mark(4, 4, {200, 1, 0, 255}), settings(Placement::TopLeft, 100.0f, 0.0f, 50.0f));
  EXPECT_EQ(frame.at(0, 0)[0], 151);
  // 0 and 1 at half weight give 0.5, which goes up to 1; 255 and 0 below give 127.5, which goes up
  // to 128. Truncation would fail all three channels.
  EXPECT_EQ(frame.at(0, 0)[1], 1);
  EXPECT_EQ(frame.at(0, 0)[2], 128);
}

TEST(WatermarkApply, DrawsOnlyTheMarksArea) {
  RgbImage frame = test::constant(400, 300, {10, 20, 30});
  apply(frame, solid_mark(50, 25, {255, 255, 255, 255}), settings(Placement::BottomRight, 5.0f, 2.5f, 100.0f));
  // 20 x 10 at (370, 280).
  for (std::uint32_t y = 0; y < 300; ++y)
    for (std::uint32_t x = 0; x < 400; ++x) {
      // The area is half open: 5 % of 400 is 20 wide, the margin is 10, so x runs from 400 - 10 -
      // 20 = 370 up to but not including 390.
      const bool inside = x >= 370 && x < 390 && y >= 280 && y < 290;
      ASSERT_EQ(frame.at(x, y)[0], inside ? 255 : 10) << x << "," << y;
    }
}

// A negative margin is honoured rather than clamped, which moves the mark past the corner. Pixel
// (9, 9) is the last one covered and (10, 10) the first one left alone.
TEST(WatermarkApply, APartlyOffFrameMarkDrawsWhatIsInside) {
  RgbImage frame = test::constant(100, 100, {0, 0, 0});
  // 20 x 20 at (-10, -10).
  apply(frame, solid_mark(20, 20, {255, 255, 255, 255}), settings(Placement::TopLeft, 20.0f, -10.0f));
  EXPECT_EQ(frame.at(0, 0)[0], 255);
  EXPECT_EQ(frame.at(9, 9)[0], 255);
  EXPECT_EQ(frame.at(10, 10)[0], 0);
  EXPECT_EQ(frame.width, 100u);
  // Wholly outside: nothing changes.
  RgbImage untouched = test::constant(100, 100, {7, 7, 7});
  // A 500 % margin puts the mark's corner at (500, 500), so no part of it overlaps the 100 x 100
  // frame.
  apply(untouched, solid_mark(20, 20, {255, 255, 255, 255}), settings(Placement::TopLeft, 20.0f, 500.0f));
  EXPECT_EQ(untouched, test::constant(100, 100, {7, 7, 7}));
}

// A mark of width 0 has no shape to scale by, so it has to be turned away before any ratio is
// taken.
TEST(WatermarkApply, EmptyMarkLeavesTheFrame) {
  RgbImage frame = test::ramp(20, 10);
  apply(frame, RgbaImage(0, 4), settings(Placement::Center));
  EXPECT_EQ(frame, test::ramp(20, 10));
}

TEST(WatermarkApply, OneAndManyThreadsAgree) {
  RgbImage frame = test::ramp(640, 480);
  // Hashed bytes fill the alpha channel as well, so scaling and blending both work on irregular
  // data while each run sees the same mark.
  RgbaImage mark(97, 31);
  for (std::size_t i = 0; i < mark.data.size(); ++i)
    mark.data[i] = static_cast<std::uint8_t>(lx_core::random::mix32(static_cast<std::uint32_t>(i)));
  RgbImage one = frame, many = frame;
  const Watermark s = settings(Placement::Center, 40.0f, 2.5f, 70.0f);
  parallel::with_threads(1, [&] { apply(one, mark, s); });
  parallel::with_threads(8, [&] { apply(many, mark, s); });
  EXPECT_EQ(one, many);
  // Guards the comparison above: two runs that both did nothing would also agree.
  EXPECT_NE(one, frame);
}

class WatermarkFiles : public ::testing::Test {
 protected:
  std::filesystem::path png_mark(std::uint32_t w, std::uint32_t h, const std::string& name = "mark.png") {
    RgbaImage m(w, h);
    // Bytes count up from 0 and wrap after 255, so the first pixel is (0, 1, 2, 3). The load test
    // relies on that alpha of 3.
    for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<std::uint8_t>(i);
    test::write_bytes(dir / name, *encode::png(m, lx_core::settings::PngCompression::Fast));
    return dir / name;
  }
  // Also insists that the bytes decode to an image with alpha. A failed decode gives 0 x 0, which
  // matches no expected size, so the caller fails instead of reading an empty result.
  std::pair<std::uint32_t, std::uint32_t> size_of(const std::vector<std::uint8_t>& png) {
    auto d = decode::decode_bytes(png.data(), png.size());
    EXPECT_TRUE(d);
    EXPECT_TRUE(d && std::holds_alternative<RgbaImage>(*d));
    return d ? std::pair{width_of(*d), height_of(*d)} : std::pair{0u, 0u};
  }
  test::ScratchDir dir;
};

TEST_F(WatermarkFiles, LoadKeepsAlphaAndMakesOtherImagesOpaque) {
  const auto path = png_mark(3, 2);
  auto mark = load(path);
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_EQ(mark->data[3], 3);
  // The capital extension is deliberate input: the load has to succeed whatever the letter case.
  test::write_bytes(dir / "logo.JPG", test::jpeg_of(test::constant(8, 8, {250, 10, 10})));
  auto jpeg = load(dir / "logo.JPG");
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->data[3], 255);
}

TEST_F(WatermarkFiles, LoadFailuresNameThePath) {
  const auto path = png_mark(3, 2);
  // A valid PNG under a .gif name: its content would decode, so the refusal has to come from the
  // extension.
  std::filesystem::copy_file(path, dir / "mark.gif");
  const struct {
    std::filesystem::path path;
  } cases[] = {{dir / "mark.gif"}, {dir / "missing.png"}, {dir / "noextension"}};
  for (const auto& c : cases) {
    auto r = load(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.path.string() + ": ")) << r.error();
    // The 2 is the length of ": ", so some reason must follow the path.
    EXPECT_GT(r.error().size(), c.path.string().size() + 2);
  }
  // The extension passes here and decoding fails, which shows that this later error carries the
  // path too.
  test::write_bytes(dir / "broken.png", {0x89, 'P', 'N', 'G', 1, 2, 3});
  auto broken = load(dir / "broken.png");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with((dir / "broken.png").string() + ": ")) << broken.error();
}

// The requested size limits the longer side and is held between 16 and 1024: 8 becomes 16 and 5000
// becomes 1024, with the 2:1 shape kept. The 100 pixel mark stays at 100 although 240 was asked.
TEST_F(WatermarkFiles, ThumbnailsAreClampedAndNeverEnlarged) {
  const auto big = png_mark(2000, 1000);
  EXPECT_EQ(size_of(*thumbnail(big, 8)), (std::pair{16u, 8u}));
  EXPECT_EQ(size_of(*thumbnail(big, 5000)), (std::pair{1024u, 512u}));
  EXPECT_EQ(size_of(*thumbnail(big, 220)), (std::pair{220u, 110u}));
  const auto small = png_mark(100, 50, "small.png");
  EXPECT_EQ(size_of(*thumbnail(small, 240)), (std::pair{100u, 50u}));
  auto missing = thumbnail(dir / "none.png", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with((dir / "none.png").string() + ": "));
}

}  // namespace
}  // namespace lx_image::watermark
