#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/layer_pass.hpp"
#include "engine/tone_region.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/numeric.hpp"
#include "simd.hpp"
#include "lx_image/engine/develop.hpp"
#include "test_frames.hpp"

namespace lx_image::engine {
namespace {

using lx_core::model::EditParams;
using lx_core::model::MaskLayer;

// A layer selecting classes, with its selection mask covering the rectangle
// [x0, x1) x [y0, y1) of a w x h frame.
struct Fixture {
  EditParams edit;
  DevelopExtras extras;
};

MaskRef box_mask(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                 std::uint32_t y1) {
  auto m = std::make_shared<Mask>(w, h);
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) m->row(y)[x] = 255;
  return m;
}

MaskLayer brighter(float ev = 1.0f) {
  MaskLayer l;
  l.class_ids = {2};
  l.params.ev = ev;
  return l;
}

const RgbImage kFrame = test::scene(48, 32);

RgbImage render(const EditParams& e, const DevelopExtras& x) { return develop_with(DynamicImage(kFrame), e, std::nullopt, x); }

TEST(LayerPass, GatesDecideWhichLayersRender) {
  const RgbImage plain = render(EditParams{}, DevelopExtras{});
  struct Case {
    const char* name;
    MaskLayer layer;
    MaskRef selection;
    bool changes;
  } cases[] = {
      {"opacity 0.001 is skipped", [] { auto l = brighter(); l.opacity = 0.001f; return l; }(), box_mask(48, 32, 0, 0, 48, 32), false},
      {"full opacity renders", brighter(), box_mask(48, 32, 0, 0, 48, 32), true},
      {"disabled", [] { auto l = brighter(); l.enabled = false; return l; }(), box_mask(48, 32, 0, 0, 48, 32), false},
      {"identity dials", brighter(0.0f), box_mask(48, 32, 0, 0, 48, 32), false},
      {"empty selection", brighter(), box_mask(48, 32, 0, 0, 0, 0), false},
      {"empty selection, inverted", [] { auto l = brighter(); l.invert = true; return l; }(), box_mask(48, 32, 0, 0, 0, 0), false},
      {"selects nothing at all", [] { auto l = brighter(); l.class_ids.clear(); return l; }(), box_mask(48, 32, 0, 0, 48, 32), false},
      {"selection mask of width 0", brighter(), box_mask(0, 32, 0, 0, 0, 0), false},
  };
  for (const Case& c : cases) {
    EditParams e;
    e.layers = {c.layer};
    DevelopExtras x;
    x.layer_masks = {c.selection};
    EXPECT_EQ(render(e, x) != plain, c.changes) << c.name;
  }
  // The smallest opacity that renders still moves some pixel by at most a level.
  EditParams e;
  e.layers = {brighter()};
  e.layers[0].opacity = 0.0011f;
  DevelopExtras x;
  x.layer_masks = {box_mask(48, 32, 0, 0, 48, 32)};
  const RgbImage faint = render(e, x);
  for (std::size_t i = 0; i < faint.data.size(); ++i) EXPECT_NEAR(faint.data[i], plain.data[i], 1);
}

TEST(LayerPass, CoveredAndInvertedRegionsChangeOnlyWhereTheyShould) {
  const RgbImage plain = render(EditParams{}, DevelopExtras{});
  for (bool invert : {false, true}) {
    EditParams e;
    e.layers = {brighter()};
    e.layers[0].invert = invert;
    DevelopExtras x;
    x.layer_masks = {box_mask(48, 32, 10, 8, 20, 16)};
    const RgbImage out = render(e, x);
    const bool inside_changed = out.at(15, 12)[1] != plain.at(15, 12)[1];
    const bool outside_changed = out.at(40, 28)[1] != plain.at(40, 28)[1];
    EXPECT_EQ(inside_changed, !invert);
    EXPECT_EQ(outside_changed, invert);
  }
}

TEST(LayerPass, OverlappingLayersBlendOneAfterAnother) {
  EditParams e;
  e.layers = {brighter(1.0f), brighter(-1.0f)};
  DevelopExtras x;
  x.layer_masks = {box_mask(48, 32, 0, 0, 30, 32), box_mask(48, 32, 20, 0, 48, 32)};
  const RgbImage both = render(e, x);
  // Where the second covers, it wins with its own dials (the photograph's
  // plus -1 EV), not the first layer's added on top.
  EditParams alone;
  alone.ev = -1.0f;
  const RgbImage darker = render(alone, DevelopExtras{});
  EXPECT_TRUE(std::equal(both.at(25, 5), both.at(25, 5) + 3, darker.at(25, 5)));
}

TEST(LayerPass, PartialCoverageBlendsByTheFormulaInEveryKernelVersion) {
  // Coverage rising across the frame, and coverage in runs of 0 and 255
  // with soft edges between them; opacity 0.7 and 1, plain and inverted:
  // every pixel is round(D a + R (1 - a)) where a > 0, in every blend
  // version.
  auto ramp = std::make_shared<Mask>(48, 32), runs = std::make_shared<Mask>(48, 32);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 48; ++x) {
      ramp->row(y)[x] = static_cast<std::uint8_t>((x * 255 + y * 97) / 47 % 256);
      const std::uint32_t band = (x + 3 * y) % 40;
      runs->row(y)[x] = band < 17 ? 0 : band < 35 ? 255 : static_cast<std::uint8_t>(50 * (band - 34));
    }
  EditParams base;
  base.contrast = 10.0f;
  EditParams lit = base.clone();
  lit.ev = 1.0f;
  const RgbImage r = render(base, DevelopExtras{}), d = render(lit, DevelopExtras{});
  for (const auto& mask : {ramp, runs})
    for (const float opacity : {0.7f, 1.0f})
      for (bool invert : {false, true}) {
        EditParams e = base.clone();
        e.layers = {brighter(1.0f)};
        e.layers[0].opacity = opacity;
        e.layers[0].invert = invert;
        DevelopExtras x;
        x.layer_masks = {mask};
        RgbImage expect = r;
        for (std::size_t i = 0; i < mask->data.size(); ++i) {
          const float c = static_cast<float>(mask->data[i]) / 255.0f;
          const float a = invert ? (1.0f - c) * opacity : c * opacity;
          if (!(a > 0.0f)) continue;
          for (int ch = 0; ch < 3; ++ch)
            expect.data[3 * i + ch] = num::to_u8(static_cast<float>(d.data[3 * i + ch]) * a +
                                                 static_cast<float>(r.data[3 * i + ch]) * (1.0f - a));
        }
        for (const simd::Width level : {simd::Width::baseline, simd::Width::avx2, simd::Width::avx512}) {
          simd::force_widest(level);
          EXPECT_EQ(render(e, x), expect) << (mask == ramp ? "ramp" : "runs") << ", opacity " << opacity
                                          << (invert ? ", inverted" : ", plain") << ", level "
                                          << static_cast<int>(level);
        }
        simd::force_baseline(false);
      }
}

// The layer pass as written: the photograph developed whole, then each
// layer developed whole and blended by the formula, one after another.
RgbImage layered_by_hand(const RgbImage& g, const EditParams& e, const DevelopExtras& x) {
  EditParams plain = e.clone();
  plain.layers.clear();
  RgbImage picture = develop_body(g, plain, std::nullopt, x);
  for (std::size_t i = 0; i < e.layers.size(); ++i) {
    const MaskLayer& layer = e.layers[i];
    if (!layer_takes_part(layer)) continue;
    const Mask* selection = i < x.layer_masks.size() ? x.layer_masks[i].get() : nullptr;
    const Mask c = layer_coverage(selection, {}, layer, e, g.width, g.height, &g);
    if (std::all_of(c.data.begin(), c.data.end(), [](std::uint8_t v) { return v == 0; })) continue;
    const RgbImage d = develop_body(g, layer_edit(plain, layer.params), std::nullopt, DevelopExtras{});
    const float alpha = num::clamp(layer.opacity, 0.0f, 1.0f);
    for (std::size_t p = 0; p < c.data.size(); ++p) {
      const float k = static_cast<float>(c.data[p]) / 255.0f;
      const float a = layer.invert ? (1.0f - k) * alpha : k * alpha;
      if (!(a > 0.0f)) continue;
      for (int ch = 0; ch < 3; ++ch)
        picture.data[3 * p + ch] = num::to_u8(static_cast<float>(d.data[3 * p + ch]) * a +
                                              static_cast<float>(picture.data[3 * p + ch]) * (1.0f - a));
    }
  }
  return picture;
}

TEST(LayerPass, WhatALaterLayerReplacesWholeIsLeftOutWithTheSameBytes) {
  // Layers at opacity 1 replace the pixels they cover fully (or, inverted,
  // those they leave out), so the photograph and the earlier layers are not
  // developed there. Overlapping layers, inverted ones, layers with their
  // own ranges, on photographs with and without ranges, with a vignette,
  // with clarity (the photograph then develops whole), a layer with
  // clarity (a whole-frame layer), opacity just below 1, and more layers
  // than are held at once: every render gives the plain pass's bytes, in
  // bands of any height and on any number of threads.
  const RgbImage g = test::scene(203, 131);
  const auto quarter = [](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    return box_mask(51, 33, x0, y0, x1, y1);  // upscaled to soft edges
  };
  const auto layer = [](float ev, float opacity, bool invert) {
    MaskLayer l = brighter(ev);
    l.opacity = opacity;
    l.invert = invert;
    l.params.saturation = 15.0f;
    return l;
  };
  struct Case {
    const char* name;
    void (*photo)(EditParams&);
    std::vector<MaskLayer> layers;
    std::vector<MaskRef> masks;
  };
  const auto ranges = [](EditParams& e) {
    e.contrast = 20.0f;
    e.colors.push_back({.hue = 220.0f, .saturation = 30.0f});
    e.colors.push_back({.hue = 30.0f, .hue_shift = 5.0f, .brightness = 10.0f});
  };
  const auto tones = [](EditParams& e) {
    e.ev = 0.3f;
    e.shadows = 20.0f;
  };
  const Case cases[] = {
      {"two overlapping layers over ranges", ranges, {layer(-0.5f, 1.0f, false), layer(0.4f, 1.0f, false)},
       {quarter(0, 0, 51, 11), quarter(17, 0, 34, 33)}},
      {"an inverted layer over an opaque one", ranges, {layer(-0.5f, 1.0f, false), layer(0.4f, 1.0f, true)},
       {quarter(0, 0, 51, 11), quarter(10, 5, 40, 30)}},
      {"layers with their own ranges, no ranges below", tones,
       {[&] {
          MaskLayer l = layer(0.3f, 1.0f, false);
          l.params.colors = {lx_core::model::ColorRange{.hue = 200.0f, .saturation = -40.0f}};
          return l;
        }(),
        layer(-0.3f, 1.0f, false)},
       {quarter(3, 3, 30, 20), quarter(20, 10, 51, 33)}},
      {"a vignette", [](EditParams& e) { e.vignette.amount = -30.0f; }, {layer(0.5f, 1.0f, false)},
       {quarter(5, 0, 45, 33)}},
      {"clarity below", [](EditParams& e) { e.clarity = 30.0f; }, {layer(0.5f, 1.0f, false)}, {quarter(5, 0, 45, 33)}},
      {"a whole-frame layer on top", ranges,
       {layer(0.5f, 1.0f, false),
        [&] {
          MaskLayer l = layer(-0.2f, 1.0f, false);
          l.params.clarity = 40.0f;
          return l;
        }()},
       {quarter(0, 0, 51, 20), quarter(25, 10, 51, 33)}},
      {"opacity just below 1", ranges, {layer(0.5f, 0.999f, false)}, {quarter(0, 0, 51, 20)}},
      // Hard edges one pixel inside and outside the pieces the tone step
      // develops (columns of 32 with ranges, of 64 without).
      {"hard edges beside the column blocks", ranges, {layer(0.5f, 1.0f, false), layer(-0.4f, 1.0f, false)},
       {box_mask(203, 131, 0, 0, 95, 131), box_mask(203, 131, 129, 0, 203, 60)}},
      {"hard edges beside the pieces", tones, {layer(0.5f, 1.0f, false), layer(-0.4f, 1.0f, true)},
       {box_mask(203, 131, 0, 0, 127, 131), box_mask(203, 131, 0, 0, 65, 131)}},
      {"four layers", ranges,
       {layer(0.5f, 1.0f, false), layer(-0.5f, 1.0f, false), layer(0.2f, 1.0f, true), layer(0.3f, 1.0f, false)},
       {quarter(0, 0, 51, 10), quarter(0, 8, 30, 33), quarter(20, 0, 40, 33), quarter(40, 20, 51, 33)}},
  };
  for (const Case& c : cases) {
    EditParams e;
    c.photo(e);
    e.layers = c.layers;
    DevelopExtras x;
    x.layer_masks = c.masks;
    const RgbImage expect = layered_by_hand(g, e, x);
    for (const std::uint32_t band : {0u, 16u})
      for (const unsigned threads : {1u, 8u}) {
        force_band_rows(band);
        RgbImage got;
        parallel::with_threads(threads, [&] { got = develop_with(DynamicImage(g), e, std::nullopt, x); });
        EXPECT_EQ(got, expect) << c.name << ", bands of " << band << ", " << threads << " thread(s)";
      }
    force_band_rows(0);
  }
}

TEST(LayerEdit, AddsClampsAndReplacesAsSpecified) {
  EditParams e;
  e.denoise = 90.0f;
  e.wb_temp = 5000.0f;
  e.wb_tint = 10.0f;
  e.curve = {{0.5f, 0.6f}};
  e.contrast = 80.0f;
  e.layers = {brighter()};
  lx_core::model::LayerParams p;
  p.denoise = 20.0f;
  p.contrast = 50.0f;
  p.ev = 5.0f;
  EditParams l = layer_edit(e, p);
  EXPECT_EQ(l.denoise, 100.0f);
  EXPECT_EQ(l.contrast, 100.0f);
  EXPECT_EQ(l.ev, 5.0f);  // no clamp on exposure
  EXPECT_EQ(l.curve, e.curve);  // an empty layer curve keeps the photograph's
  EXPECT_TRUE(l.layers.empty());
  EXPECT_EQ(l.wb_temp, 5000.0f);

  p.wb_temp = 4000.0f;
  p.wb_tint = -3.0f;
  p.curve = {{0.2f, 0.1f}};
  l = layer_edit(e, p);
  EXPECT_EQ(l.wb_temp, 4000.0f);
  EXPECT_EQ(l.wb_tint, -3.0f);
  EXPECT_EQ(l.curve, p.curve);  // replaced, not combined

  EditParams none;
  lx_core::model::LayerParams less;
  less.denoise = -10.0f;
  EXPECT_EQ(layer_edit(none, less).denoise, 0.0f);

  lx_core::model::LayerParams off;
  off.ev = 2.0f;
  off.disabled = {"exposure"};
  EXPECT_EQ(layer_edit(none, off).ev, 0.0f);  // the layer's own bypass applies
}

// The records a layer folds in number by number: each detail band summed
// and held on its own, the tint held unless the layer sets a temperature,
// the sharpening taken whole (its amount summed and held) only when the
// layer sharpens at all, a NaN amount counting as set.
TEST(LayerEdit, FoldsDetailsTintAndSharpeningByTheirRules) {
  EditParams e;
  e.wb_tint = 70.0f;
  e.details = {{90.0f, -10.0f}, {0.0f, 5.0f}, {-95.0f, 0.0f}};
  e.sharpen = {60.0f, 2.0f, 10.0f, 20.0f};
  lx_core::model::LayerParams p;
  p.wb_tint = 50.0f;
  p.details = {{20.0f, -100.0f}, {1.0f, 0.0f}, {-20.0f, 3.0f}};
  EditParams l = layer_edit(e, p);
  EXPECT_EQ(l.wb_tint, 100.0f);
  EXPECT_EQ(l.details, (lx_core::model::Details{{100.0f, -100.0f}, {1.0f, 5.0f}, {-100.0f, 3.0f}}));
  EXPECT_EQ(l.sharpen, e.sharpen);  // the layer does not sharpen: the edit's stays whole

  p.sharpen = {70.0f, 0.5f, 0.0f, 40.0f};
  p.wb_temp = 4000.0f;
  l = layer_edit(e, p);
  EXPECT_EQ(l.sharpen, (lx_core::model::Sharpen{100.0f, 0.5f, 0.0f, 40.0f}));
  EXPECT_EQ(l.wb_tint, 50.0f);

  p.sharpen = {std::nanf(""), 3.0f, 1.0f, 2.0f};
  l = layer_edit(e, p);
  EXPECT_TRUE(std::isnan(l.sharpen.amount));
  EXPECT_EQ(l.sharpen.radius, 3.0f);
}

TEST(LayerCutOut, IsTakenOnlyWhereItEqualsTheWholeFrame) {
  // Whether the rectangle shortcut is allowed, and where it is, that the
  // cut-out renders the very pixels of the whole frame.
  auto with = [](auto change) {
    EditParams e;
    e.ev = 0.5f;
    e.contrast = 20.0f;
    e.curve = {{0.4f, 0.45f}};
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    EditParams edit;
    bool exact;
  } cases[] = {
      {"per-pixel tone dials", with([](EditParams&) {}), true},
      {"vignette depends on the frame's extent", with([](EditParams& e) { e.vignette.amount = -30.0f; }), false},
      {"colour ranges judge a neighbourhood", with([](EditParams& e) { e.colors.push_back({.saturation = 30.0f}); }), false},
      {"dehaze works on the whole frame", with([](EditParams& e) { e.dehaze = 10.0f; }), false},
      {"clarity", with([](EditParams& e) { e.clarity = 10.0f; }), false},
      {"denoise", with([](EditParams& e) { e.denoise = 10.0f; }), false},
      {"sharpen", with([](EditParams& e) { e.sharpen.amount = 30.0f; }), false},
      {"retouch spots", with([](EditParams& e) { e.retouch.emplace_back(); }), false},
      {"details at 0.005", with([](EditParams& e) { e.details.midtones.detail = 0.005f; }), false},
      {"portrait", with([](EditParams& e) { e.portrait.skin_smooth = 10.0f; }), false},
  };
  const RgbImage g = test::scene(64, 48);
  for (const Case& c : cases) {
    EXPECT_EQ(cut_out_is_exact(c.edit, DevelopExtras{}), c.exact) << c.name;
    if (!c.exact) continue;
    const RgbImage whole = develop_body(g, c.edit, std::nullopt, DevelopExtras{});
    RgbImage cut(10, 10);
    for (std::uint32_t y = 0; y < 10; ++y) std::copy_n(g.at(30, 20 + y), 30, cut.row(y));
    const RgbImage part = develop_body(cut, c.edit, std::nullopt, DevelopExtras{});
    for (std::uint32_t y = 0; y < 10; ++y) EXPECT_TRUE(std::equal(part.row(y), part.row(y) + 30, whole.at(30, 20 + y))) << c.name;
  }
  const camera_look::LookLut look;
  DevelopExtras with_look;
  with_look.look = &look;
  EXPECT_FALSE(cut_out_is_exact(with([](EditParams&) {}), with_look));
}

TEST(LayerRegion, RangesAndVignetteRenderOnlyTheRectangleWithTheWholeFramesBytes) {
  // A layer whose edit has colour ranges or a vignette is developed only over
  // its rectangle, within the whole frame; the result must equal blending a
  // whole-frame render of the layer's edit.
  const RgbImage g = test::scene(96, 64);
  struct Case {
    const char* name;
    void (*change)(EditParams&);
  } cases[] = {
      {"ranges", [](EditParams& e) { e.colors.push_back({.hue = 30.0f, .saturation = 40.0f, .brightness = 20.0f}); }},
      {"vignette", [](EditParams& e) { e.vignette.amount = -50.0f; }},
      {"both, neutral range",
       [](EditParams& e) {
         e.vignette.amount = 30.0f;
         e.colors.push_back({.target = lx_core::model::ColorTarget::Neutrals, .hue = 200.0f, .saturation = 50.0f});
       }},
  };
  for (const Case& c : cases) {
    EditParams e;
    e.contrast = 15.0f;
    c.change(e);
    e.layers = {brighter(0.7f)};
    DevelopExtras x;
    x.layer_masks = {box_mask(96, 64, 30, 20, 70, 41)};
    const RgbImage got = develop_with(DynamicImage(g), e, std::nullopt, x);
    // The same blend by hand from whole-frame renders.
    EditParams plain = e;
    plain.layers.clear();
    RgbImage expect = develop_body(g, plain, std::nullopt, DevelopExtras{});
    const RgbImage layer = develop_body(g, layer_edit(plain, e.layers[0].params), std::nullopt, DevelopExtras{});
    for (std::uint32_t y = 20; y < 41; ++y)
      std::copy_n(layer.at(30, y), 40 * 3, expect.at(30, y));  // full coverage, opacity 1
    EXPECT_EQ(got, expect) << c.name;
    EXPECT_NE(got, develop_body(g, plain, std::nullopt, DevelopExtras{})) << c.name;
  }
}

TEST(PaintedCoverage, UnknownIdsAndMissingRegionsGiveEmptyMasks) {
  EditParams e;
  lx_core::model::PaintedMask pm;
  pm.id = 3;
  e.painted.push_back(pm);
  const std::vector<std::pair<std::uint32_t, MaskRef>> regions = {{3, box_mask(10, 10, 0, 0, 5, 10)}};
  const Mask none = painted_coverage(9, regions, e, 20, 20, nullptr);
  EXPECT_TRUE(std::all_of(none.data.begin(), none.data.end(), [](auto v) { return v == 0; }));
  const Mask some = painted_coverage(3, regions, e, 20, 20, nullptr);
  EXPECT_EQ(some.row(10)[2], 255);
  EXPECT_EQ(some.row(10)[17], 0);
}

}  // namespace
}  // namespace lx_image::engine
