// Local-adjustment layers: coverage, the layer's edit, and blending.
//
// Each layer is developed from the geometry frame G with the photograph's
// dials plus its own, and blended onto the running picture by coverage and
// opacity; layers never compound each other's dials. A layer whose coverage
// is small is developed over its bounding rectangle only, and only where
// that is provably the same as developing the whole frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "layer_pass.hpp"
#include "lx_core/bypass.hpp"
#include "lx_core/model/dial.hpp"
#include "lx_image/device.hpp"
#include "lx_image/engine/geometry.hpp"
#include "tone_region.hpp"
#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "../simd.hpp"

namespace lx_image::engine {
namespace {

using lx_core::model::EditParams;
using Regions = std::vector<std::pair<std::uint32_t, MaskRef>>;

void max_into(Mask& acc, const Mask& c) {
  for (std::size_t i = 0; i < acc.data.size() && i < c.data.size(); ++i) acc.data[i] = std::max(acc.data[i], c.data[i]);
}

struct Bounds {
  std::uint32_t x0, y0, x1, y1;  // inclusive
};

// The first and the last non-zero byte of r[0, n), or (-1, -1); eight
// bytes at a time from both ends.
std::pair<std::int64_t, std::int64_t> covered_span(const std::uint8_t* r, std::uint32_t n) noexcept {
  auto word = [&](std::uint32_t x) {
    std::uint64_t v;
    std::memcpy(&v, r + x, sizeof v);
    return v;
  };
  std::uint32_t x = 0;
  while (x + 8 <= n && word(x) == 0) x += 8;
  while (x < n && r[x] == 0) ++x;
  if (x == n) return {-1, -1};
  std::uint32_t end = n;  // r[end, n) is zero
  while (end >= x + 8 && word(end - 8) == 0) end -= 8;
  while (r[end - 1] == 0) --end;
  return {x, end - 1};
}

std::optional<Bounds> coverage_bounds(const Mask& c) {
  std::vector<std::pair<std::int64_t, std::int64_t>> rows(c.height, {-1, -1});
  parallel::for_rows(c.height, c.width, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      rows[y] = covered_span(c.row(y), c.width);
    }
  });
  std::optional<Bounds> b;
  for (std::uint32_t y = 0; y < c.height; ++y) {
    const auto [first, last] = rows[y];
    if (first < 0) continue;
    if (!b) {
      b = Bounds{static_cast<std::uint32_t>(first), y, static_cast<std::uint32_t>(last), y};
    } else {
      b->x0 = std::min(b->x0, static_cast<std::uint32_t>(first));
      b->x1 = std::max(b->x1, static_cast<std::uint32_t>(last));
      b->y1 = y;
    }
  }
  return b;
}

// One row of the blend: p <- round(d a + p (1 - a)) where a > 0, with a and
// 1 - a looked up by coverage byte.
LX_KERNEL_BODY void blend_row(const std::uint8_t* cov, const std::uint8_t* d, std::uint8_t* p, std::uint32_t n,
                              const float* a_of, const float* rest_of) noexcept {
  for (std::uint32_t x = 0; x < n; ++x) {
    const float a = a_of[cov[x]], rest = rest_of[cov[x]];
    for (int ch = 0; ch < 3; ++ch) {
      const std::uint8_t old = p[3 * x + ch];
      const std::uint8_t mixed = num::to_u8(static_cast<float>(d[3 * x + ch]) * a + static_cast<float>(old) * rest);
      p[3 * x + ch] = a > 0.0f ? mixed : old;
    }
  }
}

void blend_base(const std::uint8_t* cov, const std::uint8_t* d, std::uint8_t* p, std::uint32_t n, const float* a_of,
                const float* rest_of) noexcept {
  blend_row(cov, d, p, n, a_of, rest_of);
}
LX_KERNEL_AVX2 void blend_avx2(const std::uint8_t* cov, const std::uint8_t* d, std::uint8_t* p, std::uint32_t n,
                               const float* a_of, const float* rest_of) noexcept {
  blend_row(cov, d, p, n, a_of, rest_of);
}

// What the blend does at a coverage byte: nothing (a is not > 0), take the
// developed byte (a = 1 and 1 - a = 0, where round(D 1 + R 0) is D
// exactly), or mix.
enum class Blend : std::uint8_t { keep, take, mix };

// blend_row over runs of pixels that all keep or all take, which need no
// arithmetic; the rest go through blend_row.
void blend_runs(const std::uint8_t* cov, const std::uint8_t* d, std::uint8_t* p, std::uint32_t n, const float* a_of,
                const float* rest_of, const Blend* kind, bool avx2) noexcept {
  constexpr std::uint32_t kRun = 16;
  std::uint32_t mixed_from = 0;  // start of the pixels not yet blended
  auto mix_up_to = [&](std::uint32_t x) {
    if (x <= mixed_from) return;
    const std::uint32_t k = x - mixed_from;
    const std::size_t o = std::size_t{mixed_from} * 3;
    if (avx2)
      blend_avx2(cov + mixed_from, d + o, p + o, k, a_of, rest_of);
    else
      blend_base(cov + mixed_from, d + o, p + o, k, a_of, rest_of);
  };
  for (std::uint32_t x0 = 0; x0 + kRun <= n; x0 += kRun) {
    const Blend first = kind[cov[x0]];
    if (first == Blend::mix) continue;
    bool same = true;
    for (std::uint32_t i = 1; i < kRun; ++i) same &= kind[cov[x0 + i]] == first;
    if (!same) continue;
    mix_up_to(x0);
    if (first == Blend::take) std::memcpy(p + std::size_t{x0} * 3, d + std::size_t{x0} * 3, std::size_t{kRun} * 3);
    mixed_from = x0 + kRun;
  }
  mix_up_to(n);
}

// The blend's weights by coverage byte: the 256 weights are computed once,
// by the same arithmetic as per pixel.
struct BlendTables {
  std::array<float, 256> a_of{}, rest_of{};
  std::array<Blend, 256> kind{};
  bool avx2 = simd::avx2();

  BlendTables(float alpha, bool invert) {
    for (int k = 0; k < 256; ++k) {
      const float c = static_cast<float>(k) / 255.0f;
      a_of[k] = invert ? (1.0f - c) * alpha : c * alpha;
      rest_of[k] = 1.0f - a_of[k];
      kind[k] = !(a_of[k] > 0.0f) ? Blend::keep : (a_of[k] == 1.0f && rest_of[k] == 0.0f ? Blend::take : Blend::mix);
    }
  }

  // n pixels p <- round(d a + p (1 - a)), a by the coverage bytes cov.
  void row(const std::uint8_t* cov, const std::uint8_t* d, std::uint8_t* p, std::uint32_t n) const noexcept {
    blend_runs(cov, d, p, n, a_of.data(), rest_of.data(), kind.data(), avx2);
  }
};

// R <- round(D a + R (1 - a)) over the rectangle, a from the coverage.
void blend(RgbImage& picture, const RgbImage& developed, const Mask& coverage, std::uint32_t x0, std::uint32_t y0,
           const BlendTables& tables) {
  parallel::for_rows(developed.height, std::size_t{developed.width} * 3, [&](std::uint32_t r0, std::uint32_t r1) {
    for (std::uint32_t dy = r0; dy < r1; ++dy) {
      const std::uint32_t y = y0 + dy;
      tables.row(coverage.row(y) + x0, developed.row(dy), picture.row(y) + std::size_t{x0} * 3, developed.width);
    }
  });
}

// The tone step's region of g blended into the picture piece by piece as it
// is developed: the same bytes as developing the region, then blending it.
void develop_blended(RgbImage& picture, const RgbImage& g, const OpValues& values, const OutputLuts& luts,
                     Region region, const Mask& coverage, const BlendTables& tables, const RegionSkip* skip) {
  struct Target {
    RgbImage& picture;
    const Mask& coverage;
    const BlendTables& tables;
  } target{picture, coverage, tables};
  const RegionPieces put{&target, [](void* c, std::uint32_t y, std::uint32_t x0, std::uint32_t x1,
                                     const std::uint8_t* bytes) {
                           auto& t = *static_cast<Target*>(c);
                           t.tables.row(t.coverage.row(y) + x0, bytes, t.picture.row(y) + std::size_t{x0} * 3, x1 - x0);
                         }};
  develop_cpu_region_pieces(g, values, luts, region, put, skip);
}

}  // namespace

Mask painted_coverage(std::uint32_t id, const Regions& regions, const EditParams& e, std::uint32_t w, std::uint32_t h,
                      const RgbImage* frame) {
  const auto pm = std::find_if(e.painted.begin(), e.painted.end(), [&](const auto& m) { return m.id == id; });
  if (pm == e.painted.end()) return Mask(w, h);
  Mask m(w, h);
  for (const auto& [rid, region] : regions)
    if (rid == id && region && !region->empty()) {
      m = geometry_for_mask(*region, e, w, h);
      break;
    }
  mask::gradients(m, pm->gradients);
  if (frame != nullptr) mask::luminance(m, *frame, pm->luma);
  mask::lassos(m, pm->lassos);
  mask::paint(m, pm->strokes);
  return m;
}

Mask layer_coverage(const Mask* selection, const Regions& regions, const lx_core::model::MaskLayer& layer,
                    const EditParams& e, std::uint32_t w, std::uint32_t h, const RgbImage* frame) {
  // The fitted selection, or nothing covered; never an empty frame filled
  // only to be replaced.
  const bool selected = selection != nullptr && (!layer.class_ids.empty() || layer.depth) && !selection->empty();
  Mask m = selected ? geometry_for_mask(*selection, e, w, h) : Mask(w, h);
  for (const std::uint32_t id : layer.mask_ids) max_into(m, painted_coverage(id, regions, e, w, h, frame));
  return m;
}

Mask garment_coverage(const Mask& garment, std::uint8_t kind, const EditParams& e, std::uint32_t w, std::uint32_t h) {
  Mask m = geometry_for_mask(garment, e, w, h);
  const auto g = lx_core::model::garment_from_number(kind);
  if (!g) return m;
  if (const auto& touch = e.portrait.clothes.of(*g).touch_up) {
    const auto pm = std::find_if(e.painted.begin(), e.painted.end(), [&](const auto& p) { return p.id == *touch; });
    if (pm != e.painted.end()) mask::paint(m, pm->strokes);
  }
  return m;
}

namespace {

template <class T>
constexpr const auto& rows_of = lx_core::json::Describe<T>::fields;

// The index of the edit's row named `name`: a layer's dial folds into the
// edit's dial of the same name.
consteval std::size_t edit_row(std::string_view name) {
  std::size_t found = static_cast<std::size_t>(-1);
  lx_core::model::for_each_dial<EditParams>([&](auto i) {
    if (std::get<decltype(i)::value>(rows_of<EditParams>).name == name) found = decltype(i)::value;
  });
  return found;
}

float held(float a, float b, lx_core::model::Slider range) { return num::clamp(a + b, range.min, range.max); }

// Every number of a record added, each sum held to its own row's range.
template <class T>
void add_each_held(T& out, const T& a, const T& b) {
  lx_core::model::for_each_dial<T>([&](auto i) {
    constexpr const auto& row = std::get<decltype(i)::value>(rows_of<T>);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*row.member)>, float>)
      out.*row.member = held(a.*row.member, b.*row.member, row.slider);
    else
      add_each_held(out.*row.member, a.*row.member, b.*row.member);
  });
}

// A record whose strength is set (not 0; NaN counts as set): the strength
// added and held to its range, every other member the layer's.
template <class T>
void strength_or_nothing(T& out, const T& a, const T& b) {
  bool set = false;
  lx_core::model::for_each_dial<T>([&](auto i) {
    constexpr const auto& row = std::get<decltype(i)::value>(rows_of<T>);
    if constexpr (row.is_strength) set = b.*row.member != 0.0f;
  });
  if (!set) return;
  lx_core::model::for_each_dial<T>([&](auto i) {
    constexpr const auto& row = std::get<decltype(i)::value>(rows_of<T>);
    if constexpr (row.is_strength)
      out.*row.member = held(a.*row.member, b.*row.member, row.slider);
    else
      out.*row.member = b.*row.member;
  });
}

}  // namespace

EditParams layer_edit(const EditParams& e, const lx_core::model::LayerParams& params) {
  const auto rendered = lx_core::bypass::layer_as_rendered(params);
  const lx_core::model::LayerParams& p = *rendered;
  EditParams l = e.clone();
  l.layers.clear();
  // Each layer row's merge rule, against the edit's row of the same name
  // (which holds the range a sum is held to).
  lx_core::model::for_each_dial<lx_core::model::LayerParams>([&](auto i) {
    constexpr const auto& row = std::get<decltype(i)::value>(rows_of<lx_core::model::LayerParams>);
    using lx_core::model::Merge;
    if constexpr (row.merge != Merge::none) {
      constexpr const auto& to = std::get<edit_row(row.name)>(rows_of<EditParams>);
      auto& out = l.*to.member;
      const auto& a = e.*to.member;
      const auto& b = p.*row.member;
      if constexpr (row.merge == Merge::add) {
        out = a + b;
      } else if constexpr (row.merge == Merge::held) {
        out = held(a, b, to.slider);
      } else if constexpr (row.merge == Merge::each_held) {
        add_each_held(out, a, b);
      } else if constexpr (row.merge == Merge::replaces) {
        if (b) out = b;
      } else if constexpr (row.merge == Merge::tint) {
        // The tint goes with the temperature it was set against.
        out = p.wb_temp ? b : held(a, b, to.slider);
      } else if constexpr (row.merge == Merge::not_empty) {
        if (!b.empty()) out = b;
      } else if constexpr (row.merge == Merge::strength) {
        strength_or_nothing(out, a, b);
      }
    }
  });
  return l;
}

bool cut_out_is_exact(const EditParams& l, const DevelopExtras& x) {
  // Operators whose result at a pixel depends on its neighbourhood, on its
  // place in the frame or on the frame's size: any of them running makes
  // the cut-out differ from the whole frame. Inside the tone step those are
  // the vignette and the colour ranges (judged on a neighbourhood blur).
  return only_tone_step(l, x) && lx_core::model::at_rest(l.vignette.amount) && color::range_ops(l).empty();
}

bool only_tone_step(const EditParams& l, const DevelopExtras& x) {
  // Ungated operators (dehaze, clarity, details, elements) must be exactly
  // at their defaults; the gated ones skip while their dials are at rest,
  // as develop's gates read them.
  if (l.clarity != 0.0f || l.denoise != 0.0f || l.dehaze != 0.0f) return false;
  if (!(l.details == lx_core::model::Details{}) || !(l.elements == lx_core::model::Elements{})) return false;
  if (!lx_core::model::all_at_rest(l.portrait) || !lx_core::model::all_at_rest(l.animals)) return false;
  if (!l.retouch.empty()) return false;  // spots sit at frame positions
  if (x.look != nullptr) return false;   // the look may smooth spatially
  if (!lx_core::model::at_rest(l.sharpen.amount) && l.sharpen.radius > 0.0f) return false;
  return true;
}

bool layer_takes_part(const lx_core::model::MaskLayer& layer) {
  if (!layer.enabled || !(layer.opacity > 0.001f) || layer.params.is_identity()) return false;
  return !layer.class_ids.empty() || !layer.mask_ids.empty() || layer.depth.has_value();
}

bool any_layer_takes_part(const EditParams& e) { return std::any_of(e.layers.begin(), e.layers.end(), layer_takes_part); }

bool develops_alike_reduced(const EditParams& edit) {
  const auto rendered = edit.as_rendered();
  const EditParams& e = *rendered;
  const auto& lens = e.lens;
  if (e.crop || lens.distortion != 0.0f || lens.ca_red != 0.0f || lens.ca_blue != 0.0f) return false;
  if (e.lens_blur.amount > 0.0f) return false;
  const DevelopExtras none;
  if (!only_tone_step(e, none)) return false;
  return std::all_of(e.layers.begin(), e.layers.end(), [&](const lx_core::model::MaskLayer& layer) {
    return !layer_takes_part(layer) || only_tone_step(layer_edit(e, layer.params), none);
  });
}

namespace {

// A layer of the pass that blends: its index, coverage, rectangle and
// weights.
struct Blended {
  std::size_t index;
  Mask coverage;
  Bounds bounds;
  float alpha;
  BlendTables tables;
};

// Layers whose coverages are made before anything is developed, so that a
// pixel a later layer replaces whole (coverage 255 at opacity 1, or 0 when
// inverted) is not developed for what lies below it. Beyond this many the
// coverages are made one at a time, as the layers are blended.
constexpr std::size_t kHeldCoverages = 3;

// The pieces the layers from `from` on replace whole. A layer replaces a
// pixel whole at one coverage byte at most (255 at opacity 1, 0 inverted);
// a second such byte, were there one, would only be developed needlessly.
// The coverages are read once, row by row, sixteen bytes at a time.
RegionSkip replaced_by(const std::vector<Blended>& layers, std::size_t from, std::uint32_t w, std::uint32_t h) {
  constexpr std::size_t kMasks = 3;
  static_assert(kMasks >= kHeldCoverages, "every held layer can replace pixels");
  const Mask* masks[kMasks] = {};
  std::uint8_t bytes[kMasks] = {};
  std::size_t count = 0;
  for (std::size_t k = from; k < layers.size() && count < kMasks; ++k) {
    const auto& kind = layers[k].tables.kind;
    const auto take = std::find(kind.begin(), kind.end(), Blend::take);
    if (take == kind.end()) continue;
    masks[count] = &layers[k].coverage;
    bytes[count] = static_cast<std::uint8_t>(take - kind.begin());
    ++count;
  }
  RegionSkip skip;
  if (count == 0) return skip;
  for (std::size_t k = count; k < kMasks; ++k) {  // repeats of the first change no answer
    masks[k] = masks[0];
    bytes[k] = bytes[0];
  }
  skip.rows.resize(h);
  parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
    const __m128i b0 = _mm_set1_epi8(static_cast<char>(bytes[0])), b1 = _mm_set1_epi8(static_cast<char>(bytes[1])),
                  b2 = _mm_set1_epi8(static_cast<char>(bytes[2]));
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t *r0 = masks[0]->row(y), *r1 = masks[1]->row(y), *r2 = masks[2]->row(y);
      auto replaced = [&](std::uint32_t x) { return r0[x] == bytes[0] || r1[x] == bytes[1] || r2[x] == bytes[2]; };
      auto& runs = skip.rows[y];
      std::uint32_t x = 0;
      bool in_run = false;
      std::uint32_t start = 0;
      while (x < w) {
        if (x + 16 <= w) {
          const auto load = [&](const std::uint8_t* r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)); };
          const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(load(r0), b0), _mm_cmpeq_epi8(load(r1), b1)),
                                           _mm_cmpeq_epi8(load(r2), b2));
          const int m = _mm_movemask_epi8(hit);
          if (m == (in_run ? 0xFFFF : 0)) {  // sixteen that change nothing
            x += 16;
            continue;
          }
        }
        const bool r = replaced(x);
        if (r && !in_run) start = x;
        if (!r && in_run) runs.push_back({start, x});
        in_run = r;
        ++x;
      }
      if (in_run) runs.push_back({start, w});
    }
  });
  return skip;
}

// Develops one layer from g with its edit and blends it into the picture;
// pieces that `later` replaces whole may be left out.
void develop_and_blend(const EditParams& e, const Blended& l, const RgbImage& g, RgbImage& picture,
                       const AsShotWb& as_shot, const DevelopExtras& lx, const RegionSkip* later) {
  const auto& layer = e.layers[l.index];
  const std::uint32_t w = g.width, h = g.height;
  const Bounds& b = l.bounds;
  const EditParams le = layer_edit(e, layer.params);
  const Region region{b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1};
  if (!layer.invert && only_tone_step(le, lx)) {
    const OpValues values = op_values(le, as_shot);
    // A cut-out goes through the chain at its own size; a region is
    // developed within the whole frame (the vignette or the ranges look
    // beyond the pixel, but only the tone step runs, so its region is exact).
    const bool cut = cut_out_is_exact(le, lx);
    if (tone_step_on_cpu(values, cut ? region.width : w, cut ? region.height : h)) {
      device::LAST.store(1, std::memory_order_relaxed);
      develop_blended(picture, g, values, build_output_luts(le), region, l.coverage, l.tables, later);
      return;
    }
    if (cut) {
      RgbImage part = RgbImage::unfilled(region.width, region.height);
      for (std::uint32_t y = 0; y < region.height; ++y)
        std::copy_n(g.at(b.x0, b.y0 + y), std::size_t{region.width} * 3, part.row(y));
      const RgbImage d = develop_body(std::move(part), le, as_shot, lx);
      blend(picture, d, l.coverage, b.x0, b.y0, l.tables);
      return;
    }
  }
  const RgbImage d = develop_body(g, le, as_shot, lx);
  blend(picture, d, l.coverage, 0, 0, l.tables);
}

}  // namespace

RgbImage develop_layered(const EditParams& e, const RgbImage& g, const AsShotWb& as_shot, const DevelopExtras& x) {
  DevelopExtras lx = x;
  lx.layer_masks.clear();
  lx.painted_region_masks.clear();
  lx.denoise_cache.reset();
  lx.depth_map.reset();
  const std::uint32_t w = g.width, h = g.height;
  auto prepare = [&](std::size_t i) -> std::optional<Blended> {
    const auto& layer = e.layers[i];
    const Mask* selection = i < x.layer_masks.size() && x.layer_masks[i] ? x.layer_masks[i].get() : nullptr;
    Mask coverage = layer_coverage(selection, x.painted_region_masks, layer, e, w, h, &g);
    const auto bounds = coverage_bounds(coverage);
    if (!bounds) return std::nullopt;  // nothing covered, inverted or not
    const float alpha = num::clamp(layer.opacity, 0.0f, 1.0f);
    return Blended{i, std::move(coverage), *bounds, alpha, BlendTables(alpha, layer.invert)};
  };
  const std::size_t taking_part = static_cast<std::size_t>(std::count_if(e.layers.begin(), e.layers.end(), layer_takes_part));
  if (taking_part > kHeldCoverages) {
    RgbImage picture = develop_body_of(g, e, as_shot, x);
    for (std::size_t i = 0; i < e.layers.size(); ++i)
      if (layer_takes_part(e.layers[i]))
        if (const auto l = prepare(i)) develop_and_blend(e, *l, g, picture, as_shot, lx, nullptr);
    return picture;
  }
  std::vector<Blended> layers;
  for (std::size_t i = 0; i < e.layers.size(); ++i)
    if (layer_takes_part(e.layers[i]))
      if (auto l = prepare(i)) layers.push_back(std::move(*l));
  const RegionSkip under_all = replaced_by(layers, 0, w, h);
  const bool any_whole = !under_all.empty();
  // The photograph under its layers: where only the tone step runs, the
  // pixels some layer replaces whole are left as they are.
  RgbImage picture;
  std::optional<OpValues> values;
  if (any_whole && only_tone_step(e, x)) values = op_values(e, as_shot);
  if (values && tone_step_on_cpu(*values, w, h)) {
    device::LAST.store(1, std::memory_order_relaxed);
    // What is left out is 0 here: a layer replaces all of it.
    develop_cpu_to(g, *values, build_output_luts(e), picture, &under_all);
  } else {
    picture = develop_body_of(g, e, as_shot, x);
  }
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const RegionSkip later = any_whole ? replaced_by(layers, k + 1, w, h) : RegionSkip{};
    develop_and_blend(e, layers[k], g, picture, as_shot, lx, &later);
  }
  return picture;
}

}  // namespace lx_image::engine
