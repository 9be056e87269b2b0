/*
 * Builds the masks one edit needs, at the size of the render. masks_for first takes the edit with
 * its switched-off tools at rest, then goes through the tools in turn and asks a single Sources
 * object for the label map, the proxy, the depth field and the clothing map. Sources loads each on
 * first use and remembers a failure too, so an edit that needs no mask reads no file here. A tool
 * at rest, or one whose source is missing, gets no mask and the others are still made.
 */
#include "quillmere_lib/state/masks.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "lx_core/log.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/depth.hpp"
#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"
#include "quillmere_lib/commands/selection.hpp"
#include "quillmere_lib/state/selections.hpp"

namespace quillmere_lib::state {
namespace {

using lx_core::model::EditParams;
using lx_core::model::FaceRect;
using lx_image::Mask;
using lx_image::engine::MaskRef;
using lx_ml::segment::LabelMap;

constexpr std::string_view kTarget = "masks";

// A class id is the position of its name in kClassNames. A name the table does not hold is skipped
// without a message, so the result can be shorter than the list given.
std::vector<std::uint16_t> classes_named(std::initializer_list<std::string_view> names) {
  std::vector<std::uint16_t> ids;
  const auto& table = lx_ml::segment::kClassNames;
  for (std::string_view name : names)
    if (auto it = std::ranges::find(table, name); it != table.end())
      ids.push_back(static_cast<std::uint16_t>(it - table.begin()));
  return ids;
}

// Looked up once, on the first call; the language makes that first initialisation of a local
// static thread-safe.
const std::vector<std::uint16_t>& subject_classes() {
  static const auto ids = classes_named(
      {"person", "animal", "car", "bus", "truck", "boat", "bicycle", "minibike", "airplane"});
  return ids;
}
const std::vector<std::uint16_t>& animal_classes() {
  static const auto ids = classes_named({"animal"});
  return ids;
}
// Water, earth and air, the order of the element masks.
const std::array<std::vector<std::uint16_t>, 3>& element_classes() {
  static const std::array ids{
      classes_named({"water", "sea", "river", "lake", "waterfall", "swimming pool"}),
      classes_named({"tree", "grass", "plant", "flower", "palm", "floor", "road", "sidewalk", "earth", "field",
                     "path", "sand", "land", "dirt track"}),
      classes_named({"sky"}),
  };
  return ids;
}

bool set(float dial) { return std::fabs(dial) >= 0.01f; }

// The clothes dials are left out, since masks_for tests them separately and they need the clothing
// map instead of the subject and face masks.
bool portrait_dial_set(const lx_core::model::Portrait& p) {
  return set(p.skin_smooth) || set(p.skin_even) || set(p.skin_light) || set(p.feature_detail) ||
         set(p.faces_smooth) || set(p.faces_even) || set(p.faces_light) || set(p.faces_detail) ||
         set(p.faces_eyes) || set(p.faces_blemish);
}

bool animal_dial_set(const lx_core::model::Animals& a) { return set(a.light) || set(a.detail) || set(a.texture); }

// A layer that is disabled, or that names neither classes nor a depth range, gets a null mask.
bool selects(const lx_core::model::MaskLayer& layer) {
  return layer.enabled && (!layer.class_ids.empty() || layer.depth.has_value());
}

// A soft ellipse added into `mask` (per-pixel maximum): full inside 70 % of
// its half-axes, fading smoothly to nothing at its rim. Centre and half-axes
// in pixels.
void add_ellipse(Mask& mask, float cx, float cy, float ax, float ay) {
  // Written as a negated comparison so that NaN leaves here too, before the divisions by ax and
  // ay.
  if (!(ax > 0.0f) || !(ay > 0.0f)) return;
  constexpr float kInner = 0.7f;
  const auto lo = [](float v) { return static_cast<std::int64_t>(std::floor(v)); };
  // Only the box around the ellipse is visited, clipped to the mask so that no write lands outside
  // it. With cx 10 and ax 4 the columns run from 6 up to, but not including, 15. The bounds are
  // signed because an ellipse may begin left of or above the image.
  const std::int64_t x0 = std::max<std::int64_t>(lo(cx - ax), 0);
  const std::int64_t x1 = std::min<std::int64_t>(lo(cx + ax) + 1, mask.width);
  const std::int64_t y0 = std::max<std::int64_t>(lo(cy - ay), 0);
  const std::int64_t y1 = std::min<std::int64_t>(lo(cy + ay) + 1, mask.height);
  for (std::int64_t y = y0; y < y1; ++y) {
    // Half a pixel is added to measure from the pixel's centre, here and for dx.
    const float dy = (static_cast<float>(y) + 0.5f - cy) / ay;
    std::uint8_t* row = mask.row(static_cast<std::uint32_t>(y));
    for (std::int64_t x = x0; x < x1; ++x) {
      const float dx = (static_cast<float>(x) + 0.5f - cx) / ax;
      const float rho = std::sqrt(dx * dx + dy * dy);
      if (rho >= 1.0f) continue;
      // At rho 0.85 the ramp is half way, (0.85 - 0.7) / 0.3 = 0.5, so v is 0.5 and the pixel gets
      // half strength.
      const float v = 1.0f - lx_image::num::smoothstep01((rho - kInner) / (1.0f - kInner));
      // Taking the maximum keeps overlapping faces from weakening each other or adding up past
      // 255.
      row[x] = std::max(row[x], lx_image::num::to_u8(255.0f * v));
    }
  }
}

// The face mask (an ellipse over each face box, a little taller than the
// box, which stops at the brows) and the eye mask (a narrow ellipse across
// the box at eye height), both null without a face of some size.
std::pair<MaskRef, MaskRef> face_masks(const std::vector<FaceRect>& faces, std::uint32_t w, std::uint32_t h) {
  Mask face(w, h), eyes(w, h);
  bool any = false;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  for (const FaceRect& f : faces) {
    // Face boxes are fractions of the image. A box 0.2 wide and 0.3 high in a 1000 by 800 render
    // is 200 by 240 pixels, which gives the face half-axes of 110 and 156 and the eyes 90 and
    // 28.8. The face ellipse, centred at 0.45 of the box height, reaches 20 % of that height above
    // the box and 10 % below it.
    const float bw = f.w * fw, bh = f.h * fh;
    // A box under one pixel in either direction, or with a NaN size, is passed over and does not
    // count as a face.
    if (!(bw >= 1.0f) || !(bh >= 1.0f)) continue;
    any = true;
    const float cx = (f.x + 0.5f * f.w) * fw;
    add_ellipse(face, cx, (f.y + 0.45f * f.h) * fh, 0.55f * bw, 0.65f * bh);
    add_ellipse(eyes, cx, (f.y + 0.4f * f.h) * fh, 0.45f * bw, 0.12f * bh);
  }
  if (!any) return {};
  return {std::make_shared<const Mask>(std::move(face)), std::make_shared<const Mask>(std::move(eyes))};
}

// What the masks are made from, each read at most once and only when a
// mask needs it.
class Sources {
 public:
  Sources(const std::filesystem::path& cache_dir, std::int64_t photo_id, std::uint32_t width, std::uint32_t height,
          const SelectionModels& models)
      : cache_dir_(cache_dir), photo_id_(photo_id), width_(width), height_(height), models_(models) {}

  // The pointer leads into this object and stays good as long as it lives; null means the
  // photograph has no label map. The other readers below work the same way.
  const LabelMap* map() {
    if (!map_) map_ = commands::load_label_map(cache_dir_, photo_id_);
    return *map_ ? &**map_ : nullptr;
  }

  // The cached proxy, upright like the maps made from it.
  const lx_image::RgbImage* photograph() {
    if (!photo_) {
      // Marks the proxy as looked for before decoding, so a failure is kept as "none" and not
      // tried again.
      photo_.emplace();
      const auto path = lx_core::pipeline::proxy_path(cache_dir_, photo_id_);
      if (auto decoded = lx_image::decode::decode_file(path); decoded && lx_image::width_of(*decoded) > 0 &&
                                                               lx_image::height_of(*decoded) > 0)
        *photo_ = lx_image::to_rgb8(*decoded);
      else
        lx_core::log::debug(kTarget, "photo {}: no proxy to snap masks to", photo_id_);
    }
    return *photo_ ? &**photo_ : nullptr;
  }

  // Needs both a depth model and the proxy. A non-null field therefore implies that photograph()
  // is non-null too, which the lens blur step in masks_for relies on.
  const lx_image::depth::Field* field() {
    if (!field_) {
      field_.emplace();
      if (models_.depth_field)
        if (const auto* photo = photograph()) *field_ = models_.depth_field(cache_dir_, photo_id_, *photo);
    }
    return *field_ ? &**field_ : nullptr;
  }

  const Mask* clothing() {
    if (!clothing_) {
      clothing_.emplace();
      if (models_.clothing_map) *clothing_ = models_.clothing_map(cache_dir_, photo_id_);
    }
    return *clothing_ ? &**clothing_ : nullptr;
  }

  // A model mask (non-zero inside) snapped to the photograph when it is at
  // hand, at the wanted size.
  Mask model_mask(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h, bool colour_guide) {
    // Nothing inside stays nothing, refined or not.
    if (bytes.size() < std::size_t{w} * h || std::ranges::none_of(bytes, [](std::uint8_t v) { return v != 0; }))
      return Mask(width_, height_);
    // Refining follows the photograph's edges at the model's own size first; scaling to the render
    // size comes after it.
    if (const auto* photo = photograph())
      return lx_image::mask::upscale(lx_image::mask::refine_by(bytes, w, h, *photo, colour_guide), width_, height_);
    // The input may be longer than w * h, so only that many bytes are copied; the size test above
    // ruled out a shorter one.
    Mask plain(w, h, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(std::size_t{w} * h)));
    return lx_image::mask::upscale(plain, width_, height_);
  }

  // The map's classes as a mask of the wanted size; null without a map.
  MaskRef classes(const std::vector<std::uint16_t>& ids) {
    const LabelMap* m = map();
    if (!m) return nullptr;
    return std::make_shared<const Mask>(model_mask(m->mask(ids), m->width, m->height, false));
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  // Both this and models_ are references, so the caller's objects must outlive the Sources.
  const std::filesystem::path& cache_dir_;
  std::int64_t photo_id_;
  std::uint32_t width_, height_;
  const SelectionModels& models_;
  // In these four the outer optional tells whether the source was asked for, the inner one whether
  // it was found. Collapsing them would repeat a failed load for each mask.
  std::optional<std::optional<LabelMap>> map_;
  std::optional<std::optional<lx_image::RgbImage>> photo_;
  std::optional<std::optional<lx_image::depth::Field>> field_;
  std::optional<std::optional<Mask>> clothing_;
};

// With both classes and a depth range the mask is their overlap. When just one of the two can be
// made, because the other was not asked for or its source is missing, that one is returned alone;
// with neither the result is null.
MaskRef layer_mask(Sources& src, const lx_core::model::MaskLayer& layer) {
  if (!selects(layer)) return nullptr;
  MaskRef classes = layer.class_ids.empty() ? nullptr : src.classes(layer.class_ids);
  std::optional<Mask> depth;
  if (layer.depth)
    if (const auto* field = src.field())
      depth = lx_image::mask::upscale(lx_image::depth::band(*field, layer.depth->near, layer.depth->far),
                                      src.width(), src.height());
  if (classes && depth) {
    // The class mask is shared as const, so it is copied before being narrowed.
    Mask both = *classes;
    keep_within(both, *depth);
    return std::make_shared<const Mask>(std::move(both));
  }
  if (depth) return std::make_shared<const Mask>(std::move(*depth));
  return classes;
}

}  // namespace

lx_image::exports::Masks masks_for(const std::filesystem::path& cache_dir, std::int64_t photo_id,
                                   const EditParams& edit, std::uint32_t width, std::uint32_t height,
                                   const std::vector<FaceRect>& faces, const SelectionModels& models) {
  lx_image::exports::Masks out;
  // A render without pixels gets the default Masks, and nothing is read.
  if (width == 0 || height == 0) return out;
  // Switched-off tools are at rest here, as the develop step reads them.
  const auto rendered = edit.as_rendered();
  // `e` refers into what `rendered` holds, so `rendered` has to stay in scope to the end.
  const EditParams& e = *rendered;
  Sources src(cache_dir, photo_id, width, height, models);

  // Layers, by index.
  if (std::ranges::any_of(e.layers, selects)) {
    // Sized for all layers so that mask i belongs to layer i: if only the third of three selects
    // something, the list is null, null, mask. If none selects anything, the list stays empty.
    out.layer_masks.resize(e.layers.size());
    for (std::size_t i = 0; i < e.layers.size(); ++i) out.layer_masks[i] = layer_mask(src, e.layers[i]);
  }

  // Region picks of painted masks.
  if (std::ranges::any_of(e.painted, [](const auto& p) { return !p.regions.empty(); }))
    if (const LabelMap* map = src.map())
      for (auto& [id, picked] : region_masks(*map, e))
        out.painted_region_masks.emplace_back(
            id, std::make_shared<const Mask>(src.model_mask(picked->data, picked->width, picked->height, false)));

  // Portrait: subject, faces, eyes; garments.
  if (portrait_dial_set(e.portrait)) {
    out.portrait_masks[0] = src.classes(subject_classes());
    // These come from the face boxes alone, so they are made even when there is no label map and
    // slot 0 is null.
    auto [face, eyes] = face_masks(faces, width, height);
    out.portrait_masks[1] = std::move(face);
    out.portrait_masks[2] = std::move(eyes);
  }
  if (const auto kinds = e.portrait.clothes.active(); !kinds.empty())
    if (const Mask* clothing = src.clothing()) {
      for (const auto kind : kinds) {
        const auto n = static_cast<std::uint8_t>(lx_core::model::garment_number(kind));
        // The clothing map holds a garment number per pixel, and each active garment becomes its
        // own 0 or 255 mask. For garment 3, the pixels 0, 3, 5 turn into 0, 255, 0.
        std::vector<std::uint8_t> chosen(clothing->data.size());
        std::ranges::transform(clothing->data, chosen.begin(), [n](std::uint8_t v) -> std::uint8_t { return v == n ? 255 : 0; });
        out.garment_masks.emplace_back(
            n, std::make_shared<const Mask>(src.model_mask(chosen, clothing->width, clothing->height, true)));
      }
    }

  // Animals, unless a painted mask takes the detected area's place.
  if (animal_dial_set(e.animals) && !e.animals.mask_id) out.animal_mask = src.classes(animal_classes());

  // Landscape elements: water, earth, air.
  const std::array<float, 3> element_dials{e.elements.water, e.elements.earth, e.elements.air};
  // The dials must stand in the order of element_classes(). They are compared with exactly zero
  // here, so 0.005, which set() would call at rest, still gets a mask.
  for (std::size_t i = 0; i < 3; ++i)
    if (element_dials[i] != 0.0f) out.element_masks[i] = src.classes(element_classes()[i]);

  // Lens blur: the depth map and the subject's depth.
  out.depth_focus = 0.5f;
  // With no blur, or no depth field, the focus stays at the 0.5 given above and depth_map stays
  // null.
  if (e.lens_blur.amount > 0.0f)
    if (const auto* field = src.field()) {
      out.depth_map = std::make_shared<const Mask>(lx_image::mask::upscale(
          lx_image::mask::refine_field(field->values, field->width, field->height, *src.photograph()), width,
          height));
      out.depth_focus = lx_image::depth::subject_plane(*field, faces);
    }
  return out;
}

}  // namespace quillmere_lib::state
