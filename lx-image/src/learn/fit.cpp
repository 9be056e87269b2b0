// The fit's engine (render, score, search) and the staged fit itself.
#include "lx_image/learn/fit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lx_core/log.hpp"
#include "lx_core/propagate.hpp"
#include "lx_core/srgb.hpp"
#include "lx_image/clarity.hpp"
#include "lx_image/dehaze.hpp"
#include "lx_image/details.hpp"
#include "lx_image/elements.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/engine/tone.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "lx_image/stack/geometry.hpp"

namespace lx_image::learn::fit {

namespace {

constexpr std::string_view kTarget = "lx_image::learn::fit";
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint32_t kFitSize = 256;
constexpr std::uint32_t kLeastSamples = 64;  // fewer smooth pixels than this: no tone samples stage
constexpr float kCurvePrior = 5.0f;          // a fitted curve point's pull to rest, in dials' pulls
constexpr float kCurveRest = 0.004f;         // fitted curve offsets all below this: no curve

// sRGB decoding of a code value v / 255, clamped.
float lin(float v) { return lx_core::srgb::decode(std::clamp(v / 255.0f, 0.0f, 1.0f)); }

const std::array<float, 256>& lin_table() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int i = 0; i < 256; ++i) a[i] = lin(static_cast<float>(i));
    return a;
  }();
  return t;
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

float luma_of(const std::uint8_t* p) { return luma::rec709(p[0], p[1], p[2]); }

std::vector<float> luma_plane(const RgbImage& f) {
  std::vector<float> out(std::size_t{f.width} * f.height);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = luma_of(f.data.data() + 3 * i);
  return out;
}

// ---- knobs ---------------------------------------------------------------

float zero() { return 0.0f; }
float daylight() { return 6500.0f; }

// A knob over one of the edit's number dials, `M` (or `M` of the record
// `In` holds), searched over the dial's own slider, its pull to rest
// measured by the slider's width.
Knob knob(std::string_view name, float (*get)(const EditParams&), void (*set)(EditParams&, float),
          lx_core::model::Slider s) {
  return Knob{name, zero, get, set, s.min, s.max, s.max - s.min};
}

template <auto M>
Knob dial(std::string_view name) {
  return knob(
      name, [](const EditParams& e) { return e.*M; }, [](EditParams& e, float v) { e.*M = v; },
      lx_core::model::slider_of<EditParams>(M));
}

template <auto In, auto M>
Knob dial(std::string_view name) {
  using R = std::remove_cvref_t<decltype(std::declval<const EditParams&>().*In)>;
  return knob(
      name, [](const EditParams& e) { return (e.*In).*M; }, [](EditParams& e, float v) { (e.*In).*M = v; },
      lx_core::model::slider_of<R>(M));
}

// The same knob over [lo, hi] only, where the fit keeps to a narrower
// stretch than the slider's.
Knob narrowed(Knob k, float lo, float hi) {
  k.lo = lo;
  k.hi = hi;
  k.span = hi - lo;
  return k;
}

// The offset y - x of the master curve's point at the K-th fitted x
// position, searched over a fifth of the tone range either way. Setting it
// puts every fitted point in place (at the identity where not yet set), so
// a fitted curve always holds all of them; a curve it did not make, none.
// Its pull to rest is five times a dial's: the curve is to take only what
// the dials cannot give, not the contrast they share with it (on pairs
// taught the dials alone it stays within a code value or so of the
// identity; four times that pull left half of a taught curve to them).
template <std::size_t K>
Knob curve_point(std::string_view name) {
  using lx_core::propagate::kFittedCurveX;
  static constexpr float kX = kFittedCurveX[K];
  const auto get = [](const EditParams& e) {
    return e.curve.size() == kFittedCurveX.size() && e.curve[K][0] == kX ? e.curve[K][1] - kX : 0.0f;
  };
  const auto set = [](EditParams& e, float v) {
    bool fitted = e.curve.size() == kFittedCurveX.size();
    for (std::size_t k = 0; fitted && k < kFittedCurveX.size(); ++k) fitted = e.curve[k][0] == kFittedCurveX[k];
    if (!fitted) {
      e.curve.clear();
      for (const float x : kFittedCurveX) e.curve.push_back({x, x});
    }
    e.curve[K][1] = std::clamp(kX + v, 0.0f, 1.0f);
  };
  Knob k{name, zero, get, set, -0.2f, 0.2f, 0.4f};
  k.prior = kCurvePrior;
  return k;
}

using lx_core::model::Elements;

const Knob kBlacks = dial<&EditParams::blacks>("blacks");
const Knob kWhites = dial<&EditParams::whites>("whites");
const Knob kDehaze = dial<&EditParams::dehaze>("dehaze");
const Knob kClarity = dial<&EditParams::clarity>("clarity");
const Knob kShadows = dial<&EditParams::shadows>("shadows");
const Knob kHighlights = dial<&EditParams::highlights>("highlights");
const Knob kMidtones = dial<&EditParams::midtones>("midtones");
const Knob kTint = narrowed(dial<&EditParams::wb_tint>("wb_tint"), -60.0f, 60.0f);
const Knob kVibrance = dial<&EditParams::vibrance>("vibrance");
const Knob kSaturation = dial<&EditParams::saturation>("saturation");
const Knob kContrast = dial<&EditParams::contrast>("contrast");
const Knob kWater = dial<&EditParams::elements, &Elements::water>("elements.water");
const Knob kEarth = dial<&EditParams::elements, &Elements::earth>("elements.earth");
const Knob kAir = dial<&EditParams::elements, &Elements::air>("elements.air");
const Knob kCurveLow = curve_point<0>("curve.low");
const Knob kCurveHigh = curve_point<1>("curve.high");
// Searched from 2500 K to 11000 K, resting at daylight.
const Knob kTemp{"wb_temp", daylight, [](const EditParams& e) { return e.wb_temp.value_or(6500.0f); },
                 [](EditParams& e, float v) { e.wb_temp = v; }, 2500.0f, 11000.0f, 8500.0f};
Knob ev_knob(float lo, float hi) {
  return Knob{"ev", zero, [](const EditParams& e) { return e.ev; }, [](EditParams& e, float v) { e.ev = v; }, lo, hi,
              6.0f};
}

// ---- the search ----------------------------------------------------------

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPairs{{
    {"ev", "contrast"},
    {"wb_temp", "wb_tint"},
    {"vibrance", "saturation"},
    {"dehaze", "clarity"},
    {"ev", "dehaze"},
    {"ev", "elements.air"},
}};

const Knob* first_named(std::span<const Knob> knobs, std::string_view name) {
  for (const Knob& k : knobs)
    if (k.name == name) return &k;
  return nullptr;
}

// How a search that runs beside another stage reports: its trace records
// kept back (when `log` is set) for the fit to give out in the stages'
// order, and a flag telling it that its result is no longer wanted.
struct Aside {
  std::vector<std::string>* log = nullptr;
  const std::atomic<bool>* dropped = nullptr;
  bool stop() const { return dropped && dropped->load(std::memory_order_relaxed); }
};

struct Scorer {
  Renderer& renderer;
  std::span<const Knob> knobs;
  bool luma;
  std::uint32_t& evals;
  const Aside& aside;
  std::array<Renderer*, 3> beside;  // score the other edits scored side by side
  float operator()(const EditParams& e) const {
    ++evals;
    return aside.stop() ? kInf : renderer.cost(e, luma, knobs);
  }
  // The scores of up to four edits, side by side, as one call each would
  // give them; counted by the caller, which may not use them all.
  void side_by_side(std::span<const EditParams* const> edits, std::span<float> scores) const {
    parallel::for_rows(static_cast<std::uint32_t>(edits.size()), parallel::kStripWork, [&](std::uint32_t i0, std::uint32_t i1) {
      for (std::uint32_t i = i0; i < i1; ++i) {
        Renderer& r = i == 0 ? renderer : *beside[i - 1];
        scores[i] = aside.stop() ? kInf : r.cost(*edits[i], luma, knobs);
      }
    });
  }
};

// Brent's minimiser over one knob on a copy of the edit; (x, f(x)).
std::pair<float, float> line_search(const Scorer& score, EditParams work, const Knob& knob, bool fast) {
  constexpr float g = 0.381966f;
  const float tol = std::max(std::fabs(knob.hi - knob.lo) * 0.001f, 1e-6f);
  const int steps = fast ? 7 : 11;
  // The bracket [a, b], the best point x, the two before it (w, v), their
  // scores, the last two steps and the stall count.
  struct State {
    float a, b, x, w, v, fx = 0.0f, fw = 0.0f, fv = 0.0f, d = 0.0f, e = 0.0f;
    int stall = 0;
    // Whether the search goes on at step `it`.
    bool goes_on(int it, int steps, float tol) const { return it < steps && !(std::fabs(b - a) <= tol || stall > 2); }
    // The next point to score: a parabolic step or else a golden-section one.
    float next_point(float tol, bool& parabolic) {
      const float m = (a + b) / 2.0f;
      parabolic = false;
      if (std::fabs(e) > tol) {
        const float r = (x - w) * (fx - fv);
        float q = (x - v) * (fx - fw);
        float p = (x - v) * q - (x - w) * r;
        q = 2.0f * (q - r);
        if (q > 0.0f) p = -p;
        q = std::fabs(q);
        if (std::fabs(p) < std::fabs(0.5f * q * e) && p > q * (a - x) && p < q * (b - x)) {
          e = d;
          d = p / q;
          const float u = x + d;
          if (u - a < tol || b - u < tol) d = m >= x ? tol : -tol;
          parabolic = true;
        }
      }
      if (!parabolic) {
        e = x < m ? b - x : a - x;
        d = g * e;
      }
      const float u = std::fabs(d) >= tol ? x + d : (d > 0.0f ? x + tol : x - tol);
      return std::clamp(u, a, b);
    }
    // Takes in the score fu of u.
    void take(float u, float fu, bool parabolic) {
      if (parabolic) stall = fx - fu > 0.01f ? 0 : stall + 1;
      if (fu <= fx) {
        if (u < x) b = x; else a = x;
        v = w, fv = fw;
        w = x, fw = fx;
        x = u, fx = fu;
      } else {
        if (u < x) a = u; else b = u;
        if (fu <= fw || w == x) {
          v = w, fv = fw;
          w = u, fw = fu;
        } else if (fu <= fv || v == x || v == w) {
          v = u, fv = fu;
        }
      }
    }
  };
  const float x0 = knob.lo + g * (knob.hi - knob.lo);
  State s{knob.lo, knob.hi, x0, x0, x0};
  knob.set(work, x0);
  // No parabola before three distinct points: the second point is a
  // golden-section step from x whatever x scores, and the third one too
  // (w and v still coincide), the latter one of two according to whether
  // the second point scored better. So all are worked out at once and
  // scored side by side; the third point of the other outcome is dropped
  // uncounted.
  std::optional<std::pair<float, float>> third;  // (u, f(u)) at step 1
  if (!s.goes_on(0, steps, tol)) {
    s.fx = score(work);
  } else {
    bool parabolic = false;
    const float u = s.next_point(tol, parabolic);
    EditParams at_u = work;
    knob.set(at_u, u);
    // The state after step 0 for either outcome, with stand-in scores
    // (they are not read before three distinct points).
    std::array<State, 2> after{s, s};
    after[0].take(u, -1.0f, parabolic);  // u better
    after[1].take(u, 1.0f, parabolic);   // u worse
    std::array<float, 2> next{};
    std::array<EditParams, 2> at_next{work, work};
    std::vector<const EditParams*> edits{&work, &at_u};
    for (int k = 0; k < 2; ++k) {
      if (!after[k].goes_on(1, steps, tol)) continue;
      bool p = false;
      next[k] = after[k].next_point(tol, p);
      knob.set(at_next[k], next[k]);
      edits.push_back(&at_next[k]);
    }
    std::array<float, 4> scores{};
    score.side_by_side(edits, std::span(scores).first(edits.size()));
    score.evals += 2;
    s.fx = s.fw = s.fv = scores[0];
    knob.set(work, u);
    s.take(u, scores[1], parabolic);
    // The third point as the search works it out now, against the one
    // scored ahead for this outcome.
    const int k = scores[1] <= scores[0] ? 0 : 1;
    const std::size_t at = 2 + static_cast<std::size_t>(k == 1 && after[0].goes_on(1, steps, tol));
    if (s.goes_on(1, steps, tol) && after[k].goes_on(1, steps, tol)) {
      State probe = s;
      bool p = false;
      if (bits(probe.next_point(tol, p)) == bits(next[k])) third = std::pair{next[k], scores[at]};
    }
  }
  for (int it = 1; s.goes_on(it, steps, tol); ++it) {
    bool parabolic = false;
    const float u = s.next_point(tol, parabolic);
    knob.set(work, u);
    float fu = 0.0f;
    if (it == 1 && third && bits(third->first) == bits(u)) {
      ++score.evals;
      fu = third->second;
    } else {
      fu = score(work);
    }
    s.take(u, fu, parabolic);
  }
  return {s.x, s.fx};
}

bool row_in_mode(std::size_t row, std::uint8_t mode) {
  if (mode == 0) return true;
  if (mode == 1) return row == 1 || row == 2 || row == 4;  // rows 2, 3 and 5
  return false;
}

}  // namespace

float rmse(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height) return kInf;
  const std::size_t n = std::size_t{a.width} * a.height * 3;
  if (n == 0) return 0.0f;
  const auto& t = lin_table();
  double la = 0.0, ca = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dl = double{t[a.data[i]]} - t[b.data[i]];
    const double dc = static_cast<double>(a.data[i]) - b.data[i];
    la += dl * dl;
    ca += dc * dc;
  }
  return static_cast<float>(0.8 * 255.0 * std::sqrt(la / static_cast<double>(n)) +
                            0.2 * std::sqrt(ca / static_cast<double>(n)));
}

namespace {

// lin of the lumas met before, by their bits: a rendering shares some of
// its lumas with the one before it, and a power per pixel is a good part
// of the luma score. A slot holds the last luma hashed to it.
class LinMemo {
 public:
  explicit LinMemo(unsigned bits) : bits_(bits), slots_(std::size_t{1} << bits, Slot{0, lin(0.0f)}) {}
  float operator()(float x) {
    Slot& s = slot(bits(x));
    if (s.key != bits(x)) s = Slot{bits(x), lin(x)};
    return s.value;
  }
  // lin of each of n lumas into out, as n calls would give it: first what
  // the memo holds, without a branch per luma, then the lumas it missed.
  void fill(const float* lumas, float* out, std::size_t n) {
    missed_.resize(n);
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Slot& s = slot(bits(lumas[i]));
      out[i] = s.value;
      missed_[m] = static_cast<std::uint32_t>(i);
      m += s.key != bits(lumas[i]) ? 1 : 0;
    }
    for (std::size_t j = 0; j < m; ++j) out[missed_[j]] = (*this)(lumas[missed_[j]]);
  }

 private:
  struct Slot {
    std::uint32_t key = 0;  // +0, whose value the slot starts with
    float value = 0.0f;
  };
  Slot& slot(std::uint32_t k) { return slots_[(k * 0x9E3779B1u) >> (32 - bits_)]; }
  unsigned bits_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> missed_;
};

void finish(const Problem& problem, RgbImage& frame, const EditParams& edit) {
  details::apply(frame, edit.details);
  elements::apply(frame, edit.elements, problem.water ? &*problem.water : nullptr,
                  problem.earth ? &*problem.earth : nullptr, problem.air ? &*problem.air : nullptr);
}

// The luma score's term of pixel i of the rendering `r`: 0.8 (255 lin(Lr)
// - 255 lin(Lt)) + 0.2 (Lr - Lt).
// From the pixel's clamped luma lr and lin(lr).
double luma_term(const Problem& problem, float lr, std::size_t i, bool prepared, float lin_lr) {
  const float lt = prepared ? problem.target_clamped[i] : std::clamp(problem.target_luma[i], 0.0f, 255.0f);
  const double tl = prepared ? problem.target_linear[i] : 255.0 * lin(lt);
  return 0.8 * (255.0 * lin_lr - tl) + 0.2 * (double{lr} - lt);
}
double luma_term(const Problem& problem, const RgbImage& r, std::size_t i, bool prepared) {
  const float lr = std::clamp(luma_of(r.data.data() + 3 * i), 0.0f, 255.0f);
  return luma_term(problem, lr, i, prepared, lin(lr));
}

float pull_of(const EditParams& edit, std::span<const Knob> knobs) {
  float pull = 0.0f;
  for (const Knob& k : knobs) pull += std::fabs(k.get(edit) - k.rest()) / std::max(k.span, 1e-6f);
  return 0.4f * pull;
}

// The luma score from the terms of every pixel, summed in pixel order.
float luma_score(std::size_t n, const auto& term) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = term(i);
    sum += d * d;
  }
  return n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

// The score of the rendering `r` of `edit`.
float score_of(const Problem& problem, const RgbImage& r, const EditParams& edit, bool luma,
               std::span<const Knob> knobs) {
  float score = 0.0f;
  if (luma) {
    const std::size_t n = std::size_t{r.width} * r.height;
    if (n != problem.target_luma.size()) return kInf;
    const bool prepared = problem.target_linear.size() == n && problem.target_clamped.size() == n;
    score = luma_score(n, [&](std::size_t i) { return luma_term(problem, r, i, prepared); });
  } else {
    score = rmse(r, problem.finished);
  }
  return score + pull_of(edit, knobs);
}

}  // namespace

RgbImage render(const Problem& problem, const EditParams& edit) {
  RgbImage frame = problem.source;
  if (problem.look) problem.look->apply_inner(frame, problem.look->grid ? &*problem.look->grid : nullptr, edit.camera_look);
  frame = engine::develop_cpu(frame, edit, problem.asshot_wb);
  dehaze::apply(frame, edit.dehaze);
  clarity::apply(frame, edit.clarity);
  finish(problem, frame, edit);
  return frame;
}

float Problem::cost(const EditParams& edit, bool luma, std::span<const Knob> knobs) const {
  return score_of(*this, render(*this, edit), edit, luma, knobs);
}

void Problem::prepare(float look_strength) {
  looked.reset();
  if (look) {
    RgbImage frame = source;
    look->apply_inner(frame, look->grid ? &*look->grid : nullptr, look_strength);
    looked.emplace(look_strength, std::move(frame));
  }
  target_clamped.resize(target_luma.size());
  target_linear.resize(target_luma.size());
  for (std::size_t i = 0; i < target_luma.size(); ++i) {
    target_clamped[i] = std::clamp(target_luma[i], 0.0f, 255.0f);
    target_linear[i] = 255.0 * lin(target_clamped[i]);
  }
}

// Each stage keeps its output, the generation of that output (0: none yet;
// bytes equal to the previous output keep its generation), the generation
// of the input it was made from and the dials it was made with.
struct Renderer::Stages {
  struct Stage {
    RgbImage out;
    std::uint64_t gen = 0;
    std::uint64_t input = 0;
  };
  std::uint64_t next = 1;
  Stage looked, levels, toned, dehazed, clear;
  std::uint32_t look_bits = 0, dehaze_bits = 0, clarity_bits = 0;
  engine::OpValues values;
  engine::OutputLuts luts{};
  std::optional<dehaze::Estimate> estimate;  // of toned.out when estimate_of is its generation
  std::uint64_t estimate_of = 0;
  std::optional<clarity::Lumas> lumas;  // of dehazed.out when lumas_of is its generation
  std::uint64_t lumas_of = 0;
  RgbImage final;
  // The luma score's terms, made in bands of rows side by side, each band
  // with its own memo of lin (a band holds the same pixels every time).
  std::vector<LinMemo> memos;
  std::vector<double> terms;

  // Whether `stage` must be made again from the input of generation `input`.
  static bool stale(const Stage& stage, std::uint64_t input) { return stage.gen == 0 || stage.input != input; }

  void settle(Stage& stage, RgbImage&& out, std::uint64_t input) {
    stage.input = input;
    if (stage.gen != 0 && out.width == stage.out.width && out.height == stage.out.height && out.data == stage.out.data)
      return;
    stage.out = std::move(out);
    stage.gen = next++;
  }
};

Renderer::Renderer(const Problem& problem) : problem_(problem), stages_(std::make_unique<Stages>()) {}
Renderer::~Renderer() = default;

const RgbImage& Renderer::render(const EditParams& edit) {
  Stages& s = *stages_;
  const Problem& p = problem_;
  // The source generation is 0: the problem does not change.
  if (Stages::stale(s.looked, 0) || s.look_bits != bits(edit.camera_look)) {
    RgbImage frame;
    if (p.look && p.looked && bits(p.looked->first) == bits(edit.camera_look)) {
      frame = p.looked->second;
    } else {
      frame = p.source;
      if (p.look) p.look->apply_inner(frame, p.look->grid ? &*p.look->grid : nullptr, edit.camera_look);
    }
    s.look_bits = bits(edit.camera_look);
    s.settle(s.looked, std::move(frame), 0);
  }
  const engine::OpValues values = engine::op_values(edit, p.asshot_wb);
  if (Stages::stale(s.levels, s.looked.gen) || !engine::same_bits(values, s.values)) {
    s.values = values;
    s.settle(s.levels, engine::develop_levels(s.looked.out, values), s.looked.gen);
  }
  const engine::OutputLuts luts = engine::build_output_luts(edit);
  if (Stages::stale(s.toned, s.levels.gen) || std::memcmp(&luts, &s.luts, sizeof luts) != 0) {
    s.luts = luts;
    RgbImage frame = s.levels.out;
    engine::apply_output_luts(frame, luts);
    s.settle(s.toned, std::move(frame), s.levels.gen);
  }
  if (Stages::stale(s.dehazed, s.toned.gen) || s.dehaze_bits != bits(edit.dehaze)) {
    if (s.estimate_of != s.toned.gen) {
      s.estimate.reset();
      s.estimate_of = s.toned.gen;
    }
    RgbImage frame = s.toned.out;
    dehaze::apply(frame, edit.dehaze, s.estimate);
    s.dehaze_bits = bits(edit.dehaze);
    s.settle(s.dehazed, std::move(frame), s.toned.gen);
  }
  if (Stages::stale(s.clear, s.dehazed.gen) || s.clarity_bits != bits(edit.clarity)) {
    if (s.lumas_of != s.dehazed.gen) {
      s.lumas.reset();
      s.lumas_of = s.dehazed.gen;
    }
    RgbImage frame = s.dehazed.out;
    clarity::apply(frame, edit.clarity, s.lumas);
    s.clarity_bits = bits(edit.clarity);
    s.settle(s.clear, std::move(frame), s.dehazed.gen);
  }
  s.final = s.clear.out;
  finish(p, s.final, edit);
  return s.final;
}

float Renderer::cost(const EditParams& edit, bool luma, std::span<const Knob> knobs) {
  const RgbImage& r = render(edit);
  if (!luma) return score_of(problem_, r, edit, false, knobs);
  const std::size_t n = std::size_t{r.width} * r.height;
  if (n != problem_.target_luma.size()) return kInf;
  Stages& s = *stages_;
  const bool prepared = problem_.target_linear.size() == n && problem_.target_clamped.size() == n;
  constexpr std::uint32_t kBandRows = 16;
  constexpr unsigned kMemoBits = 13;  // slots for twice a band of 256-pixel rows
  const std::uint32_t bands = (r.height + kBandRows - 1) / kBandRows;
  while (s.memos.size() < bands) s.memos.emplace_back(kMemoBits);
  s.terms.resize(n);
  parallel::for_rows(bands, parallel::kStripWork, [&](std::uint32_t b0, std::uint32_t b1) {
    for (std::uint32_t b = b0; b < b1; ++b) {
      // luma_term's steps, each over the band: the lumas, their linear
      // values through the band's memo, the terms.
      LinMemo& memo = s.memos[b];
      const std::size_t begin = std::size_t{b} * kBandRows * r.width;
      const std::size_t count = std::size_t{std::min(r.height, (b + 1) * kBandRows)} * r.width - begin;
      std::vector<float> lumas(count), lins(count);
      for (std::size_t k = 0; k < count; ++k)
        lumas[k] = std::clamp(luma_of(r.data.data() + 3 * (begin + k)), 0.0f, 255.0f);
      memo.fill(lumas.data(), lins.data(), count);
      for (std::size_t k = 0; k < count; ++k)
        s.terms[begin + k] = luma_term(problem_, lumas[k], begin + k, prepared, lins[k]);
    }
  });
  return luma_score(n, [&](std::size_t i) { return s.terms[i]; }) + pull_of(edit, knobs);
}

namespace {

float search(const Problem& problem, EditParams& edit, std::span<const Knob> knobs, bool luma, std::uint8_t pair_mode,
             unsigned passes, std::uint32_t& evals, const Cancelled& cancelled, const Aside& aside) {
  Renderer renderer(problem), second(problem), third(problem), fourth(problem);
  const Scorer score{renderer, knobs, luma, evals, aside, {&second, &third, &fourth}};
  float best = score(edit);
  if (problem.options.pair_grid && !knobs.empty()) {
    const int G = problem.options.fast ? 6 : 8;
    for (std::size_t row = 0; row < kPairs.size(); ++row) {
      if (!row_in_mode(row, pair_mode)) continue;
      const Knob* k1 = first_named(knobs, kPairs[row].first);
      const Knob* k2 = first_named(knobs, kPairs[row].second);
      if (!k1 || !k2) continue;
      // The candidates are scored concurrently and then compared in their
      // order: the same choice as one by one. When the second dial is
      // dehaze or clarity, a row's candidates differ only in the last
      // stages, so a row is one task on one renderer that keeps the rest;
      // otherwise every candidate renders whole anyway and is its own task.
      const auto value = [](const Knob* k, int i, int n) {
        return k->lo + (k->hi - k->lo) * static_cast<float>(i) / static_cast<float>(n);
      };
      const std::uint32_t side = static_cast<std::uint32_t>(G + 1);
      const bool rows_late = k2->name == "dehaze" || k2->name == "clarity";
      const std::uint32_t per_task = rows_late ? side : 1;
      std::vector<float> scores(std::size_t{side} * side);
      parallel::for_rows(side * side / per_task, parallel::kStripWork, [&](std::uint32_t t0, std::uint32_t t1) {
        Renderer local(problem);
        EditParams work = edit;
        for (std::uint32_t c = t0 * per_task; c < t1 * per_task; ++c) {
          const std::uint32_t i = c / side, j = c % side;
          k1->set(work, value(k1, static_cast<int>(i), G));
          k2->set(work, value(k2, static_cast<int>(j), G));
          scores[c] = aside.stop() ? kInf : local.cost(work, luma, knobs);
        }
      });
      evals += static_cast<std::uint32_t>(scores.size());
      std::optional<std::pair<float, float>> found;
      for (int i = 0; i <= G; ++i) {
        for (int j = 0; j <= G; ++j) {
          const float s = scores[static_cast<std::size_t>(i * (G + 1) + j)];
          if (s < best) {
            best = s;
            found = std::pair{value(k1, i, G), value(k2, j, G)};
          }
        }
      }
      if (found) {
        k1->set(edit, found->first);
        k2->set(edit, found->second);
      }
    }
  }
  for (unsigned pass = 0; pass < passes; ++pass) {
    for (const Knob& k : knobs) {
      if ((cancelled && cancelled()) || aside.stop()) return best;
      const auto [x, fx] = line_search(score, edit, k, problem.options.fast);
      if (fx < best) {
        k.set(edit, x);
        if (!aside.log) {
          lx_core::log::trace(kTarget, "fit: {} = {:.3} (cost {:.3} -> {:.3})", k.name, x, best, fx);
        } else if (lx_core::log::enabled(lx_core::log::Level::Trace, kTarget)) {
          aside.log->push_back(fmt::format("fit: {} = {:.3} (cost {:.3} -> {:.3})", k.name, x, best, fx));
        }
        best = fx;
      }
    }
  }
  return best;
}

// ---- the tone and colour samples ------------------------------------------
//
// The staged searches move one or two dials at a time against a residual
// that is mostly linear light. Contrast, shadows and exposure then trade
// along a valley the searches cannot follow (contrast 25 with shadows 35
// paints nearly what exposure +0.25 with contrast 4 paints), and the
// linear-light residual hardly sees the shadows where the two differ. So a
// last stage fits the per-pixel dials all together, from their rest, on
// pixels that stand for every tone alike, through the engine's own tone
// step, and keeps that edit when the whole frame agrees it is no worse.

// Pixels of both frames, side by side in one row each: from every band of
// the source's luma an even share of the pixels whose 3 x 3 neighbourhood
// is smooth in both frames (there resizing and the pixel grid do not
// matter, so the finished pixel is what the engine makes of the source's).
struct Samples {
  RgbImage source, finished;
};

Samples tone_samples(const RgbImage& source, const RgbImage& finished) {
  constexpr int kBands = 16;
  constexpr std::size_t kPerBand = 160;
  constexpr float kSmooth = 6.0f;  // code values of luma
  Samples out;
  const std::uint32_t w = source.width, h = source.height;
  if (finished.width != w || finished.height != h || w < 3 || h < 3) return out;
  const auto luma = [](const RgbImage& f, std::size_t i) { return luma_of(f.data.data() + 3 * i); };
  std::array<std::vector<std::size_t>, kBands> bands;
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    for (std::uint32_t x = 1; x + 1 < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      const float ls = luma(source, i), lf = luma(finished, i);
      bool smooth = true;
      for (std::uint32_t yy = y - 1; yy <= y + 1 && smooth; ++yy) {
        for (std::uint32_t xx = x - 1; xx <= x + 1 && smooth; ++xx) {
          const std::size_t j = std::size_t{yy} * w + xx;
          smooth = std::fabs(luma(source, j) - ls) <= kSmooth && std::fabs(luma(finished, j) - lf) <= kSmooth;
        }
      }
      if (smooth) bands[std::min(kBands - 1, static_cast<int>(ls / 256.0f * kBands))].push_back(i);
    }
  }
  std::vector<std::size_t> chosen;
  for (const auto& band : bands) {
    const std::size_t take = std::min(band.size(), kPerBand);
    for (std::size_t k = 0; k < take; ++k) chosen.push_back(band[k * band.size() / take]);
  }
  const auto row = [&](const RgbImage& f) {
    RgbImage r;
    r.width = static_cast<std::uint32_t>(chosen.size());
    r.height = chosen.empty() ? 0 : 1;
    r.data.reserve(chosen.size() * 3);
    for (const std::size_t i : chosen) r.data.insert(r.data.end(), f.data.begin() + 3 * i, f.data.begin() + 3 * i + 3);
    return r;
  };
  out.source = row(source);
  out.finished = row(finished);
  return out;
}

// The fit of the per-pixel dials to the samples, in place: Levenberg-
// Marquardt on the code-value differences of every sample, with a weak
// pull of each dial toward its rest so that a dial the samples do not need
// stays near it; derivatives by central differences 2.5 % of the dial's
// span wide, wide enough to see past the rounding to code values: a dial
// that moves only part of the tones (the shadows) moves a sample by a
// fraction of a code value over a narrower width, so the descent saw its
// slope as rounding and stopped short along the valley it shares with
// contrast. The number of sample renderings it took.
std::uint32_t fit_samples(const Samples& samples, std::optional<std::pair<float, float>> asshot_wb,
                          std::span<const Knob> knobs, float temp_rest, EditParams& edit) {
  constexpr std::size_t kIterations = 40;
  const auto with = [&](std::span<const double> p) {
    EditParams e = edit;
    for (std::size_t a = 0; a < knobs.size(); ++a) knobs[a].set(e, static_cast<float>(p[a]));
    return e;
  };
  const std::size_t n = samples.source.data.size();
  // A dial a whole span from its rest weighs as about 0.8 code values off
  // on every sample: enough to hold a dial the samples do not need, too
  // little to bend one they do.
  const double pull = 0.003 * std::sqrt(static_cast<double>(n));
  std::atomic<std::uint32_t> renders{0};
  const stack::geometry::Residuals residuals = [&](std::span<const double> p) {
    renders.fetch_add(1, std::memory_order_relaxed);
    const EditParams e = with(p);
    const RgbImage r = engine::develop_cpu(samples.source, e, asshot_wb);
    std::vector<double> out(n + knobs.size());
    for (std::size_t i = 0; i < n; ++i)
      out[i] = (static_cast<double>(r.data[i]) - samples.finished.data[i]) / 255.0;
    for (std::size_t a = 0; a < knobs.size(); ++a) {
      const Knob& k = knobs[a];
      const float rest = k.name == "wb_temp" ? temp_rest : k.rest();
      const double span = std::max(k.span, 1e-6f);
      out[n + a] = pull * k.prior * (k.get(e) - rest) / span;
    }
    return out;
  };
  std::vector<double> params, steps, lo, hi;
  for (const Knob& k : knobs) {
    params.push_back(k.get(edit));
    steps.push_back(0.025 * k.span);
    lo.push_back(k.lo);
    hi.push_back(k.hi);
  }
  // The samples' score is rough at the scale of a code value, so a descent
  // stops where no step it tries is better, and where that is depends on
  // its path along the valley: three descents from the rest, damped
  // differently at first, and the best of them (the first on a tie).
  std::vector<double> best = params;
  double best_rms = std::numeric_limits<double>::infinity();
  for (const double damping : {0.001, 0.01, 0.1}) {
    std::vector<double> p = params;
    const double rms = stack::geometry::levenberg_marquardt(p, residuals, kIterations, nullptr, {steps, lo, hi, damping});
    if (rms < best_rms) best_rms = rms, best = std::move(p);
  }
  edit = with(best);
  return renders.load();
}

// The scores, trace entries and kept-back trace records of stages run
// beside the fit's own, until the fit takes them up in the stages' order.
struct SideRun {
  std::uint32_t evals = 0;
  std::vector<std::pair<std::string, std::uint32_t>> trace;
  std::vector<std::string> log;
};

}  // namespace

float descend(const Problem& problem, EditParams& edit, std::span<const Knob> knobs, bool luma, std::uint8_t pair_mode,
              unsigned passes, std::uint32_t& evals, const Cancelled& cancelled) {
  return search(problem, edit, knobs, luma, pair_mode, passes, evals, cancelled, Aside{});
}

FitResult fit_traced(const RgbImage& source, const RgbImage& finished, std::optional<std::pair<float, float>> asshot_wb,
                     const camera_look::LookLut* look, const ElementFinder* finder, const Cancelled& cancelled,
                     const FitOptions& options) {
  Problem problem;
  const std::uint32_t long_side = std::max(source.width, source.height);
  const float s = long_side == 0 ? 1.0f : static_cast<float>(kFitSize) / static_cast<float>(long_side);
  if (s >= 1.0f) {
    problem.source = source;
  } else {
    const auto w = static_cast<std::uint32_t>(std::max(std::lround(s * static_cast<float>(source.width)), 1L));
    const auto h = static_cast<std::uint32_t>(std::max(std::lround(s * static_cast<float>(source.height)), 1L));
    problem.source = resize::resample(source, w, h, resize::Filter::Triangle);
  }
  problem.finished = resize::resample(finished, problem.source.width, problem.source.height, resize::Filter::Triangle);
  if (finder) {
    auto found = finder->find(problem.source);
    problem.water = std::move(found.water);
    problem.earth = std::move(found.earth);
    problem.air = std::move(found.air);
  }
  problem.target_luma = luma_plane(problem.finished);
  problem.look = look;
  problem.asshot_wb = asshot_wb;
  problem.options = options;
  problem.prepare(look ? 100.0f : 0.0f);
  const bool has_masks = problem.water || problem.earth || problem.air;

  EditParams edit{};
  edit.camera_look = look ? 100.0f : 0.0f;

  // Seeds and leashes from the start rendering and the target.
  std::vector<float> lr = luma_plane(render(problem, edit));
  std::vector<float> lt = problem.target_luma;
  std::sort(lr.begin(), lr.end());
  std::sort(lt.begin(), lt.end());
  auto median_lin = [](const std::vector<float>& l) { return l.empty() ? 0.0f : lin(l[l.size() / 2]); };
  const float gap = std::log2(std::max(median_lin(lt), 1e-4f) / std::max(median_lin(lr), 1e-4f));
  auto spread = [](const std::vector<float>& l) -> std::optional<float> {
    if (l.size() < 16) return std::nullopt;
    auto q = [&](float p) { return lin(l[static_cast<std::size_t>(std::lround(p * static_cast<float>(l.size() - 1)))]); };
    const float sp = std::log(std::max(q(0.7f), 1e-4f)) - std::log(std::max(q(0.3f), 1e-4f));
    if (!(sp > 0.05f)) return std::nullopt;
    return sp;
  };
  const auto sr = spread(lr), st = spread(lt);
  edit.contrast = sr && st ? std::clamp((*st / *sr - 1.0f) / 0.75f * 100.0f * 0.6f, -60.0f, 60.0f) : 0.0f;
  float ev_lo = -0.25f, ev_hi = 0.25f;
  if (!(std::fabs(gap) <= 0.25f)) {
    ev_lo = std::clamp(gap - 0.45f, -3.0f, 3.0f);
    ev_hi = std::clamp(gap + 0.45f, -3.0f, 3.0f);
  }
  lx_core::log::debug(kTarget, "exposure leash gap={} ev_lo={} ev_hi={}", gap, ev_lo, ev_hi);
  auto low = [](const std::vector<float>& l) {
    if (l.empty()) return 0.0f;
    return std::clamp(l[static_cast<std::size_t>(std::lround(static_cast<float>(l.size() - 1) * 0.01f))] / 255.0f,
                      0.0f, 1.0f);
  };
  const float pr = low(lr), pt = low(lt);
  const float blacks_hi = std::clamp((pt - pr) / std::max(1.0f - pr, 0.001f) / 0.4166667f * 100.0f + 6.0f, 10.0f, 100.0f);
  lx_core::log::debug(kTarget, "blacks leash blacks_hi={}", blacks_hi);
  if (options.fixed_dehaze) edit.dehaze = *options.fixed_dehaze;

  const Knob ev = ev_knob(ev_lo, ev_hi);
  Knob blacks = kBlacks;
  blacks.hi = blacks_hi;
  const bool fit_dehaze = !options.fixed_dehaze;
  std::vector<Knob> coarse{ev, blacks, kWhites};
  if (fit_dehaze) coarse.push_back(kDehaze);
  std::vector<Knob> veil;
  if (fit_dehaze) veil.push_back(kDehaze);
  veil.push_back(kClarity);
  const std::vector<Knob> elements{kWater, kEarth, kAir, ev};
  const std::vector<Knob> endpoints{ev, blacks, kWhites};
  const std::vector<Knob> zones{kShadows, kHighlights, kMidtones};
  const std::vector<Knob> shaping{kContrast, ev};
  const std::vector<Knob> colour{kTemp, kTint, kVibrance, kSaturation};
  std::vector<Knob> polish{ev, blacks, kWhites};
  polish.insert(polish.end(), shaping.begin(), shaping.end());
  polish.insert(polish.end(), colour.begin(), colour.end());
  polish.insert(polish.end(), veil.begin(), veil.end());
  if (has_masks) polish.insert(polish.end(), elements.begin(), elements.end());

  FitResult result;
  std::uint32_t evals = 0;
  const unsigned P = options.fast ? 1 : 2;
  auto stage = [&](std::string_view name, EditParams& e, std::span<const Knob> knobs, bool luma, std::uint8_t mode,
                   unsigned passes) {
    const std::uint32_t before = evals;
    const float best = search(problem, e, knobs, luma, mode, passes, evals, cancelled, Aside{});
    result.trace.emplace_back(std::string(name), evals - before);
    return best;
  };
  // A stage beside the fit's own: its counts and records wait in `side`.
  auto side_stage = [&](SideRun& side, const std::atomic<bool>* dropped, std::string_view name, EditParams& e,
                        std::span<const Knob> knobs, bool luma, std::uint8_t mode, unsigned passes) {
    const std::uint32_t before = side.evals;
    const float best = search(problem, e, knobs, luma, mode, passes, side.evals, cancelled, Aside{&side.log, dropped});
    side.trace.emplace_back(std::string(name), side.evals - before);
    return best;
  };
  auto take_up = [&](SideRun& side) {
    evals += side.evals;
    for (auto& entry : side.trace) result.trace.push_back(std::move(entry));
    for (const std::string& line : side.log) lx_core::log::emit(lx_core::log::Level::Trace, kTarget, line);
  };

  stage("coarse", edit, coarse, true, 0, P);
  if (options.veil) stage("veil", edit, veil, true, 0, P);
  if (has_masks) stage("elements", edit, elements, false, 0, P);
  // The two orders of the end points and the tone zones start from the
  // same edit and do not meet until compared, so they run side by side.
  EditParams swapped = edit;
  float zones_best = 0.0f;
  const auto plain_order = [&] {
    stage("endpoints", edit, endpoints, true, 0, P);
    zones_best = stage("zones", edit, zones, true, 0, P);
  };
  if (options.swap_order && !options.fast) {
    SideRun side;
    float swapped_best = 0.0f;
    parallel::both(plain_order, [&] {
      side_stage(side, nullptr, "zones-swapped", swapped, zones, true, 0, 2);
      swapped_best = side_stage(side, nullptr, "endpoints-swapped", swapped, endpoints, true, 0, 2);
    });
    take_up(side);
    if (zones_best > swapped_best) edit = swapped;
  } else {
    plain_order();
  }
  stage("shaping", edit, shaping, true, 0, P);
  stage("endpoints-again", edit, endpoints, true, 0, P);
  stage("colour", edit, colour, false, 0, options.fast ? 2 : 3);
  const std::uint8_t polish_mode = options.polish_pairs ? 1 : 0;
  const bool may_recheck = !options.fast && options.clarity_recheck;
  // The recheck starts from the edit before the polish, so it can run
  // beside the polish before the polish tells whether it is wanted (a
  // negative clarity); when it is not, its work is dropped unseen.
  EditParams u = edit;
  u.clarity = 0.0f;
  std::vector<Knob> without_clarity;
  for (const Knob& k : polish)
    if (k.name != "clarity") without_clarity.push_back(k);
  SideRun recheck;
  float u_best = 0.0f;
  bool rechecked = false;
  const auto run_recheck = [&](const std::atomic<bool>* dropped) {
    u_best = side_stage(recheck, dropped, "clarity-recheck", u, without_clarity, false, polish_mode, P);
    rechecked = true;
  };
  float polish_best = 0.0f;
  if (options.polish) {
    const auto run_polish = [&] { polish_best = stage("polish", edit, polish, false, polish_mode, P); };
    if (may_recheck) {
      parallel::run_ahead(run_polish, [&](const std::atomic<bool>& dropped) { run_recheck(&dropped); },
                          [&] { return edit.clarity < 0.0f; });
    } else {
      run_polish();
    }
  } else {
    polish_best = problem.cost(edit, false, polish);
  }
  if (edit.clarity < 0.0f && may_recheck) {
    if (!rechecked) run_recheck(nullptr);
    take_up(recheck);
    if (u_best <= 1.05f * polish_best) edit = u;
  }

  const float reference = asshot_wb ? asshot_wb->first : 6500.0f;
  {
    // The tone and colour samples, from the rest edit with the white
    // balance as shot, the look as fitted and no veil (but a fixed dehaze)
    // or element dials.
    // The check is asked once, as before a knob's line search: the whole
    // stage renders about as many pixels as a hundred and twenty
    // renderings of the fit size.
    const std::uint32_t before = evals;
    const Samples samples =
        tone_samples(problem.looked ? problem.looked->second : problem.source, problem.finished);
    if (samples.source.width >= kLeastSamples && !(cancelled && cancelled())) {
      const std::vector<Knob> per_pixel{ev,    blacks, kWhites,   kShadows,    kHighlights, kMidtones, kContrast,
                                        kTemp, kTint,  kVibrance, kSaturation, kCurveLow,   kCurveHigh};
      EditParams joint{};
      joint.camera_look = edit.camera_look;
      if (options.fixed_dehaze) joint.dehaze = *options.fixed_dehaze;
      joint.wb_temp = reference;
      evals += fit_samples(samples, asshot_wb, per_pixel, reference, joint) + 2;
      if (problem.cost(joint, false, polish) <= problem.cost(edit, false, polish)) edit = std::move(joint);
    }
    result.trace.emplace_back("tones", evals - before);
  }
  // A fitted curve that moves no point by a code value's worth is the
  // identity: none.
  if (!edit.curve.empty() && std::fabs(kCurveLow.get(edit)) < kCurveRest && std::fabs(kCurveHigh.get(edit)) < kCurveRest)
    edit.curve.clear();
  if (edit.wb_temp && std::fabs(*edit.wb_temp - reference) < 60.0f && std::fabs(edit.wb_tint) < 1.0f) {
    edit.wb_temp.reset();
    edit.wb_tint = 0.0f;
  }
  result.rmse = rmse(render(problem, edit), problem.finished);
  result.edit = std::move(edit);
  result.evals = evals;
  return result;
}

}  // namespace lx_image::learn::fit
