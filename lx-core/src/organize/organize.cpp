// The culling organiser. See lx-core/src/organize/DESIGN.md for what it
// decides and why; the steps below follow that text.
//
// Determinism: every parallel loop writes only its own slots, every sum runs
// in a fixed order inside one task, and ties are broken by capture position,
// so the result does not depend on the number of threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "lx_core/organize.hpp"
#include "lx_core/parallel.hpp"
#include "organize/dot.hpp"

namespace lx_core::organize {

namespace {

using model::Grade;

// Photographs per task: scoring one costs a few hundred flops plus a dot
// product per learned anchor, so small grains still pay off.
constexpr std::size_t kGrain = 256;
// Whole batches of the learned scoring per task (a few of its tiles of
// photographs): between tasks the scoring gives way to the loops the whole
// waits on, so a task must be short.
constexpr std::size_t kScoringBatches = 2;
// A burst frame must also resemble the burst's first frame this well
// (burst_min_sim minus this), so a slow pan does not chain into one burst.
constexpr float kBurstDrift = 0.05f;
// Exposure change between neighbours that adds to the scene change: each
// stop beyond the first adds this much, up to kEvCap.
constexpr float kEvPerStop = 0.04f;
constexpr float kEvCap = 0.16f;
// Gaps of a minute or less add nothing to the scene change; ten minutes add
// the whole cut threshold, so such a pause always starts a new scene.
constexpr double kQuietGap = 60.0;
// Fewest frames on each side of a scene split, and the least share of the
// scene on the smaller side (which also bounds the depth of splitting).
constexpr std::size_t kMinSplitSide = 2;
constexpr std::size_t kSplitShareDivisor = 8;
// Faults at least this costly are named in a verdict's reason.
constexpr float kNotableCost = 5.0f;
// Nominal shutter, aperture and ISO values stray from exact thirds of a stop
// by up to about 0.03 each: a step this much short of kBracketStep still
// counts, while a half stop (0.5) does not.
constexpr float kNominalSlack = 1.0f / 16.0f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

float inverse_norm(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  if (!(s > 0.0) || !std::isfinite(s)) return 0.0f;
  return static_cast<float>(1.0 / std::sqrt(s));
}

// What the organiser knows of one photograph, in capture order.
struct Frame {
  std::size_t input = 0;
  bool dated = false;
  float inv_norm = 0.0f;
  grade::ScoreConfig config;
  grade::QualityScore score;
  bool blurred = false;
  float rank = 0.0f;  // 0..100 inside its burst
};

float cosine(const OrganizeInput& a, const Frame& fa, const OrganizeInput& b, const Frame& fb) {
  if (a.embedding.size() != b.embedding.size() || a.embedding.empty()) return 0.0f;
  const float c = static_cast<float>(detail::dot(a.embedding, b.embedding)) * fa.inv_norm * fb.inv_norm;
  return std::isfinite(c) ? c : 0.0f;
}

std::string ordinal(std::size_t n) {
  const std::size_t tens = n % 100;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return fmt::format("{}{}", n, suffix);
}

// The largest weighted fault of a score, as a clause for a reason.
std::string notable_fault(const grade::QualityScore& s, const grade::ScoreConfig& c) {
  const std::array<std::pair<std::string_view, float>, 6> faults{{
      {"clipping", s.exposure.value_or(0.0f) * c.w_exposure},
      {"focus", s.focus.value_or(0.0f) * c.w_focus},
      {"a tilted horizon", s.level.value_or(0.0f) * c.w_level},
      {"framing", s.framing.value_or(0.0f) * c.w_framing},
      {"flat tones", s.tonality.value_or(0.0f) * c.w_tonality},
      {"soft faces", s.people.value_or(0.0f) * c.w_people},
  }};
  const auto* worst = &faults[0];
  for (const auto& f : faults) {
    if (f.second > worst->second) worst = &f;
  }
  if (!(worst->second >= kNotableCost)) return {};
  return fmt::format("; lost {:.0f} points to {}", worst->second, worst->first);
}

// Scores are shown as whole points rounded down, so a total of 49.9 under
// a line of 50 never reads "score 50, under 50".
float shown(float total) { return std::floor(total); }

std::string grade_clause(float total, Grade g, const grade::ScoreConfig& c) {
  switch (g) {
    case Grade::Perfect: return fmt::format("score {:.0f}, Perfect from {:g}", shown(total), c.perfect_score);
    case Grade::Good: return fmt::format("score {:.0f}, Good from {:g}", shown(total), c.good_score);
    default: return fmt::format("score {:.0f}, under {:g} for Good", shown(total), c.good_score);
  }
}

// ---- scenes -----------------------------------------------------------------

// The change between capture neighbours p − 1 and p: how unlike they look,
// how far apart in time, how different their light.
float scene_change(const OrganizeInput& a, const Frame& fa, const OrganizeInput& b, const Frame& fb, float cut) {
  float change = 1.0f - cosine(a, fa, b, fb);
  if (fa.dated != fb.dated) {
    change += cut;
  } else if (fa.dated) {
    const double gap = std::max(0.0, static_cast<double>(b.captured_at) - static_cast<double>(a.captured_at));
    if (gap > kQuietGap) change += cut * clamp01(static_cast<float>(std::log10(gap / kQuietGap)));
  }
  if (a.ev100 && b.ev100 && std::isfinite(*a.ev100) && std::isfinite(*b.ev100)) {
    change += std::min(kEvCap, kEvPerStop * std::max(0.0f, std::abs(*b.ev100 - *a.ev100) - 1.0f));
  }
  return change;
}

// Splits the scene [first, last) where its two halves look like two scenes:
// the halves' mean directions are at least `split` times further apart than
// either half's own spread, and at least half a cut apart. Never between two
// frames of one burst. Appends the split positions, ascending.
void split_scene(std::span<const OrganizeInput> inputs, std::span<const Frame> frames,
                 std::span<const std::uint8_t> linked, std::size_t first, std::size_t last, float split, float cut,
                 std::vector<std::size_t>& out) {
  const std::size_t dim = inputs[frames[first].input].embedding.size();
  if (dim == 0) return;
  for (std::size_t p = first; p < last; ++p) {
    if (inputs[frames[p].input].embedding.size() != dim) return;  // mixed models: leave the scene whole
  }
  struct Span {
    std::size_t a, b;
  };
  std::vector<Span> todo{{first, last}};
  std::vector<double> total(dim), left(dim);
  std::vector<std::size_t> found;
  while (!todo.empty()) {
    const Span s = todo.back();
    todo.pop_back();
    const std::size_t m = s.b - s.a;
    const std::size_t side = std::max(kMinSplitSide, m / kSplitShareDivisor);
    if (m < 2 * side) continue;
    std::fill(total.begin(), total.end(), 0.0);
    for (std::size_t p = s.a; p < s.b; ++p) {
      const auto& e = inputs[frames[p].input].embedding;
      const double k = frames[p].inv_norm;
      for (std::size_t i = 0; i < dim; ++i) total[i] += e[i] * k;
    }
    std::fill(left.begin(), left.end(), 0.0);
    double best_ratio = -1.0;
    double best_between = 0.0;
    std::size_t best_k = 0;
    for (std::size_t k = s.a + 1; k < s.b; ++k) {
      const auto& e = inputs[frames[k - 1].input].embedding;
      const double inv = frames[k - 1].inv_norm;
      for (std::size_t i = 0; i < dim; ++i) left[i] += e[i] * inv;
      const std::size_t nl = k - s.a;
      const std::size_t nr = s.b - k;
      if (nl < side || nr < side || linked[k]) continue;
      double ll = 0.0, rr = 0.0, lr = 0.0;
      for (std::size_t i = 0; i < dim; ++i) {
        const double r = total[i] - left[i];
        ll += left[i] * left[i];
        rr += r * r;
        lr += left[i] * r;
      }
      if (!(ll > 0.0) || !(rr > 0.0)) continue;
      const double nlen = std::sqrt(ll), rlen = std::sqrt(rr);
      const double between = 1.0 - lr / (nlen * rlen);
      const double within = std::max(1.0 - nlen / static_cast<double>(nl), 1.0 - rlen / static_cast<double>(nr));
      const double ratio = between / std::max(within, 1e-4);
      if (ratio > best_ratio) {
        best_ratio = ratio;
        best_between = between;
        best_k = k;
      }
    }
    if (best_k == 0 || best_ratio < split || best_between < 0.5 * cut) continue;
    found.push_back(best_k);
    todo.push_back({s.a, best_k});
    todo.push_back({best_k, s.b});
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

// ---- bursts -----------------------------------------------------------------

std::array<float, 7> rank_weights(const RankWeights& w) {
  return {w.sharpness, w.focus, w.exposure, w.framing, w.motion, w.tilt, w.aesthetic};
}

// What the rank weights add up to; weights that are not finite or below 0
// count as 0.
float rank_weight_sum(const RankWeights& w) {
  float sum = 0.0f;
  for (float x : rank_weights(w)) sum += std::isfinite(x) ? std::max(x, 0.0f) : 0.0f;
  return sum;
}

// Rank values (0..100) of the frames of one burst, each measure read
// against the burst's own best so that only differences between the frames
// of one moment count.
void rank_burst(std::span<const OrganizeInput> inputs, std::span<Frame> frames, std::size_t first, std::size_t last,
                const RankWeights& w) {
  auto subject_sharpness = [&](const Frame& f) {
    const OrganizeInput& in = inputs[f.input];
    const float v = in.quality.subject_sharpness > 0.0f ? in.quality.subject_sharpness : in.sharpness;
    return std::isfinite(v) ? std::max(v, 0.0f) : 0.0f;
  };
  auto finite_or = [](float v, float d) { return std::isfinite(v) ? v : d; };
  float max_sharp = 0.0f, max_aesthetic = 0.0f, min_motion = 1.0f;
  for (std::size_t p = first; p < last; ++p) {
    const OrganizeInput& in = inputs[frames[p].input];
    max_sharp = std::max(max_sharp, subject_sharpness(frames[p]));
    max_aesthetic = std::max(max_aesthetic, finite_or(in.aesthetic, 0.0f));
    min_motion = std::min(min_motion, clamp01(finite_or(in.quality.blur_direction, 0.0f)));
  }
  const std::array<float, 7> weights = rank_weights(w);
  const float sum = rank_weight_sum(w);
  for (std::size_t p = first; p < last; ++p) {
    Frame& f = frames[p];
    const OrganizeInput& in = inputs[f.input];
    if (!(sum > 0.0f)) {
      f.rank = f.score.total;
      continue;
    }
    // Laplacian variance grows with the square of edge contrast; the root
    // reads it linearly.
    const std::array<float, 7> measures{
        max_sharp > 0.0f ? std::sqrt(subject_sharpness(f) / max_sharp) : 1.0f,
        1.0f - f.score.focus.value_or(0.0f) / 20.0f,
        1.0f - f.score.exposure.value_or(0.0f) / 25.0f,
        1.0f - f.score.framing.value_or(0.0f) / 8.0f,
        1.0f - clamp01((clamp01(finite_or(in.quality.blur_direction, 0.0f)) - min_motion) / 0.3f),
        1.0f - f.score.level.value_or(0.0f) / 8.0f,
        max_aesthetic > 0.0f ? clamp01(finite_or(in.aesthetic, 0.0f) / max_aesthetic) : 1.0f,
    };
    float r = 0.0f;
    for (std::size_t i = 0; i < 7; ++i) {
      const float wi = std::isfinite(weights[i]) ? std::max(weights[i], 0.0f) : 0.0f;
      r += wi * clamp01(measures[i]);
    }
    f.rank = 100.0f * r / sum;
  }
}

struct Decision {
  bool rejected = false;
  std::string reason;
  std::string burst_clause;  // for kept burst and bracket frames
};

// The bracket frames' place in their bracket, for their reasons: "; 2nd of
// 5 frames of a 4-stop exposure bracket, kept for merging".
void describe_bracket(std::span<const OrganizeInput> inputs, std::span<const Frame> frames, std::size_t first,
                      std::size_t last, std::span<Decision> decisions) {
  float lo = INFINITY, hi = -INFINITY;
  for (std::size_t p = first; p < last; ++p) {
    const float e = *inputs[frames[p].input].exposure;  // a bracket's frames all have one
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
  const long stops = std::lround(hi - lo);
  const std::string span = stops >= 1 ? fmt::format("a {}-stop ", stops) : std::string("an ");
  for (std::size_t p = first; p < last; ++p) {
    decisions[p].burst_clause =
        fmt::format("; {} of {} frames of {}exposure bracket, kept for merging", ordinal(p - first + 1), last - first, span);
  }
}

// The verdict of a frame that stays, graded by its score under its own
// configuration; a frame with closed eyes that nothing better replaces is
// at most Poor.
model::Verdict kept_verdict(const OrganizeInput& in, const grade::ScoreConfig& c, const grade::QualityScore& s,
                            const Decision& d) {
  model::Verdict v;
  v.photo_id = in.photo_id;
  v.by_user = false;
  Grade g = grade::auto_grade(s.total, c);
  std::string reason = grade_clause(s.total, g, c);
  if (in.closed_eyes > 0 && g != Grade::Poor) {
    g = Grade::Poor;
    reason = fmt::format("score {:.0f}, held at Poor", shown(s.total));
  }
  if (in.closed_eyes > 0) {
    reason += fmt::format("; eyes closed on {} face{} and no frame of the moment has them open", in.closed_eyes,
                          in.closed_eyes == 1 ? "" : "s");
  }
  reason += d.burst_clause;
  reason += notable_fault(s, c);
  if (!d.reason.empty()) reason = d.reason + "; " + reason;
  v.grade = g;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

Organization organize(std::span<const OrganizeInput> inputs, const OrganizeConfig& config) {
  Organization out;
  const std::size_t n = inputs.size();
  if (n == 0) return out;

  // The score configuration of a photograph with no embedding: the base
  // one. A score's parts and the sharpness floor are the same under every
  // configuration a photograph can get; only totals, grades and weighted
  // faults differ.
  const grade::ScoreConfig base = config.score_config_for({});
  const auto score_under = [&](const OrganizeInput& in, const grade::ScoreConfig& c) {
    const std::optional<float> aesthetic = in.aesthetic_measured ? std::optional<float>(in.aesthetic) : std::nullopt;
    return grade::score(aesthetic, in.sharpness, in.pixel_count, &in.quality, c);
  };

  // 2b. With a learned taste, each photograph's own configuration and its
  //     score under it. They depend on the photograph alone, and only the
  //     scenes' key images and the verdicts (steps 7 and 8) need them, so
  //     they are worked out in input order while steps 1 to 6 run, and the
  //     loops of those steps are given way to between tiles of photographs.
  const bool learned = config.kinds || config.offsets;
  struct Scored {
    grade::ScoreConfig config;
    grade::QualityScore score;
  };
  std::vector<Scored> scored;  // sized by the scoring, off this thread's path
  out.verdicts.resize(n);
  std::vector<Decision> decisions(n);  // by capture position
  std::vector<std::size_t> position(n);  // of each input in capture order

  // The verdicts of frames that stay through step 6 need nothing but their
  // final score and their decision, so with a learned taste each batch's
  // are written as soon as both are known: by the task that scored it when
  // the decisions came first, else when they come. A batch is written once,
  // by whichever of the two moves it from scored to written.
  constexpr std::size_t batch = OrganizeConfig::kScoreBatch;
  constexpr std::uint8_t kScored = 1, kWritten = 2;
  const std::size_t batches = learned ? (n + batch - 1) / batch : 0;
  std::vector<std::atomic<std::uint8_t>> batch_state(batches);
  std::vector<std::uint8_t> written_early(n, 0);  // by position: stayed through step 6
  std::atomic<bool> decided{false};
  const auto write_batch = [&](std::size_t b) {
    for (std::size_t i = b * batch; i < std::min(n, (b + 1) * batch); ++i) {
      const std::size_t p = position[i];
      if (written_early[p]) out.verdicts[i] = kept_verdict(inputs[i], scored[i].config, scored[i].score, decisions[p]);
    }
  };
  const auto batch_scored = [&](std::size_t b) {
    if (!decided.load()) {
      batch_state[b].store(kScored);
      std::uint8_t expected = kScored;
      if (!decided.load() || !batch_state[b].compare_exchange_strong(expected, kWritten)) return;
    }
    batch_state[b].store(kWritten);
    write_batch(b);
  };

  parallel::Foreground path;
  tbb::task_group scoring;
  // Laid out once for every task, before they start; they read it only.
  std::optional<LearnedLayout> layout;
  if (learned) {
    scoring.run([&] {
      layout.emplace(config);
      scored.resize(n);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batches, kScoringBatches),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          path.give_way();
                          const std::size_t first = r.begin() * batch, last = std::min(n, r.end() * batch);
                          std::vector<std::span<const float>> embeddings;
                          std::vector<grade::ScoreConfig> configs(last - first);
                          for (std::size_t i = first; i < last; ++i) embeddings.emplace_back(inputs[i].embedding);
                          config.score_configs_for(embeddings, configs, *layout);
                          for (std::size_t i = first; i < last; ++i) {
                            scored[i].config = configs[i - first];
                            scored[i].score = score_under(inputs[i], scored[i].config);
                          }
                          for (std::size_t b = r.begin(); b < r.end(); ++b) batch_scored(b);
                        },
                        tbb::simple_partitioner());
    });
  }
  // 1. Capture order: dated photographs by time, then undated ones; ties in
  //    input order.
  std::vector<Frame> frames(n);
  {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool da = inputs[a].captured_at != 0, db = inputs[b].captured_at != 0;
      if (da != db) return da;
      return da && inputs[a].captured_at < inputs[b].captured_at;
    });
    for (std::size_t p = 0; p < n; ++p) {
      frames[p].input = order[p];
      position[order[p]] = p;
    }
  }

  // Until then every frame carries its score under the base configuration.
  bool final_scores = !learned;
  const auto take_final_scores = [&] {
    if (final_scores) return;
    scoring.wait();
    path.for_chunks(n, kGrain, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        const Scored& s = scored[frames[p].input];
        frames[p].config = s.config;
        frames[p].score = s.score;
      }
    });
    final_scores = true;
  };

  // 2a. Each photograph's embedding length, whether it is dated, and its
  //     score under the base configuration (the final one without a
  //     learned taste).
  path.for_chunks(n, kGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      Frame& f = frames[p];
      const OrganizeInput& in = inputs[f.input];
      f.dated = in.captured_at != 0;
      f.inv_norm = inverse_norm(in.embedding);
      f.config = base;
      f.score = score_under(in, base);
      f.blurred = base.blur_abs_floor > 0.0f && in.sharpness < base.blur_abs_floor;
    }
  });

  // 3. Neighbour relations: linked[p] when p continues the burst of p − 1;
  //    similarity to the previous frame and the scene change.
  std::vector<float> sim(n, 0.0f), change(n, 0.0f);
  path.for_chunks(n, kGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = std::max<std::size_t>(first, 1); p < last; ++p) {
      const OrganizeInput& a = inputs[frames[p - 1].input];
      const OrganizeInput& b = inputs[frames[p].input];
      sim[p] = cosine(a, frames[p - 1], b, frames[p]);
      change[p] = scene_change(a, frames[p - 1], b, frames[p], config.cut_threshold);
    }
  });
  // 3b. Exposure brackets: dated neighbours within a burst's time gap,
  //     alike enough to share a scene, a bracket step apart. They are never
  //     a burst's duplicates of each other.
  std::vector<std::uint8_t> bracketed(n + 1, 0);
  for (std::size_t p = 1; p < n; ++p) {
    const OrganizeInput& a = inputs[frames[p - 1].input];
    const OrganizeInput& b = inputs[frames[p].input];
    const double gap = static_cast<double>(b.captured_at) - static_cast<double>(a.captured_at);
    bracketed[p] = frames[p - 1].dated && frames[p].dated && gap <= config.burst_max_gap_s &&
                   sim[p] >= 1.0f - config.cut_threshold && bracket_step(a.exposure, b.exposure);
  }
  std::vector<std::pair<std::size_t, std::size_t>> brackets;  // [first, last) positions
  std::vector<std::uint8_t> in_bracket(n, 0), bracket_sharp(n, 0);
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first + 1;
    while (last < n && bracketed[last]) ++last;
    if (last - first >= 2) {
      brackets.emplace_back(first, last);
      // The darkest and brightest frames measure softer than they are: a
      // bracket is as sharp as its sharpest frame.
      bool sharp = false;
      for (std::size_t p = first; p < last; ++p) sharp = sharp || !frames[p].blurred;
      for (std::size_t p = first; p < last; ++p) {
        in_bracket[p] = 1;
        bracket_sharp[p] = sharp;
      }
    }
    first = last;
  }

  std::vector<std::uint8_t> linked(n + 1, 0);
  std::vector<std::pair<std::size_t, std::size_t>> bursts;  // [first, last) positions
  {
    std::size_t start = 0;
    for (std::size_t p = 1; p <= n; ++p) {
      bool link = false;
      if (p < n && !bracketed[p]) {
        const OrganizeInput& a = inputs[frames[p - 1].input];
        const OrganizeInput& b = inputs[frames[p].input];
        const double gap = static_cast<double>(b.captured_at) - static_cast<double>(a.captured_at);
        link = frames[p - 1].dated && frames[p].dated && gap <= config.burst_max_gap_s && sim[p] >= config.burst_min_sim &&
               cosine(inputs[frames[start].input], frames[start], b, frames[p]) >= config.burst_min_sim - kBurstDrift;
      }
      if (link) {
        linked[p] = 1;
        continue;
      }
      if (p - start >= 2) bursts.emplace_back(start, p);
      start = p;
    }
  }
  // Neither a burst nor a bracket is ever cut into two scenes.
  std::vector<std::uint8_t> joined(n + 1, 0);
  for (std::size_t p = 0; p <= n; ++p) joined[p] = linked[p] || bracketed[p];

  // 4. Scenes: cut where neighbours change enough (never inside a burst),
  //    then split scenes whose halves are two scenes.
  std::vector<std::size_t> cuts{0};
  for (std::size_t p = 1; p < n; ++p) {
    if (!joined[p] && change[p] >= config.cut_threshold) cuts.push_back(p);
  }
  cuts.push_back(n);
  if (config.scene_split > 0.0f && std::isfinite(config.scene_split)) {
    std::vector<std::vector<std::size_t>> splits(cuts.size() - 1);
    path.for_chunks(cuts.size() - 1, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t s = first; s < last; ++s) {
        split_scene(inputs, frames, joined, cuts[s], cuts[s + 1], config.scene_split, config.cut_threshold,
                    splits[s]);
      }
    });
    std::vector<std::size_t> all{0};
    for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
      all.insert(all.end(), splits[s].begin(), splits[s].end());
      all.push_back(cuts[s + 1]);
    }
    cuts = std::move(all);
  }
  std::vector<std::size_t> scene_of(n);
  for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
    for (std::size_t p = cuts[s]; p < cuts[s + 1]; ++p) scene_of[p] = s;
  }

  // Ranks read the score's parts, the same under every configuration,
  // unless no rank weight counts: then a rank is the frame's total.
  if (!(rank_weight_sum(config.rank) > 0.0f)) take_final_scores();

  // 5. Bursts: rank, then keep the best frames with eyes open and detail.
  const std::uint64_t keep_max = std::max<std::uint64_t>(config.burst_keep_max, 1);
  const float forgive = std::isfinite(config.burst_forgive_points) ? config.burst_forgive_points : 0.0f;
  for (const auto& [first, last] : bursts) {
    rank_burst(inputs, frames, first, last, config.rank);
    const std::size_t size = last - first;
    std::uint32_t fewest_closed = UINT32_MAX;
    for (std::size_t p = first; p < last; ++p) fewest_closed = std::min(fewest_closed, inputs[frames[p].input].closed_eyes);
    std::vector<std::size_t> order(size);
    std::iota(order.begin(), order.end(), first);
    // Eyes open first, then frames above the floor, then by rank, then by time.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool ea = inputs[frames[a].input].closed_eyes > fewest_closed;
      const bool eb = inputs[frames[b].input].closed_eyes > fewest_closed;
      if (ea != eb) return eb;
      if (frames[a].blurred != frames[b].blurred) return frames[b].blurred;
      return frames[a].rank > frames[b].rank;
    });
    // A frame that is also a bracket's (a burst meets a bracket only at its
    // ends) stays for the bracket's sake: the keep rule weighs the other
    // frames among themselves.
    std::vector<std::size_t> weighed;
    for (std::size_t p : order)
      if (!in_bracket[p]) weighed.push_back(p);
    const float best = weighed.empty() ? 0.0f : frames[weighed[0]].rank;
    std::uint64_t kept = 0;
    std::vector<std::size_t> dropped;
    for (std::size_t i = 0; i < weighed.size(); ++i) {
      const std::size_t p = weighed[i];
      const Frame& f = frames[p];
      const std::uint32_t closed = inputs[f.input].closed_eyes;
      Decision& d = decisions[p];
      if (closed > fewest_closed) {
        d.rejected = true;
        d.reason = fmt::format("eyes closed on {} face{}; a frame of the same moment has more of them open", closed,
                               closed == 1 ? "" : "s");
      } else if (i == 0 || (kept < keep_max && !f.blurred && best - f.rank <= forgive)) {
        ++kept;
        d.burst_clause = i == 0 ? fmt::format("; best of {} in its burst", size)
                                : fmt::format("; {} of {} in its burst, {:.1f} points behind the best",
                                              ordinal(i + 1), size, best - f.rank);
      } else if (f.blurred) {
        d.rejected = true;  // the reason is written with the blur check below
      } else {
        dropped.push_back(i);
      }
    }
    for (std::size_t i : dropped) {
      const std::size_t p = weighed[i];
      decisions[p].rejected = true;
      decisions[p].reason =
          fmt::format("kept {} of {} frames of this burst; this one ranked {}, {:.1f} points behind the best", kept,
                      size, ordinal(i + 1), best - frames[p].rank);
    }
    BurstOut b;
    b.scene = scene_of[first];
    for (std::size_t p : order) b.members.push_back(inputs[frames[p].input].photo_id);
    out.bursts.push_back(std::move(b));
  }

  for (const auto& [first, last] : brackets) {
    describe_bracket(inputs, frames, first, last, decisions);
    BracketOut b;
    b.scene = scene_of[first];
    for (std::size_t p = first; p < last; ++p) b.members.push_back(inputs[frames[p].input].photo_id);
    out.brackets.push_back(std::move(b));
  }

  // 6. The blur cull: frames under the floor go, unless they are all their
  //    scene has (step 7); a bracket goes only as a whole.
  for (std::size_t p = 0; p < n; ++p) {
    Decision& d = decisions[p];
    if (!frames[p].blurred || !d.reason.empty() || (in_bracket[p] && bracket_sharp[p])) continue;
    d.rejected = true;
    d.reason = fmt::format("blurred: sharpness {:.1f} is under the floor of {:.1f}", inputs[frames[p].input].sharpness,
                           frames[p].config.blur_abs_floor);
  }

  // The frames that stay so far stay (step 7 only keeps frames it would
  // reject); the batches already scored are written now, the others by
  // their tasks.
  if (learned) {
    for (std::size_t p = 0; p < n; ++p) written_early[p] = !decisions[p].rejected;
    decided.store(true);
    for (std::size_t b = 0; b < batches; ++b) {
      std::uint8_t expected = kScored;
      if (batch_state[b].compare_exchange_strong(expected, kWritten)) write_batch(b);
    }
  }
  take_final_scores();

  // 7. Scenes: no scene is rejected whole; its best frame by score stays.
  //    The key image is the best frame that stays.
  out.scenes.resize(cuts.size() - 1);
  for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
    const std::size_t first = cuts[s], last = cuts[s + 1];
    std::optional<std::size_t> key, best_any;
    for (std::size_t p = first; p < last; ++p) {
      if (!best_any || frames[p].score.total > frames[*best_any].score.total) best_any = p;
      if (!decisions[p].rejected && (!key || frames[p].score.total > frames[*key].score.total)) key = p;
    }
    if (!key) {
      key = best_any;
      Decision& d = decisions[*key];
      d.rejected = false;
      d.reason = "the best this scene has, kept although " + d.reason;
    }
    SceneOut& scene = out.scenes[s];
    scene.key_photo_id = inputs[frames[*key].input].photo_id;
    for (std::size_t p = first; p < last; ++p) scene.members.push_back(inputs[frames[p].input].photo_id);
  }

  // 8. Verdicts in input order (those of frames that stayed through step
  //    6 may have been written beside the learned scoring).
  for (std::size_t p = 0; p < n; ++p) {
    if (written_early[p]) continue;
    const Frame& f = frames[p];
    const OrganizeInput& in = inputs[f.input];
    Decision& d = decisions[p];
    model::Verdict& v = out.verdicts[f.input];
    if (d.rejected) {
      v.photo_id = in.photo_id;
      v.by_user = false;
      v.grade = Grade::Reject;
      v.reason = std::move(d.reason);
      continue;
    }
    v = kept_verdict(in, f.config, f.score, d);
  }
  return out;
}

bool bracket_step(std::optional<float> a, std::optional<float> b) noexcept {
  if (!a || !b || !std::isfinite(*a) || !std::isfinite(*b)) return false;
  return std::abs(*a - *b) >= kBracketStep - kNominalSlack;
}

}  // namespace lx_core::organize
