// Automatic tone. Every candidate is a full render of the small frame
// through the develop chain with default side inputs; the searches have a
// fixed number of halvings (8 for limit and safety searches, 10 for target
// searches), so the number of renders is bounded.
#include "lx_image/autotone.hpp"

#include <array>
#include <cmath>
#include <functional>

#include "lx_core/srgb.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"

namespace lx_image::autotone {
namespace {

using lx_core::model::EditParams;
using num::clamp;

// This is a share of all pixels, tested for the dark and bright ends separately: on a million
// pixels, 250 more may clip at each end.
constexpr float kClipSlack = 0.00025f;  // a candidate may clip this much more than the base

// Renders one trial edit per call. The as-shot white balance is only referenced, so it must
// outlive the renderer.
struct Renderer {
  DynamicImage frame;
  const engine::AsShotWb& as_shot;
  RgbImage operator()(const EditParams& e) const { return engine::develop(frame, e, as_shot); }
};

// Limit search: the extreme when it passes, else 8 halvings towards the safe end.
float limit_search(float extreme, float safe, const std::function<bool(float)>& passes) {
  // The safe end is returned without being tested, so callers pass a value they already accept.
  // The result is that end or a value that passed, never a failing one. From -100 towards 0, the
  // first trial is -50 and the last step is 100 / 256, about 0.4.
  if (passes(extreme)) return extreme;
  float failing = extreme, passing = safe;
  for (int i = 0; i < 8; ++i) {
    const float m = (failing + passing) / 2.0f;
    (passes(m) ? passing : failing) = m;
  }
  return passing;
}

// Target search: the dial value in [a, b] whose measurement crosses t.
float target_search(float a, float b, const std::function<float(float)>& measure, float t) {
  auto sign = [](float d) { return d >= 0.0f ? 1 : -1; };  // exactly 0 counts as positive
  const float fa = measure(a), fb = measure(b);
  const int sa = sign(fa - t), sb = sign(fb - t);
  // Both ends lie on the same side of the target, so there is no crossing to halve towards; the
  // nearer end wins, and a tie goes to a.
  if (sa == sb) return std::fabs(fb - t) < std::fabs(fa - t) ? b : a;
  float lo = a, hi = b;
  // lo keeps the sign measured at a, so the search works whether the measurement rises or falls
  // along the dial. An interval of 120 shrinks to about 0.12.
  for (int i = 0; i < 10; ++i) {
    const float m = (lo + hi) / 2.0f;
    (sign(measure(m) - t) == sa ? lo : hi) = m;
  }
  return (lo + hi) / 2.0f;
}

// A y within 0.001 of 0.5 gives no points at all, so a neutral result leaves the curve empty.
std::vector<lx_core::model::Point> midtone_curve(float y) {
  if (std::fabs(y - 0.5f) < 0.001f) return {};
  return {lx_core::model::Point{0.5f, clamp(y, 0.08f, 0.92f)}};
}

}  // namespace

ToneStats stats(const RgbImage& frame) {
  ToneStats s;
  const std::size_t n = frame.pixel_count();
  if (n == 0) return s;
  std::array<std::size_t, 256> hist{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = frame.data.data() + 3 * i;
    const float y = luma::rec709(p[0], p[1], p[2]);
    ++hist[num::to_u8(y)];
  }
  auto percentile = [&](double q) {
    // The rank of the wanted pixel, counted from the darkest: with 1000 pixels, q = 0.0025 gives
    // 2.5, rounded up to the 3rd.
    const auto target = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(q * static_cast<double>(n))), 1);
    std::size_t run = 0;
    for (int b = 0; b < 256; ++b) {
      run += hist[b];
      if (run >= target) return static_cast<float>(b) / 255.0f;
    }
    return 1.0f;
  };
  s.p0025 = percentile(0.0025);
  s.p10 = percentile(0.1);
  s.p50 = percentile(0.5);
  s.p90 = percentile(0.9);
  s.p9975 = percentile(0.9975);
  return s;
}

std::pair<float, float> clipped(const RgbImage& frame) {
  const std::size_t n = frame.pixel_count();
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = frame.data.data() + 3 * i;
    // One channel at 0 or 1 is enough, and one at 254 or 255 for the bright end, so a pixel such
    // as (0, 90, 255) counts in both.
    if (p[0] < 2 || p[1] < 2 || p[2] < 2) ++lo;
    if (p[0] > 253 || p[1] > 253 || p[2] > 253) ++hi;
  }
  // Dividing by 1 for an empty frame gives shares of 0 instead of NaN.
  const double d = n == 0 ? 1.0 : static_cast<double>(n);
  return {static_cast<float>(lo / d), static_cast<float>(hi / d)};
}

// Searches blacks alone, with every other dial as the edit has it. The budget is one more pixel in
// a hundred clipped dark, relative to blacks at 0; bright clipping is not looked at.
float black_point(const RgbImage& frame, const EditParams& edit, const engine::AsShotWb& as_shot) {
  const Renderer render{frame, as_shot};
  EditParams e = edit.clone();
  e.blacks = 0.0f;
  const float base = clipped(render(e)).first;
  return limit_search(-100.0f, 0.0f, [&](float v) {
    e.blacks = v;
    return clipped(render(e)).first <= base + 0.01f;
  });
}

AutoToneResult fit(const RgbImage& frame, const EditParams& edit, const engine::AsShotWb& as_shot) {
  const Renderer render{frame, as_shot};
  // Measured with the edit's own whites and blacks, before they are zeroed, for the comparison at
  // the end.
  const ToneStats s0 = stats(render(edit));
  EditParams w = edit.clone();
  w.whites = 0.0f;
  w.blacks = 0.0f;
  const RgbImage x = render(w);
  if (stats(x).spread() < 0.06f)
    return {edit.clone(), "this frame's tones are all within a few percent of each other, so there is no range to stretch"};
  const auto base = clipped(x);
  auto passes_clip = [&](const EditParams& e) {
    const auto c = clipped(render(e));
    return c.first <= base.first + kClipSlack && c.second <= base.second + kClipSlack;
  };
  auto on_dial = [&](float EditParams::*dial) {
    // The dial is captured by value because the returned closure outlives this parameter; w is
    // captured by reference, so each search sees the dials settled before it.
    return [&, dial](float v) {
      EditParams c = w.clone();
      c.*dial = v;
      return passes_clip(c);
    };
  };
  // Blacks go first and whites are then tested on top of them, both against the same base, so the
  // two together stay within one slack.
  w.blacks = limit_search(-100.0f, 0.0f, on_dial(&EditParams::blacks));
  w.whites = limit_search(100.0f, 0.0f, on_dial(&EditParams::whites));

  const float m = stats(render(w)).p50;
  if (m < 0.3f || m > 0.6f) {
    // A median outside 0.3 ... 0.6 is only brought to the nearer edge, not to the middle.
    const float t = m < 0.3f ? 0.3f : 0.6f;
    const float ev0 = w.ev;
    // The exposure step is estimated as a ratio of linear light: a median of 0.2 aimed at 0.3 asks
    // for about 1.15 stops. The floor keeps a black median from dividing by zero.
    const float est = clamp(ev0 + std::log2(lx_core::srgb::decode(t) / std::max(lx_core::srgb::decode(m), 0.0001f)),
                            ev0 - 1.5f, ev0 + 1.5f);
    const float found = target_search(std::min(ev0, est), std::max(ev0, est), [&](float v) {
      EditParams c = w.clone();
      c.ev = v;
      return stats(render(c)).p50;
    }, t);
    // If the found exposure clips too much, it backs off towards the exposure the edit came with.
    w.ev = limit_search(found, ev0, on_dial(&EditParams::ev));
  }
  if (s0.spread() - stats(render(w)).spread() > 0.01f)
    return {edit.clone(), "the fit would have used less of the range than the frame already does, so it was left alone"};
  return {std::move(w), std::nullopt};
}

// Refines a successful fit in a fixed order: shadows, midtone curve, highlights, then the end
// points. Each step measures a fresh render that includes the earlier ones. A declined fit is
// passed straight back.
AutoToneResult balance(const RgbImage& frame, const EditParams& edit, const engine::AsShotWb& as_shot) {
  AutoToneResult f = fit(frame, edit, as_shot);
  if (f.declined) return f;
  const Renderer render{frame, as_shot};
  EditParams b = std::move(f.edit);
  // The base is now the fitted render, so this slack comes on top of the one the fit could already
  // use.
  const auto base = clipped(render(b));
  auto passes_clip = [&](const EditParams& e) {
    const auto c = clipped(render(e));
    return c.first <= base.first + kClipSlack && c.second <= base.second + kClipSlack;
  };
  // Target search then safety search on one dial, measuring one percentile.
  auto tune = [&](float EditParams::*dial, float ToneStats::*pct, float lo, float hi, float t) {
    const float found = target_search(lo, hi, [&](float v) {
      EditParams c = b.clone();
      c.*dial = v;
      return stats(render(c)).*pct;
    }, t);
    return limit_search(found, 0.0f, [&](float v) {
      EditParams c = b.clone();
      c.*dial = v;
      return passes_clip(c);
    });
  };

  {
    const float m = stats(render(b)).p10;
    // The inner clamp picks the nearest value in the wanted band, the outer one limits the move: a
    // p10 of 0.25 asks for 0.14 but gets 0.19.
    const float t = clamp(clamp(m, 0.04f, 0.14f), m - 0.06f, m + 0.06f);
    b.shadows = tune(&EditParams::shadows, &ToneStats::p10, -60.0f, 60.0f, t);
  }
  // Only an empty curve or a single midtone point is replaced; a curve with any other shape is
  // kept as it is.
  if (b.curve.empty() || (b.curve.size() == 1 && std::fabs(b.curve[0][0] - 0.5f) <= 0.001f)) {
    const float m = stats(render(b)).p50;
    const float t = clamp(clamp(m, 0.34f, 0.52f), m - 0.06f, m + 0.06f);
    auto with_curve = [&](float y) {
      EditParams c = b.clone();
      c.curve = midtone_curve(y);
      return c;
    };
    const float found = target_search(0.3f, 0.7f, [&](float y) { return stats(render(with_curve(y))).p50; }, t);
    const float y = limit_search(found, 0.5f, [&](float v) { return passes_clip(with_curve(v)); });
    b.curve = midtone_curve(y);
  }
  {
    const float m = stats(render(b)).p90;
    const float t = clamp(clamp(m, 0.72f, 0.88f), m - 0.08f, m + 0.08f);
    b.highlights = tune(&EditParams::highlights, &ToneStats::p90, -60.0f, 60.0f, t);
  }
  auto on_dial = [&](float EditParams::*dial) {
    return [&, dial](float v) {
      EditParams c = b.clone();
      c.*dial = v;
      return passes_clip(c);
    };
  };
  // The tone dials may have left room at the ends. Starting from the present values, these
  // searches can only push blacks lower and whites higher, or leave them.
  b.blacks = limit_search(-100.0f, b.blacks, on_dial(&EditParams::blacks));
  b.whites = limit_search(100.0f, b.whites, on_dial(&EditParams::whites));
  return {std::move(b), std::nullopt};
}

}  // namespace lx_image::autotone
