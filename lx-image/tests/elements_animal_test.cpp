// Landscape elements and the animal operator on synthetic frames with
// synthetic masks: what each dial does where its mask is, that nothing
// changes without one, and the headroom the animal's light keeps.
#include <gtest/gtest.h>

#include <cmath>

#include "lx_image/animal.hpp"
#include "lx_image/elements.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

// The left half covered, the right half not.
Mask left_half(std::uint32_t w, std::uint32_t h) {
  Mask m(w, h);
  for (std::uint32_t y = 0; y < h; ++y) std::fill_n(m.row(y), w / 2, 255);
  return m;
}

double mean(const RgbImage& f, int c, std::uint32_t x0, std::uint32_t x1) {
  double s = 0;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) s += f.at(x, y)[c];
  return s / (double(x1 - x0) * f.height);
}

double unit_luma601(const std::uint8_t* p) { return (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0; }

TEST(Elements, EachElementActsWhereItsMaskIs) {
  const RgbImage lake = test::constant(120, 80, {70, 110, 150});
  const Mask water = left_half(120, 80);
  RgbImage f = lake;
  elements::apply(f, {100.0f, 0.0f, 0.0f}, &water, nullptr, nullptr);
  // Bluer and clearer on the left, the right untouched.
  EXPECT_GT(mean(f, 2, 0, 40) - mean(f, 0, 0, 40), (150 - 70) + 10);
  EXPECT_EQ(mean(f, 0, 90, 120), 70.0);
  EXPECT_EQ(mean(f, 2, 90, 120), 150.0);

  // Earth on a grey, flat field: no green to enrich, no detail to raise.
  const RgbImage grey = test::constant(60, 60, {128, 128, 128});
  const Mask all = test::constant_mask(60, 60, 255);
  RgbImage g = grey;
  elements::apply(g, {0.0f, 100.0f, 0.0f}, nullptr, &all, nullptr);
  EXPECT_EQ(g, grey);

  // Air +100 on a bright sky: opened up but held back from white.
  const RgbImage sky = test::constant(60, 60, {225, 235, 250});
  RgbImage s = sky;
  elements::apply(s, {0.0f, 0.0f, 100.0f}, nullptr, nullptr, &all);
  EXPECT_LT(mean(s, 1, 10, 50), 255.0);
  RgbImage dark = sky;
  elements::apply(dark, {0.0f, 0.0f, -100.0f}, nullptr, nullptr, &all);
  EXPECT_LT(mean(dark, 1, 10, 50), 235.0);
}

TEST(Elements, NothingChangesWithoutAUsableMaskOrADial) {
  const RgbImage noise = test::noise(64, 48, 3);
  const Mask all = test::constant_mask(64, 48, 255), other = test::constant_mask(64, 47, 255);
  const Mask empty = test::constant_mask(64, 48, 0);
  struct Case {
    const char* what;
    lx_core::model::Elements dials;
    const Mask *water, *earth, *air;
  };
  const Case cases[] = {
      {"all dials 0", {0, 0, 0}, &all, &all, &all},
      {"mask absent", {50, 50, 50}, nullptr, nullptr, nullptr},
      {"mask of another size", {50, 50, 50}, &other, &other, &other},
      {"empty sky", {0, 0, 80}, nullptr, nullptr, &empty},
  };
  for (const Case& c : cases) {
    RgbImage f = noise;
    elements::apply(f, c.dials, c.water, c.earth, c.air);
    EXPECT_EQ(f, noise) << c.what;
  }
  RgbImage narrow = test::noise(7, 40, 1);
  const RgbImage before = narrow;
  const Mask m = test::constant_mask(7, 40, 255);
  elements::apply(narrow, {80, 80, 80}, &m, &m, &m);
  EXPECT_EQ(narrow, before) << "7 px wide";
}

TEST(Elements, SameBytesAtOneAndSixteenThreads) {
  const RgbImage noise = test::noise(300, 200, 8);
  Mask sky = left_half(300, 200), ground = test::constant_mask(300, 200, 0);
  for (std::uint32_t y = 100; y < 200; ++y) std::fill_n(ground.row(y), 300, 255);
  RgbImage one = noise, many = noise;
  parallel::with_threads(1, [&] { elements::apply(one, {30, -40, 70}, &ground, &ground, &sky); });
  parallel::with_threads(16, [&] { elements::apply(many, {30, -40, 70}, &ground, &ground, &sky); });
  EXPECT_EQ(one, many);
  EXPECT_NE(one, noise);
}

TEST(Animal, LightStaysInsideItsHeadroom) {
  const Mask all = test::constant_mask(40, 40, 255);
  struct Case {
    const char* what;
    std::uint8_t grey;
    float light;
    double lo, hi;  // bounds of the result's luma
  };
  const Case cases[] = {
      // White dog: eased by the fade above 0.85, never beyond 85 % of the rest.
      {"white dog up", 242, 100.0f, 242 / 255.0 + 0.004, 242 / 255.0 + 0.85 * (1 - 242 / 255.0)},
      // Black cat: never darker than 15 % of its own luma.
      {"black cat down", 5, -100.0f, 0.15 * 5 / 255.0 - 0.002, 5 / 255.0 - 0.002},
      {"mid grey up", 100, 100.0f, 100 / 255.0 + 0.1, 100 / 255.0 + 0.85 * (1 - 100 / 255.0)},
  };
  for (const Case& c : cases) {
    RgbImage f = test::constant(40, 40, {c.grey, c.grey, c.grey});
    animal::apply(f, {c.light, 0.0f, 0.0f, std::nullopt}, &all);
    const double y = unit_luma601(f.at(20, 20));
    EXPECT_GE(y, c.lo) << c.what;
    EXPECT_LE(y, c.hi) << c.what;
  }
}

TEST(Animal, FurDetailAddsTheSameToEveryChannel) {
  // A brownish coat with faint hairs, well away from black and white.
  RgbImage fur = test::noise(80, 60, 6);
  for (std::size_t i = 0; i < fur.data.size(); ++i)
    fur.data[i] = static_cast<std::uint8_t>((i % 3 == 0 ? 140 : i % 3 == 1 ? 110 : 80) + fur.data[i] % 16);
  const Mask all = test::constant_mask(80, 60, 255);
  RgbImage f = fur;
  animal::apply(f, {0.0f, 80.0f, 60.0f, std::nullopt}, &all);
  int changed = 0;
  for (std::size_t i = 0; i < f.data.size(); i += 3) {
    const int dr = f.data[i] - fur.data[i], dg = f.data[i + 1] - fur.data[i + 1], db = f.data[i + 2] - fur.data[i + 2];
    changed += dr != 0;
    // Equal additions: only rounding may part them.
    EXPECT_LE(std::abs(dr - dg), 1) << i;
    EXPECT_LE(std::abs(dr - db), 1) << i;
  }
  EXPECT_GT(changed, 1000);
}

TEST(Animal, NothingChangesWithoutAMaskOrOnATinyFrame) {
  const RgbImage noise = test::noise(7, 100, 2);
  const Mask m = test::constant_mask(7, 100, 255);
  RgbImage f = noise;
  animal::apply(f, {50, 50, 50, std::nullopt}, &m);
  EXPECT_EQ(f, noise) << "7 px wide";
  const RgbImage big = test::noise(60, 60, 2);
  RgbImage g = big;
  animal::apply(g, {50, 50, 50, std::nullopt}, nullptr);
  EXPECT_EQ(g, big) << "no mask";
  const Mask other = test::constant_mask(60, 59, 255);
  animal::apply(g, {50, 50, 50, std::nullopt}, &other);
  EXPECT_EQ(g, big) << "mask of another size";
  const Mask all = test::constant_mask(60, 60, 255);
  animal::apply(g, {0.009f, -0.009f, 0.0f, std::nullopt}, &all);
  EXPECT_EQ(g, big) << "dials under 0.01";
}

}  // namespace
}  // namespace lx_image
