#include "lx_image/stack/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "lx_core/random.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "stack_scenes.hpp"

namespace lx_image::stack::merge {
namespace {

using pyramid::Img;
using test::full;

Img pixels(std::vector<std::array<float, 3>> px) {
  Img f(px.size(), 1, 3);
  for (std::size_t i = 0; i < px.size(); ++i) std::copy(px[i].begin(), px[i].end(), f.px(i, 0));
  return f;
}

Img run(Mode mode, const std::vector<Img>& frames, const std::vector<std::vector<float>>& coverage = {},
        Settings settings = {}) {
  Merger m(mode, frames[0].width, frames[0].height, settings);
  for (std::size_t pass = 0; pass < m.passes(); ++pass) {
    if (pass > 0) m.next_pass();
    for (std::size_t k = 0; k < frames.size(); ++k) m.add(frames[k], coverage.empty() ? full(frames[k]) : coverage[k]);
  }
  return std::move(m).finish();
}

// The merge's decode looks up the samples a 16-bit file gives; every value,
// on a level or not, must come out as the curve's own bits.
TEST(Merger, DecodeGivesTheCurvesBitsOnAndOffTheSixteenBitLevels) {
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (std::uint32_t k = 0; k < 65536; ++k) {
    const float v = static_cast<float>(k) * (1.0f / 65535.0f);  // as the loader scales a sample
    ASSERT_EQ(bits(decode(v)), bits(lx_core::srgb::decode(v))) << k;
    const float next = std::nextafter(v, 2.0f);  // just off the level
    ASSERT_EQ(bits(decode(next)), bits(lx_core::srgb::decode(next))) << k;
  }
  for (float v : {-0.0f, -0.25f, 1.5f, 0.5f / 65535.0f, std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::infinity()})
    EXPECT_EQ(bits(decode(v)), bits(lx_core::srgb::decode(v))) << v;
  EXPECT_TRUE(std::isnan(decode(std::numeric_limits<float>::quiet_NaN())));
}

// The samples of a warped frame lie between the levels: their decode is
// interpolated between the levels' own, on a level and outside (0, 1) the
// curve's bits. Between levels it is as close to the exact curve as the
// powf of decode (whose own error, about 2.3e-7 near 1, the levels carry).
TEST(Merger, DecodeOfWarpedSamplesFollowsTheCurve) {
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const auto curve = [](float v) {
    const double d = v;
    return d <= 0.04045 ? d / 12.92 : std::pow((d + 0.055) / 1.055, 2.4);
  };
  double off_decode = 0, off_curve = 0;
  lx_core::random::SplitMix64 rng(11);
  for (std::uint32_t k = 0; k < 65536; ++k) {
    const float v = static_cast<float>(k) * (1.0f / 65535.0f);
    ASSERT_EQ(bits(decode_warped(v)), bits(lx_core::srgb::decode(v))) << k;
    if (k == 65535) break;
    const float next = static_cast<float>(k + 1) * (1.0f / 65535.0f);
    for (float t : {0.5f, 0.25f, static_cast<float>(rng.unit())}) {
      const float x = v + (next - v) * t;
      for (float y : {x, std::nextafter(v, 2.0f), std::nextafter(next, -1.0f)}) {
        off_decode = std::max(off_decode, std::fabs(double(decode_warped(y)) - double(lx_core::srgb::decode(y))));
        off_curve = std::max(off_curve, std::fabs(double(decode_warped(y)) - curve(y)));
      }
    }
  }
  EXPECT_LT(off_decode, 4e-7);
  EXPECT_LT(off_curve, 3.5e-7);
  for (float v : {-0.0f, 0.0f, -0.25f, 1.0f, 1.5f, std::numeric_limits<float>::infinity()})
    EXPECT_EQ(bits(decode_warped(v)), bits(lx_core::srgb::decode(v))) << v;
  for (float v : {std::numeric_limits<float>::denorm_min(), std::nextafter(1.0f, 0.0f)})
    EXPECT_LT(std::fabs(decode_warped(v) - lx_core::srgb::decode(v)), 4e-7f) << v;
  EXPECT_TRUE(std::isnan(decode_warped(std::numeric_limits<float>::quiet_NaN())));
}

// The pixel modes' rules on one- and two-pixel frames.
TEST(Merger, PixelModesFollowTheirRules) {
  const Img a = pixels({{0.2f, 0.4f, 0.6f}, {0.9f, 0.1f, 0.5f}});
  const Img b = pixels({{0.6f, 0.4f, 0.2f}, {0.3f, 0.3f, 0.3f}});
  const Img c = pixels({{0.4f, 0.9f, 0.0f}, {0.1f, 0.8f, 0.7f}});

  // Mean of a frame and its copy is the frame (decode and encode rounding only).
  const Img mean = run(Mode::Mean, {a, a});
  for (std::size_t i = 0; i < a.data.size(); ++i) EXPECT_NEAR(mean.data[i], a.data[i], 1e-5f);
  // Where the second frame is not covered the pixel is the reference's alone.
  const Img half = run(Mode::Mean, {a, b}, {{1, 1}, {1, 0}});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(half.data[3 + k], a.data[3 + k], 1e-5f);
  EXPECT_NEAR(half.data[0], encode((decode(0.2f) + decode(0.6f)) / 2), 1e-6f);

  // Median: the larger of two, the middle of three, per channel.
  const Img med2 = run(Mode::Median, {a, b});
  const Img med3 = run(Mode::Median, {a, b, c});
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    EXPECT_EQ(med2.data[i], to_u16(std::max(a.data[i], b.data[i])) / 65535.0f);
    std::array<float, 3> v{a.data[i], b.data[i], c.data[i]};
    std::sort(v.begin(), v.end());
    EXPECT_EQ(med3.data[i], to_u16(v[1]) / 65535.0f);
  }
  EXPECT_EQ(to_u16(0.5f), 32768);
  EXPECT_EQ(to_u16(1.2f), 65535);
  EXPECT_EQ(to_u16(-0.3f), 0);

  // Lighten and darken: the whole pixel of the brightest (darkest) luma.
  const Img light = run(Mode::Lighten, {a, b, c});
  const Img dark = run(Mode::Darken, {a, b, c});
  for (std::size_t p = 0; p < 2; ++p) {
    std::array<const Img*, 3> f{&a, &b, &c};
    auto by = [&](const Img* x, const Img* y) { return luma::rec709(x->px(p, 0)) < luma::rec709(y->px(p, 0)); };
    const Img* hi = *std::max_element(f.begin(), f.end(), by);
    const Img* lo = *std::min_element(f.begin(), f.end(), by);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(light.px(p, 0)[k], hi->px(p, 0)[k]);
      EXPECT_EQ(dark.px(p, 0)[k], lo->px(p, 0)[k]);
    }
  }
}

TEST(Merger, LightenAndDarkenKeepTheEarlierFrameOnEqualLumaAndDoNotClamp) {
  // Same luma, different colour: blue stepped ulp by ulp until the sums agree.
  const Img ref = pixels({{0.3f, 0.5f, 0.6f}});
  Img other = pixels({{0.4f, 0.5f, 0.6f - 0.1f * 0.2126f / 0.0722f}});
  for (int k = 0; k < 4000 && luma::rec709(other.data.data()) != luma::rec709(ref.data.data()); ++k)
    other.data[2] =
        std::nextafter(other.data[2], luma::rec709(other.data.data()) > luma::rec709(ref.data.data()) ? -1.0f : 2.0f);
  ASSERT_EQ(luma::rec709(ref.data.data()), luma::rec709(other.data.data()));
  for (Mode m : {Mode::Lighten, Mode::Darken}) EXPECT_EQ(run(m, {ref, other}).data, ref.data);
  const Img bright = pixels({{1.5f, 1.2f, 1.1f}});
  EXPECT_EQ(run(Mode::Lighten, {ref, bright}).data, bright.data);
  // A pixel no frame covers stays 0.
  EXPECT_EQ(run(Mode::Lighten, {ref, bright}, {{0}, {0}}).data, std::vector<float>(3, 0.0f));
}

TEST(Merger, NoiseWithoutTheHoldIsThePlainLinearMean) {
  const Img a = test::frame(40, 30, 1.0), b = test::noisy(a, 0.05f, 3);
  Settings loose;
  loose.hold_movement = false;
  EXPECT_EQ(run(Mode::Noise, {a, b}, {}, loose), run(Mode::Mean, {a, b}));
  // A second frame equal to the reference: every weight 1, again the mean.
  EXPECT_EQ(run(Mode::Noise, {a, a}), run(Mode::Mean, {a, a}));
}

TEST(Merger, NoiseMergeComesCloserToTheTruthAsFramesAreAdded) {
  const Img truth = test::frame(160, 120, 1.0);
  std::vector<Img> frames;
  for (std::uint32_t k = 0; k < 8; ++k) frames.push_back(test::noisy(truth, 0.04f, 11 + k));
  double last = test::rmse(frames[0], truth);
  for (std::size_t n : {2u, 4u, 8u}) {
    const double e = test::rmse(run(Mode::Noise, {frames.begin(), frames.begin() + n}), truth);
    EXPECT_LT(e, last * 0.85) << n << " frames";
    last = e;
  }
}

// Frames of a scene whose depth grows left to right, each sharp at its own
// depth and blurred by its distance from it.
Img focused_at(const Img& sharp, double depth) {
  Img out(sharp.width, sharp.height, 3);
  for (std::size_t y = 0; y < sharp.height; ++y)
    for (std::size_t x = 0; x < sharp.width; ++x) {
      const double sigma = 0.2 + 6.0 * std::fabs(static_cast<double>(x) / sharp.width - depth);
      const int r = static_cast<int>(std::ceil(3 * sigma));
      double acc[3] = {0, 0, 0}, wsum = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          const auto xx = static_cast<std::size_t>(std::clamp<long>(static_cast<long>(x) + dx, 0, sharp.width - 1));
          const auto yy = static_cast<std::size_t>(std::clamp<long>(static_cast<long>(y) + dy, 0, sharp.height - 1));
          const double w = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
          for (int c = 0; c < 3; ++c) acc[c] += w * sharp.px(xx, yy)[c];
          wsum += w;
        }
      for (int c = 0; c < 3; ++c) out.px(x, y)[c] = static_cast<float>(acc[c] / wsum);
    }
  return out;
}

TEST(Merger, FocusStackComesCloserToTheSharpTruthThanAnyFrame) {
  const Img sharp = test::frame(192, 128, 1.0);
  std::vector<Img> frames;
  double best_input = 1e9;
  for (double d : {0.5, 0.1, 0.9, 0.3, 0.7}) {
    frames.push_back(focused_at(sharp, d));
    best_input = std::min(best_input, test::rmse(frames.back(), sharp));
  }
  const double stacked = test::rmse(run(Mode::Focus, frames), sharp);
  EXPECT_LT(stacked, best_input * 0.8);
}

TEST(Merger, FocusKeepsTheReferenceOnEqualEnergyAndHdrOfTwinFramesIsTheFrame) {
  const Img f = test::frame(96, 70, 1.0);
  const Img twice = run(Mode::Focus, {f, f});
  for (std::size_t i = 0; i < f.data.size(); ++i) ASSERT_NEAR(twice.data[i], f.data[i], 2e-5f);
  const Img hdr = run(Mode::Hdr, {f, f});
  for (std::size_t i = 0; i < f.data.size(); ++i) ASSERT_NEAR(hdr.data[i], f.data[i], 2e-5f);
}

// The focus measure straight from its definition: |luma| averaged along the
// row over the clipped window, then down the column, each sum from zero in
// ascending order.
std::vector<float> plain_energy(const Img& level, std::size_t r) {
  const std::size_t w = level.width, h = level.height;
  std::vector<float> e0(w * h), e1(w * h), e(w * h);
  for (std::size_t p = 0; p < w * h; ++p) e0[p] = std::fabs(luma::rec709(level.data.data() + p * 3));
  // Sample i of line j of `in` is in[j * across + i * along]; n samples a line.
  auto means = [&](const std::vector<float>& in, std::vector<float>& out, std::size_t n, std::size_t lines,
                   std::size_t along, std::size_t across) {
    for (std::size_t j = 0; j < lines; ++j)
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lo = i > r ? i - r : 0, hi = std::min(n - 1, i + r);
        float s = 0.0f;
        for (std::size_t k = lo; k <= hi; ++k) s += in[j * across + k * along];
        out[j * across + i * along] = s / static_cast<float>(hi - lo + 1);
      }
  };
  means(e0, e1, w, h, 1, w);
  means(e1, e, h, w, w, 1);
  return e;
}

TEST(Merger, LocalEnergyGivesTheWindowMeansBitsForEverySizeAndRadius) {
  struct Case { std::size_t w, h, r; };
  // Windows wider than the row and taller than the column, exactly as wide,
  // one sample more, and rows long enough to have an inside.
  const Case cases[] = {{1, 1, 1}, {3, 5, 2}, {4, 4, 2}, {5, 9, 2}, {6, 2, 3}, {17, 40, 3}, {40, 17, 8}, {100, 3, 1}};
  lx_core::random::SplitMix64 rng(7);
  for (const Case& c : cases) {
    Img level(c.w, c.h, 3);
    for (float& v : level.data) v = static_cast<float>(rng.next() >> 40) * 0x1p-23f - 1.0f;  // detail is signed
    const auto got = local_energy(level, c.r);
    const std::vector<float> want = plain_energy(level, c.r);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << c.w << "x" << c.h << " r" << c.r;
  }
}

// The median of every frame count, on rows that every frame covers and on
// rows where some frames leave pixels out: the covered samples' element
// floor(m / 2) in ascending order, black where no frame covers the pixel.
TEST(Merger, MedianIsTheMiddleCoveredSampleForEveryFrameCount) {
  constexpr std::size_t w = 9, h = 4;
  lx_core::random::SplitMix64 rng(3);
  auto next = [&] { return rng.next() >> 40; };
  for (std::size_t m = 2; m <= 13; ++m) {
    std::vector<Img> frames;
    std::vector<std::vector<float>> coverage;
    for (std::size_t k = 0; k < m; ++k) {
      Img f(w, h, 3);
      for (float& v : f.data) v = static_cast<float>(next() % 70) / 64.0f - 0.05f;  // ties, and values past both ends
      frames.push_back(f);
      std::vector<float> cover(w * h, 1.0f);
      for (std::size_t p = 2 * w; p < w * h; ++p)  // rows 2 and 3: some pixels left out
        if (next() % 3 == 0) cover[p] = 0.0f;
      coverage.push_back(cover);
    }
    const Img got = run(Mode::Median, frames, coverage);
    for (std::size_t p = 0; p < w * h; ++p)
      for (std::size_t c = 0; c < 3; ++c) {
        std::vector<std::uint16_t> covered;
        for (std::size_t k = 0; k < m; ++k)
          if (coverage[k][p] > 0.0f) covered.push_back(to_u16(frames[k].data[p * 3 + c]));
        std::sort(covered.begin(), covered.end());
        const float want = covered.empty() ? 0.0f : static_cast<float>(covered[covered.size() / 2]) / 65535.0f;
        ASSERT_EQ(got.data[p * 3 + c], want) << m << " frames, pixel " << p << " channel " << c;
      }
  }
}

TEST(Merger, LevelCountHalvesTheShorterSideWhileItIsAtLeast33) {
  struct Case { std::size_t w, h, levels; };
  for (const Case c : {Case{6000, 4000, 8}, {32, 4000, 1}, {33, 33, 2}, {65, 100, 3}, {1, 1, 1}, {1 << 20, 1 << 20, 12}})
    EXPECT_EQ(level_count(c.w, c.h), c.levels) << c.w << "x" << c.h;
}

TEST(Merger, SaturationIsHslButForAClippedPixel) {
  struct Case { std::array<float, 3> rgb; float saturation; };
  const Case cases[] = {
      {{0.5f, 0.5f, 0.5f}, 0.0f},     // grey
      {{0.0f, 0.0f, 0.0f}, 0.0f},     // black
      {{0.2f, 0.1f, 0.0f}, 1.0f},     // a dark colour with one channel empty
      {{0.4f, 0.2f, 0.0f}, 1.0f},     // the same colour twice as bright
      {{0.3f, 0.2f, 0.1f}, 0.5f},     // lightness 0.2: 0.2 / 0.4
      {{0.75f, 0.5f, 0.25f}, 0.5f},   // lightness one half
      {{0.9f, 0.8f, 0.7f}, 0.5f},     // lightness 0.8: 0.2 / (2 - 1.6)
      {{0.55f, 0.75f, 1.0f}, 0.45f},  // blue clipped: the spread over it, not 1
      {{1.5f, 1.2f, 1.1f}, 0.4f / 1.5f},  // past the unit cube
  };
  for (const Case& c : cases)
    EXPECT_NEAR(fusion_saturation(c.rgb.data()), c.saturation, 1e-6f) << c.rgb[0] << " " << c.rgb[1] << " " << c.rgb[2];
}

TEST(Merger, AgreementLeavesAFrameAloneThatIsTheReferenceAtAnotherExposure) {
  const Img ref = test::frame(120, 90, 0.8), brighter = test::frame(120, 90, 1.1);
  const Anchor anchor(ref);
  const auto corrected = agreement(anchor, brighter, full(ref));
  ASSERT_TRUE(corrected.has_value());
  double worst = 0;
  for (std::size_t i = 0; i < ref.data.size(); ++i) worst = std::max(worst, double(std::fabs(corrected->data[i] - brighter.data[i])));
  EXPECT_LT(worst, 0.02);
  // Too few well-exposed pixels in common: no agreement at all.
  const Img tiny = test::frame(20, 20, 1.0);
  EXPECT_FALSE(agreement(Anchor(tiny), tiny, full(tiny)).has_value());
}

// A dark square that only the second frame shows.
Img with_square(Img f, double gain) {
  for (std::size_t y = 40; y < 80; ++y)
    for (std::size_t x = 60; x < 100; ++x)
      for (int c = 0; c < 3; ++c) f.px(x, y)[c] = encode(static_cast<float>(0.03 * gain));
  return f;
}

double square_gap(const Img& a, const Img& b) {
  double s = 0;
  for (std::size_t y = 40; y < 80; ++y)
    for (std::size_t x = 60; x < 100; ++x)
      for (int c = 0; c < 3; ++c) s += std::fabs(a.px(x, y)[c] - b.px(x, y)[c]);
  return s / (40 * 40 * 3);
}

TEST(Merger, TheHoldOnMovementKeepsAMovingSubjectFromGhosting) {
  Settings hold, loose;
  loose.hold_movement = false;
  struct Case { Mode mode; double gain; };
  for (const Case c : {Case{Mode::Hdr, 1.25}, Case{Mode::Noise, 1.0}}) {
    const Img ref = test::noisy(test::frame(192, 144, 1.0), 0.01f, 1);
    const Img other = test::noisy(test::frame(192, 144, c.gain), 0.01f, 2);
    const Img moved = with_square(other, c.gain);
    const Img clean_hold = run(c.mode, {ref, other}, {}, hold);
    const Img clean_loose = run(c.mode, {ref, other}, {}, loose);
    const double ghost_loose = square_gap(run(c.mode, {ref, moved}, {}, loose), clean_loose);
    const double ghost_hold = square_gap(run(c.mode, {ref, moved}, {}, hold), clean_hold);
    // (The fusion gives the dark square, poorly exposed, a small share of
    // its pixels' weight: its ghost is fainter than the mean's.)
    EXPECT_GT(ghost_loose, c.mode == Mode::Hdr ? 0.04 : 0.05) << static_cast<int>(c.mode);
    EXPECT_LT(ghost_hold, ghost_loose * 0.25) << static_cast<int>(c.mode);
  }
}

// A bracket of a scene given in linear light: one display-encoded frame per
// gain, each clipped at 1.
Img exposed_frame(std::size_t w, std::size_t h, double gain, const std::function<std::array<double, 3>(double, double)>& radiance) {
  Img f(w, h, 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const auto r = radiance(static_cast<double>(x), static_cast<double>(y));
      for (int c = 0; c < 3; ++c) f.px(x, y)[c] = encode(static_cast<float>(std::min(1.0, r[c] * gain)));
    }
  return f;
}
std::vector<Img> bracket(std::size_t w, std::size_t h, std::initializer_list<double> gains,
                         const std::function<std::array<double, 3>(double, double)>& radiance) {
  std::vector<Img> out;
  for (double g : gains) out.push_back(exposed_frame(w, h, g, radiance));
  return out;
}
float luma_at(const Img& f, std::size_t x, std::size_t y) { return luma::rec709(f.px(x, y)); }

// A sun far brighter than any frame can hold, in a sky that the middle
// frames expose well, above dark textured ground: clipped white in all five
// frames, it must come out brighter than the sky around it, not as the
// grey disc that weights normalised only after blurring made of it (their
// coarse levels took the darkest frame's low-pass from the sky around it,
// their fine levels an average of all the frames' detail).
TEST(Merger, ExposureFusionKeepsAClippedSunBrighterThanTheSkyAroundIt) {
  constexpr std::size_t w = 256, h = 192;
  constexpr double cx = 128, cy = 70, radius = 12;
  const auto scene = [&](double x, double y) -> std::array<double, 3> {
    if (std::hypot(x - cx, y - cy) <= radius) return {40.0, 40.0, 38.0};
    if (y > 130) {  // ground
      const double t = 0.02 + 0.015 * std::sin(x / 2.3) * std::cos(y / 1.7);
      return {t * 1.1, t, t * 0.8};
    }
    const double sky = 0.22 + 0.12 * (y / 130.0);
    return {sky * 0.7, sky * 0.85, sky};
  };
  const Img fused = run(Mode::Hdr, bracket(w, h, {1.0 / 16, 0.25, 1.0, 4.0, 16.0}, scene));
  double disc = 0, ring = 0;
  std::size_t nd = 0, nr = 0;
  for (std::size_t y = 0; y < 130; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const double r = std::hypot(x - cx, y - cy);
      if (r < radius - 4) disc += luma_at(fused, x, y), ++nd;
      else if (r > radius + 4 && r < radius + 16) ring += luma_at(fused, x, y), ++nr;
    }
  disc /= static_cast<double>(nd);
  ring /= static_cast<double>(nr);
  EXPECT_GT(disc, 0.9);
  EXPECT_GT(disc, ring + 0.15);
}

// A dark subject against a bright, smooth (out-of-focus) background: the
// background is the same along every row, so the fused row must stay level
// past the few pixels of the edge itself. Weights normalised only after
// blurring let the bright frame's overexposed low-pass spread from the
// edge, where its contrast weights dwarf the smooth background's, into a
// bright band along it (0.027 above the background here, enfuse's 0.063).
TEST(Merger, ExposureFusionLeavesNoHaloAlongAStrongEdge) {
  constexpr std::size_t w = 320, h = 192, edge = 120;
  const auto scene = [&](double x, double y) -> std::array<double, 3> {
    if (x < edge) {  // the subject: dark, finely textured
      const double t = 0.015 + 0.012 * std::sin(x / 1.9) * std::sin(y / 2.1);
      return {t, t * 0.9, t * 0.8};
    }
    const double b = 0.45 + 0.15 * (y / h);  // smooth along the rows
    return {b * 0.8, b * 0.9, b};
  };
  const Img fused = run(Mode::Hdr, bracket(w, h, {0.25, 1.0, 4.0}, scene));
  double halo = 0;
  for (std::size_t y = 8; y + 8 < h; ++y) {
    const float far = luma_at(fused, w - 20, y);
    for (std::size_t x = edge + 12; x < edge + 100; ++x) halo = std::max(halo, double(luma_at(fused, x, y) - far));
  }
  EXPECT_LT(halo, 0.015);
}

// A smooth mid-tone beside fine texture: away from the edge between them,
// a mid-tone pixel is the mean of its frames by their weights there, also
// within reach of the texture's far larger contrast weights (which, shared
// out only after blurring, pulled it 0.011 towards the texture's frame).
TEST(Merger, ExposureFusionGivesMidTonesAsTheirWeightsGive) {
  constexpr std::size_t w = 384, h = 96, edge = 128;
  const auto scene = [&](double x, double y) -> std::array<double, 3> {
    if (x < edge) {
      const double t = 0.03 + 0.025 * std::sin(x / 1.3) * std::sin(y / 1.6);
      return {t, t, t};
    }
    return {0.16, 0.18, 0.2};
  };
  const std::vector<Img> frames = bracket(w, h, {0.5, 2.0, 8.0}, scene);
  const Img fused = run(Mode::Hdr, frames);
  std::vector<Img> weights;
  for (const Img& f : frames) weights.push_back(fusion_weight(f, full(f)));
  double worst = 0;
  for (std::size_t y = 8; y + 8 < h; ++y)
    for (std::size_t x = edge + 8; x < w - 8; ++x) {
      double sum = 0, total = 0;
      for (std::size_t k = 0; k < frames.size(); ++k) {
        const double wk = weights[k].data[y * w + x];
        sum += wk * luma_at(frames[k], x, y);
        total += wk;
      }
      worst = std::max(worst, std::fabs(luma_at(fused, x, y) - sum / total));
    }
  EXPECT_LT(worst, 0.005);
}

// A deep blue sky exposed well (its channels' mean at 0.5) beside the same
// sky washed out: the fusion keeps the deep one. Exposedness taken channel
// by channel scores the deep sky's red and blue as far from 0.5 as the
// washed-out sky's white, and gave the two an even share (red 0.32).
TEST(Merger, ExposureFusionKeepsASaturatedColourThatIsWellExposed) {
  const Img deep(48, 48, 3, [] {
    std::vector<float> v;
    for (int i = 0; i < 48 * 48; ++i) v.insert(v.end(), {0.1f, 0.45f, 0.95f});
    return v;
  }());
  const Img pale(48, 48, 3, [] {
    std::vector<float> v;
    for (int i = 0; i < 48 * 48; ++i) v.insert(v.end(), {0.55f, 0.75f, 1.0f});
    return v;
  }());
  const Img fused = run(Mode::Hdr, {pale, deep});
  EXPECT_LT(fused.px(24, 24)[0], 0.2f);
  EXPECT_LT(fused.px(24, 24)[1], 0.55f);
}

// Exposure fusion lets a coverage it was handed go once the frame is
// weighed: the picture is the one a borrowed coverage gives, for warped
// frames (part of the frame uncovered) too.
TEST(Merger, AHandedOverCoverageGivesTheSameBitsAsALentOne) {
  const std::vector<Img> frames = {test::frame(90, 60, 1.0), test::frame(90, 60, 0.4), test::frame(90, 60, 2.5)};
  std::vector<std::vector<float>> coverage;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    std::vector<float> c(90 * 60, 1.0f);
    for (std::size_t p = 0; p < c.size(); ++p)
      if (p % 90 < 7 * k || p / 90 >= 60 - 5 * k) c[p] = 0.0f;
    coverage.push_back(std::move(c));
  }
  for (Mode mode : {Mode::Hdr, Mode::Focus, Mode::Noise}) {
    Merger m(mode, 90, 60, {});
    for (std::size_t pass = 0; pass < m.passes(); ++pass) {
      if (pass > 0) m.next_pass();
      for (std::size_t k = 0; k < frames.size(); ++k) m.add(frames[k], pyramid::Samples(coverage[k].begin(), coverage[k].end()));
    }
    EXPECT_EQ(std::move(m).finish(), run(mode, frames, coverage)) << static_cast<int>(mode);
  }
}

TEST(Merger, SameBitsOnOneThreadAndMany) {
  const Img a = test::frame(150, 100, 0.7), b = test::noisy(test::frame(150, 100, 1.2), 0.02f, 5);
  for (Mode m : {Mode::Hdr, Mode::Focus, Mode::Noise, Mode::Median}) {
    Img one, many;
    parallel::with_threads(1, [&] { one = run(m, {a, b}); });
    parallel::with_threads(8, [&] { many = run(m, {a, b}); });
    EXPECT_EQ(one, many) << static_cast<int>(m);
  }
}

}  // namespace
}  // namespace lx_image::stack::merge

