#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/propagate.hpp"
#include "lx_core/srgb.hpp"
#include "model_fixtures.hpp"

namespace lx_core::propagate {
namespace {

using model::EditParams;
using model::PhotoStats;

const PhotoStats kStats{0.02f, 0.3f, 0.9f, {0.3f, 0.3f, 0.3f}};

StyleDelta delta_with(float ev, std::optional<float> exposed_p50, std::optional<float> exposed_p99 = std::nullopt) {
  StyleDelta d;
  d.ev = ev;
  d.exposed_p50 = exposed_p50;
  d.exposed_p99 = exposed_p99;
  return d;
}

// Every member of the edit reaches another photograph through propagation,
// or is named here as left behind on purpose: an edit holding that member
// alone (as the busy edit sets it), made a delta and solved for a
// photograph with the same tones and white balance, gives the member back
// set, or at its default. A dial added without being carried fails here.
TEST(StyleDelta, EveryMemberOfTheEditIsCarriedOrListedAsLeftBehind) {
  const std::set<std::string_view> left_behind = {"retouch",  "remove_mode", "painted", "rotate90",
                                                  "flip_h",   "flip_v",      "crop",    "disabled"};
  const EditParams busy = model::testing::busy_edit(), neutral;
  std::set<std::string_view> named;
  model::for_each_dial<EditParams>([&](auto i) {
    const auto& row = std::get<decltype(i)::value>(json::Describe<EditParams>::fields);
    named.insert(row.name);
    EditParams one;
    one.*row.member = busy.*row.member;
    if (row.name == "disabled") {  // the busy edit switches nothing off
      one.disabled = {"vignette"};
      one.vignette = busy.vignette;
    }
    const StyleDelta d = style_delta(one, kStats, 5000.0f);
    const EditParams solved = solve_member(d, kStats, 5000.0f, std::nullopt, EvShift::known(0.0f));
    if (left_behind.contains(row.name)) {
      EXPECT_TRUE(solved.*row.member == neutral.*row.member) << row.name << " travelled";
    } else {
      EXPECT_FALSE(busy.*row.member == neutral.*row.member) << row.name << " is not set in the busy edit";
      EXPECT_FALSE(solved.*row.member == neutral.*row.member) << row.name << " was left behind";
    }
  });
  for (std::string_view n : left_behind) EXPECT_TRUE(named.contains(n)) << n << " is no member of the edit";
}

TEST(StyleDelta, KeepsLookLeavesFramingAndHandWorkBehind) {
  EditParams e;
  e.ev = 1.0f;
  e.wb_temp = 5000.0f;
  e.contrast = 12.0f;
  e.crop = model::Crop{0.1f, 0.1f, 0.5f, 0.5f, 3.0f};
  e.rotate90 = 1;
  e.retouch.resize(1);
  e.painted.resize(1);
  e.portrait.clothes.tops.touch_up = 4;
  e.portrait.clothes.tops.hue = 20.0f;
  model::MaskLayer painted_only;
  painted_only.mask_ids = {4};
  model::MaskLayer by_class;
  by_class.class_ids = {3};
  by_class.mask_ids = {4};
  e.layers = {painted_only, by_class};

  const StyleDelta d = style_delta(e, kStats, 6250.0f);
  ASSERT_EQ(d.layers.size(), 1u);
  EXPECT_EQ(d.layers[0].class_ids, (std::vector<std::uint16_t>{3}));
  EXPECT_TRUE(d.layers[0].mask_ids.empty());
  EXPECT_FALSE(d.portrait.clothes.tops.touch_up.has_value());
  EXPECT_EQ(d.portrait.clothes.tops.hue, 20.0f);
  EXPECT_FLOAT_EQ(*d.exposed_p50, 0.6f);
  EXPECT_FLOAT_EQ(*d.exposed_p99, 1.8f);
  EXPECT_FLOAT_EQ(*d.mired_shift, 200.0f - 160.0f);
  EXPECT_FLOAT_EQ(d.tone_anchors[1], lx_core::srgb::encode(0.3f));

  // Solved back, geometry and hand work are at their defaults.
  const EditParams solved = solve_member(d, kStats, 6250.0f, std::nullopt, EvShift::known(0.0f));
  EXPECT_FALSE(solved.crop.has_value());
  EXPECT_EQ(solved.rotate90, 0);
  EXPECT_TRUE(solved.retouch.empty());
  EXPECT_TRUE(solved.painted.empty());
  EXPECT_FLOAT_EQ(*solved.wb_temp, 5000.0f);
  EXPECT_EQ(solved.contrast, 12.0f);

  e.ev = 0.0f;
  const StyleDelta flat = style_delta(e, kStats, std::nullopt);
  EXPECT_FALSE(flat.exposed_p50.has_value());
  EXPECT_FALSE(flat.exposed_p99.has_value());
  EXPECT_FALSE(flat.mired_shift.has_value());
}

TEST(SolveMember, ExposureByShiftMode) {
  struct Case {
    const char* name;
    StyleDelta delta;
    EvShift shift;
    float p99;
    float ev;
  };
  const Case cases[] = {
      // An edit without exposure gives ev 0 unless the photo decides.
      {"no exposed level, known shift", delta_with(0.0f, std::nullopt), EvShift::known(2.0f), 0.9f, 0.0f},
      {"no exposed level, unknown", delta_with(0.7f, std::nullopt), EvShift::unknown(), 0.9f, 0.0f},
      {"known +5 adds 3", delta_with(0.5f, 0.4f), EvShift::known(5.0f), 0.9f, 3.5f},
      {"known -5 takes 3", delta_with(0.5f, 0.4f), EvShift::known(-5.0f), 0.9f, -2.5f},
      {"known within range", delta_with(0.5f, 0.4f), EvShift::known(-1.25f), 0.9f, -0.75f},
      // Unknown: room = log2(0.98 / 0.245) = 2 above the delta's ev is not taken.
      {"unknown, room above", delta_with(1.0f, 0.4f), EvShift::unknown(), 0.245f, 1.0f},
      // room = log2(0.98 / 0.49) = 1, below the delta's 1.5.
      {"unknown, room below", delta_with(1.5f, 0.4f), EvShift::unknown(), 0.49f, 1.0f},
      // room = log2(0.98 / 0.98 × 8) = −3: held at 1.25 below.
      {"unknown, floor", delta_with(1.0f, 0.4f), EvShift::unknown(), 1.0f * 7.84f, -0.25f},
      // The target is the exposed 99th percentile when it is above 0.98.
      {"unknown, exposed p99 target", delta_with(2.5f, 0.4f, 1.96f), EvShift::unknown(), 0.49f, 2.0f},
  };
  for (const Case& c : cases) {
    PhotoStats s = kStats;
    s.p99 = c.p99;
    const EditParams e = solve_member(c.delta, s, std::nullopt, std::nullopt, c.shift);
    EXPECT_NEAR(e.ev, c.ev, 1e-5f) << c.name;
  }
}

TEST(SolveMember, AutomaticExposureFollowsThePhotosOwnTones) {
  // A dark photo: p99 0.245 leaves room 2, so ev = 0 + clamp(0.5) = 0.5;
  // its median 0.045 is then 1.5 stops short, and the shadows lift by 20.
  const PhotoStats dark{0.01f, 0.045f, 0.245f, {}};
  StyleDelta d = delta_with(0.0f, std::nullopt);
  d.shadows = 10.0f;
  EditParams e = solve_member(d, dark, std::nullopt, std::nullopt, EvShift::automatic());
  EXPECT_NEAR(e.ev, 0.5f, 1e-5f);
  EXPECT_NEAR(e.shadows, 30.0f, 1e-3f);
  EXPECT_EQ(e.highlights, 0.0f);

  // A clipped bright photo: no room, so ev is held at 0 at most; a bright
  // median pulls the highlights down by at most 1.25 × 40.
  const PhotoStats bright{0.5f, 0.9f, 0.99f, {}};
  e = solve_member(delta_with(1.0f, 0.5f), bright, std::nullopt, std::nullopt, EvShift::automatic());
  EXPECT_LE(e.ev, 0.0f);
  EXPECT_GE(e.highlights, -50.0f);
  EXPECT_LT(e.highlights, 0.0f);
}

TEST(SolveMember, WhiteBalanceFromShiftFallbackOrNone) {
  StyleDelta d;
  d.wb_tint = 7.0f;
  const WhiteBalance key_wb{4800.0f, -3.0f};
  struct Case {
    const char* name;
    std::optional<float> mired;
    std::optional<float> asshot;
    std::optional<WhiteBalance> fallback;
    std::optional<float> temp;
    float tint;
  };
  const Case cases[] = {
      {"shift applied", 40.0f, 6250.0f, key_wb, 5000.0f, 7.0f},
      {"pushed past the cold end", -1000.0f, 6250.0f, std::nullopt, 20000.0f, 7.0f},
      {"pushed past the warm end", 1000.0f, 6250.0f, std::nullopt, 1800.0f, 7.0f},
      {"no as-shot: the key's own", 40.0f, std::nullopt, key_wb, 4800.0f, -3.0f},
      {"no shift: the key's own", std::nullopt, 6250.0f, key_wb, 4800.0f, -3.0f},
      {"no as-shot, no fallback", 40.0f, std::nullopt, std::nullopt, std::nullopt, 7.0f},
      {"fallback without temperature", std::nullopt, 6250.0f, WhiteBalance{std::nullopt, 9.0f}, std::nullopt, 7.0f},
  };
  for (const Case& c : cases) {
    d.mired_shift = c.mired;
    const EditParams e = solve_member(d, kStats, c.asshot, c.fallback, EvShift::unknown());
    ASSERT_EQ(e.wb_temp.has_value(), c.temp.has_value()) << c.name;
    if (c.temp) {
      EXPECT_NEAR(*e.wb_temp, *c.temp, 0.5f) << c.name;
    }
    EXPECT_EQ(e.wb_tint, c.tint) << c.name;
  }
}

TEST(ReanchorCurve, MapsThroughTheAnchorsOnlyWhenBothIncrease) {
  const std::array<float, 3> from{0.1f, 0.4f, 0.8f};
  const std::array<float, 3> to{0.2f, 0.5f, 0.9f};
  const std::vector<model::Point> pts{{1.0f, 1.0f},  {0.4f, 0.6f}, {0.0f, 0.0f},
                                      {0.25f, 0.3f}, {NAN, 0.5f},  {0.6f, 0.6f}};
  const auto out = reanchor_curve(pts, from, to);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], (model::Point{0.0f, 0.0f}));
  // Both ends mapped: 0.25 halfway between 0.2 and 0.5, 0.3 two thirds of
  // the way.
  EXPECT_FLOAT_EQ(out[1][0], 0.35f);
  EXPECT_FLOAT_EQ(out[1][1], 0.4f);
  EXPECT_EQ(out[2][0], 0.5f);  // a1 lands exactly on b1
  EXPECT_FLOAT_EQ(out[2][1], 0.7f);
  // A point on the identity stays on it, so leaves the other photograph's
  // tone where it is.
  EXPECT_FLOAT_EQ(out[3][0], 0.7f);
  EXPECT_EQ(out[3][0], out[3][1]);
  // 1 stays 1; the NaN x became 1, its y kept, and sorts after it (stable).
  EXPECT_EQ(out[4], (model::Point{1.0f, 1.0f}));
  EXPECT_EQ(out[5], (model::Point{1.0f, 0.5f}));

  const std::array<float, 3> flat{0.0f, 0.4f, 0.8f};  // a photo with p01 of 0
  const std::array<float, 3> reversed{0.5f, 0.4f, 0.8f};
  for (const auto& bad : {flat, reversed}) {
    EXPECT_EQ(reanchor_curve(pts, bad, to).size(), pts.size());
    EXPECT_EQ(reanchor_curve(pts, bad, to)[0], pts[0]);
    EXPECT_EQ(reanchor_curve(pts, from, bad)[1], pts[1]);
  }
  EXPECT_TRUE(reanchor_curve({}, from, to).empty());
}

TEST(MeanDelta, WeightsAndTheirFallbacks) {
  EXPECT_FALSE(mean_delta_weighted({}, {}).has_value());
  StyleDelta a = delta_with(1.0f, 0.25f);
  a.contrast = 10.0f;
  a.dehaze = 2.0f;  // below 3: takes no part
  a.mired_shift = 30.0f;
  a.denoise_method = model::DenoiseMethod::Ai;
  StyleDelta b = delta_with(3.0f, 1.0f);
  b.contrast = 30.0f;
  b.dehaze = 10.0f;
  b.denoise_method = model::DenoiseMethod::Yond;
  b.curve = {{0.5f, 0.6f}};
  const StyleDelta both[] = {a, b};

  const float three_to_one[] = {3.0f, 1.0f};
  auto m = mean_delta_weighted(both, three_to_one);
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ(m->ev, 1.5f);
  EXPECT_FLOAT_EQ(m->contrast, 15.0f);
  EXPECT_FLOAT_EQ(*m->exposed_p50, 0.5f);  // geometric mean, unweighted
  EXPECT_FALSE(m->exposed_p99.has_value());
  EXPECT_FLOAT_EQ(*m->mired_shift, 30.0f);
  EXPECT_FLOAT_EQ(m->dehaze, 10.0f);
  EXPECT_EQ(m->denoise_method, model::DenoiseMethod::Ai);  // a tie goes to the first
  EXPECT_TRUE(m->curve.empty());

  const float wrong_count[] = {5.0f};
  EXPECT_FLOAT_EQ(mean_delta_weighted(both, wrong_count)->contrast, 20.0f);
  const float none[] = {0.0f, -2.0f};
  m = mean_delta_weighted(both, none);
  EXPECT_EQ(m->contrast, 0.0f);
  EXPECT_EQ(m->ev, 0.0f);
  EXPECT_EQ(m->vignette.size, 0.0f);
}

// The master curves the edit fit makes (points at the fitted x positions)
// average point by point with the deltas' weights; a delta without a curve
// counts as the identity, one with a curve drawn elsewhere takes no part.
TEST(MeanDelta, FittedCurvesAverageAtTheirPoints) {
  using Curve = std::vector<model::Point>;
  const auto fitted = [](float low, float high) {
    return Curve{{kFittedCurveX[0], kFittedCurveX[0] + low}, {kFittedCurveX[1], kFittedCurveX[1] + high}};
  };
  struct Case {
    const char* name;
    std::vector<Curve> curves;
    std::vector<float> weights;
    Curve mean;
  };
  const std::vector<Case> cases{
      {"two fitted, weighed 3 to 1", {fitted(-0.04f, 0.08f), fitted(0.0f, -0.04f)}, {3.0f, 1.0f},
       fitted(-0.03f, 0.05f)},
      {"one without a curve is the identity", {fitted(-0.04f, 0.08f), {}}, {1.0f, 1.0f}, fitted(-0.02f, 0.04f)},
      {"a hand-drawn curve takes no part", {fitted(-0.04f, 0.08f), {{0.5f, 0.9f}}}, {1.0f, 3.0f},
       fitted(-0.04f, 0.08f)},
      {"the fitted points in another order are drawn by hand",
       {{{kFittedCurveX[1], 0.9f}, {kFittedCurveX[0], 0.2f}}, {}}, {1.0f, 1.0f}, {}},
      {"no fitted curve: none", {{}, {{0.5f, 0.9f}}}, {1.0f, 1.0f}, {}},
      {"no weight where the curves are", {fitted(-0.04f, 0.08f), {}}, {0.0f, 0.0f}, {}},
  };
  for (const Case& c : cases) {
    std::vector<StyleDelta> deltas(c.curves.size());
    for (std::size_t i = 0; i < deltas.size(); ++i) deltas[i].curve = c.curves[i];
    deltas[0].curve_r = {{0.5f, 0.7f}};
    const auto m = mean_delta_weighted(deltas, c.weights);
    ASSERT_TRUE(m) << c.name;
    ASSERT_EQ(m->curve.size(), c.mean.size()) << c.name;
    for (std::size_t k = 0; k < c.mean.size(); ++k) {
      EXPECT_EQ(m->curve[k][0], c.mean[k][0]) << c.name;
      EXPECT_NEAR(m->curve[k][1], c.mean[k][1], 1e-6f) << c.name;
    }
    EXPECT_TRUE(m->curve_r.empty()) << c.name;
  }
}

TEST(LeanToward, EndsOfTheWeight) {
  StyleDelta from = delta_with(0.2f, 0.3f);
  from.contrast = 10.0f;
  from.mired_shift = 50.0f;
  from.denoise_method = model::DenoiseMethod::Ai;
  from.curve = {{0.2f, 0.9f}};
  StyleDelta toward = delta_with(1.0f, 0.6f, 0.9f);
  toward.contrast = 40.0f;
  toward.denoise_method = model::DenoiseMethod::Yond;
  toward.curve = {{0.5f, 0.7f}};
  toward.colors.resize(2);
  toward.layers.resize(1);
  toward.tone_anchors = {0.1f, 0.5f, 0.9f};

  const StyleDelta w0 = lean_toward(from, toward, 0.0f);
  EXPECT_EQ(w0.contrast, 10.0f);
  EXPECT_EQ(w0.ev, 1.0f);
  EXPECT_EQ(w0.exposed_p99, 0.9f);
  EXPECT_EQ(w0.colors.size(), 2u);
  EXPECT_EQ(w0.layers.size(), 1u);
  EXPECT_EQ(w0.tone_anchors, toward.tone_anchors);
  EXPECT_EQ(w0.curve, (std::vector<model::Point>{{0.5f, 0.5f}}));  // straightened
  EXPECT_EQ(w0.mired_shift, 50.0f);

  const StyleDelta w1 = lean_toward(from, toward, 1.5f);  // clamped to 1
  EXPECT_EQ(w1.contrast, 40.0f);
  EXPECT_EQ(w1.curve, toward.curve);
  EXPECT_EQ(w1.denoise_method, model::DenoiseMethod::Ai);
  EXPECT_EQ(w1.mired_shift, 0.0f);

  const StyleDelta half = lean_toward(from, toward, 0.5f);
  EXPECT_FLOAT_EQ(half.contrast, 25.0f);
  EXPECT_FLOAT_EQ(*half.mired_shift, 25.0f);
  EXPECT_FLOAT_EQ(half.curve[0][1], 0.6f);
}

}  // namespace
}  // namespace lx_core::propagate
