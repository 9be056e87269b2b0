// Curve fitters; see fitters.hpp.
#include "camera_look/fitters.hpp"

#include <algorithm>
#include <cmath>

namespace lx_image::camera_look::fit {
namespace {

// Fits tone curves under shape rules, mostly by pooling adjacent blocks: pava projects a sequence
// onto the non-decreasing ones, and band_fit and bend_bounded bring their step limits into that
// form with straight ramps. Both repeat the projections with corrections until a round moves
// little, then clamp, since stopping early can leave small violations. prefix_rising_error runs
// the same pooling for its error alone, while whittaker solves a linear system directly.
constexpr int kBandRounds = 300;
constexpr double kBandSettled = 1e-4;
constexpr int kBendRounds = 500;
constexpr double kBendSettled = 1e-6;
// Weight of the roughness penalty of the Whittaker smoother.
constexpr double kSmoothness = 3000.0;
// Steps on each side averaged by ease_steps.
constexpr int kEaseReach = 7;

struct Block {
  double mean;
  double weight;
  std::size_t count;
  double sse;  // weighted squared error about the mean (prefix_rising_error)
};

// Two adjacent pooled blocks as one.
Block merged(const Block& a, const Block& b) {
  const double w = a.weight + b.weight;
  Block m{};
  m.weight = w;
  m.count = a.count + b.count;
  if (w > 0.0) {
    m.mean = (a.mean * a.weight + b.mean * b.weight) / w;
    const double d = a.mean - b.mean;
    // The last term adds the spread between the two means: means 3 and 1 at weight 1 pool to 2
    // with error 1 * 1 / 2 * 4 = 2.
    m.sse = a.sse + b.sse + a.weight * b.weight / w * d * d;
  } else {
    // Weightless values do not pull: their plain mean stands.
    m.mean = (a.mean * static_cast<double>(a.count) + b.mean * static_cast<double>(b.count)) /
             static_cast<double>(m.count);
    m.sse = a.sse + b.sse;
  }
  return m;
}

}  // namespace

// Keeps a stack of blocks and restores its order after each value. A merge lowers the last mean,
// which may then undercut the block before: 4, 5, 0 at equal weights pools to 4, 2.5, 2.5 and then
// to 3, 3, 3.
std::vector<double> pava(std::span<const double> values, std::span<const double> weights) {
  const std::size_t n = std::min(values.size(), weights.size());
  std::vector<Block> blocks;
  blocks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    blocks.push_back({values[i], weights[i], 1, 0.0});
    while (blocks.size() > 1 && blocks[blocks.size() - 2].mean > blocks.back().mean) {
      const Block m = merged(blocks[blocks.size() - 2], blocks.back());
      blocks.pop_back();
      blocks.back() = m;
    }
  }
  std::vector<double> out;
  out.reserve(n);
  for (const Block& b : blocks) out.insert(out.end(), b.count, b.mean);
  return out;
}

Steps steps_of(const Levels& curve) {
  Steps s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = curve[i + 1] - curve[i];
  return s;
}

Levels rebuild(const Steps& steps) {
  Levels c{};
  c[0] = 0.0;
  for (std::size_t i = 0; i < steps.size(); ++i) c[i + 1] = c[i] + steps[i];
  return c;
}

double weighted_offset(const Levels& target, const Levels& curve, const Levels& weights) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < 256; ++i) {
    num += weights[i] * (target[i] - curve[i]);
    den += weights[i];
  }
  return den > 0.0 ? num / den : 0.0;
}

// Steps are at least lo exactly when curve - L never falls, and at most hi when H - curve never
// falls, so each bound takes one pava call. P and Q hold what each projection took away and hand
// it back next round; without them the result would lie in the band but need not be the nearest.
Levels band_fit(const Levels& target, const Levels& weights, double lo, double hi) {
  Levels L{}, H{};
  for (std::size_t i = 0; i < 256; ++i) {
    L[i] = lo * static_cast<double>(i);
    H[i] = hi * static_cast<double>(i);
  }
  Levels X = target, P{}, Q{}, tmp{};
  for (int round = 0; round < kBandRounds; ++round) {
    Levels Y{}, A{}, Z{}, B{};
    for (std::size_t i = 0; i < 256; ++i) {
      Y[i] = X[i] + P[i];
      tmp[i] = Y[i] - L[i];
    }
    const auto up = pava(tmp, weights);
    for (std::size_t i = 0; i < 256; ++i) {
      A[i] = L[i] + up[i];
      P[i] = Y[i] - A[i];
      Z[i] = A[i] + Q[i];
      tmp[i] = H[i] - Z[i];
    }
    const auto down = pava(tmp, weights);
    double change = 0.0;
    for (std::size_t i = 0; i < 256; ++i) {
      B[i] = H[i] - down[i];
      Q[i] = Z[i] - B[i];
      const double d = std::fabs(B[i] - X[i]);
      if (d > change) change = d;  // NaN never compares greater
    }
    X = B;
    if (change < kBandSettled) break;
  }
  Steps s = steps_of(X);
  // The last projection enforces hi alone, so lo may still be missed slightly. The rebuilt curve
  // starts from 0, and the uniform shift below restores its level.
  for (double& v : s) v = std::clamp(v, lo, hi);
  Levels C = rebuild(s);
  const double o = weighted_offset(target, C, weights);
  for (double& v : C) v += o;
  return C;
}

// Cycles through three sets: the box [lo, hi], falls of at most bend (X + R non-decreasing) and
// rises of at most bend (R - X non-decreasing). std::clamp needs lo <= hi and bend >= 0.
Steps bend_bounded(const Steps& steps, double lo, double hi, double bend) {
  constexpr std::size_t n = 255;
  Steps R{}, X = steps, c1{}, c2{}, c3{};
  for (std::size_t i = 0; i < n; ++i) R[i] = bend * static_cast<double>(i);
  const std::array<double, n> ones = [] {
    std::array<double, n> o{};
    o.fill(1.0);
    return o;
  }();
  Steps y{}, tmp{};
  for (int round = 0; round < kBendRounds; ++round) {
    const Steps start = X;
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = X[i] + c1[i];
      X[i] = std::clamp(y[i], lo, hi);
      c1[i] = y[i] - X[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = X[i] + c2[i];
      tmp[i] = y[i] + R[i];
    }
    auto p = pava(tmp, ones);
    for (std::size_t i = 0; i < n; ++i) {
      X[i] = p[i] - R[i];
      c2[i] = y[i] - X[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = X[i] + c3[i];
      tmp[i] = R[i] - y[i];
    }
    p = pava(tmp, ones);
    bool settled = true;
    for (std::size_t i = 0; i < n; ++i) {
      X[i] = R[i] - p[i];
      c3[i] = y[i] - X[i];
      // The negated less-than makes a NaN count as unsettled, so the rounds then run to their
      // limit.
      if (!(std::fabs(X[i] - start[i]) < kBendSettled)) settled = false;
    }
    if (settled) break;
  }
  X[0] = std::clamp(X[0], lo, hi);
  // Goes left to right because each step is held against its already final neighbour: with bend
  // 0.5, a step of 2 after 1 becomes 1.5.
  for (std::size_t i = 1; i < n; ++i) X[i] = std::clamp(std::clamp(X[i], lo, hi), X[i - 1] - bend, X[i - 1] + bend);
  return X;
}

Levels whittaker(const Levels& y, const Levels& w) {
  constexpr int n = 256;
  // W + lambda D'D: a symmetric five-band matrix; a0 the diagonal, a1 and
  // a2 the first and second bands below it.
  std::array<double, n> a0{}, a1{}, a2{};
  for (int i = 0; i < n; ++i) {
    const double dd = (i == 0 || i == n - 1) ? 1.0 : ((i == 1 || i == n - 2) ? 5.0 : 6.0);
    a0[i] = w[i] + kSmoothness * dd;
    if (i >= 1) a1[i] = kSmoothness * ((i == 1 || i == n - 1) ? -2.0 : -4.0);
    if (i >= 2) a2[i] = kSmoothness;
  }
  // LDL' of the band matrix: l1[i] = L(i, i-1), l2[i] = L(i, i-2).
  std::array<double, n> d{}, l1{}, l2{}, u{}, z{};
  for (int i = 0; i < n; ++i) {
    if (i >= 2) l2[i] = a2[i] / d[i - 2];
    if (i >= 1) l1[i] = (a1[i] - (i >= 2 ? l2[i] * l1[i - 1] * d[i - 2] : 0.0)) / d[i - 1];
    d[i] = a0[i] - (i >= 1 ? l1[i] * l1[i] * d[i - 1] : 0.0) - (i >= 2 ? l2[i] * l2[i] * d[i - 2] : 0.0);
    // The negated test also catches NaN. Straight lines carry no roughness penalty, so
    // non-negative weights need at least two positive ones for a unique solution.
    if (!(d[i] > 0.0) || !std::isfinite(d[i])) return y;
  }
  for (int i = 0; i < n; ++i)
    u[i] = w[i] * y[i] - (i >= 1 ? l1[i] * u[i - 1] : 0.0) - (i >= 2 ? l2[i] * u[i - 2] : 0.0);
  for (int i = n - 1; i >= 0; --i)
    z[i] = u[i] / d[i] - (i + 1 < n ? l1[i + 1] * z[i + 1] : 0.0) - (i + 2 < n ? l2[i + 2] * z[i + 2] : 0.0);
  Levels out{};
  std::copy(z.begin(), z.end(), out.begin());
  return out;
}

std::vector<double> prefix_rising_error(std::span<const double> y, std::span<const double> w, std::size_t n) {
  n = std::min({n, y.size(), w.size()});
  std::vector<double> E(n + 1, 0.0);
  std::vector<Block> blocks;
  blocks.reserve(n);
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    blocks.push_back({y[k], w[k], 1, 0.0});
    while (blocks.size() > 1 && blocks[blocks.size() - 2].mean > blocks.back().mean) {
      const Block& a = blocks[blocks.size() - 2];
      const Block& b = blocks.back();
      const Block m = merged(a, b);
      // Adding only the growth keeps total the sum over the stack. a and b refer into it, so they
      // are read before pop_back. For 3, 1 at weight 1, E is 0, 0, 2.
      total += m.sse - a.sse - b.sse;
      blocks.pop_back();
      blocks.back() = m;
    }
    E[k + 1] = total;
  }
  return E;
}

Steps ease_steps(const Steps& s) {
  Steps out{};
  constexpr int n = 255;
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    // For i = 0 the clamp counts s[0] 8 times beside s[1] to s[7], so the divisor is 15 at the
    // ends too.
    for (int k = -kEaseReach; k <= kEaseReach; ++k) sum += s[std::clamp(i + k, 0, n - 1)];
    out[i] = sum / (2 * kEaseReach + 1);
  }
  return out;
}

}  // namespace lx_image::camera_look::fit
