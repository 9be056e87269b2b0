// The develop chain: one parametric edit rendered onto one upright source
// frame, returning the finished 8-bit sRGB frame.
//
// The chain is a fixed sequence of operators; its own work is their order,
// the gates that decide whether each runs, the routing of denoise, the
// CPU/GPU choice for the tone operators, the local-adjustment layers and the
// final lens blur. Everything it needs besides frame, edit and as-shot white
// balance arrives in DevelopExtras, so the chain never loads a model, reads
// a file or touches application state. It never fails.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lx_core/model/edit.hpp"
#include "lx_core/special_members.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/denoise.hpp"
#include "lx_image/engine/tone.hpp"
#include "lx_image/image.hpp"
#include "lx_image/inpaint.hpp"
#include "lx_image/retouch.hpp"

namespace lx_image::engine {

using MaskRef = std::shared_ptr<const Mask>;

// The per-render side inputs. The default has everything empty. Callers own
// the record and what it points to; the chain only reads it.
struct DevelopExtras {
  // Resolution of this render relative to the full-size photograph
  // (0.05 ... 1); multiplies the sharpen radius. Absent: 1.
  std::optional<float> render_scale;
  // The class/depth selection of each mask layer, by the layer's index.
  std::vector<MaskRef> layer_masks;
  // The rasterised region seeds of painted masks, by painted-mask id.
  std::vector<std::pair<std::uint32_t, MaskRef>> painted_region_masks;
  // One clothing mask per garment kind (1 ... 9) found on the photograph.
  std::vector<std::pair<std::uint8_t, MaskRef>> garment_masks;
  // Skin, face and eye masks, in that order.
  std::array<MaskRef, 3> portrait_masks{};
  std::optional<denoise::CacheKey> denoise_cache;
  denoise::External* learned_denoiser = nullptr;
  const camera_look::LookLut* look = nullptr;
  MaskRef animal_mask;
  // Water, earth and air, in that order.
  std::array<MaskRef, 3> element_masks{};
  std::optional<retouch::FillsKey> retouch_cache;
  inpaint::Guide* inpaint_guide = nullptr;
  MaskRef depth_map;
  float depth_focus = 0.0f;  // 0 ... 1; read only with a depth map
  bool mosaic_denoised = false;

  LX_SPECIAL_MEMBERS_OUT_OF_LINE(DevelopExtras);
};

// The whole chain; the result has developed_size(source size, edit).
RgbImage develop_with(const DynamicImage& source, const lx_core::model::EditParams& edit, const AsShotWb& as_shot,
                      const DevelopExtras& extras);
// The same bytes from a source the caller gives up: an 8-bit RGB source is
// developed in its own buffer instead of a copy of it.
RgbImage develop_with(DynamicImage&& source, const lx_core::model::EditParams& edit, const AsShotWb& as_shot,
                      const DevelopExtras& extras);
// Whether developing a reduced copy of a frame gives the develop of the
// whole frame reduced, up to the resampling: the geometry only turns and
// mirrors (a crop, a straightening or a lens correction cuts or remaps at
// the reduced frame's own pixels), and every operator that runs, for the
// photograph and for each layer that takes part, is the tone step, whose
// colour ranges and vignette measure in fractions of the frame; no lens
// blur. Side inputs that add operators (a look table) are the caller's.
bool develops_alike_reduced(const lx_core::model::EditParams& edit);
// develop_with with the default side inputs.
RgbImage develop(const DynamicImage& source, const lx_core::model::EditParams& edit, const AsShotWb& as_shot);
// The operator chain after geometry, for an edit already normalised; the
// frame keeps its size.
RgbImage develop_body(RgbImage frame, const lx_core::model::EditParams& edit, const AsShotWb& as_shot,
                      const DevelopExtras& extras);
// The source as a working frame: 8-bit kinds and 16-bit grey plainly,
// 16-bit RGB(A) and float frames with a triangular dither that depends only
// on position and channel.
RgbImage to_rgb8_dithered(const DynamicImage& source);
// The YOND denoise on a rendered frame, in place.
void stabilised_on_rendered_frame(RgbImage& frame, float strength, float detail);

// Coverage masks of the layer pass (exactly width x height).
Mask layer_coverage(const Mask* selection, const std::vector<std::pair<std::uint32_t, MaskRef>>& regions,
                    const lx_core::model::MaskLayer& layer, const lx_core::model::EditParams& edit,
                    std::uint32_t width, std::uint32_t height, const RgbImage* luminance_frame);
Mask painted_coverage(std::uint32_t id, const std::vector<std::pair<std::uint32_t, MaskRef>>& regions,
                      const lx_core::model::EditParams& edit, std::uint32_t width, std::uint32_t height,
                      const RgbImage* luminance_frame);
Mask garment_coverage(const Mask& garment, std::uint8_t kind, const lx_core::model::EditParams& edit,
                      std::uint32_t width, std::uint32_t height);

// The edit a layer renders with: the photograph's normalised edit with the
// layer's dials added, and no layers.
lx_core::model::EditParams layer_edit(const lx_core::model::EditParams& edit, const lx_core::model::LayerParams& params);

}  // namespace lx_image::engine
