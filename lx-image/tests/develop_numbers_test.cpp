// The develop chain held to its numbers on pixels. Every expected byte was
// worked out by hand from the published formulas (the sRGB transfer
// function, Krystek's Planckian locus, the sRGB matrix), in double
// precision and apart from this code; the derivation of each is in the
// comment beside it. One 8-bit step either way is allowed: that is what the
// encoding's rounding can cost.
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "lx_image/engine/develop.hpp"
#include "test_frames.hpp"

namespace lx_image::engine {
namespace {

using lx_core::model::EditParams;

constexpr int kOneStep = 1;
using Rgb = std::array<std::uint8_t, 3>;

// The middle pixel of a developed uniform frame: a flat frame keeps every
// spatial step (sharpening, clarity, denoising) out of the way.
Rgb developed(Rgb in, const EditParams& e, const AsShotWb& as_shot = std::nullopt) {
  const RgbImage out = develop(DynamicImage(test::constant(8, 8, in)), e, as_shot);
  const std::uint8_t* p = out.at(4, 4);
  return {p[0], p[1], p[2]};
}

void expect_within_a_step(Rgb got, Rgb want, const std::string& what) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], kOneStep) << what << ", channel " << c;
}

TEST(EngineNumbers, PlusOneEvDoublesLinearLight) {
  // byte -> linear by the sRGB decoding, times 2, encoded back. Mid-grey:
  // 118 is linear 0.1812, doubled 0.3624, encoded 0.634 -> 162.
  const std::array<std::pair<std::uint8_t, std::uint8_t>, 6> greys{{
      {20, 31}, {50, 71}, {80, 111}, {118, 162}, {160, 218}, {187, 254}}};
  EditParams e;
  e.ev = 1.0f;
  for (const auto& [in, want] : greys) {
    expect_within_a_step(developed({in, in, in}, e), {want, want, want}, "grey " + std::to_string(in));
  }
  // Each channel of a colour doubles alone: 200 -> 0.5776 -> 1.155 clips at 255;
  // 90 -> 0.1022 -> 0.2044 -> 125; 30 -> 0.0130 -> 0.0260 -> 45.
  expect_within_a_step(developed({200, 90, 30}, e), {255, 125, 45}, "a colour");
}

TEST(EngineNumbers, PlusThenMinusOneEvReturnsTheInput) {
  // Every level whose doubled light still fits below white (linear 0.5 is
  // byte 188), as a ramp of greys, and two colours.
  RgbImage ramp(189, 3);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 189; ++x) {
      std::uint8_t* p = ramp.at(x, y);
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x);
    }
  EditParams up, down;
  up.ev = 1.0f;
  down.ev = -1.0f;
  const RgbImage back = develop(DynamicImage(develop(DynamicImage(ramp), up, std::nullopt)), down, std::nullopt);
  ASSERT_EQ(back.width, ramp.width);
  for (std::uint32_t x = 0; x < 189; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.at(x, 1)[c], ramp.at(x, 1)[c], kOneStep) << "level " << x;

  for (const Rgb colour : {Rgb{180, 120, 100}, Rgb{40, 150, 90}}) {
    const RgbImage once = develop(DynamicImage(test::constant(8, 8, colour)), up, std::nullopt);
    const RgbImage twice = develop(DynamicImage(once), down, std::nullopt);
    const std::uint8_t* p = twice.at(4, 4);
    expect_within_a_step({p[0], p[1], p[2]}, colour, "a colour");
  }
}

struct DialCase {
  const char* name;
  void (*set)(EditParams&);
  AsShotWb as_shot;
  Rgb in, want;
};

TEST(EngineNumbers, DialsMovePixelsWhereTheFormulasSay) {
  const DialCase cases[] = {
      // Contrast c: (linear / 0.18)^(1 + 0.75 c / 100) x 0.18, pivoting on 18 % grey.
      // +50: exponent 1.375; 50 -> 0.0319 -> 0.0167 -> 35; 118 stays; 200 -> 0.5776 -> 0.8943 -> 243.
      {"contrast +50, dark", [](EditParams& e) { e.contrast = 50; }, {}, {50, 50, 50}, {35, 35, 35}},
      {"contrast +50, mid-grey", [](EditParams& e) { e.contrast = 50; }, {}, {118, 118, 118}, {118, 118, 118}},
      {"contrast +50, bright", [](EditParams& e) { e.contrast = 50; }, {}, {200, 200, 200}, {243, 243, 243}},
      // -100: exponent 0.25; 50 -> 0.1168 -> 96; 200 -> 0.2409 -> 135.
      {"contrast -100, dark", [](EditParams& e) { e.contrast = -100; }, {}, {50, 50, 50}, {96, 96, 96}},
      {"contrast -100, bright", [](EditParams& e) { e.contrast = -100; }, {}, {200, 200, 200}, {135, 135, 135}},
      // Highlights h: linear x 2^(l^2 x 2.5 h / 100), l the encoded luma.
      // -100: 220 (l 0.863) -> x 2^-1.86 -> 123; 128 (l 0.502) -> x 2^-0.63 -> 104;
      // 40 (l 0.157) -> x 2^-0.06 -> 39: the shadows barely move.
      {"highlights -100, bright", [](EditParams& e) { e.highlights = -100; }, {}, {220, 220, 220}, {123, 123, 123}},
      {"highlights -100, middle", [](EditParams& e) { e.highlights = -100; }, {}, {128, 128, 128}, {104, 104, 104}},
      {"highlights -100, dark", [](EditParams& e) { e.highlights = -100; }, {}, {40, 40, 40}, {39, 39, 39}},
      {"highlights +50, middle", [](EditParams& e) { e.highlights = 50; }, {}, {128, 128, 128}, {142, 142, 142}},
      // White balance from an as-shot 6500 K: Krystek's locus at both
      // temperatures, (u, v) -> xy -> XYZ (Y = 1) -> linear sRGB; red and blue
      // scale by the as-shot white's R/G and B/G over the target's.
      // 3200 K: red x 0.5479, blue x 2.8097; grey 128 (0.2158) -> 97, 128, 204.
      {"white balance 3200 K", [](EditParams& e) { e.wb_temp = 3200.0f; }, {{6500.0f, 0.0f}}, {128, 128, 128},
       {97, 128, 204}},
      // 9000 K: red x 1.1685, blue x 0.7811 -> 138, 128, 114.
      {"white balance 9000 K", [](EditParams& e) { e.wb_temp = 9000.0f; }, {{6500.0f, 0.0f}}, {128, 128, 128},
       {138, 128, 114}},
      // Tint +30 at the as-shot temperature: v lowered by 0.01; red x 0.9741,
      // blue x 0.8074 -> 126, 128, 116.
      {"white balance tint +30", [](EditParams& e) { e.wb_temp = 6500.0f; e.wb_tint = 30.0f; }, {{6500.0f, 0.0f}},
       {128, 128, 128}, {126, 128, 116}},
      // Tint alone does nothing without a temperature.
      {"tint without a temperature", [](EditParams& e) { e.wb_tint = 30.0f; }, {{6500.0f, 0.0f}}, {128, 128, 128},
       {128, 128, 128}},
      // Vibrance v: k = 1 + (1 - s) x 2v / 100 with s = (max - min) / max of
      // the linear colour; channels move from the luma Y by k.
      // (180, 120, 100): linear (0.4564, 0.1878, 0.1274), s 0.721, Y 0.2406;
      // +50: k 1.279 -> 190, 116, 87; -50: k 0.721 -> 169, 124, 111.
      {"vibrance +50, muted", [](EditParams& e) { e.vibrance = 50; }, {}, {180, 120, 100}, {190, 116, 87}},
      {"vibrance -50, muted", [](EditParams& e) { e.vibrance = -50; }, {}, {180, 120, 100}, {169, 124, 111}},
      // (200, 40, 40): s 0.962, so vibrance moves it little: k 1.037 -> 202, 35, 35.
      {"vibrance +50, saturated", [](EditParams& e) { e.vibrance = 50; }, {}, {200, 40, 40}, {202, 35, 35}},
      // Saturation -100: k 0, every channel the luma: Y 0.1395 -> 104.
      {"saturation -100", [](EditParams& e) { e.saturation = -100; }, {}, {200, 40, 40}, {104, 104, 104}},
  };
  for (const DialCase& c : cases) {
    EditParams e;
    c.set(e);
    expect_within_a_step(developed(c.in, e, c.as_shot), c.want, c.name);
  }
}

}  // namespace
}  // namespace lx_image::engine
