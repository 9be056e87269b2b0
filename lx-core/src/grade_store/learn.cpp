// Taste learning: score weights (overall, or per kind of photograph) and
// score-offset anchors fitted to the photographer's hand-set grades.
// lx-core/src/organize/DESIGN.md tells the method; in short:
// - each lesson's stored breakdown gives the ten terms of its score, so a
//   set of weights predicts its total exactly as the score would;
// - weights are fitted so that predicted totals fall inside the bands the
//   photographer chose (a squared hinge, pulled towards 1 by a ridge);
// - every share reported is measured on lessons the fit did not see
//   (5 folds by a hash of the photo key; anchors one left out at a time);
// - a part is offered only when it places held-out grades right more often
//   than the score without it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "grade/terms.hpp"
#include "lx_core/grade_store.hpp"

namespace lx_core::grade_store {

namespace {

using grade::ScoreWeights;
using model::Grade;

constexpr std::size_t kFolds = 5;
// Predicted totals are aimed this many points inside their band, so a fit
// does not settle on the band's edge.
constexpr double kMargin = 2.0;
// Ridge pull towards weight 1, in squared score points per unit of weight:
// a weight moves only when many lessons agree on it.
constexpr double kRidge = 150.0;
constexpr float kMinWeight = 0.0f;
constexpr float kMaxWeight = 4.0f;
constexpr int kNewtonSteps = 60;
// Kinds must beat the overall weights by this share to be kept apart.
constexpr float kKindGain = 0.02f;
constexpr std::size_t kMaxKinds = 4;
constexpr int kKmeansSteps = 25;
constexpr std::size_t kKindTags = 3;
// Offsets: aim this far inside the band, never more than kMaxOffset away,
// and only the newest kMaxAnchors lessons serve as anchors, so that scoring
// a large library stays quick and old taste fades.
constexpr float kOffsetMargin = 3.0f;
constexpr float kMaxOffset = 30.0f;
constexpr std::size_t kMaxAnchors = 500;

struct Lesson {
  grade::detail::Terms terms;
  double blur = 1.0;  // the sharpness-floor factor the stored total carries
  Grade user = Grade::Good;
  std::uint64_t hash = 0;
  std::int64_t at = 0;
  const StoredCall* call = nullptr;
  std::vector<float> unit;  // normalised embedding, empty when none
};

std::uint64_t fnv1a(std::string_view a, std::string_view b) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(a);
  h ^= 0xff;
  h *= 1099511628211ull;
  mix(b);
  return h;
}

double predict(const Lesson& l, const ScoreWeights& w) {
  return l.blur * static_cast<double>(grade::detail::raw_of(l.terms, w));
}

Grade band(double predicted, float offset, const grade::ScoreConfig& base) {
  const double t = std::clamp(predicted + offset, 0.0, 100.0);
  return grade::auto_grade(static_cast<float>(t), base);
}

// The interval a lesson's total should fall in, aimed `margin` inside.
std::pair<double, double> target(Grade g, const grade::ScoreConfig& base, double margin) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double good = base.good_score, perfect = base.perfect_score;
  switch (g) {
    case Grade::Perfect: return {perfect + margin, inf};
    case Grade::Good: return {good + margin, std::max(good + margin, perfect - margin)};
    default: return {-inf, good - margin};
  }
}

// Solves the 10 × 10 system in place (Gaussian elimination, partial pivots).
bool solve(std::array<std::array<double, grade::kScoreTerms>, grade::kScoreTerms>& a,
           std::array<double, grade::kScoreTerms>& b) {
  constexpr std::size_t n = grade::kScoreTerms;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
    }
    if (!(std::abs(a[pivot][c]) > 1e-12)) return false;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = n; c-- > 0;) {
    double s = b[c];
    for (std::size_t k = c + 1; k < n; ++k) s -= a[c][k] * b[k];
    b[c] = s / a[c][c];
  }
  return true;
}

// Squared distance of each prediction from its target interval, plus the
// ridge; convex and piecewise quadratic in the weights.
double objective(std::span<const Lesson* const> ls, const ScoreWeights& w, const grade::ScoreConfig& base) {
  double sum = 0.0;
  for (const Lesson* l : ls) {
    const auto [lo, hi] = target(l->user, base, kMargin);
    const double p = predict(*l, w);
    if (p < lo) sum += (lo - p) * (lo - p);
    if (p > hi) sum += (p - hi) * (p - hi);
  }
  for (float x : w) sum += kRidge * (x - 1.0) * (x - 1.0);
  return sum;
}

// The weights that put the lessons' totals in their bands: Newton steps on
// the active set of lessons outside their band, with a halving line search.
ScoreWeights fit(std::span<const Lesson* const> ls, const grade::ScoreConfig& base) {
  constexpr std::size_t n = grade::kScoreTerms;
  ScoreWeights w = grade::kUnitWeights;
  double current = objective(ls, w, base);
  for (int step = 0; step < kNewtonSteps; ++step) {
    std::array<std::array<double, n>, n> h{};
    std::array<double, n> g{};
    for (std::size_t i = 0; i < n; ++i) {
      h[i][i] = kRidge;
      g[i] = kRidge;
    }
    for (const Lesson* l : ls) {
      const auto [lo, hi] = target(l->user, base, kMargin);
      const double p = predict(*l, w);
      double aim;
      if (p < lo) {
        aim = lo;
      } else if (p > hi) {
        aim = hi;
      } else {
        continue;
      }
      // p = blur·(constant + Σ wₖ xₖ): a row of the least-squares system.
      std::array<double, n> a{};
      for (std::size_t k = 0; k < n; ++k) a[k] = l->blur * l->terms.x[k];
      const double constant = l->terms.any_credit ? 0.0 : l->blur * grade::detail::kNothingMeasured;
      for (std::size_t r = 0; r < n; ++r) {
        g[r] += a[r] * (aim - constant);
        for (std::size_t c = 0; c < n; ++c) h[r][c] += a[r] * a[c];
      }
    }
    if (!solve(h, g)) break;
    ScoreWeights next = w;
    double t = 1.0;
    double value = current;
    bool moved = false;
    for (int halving = 0; halving < 20; ++halving, t *= 0.5) {
      for (std::size_t k = 0; k < n; ++k) {
        const double x = w[k] + t * (g[k] - w[k]);
        next[k] = static_cast<float>(std::clamp(x, static_cast<double>(kMinWeight), static_cast<double>(kMaxWeight)));
      }
      value = objective(ls, next, base);
      if (value < current) {
        moved = true;
        break;
      }
    }
    if (!moved) break;
    const bool settled = current - value < 1e-9 * std::max(1.0, current);
    w = next;
    current = value;
    if (settled) break;
  }
  return w;
}

// Held-out predictions of weights fitted on the other folds, one per lesson.
std::vector<ScoreWeights> cross_fitted(std::span<const Lesson* const> ls, const grade::ScoreConfig& base) {
  std::array<ScoreWeights, kFolds> per_fold{};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kFolds, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t f = r.begin(); f < r.end(); ++f) {
      std::vector<const Lesson*> train;
      for (const Lesson* l : ls) {
        if (l->hash % kFolds != f) train.push_back(l);
      }
      per_fold[f] = fit(train, base);
    }
  });
  std::vector<ScoreWeights> out;
  out.reserve(ls.size());
  for (const Lesson* l : ls) out.push_back(per_fold[l->hash % kFolds]);
  return out;
}

float share(std::size_t right, std::size_t of) {
  return of == 0 ? 0.0f : static_cast<float>(static_cast<double>(right) / static_cast<double>(of));
}

std::vector<float> normalised(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  if (!(s > 0.0) || !std::isfinite(s)) return {};
  const double k = 1.0 / std::sqrt(s);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * k);
  return out;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// ---- kinds -----------------------------------------------------------------

struct KindFit {
  std::vector<std::vector<const Lesson*>> members;
  std::vector<std::vector<float>> centroids;
};

// k-means on the unit sphere. The first centre is the lesson first by hash,
// each next the lesson least like every centre so far: no randomness.
std::optional<KindFit> kmeans(std::span<const Lesson* const> ls, std::size_t k) {
  const std::size_t dim = ls.front()->unit.size();
  std::vector<const Lesson*> by_hash(ls.begin(), ls.end());
  std::sort(by_hash.begin(), by_hash.end(), [](const Lesson* a, const Lesson* b) {
    return a->hash != b->hash ? a->hash < b->hash : a->call->call.photo_key < b->call->call.photo_key;
  });
  std::vector<std::vector<float>> centres{by_hash.front()->unit};
  std::vector<double> closest(by_hash.size(), -2.0);
  while (centres.size() < k) {
    std::size_t far = 0;
    for (std::size_t i = 0; i < by_hash.size(); ++i) {
      closest[i] = std::max(closest[i], dot(by_hash[i]->unit, centres.back()));
      if (closest[i] < closest[far]) far = i;
    }
    centres.push_back(by_hash[far]->unit);
  }
  std::vector<std::size_t> assign(by_hash.size(), 0);
  for (int step = 0; step < kKmeansSteps; ++step) {
    bool changed = false;
    for (std::size_t i = 0; i < by_hash.size(); ++i) {
      std::size_t best = 0;
      double best_dot = -2.0;
      for (std::size_t c = 0; c < centres.size(); ++c) {
        const double d = dot(by_hash[i]->unit, centres[c]);
        if (d > best_dot) {
          best_dot = d;
          best = c;
        }
      }
      if (assign[i] != best) changed = true;
      assign[i] = best;
    }
    std::vector<std::vector<double>> sums(centres.size(), std::vector<double>(dim, 0.0));
    for (std::size_t i = 0; i < by_hash.size(); ++i) {
      for (std::size_t d = 0; d < dim; ++d) sums[assign[i]][d] += by_hash[i]->unit[d];
    }
    for (std::size_t c = 0; c < centres.size(); ++c) {
      std::vector<float> mean(dim);
      for (std::size_t d = 0; d < dim; ++d) mean[d] = static_cast<float>(sums[c][d]);
      std::vector<float> unit = normalised(mean);
      if (!unit.empty()) centres[c] = std::move(unit);
    }
    if (!changed && step > 0) break;
  }
  KindFit out;
  out.members.resize(centres.size());
  for (std::size_t i = 0; i < by_hash.size(); ++i) out.members[assign[i]].push_back(by_hash[i]);
  for (const auto& m : out.members) {
    if (m.size() < kMinCalls) return std::nullopt;
  }
  out.centroids = std::move(centres);
  return out;
}

// The tags that set a kind apart: frequent in it, and more frequent than in
// all lessons; most telling first.
std::vector<std::string> kind_tags(std::span<const Lesson* const> kind, std::span<const Lesson* const> all) {
  std::map<std::string, std::size_t> in_kind, overall;
  for (const Lesson* l : kind) {
    for (const std::string& t : l->call->call.tags) ++in_kind[t];
  }
  for (const Lesson* l : all) {
    for (const std::string& t : l->call->call.tags) ++overall[t];
  }
  struct Scored {
    std::string tag;
    double lift;
    std::size_t count;
  };
  std::vector<Scored> scored;
  const std::size_t least = std::max<std::size_t>(3, kind.size() / 10);
  for (const auto& [tag, count] : in_kind) {
    if (tag.empty() || count < least) continue;
    const double lift = (static_cast<double>(count) / static_cast<double>(kind.size())) /
                        (static_cast<double>(overall[tag]) / static_cast<double>(all.size()));
    if (lift <= 1.0) continue;
    scored.push_back({tag, lift, count});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.lift != b.lift) return a.lift > b.lift;
    if (a.count != b.count) return a.count > b.count;
    return a.tag < b.tag;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < kKindTags; ++i) out.push_back(scored[i].tag);
  return out;
}

struct WeightsOutcome {
  LearnedWeights learned;
  // The weights each lesson is scored with afterwards.
  std::map<const Lesson*, ScoreWeights> applied;
};

std::optional<WeightsOutcome> learn_weights(std::span<const Lesson* const> ls, std::span<const Lesson* const> embedded,
                                            const grade::ScoreConfig& base) {
  if (ls.size() < kMinCalls) return std::nullopt;
  const ScoreWeights app = grade::weights_of(base);
  const std::vector<ScoreWeights> held = cross_fitted(ls, base);
  std::size_t right = 0, right_before = 0;
  std::map<const Lesson*, bool> general_right;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const bool ok = band(predict(*ls[i], held[i]), 0.0f, base) == ls[i]->user;
    general_right[ls[i]] = ok;
    right += ok;
    right_before += band(predict(*ls[i], app), 0.0f, base) == ls[i]->user;
  }
  WeightsOutcome out;
  out.learned.calls = static_cast<std::uint32_t>(ls.size());
  out.learned.agreement_before = share(right_before, ls.size());
  out.learned.general = fit(ls, base);
  for (const Lesson* l : ls) out.applied[l] = out.learned.general;

  // Kinds: tried with 2 to 4 clusters when each can hold enough lessons;
  // kept when they beat the overall weights on the same held-out lessons.
  std::size_t general_right_embedded = 0;
  for (const Lesson* l : embedded) general_right_embedded += general_right[l];
  const float general_share = share(general_right_embedded, embedded.size());
  float best_share = general_share + kKindGain;
  std::optional<KindFit> best;
  std::vector<LearnedKind> best_kinds;
  std::size_t best_right = 0;
  for (std::size_t k = 2; k <= kMaxKinds && k * kMinCalls <= embedded.size(); ++k) {
    std::optional<KindFit> kinds = kmeans(embedded, k);
    if (!kinds) continue;
    std::size_t kind_right = 0;
    std::vector<LearnedKind> learned_kinds;
    for (std::size_t c = 0; c < kinds->members.size(); ++c) {
      const auto& members = kinds->members[c];
      const std::vector<ScoreWeights> kind_held = cross_fitted(members, base);
      std::size_t r = 0, rb = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        r += band(predict(*members[i], kind_held[i]), 0.0f, base) == members[i]->user;
        rb += band(predict(*members[i], app), 0.0f, base) == members[i]->user;
      }
      kind_right += r;
      LearnedKind kind;
      kind.tags = kind_tags(members, embedded);
      kind.calls = static_cast<std::uint32_t>(members.size());
      kind.centroid = kinds->centroids[c];
      kind.weights = fit(members, base);
      kind.agreement = share(r, members.size());
      kind.agreement_before = share(rb, members.size());
      learned_kinds.push_back(std::move(kind));
    }
    const float s = share(kind_right, embedded.size());
    if (s >= best_share) {
      best_share = s;
      best_right = kind_right;
      best = std::move(kinds);
      best_kinds = std::move(learned_kinds);
    }
  }
  if (best) {
    for (std::size_t c = 0; c < best->members.size(); ++c) {
      for (const Lesson* l : best->members[c]) out.applied[l] = best_kinds[c].weights;
    }
    out.learned.kinds = std::move(best_kinds);
    // Held-out hits: the kinds' on their lessons, the overall weights' on
    // lessons without an embedding.
    right = right - general_right_embedded + best_right;
  }
  out.learned.agreement = share(right, ls.size());
  if (!(out.learned.agreement > out.learned.agreement_before)) return std::nullopt;
  return out;
}

// ---- offsets ---------------------------------------------------------------

std::optional<LearnedOffsets> learn_offsets(std::span<const Lesson* const> embedded,
                                            const std::map<const Lesson*, ScoreWeights>& applied,
                                            const grade::ScoreConfig& base) {
  if (embedded.size() < kMinCalls) return std::nullopt;
  const ScoreWeights app = grade::weights_of(base);
  auto weights_for = [&](const Lesson* l) {
    const auto it = applied.find(l);
    return it == applied.end() ? app : it->second;
  };
  // Anchors: the newest lessons, each with the offset that would have put
  // its score inside the photographer's band.
  std::vector<const Lesson*> newest(embedded.begin(), embedded.end());
  std::sort(newest.begin(), newest.end(), [](const Lesson* a, const Lesson* b) {
    if (a->at != b->at) return a->at > b->at;
    return a->hash < b->hash;
  });
  if (newest.size() > kMaxAnchors) newest.resize(kMaxAnchors);
  std::vector<float> anchor_offset(newest.size());
  for (std::size_t j = 0; j < newest.size(); ++j) {
    const Lesson* l = newest[j];
    const double p = predict(*l, weights_for(l));
    const auto [lo, hi] = target(l->user, base, kOffsetMargin);
    const double aim = std::clamp(p, lo, hi);
    anchor_offset[j] = static_cast<float>(std::clamp(aim - p, -static_cast<double>(kMaxOffset), static_cast<double>(kMaxOffset)));
  }
  // Each lesson scored with the offset of the other anchors only.
  std::vector<float> held(embedded.size(), 0.0f);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, embedded.size(), 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      double weighted = 0.0, weights = 0.5;
      for (std::size_t j = 0; j < newest.size(); ++j) {
        if (newest[j] == embedded[i]) continue;
        const double d = std::clamp(dot(newest[j]->unit, embedded[i]->unit), -1.0, 1.0);
        const double w = std::exp((1.0 - d) / -0.04);
        weighted += w * anchor_offset[j];
        weights += w;
      }
      held[i] = static_cast<float>(weighted / weights);
    }
  });
  std::size_t right = 0, right_before = 0;
  std::vector<float> sizes;
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    const double p = predict(*embedded[i], weights_for(embedded[i]));
    right += band(p, held[i], base) == embedded[i]->user;
    right_before += band(p, 0.0f, base) == embedded[i]->user;
    if (std::abs(held[i]) >= 0.5f) sizes.push_back(std::abs(held[i]));
  }
  LearnedOffsets out;
  out.calls = static_cast<std::uint32_t>(embedded.size());
  out.agreement = share(right, embedded.size());
  out.agreement_before = share(right_before, embedded.size());
  if (!(out.agreement > out.agreement_before)) return std::nullopt;
  if (!sizes.empty()) {
    std::sort(sizes.begin(), sizes.end());
    const std::size_t m = sizes.size() / 2;
    out.typical = sizes.size() % 2 ? sizes[m] : 0.5f * (sizes[m - 1] + sizes[m]);
  }
  out.least = *std::min_element(anchor_offset.begin(), anchor_offset.end());
  out.most = *std::max_element(anchor_offset.begin(), anchor_offset.end());
  for (std::size_t j = 0; j < newest.size(); ++j) {
    out.anchors.push_back(organize::OffsetAnchor{newest[j]->unit, anchor_offset[j]});
  }
  return out;
}

}  // namespace

std::optional<Learned> learn(std::span<const StoredCall> calls, const grade::ScoreConfig& base) {
  std::vector<Lesson> lessons;
  lessons.reserve(calls.size());
  for (const StoredCall& c : calls) {
    if (c.call.user == Grade::Reject) continue;  // duplicates say nothing of quality
    auto breakdown = json::from_text<grade::QualityScore>(c.call.breakdown_json);
    if (!breakdown || !std::isfinite(breakdown->total)) continue;
    Lesson l;
    l.terms = grade::detail::terms_of(grade::parts_of(*breakdown));
    // The stored total is blur × raw at unit weights (offset 0); where it
    // lies strictly inside 0..100 the blur factor can be read back.
    const double raw = grade::detail::raw_of(l.terms, grade::kUnitWeights);
    const double total = breakdown->total;
    if (raw > 1e-3 && total > 0.0 && total < 100.0) l.blur = std::clamp(total / raw, 0.0, 1.0);
    l.user = c.call.user;
    l.hash = fnv1a(c.call.library, c.call.photo_key);
    l.at = c.at;
    l.call = &c;
    lessons.push_back(std::move(l));
  }
  if (lessons.size() < kMinCalls) return std::nullopt;

  // Embeddings of the most common length take part in kinds and offsets.
  std::map<std::size_t, std::size_t> lengths;
  for (const Lesson& l : lessons) {
    if (!l.call->call.embedding.empty()) ++lengths[l.call->call.embedding.size()];
  }
  std::size_t dim = 0, most = 0;
  for (const auto& [len, count] : lengths) {
    if (count > most) {
      most = count;
      dim = len;
    }
  }
  // Lessons in an order of their own (hash, then key), so the result does
  // not depend on the order the store answered in.
  std::vector<const Lesson*> all, embedded;
  for (Lesson& l : lessons) {
    if (dim && l.call->call.embedding.size() == dim) l.unit = normalised(l.call->call.embedding);
    all.push_back(&l);
  }
  std::sort(all.begin(), all.end(), [](const Lesson* a, const Lesson* b) {
    if (a->hash != b->hash) return a->hash < b->hash;
    if (a->call->call.library != b->call->call.library) return a->call->call.library < b->call->call.library;
    return a->call->call.photo_key < b->call->call.photo_key;
  });
  for (const Lesson* l : all) {
    if (!l->unit.empty()) embedded.push_back(l);
  }

  Learned out;
  std::optional<WeightsOutcome> weights = learn_weights(all, embedded, base);
  std::map<const Lesson*, ScoreWeights> applied;
  if (weights) {
    applied = weights->applied;
    out.weights = std::move(weights->learned);
  }
  out.offsets = learn_offsets(embedded, applied, base);
  if (!out.weights && !out.offsets) return std::nullopt;
  return out;
}

}  // namespace lx_core::grade_store
