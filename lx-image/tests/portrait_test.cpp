// The portrait and garment operators on synthetic frames: flat skin
// patches, ellipse faces, garment masks. What each dial must and must not
// touch, the Oklab hue turn, and the same bytes at any thread count.
#include <gtest/gtest.h>

#include <cmath>

#include "lx_image/garment.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/portrait.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using lx_core::model::Portrait;

// A colour at the heart of the skin-tone ellipse, luma 0.4 (Rec. 601).
constexpr std::array<std::uint8_t, 3> kSkin{143, 86, 77};

// A hard-edged mask, 255 inside and 0 outside, judged at pixel centres. With cx 40 and rx 16, on
// the middle row x = 24 gives u = -0.97 and is inside, while x = 23 gives -1.03 and is outside.
Mask ellipse(std::uint32_t w, std::uint32_t h, float cx, float cy, float rx, float ry) {
  Mask m(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float u = (x + 0.5f - cx) / rx, v = (y + 0.5f - cy) / ry;
      m.row(y)[x] = u * u + v * v <= 1.0f ? 255 : 0;
    }
  return m;
}

double luma601(const std::uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

// A reference conversion in double precision: sRGB bytes to linear light, to three cone-like
// responses, their cube roots, then lightness and the two colour axes. Greys land at about zero on
// both axes, and a hue turn is a rotation in their plane.
std::array<double, 3> oklab(const std::uint8_t* p) {
  auto lin = [](std::uint8_t c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const double r = lin(p[0]), g = lin(p[1]), b = lin(p[2]);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s, 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

TEST(Garment, HueTurnKeepsOklabLightnessAndChroma) {
  // A muted colour, because a strong one turned by 180 degrees could leave the sRGB range, and
  // clipping would change the lightness and chroma compared below.
  const RgbImage muted = test::constant(16, 16, {170, 110, 100});
  const std::vector<float> all(256, 1.0f);
  RgbImage f = muted;
  garment::recolour(f, all, 180.0f, 0.0f);
  const auto before = oklab(muted.at(8, 8)), after = oklab(f.at(8, 8));
  EXPECT_NEAR(after[0], before[0], 0.01);   // lightness
  EXPECT_NEAR(after[1], -before[1], 0.01);  // the opposite hue, same chroma
  EXPECT_NEAR(after[2], -before[2], 0.01);
  // Greys have no hue to turn.
  for (std::uint8_t v : {0, 90, 255}) {
    const RgbImage grey = test::constant(16, 16, {v, v, v});
    RgbImage g = grey;
    garment::recolour(g, all, 120.0f, 0.0f);
    for (std::size_t i = 0; i < g.data.size(); ++i) ASSERT_NEAR(g.data[i], grey.data[i], 1) << int(v);
  }
}

TEST(Garment, RecolourFollowsTheMaskCoreAndItsGates) {
  const RgbImage red = test::constant(4, 1, {200, 40, 40});
  // One weight per pixel, chosen around the core's edges: no change at 0.3, a partial one at 0.5,
  // the full one from 0.7.
  const std::vector<float> mask{0.3f, 0.5f, 0.7f, 1.0f};
  RgbImage f = red;
  garment::recolour(f, mask, 90.0f, 0.0f);
  EXPECT_TRUE(std::equal(f.at(0, 0), f.at(0, 0) + 3, red.at(0, 0))) << "0.3 is outside the core";
  EXPECT_TRUE(std::equal(f.at(2, 0), f.at(2, 0) + 3, f.at(3, 0))) << "0.7 and above change fully";
  EXPECT_NE(f.at(1, 0)[0], red.at(1, 0)[0]);
  EXPECT_NE(f.at(1, 0)[0], f.at(3, 0)[0]) << "between, a blend";
  RgbImage g = red;
  garment::recolour(g, mask, 0.04f, 0.0f);
  EXPECT_EQ(g, red) << "hue 0.04 is off";
  // Three weights for four pixels: the whole call must do nothing, although both dials are on. The
  // frame can be reused because the check above showed it unchanged.
  garment::recolour(g, std::vector<float>(3, 1.0f), 90.0f, 0.5f);
  EXPECT_EQ(g, red) << "a mask of another length";
}

// A full dial is about one stop in linear light, up or down. White has no room above it and must
// stay at 255 on the way up.
TEST(Garment, BrightnessDoublesShadowsAndHoldsWhite) {
  const std::vector<float> all(2, 1.0f);
  RgbImage f(2, 1);
  std::fill_n(f.at(0, 0), 3, 20);   // linear 0.0070
  std::fill_n(f.at(1, 0), 3, 255);  // white
  RgbImage up = f, down = f;
  garment::recolour(up, all, 0.0f, 1.0f);
  garment::recolour(down, all, 0.0f, -1.0f);
  EXPECT_EQ(up.at(0, 0)[0], 31);  // linear 0.0139: about twice the shadow
  EXPECT_EQ(up.at(1, 0)[0], 255);
  // 0.5 encodes as 1.055 * 0.5^(1/2.4) - 0.055 = 0.735, which times 255 is 187.5, rounded to 188.
  EXPECT_EQ(down.at(1, 0)[0], 188);  // linear 0.5
}

// Cloth: a fine weave (2-px checker) with soft creases (a 20-px wave) where
// the mask is.
RgbImage cloth(std::uint32_t w, std::uint32_t h) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Stays between 106 and 140, so nothing clips and the wave keeps its full amplitude of 14.
      const double v = 120 + 6 * (((x / 2) + (y / 2)) % 2) + 14 * std::sin(x * 6.2831853 / 20.0);
      std::fill_n(f.at(x, y), 3, static_cast<std::uint8_t>(std::lround(v)));
    }
  return f;
}

double wave(const RgbImage& f, std::uint32_t y) {
  // The 20-px component along a row, by correlation.
  double s = 0;
  // 200 columns are ten whole periods, so the constant level and the 4-px weave cancel and the
  // squared sine sums to 100. Dividing by that gives the amplitude, about 14 for untouched cloth.
  for (std::uint32_t x = 100; x < 300; ++x) s += f.at(x, y)[0] * std::sin(x * 6.2831853 / 20.0);
  return s / 100.0;
}

TEST(Garment, CreasesArePressedOutWhereTheMaskIs) {
  const RgbImage before = cloth(400, 400);
  std::vector<float> mask(400 * 400, 0.0f);
  // Only the upper half is garment; the rows measured, 100 and 300, both lie 100 rows from the
  // border.
  for (std::uint32_t y = 0; y < 200; ++y) std::fill_n(mask.begin() + y * 400, 400, 1.0f);
  RgbImage f = before;
  garment::smooth_creases(f, mask, 0.4f);
  EXPECT_LT(std::fabs(wave(f, 100)), 0.5 * std::fabs(wave(before, 100))) << "inside the garment";
  EXPECT_EQ(wave(f, 300), wave(before, 300)) << "outside it";
  RgbImage g = before;
  garment::smooth_creases(g, mask, 0.004f);
  EXPECT_EQ(g, before) << "creases 0.4 on the dial";
  // 0.3 is below the core everywhere, so even full strength must change nothing.
  std::vector<float> faint(400 * 400, 0.3f);
  garment::smooth_creases(g, faint, 1.0f);
  EXPECT_EQ(g, before) << "no core";
}

TEST(Portrait, SkinLightScalesSkinAndLeavesTheRest) {
  RgbImage f = test::constant(64, 48, kSkin);
  Portrait p;
  p.skin_light = -100.0f;
  portrait::apply(f, p, {}, nullptr, nullptr, nullptr);
  // A full dial is 0.6 of a stop, applied to the encoded bytes: 2^-0.6 = 0.66 takes red from 143
  // to about 94. The way up, 2^0.6 = 1.52, gives about 217, so no channel clips.
  const double k = std::exp2(-0.6);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(f.at(32, 24)[c], kSkin[c] * k, 1.0) << c;
  RgbImage up = test::constant(64, 48, kSkin);
  p.skin_light = 100.0f;
  portrait::apply(up, p, {}, nullptr, nullptr, nullptr);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(up.at(32, 24)[c], kSkin[c] * std::exp2(0.6), 1.0) << c;
  // A blue shirt is not skin.
  const RgbImage blue = test::constant(64, 48, {40, 60, 160});
  RgbImage b = blue;
  // The dial still stands at +100 here, so only the colour can keep the shirt unchanged.
  portrait::apply(b, p, {}, nullptr, nullptr, nullptr);
  EXPECT_EQ(b, blue);
}

TEST(Portrait, FaceDialsNeedAFaceMaskAndEyesDoNot) {
  const RgbImage skin = test::constant(80, 60, kSkin);
  Portrait p;
  p.faces_light = 100.0f;
  p.faces_smooth = 100.0f;
  p.faces_blemish = 100.0f;
  RgbImage f = skin;
  portrait::apply(f, p, {}, nullptr, nullptr, nullptr);
  EXPECT_EQ(f, skin) << "no face mask";
  const Mask face = ellipse(80, 60, 40, 30, 16, 20);
  portrait::apply(f, p, {}, nullptr, &face, nullptr);
  EXPECT_GT(f.at(40, 30)[0], skin.at(40, 30)[0] + 20) << "inside the face";
  EXPECT_EQ(f.at(2, 2)[0], skin.at(2, 2)[0]) << "far outside it";

  // Eye detail with an eye mask only, on a textured grey (not skin).
  const RgbImage grey = test::noise(80, 60, 3);
  RgbImage g = grey;
  Portrait eyes;
  eyes.faces_eyes = 100.0f;
  const Mask band = ellipse(80, 60, 40, 30, 30, 6);
  // The face mask is null, so the change must come through the eye mask alone.
  portrait::apply(g, eyes, {}, nullptr, nullptr, &band);
  EXPECT_NE(g, grey);
}

TEST(Portrait, EveningKeepsTheStartingLumaOverBlemishes) {
  // Skin with a dark blemish and a reddish patch inside an ellipse face.
  RgbImage f = test::constant(120, 120, kSkin);
  // The blemish has a luma of about 84 against 102 for the skin around it.
  for (std::uint32_t y = 56; y < 62; ++y)
    for (std::uint32_t x = 56; x < 62; ++x) f.at(x, y)[0] = 120, f.at(x, y)[1] = 70, f.at(x, y)[2] = 62;
  for (std::uint32_t y = 40; y < 50; ++y)
    for (std::uint32_t x = 70; x < 80; ++x) f.at(x, y)[0] = 160;
  const RgbImage before = f;
  const Mask face = ellipse(120, 120, 60, 60, 40, 50);
  Portrait p;
  p.faces_blemish = 100.0f;
  p.faces_even = 100.0f;
  portrait::apply(f, p, {}, nullptr, &face, nullptr);
  int touched = 0;
  for (std::uint32_t y = 0; y < 120; ++y)
    for (std::uint32_t x = 0; x < 120; ++x) {
      if (std::equal(f.at(x, y), f.at(x, y) + 3, before.at(x, y))) continue;
      ++touched;
      // Compared with the pixel's own starting luma, not its surroundings: the blemish must stay
      // near 84 and may change only in colour.
      ASSERT_NEAR(luma601(f.at(x, y)), luma601(before.at(x, y)), 1.0) << x << "," << y;
    }
  // Without this a call that did nothing would pass, since unchanged pixels are skipped; the two
  // patches alone hold 36 + 100 = 136 pixels.
  EXPECT_GT(touched, 100);
}

// A frame 7 pixels wide gets no skin retouching, yet its garment masks must still take effect.
TEST(Portrait, GarmentsAreHandedOnEvenWhenTheFrameIsTooSmallToRetouch) {
  const RgbImage red = test::constant(7, 40, {200, 40, 40});
  Portrait p;
  p.skin_smooth = 100.0f;
  p.clothes.tops.hue = 120.0f;
  p.clothes.shoes.creases = 100.0f;    // shoes are never pressed
  p.clothes.bags.creases = 0.009f;     // below the gate
  portrait::GarmentMasks garments;
  garments.emplace_back(std::uint8_t{1}, test::constant_mask(7, 40, 255));
  garments.emplace_back(std::uint8_t{6}, test::constant_mask(7, 40, 255));
  garments.emplace_back(std::uint8_t{7}, test::constant_mask(7, 40, 255));
  RgbImage f = red;
  portrait::apply(f, p, garments, nullptr, nullptr, nullptr);
  EXPECT_NE(f.at(3, 20)[0], 200) << "the top is recoloured";
  RgbImage g = red;
  // Leaves out the valid mask with label 1, the one that recoloured the top. What remains is a
  // garment whose creases are not pressed, one below the gate, and a label 1 mask of 39 rows for a
  // 40-row frame, so nothing may change.
  portrait::GarmentMasks rest(garments.begin() + 1, garments.end());
  rest.emplace_back(std::uint8_t{1}, test::constant_mask(7, 39, 255));  // another size
  portrait::apply(g, p, rest, nullptr, nullptr, nullptr);
  EXPECT_EQ(g, red);
}

TEST(Portrait, AllDialsGiveTheSameBytesAtOneAndSixteenThreads) {
  RgbImage frame = test::noise(320, 240, 12);
  // Noise of -12 to 11 about the skin tone keeps each byte between 65 and 154, so nothing wraps
  // and the skin dials have something to work on.
  for (std::size_t i = 0; i < frame.data.size(); ++i)
    frame.data[i] = static_cast<std::uint8_t>(kSkin[i % 3] + (frame.data[i] % 24) - 12);
  const Mask face = ellipse(320, 240, 160, 110, 60, 80), eyes = ellipse(320, 240, 160, 90, 50, 10);
  const Mask subject = ellipse(320, 240, 160, 140, 120, 110), top = ellipse(320, 240, 160, 230, 120, 40);
  // The values go in by position, so reordering the fields of the struct would silently move them
  // to other dials.
  Portrait p{40, 50, 20, 60, 70, 30, -25, 40, 80, 90, {}};
  p.clothes.tops = {60.0f, 30.0f, 70.0f, std::nullopt};
  const portrait::GarmentMasks garments{{std::uint8_t{1}, top}};
  RgbImage one = frame, many = frame;
  parallel::with_threads(1, [&] { portrait::apply(one, p, garments, &subject, &face, &eyes); });
  parallel::with_threads(16, [&] { portrait::apply(many, p, garments, &subject, &face, &eyes); });
  EXPECT_EQ(one, many);
  // Equal results prove nothing if neither run touched the frame.
  EXPECT_NE(one, frame);
}

}  // namespace
}  // namespace lx_image
