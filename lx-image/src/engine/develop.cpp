// The develop chain: order, gates, denoise routing and the device choice.
#include "lx_image/engine/develop.hpp"

#include <cmath>

#include "lx_core/log.hpp"
#include "lx_image/animal.hpp"
#include "lx_image/clarity.hpp"
#include "lx_image/dehaze.hpp"
#include "lx_image/depth.hpp"
#include "lx_image/details.hpp"
#include "lx_image/device.hpp"
#include "lx_image/dither.hpp"
#include "lx_image/elements.hpp"
#include "lx_image/engine/geometry.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/gpu.hpp"
#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/portrait.hpp"
#include "lx_image/sharpen.hpp"
#include "lx_image/yond.hpp"
#include "layer_pass.hpp"
#include "lx_core/special_members.hpp"
#include "tone_region.hpp"

namespace lx_image::engine {
namespace {

constexpr std::string_view kTarget = "lx_image::engine";

using lx_core::model::DenoiseMethod;
using lx_core::model::EditParams;

Mask fitted(const Mask& m, const EditParams& e, const RgbImage& f) {
  return geometry_for_mask(m, e, f.width, f.height);
}

void denoise_step(RgbImage& f, const EditParams& e, const DevelopExtras& x) {
  if (!(e.denoise > 0.0f)) return;
  const bool learned = e.denoise_method == DenoiseMethod::Ai && x.learned_denoiser != nullptr;
  std::string_view method, suffix;
  switch (e.denoise_method) {
    case DenoiseMethod::Yond:
      method = "YOND";
      suffix = x.mosaic_denoised ? " on the sensor's mosaic" : " on the rendered frame";
      break;
    case DenoiseMethod::Ai:
      method = learned ? "the learned model" : "the wavelet pass";
      suffix = learned ? "" : " - the model was asked for and is not loaded";
      break;
    default:
      method = "the wavelet pass";
      break;
  }
  lx_core::log::debug(kTarget, "denoise {:.0f} via {}{}, {}x{}, detail {:.0f}", e.denoise, method, suffix, f.width,
                      f.height, e.denoise_detail);

  if (e.denoise_method == DenoiseMethod::Yond) {
    if (x.mosaic_denoised) return;
    if (!x.denoise_cache || !x.denoise_cache->cache) {
      stabilised_on_rendered_frame(f, e.denoise, e.denoise_detail);
      return;
    }
    auto& shared = *x.denoise_cache->cache;
    std::optional<RgbImage> hit;
    {
      std::lock_guard lock(shared.mutex);
      hit = shared.cache.get(x.denoise_cache->key);
    }
    if (hit && hit->width == f.width && hit->height == f.height) {
      f = std::move(*hit);
      return;
    }
    stabilised_on_rendered_frame(f, e.denoise, e.denoise_detail);
    std::lock_guard lock(shared.mutex);
    shared.cache.put(x.denoise_cache->key, f);
    return;
  }

  std::optional<RgbImage> before;
  if (e.denoise_detail > 0.0f) before = f;
  const float s = std::min(std::max(e.denoise, 0.0f), 100.0f) * 0.75f;
  if (x.denoise_cache) {
    if (learned)
      denoise::apply_cached_with(f, *x.denoise_cache, *x.learned_denoiser, s);
    else
      denoise::apply_cached(f, *x.denoise_cache, e.denoise);
  } else {
    if (learned)
      denoise::apply_external(f, *x.learned_denoiser, s);
    else
      denoise::apply(f, e.denoise);
  }
  if (before) denoise::preserve_detail(*before, f, e.denoise_detail);
}

// The engine that takes the tone step of a frame of w x h with these
// values, or nullptr for the CPU. Frames with colour ranges stay on the CPU
// (the ranges judge each pixel by its neighbourhood); mode "cpu" keeps all,
// automatic mode keeps frames under 1,000,000 pixels, and frames for an
// engine on a software device, which is slower than the CPU step itself.
const gpu::GpuDevelop* tone_engine(const OpValues& values, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t pixels = std::uint64_t{w} * h;
  const std::uint32_t n = pixels > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(pixels);
  const std::uint8_t mode = device::MODE.load(std::memory_order_relaxed);
  if (!values.ranges.empty() || mode == 1 || (mode != 2 && n < 1'000'000)) return nullptr;
  const gpu::GpuDevelop* engine = gpu::get();
  if (engine && engine->software && mode != 2) return nullptr;
  return engine;
}

void tone_step(RgbImage& f, const EditParams& e, const AsShotWb& as_shot) {
  OpValues values = op_values(e, as_shot);
  if (const gpu::GpuDevelop* engine = tone_engine(values, f.width, f.height)) {
    auto developed = engine->develop(f, e, as_shot);
    if (developed) {
      f = std::move(*developed);
      device::LAST.store(2, std::memory_order_relaxed);
      return;
    }
    lx_core::log::warn(kTarget, "GPU develop failed, using CPU: {}", developed.error());
  }
  device::LAST.store(1, std::memory_order_relaxed);
  develop_cpu_in_place(f, values, build_output_luts(e));
}

}  // namespace

LX_DEFAULT_SPECIAL_MEMBERS(DevelopExtras);

bool tone_step_on_cpu(const OpValues& values, std::uint32_t w, std::uint32_t h) {
  return tone_engine(values, w, h) == nullptr;
}

RgbImage to_rgb8_dithered(const DynamicImage& source) {
  const bool dithered = std::holds_alternative<Rgb16Image>(source) || std::holds_alternative<Rgba16Image>(source) ||
                        std::holds_alternative<Rgb32FImage>(source) || std::holds_alternative<Rgba32FImage>(source);
  if (!dithered) return to_rgb8(source);
  const Rgb16Image wide = to_rgb16(source);
  RgbImage out = RgbImage::unfilled(wide.width, wide.height);  // every sample is written below
  const std::uint32_t w = std::max(wide.width, 1u);
  parallel::for_rows(wide.height, std::size_t{wide.width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint16_t* src = wide.row(y);
      std::uint8_t* dst = out.row(y);
      for (std::uint32_t x = 0; x < wide.width; ++x) {
        // The pixel index in 32 bits, wrapping, as the dither is defined.
        const std::uint32_t i = y * w + x;
        const std::uint32_t px = i % w, py = i / w;
        for (std::uint32_t c = 0; c < 3; ++c)
          dst[3 * x + c] = num::to_u8(dither::at(px, py, c) + static_cast<float>(src[3 * x + c]) / 257.0f);
      }
    }
  });
  return out;
}

void stabilised_on_rendered_frame(RgbImage& f, float strength, float detail) {
  const auto& dec = decode_table();
  std::vector<float> lin(f.data.size());
  parallel::for_rows(f.height, std::size_t{f.width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{y0} * f.row_stride(); i < std::size_t{y1} * f.row_stride(); ++i)
      lin[i] = dec[f.data[i]];
  });
  const yond::Starlet stage(5, num::clamp(strength / 100.0f, 0.0f, 1.0f) / 0.6f * 2.4f);
  if (auto report = yond::denoise_rgb(lin, f.width, f.height, stage, detail))
    lx_core::log::debug(kTarget, "rendered-frame fit: {}", noise::debug_text(report->used()));
  else
    lx_core::log::debug(kTarget, "rendered-frame fit found nothing worth removing");
  const auto& levels = level_tables();
  parallel::for_rows(f.height, std::size_t{f.width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{y0} * f.row_stride(); i < std::size_t{y1} * f.row_stride(); ++i)
      f.data[i] = levels.level(lin[i]);
  });
}

namespace {

// Steps 1 to 3 of develop_body run for this edit.
bool runs_before_tone(const EditParams& e, const DevelopExtras& x) {
  return !e.retouch.empty() || e.denoise > 0.0f || x.look != nullptr;
}

RgbImage after_tone(RgbImage f, const EditParams& e, const DevelopExtras& x);

}  // namespace

RgbImage develop_body_of(const RgbImage& g, const EditParams& e, const AsShotWb& as_shot, const DevelopExtras& x) {
  if (!runs_before_tone(e, x)) {
    const OpValues values = op_values(e, as_shot);
    if (tone_step_on_cpu(values, g.width, g.height)) {
      device::LAST.store(1, std::memory_order_relaxed);
      RgbImage f;
      develop_cpu_to(g, values, build_output_luts(e), f);
      return after_tone(std::move(f), e, x);
    }
  }
  return develop_body(g, e, as_shot, x);
}

RgbImage develop_body(RgbImage f, const EditParams& e, const AsShotWb& as_shot, const DevelopExtras& x) {
  // 1. Retouch.
  if (!e.retouch.empty()) {
    retouch::GuideSetting guide;
    if (x.inpaint_guide != nullptr) {
      switch (e.remove_mode) {
        case lx_core::model::RemoveMode::Auto: guide = std::pair{x.inpaint_guide, 0.05f}; break;
        case lx_core::model::RemoveMode::Ai: guide = std::pair{x.inpaint_guide, 0.0f}; break;
        default: break;
      }
    }
    retouch::apply_cached(f, e.retouch, x.retouch_cache, guide);
  }
  // 2. Denoise.
  denoise_step(f, e, x);
  // 3. Camera look.
  if (x.look != nullptr) x.look->apply_with(f, e.camera_look, e.camera_look_smooth);
  // 4. Per-pixel tone operators, on the GPU or the CPU.
  tone_step(f, e, as_shot);
  return after_tone(std::move(f), e, x);
}

namespace {

// Steps 5 to 9 of develop_body.
RgbImage after_tone(RgbImage f, const EditParams& e, const DevelopExtras& x) {
  // 5. Dehaze, clarity and details run on every render.
  dehaze::apply(f, e.dehaze);
  clarity::apply(f, e.clarity);
  details::apply(f, e.details);
  // 6. Landscape elements.
  if (!(e.elements == lx_core::model::Elements{})) {
    std::array<std::optional<Mask>, 3> m;
    for (int i = 0; i < 3; ++i)
      if (x.element_masks[i]) m[i] = fitted(*x.element_masks[i], e, f);
    elements::apply(f, e.elements, m[0] ? &*m[0] : nullptr, m[1] ? &*m[1] : nullptr, m[2] ? &*m[2] : nullptr);
  }
  // 7. Portrait.
  const auto& p = e.portrait;
  if (!lx_core::model::all_at_rest(p)) {
    std::array<std::optional<Mask>, 3> m;
    for (int i = 0; i < 3; ++i)
      if (x.portrait_masks[i]) m[i] = fitted(*x.portrait_masks[i], e, f);
    portrait::GarmentMasks garments;
    for (const auto& [kind, mask] : x.garment_masks) {
      const auto g = lx_core::model::garment_from_number(kind);
      if (!g || !mask) continue;
      const auto& ge = p.clothes.of(*g);
      if (ge.at_rest()) continue;
      garments.emplace_back(kind, garment_coverage(*mask, kind, e, f.width, f.height));
    }
    portrait::apply(f, p, garments, m[0] ? &*m[0] : nullptr, m[1] ? &*m[1] : nullptr, m[2] ? &*m[2] : nullptr);
  }
  // 8. Animals.
  if (!lx_core::model::all_at_rest(e.animals)) {
    std::optional<Mask> m;
    if (e.animals.mask_id) {
      Mask c = painted_coverage(*e.animals.mask_id, x.painted_region_masks, e, f.width, f.height, &f);
      if (std::any_of(c.data.begin(), c.data.end(), [](std::uint8_t v) { return v != 0; })) m = std::move(c);
    } else if (x.animal_mask) {
      m = fitted(*x.animal_mask, e, f);
    }
    animal::apply(f, e.animals, m ? &*m : nullptr);
  }
  // 9. Sharpen.
  if (!lx_core::model::at_rest(e.sharpen.amount) && e.sharpen.radius > 0.0f) {
    const float r = std::max(e.sharpen.radius * x.render_scale.value_or(1.0f), 0.5f);
    sharpen::apply(f, e.sharpen.amount, r, e.sharpen.threshold, e.sharpen.masking);
  }
  return f;
}

}  // namespace

namespace {

// Step 6, the lens blur, on the developed frame r.
void lens_blur_step(RgbImage& r, const EditParams& e, const DevelopExtras& x) {
  if (e.lens_blur.amount > 0.0f && x.depth_map && !x.depth_map->empty()) {
    const Mask d = geometry_for_mask(*x.depth_map, e, r.width, r.height);
    const float m = num::clamp(e.lens_blur.focus / 100.0f, -1.0f, 1.0f);
    const float depth = x.depth_focus;
    const float focus = m >= 0.0f ? depth * (1.0f - m) : depth - (1.0f - depth) * m;
    depth::lens_blur(r, d, focus, e.lens_blur.amount);
  }
}

// A whole 8-bit RGB source (its buffer as long as its size says).
bool whole_rgb8(const RgbImage* f) { return f != nullptr && f->data.size() == f->pixel_count() * 3; }

}  // namespace

RgbImage develop_with(const DynamicImage& source, const EditParams& edit, const AsShotWb& as_shot,
                      const DevelopExtras& x) {
  const auto rendered = edit.as_rendered();
  const EditParams& e = *rendered;
  RgbImage r;
  const RgbImage* upright = std::get_if<RgbImage>(&source);
  if (!any_layer_takes_part(e)) {
    // An upright 8-bit source whose geometry keeps the frame is read where
    // it is and developed into the render's own frame (its pages come from
    // the scratch pool): a copy to develop in place would be one more pass
    // over the frame, and on 16 threads one more wait for its slowest strip.
    if (whole_rgb8(upright) && geometry_keeps_frame(e))
      r = develop_body_of(*upright, e, as_shot, x);
    else
      r = develop_body(geometry_only(to_rgb8_dithered(source), e), e, as_shot, x);
  } else if (whole_rgb8(upright) && geometry_keeps_frame(e)) {
    r = develop_layered(e, *upright, as_shot, x);  // G is the source frame itself: read, never copied
  } else {
    r = develop_layered(e, geometry_only(to_rgb8_dithered(source), e), as_shot, x);
  }
  lens_blur_step(r, e, x);
  return r;
}

RgbImage develop_with(DynamicImage&& source, const EditParams& edit, const AsShotWb& as_shot,
                      const DevelopExtras& x) {
  RgbImage* upright = std::get_if<RgbImage>(&source);
  const auto rendered = edit.as_rendered();
  const EditParams& e = *rendered;
  // With no layer G is developed in place, so the source's own buffer
  // serves (to_rgb8_dithered of it is a plain copy); with layers G is read
  // and kept, which the source does as well as a copy of it.
  if (!whole_rgb8(upright) || (any_layer_takes_part(e) && geometry_keeps_frame(e)))
    return develop_with(static_cast<const DynamicImage&>(source), edit, as_shot, x);
  RgbImage g = geometry_only(std::move(*upright), e);
  RgbImage r = any_layer_takes_part(e) ? develop_layered(e, g, as_shot, x) : develop_body(std::move(g), e, as_shot, x);
  lens_blur_step(r, e, x);
  return r;
}

RgbImage develop(const DynamicImage& source, const EditParams& edit, const AsShotWb& as_shot) {
  return develop_with(source, edit, as_shot, DevelopExtras{});
}

}  // namespace lx_image::engine
