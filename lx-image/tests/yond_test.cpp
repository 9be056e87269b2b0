#include "lx_image/yond.hpp"

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "lx_image/parallel.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image::yond {
namespace {

using lx_core::log::Level;
using noise::Nlf;
using noise::Plane;

// The true noise parameters: the synthetic frames are made with them, and fitted or corrected
// models are compared with them.
constexpr float kAlpha = 0.004f, kSigmaSq = 0.0001f;

Plane plane_of(std::vector<float> v, std::size_t w, std::size_t h) { return Plane{std::move(v), w, h}; }

// The last argument falls by 0.1 per plane, giving 1.0, 0.9 and 0.8 for three, so the planes are
// not copies of each other and a swapped plane would show.
std::vector<Plane> clean_planes(std::size_t w, std::size_t h, std::size_t count = 3) {
  std::vector<Plane> p;
  for (std::size_t c = 0; c < count; ++c)
    p.push_back(plane_of(test::linear_plane(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                            1.0f - 0.1f * static_cast<float>(c)),
                         w, h));
  return p;
}

std::vector<Plane> noisy(const std::vector<Plane>& clean, std::uint32_t seed = 11) {
  std::vector<Plane> p = clean;
  // The seed moves on with the plane (11, 12, 13), so the noise differs between planes. Identical
  // noise would be correlated across them and would distort what the coupling does. Sizes come
  // from the copied clean planes.
  for (std::size_t c = 0; c < p.size(); ++c)
    p[c].data = test::poisson_gaussian(clean[c].data, kAlpha, kSigmaSq, seed + static_cast<std::uint32_t>(c));
  return p;
}

// Averages the squared errors before taking the root, so planes of equal size count as one pooled
// set: errors of 3 and 4 give the root of 12.5, not 3.5. Needs at least one plane, and as many in
// b as in a.
double rmse(const std::vector<Plane>& a, const std::vector<Plane>& b) {
  double s = 0;
  for (std::size_t c = 0; c < a.size(); ++c) s += std::pow(test::rmse(a[c].data, b[c].data), 2);
  return std::sqrt(s / static_cast<double>(a.size()));
}

// A stage that records the strengths it was asked for and changes nothing.
struct Recorder final : Stage {
  // Mutable because the stage interface makes denoise const. Entries stand in call order and are
  // added without a lock, so components must reach this stage one after another.
  mutable std::vector<float> strengths;
  Plane denoise(const Plane& p, float strength) const override {
    strengths.push_back(strength);
    return p;
  }
};

// ---------------------------------------------------------------- the stage

TEST(Starlet, UsesAtMostSixScalesAndNothingWithoutGainOrStrength) {
  const auto p = noisy(clean_planes(64, 48, 1))[0];
  // Nine scales match six exactly while five differ from six, which pins the cap at six rather
  // than lower.
  EXPECT_EQ(Starlet(9, 2.0f).denoise(p, 1.0f), Starlet(6, 2.0f).denoise(p, 1.0f));
  EXPECT_NE(Starlet(5, 2.0f).denoise(p, 1.0f), Starlet(6, 2.0f).denoise(p, 1.0f));
  // A zero gain or strength must return the input bit for bit. The tiny values further down do
  // pass through the transform, so there a rounding tolerance is needed.
  EXPECT_EQ(Starlet(5, 0.0f).denoise(p, 1.0f), p);
  EXPECT_EQ(Starlet(5, 2.0f).denoise(p, 0.0f), p);
  // Without shrinkage the scales add back up to the plane.
  const Plane same = Starlet(5, 1e-30f).denoise(p, 1e-30f);
  for (std::size_t i = 0; i < p.data.size(); ++i) ASSERT_NEAR(same.data[i], p.data[i], 1e-5f);
}

TEST(Starlet, GarroteOnLocalEnergy) {
  // A threshold far above the detail's energy zeroes it; far below keeps it.
  std::vector<float> d = {0.1f, -0.2f, 0.3f, 0.0f, 0.1f, -0.1f};
  // The arguments after the data are width, height and threshold, and the values are shrunk in
  // place, hence the separate copies.
  auto zero = d, keep = d;
  garrote(zero, 3, 2, 10.0f);
  for (float v : zero) EXPECT_EQ(v, 0.0f);
  garrote(keep, 3, 2, 1e-6f);
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(keep[i], d[i], 1e-6f);
  // One value among zeros: E = d^2 / 25 everywhere in reach, so the factor is 1 - 25 T^2 / d^2.
  std::vector<float> one(7 * 7, 0.0f);
  // With d = 1 and T = 0.1, E is 1 / 25 = 0.04 and the factor 1 - 0.01 / 0.04 = 0.75. The value
  // sits in the middle of the grid, so a 5 x 5 neighbourhood fits without touching an edge.
  one[3 * 7 + 3] = 1.0f;
  garrote(one, 7, 7, 0.1f);
  EXPECT_NEAR(one[3 * 7 + 3], 1.0f - 25 * 0.01f, 1e-6f);
}

// ---------------------------------------------------------------- coupling

TEST(Coupling, BayerFormNeedsTwoGreensFourPlanesAndUsableMeans) {
  const auto four = clean_planes(16, 16, 4);
  const std::array<bool, 4> rggb = {false, true, true, false};
  const Coupling c = Coupling::for_bayer(rggb, four);
  ASSERT_EQ(c.form, Coupling::Form::Bayer);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // The rows must be orthonormal. Then the transpose undoes the transform, and independent
      // noise of equal variance keeps that variance in each component, so one strength scale suits
      // them all.
      float dot = 0;
      for (int k = 0; k < 4; ++k) dot += c.basis[i][k] * c.basis[j][k];
      EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-5f) << i << "," << j;
    }
  // Each unusable input falls back to treating planes separately instead of failing: three greens,
  // one green, three planes, and a plane without values.
  EXPECT_EQ(Coupling::for_bayer({true, true, true, false}, four).form, Coupling::Form::Independent);
  EXPECT_EQ(Coupling::for_bayer({false, false, true, false}, four).form, Coupling::Form::Independent);
  EXPECT_EQ(Coupling::for_bayer(rggb, std::span(four).first(3)).form, Coupling::Form::Independent);
  auto empty = four;
  empty[2].data.clear();
  EXPECT_EQ(Coupling::for_bayer(rggb, empty).form, Coupling::Form::Independent);
  // A plane of mean 0: the mean colour is taken as grey.
  auto dark = four;
  std::fill(dark[0].data.begin(), dark[0].data.end(), 0.0f);
  const Coupling g = Coupling::for_bayer(rggb, dark);
  ASSERT_EQ(g.form, Coupling::Form::Bayer);
  // Grey weighs four planes equally, and a row of unit length then needs 0.5 each, since 4 x 0.25
  // = 1.
  for (float u : g.basis[0]) EXPECT_FLOAT_EQ(u, 0.5f);
}

// Coupled components after the first get 2.6 times the base strength: 1.03 x 2.6 = 2.678.
// Independent planes have no shared first component, so all three stay at 1.03.
TEST(Coupling, FirstComponentAtBaseStrengthTheOthersHarder) {
  struct Case {
    Coupling coupling;
    std::size_t planes;
    std::vector<float> want;
  } cases[] = {
      {Coupling::independent(), 3, {1.03f, 1.03f, 1.03f}},
      {Coupling::rgb(), 3, {1.03f, 2.678f, 2.678f}},
      {Coupling::for_bayer({false, true, true, false}, clean_planes(16, 16, 4)), 4,
       {1.03f, 2.678f, 2.678f, 2.678f}},
  };
  for (const Case& c : cases) {
    Recorder r;
    shrink_coupled(clean_planes(16, 16, c.planes), c.coupling, r);
    ASSERT_EQ(r.strengths.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(r.strengths[i], c.want[i]);
  }
}

// A stage that changes nothing leaves just the forward and inverse transforms, so any difference
// beyond float rounding comes from them. The greens sit at positions 0 and 3 here, the other
// diagonal from the tests above.
TEST(Coupling, TransformsAndTheirInversesReturnThePlanes) {
  Recorder identity;
  for (const auto& [coupling, count] :
       {std::pair{Coupling::rgb(), std::size_t{3}},
        std::pair{Coupling::for_bayer({true, false, false, true}, clean_planes(40, 30, 4)), std::size_t{4}}}) {
    const auto p = noisy(clean_planes(40, 30, count));
    const auto back = shrink_coupled(p, coupling, identity);
    ASSERT_EQ(back.size(), count);
    for (std::size_t c = 0; c < count; ++c)
      for (std::size_t i = 0; i < p[c].data.size(); ++i) ASSERT_NEAR(back[c].data[i], p[c].data[i], 2e-6f);
  }
}

// ---------------------------------------------------------------- the run

TEST(Yond, LowersTheErrorOfAPoissonGaussianFrameAndReportsTheFit) {
  const auto clean = clean_planes(256, 192);
  auto p = noisy(clean);
  // The run overwrites p, so the noisy input is kept to measure the gain against.
  const auto before = p;
  const Starlet stage(5, 2.4f);
  const auto report = denoise_planes(p, Coupling::rgb(), Denoiser::classical(stage), 0.0f);
  ASSERT_TRUE(report);
  // The refit from what the pilot pass removed lands near the truth (the
  // first fit reads low on purpose, see the noise model's tests).
  ASSERT_TRUE(report->refined);
  EXPECT_NEAR(report->refined->alpha, kAlpha, 0.2f * kAlpha);
  EXPECT_NEAR(report->refined->sigma_sq, kSigmaSq, 0.3f * kSigmaSq);
  // The error has to fall by more than 40 %, not merely fall.
  EXPECT_LT(rmse(p, clean), 0.6 * rmse(before, clean));
}

TEST(Yond, CleanFramesComeBackUnchangedWithoutAReport) {
  auto p = clean_planes(128, 96);
  // The top 24 bits of the hash scaled by 2^-24 lie in [0, 1); less 0.5 and over 255 that is a
  // uniform spread one step wide, whose deviation is 1 / sqrt(12), about 0.29 step. It depends on
  // the index alone, so the planes share the same pattern.
  for (auto& q : p)  // noise of a third of a step of 255: below the 1.2-step floor
    for (std::size_t i = 0; i < q.data.size(); ++i)
      q.data[i] +=
          (static_cast<float>(lx_core::random::mix32(static_cast<std::uint32_t>(i)) >> 8) * 0x1p-24f - 0.5f) / 255.0f;
  const auto before = p;
  const Starlet stage(5, 2.4f);
  EXPECT_FALSE(denoise_planes(p, Coupling::rgb(), Denoiser::classical(stage), 50.0f));
  // Exact equality: the run must leave before it writes anything back, as a transform and its
  // inverse would already alter the last bits.
  EXPECT_EQ(p, before);
}

TEST(Yond, ModelCorrectionAndRefitAcceptance) {
  struct Case {
    float level;
    std::optional<float> factor;
  } cases[] = {{1.30f, std::nullopt}, {0.75f, std::nullopt}, {1.40f, 1.96f}, {3.0f, 4.0f}, {0.05f, 0.01f}};
  for (const Case& c : cases) {
    const auto got = corrected(Nlf{0.01f, 0.001f}, c.level);
    ASSERT_EQ(got.has_value(), c.factor.has_value()) << c.level;
    if (got) {
      EXPECT_FLOAT_EQ(got->alpha, 0.01f * *c.factor) << c.level;
      EXPECT_FLOAT_EQ(got->sigma_sq, 0.001f * *c.factor) << c.level;
    }
  }
  // The ratio of the second value to the first decides: 0.45 and 2.19 pass, 0.44 and 2.2 do not. A
  // first value of 0 offers no ratio and is refused.
  EXPECT_TRUE(refit_accepted(1.0f, 0.45f));
  EXPECT_TRUE(refit_accepted(1.0f, 2.19f));
  EXPECT_FALSE(refit_accepted(1.0f, 2.2f));
  EXPECT_FALSE(refit_accepted(1.0f, 0.44f));
  EXPECT_FALSE(refit_accepted(0.0f, 0.0f));
  // The gain is not one straight line: a negative setting gives 0 while 0 itself gives 0.5, and
  // large settings stop at 1.5.
  EXPECT_EQ(detail_gain(-5.0f), 0.0f);
  EXPECT_EQ(detail_gain(0.0f), 0.5f);
  EXPECT_EQ(detail_gain(250.0f), 1.5f);
}

TEST(Yond, ACheckedModelIsRescaledWithADebugLine) {
  const auto p = noisy(clean_planes(256, 192));
  // The capture has to exist before the call whose debug line it is meant to hold.
  lx_core::log::ScopedCapture cap;
  // A quarter of the variance is half the deviation, so the noise looks twice too strong and the
  // factor is about 2 x 2 = 4, which leads back to the true model.
  const Nlf fixed = checked_against_the_frame(p, Nlf{kAlpha / 4, kSigmaSq / 4});  // level about 2
  EXPECT_NEAR(fixed.alpha, kAlpha, 0.3f * kAlpha);
  EXPECT_TRUE(cap->contains(Level::Debug, "lx_image::yond", "rather than unit variance, so the fit was wrong by"));
  // With the true model the level is close to 1, so the model must come back untouched, not just
  // nearly equal.
  EXPECT_EQ(checked_against_the_frame(p, Nlf{kAlpha, kSigmaSq}), (Nlf{kAlpha, kSigmaSq}));
}

// A network double: fails, answers the wrong shape, or returns what it got
// (recording the order, sigma, black and white it saw).
struct FakeNetwork final : Network {
  // The mode picks the answer. The call is recorded first, so even a failing mode leaves its input
  // in the fields.
  enum { Fails, WrongCount, WrongSize, Echo } mode = Echo;
  std::vector<Plane> seen;
  float sigma = 0, black = 0, white = 0;
  std::expected<std::vector<Plane>, std::string> denoise(std::span<const Plane> planes, float s, float b,
                                                         float w) override {
    // Copies the planes, since the span is only a view and the test reads them after the run has
    // returned.
    seen.assign(planes.begin(), planes.end());
    sigma = s, black = b, white = w;
    switch (mode) {
      case Fails: return std::unexpected(std::string("no session"));
      case WrongCount: return std::vector<Plane>(planes.begin(), planes.end() - 1);
      case WrongSize: {
        std::vector<Plane> v(planes.begin(), planes.end());
        // Drops one value but leaves width and height as they were, so the mismatch shows only
        // when the data's length is compared with them.
        v[0].data.pop_back();
        return v;
      }
      case Echo: return std::vector<Plane>(planes.begin(), planes.end());
    }
    return {};
  }
};

std::vector<float> noisy_mosaic(std::size_t w, std::size_t h) {
  // RGGB: red and blue darker than green.
  std::vector<float> m(w * h);
  const auto base = test::linear_plane(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  // An odd x + y is a green site and keeps the full value; red and blue sites get 0.6 of it. The
  // fixed seed makes repeated calls return the same mosaic, which the exact comparisons need.
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) m[y * w + x] = base[y * w + x] * (((x + y) % 2) ? 1.0f : 0.6f);
  return test::poisson_gaussian(m, kAlpha, kSigmaSq, 5);
}

TEST(Yond, AFailingOrMisshapenNetworkGivesWayToTheClassicalStage) {
  const std::array<bool, 4> rggb = {false, true, true, false};
  const Starlet stage(5, 2.4f);
  auto classical = noisy_mosaic(128, 96);
  const auto original = classical;
  // The classical result is the reference: after a network failure the mosaic must equal it bit
  // for bit, so nothing of the failed attempt may leak into the fallback.
  ASSERT_TRUE(denoise_bayer(classical, 128, 96, 0, 30.0f, 0, rggb, Denoiser::classical(stage)));
  struct Case {
    decltype(FakeNetwork::mode) mode;
    std::string warning;
  } cases[] = {
      {FakeNetwork::Fails, "YOND network could not run (no session); using the classical stage"},
      {FakeNetwork::WrongCount, "YOND network returned 3 planes of the wrong shape; using the classical stage"},
      {FakeNetwork::WrongSize, "YOND network returned 4 planes of the wrong shape; using the classical stage"},
  };
  for (const Case& c : cases) {
    lx_core::log::ScopedCapture cap;
    FakeNetwork net;
    net.mode = c.mode;
    auto m = original;
    // The run still reports success, because the fallback did the work; the warning is the one
    // sign of the network's failure.
    ASSERT_TRUE(denoise_bayer(m, 128, 96, 0, 30.0f, 0, rggb, Denoiser::with_network(50.0f, net, stage)));
    EXPECT_TRUE(cap->contains(Level::Warn, "lx_image::yond", c.warning)) << c.warning;
    EXPECT_EQ(m, classical) << c.warning;
  }
}

TEST(Yond, TheNetworkSeesTheCellInRowMajorOrderWithItsScale) {
  const std::array<bool, 4> rggb = {false, true, true, false};
  const Starlet stage(5, 2.4f);
  auto m = noisy_mosaic(128, 96);
  // Mark the planes by their first value: plane i of the split starts with i.
  for (std::size_t i = 0; i < 4; ++i) m[(i & 1) * 128 + (i >> 1)] = 0.1f * static_cast<float>(i + 1);
  FakeNetwork net;
  ASSERT_TRUE(denoise_bayer(m, 128, 96, 0, 30.0f, 0, rggb, Denoiser::with_network(75.0f, net, stage)));
  ASSERT_EQ(net.seen.size(), 4u);
  // Sent order: cell positions (0,0), (0,1), (1,0), (1,1) in row-major order:
  // planes 0, 2, 1, 3 of the split; stabilised values keep their order.
  EXPECT_LT(net.seen[0].data[0], net.seen[2].data[0]);
  EXPECT_LT(net.seen[2].data[0], net.seen[1].data[0]);
  EXPECT_LT(net.seen[1].data[0], net.seen[3].data[0]);
  // The 75 passed above enters as 0.75, and the product comes to 2.575. The 1.03 equals the base
  // strength in the coupling test.
  EXPECT_FLOAT_EQ(net.sigma, 0.75f / 0.6f * 2.0f * 1.03f);
  EXPECT_LT(net.black, net.white);
}

// One case is a single pixel too narrow, the other a single value short of 40 x 40 x 3 = 4800.
// Both must be refused with false.
TEST(Yond, RgbFramesNeedThirtyTwoPixelsAWayAndAllTheirValues) {
  const Starlet stage(5, 2.4f);
  std::vector<float> small(31 * 40 * 3, 0.5f), wrong(40 * 40 * 3 - 1, 0.5f);
  EXPECT_FALSE(denoise_rgb(small, 31, 40, stage, 0.0f));
  EXPECT_FALSE(denoise_rgb(wrong, 40, 40, stage, 0.0f));
}

// ---------------------------------------------------------------- the mosaic

TEST(BayerSplit, PlanesFollowSensorParityColumnFirst) {
  std::vector<float> m(33 * 33);
  // Each value is its own index, y * 33 + x, so a plane's first value tells which pixel it came
  // from.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(i);
  const auto p = split_bayer(m, 33, 33, 0, 0);
  ASSERT_EQ(p.size(), 4u);
  // 33 / 2 rounds down to 16: only whole 2 x 2 cells are split. The plane number is twice the
  // column parity plus the row parity.
  EXPECT_EQ(p[0].width, 16u);
  EXPECT_EQ(p[0].height, 16u);
  EXPECT_EQ(p[0].data[0], 0.0f);   // even row, even column
  EXPECT_EQ(p[1].data[0], 33.0f);  // odd row, even column
  EXPECT_EQ(p[2].data[0], 1.0f);   // even row, odd column
  EXPECT_EQ(p[3].data[0], 34.0f);
  // With top = 1 the first value is on an odd sensor row: plane 1, and its
  // right neighbour plane 3.
  const auto q = split_bayer(m, 33, 33, 1, 0);
  // Parity is counted on the sensor, not in the crop, so an offset of one row swaps planes 0 and 1
  // as well as 2 and 3.
  EXPECT_EQ(q[1].data[0], 0.0f);
  EXPECT_EQ(q[3].data[0], 1.0f);
  // Back again, the last odd row and column untouched.
  std::vector<float> back(m.size(), -1.0f);
  // Merging needs the same offsets as the split, or values land on the wrong sites. The -1 filling
  // reveals positions that were not written.
  merge_bayer(q, back, 33, 33, 1, 0);
  for (std::size_t y = 0; y < 33; ++y)
    for (std::size_t x = 0; x < 33; ++x)
      ASSERT_EQ(back[y * 33 + x], (x == 32 || y == 32) ? -1.0f : m[y * 33 + x]) << x << "," << y;
}

TEST(BayerSplit, SmallOrInconsistentMosaicsAreLeftAlone) {
  const Starlet stage(5, 2.4f);
  const std::array<bool, 4> rggb = {false, true, true, false};
  std::vector<float> narrow(31 * 100, 0.3f), short_list(40 * 40 - 1, 0.3f);
  EXPECT_FALSE(denoise_bayer(narrow, 31, 100, 0, 0.0f, 0, rggb, Denoiser::classical(stage)));
  EXPECT_FALSE(denoise_bayer(short_list, 40, 40, 0, 0.0f, 0, rggb, Denoiser::classical(stage)));
  // Odd sizes are accepted, but only 128 x 96 of the 129 x 97 is processed, so column 128 and row
  // 96 must keep their noisy values exactly.
  auto odd = noisy_mosaic(129, 97);
  const auto before = odd;
  ASSERT_TRUE(denoise_bayer(odd, 129, 97, 0, 0.0f, 0, rggb, Denoiser::classical(stage)));
  for (std::size_t y = 0; y < 97; ++y) ASSERT_EQ(odd[y * 129 + 128], before[y * 129 + 128]);
  for (std::size_t x = 0; x < 129; ++x) ASSERT_EQ(odd[96 * 129 + x], before[96 * 129 + x]);
}

TEST(Yond, SameResultForAnyThreadCountAndInstructionSet) {
  const Starlet stage(5, 2.4f);
  const std::array<bool, 4> rggb = {false, true, true, false};
  const auto m = noisy_mosaic(200, 150);
  auto many = m, one = m, base = m;
  denoise_bayer(many, 200, 150, 0, 40.0f, 0, rggb, Denoiser::classical(stage));
  parallel::with_threads(1, [&] { denoise_bayer(one, 200, 150, 0, 40.0f, 0, rggb, Denoiser::classical(stage)); });
  // The switch stays set after the run, so it is turned back below; otherwise later tests in the
  // same process would run on the baseline path too.
  simd::force_baseline(true);
  denoise_bayer(base, 200, 150, 0, 40.0f, 0, rggb, Denoiser::classical(stage));
  simd::force_baseline(false);
  // Exact equality, not a tolerance: splitting work among threads or using wider instructions must
  // not change the order or rounding of the float arithmetic.
  EXPECT_EQ(many, one);
  EXPECT_EQ(many, base);
}

}  // namespace
}  // namespace lx_image::yond
