// The selection routes: the label map itself ("labels"), and the coverage
// of a selection ("mask": classes, painted masks, a depth range or a whole
// layer; "garment": one kind of the clothing map) as the alpha of a tinted
// PNG at the preview's size, so the page lays it over the picture as it is.
#include <charconv>

#include "lx_core/settings/export_options.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/text.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/engine/geometry.hpp"
#include "quillmere_lib/commands/selection.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/state/photo_edit.hpp"
#include "quillmere_lib/state/proxy.hpp"
#include "quillmere_lib/state/selection_models.hpp"
#include "quillmere_lib/state/selections.hpp"
#include "routes.hpp"

namespace quillmere_lib::protocol::routes {
namespace {

using lx_image::Mask;
constexpr std::string_view kPng = "image/png";
// The overlay's ink: the colour the page paints strokes with.
constexpr std::uint8_t kTint[3] = {255, 96, 48};

// Reads a comma-separated query value. A key that is absent or empty gives an empty list, not an
// error, and callers take that as "not asked for". "3,7" and "3,7," both give 3 and 7, but "3,,7"
// fails on its empty item.
template <class T>
std::expected<std::vector<T>, std::string> numbers(std::string_view query, std::string_view key) {
  std::vector<T> out;
  const auto text = query_value(query, key);
  if (!text || text->empty()) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    T v{};
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // from_chars stops at the first character it can't use, so the end is checked too: "12x" would
    // otherwise pass as 12. A number too large for T fails here as well, such as 300 for a
    // std::uint8_t.
    if (ec != std::errc() || end != item.data() + item.size())
      return std::unexpected(fmt::format("'{}' is not a list of numbers for {}", lx_core::text::excerpt(*text), key));
    out.push_back(v);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

std::expected<std::string, std::string> png_text(const auto& frame) {
  auto bytes = lx_image::encode::png(frame, lx_core::settings::PngCompression::Fast);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

// Every pixel gets the same ink and the coverage goes into alpha unscaled, so 0 leaves the picture
// below untouched and 255 hides it. `lasting` chooses between the immutable and the no-store cache
// header.
shell::SchemeResponse tinted(const Mask& coverage, bool lasting) {
  lx_image::RgbaImage out(coverage.width, coverage.height);
  for (std::size_t i = 0; i < coverage.data.size(); ++i) {
    std::uint8_t* p = out.data.data() + i * 4;
    p[0] = kTint[0];
    p[1] = kTint[1];
    p[2] = kTint[2];
    p[3] = coverage.data[i];
  }
  auto bytes = png_text(out);
  if (!bytes) return failure(std::move(bytes.error()));
  return lasting ? lasting_image(std::move(*bytes), kPng) : uncached_image(std::move(*bytes), kPng);
}

// Joins two masks by the stronger value: 200 over 90 stays 200, where a sum would overflow the
// byte. The order in which parts are added therefore makes no difference.
void max_into(Mask& into, const Mask& part) {
  for (std::size_t i = 0; i < into.data.size() && i < part.data.size(); ++i)
    into.data[i] = std::max(into.data[i], part.data[i]);
}

// The edit and its frame as the preview shows them (without its tones).
struct Framed {
  lx_core::model::EditParams edit;
  lx_image::RgbImage frame;  // the proxy with the edit's geometry
};

std::expected<Framed, std::string> framed(const Request& r) {
  auto edit = state::current_edit(*r.library->catalog, r.photo.id);
  if (!edit) return std::unexpected(edit.error().to_string());
  auto proxy = state::open_proxy(r.state, *r.library, r.photo);
  if (!proxy) return std::unexpected(proxy.error().to_string());
  // The geometry reads the edit here, so the edit may be moved into the result only afterwards.
  lx_image::RgbImage frame = lx_image::engine::geometry_only(std::move(*proxy), *edit);
  return Framed{std::move(*edit), std::move(frame)};
}

}  // namespace

shell::SchemeResponse labels(const Request& r) {
  // The map is sent at its own size without the edit's turns or crop, unlike the other two routes.
  const auto map = commands::load_label_map(r.library->cache_dir, r.photo.id);
  if (!map) return failure(fmt::format("photo {} has not been segmented", r.photo.id));
  Mask grey(map->width, map->height);
  for (std::size_t i = 0; i < grey.data.size() && i < map->labels.size(); ++i)
    grey.data[i] = static_cast<std::uint8_t>(std::min<std::uint16_t>(map->labels[i], 255));
  auto bytes = png_text(grey);
  if (!bytes) return failure(std::move(bytes.error()));
  return uncached_image(std::move(*bytes), kPng);
}

// Parses the whole query before opening the proxy, loads only the maps the selection needs, then
// merges the coverage of each part asked for into one mask at the frame's size.
shell::SchemeResponse mask(const Request& r) {
  auto classes = numbers<std::uint16_t>(r.query, "classes");
  if (!classes) return failure(std::move(classes.error()));
  auto painted = numbers<std::uint32_t>(r.query, "painted");
  if (!painted) return failure(std::move(painted.error()));
  auto depth = numbers<float>(r.query, "depth");
  if (!depth) return failure(std::move(depth.error()));
  if (!depth->empty() && depth->size() != 2) return failure("a depth range is two numbers, near and far");
  auto layer_id = numbers<std::uint32_t>(r.query, "layer");
  if (!layer_id) return failure(std::move(layer_id.error()));

  auto f = framed(r);
  if (!f) return failure(std::move(f.error()));
  const lx_core::model::EditParams& edit = f->edit;
  // Points into the edit held by `f`, so it is valid only while `f` is neither moved nor changed.
  // Only the first id given under "layer" is looked up.
  const lx_core::model::MaskLayer* layer = nullptr;
  if (!layer_id->empty()) {
    for (const auto& l : edit.layers)
      if (l.id == layer_id->front()) layer = &l;
    if (!layer) return failure(fmt::format("photo {} has no layer {}", r.photo.id, layer_id->front()));
  }

  // What the selection needs: the label map for classes and region picks,
  // the depth field for a range.
  auto needs_regions = [&](std::uint32_t id) {
    for (const auto& p : edit.painted)
      if (p.id == id && !p.regions.empty()) return true;
    return false;
  };
  // A painted mask without region picks doesn't ask for the label map, so it can be shown on a
  // photo that was never segmented. An id not found among the painted masks asks for nothing
  // either.
  bool wants_map = !classes->empty() || (layer && !layer->class_ids.empty());
  for (std::uint32_t id : *painted) wants_map = wants_map || needs_regions(id);
  if (layer)
    for (std::uint32_t id : layer->mask_ids) wants_map = wants_map || needs_regions(id);
  const bool wants_depth = !depth->empty() || (layer && layer->depth);
  std::optional<lx_ml::segment::LabelMap> map;
  if (wants_map) {
    map = commands::load_label_map(r.library->cache_dir, r.photo.id);
    if (!map) return failure(fmt::format("photo {} has not been segmented", r.photo.id));
  }
  std::optional<lx_image::depth::Field> field;
  if (wants_depth) {
    // The frame in `f` already has the edit's geometry, so the depth lookup gets a freshly opened
    // proxy. If that fails to open, the field stays empty and the request fails below.
    auto proxy = state::open_proxy(r.state, *r.library, r.photo);
    if (proxy) field = r.state.selection_models().depth_field(r.library->cache_dir, r.photo.id, *proxy);
    if (!field) return failure(fmt::format("photo {} has no depth map", r.photo.id));
  }

  const std::uint32_t w = f->frame.width, h = f->frame.height;
  const auto regions = map ? state::region_masks(*map, edit)
                           : std::vector<std::pair<std::uint32_t, std::shared_ptr<const Mask>>>{};
  Mask coverage(w, h);
  // Asking for classes set `wants_map` above, and a missing map has already returned, so `*map`
  // holds a value here. The same reasoning covers `*field` for the depth range.
  if (!classes->empty())
    max_into(coverage, lx_image::engine::geometry_for_mask(state::class_selection(*map, *classes), edit, w, h));
  for (std::uint32_t id : *painted)
    max_into(coverage, lx_image::engine::painted_coverage(id, regions, edit, w, h, &f->frame));
  if (!depth->empty())
    max_into(coverage, lx_image::engine::geometry_for_mask(lx_image::depth::band(*field, (*depth)[0], (*depth)[1]),
                                                           edit, w, h));
  if (layer) {
    // A null pointer tells the layer code that the map or field was not needed and so not loaded.
    const auto selection = state::layer_selection(*layer, map ? &*map : nullptr, field ? &*field : nullptr);
    Mask area = lx_image::engine::layer_coverage(selection.get(), regions, *layer, edit, w, h, &f->frame);
    // An inverted layer acts everywhere but there.
    if (layer->invert)
      for (auto& v : area.data) v = static_cast<std::uint8_t>(255 - v);
    // Merged only after the inversion, which must flip this layer's area alone: a pixel at 200
    // becomes 55, and classes or painted masks already in `coverage` keep their values.
    max_into(coverage, area);
  }
  // Not cached, because the same query gives another picture once the edit changes.
  return tinted(coverage, false);
}

shell::SchemeResponse garment(const Request& r) {
  auto kind = numbers<std::uint8_t>(r.query, "kind");
  if (!kind) return failure(std::move(kind.error()));
  // Exactly one kind is accepted, so both a missing value and "2,3" are refused.
  if (kind->size() != 1 || kind->front() < 1 || kind->front() > 9)
    return failure("a garment kind is a number from 1 to 9");
  // Looked up before the proxy is opened, so a photo without a clothing map fails early.
  auto clothing = r.state.selection_models().clothing_map(r.library->cache_dir, r.photo.id);
  if (!clothing) return failure(fmt::format("photo {} has no clothing map", r.photo.id));
  auto f = framed(r);
  if (!f) return failure(std::move(f.error()));
  // The kind is picked out on the map's own grid, before any geometry. Kind numbers are labels,
  // not amounts: blending neighbours 2 and 4 would give 3, a different kind, while a mask of 0 and
  // 255 can be resampled without that mix-up.
  Mask chosen(clothing->width, clothing->height);
  for (std::size_t i = 0; i < chosen.data.size(); ++i) chosen.data[i] = clothing->data[i] == kind->front() ? 255 : 0;
  return tinted(lx_image::engine::geometry_for_mask(chosen, f->edit, f->frame.width, f->frame.height), true);
}

}  // namespace quillmere_lib::protocol::routes
