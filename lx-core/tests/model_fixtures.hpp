// Records for the model tests: a seeded generator of arbitrary records with
// finite numbers, and a "busy" edit whose every member differs from the
// neutral edit.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "lx_core/model/edit.hpp"

namespace lx_core::model::testing {

// Draws all values from one engine, so every call shifts what later calls return: adding or
// reordering a draw changes all records that follow for a given seed. The records are built with
// braces, whose parts are evaluated left to right, which keeps the order of draws fixed;
// parentheses would leave it to the compiler.
class RecordGen {
 public:
  explicit RecordGen(std::uint32_t seed) : rng_(seed) {}

  // A finite float of any magnitude: whole numbers, fractions, tiny and
  // huge values, negative zero.
  float f32() {
    switch (pick(6)) {
      // pick gives 0..400, so the result is a whole number from -200 to 200. The cast to int comes
      // before the subtraction, which would wrap around in unsigned arithmetic.
      case 0: return static_cast<float>(static_cast<int>(pick(401)) - 200);
      case 1: return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng_);
      case 2: return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng_);
      // A factor from 1 to 2 times a power from 2^-125 to 2^124: both very small and very large,
      // yet neither infinite nor subnormal.
      case 3: return std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(rng_), static_cast<int>(pick(250)) - 125);
      case 4: return -0.0f;
      default: return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_);
    }
  }
  bool coin() { return pick(2) == 1; }
  // The engine's result type may be wider than 32 bits, though its values are not, hence the cast.
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
  // Uniform over 0..n-1, as the distribution includes both ends. n must be at least 1: for 0 the
  // bound n - 1 would wrap to the largest 32-bit value.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  Point point() { return {f32(), f32()}; }
  std::vector<Point> points(std::uint32_t max) {
    // The length runs from 0 to max inclusive, so empty lists turn up as well.
    std::vector<Point> v(pick(max + 1));
    for (auto& p : v) p = point();
    return v;
  }
  std::string text() {
    // Texts that a JSON writer must escape or pass through with care: quotes, a tab, a backslash,
    // a line break, two-byte and three-byte UTF-8, and the empty string. The count in pick must
    // follow the length of this list.
    static const char* const kWords[] = {"", "Sky", "caf\xC3\xA9 \"quoted\"", "tab\there", "back\\slash", "\xE2\x9C\x93", "line\nbreak"};
    return kWords[pick(7)];
  }
  // The coin is tossed first and a number drawn only when it is needed, so an empty result uses up
  // fewer draws.
  std::optional<float> maybe_f32() { return coin() ? std::optional<float>(f32()) : std::nullopt; }
  std::optional<std::uint32_t> maybe_u32() { return coin() ? std::optional<std::uint32_t>(u32()) : std::nullopt; }

  ColorRange color() {
    ColorRange c;
    c.target = coin() ? ColorTarget::Hue : ColorTarget::Neutrals;
    // The numbers ignore any slider's bounds, so these records test storing and comparing rather
    // than sensible settings.
    for (float* f : {&c.hue, &c.range, &c.hue_shift, &c.saturation, &c.brightness, &c.tone, &c.falloff, &c.tone_range, &c.opacity}) *f = f32();
    c.enabled = coin();
    return c;
  }
  std::vector<ColorRange> colors() {
    std::vector<ColorRange> v(pick(3));
    for (auto& c : v) c = color();
    return v;
  }
  Details details() { return {{f32(), f32()}, {f32(), f32()}, {f32(), f32()}}; }
  Sharpen sharpen() { return {f32(), f32(), f32(), f32()}; }
  std::vector<std::string> names() {
    // Mixes spellings that differ only in case with a nonsense name. Each entry is drawn on its
    // own, so a name can appear twice.
    static const char* const kNames[] = {"exposure", "crop", "Exposure", "layers", "nonsense", "denoise"};
    std::vector<std::string> v(pick(3));
    for (auto& s : v) s = kNames[pick(6)];
    return v;
  }

  LayerParams layer_params() {
    LayerParams p;
    // Members are filled through this list of pointers. A new float member has to be added here by
    // hand, or it would stay at its default in every generated record.
    for (float* f : {&p.ev, &p.wb_tint, &p.contrast, &p.highlights, &p.shadows, &p.whites, &p.blacks, &p.midtones, &p.clarity, &p.dehaze, &p.denoise, &p.saturation, &p.vibrance}) *f = f32();
    p.wb_temp = maybe_f32();
    p.curve = points(3);
    p.curve_r = points(2);
    p.curve_g = points(2);
    p.curve_b = points(2);
    p.details = details();
    p.sharpen = sharpen();
    p.colors = colors();
    p.disabled = names();
    return p;
  }

  MaskLayer layer() {
    MaskLayer l;
    l.id = u32();
    l.name = text();
    l.class_ids.resize(pick(3));
    // Covers all 16-bit values, 0 and 65535 included.
    for (auto& c : l.class_ids) c = static_cast<std::uint16_t>(pick(65536));
    l.mask_ids.resize(pick(3));
    for (auto& m : l.mask_ids) m = u32();
    // near and far are drawn independently, so near may lie above far.
    if (coin()) l.depth = DepthSelect{f32(), f32()};
    l.enabled = coin();
    l.invert = coin();
    l.opacity = f32();
    l.params = layer_params();
    return l;
  }

  PaintedMask painted() {
    PaintedMask m;
    m.id = u32();
    m.name = text();
    // Each of the five lists gets 0 to 2 entries, independently of the others.
    m.regions.resize(pick(3));
    for (auto& r : m.regions) r = {point(), static_cast<std::uint16_t>(pick(65536)), coin()};
    m.gradients.resize(pick(3));
    for (auto& g : m.gradients) g = {point(), point(), coin()};
    m.luma.resize(pick(3));
    for (auto& b : m.luma) b = {f32(), f32(), f32(), coin()};
    m.lassos.resize(pick(3));
    for (auto& l : m.lassos) l = {points(4), f32(), coin()};
    m.strokes.resize(pick(3));
    for (auto& s : m.strokes) s = {points(4), f32(), f32(), coin()};
    return m;
  }

  Spot spot() {
    // The cast takes 0, 1 or 2 as a retouch kind; a new kind would need a larger pick to be drawn.
    return Spot{u32(), static_cast<RetouchKind>(pick(3)), points(4), f32(), f32(), f32(), point(), coin()};
  }

  GarmentEdit garment() { return {f32(), f32(), f32(), maybe_u32()}; }

  EditParams edit() {
    EditParams e;
    for (float* f : {&e.ev, &e.wb_tint, &e.contrast, &e.highlights, &e.shadows, &e.whites, &e.blacks, &e.midtones,
                     &e.camera_look, &e.lens_auto, &e.camera_look_smooth, &e.denoise, &e.denoise_detail, &e.clarity,
                     &e.dehaze, &e.saturation, &e.vibrance})
      *f = f32();
    e.wb_temp = maybe_f32();
    e.curve = points(4);
    e.curve_r = points(2);
    e.curve_g = points(2);
    e.curve_b = points(2);
    e.denoise_method = static_cast<DenoiseMethod>(pick(3));
    e.vignette = {f32(), f32(), f32()};
    e.lens = {f32(), f32(), f32()};
    e.colors = colors();
    e.details = details();
    Portrait& p = e.portrait;
    for (float* f : {&p.skin_smooth, &p.skin_even, &p.skin_light, &p.feature_detail, &p.faces_smooth, &p.faces_even,
                     &p.faces_light, &p.faces_detail, &p.faces_eyes, &p.faces_blemish})
      *f = f32();
    // Goes through the list of kinds rather than naming members, so every kind in kGarments gets
    // an edit.
    for (Garment g : kGarments) p.clothes.of(g) = garment();
    e.animals = {f32(), f32(), f32(), maybe_u32()};
    e.elements = {f32(), f32(), f32()};
    e.retouch.resize(pick(3));
    for (auto& s : e.retouch) s = spot();
    e.remove_mode = static_cast<RemoveMode>(pick(3));
    e.sharpen = sharpen();
    e.lens_blur = {f32(), f32()};
    e.layers.resize(pick(3));
    for (auto& l : e.layers) l = layer();
    e.painted.resize(pick(3));
    for (auto& m : e.painted) m = painted();
    // Any byte value, not just small turn counts, as the record itself can hold all of them.
    e.rotate90 = static_cast<std::uint8_t>(pick(256));
    e.flip_h = coin();
    e.flip_v = coin();
    // The crop is present in about half of the edits, and its numbers need not form a rectangle
    // inside the picture.
    if (coin()) e.crop = Crop{f32(), f32(), f32(), f32(), f32()};
    e.disabled = names();
    return e;
  }

 private:
  std::mt19937 rng_;
};

// An edit in which every member differs from the neutral edit's.
inline EditParams busy_edit() {
  EditParams e;
  // v is raised before each store, so the 17 members get 2, 3 and so on up to 18. As no two are
  // alike, a mix-up between two members would show.
  float v = 1.0f;
  for (float* f : {&e.ev, &e.wb_tint, &e.contrast, &e.highlights, &e.shadows, &e.whites, &e.blacks, &e.midtones,
                   &e.camera_look, &e.lens_auto, &e.camera_look_smooth, &e.denoise, &e.denoise_detail, &e.clarity,
                   &e.dehaze, &e.saturation, &e.vibrance})
    *f = (v += 1.0f);
  e.wb_temp = 5200.0f;
  e.curve = {{0.25f, 0.3f}};
  e.curve_r = {{0.5f, 0.6f}};
  e.curve_g = {{0.5f, 0.4f}};
  e.curve_b = {{0.2f, 0.1f}};
  e.denoise_method = DenoiseMethod::Ai;
  e.vignette = {-30.0f, 20.0f, 50.0f};
  e.lens = {10.0f, 5.0f, -5.0f};
  e.colors = {ColorRange{ColorTarget::Neutrals, 30.0f, 30.0f, 0.0f, 40.0f, 0.0f, 50.0f, 0.0f, 100.0f, true, 100.0f}};
  e.details = {{10.0f, 0.0f}, {0.0f, 20.0f}, {-5.0f, 5.0f}};
  e.portrait.skin_smooth = 30.0f;
  e.portrait.faces_blemish = 50.0f;
  // The last value refers to the painted mask with id 2 below, as the 1u of the animals does to
  // mask 1. Keep them in step when changing the ids.
  e.portrait.clothes.jackets = {5.0f, 20.0f, 0.0f, 2u};
  e.animals = {10.0f, 20.0f, 0.0f, 1u};
  e.elements = {10.0f, -10.0f, 5.0f};
  e.retouch = {Spot{1, RetouchKind::Heal, {{0.5f, 0.5f}}, 0.02f, 0.5f, 1.0f, {0.1f, 0.0f}, false}};
  e.remove_mode = RemoveMode::Patches;
  e.sharpen = {40.0f, 1.5f, 10.0f, 20.0f};
  e.lens_blur = {50.0f, 10.0f};
  MaskLayer sky;
  sky.id = 1;
  sky.name = "Sky";
  sky.class_ids = {3};
  // One dial off its default is enough to keep the layer from being an identity.
  sky.params.ev = 0.5f;
  e.layers = {sky};
  // The first mask holds a single stroke; the second is empty apart from its id and name.
  e.painted = {PaintedMask{1, "Mask 1", {}, {}, {}, {}, {Stroke{{{0.1f, 0.1f}}, 0.05f, 0.5f, false}}},
               PaintedMask{2, "Jackets & coats touch-up", {}, {}, {}, {}, {}}};
  e.rotate90 = 1;
  e.flip_h = true;
  e.flip_v = true;
  e.crop = Crop{0.1f, 0.1f, 0.8f, 0.8f, 3.0f};
  e.disabled = {};
  return e;
}

}  // namespace lx_core::model::testing
