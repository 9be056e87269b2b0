#include "lx_image/lens.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image::lens {
namespace {

using lx_core::model::Lens;

// Red holds the distance from the centre in hundredths of the
// half-diagonal (0 ... 100); green the column, blue the row (mod 256).
RgbImage radial(std::uint32_t w, std::uint32_t h) {
  RgbImage f(w, h);
  const double cx = w / 2.0, cy = h / 2.0, R = std::sqrt(cx * cx + cy * cy);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double r = std::hypot(x + 0.5 - cx, y + 0.5 - cy) / R;
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(std::lround(100 * r));
      p[1] = static_cast<std::uint8_t>(x & 0xFF);
      p[2] = static_cast<std::uint8_t>(y & 0xFF);
    }
  return f;
}

TEST(Lens, DialsAtRestHandBackTheVeryFrame) {
  for (const Lens& l : {Lens{}, Lens{0.009f, -0.009f, 0.009f}, Lens{-0.0099f, 0.0f, -0.0099f}}) {
    RgbImage f = test::scene(64, 48);
    const RgbImage before = f;
    const std::uint8_t* data = f.data.data();
    apply(f, l);
    EXPECT_EQ(f, before);
    EXPECT_EQ(f.data.data(), data) << "resampled or copied";
  }
}

TEST(Lens, FramesUnderTwoPixelsOnASideComeBackUnchanged) {
  for (auto [w, h] : {std::pair{1u, 40u}, {40u, 1u}, {1u, 1u}, {0u, 0u}}) {
    RgbImage f = test::ramp(w, h);
    const RgbImage before = f;
    apply(f, Lens{100.0f, 50.0f, -50.0f});
    EXPECT_EQ(f, before) << w << "x" << h;
  }
}

TEST(Lens, DialsBeyondTheirEndsActAsTheEnds) {
  const RgbImage src = test::scene(80, 50);
  auto with = [&](Lens l) {
    RgbImage f = src;
    apply(f, l);
    return f;
  };
  EXPECT_EQ(with({100, 0, 0}), with({150, 0, 0}));
  EXPECT_EQ(with({-100, 0, 0}), with({-1e9f, 0, 0}));
  EXPECT_EQ(with({0, 100, -100}), with({0, 400, -400}));
  EXPECT_NE(with({100, 0, 0}), with({50, 0, 0}));
}

TEST(Lens, BarrelCorrectionKeepsTheCentreAndPullsTheCornersFromThreeQuarters) {
  const RgbImage src = radial(201, 151);
  RgbImage f = src;
  apply(f, Lens{100, 0, 0});
  // The centre is where it was; each corner shows what lay at 3/4 of the
  // half-diagonal (the corner pixel's own centre sits at r = 0.993).
  EXPECT_EQ(f.at(100, 75)[1], src.at(100, 75)[1]);
  EXPECT_EQ(f.at(100, 75)[2], src.at(100, 75)[2]);
  for (auto [x, y] : {std::pair{0u, 0u}, {200u, 0u}, {0u, 150u}, {200u, 150u}}) EXPECT_NEAR(f.at(x, y)[0], 75, 1);
}

TEST(Lens, PincushionCorrectionKeepsTheCornersAndEnlargesTheCentre) {
  const RgbImage src = radial(201, 151);
  RgbImage f = src;
  apply(f, Lens{-100, 0, 0});
  for (auto [x, y] : {std::pair{0u, 0u}, {200u, 0u}, {0u, 150u}, {200u, 150u}}) EXPECT_NEAR(f.at(x, y)[0], src.at(x, y)[0], 1);
  // 40 px right of the centre reads what lay 32.3 px right of it: (1 +
  // 0.25 r^2) / 1.25 at r = 40 / 125.7.
  EXPECT_NEAR(f.at(140, 75)[1], 100 + 32.3, 1);
}

TEST(Lens, OnlyRedScalesItsPlaneTheOthersStayPut) {
  const RgbImage src = test::scene(120, 90);
  RgbImage f = src;
  apply(f, Lens{0, 100, 0});
  bool red_moved = false;
  for (std::size_t i = 0; i < f.data.size(); i += 3) {
    ASSERT_EQ(f.data[i + 1], src.data[i + 1]);
    ASSERT_EQ(f.data[i + 2], src.data[i + 2]);
    red_moved = red_moved || f.data[i] != src.data[i];
  }
  EXPECT_TRUE(red_moved);
}

TEST(Lens, PositionsOutsideTheFrameRepeatItsEdge) {
  // A white frame: any sample taken outside it and not clamped would bring
  // in black. Red and blue at their outward ends sample beyond the edges.
  RgbImage f = test::constant(90, 60, {255, 255, 255});
  apply(f, Lens{0, 100, 100});
  for (const std::uint8_t v : f.data) ASSERT_EQ(v, 255);
}

TEST(Lens, NotANumberCountsAsZero) {
  const RgbImage src = test::scene(40, 30);
  RgbImage a = src, b = src;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  apply(a, Lens{nan, 60, nan});
  apply(b, Lens{0, 60, 0});
  EXPECT_EQ(a, b);
  RgbImage c = src;
  apply(c, Lens{nan, nan, nan});
  EXPECT_EQ(c, src);
}

TEST(Lens, SameBytesOnOneAndSixteenThreads) {
  const RgbImage src = test::scene(317, 211);
  RgbImage one = src, many = src;
  parallel::with_threads(1, [&] { apply(one, Lens{37, -20, 15}); });
  parallel::with_threads(16, [&] { apply(many, Lens{37, -20, 15}); });
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace lx_image::lens
