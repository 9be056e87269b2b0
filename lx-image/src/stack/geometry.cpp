// Geometry solvers: see lx_image/stack/geometry.hpp.
#include "lx_image/stack/geometry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "lx_core/random.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::stack::geometry {

// Solves the numeric problems of aligning images: small linear systems, 3 x 3 matrix algebra,
// homographies from point pairs, non-linear least squares, and rotations and focal lengths.
// solve() is the base: fit_homography() hands it normal equations and levenberg_marquardt() its
// damped step. ransac_homography() fits random samples of four pairs, keeps the fit with the most
// inliers, then refits on those. Matrices are nine numbers row by row, and the solvers and fits
// that can find no answer return an empty optional. No state passes between calls.
std::optional<std::vector<double>> solve(std::vector<double> a, std::vector<double> b, std::size_t n) {
  // Gaussian elimination on the function's own copies of a (n x n, row by row) and b. Choosing the
  // largest entry of the column as pivot keeps the factors f at 1 or below in size, which limits
  // rounding error.
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    double best = -1;
    for (std::size_t r = c; r < n; ++r)
      if (std::fabs(a[r * n + c]) >= best) {  // the last of equal magnitudes
        best = std::fabs(a[r * n + c]);
        pivot = r;
      }
    // Refuses a singular system. A column of NaN is refused too, since no comparison succeeds and
    // best stays at -1. The limit is absolute, so it depends on how the caller scales the system.
    if (!(best >= 1e-14)) return std::nullopt;
    if (pivot != c) {
      for (std::size_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[pivot * n + k]);
      std::swap(b[c], b[pivot]);
    }
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      if (f == 0) continue;
      for (std::size_t k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  // Back substitution from the last row, each x[i] using those already found. Testing before
  // decrementing lets the unsigned index reach 0 and stop.
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= a[i * n + j] * x[j];
    x[i] = s / a[i * n + i];
  }
  return x;
}

// The product applies b first and then a to a column vector. r has to start at zero because the
// terms accumulate in it.
Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}

double determinant(const Mat3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Adjugate over determinant. The limit refuses only a determinant of practically zero, or NaN; a
// nearly singular matrix still gets an inverse, with very large entries.
std::optional<Mat3> inverse(const Mat3& m) {
  const double d = determinant(m);
  if (!(std::fabs(d) >= 1e-300)) return std::nullopt;
  return Mat3{(m[4] * m[8] - m[5] * m[7]) / d, (m[2] * m[7] - m[1] * m[8]) / d, (m[1] * m[5] - m[2] * m[4]) / d,
              (m[5] * m[6] - m[3] * m[8]) / d, (m[0] * m[8] - m[2] * m[6]) / d, (m[2] * m[3] - m[0] * m[5]) / d,
              (m[3] * m[7] - m[4] * m[6]) / d, (m[1] * m[6] - m[0] * m[7]) / d, (m[0] * m[4] - m[1] * m[3]) / d};
}

Mat3 transpose(const Mat3& m) { return Mat3{m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }

// Projective mapping with division by w. A point sent to infinity has w = 0 and comes out infinite
// or NaN, which the distance test in inliers() turns away.
Point apply(const Homography& h, Point p) {
  const double w = h[6] * p.x + h[7] * p.y + h[8];
  return {(h[0] * p.x + h[1] * p.y + h[2]) / w, (h[3] * p.x + h[4] * p.y + h[5]) / w};
}

namespace {

// A shift and scale that map a point p to s * (p - centre).
struct Normaliser {
  double cx, cy, s;
};
Normaliser normaliser(std::span<const Correspondence> pairs, bool second) {
  double cx = 0, cy = 0;
  for (const auto& c : pairs) {
    const Point& p = second ? c.q : c.p;
    cx += p.x;
    cy += p.y;
  }
  const auto n = static_cast<double>(pairs.size());
  cx /= n;
  cy /= n;
  double d = 0;
  for (const auto& c : pairs) {
    const Point& p = second ? c.q : c.p;
    d += std::hypot(p.x - cx, p.y - cy);
  }
  d /= n;
  return {cx, cy, d > 1e-12 ? std::sqrt(2.0) / d : 1.0};
}

// Ascending indices of the pairs whose p lands less than t from q, measured in the second image
// only.
std::vector<std::size_t> inliers(const Homography& h, std::span<const Correspondence> pairs, double t) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Point m = apply(h, pairs[i].p);
    const double dx = m.x - pairs[i].q.x, dy = m.y - pairs[i].q.y;
    if (dx * dx + dy * dy < t * t) out.push_back(i);
  }
  return out;
}

}  // namespace

// Least-squares homography from p to q with its last entry fixed at 1, which leaves eight
// unknowns; each pair gives two equations, hence the minimum of four. Points are normalised first
// because raw pixel products differ by orders of magnitude and would spoil the normal equations.
std::optional<Homography> fit_homography(std::span<const Correspondence> pairs) {
  if (pairs.size() < 4) return std::nullopt;
  const Normaliser np = normaliser(pairs, false), nq = normaliser(pairs, true);
  std::vector<double> a(64, 0.0), b(8, 0.0);
  for (const auto& c : pairs) {
    const double x = np.s * (c.p.x - np.cx), y = np.s * (c.p.y - np.cy);
    const double X = nq.s * (c.q.x - nq.cx), Y = nq.s * (c.q.y - nq.cy);
    // X = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), multiplied out, is linear in h: this row times h
    // equals X, and the next row times h equals Y.
    const double r1[8] = {x, y, 1, 0, 0, 0, -X * x, -X * y};
    const double r2[8] = {0, 0, 0, x, y, 1, -Y * x, -Y * y};
    for (int i = 0; i < 8; ++i) {
      // Adds each pair straight into the 8 x 8 normal equations, so the system stays the same size
      // however many pairs there are.
      for (int j = 0; j < 8; ++j) a[i * 8 + j] += r1[i] * r1[j] + r2[i] * r2[j];
      b[i] += r1[i] * X + r2[i] * Y;
    }
  }
  const auto h = solve(std::move(a), std::move(b), 8);
  if (!h) return std::nullopt;
  const Mat3 hn{(*h)[0], (*h)[1], (*h)[2], (*h)[3], (*h)[4], (*h)[5], (*h)[6], (*h)[7], 1.0};
  const Mat3 tp{np.s, 0, -np.s * np.cx, 0, np.s, -np.s * np.cy, 0, 0, 1};
  const Mat3 tq{nq.s, 0, -nq.s * nq.cx, 0, nq.s, -nq.s * nq.cy, 0, 0, 1};
  if (std::fabs(determinant(tq)) < 1e-300) return std::nullopt;
  const Mat3 tq_inv{1 / nq.s, 0, nq.cx, 0, 1 / nq.s, nq.cy, 0, 0, 1};
  // Read from the right: pixels of p to normalised, the fitted mapping, then back to pixels of q.
  Mat3 H = multiply(multiply(tq_inv, hn), tp);
  // The scale of a homography is free and is fixed here by making the last entry 1, which is
  // impossible when it is practically zero.
  if (std::fabs(H[8]) < 1e-12) return std::nullopt;
  const double d = H[8];
  for (double& v : H) v /= d;
  H[8] = 1.0;
  return H;
}

// Returns the homography and the indices of the pairs that agree with it within t, or nothing with
// fewer than four pairs or when no sample could be fitted.
std::optional<std::pair<Homography, std::vector<std::size_t>>> ransac_homography(std::span<const Correspondence> pairs,
                                                                                  double t) {
  const std::size_t n = pairs.size();
  if (n < 4) return std::nullopt;
  // The seed depends only on the number of pairs, so the same input repeats the same draws and
  // result.
  lx_core::random::XorShift64 rng(static_cast<std::uint64_t>(n) ^ lx_core::random::kGoldenGamma);
  auto draw = [&] { return static_cast<std::size_t>(rng.next() % n); };
  std::uint64_t limit = 2000;
  std::optional<Homography> kept;
  std::size_t kept_count = 0;
  for (std::uint64_t it = 0; it < std::min<std::uint64_t>(limit, 2000); ++it) {
    std::array<std::size_t, 4> idx{};
    for (int k = 0; k < 4; ++k) {
      std::size_t d = draw();
      while (std::find(idx.begin(), idx.begin() + k, d) != idx.begin() + k) d = draw();
      idx[k] = d;
    }
    const std::array<Correspondence, 4> four{pairs[idx[0]], pairs[idx[1]], pairs[idx[2]], pairs[idx[3]]};
    const auto h = fit_homography(four);
    if (!h) continue;
    const std::size_t m = inliers(*h, pairs, t).size();
    // Only a strictly larger count replaces the kept fit, so the earliest of equals stays.
    if (kept && m <= kept_count) continue;
    kept = h;
    kept_count = m;
    const double r = static_cast<double>(m) / static_cast<double>(n);
    const double r4 = r * r * r * r;
    if (r4 > 1e-9) {
      // Iterations for a 0.995 chance of one all-inlier draw, saturating.
      const double q = std::ceil(-5.298317366548035 / std::min(std::log(1 - r4), -1e-12));
      const double bounded = std::isfinite(q) && q < 1.8e19 ? q : 1.8e19;
      limit = std::max<std::uint64_t>(50, static_cast<std::uint64_t>(std::max(bounded, 0.0)));
    }
  }
  if (!kept) return std::nullopt;
  // Refits on all inliers, which averages out noise that a fit through four pairs follows exactly.
  // The second round uses the inliers of the first refit; a failed refit leaves the last good one.
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::size_t> in = inliers(*kept, pairs, t);
    std::vector<Correspondence> sub;
    for (std::size_t i : in) sub.push_back(pairs[i]);
    const auto refit = fit_homography(sub);
    if (!refit) break;
    kept = refit;
  }
  // Collected again so that the indices belong to the matrix returned and not to the one before
  // the refit.
  return std::pair{*kept, inliers(*kept, pairs, t)};
}

// Minimises the sum of squared residuals by changing p in place, and returns the root mean square
// at the final p. Derivatives are taken numerically, with residuals called from several threads at
// once, so it must not write to shared state.
double levenberg_marquardt(std::vector<double>& p, const Residuals& residuals, std::size_t iterations,
                           const std::function<bool()>& stop, const Bounded& bounded) {
  // Bounds count only when all three vectors have one entry per parameter; otherwise all of them
  // are ignored, damping included.
  const bool bounds = bounded.step.size() == p.size() && bounded.lo.size() == p.size() && bounded.hi.size() == p.size();
  const auto inside = [&](std::size_t j, double v) { return bounds ? std::clamp(v, bounded.lo[j], bounded.hi[j]) : v; };
  for (std::size_t j = 0; j < p.size(); ++j) p[j] = inside(j, p[j]);
  std::vector<double> r = residuals(p);
  double cost = 0;
  for (double v : r) cost += v * v;
  const std::size_t np = p.size(), m = r.size();
  if (np == 0 || m == 0) return 0.0;
  const auto rms = [&](double c) { return std::sqrt(c / static_cast<double>(m)); };
  if (iterations == 0) return rms(cost);
  double lambda = bounds ? bounded.damping : 0.001;
  for (std::size_t iter = 0; iter < iterations; ++iter) {
    // Asked before each iteration, when p holds the last accepted step and cost belongs to it.
    if (stop && stop()) return rms(cost);
    std::vector<std::vector<double>> J(np);
    parallel::for_rows(static_cast<std::uint32_t>(np), parallel::kStripWork, [&](std::uint32_t j0, std::uint32_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        std::vector<double> q = p;
        if (bounds) {
          // Divides by the distance really spanned: at p = 1 with upper bound 1 and step 0.1 the
          // points are 1 and 0.9, so width is 0.1. A parameter whose bounds coincide gets a zero
          // column.
          const double hi = inside(j, p[j] + bounded.step[j]), lo = inside(j, p[j] - bounded.step[j]);
          q[j] = hi;
          const std::vector<double> up = residuals(q);
          q[j] = lo;
          const std::vector<double> down = residuals(q);
          const std::size_t len = std::min({up.size(), down.size(), r.size()});
          J[j].resize(len);
          const double width = std::max(hi - lo, 1e-300);
          for (std::size_t i = 0; i < len; ++i) J[j][i] = (up[i] - down[i]) / width;
          continue;
        }
        // The step scales with the parameter but has a floor: 1e-4 at p = 100, and 1e-8 at p = 0,
        // where a purely relative step would vanish.
        const double d = 1e-6 * std::max(std::fabs(p[j]), 0.01);
        q[j] += d;
        const std::vector<double> r2 = residuals(q);
        const std::size_t len = std::min(r2.size(), r.size());
        J[j].resize(len);
        for (std::size_t i = 0; i < len; ++i) J[j][i] = (r2[i] - r[i]) / d;
      }
    });
    std::vector<double> A(np * np), g(np);
    parallel::for_rows(static_cast<std::uint32_t>(np), m * np, [&](std::uint32_t a0, std::uint32_t a1) {
      for (std::size_t a = a0; a < a1; ++a) {
        for (std::size_t b = a; b < np; ++b) {
          const std::size_t len = std::min(J[a].size(), J[b].size());
          double s = 0;
          for (std::size_t i = 0; i < len; ++i) s += J[a][i] * J[b][i];
          A[a * np + b] = s;
        }
        const std::size_t len = std::min(J[a].size(), r.size());
        double s = 0;
        for (std::size_t i = 0; i < len; ++i) s += J[a][i] * r[i];
        g[a] = s;
      }
    });
    // The strips filled only the upper triangle; it is mirrored once they have all finished.
    for (std::size_t a = 0; a < np; ++a)
      for (std::size_t b = 0; b < a; ++b) A[a * np + b] = A[b * np + a];
    bool accepted = false;
    double new_cost = 0;
    std::vector<double> cand, cand_r;
    // Searches for a damping that lowers the cost: ten times more after a singular system, four
    // times more after a step that did not help. More damping means a shorter step.
    for (int trial = 0; trial < 10; ++trial) {
      std::vector<double> damped = A, rhs(np);
      for (std::size_t k = 0; k < np; ++k) {
        // Damping in proportion to the diagonal makes the step independent of each parameter's
        // units. The floor still damps a parameter that has no effect on the residuals.
        damped[k * np + k] += lambda * std::max(A[k * np + k], 1e-9);
        rhs[k] = -g[k];
      }
      const auto delta = solve(std::move(damped), std::move(rhs), np);
      if (!delta) {
        lambda *= 10;
        continue;
      }
      cand = p;
      for (std::size_t k = 0; k < np; ++k) cand[k] = inside(k, cand[k] + (*delta)[k]);
      cand_r = residuals(cand);
      new_cost = 0;
      for (double v : cand_r) new_cost += v * v;
      // False for a NaN cost, so a step into invalid values is rejected and p stays as it was.
      if (cost > new_cost) {
        accepted = true;
        break;
      }
      lambda *= 4;
    }
    if (!accepted) return rms(cost);
    p = cand;
    r = std::move(cand_r);
    lambda = std::max(lambda / 3, 1e-9);
    // p already holds the new step here. A gain of less than one part in ten million counts as
    // converged.
    if ((cost - new_cost) / std::max(cost, 1e-300) < 1e-7) return rms(new_cost);
    cost = new_cost;
  }
  return rms(cost);
}

// Jacobi's method for a symmetric matrix: each turn rotates away the largest off-diagonal entry.
// Values come back ascending, with vectors[k] belonging to values[k].
Eigen symmetric_eigen(const Mat3& m) {
  Mat3 a = m, v{1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int rot = 0; rot < 50; ++rot) {
    const std::pair<int, int> cand[3] = {{0, 1}, {0, 2}, {1, 2}};
    int pick = 0;
    double big = -1;
    for (int k = 0; k < 3; ++k) {
      const double mag = std::fabs(a[cand[k].first * 3 + cand[k].second]);
      if (mag >= big) {
        big = mag;
        pick = k;
      }
    }
    if (big < 1e-15) break;
    const int i = cand[pick].first, k = cand[pick].second;
    const double theta = (a[k * 3 + k] - a[i * 3 + i]) / (2 * a[i * 3 + k]);
    // The smaller root for the tangent, so the turn is at most 45 degrees. Equal diagonals give
    // theta = 0 and t = 1: the block (2, 1; 1, 2) becomes diagonal with 1 and 3.
    const double t = theta == 0 ? 1.0 : (theta > 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
    const double c = 1 / std::sqrt(t * t + 1), s = t * c;
    Mat3 J{1, 0, 0, 0, 1, 0, 0, 0, 1};
    J[i * 3 + i] = c;
    J[k * 3 + k] = c;
    J[i * 3 + k] = s;
    J[k * 3 + i] = -s;
    const Mat3 Jt{J[0], J[3], J[6], J[1], J[4], J[7], J[2], J[5], J[8]};
    a = multiply(multiply(Jt, a), J);
    // The product of all turns, whose columns end up as the eigenvectors.
    v = multiply(v, J);
  }
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return num::total_key(a[x * 4]) < num::total_key(a[y * 4]); });
  Eigen e{};
  for (int k = 0; k < 3; ++k) {
    e.values[k] = a[order[k] * 4];
    for (int r = 0; r < 3; ++r) e.vectors[k][r] = v[r * 3 + order[k]];
  }
  return e;
}

// Newton's iteration for the orthogonal part of a matrix: averaging it with its inverse transpose
// drives each stretch to 1. Twice the identity goes 2, 1.25, 1.025 and on to 1. A singular matrix
// is returned as it stands.
Mat3 nearest_rotation(const Mat3& m) {
  Mat3 r = m;
  // Negating a 3 x 3 matrix flips its determinant's sign, so the result is a rotation and not a
  // reflection.
  if (determinant(r) < 0)
    for (double& x : r) x = -x;
  Mat3 next = r;
  for (int it = 0; it < 30; ++it) {
    const double d = determinant(r);
    if (std::fabs(d) < 1e-300) return r;
    // cofactor matrix / det = inverse transposed
    const Mat3 cof{r[4] * r[8] - r[5] * r[7], -(r[3] * r[8] - r[5] * r[6]), r[3] * r[7] - r[4] * r[6],
                   -(r[1] * r[8] - r[2] * r[7]), r[0] * r[8] - r[2] * r[6], -(r[0] * r[7] - r[1] * r[6]),
                   r[1] * r[5] - r[2] * r[4], -(r[0] * r[5] - r[2] * r[3]), r[0] * r[4] - r[1] * r[3]};
    double diff = 0;
    for (int k = 0; k < 9; ++k) {
      next[k] = (r[k] + cof[k] / d) / 2;
      diff += std::fabs(next[k] - r[k]);
    }
    if (diff < 1e-12) return next;
    r = next;
  }
  return next;
}

// Axis times angle in radians. The trace is 1 + 2 cos(theta), clamped because rounding can push it
// out of the range of acos, and skew is 2 sin(theta) times the axis. A quarter turn about z has
// skew (0, 0, 2) and gives (0, 0, pi / 2).
std::array<double, 3> rotation_vector(const Mat3& R) {
  const double theta = std::acos(std::clamp((R[0] + R[4] + R[8] - 1) / 2, -1.0, 1.0));
  const std::array<double, 3> skew{R[7] - R[5], R[2] - R[6], R[3] - R[1]};
  if (std::fabs(std::sin(theta)) >= 1e-9) {
    const double f = theta / (2 * std::sin(theta));
    return {f * skew[0], f * skew[1], f * skew[2]};
  }
  // Near zero, theta / (2 sin(theta)) tends to one half, which avoids dividing by a vanishing
  // sine.
  if (theta < 1e-6) return {0.5 * skew[0], 0.5 * skew[1], 0.5 * skew[2]};
  // Near a half turn skew vanishes, but R plus the identity is twice the axis times its transpose,
  // so any non-zero column points along the axis. The largest diagonal entry picks the longest
  // one.
  int k = 0;
  for (int i = 1; i < 3; ++i)
    if (R[i * 4] >= R[k * 4]) k = i;
  std::array<double, 3> axis{R[0 * 3 + k], R[1 * 3 + k], R[2 * 3 + k]};
  axis[k] += 1;
  const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  return {theta * axis[0] / len, theta * axis[1] / len, theta * axis[2] / len};
}

namespace {
// e1 and e2 are two estimates of a squared focal length, d1 and d2 the denominators they were
// divided by. If only one is positive its root is taken: -4 and 9 give 3.
std::optional<double> pick_focal(double d1, double d2, double e1, double e2) {
  double big = e1, small = e2;
  if (e1 < e2) std::swap(big, small);
  if (!(big > 0)) return std::nullopt;
  double f;
  if (!(small > 0)) f = std::sqrt(big);
  else f = std::fabs(d1) > std::fabs(d2) ? std::sqrt(big) : std::sqrt(small);
  // Turns away the infinity left by a zero denominator.
  if (!(f > 0) || !std::isfinite(f)) return std::nullopt;
  return f;
}
}  // namespace

// Focal lengths of the p side and the q side, for a camera that only turned and points measured
// from the image centre. Removing the focal lengths must leave a scaled rotation, whose first two
// rows, and columns, are perpendicular and equally long; each condition gives one estimate. A pure
// shift gives neither.
std::pair<std::optional<double>, std::optional<double>> focals_from_homography(const Homography& m) {
  Homography h = m;
  // Divides by m's entry and not h's, which becomes 1 on the last turn.
  for (double& v : h) v /= m[8];
  double d1 = h[0] * h[3] + h[1] * h[4], d2 = h[0] * h[0] + h[1] * h[1] - h[3] * h[3] - h[4] * h[4];
  const auto first = pick_focal(d1, d2, -h[2] * h[5] / d1, (h[5] * h[5] - h[2] * h[2]) / d2);
  d1 = h[6] * h[7];
  d2 = (h[7] - h[6]) * (h[7] + h[6]);
  const auto second = pick_focal(d1, d2, -(h[0] * h[1] + h[3] * h[4]) / d1,
                                 (h[0] * h[0] + h[3] * h[3] - h[1] * h[1] - h[4] * h[4]) / d2);
  return {first, second};
}

}  // namespace lx_image::stack::geometry
