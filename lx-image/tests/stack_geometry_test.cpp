/*
 * Checks the numeric core of frame alignment against answers known beforehand: homographies fitted
 * to point pairs made from a fixed matrix, small linear systems, least-squares fits of curves with
 * known parameters, and rotations built from chosen angles. The homography tests share one matrix
 * and a seeded pair generator, so their data repeats from run to run. Quantities that pass through
 * rounding get tolerances, while repeatability, thread-count independence and untouched starting
 * points are compared exactly.
 */
#include "lx_image/stack/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "lx_image/parallel.hpp"

namespace lx_image::stack::geometry {
namespace {

// Applies the homography with its perspective division. Nothing guards against w = 0, so the
// caller picks points away from the horizon: with kTruth over 800 by 600, w stays between 0.88 and
// 1.08.
Point map(const Homography& h, Point p) {
  const double w = h[6] * p.x + h[7] * p.y + h[8];
  return {(h[0] * p.x + h[1] * p.y + h[2]) / w, (h[3] * p.x + h[4] * p.y + h[5]) / w};
}

// The last entry is 1 because fits are scaled that way; otherwise comparing entry by entry would
// fail on an equally valid multiple.
const Homography kTruth{1.05, 0.03, 12.0, -0.02, 0.98, -7.5, 1e-4, -2e-4, 1.0};

// Each q is the exact image of p, without noise. The 0.75 turns the second draw into a y between 0
// and 600.
std::vector<Correspondence> pairs_of(const Homography& h, std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 800);
  std::vector<Correspondence> out;
  for (std::size_t i = 0; i < n; ++i) {
    const Point p{u(rng), u(rng) * 0.75};
    out.push_back({p, map(h, p)});
  }
  return out;
}

TEST(Geometry, FourExactCorrespondencesGiveTheHomographyBack) {
  const auto pairs = pairs_of(kTruth, 4, 1);
  const auto h = fit_homography(pairs);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)[8], 1.0);
  // The tolerance is relative above 1 and absolute below: 1.2e-8 for the shift of 12, but 1e-9 for
  // the perspective term 1e-4.
  for (int k = 0; k < 9; ++k) EXPECT_NEAR((*h)[k], kTruth[k], 1e-9 * std::max(1.0, std::fabs(kTruth[k])));
  // Four pairs give eight equations for the eight free entries; three leave the matrix
  // undetermined, so both entry points must return nothing.
  EXPECT_FALSE(fit_homography(std::span(pairs).first(3)).has_value());
  EXPECT_FALSE(ransac_homography(std::span(pairs).first(3), 3.0).has_value());
  // All points in one place: scale 1 instead of a division by zero, and a
  // singular system rather than a made-up answer.
  std::vector<Correspondence> same(6, {{5, 5}, {7, 7}});
  EXPECT_FALSE(fit_homography(same).has_value());
}

TEST(Geometry, RansacFindsTheModelAmongOutliersTheSameWayEveryTime) {
  auto pairs = pairs_of(kTruth, 120, 2);
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(0, 800);
  // Only q is replaced, at indices 0, 3, ..., 117: 40 pairs wrong, 80 still exact.
  for (std::size_t i = 0; i < pairs.size(); i += 3) pairs[i].q = {u(rng), u(rng)};  // a third are wrong
  const auto a = ransac_homography(pairs, 3.0);
  ASSERT_TRUE(a.has_value());
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (i % 3 != 0) want.push_back(i);
  // The inliers must come back in ascending order, with no outlier among them.
  EXPECT_EQ(a->second, want);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(a->first[k], kTruth[k], 1e-6 * std::max(1.0, std::fabs(kTruth[k])));
  const auto b = ransac_homography(pairs, 3.0);
  EXPECT_EQ(a->first, b->first);
  EXPECT_EQ(a->second, b->second);
}

TEST(Geometry, InliersLieCloserThanTheDistance) {
  // Five points on the identity, one 2.9 pixels off and one 3.1 pixels off.
  std::vector<Correspondence> pairs{{{0, 0}, {0, 0}},       {{100, 0}, {100, 0}}, {{0, 100}, {0, 100}},
                                    {{100, 100}, {100, 100}}, {{50, 40}, {50, 40}}, {{30, 70}, {32.9, 70}},
                                    {{70, 30}, {70, 33.1}}};
  const auto r = ransac_homography(pairs, 3.0);
  ASSERT_TRUE(r.has_value());
  // The limit is in pixels, not squared pixels: 2.9 squared is 8.41, which would drop index 5 if
  // compared with 3.
  EXPECT_EQ(r->second, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(Geometry, SolveRefusesSingularSystems) {
  EXPECT_EQ(*solve({4.0}, {2.0}, 1), std::vector<double>{0.5});
  // The second row is twice the first, so the determinant 1·4 − 2·2 is zero.
  EXPECT_FALSE(solve({1, 2, 2, 4}, {1, 1}, 2).has_value());
  // Row by row this reads 2y = 4 and 3x + y = 5, giving x = 1 and y = 2; the zero in the first
  // pivot position forces the swap.
  const auto x = solve({0, 2, 3, 1}, {4, 5}, 2);  // needs a row swap
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)[0], 1.0, 1e-15);
  EXPECT_NEAR((*x)[1], 2.0, 1e-15);
}

TEST(Geometry, LevenbergMarquardtFitsACurveAndLeavesAPerfectStartAlone) {
  // y = a exp(b x) + c through 30 samples.
  std::vector<double> xs, ys;
  for (int i = 0; i < 30; ++i) {
    xs.push_back(i * 0.1);
    ys.push_back(2.5 * std::exp(-1.3 * xs.back()) + 0.4);
  }
  const Residuals res = [&](std::span<const double> p) {
    std::vector<double> r;
    for (std::size_t i = 0; i < xs.size(); ++i) r.push_back(p[0] * std::exp(p[1] * xs[i]) + p[2] - ys[i]);
    return r;
  };
  std::vector<double> p{1.0, -0.5, 0.0};
  const double rms = levenberg_marquardt(p, res, 60, [] { return false; });
  EXPECT_LT(rms, 1e-6);
  EXPECT_NEAR(p[0], 2.5, 1e-4);
  EXPECT_NEAR(p[1], -1.3, 1e-4);
  EXPECT_NEAR(p[2], 0.4, 1e-4);

  std::vector<double> exact{2.5, -1.3, 0.4};
  // The residuals repeat the expression that produced ys, so they are exactly zero here and no
  // tolerance is needed.
  EXPECT_EQ(levenberg_marquardt(exact, res, 60, [] { return false; }), 0.0);
  EXPECT_EQ(exact, (std::vector<double>{2.5, -1.3, 0.4}));
  std::vector<double> stopped{1.0, -0.5, 0.0};
  // A stop callback that is true from the start must leave the parameters as they were given.
  levenberg_marquardt(stopped, res, 60, [] { return true; });
  EXPECT_EQ(stopped, (std::vector<double>{1.0, -0.5, 0.0}));

  std::vector<double> one, many;
  parallel::with_threads(1, [&] { one = {1.0, -0.5, 0.0}; levenberg_marquardt(one, res, 60, nullptr); });
  parallel::with_threads(8, [&] { many = {1.0, -0.5, 0.0}; levenberg_marquardt(many, res, 60, nullptr); });
  // Exact equality: work split across threads may not alter even the last bit. These runs also
  // show that a null stop callback is accepted.
  EXPECT_EQ(one, many);
}

// Residuals rounded to whole code values, as a rendering's are: a millionth
// moves none of them, so only the wide differences find the slope; the
// bounds hold a parameter the residuals would take past them.
TEST(Geometry, LevenbergMarquardtWithStepsFitsRoundedResidualsInsideItsBounds) {
  // y = round(255 (a x + b)) through 40 samples, a = 0.6, b = 0.1.
  const auto level = [](double v) { return std::round(255.0 * v); };
  const Residuals res = [&](std::span<const double> p) {
    std::vector<double> r;
    for (int i = 0; i < 40; ++i) {
      const double x = i / 39.0;
      r.push_back((level(p[0] * x + p[1]) - level(0.6 * x + 0.1)) / 255.0);
    }
    return r;
  };
  std::vector<double> plain{0.3, 0.0};
  levenberg_marquardt(plain, res, 40, nullptr);
  EXPECT_NEAR(plain[0], 0.3, 0.01);  // stuck far from 0.6

  // A step of 0.01 moves b's rendering by 2.55 code values, enough to survive rounding, where a
  // millionth moves it by 0.000255. low_hi caps b at 0.05, below the true 0.1, so the fit pushes
  // against the bound.
  const std::vector<double> step{0.01, 0.01}, lo{0.0, 0.0}, hi{1.0, 1.0}, low_hi{1.0, 0.05};
  std::vector<double> p{0.3, 0.0};
  levenberg_marquardt(p, res, 40, nullptr, {step, lo, hi});
  EXPECT_NEAR(p[0], 0.6, 0.01);
  EXPECT_NEAR(p[1], 0.1, 0.005);
  std::vector<double> held{0.3, 0.0};
  levenberg_marquardt(held, res, 40, nullptr, {step, lo, low_hi});
  EXPECT_LE(held[1], 0.05);
  EXPECT_GE(held[1], 0.0);
}

TEST(Geometry, EigenRotationsAndFocals) {
  // Values come back ascending with vectors in the same order: the smallest, 1, sits in the middle
  // of the diagonal, so vectors[0] is the y axis.
  const Eigen diag = symmetric_eigen({3, 0, 0, 0, 1, 0, 0, 0, 2});
  EXPECT_EQ(diag.values, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(diag.vectors[0], (std::array<double, 3>{0, 1, 0}));
  EXPECT_EQ(diag.vectors[2], (std::array<double, 3>{1, 0, 0}));
  // The upper block has eigenvalues 2 − 1 and 2 + 1; the 5 stands alone.
  const Mat3 s{2, 1, 0, 1, 2, 0, 0, 0, 5};
  const Eigen e = symmetric_eigen(s);
  EXPECT_NEAR(e.values[0], 1, 1e-12);
  EXPECT_NEAR(e.values[1], 3, 1e-12);
  EXPECT_NEAR(e.values[2], 5, 1e-12);
  for (int k = 0; k < 3; ++k)
    for (int r = 0; r < 3; ++r) {
      double sv = 0;
      for (int c = 0; c < 3; ++c) sv += s[r * 3 + c] * e.vectors[k][c];
      // Testing S v = λ v holds for either sign of the eigenvector.
      EXPECT_NEAR(sv, e.values[k] * e.vectors[k][r], 1e-12);
    }

  const double c = std::cos(0.3), sn = std::sin(0.3);
  const Mat3 rz{c, -sn, 0, sn, c, 0, 0, 0, 1};
  const Mat3 back = nearest_rotation(rz);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(back[k], rz[k], 1e-12);
  // Minus the identity has determinant −1 and is no rotation; the overall sign is dropped, which
  // leaves the identity.
  const Mat3 id = nearest_rotation({-1, 0, 0, 0, -1, 0, 0, 0, -1});
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(id[k], k % 4 == 0 ? 1.0 : 0.0, 1e-12);
  const Mat3 skewed = nearest_rotation({1.1, 0.1, 0, -0.05, 0.9, 0, 0, 0, 1.02});
  const Mat3 rt{skewed[0], skewed[3], skewed[6], skewed[1], skewed[4], skewed[7], skewed[2], skewed[5], skewed[8]};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double d = 0;
      for (int k = 0; k < 3; ++k) d += rt[i * 3 + k] * skewed[k * 3 + j];
      EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-10);
    }

  // The vector is the axis times the angle. At no turn and at a half turn the matrix is symmetric,
  // so its antisymmetric part gives no axis; the quarter turn about z is the ordinary case.
  struct Case { Mat3 r; std::array<double, 3> v; };
  for (const Case& k : {Case{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}}, Case{{0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 0, M_PI / 2}},
                        Case{{1, 0, 0, 0, -1, 0, 0, 0, -1}, {M_PI, 0, 0}}}) {
    const auto v = rotation_vector(k.r);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], k.v[i], 1e-12);
  }

  // Without a turn between the frames, any focal length explains the identity, so neither is
  // reported.
  const auto none = focals_from_homography({1, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_FALSE(none.first.has_value());
  EXPECT_FALSE(none.second.has_value());
  // A camera of focal 1000 turned about a tilted axis: K R K^-1.
  const double f = 1000, a = 10 * M_PI / 180, b = 4 * M_PI / 180;
  const Mat3 ry{std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  const Mat3 rx{1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += ry[i * 3 + k] * rx[k * 3 + j];
  // With K = diag(f, f, 1), the product multiplies the last column by f and divides the last row
  // by f, leaving the corner alone: r[2] of about 0.173 becomes a shift of 173 pixels.
  Homography turn{r[0], r[1], r[2] * f, r[3], r[4], r[5] * f, r[6] / f, r[7] / f, r[8]};
  const auto both = focals_from_homography(turn);
  ASSERT_TRUE(both.first.has_value());
  ASSERT_TRUE(both.second.has_value());
  EXPECT_NEAR(*both.first, f, 1e-6 * f);
  EXPECT_NEAR(*both.second, f, 1e-6 * f);
}

}  // namespace
}  // namespace lx_image::stack::geometry
