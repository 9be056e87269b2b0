// Painted masks: coverage at chosen pixels for strokes, lassos, gradients
// and luminance bands, worked out by hand from the shapes' geometry, and the
// add and erase rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "lx_image/mask.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using lx_core::model::Gradient;
using lx_core::model::Lasso;
using lx_core::model::LumaBand;
using lx_core::model::Stroke;

struct Probe {
  std::uint32_t x, y;
  int want;
};

struct Case {
  std::string what;
  std::uint32_t w, h;
  std::uint8_t start;  // the coverage before painting
  std::function<void(Mask&)> draw;
  std::vector<Probe> probes;
};

void check(const Case& c) {
  Mask m = test::constant_mask(c.w, c.h, c.start);
  c.draw(m);
  for (const Probe& p : c.probes) EXPECT_EQ(m.row(p.y)[p.x], p.want) << c.what << " at " << p.x << "," << p.y;
}

TEST(MaskDraw, Strokes) {
  // 100 x 80: the shorter side is 80, so radius 0.125 is 10 pixels.
  const Stroke dot{{{0.5f, 0.5f}}, 0.125f, 0.0f, false};
  Stroke soft = dot;
  soft.feather = 1.0f;
  Stroke wide_feather = soft;
  wide_feather.feather = 7.0f;  // beyond 1 acts as 1
  Stroke erase = dot;
  erase.erase = true;
  const Stroke line{{{0.2f, 0.5f}, {0.8f, 0.5f}}, 0.05f, 0.5f, false};  // R 4, core 2
  // Crossing back over itself: no build-up where the stroke overlaps.
  const Stroke back{{{0.2f, 0.5f}, {0.8f, 0.5f}, {0.2f, 0.5f}}, 0.05f, 0.5f, false};
  const Stroke tiny{{{50.5f / 100.0f, 40.5f / 80.0f}}, 0.0f, 0.0f, false};  // radius 0: half a pixel
  const Stroke nan_point{{{0.5f, 0.5f}, {std::nanf(""), 0.5f}}, 0.125f, 0.0f, false};
  auto with = [](Stroke s) { return [s](Mask& m) { mask::paint(m, {s}); }; };
  const Case cases[] = {
      // Feather 0 still has a 0.7-pixel rim: 9.51 px out is partly covered.
      {"hard dot", 100, 80, 0, with(dot), {{50, 40, 255}, {59, 40, 198}, {60, 40, 0}, {40, 40, 198}, {50, 30, 198}}},
      {"soft dot", 100, 80, 0, with(soft), {{50, 40, 251}, {55, 40, 108}, {60, 40, 0}}},
      {"feather beyond 1", 100, 80, 0, with(wide_feather), {{55, 40, 108}}},
      {"dot over some coverage", 100, 80, 100, with(dot), {{59, 40, 198}, {60, 40, 100}, {0, 0, 100}}},
      {"erasing dot", 100, 80, 255, with(erase), {{50, 40, 0}, {59, 40, 57}, {60, 40, 255}}},
      {"erasing over nothing", 100, 80, 0, with(erase), {{50, 40, 0}, {59, 40, 0}}},
      {"line", 100, 80, 0, with(line), {{50, 40, 255}, {50, 42, 215}, {50, 37, 215}, {82, 40, 208}, {50, 44, 0}}},
      {"line drawn back over itself", 100, 80, 0, with(back), {{50, 42, 215}, {82, 40, 208}}},
      {"radius 0", 100, 80, 0, with(tiny), {{50, 40, 255}, {51, 40, 0}, {50, 41, 0}}},
      {"a point without a number", 100, 80, 0, with(nan_point), {{50, 40, 255}, {59, 40, 198}}},
      {"no points", 100, 80, 0, with(Stroke{{}, 0.5f, 0.0f, false}), {{50, 40, 0}}},
  };
  for (const Case& c : cases) check(c);
  Mask none(0, 5);
  mask::paint(none, {dot});
  EXPECT_TRUE(none.data.empty());
}

TEST(MaskDraw, Lassos) {
  // 64 x 64, coordinates in 64ths so every corner lands exactly.
  auto px = [](float x, float y) { return lx_core::model::Point{x / 64.0f, y / 64.0f}; };
  const Lasso rect{{px(20, 8), px(44, 8), px(44, 56), px(20, 56)}, 0.0f, false};
  const Lasso half{{px(20.5f, 8), px(44, 8), px(44, 56), px(20.5f, 56)}, 0.0f, false};
  Lasso feathered = rect;
  feathered.feather = 4.0f / 64.0f;  // 4 px: one box radius, three passes
  Lasso barely = rect;
  barely.feather = 3.0f / 64.0f;  // 3 px or less: not blurred
  Lasso erase = rect;
  erase.erase = true;
  // A five-pointed star drawn in one line: its centre is enclosed twice.
  std::vector<lx_core::model::Point> star;
  for (int k = 0; k < 5; ++k) {
    const double a = (-90.0 + 144.0 * k) * 3.14159265358979 / 180.0;
    star.push_back(px(static_cast<float>(32 + 25 * std::cos(a)), static_cast<float>(32 + 25 * std::sin(a))));
  }
  auto with = [](Lasso l) { return [l](Mask& m) { mask::lassos(m, {l}); }; };
  const Case cases[] = {
      {"rectangle", 64, 64, 0, with(rect), {{20, 32, 255}, {43, 32, 255}, {19, 32, 0}, {44, 32, 0}, {30, 8, 255}, {30, 56, 0}}},
      {"half-covered column", 64, 64, 0, with(half), {{20, 32, 128}, {21, 32, 255}}},
      // Three 3-tap boxes make the kernel 1 3 6 7 6 3 1 (/27) across the edge.
      {"feathered", 64, 64, 0, with(feathered), {{20, 32, 161}, {19, 32, 94}, {18, 32, 38}, {17, 32, 9}, {16, 32, 0}, {30, 32, 255}}},
      {"feather of 3 px", 64, 64, 0, with(barely), {{20, 32, 255}, {19, 32, 0}}},
      {"erasing", 64, 64, 255, with(erase), {{30, 32, 0}, {19, 32, 255}}},
      {"self-crossing star", 64, 64, 0, with(Lasso{star, 0.0f, false}), {{32, 32, 0}, {31, 33, 0}, {32, 14, 255}, {32, 60, 0}}},
      {"two points", 64, 64, 0, with(Lasso{{px(1, 1), px(60, 60)}, 0.0f, false}), {{30, 30, 0}}},
  };
  for (const Case& c : cases) check(c);
}

TEST(MaskDraw, Gradients) {
  // 100 x 80, from x = 20 to x = 60 along the middle row.
  const Gradient across{{0.2f, 0.5f}, {0.6f, 0.5f}, false};
  Gradient erase = across;
  erase.erase = true;
  const Gradient down{{0.5f, 0.0f}, {0.5f, 1.0f}, false};  // 80 px long
  const Gradient short_one{{0.5f, 0.5f}, {0.505f, 0.5f}, false};  // half a pixel
  auto with = [](Gradient g) { return [g](Mask& m) { mask::gradients(m, {g}); }; };
  const Case cases[] = {
      {"across", 100, 80, 0, with(across), {{0, 0, 255}, {20, 79, 255}, {30, 40, 215}, {40, 7, 128}, {60, 40, 0}, {99, 40, 0}}},
      {"erasing", 100, 80, 255, with(erase), {{20, 40, 0}, {30, 40, 40}, {60, 40, 255}}},
      {"over some coverage", 100, 80, 200, with(across), {{30, 40, 215}, {40, 40, 200}, {80, 40, 200}}},
      {"downwards", 100, 80, 0, with(down), {{99, 0, 255}, {0, 40, 128}, {0, 76, 2}, {0, 79, 0}}},
      {"shorter than a pixel", 100, 80, 77, with(short_one), {{50, 40, 77}, {0, 0, 77}}},
  };
  for (const Case& c : cases) check(c);
}

TEST(MaskDraw, LuminanceBands) {
  // Greys 0, 94, 128, 255 in a row, then pure red (luma code 54).
  RgbImage frame(5, 1);
  const std::uint8_t greys[] = {0, 94, 128, 255};
  for (int i = 0; i < 4; ++i) std::fill_n(frame.at(i, 0), 3, greys[i]);
  frame.at(4, 0)[0] = 255;
  const LumaBand mid{0.4f, 0.6f, 0.1f, false};
  const LumaBand swapped{0.6f, 0.4f, 0.1f, false};
  const LumaBand hard{0.4f, 0.6f, 0.0f, false};
  const LumaBand dark{0.2f, 0.22f, 0.0f, false};  // codes 51 ... 56
  LumaBand erase = mid;
  erase.erase = true;
  auto with = [&frame](std::vector<LumaBand> b) { return [&frame, b](Mask& m) { mask::luminance(m, frame, b); }; };
  auto row = [](int a, int b, int c, int d, int e) {
    return std::vector<Probe>{{0, 0, a}, {1, 0, b}, {2, 0, c}, {3, 0, d}, {4, 0, e}};
  };
  const Case cases[] = {
      {"band", 5, 1, 0, with({mid}), row(0, 195, 255, 0, 0)},
      {"lo above hi", 5, 1, 0, with({swapped}), row(0, 195, 255, 0, 0)},
      {"feather 0", 5, 1, 0, with({hard}), row(0, 0, 255, 0, 0)},
      {"red by its luma", 5, 1, 0, with({dark}), row(0, 0, 0, 0, 255)},
      {"erasing", 5, 1, 255, with({erase}), row(255, 60, 0, 255, 255)},
      {"added then erased", 5, 1, 0, with({mid, erase}), row(0, 60, 0, 0, 0)},
      {"no bands", 5, 1, 9, with({}), row(9, 9, 9, 9, 9)},
  };
  for (const Case& c : cases) check(c);
  Mask other = test::constant_mask(5, 2, 0);
  mask::luminance(other, frame, {mid});
  EXPECT_EQ(other, test::constant_mask(5, 2, 0)) << "a frame of another size paints nothing";
}

}  // namespace
}  // namespace lx_image
