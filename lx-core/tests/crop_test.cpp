/*
 * Checks the geometry that keeps a turned crop inside its frame. A crop is given in fractions of
 * the frame plus an angle; fits judges it in pixels, shrunk_to_fit moves and scales one that does
 * not fit, and crop_to_cut gives either a crop that can be cut or nothing. The hand-made cases
 * come first, then a table shared with the page, so a change to the rule has to be made on both
 * sides.
 */
#include "lx_core/model/crop.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "lx_core/files.hpp"
#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"

namespace lx_core::model {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The scale the bisection reaches when the whole crop would fit: 1 − 2⁻²⁴.
constexpr float kAlmostOne = 0.99999994f;

TEST(Crop, FitsWithinHalfAPixelOnEverySide) {
  struct Case {
    Crop crop;
    std::uint32_t w, h;
    bool fits;
  };
  // Fractions times the frame side give pixels: -0.4 / 1000 on a side of 1000 is 0.4 pixel
  // outside, within the half pixel allowed, while 0.6 is not. A NaN in the position or the angle
  // must come out as not fitting.
  const Case cases[] = {
      {{0, 0, 1, 1, 0}, 6000, 4000, true},
      {{0, 0, 1, 1, 0}, 1, 1, true},
      {{0, 0, 1, 1, 0}, 7, 3, true},
      // 0.4 pixel over on the left, on the right, at the top, at the bottom.
      {{-0.4f / 1000, 0, 0.5f, 0.5f, 0}, 1000, 1000, true},
      {{0.5f, 0.5f, 0.5f + 0.4f / 1000, 0.5f, 0}, 1000, 1000, true},
      {{0, -0.4f / 1000, 0.5f, 0.5f, 0}, 1000, 1000, true},
      {{0.5f, 0.5f, 0.5f, 0.5f + 0.4f / 1000, 0}, 1000, 1000, true},
      // 0.6 pixel over on each side.
      {{-0.6f / 1000, 0, 0.5f, 0.5f, 0}, 1000, 1000, false},
      {{0.5f, 0.5f, 0.5f + 0.6f / 1000, 0.5f, 0}, 1000, 1000, false},
      {{0, -0.6f / 1000, 0.5f, 0.5f, 0}, 1000, 1000, false},
      {{0.5f, 0.5f, 0.5f, 0.5f + 0.6f / 1000, 0}, 1000, 1000, false},
      {{0, 0, 1, 1, 10}, 6000, 4000, false},
      {{0.2f, 0.2f, 0.6f, 0.6f, 10}, 6000, 4000, true},
      {{kNaN, 0, 0.5f, 0.5f, 0}, 100, 100, false},
      {{0, 0, 0.5f, 0.5f, kNaN}, 100, 100, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.crop.fits(c.w, c.h), c.fits) << c.crop.x << "," << c.crop.y << "," << c.crop.w << "," << c.crop.h
                                             << "," << c.crop.angle_deg << " on " << c.w << "x" << c.h;
}

TEST(Crop, FittingCropComesBackUnchanged) {
  const Crop c{0.123456f, 0.2f, 0.5f, 0.333333f, 2.5f};
  ASSERT_TRUE(c.fits(6000, 4000));
  const Crop s = c.shrunk_to_fit(6000, 4000);
  // Comparing bytes shows that a fitting crop skips the scaling, since even a scale of kAlmostOne
  // could change the last bit of a size.
  EXPECT_EQ(std::memcmp(&s, &c, sizeof c), 0);
}

TEST(Crop, StraightenedFullFrameShrinksAboutTheCentre) {
  const Crop s = Crop{0, 0, 1, 1, 10}.shrunk_to_fit(6000, 4000);
  // Turned by 10 degrees, the frame's half height becomes 3000 · sin 10° + 2000 · cos 10° ≈ 2490.6
  // pixels. With the half pixel allowed, 2000.5 / 2490.6 ≈ 0.8032 is the scale, and x is 0.5 −
  // 0.8032 / 2 ≈ 0.0984.
  EXPECT_NEAR(s.w, 0.8032f, 1e-4f);
  EXPECT_NEAR(s.h, 0.8032f, 1e-4f);
  EXPECT_NEAR(s.x, 0.0984f, 1e-4f);
  EXPECT_NEAR(s.y, 0.0984f, 1e-4f);
  EXPECT_EQ(s.angle_deg, 10.0f);
  EXPECT_FLOAT_EQ(s.x + s.w * 0.5f, 0.5f);
  EXPECT_TRUE(s.fits(6000, 4000));
}

TEST(Crop, CentreOutsideTheFrameMovesHalfwayOrOntoTheCentre) {
  // The centre is at x = 1.3, outside the frame. Halfway to the frame's centre is (1.3 + 0.5) / 2
  // = 0.9, which is inside, so the crop stays there.
  const Crop halfway = Crop{1.2f, 0.4f, 0.2f, 0.2f, 0}.shrunk_to_fit(6000, 4000);
  EXPECT_FLOAT_EQ(halfway.x + halfway.w * 0.5f, 0.9f);
  EXPECT_FLOAT_EQ(halfway.y + halfway.h * 0.5f, 0.5f);
  // The size would fit whole after the move, but it is still multiplied by the scale the bisection
  // ends on, just below 1.
  EXPECT_EQ(halfway.w, 0.2f * kAlmostOne);
  EXPECT_NEAR(halfway.x, 0.8f, 1e-6f);
  EXPECT_NEAR(halfway.y, 0.4f, 1e-6f);

  // Here the centre is at x = 3.1 and halfway gives 1.8, still outside, so the crop goes onto the
  // frame's centre.
  const Crop centred = Crop{3.0f, 0.4f, 0.2f, 0.2f, 0}.shrunk_to_fit(6000, 4000);
  EXPECT_NEAR(centred.x, 0.4f, 1e-6f);
  EXPECT_NEAR(centred.y, 0.4f, 1e-6f);
  EXPECT_EQ(centred.w, 0.2f * kAlmostOne);
  EXPECT_EQ(centred.h, 0.2f * kAlmostOne);
}

TEST(Crop, OnlyACropWithAreaIsEverCut) {
  struct Case {
    std::optional<Crop> crop;
    std::uint32_t w, h;
    bool cut;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Sizes that are zero, negative or not finite give nothing, and so does a frame without width.
  // The crop of 1e9 would need a scale near 1e-9 to fit and is given up as well.
  const Case cases[] = {
      {std::nullopt, 100, 100, false},
      {Crop{0, 0, 0, 0.5f, 0}, 100, 100, false},
      {Crop{0, 0, 0.5f, -0.5f, 0}, 100, 100, false},
      {Crop{0, 0, kNaN, 0.5f, 0}, 100, 100, false},
      {Crop{0, 0, 0.5f, inf, 0}, 100, 100, false},
      {Crop{0, 0, 0.5f, 0.5f, kNaN}, 100, 100, false},  // shrinks to nothing
      {Crop{0, 0, 1e9f, 1e9f, 0}, 100, 100, false},     // far larger than the frame
      {Crop{0, 0, 0.5f, 0.5f, 0}, 0, 100, false},
      {Crop{0, 0, 0.5f, 0.5f, 0}, 100, 100, true},
      {Crop{kNaN, 0.2f, 0.5f, 0.5f, 0}, 100, 100, true},  // recentred on the frame
      {Crop{-0.5f, 0, 1, 1, 30}, 100, 100, true},
  };
  for (const Case& c : cases) {
    const auto cut = crop_to_cut(c.crop, c.w, c.h);
    ASSERT_EQ(cut.has_value(), c.cut) << (c.crop ? c.crop->w : -1) << " " << (c.crop ? c.crop->angle_deg : -1);
    // A crop that is handed out must have area and fit the frame, whatever the input was.
    if (cut) {
      EXPECT_TRUE(cut->has_area());
      EXPECT_TRUE(cut->fits(c.w, c.h));
    }
  }
}

// The page's crop tool tests and fits crops itself, with the same rule; one
// table of cases (kept with the page's sources) holds both sides to it.
TEST(Crop, AgreesWithThePagesCropTable) {
  const auto text = lx_core::files::read_file(QUILLMERE_PAGE_CROP_CASES);
  ASSERT_TRUE(text) << text.error().to_string();
  const auto table = lx_core::json::parse(*text);
  ASSERT_TRUE(table) << table.error().to_string();
  const auto size = [](const lx_core::json::Value& c, std::string_view key) {
    return static_cast<std::uint32_t>(std::stoul(c.find(key)->if_number()->lexeme));
  };
  const auto crop = [](const lx_core::json::Value& c, std::string_view key) {
    auto r = lx_core::json::from_value<Crop>(*c.find(key));
    // ASSERT_TRUE returns without a value and cannot stand in a lambda that gives a Crop, so a
    // failed read is recorded and an empty crop goes on.
    EXPECT_TRUE(r) << key;
    return r.value_or(Crop{});
  };
  const auto* fits = table->find("fits");
  const auto* shrunk = table->find("shrunk");
  ASSERT_TRUE(fits && fits->if_array() && shrunk && shrunk->if_array());
  // The lower bound keeps a table that was emptied by mistake from passing without a single
  // comparison.
  EXPECT_GE(fits->if_array()->size(), 5u);
  for (const auto& c : *fits->if_array()) {
    EXPECT_EQ(crop(c, "crop").fits(size(c, "width"), size(c, "height")), *c.find("fits")->if_bool()) << *c.find("what")->if_string();
  }
  EXPECT_GE(shrunk->if_array()->size(), 5u);
  for (const auto& c : *shrunk->if_array()) {
    const Crop got = crop(c, "crop").shrunk_to_fit(size(c, "width"), size(c, "height"));
    const Crop want = crop(c, "fitted");
    const std::string what = *c.find("what")->if_string();
    // A slack of 1e-5 is 0.06 pixel on a side of 6000. The angle has none, because fitting must
    // not change it.
    EXPECT_NEAR(got.x, want.x, 1e-5) << what;
    EXPECT_NEAR(got.y, want.y, 1e-5) << what;
    EXPECT_NEAR(got.w, want.w, 1e-5) << what;
    EXPECT_NEAR(got.h, want.h, 1e-5) << what;
    EXPECT_EQ(got.angle_deg, want.angle_deg) << what;
  }
}

}  // namespace
}  // namespace lx_core::model
