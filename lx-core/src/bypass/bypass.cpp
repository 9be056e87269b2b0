// The operator tables and the two "as it renders" operations.
#include "lx_core/bypass.hpp"

#include <string>
#include <vector>

#include "lx_core/model/edit.hpp"

namespace lx_core::bypass {

using model::EditParams;
using model::LayerParams;

const std::array<Operator, 27> OPERATORS{{
    {"exposure", [](EditParams& e) { e.ev = 0.0f; }},
    {"contrast", [](EditParams& e) { e.contrast = 0.0f; }},
    {"highlights", [](EditParams& e) { e.highlights = 0.0f; }},
    {"shadows", [](EditParams& e) { e.shadows = 0.0f; }},
    {"whites", [](EditParams& e) { e.whites = 0.0f; }},
    {"blacks", [](EditParams& e) { e.blacks = 0.0f; }},
    {"midtones", [](EditParams& e) { e.midtones = 0.0f; }},
    {"curve",
     [](EditParams& e) {
       e.curve.clear();
       e.curve_r.clear();
       e.curve_g.clear();
       e.curve_b.clear();
     }},
    {"wb",
     [](EditParams& e) {
       e.wb_temp.reset();
       e.wb_tint = 0.0f;
     }},
    {"saturation", [](EditParams& e) { e.saturation = 0.0f; }},
    {"vibrance", [](EditParams& e) { e.vibrance = 0.0f; }},
    {"colors", [](EditParams& e) { e.colors.clear(); }},
    {"camera_look", [](EditParams& e) { e.camera_look = 0.0f; }},
    {"clarity", [](EditParams& e) { e.clarity = 0.0f; }},
    {"dehaze", [](EditParams& e) { e.dehaze = 0.0f; }},
    {"lens_blur", [](EditParams& e) { e.lens_blur = model::LensBlur{}; }},
    {"details", [](EditParams& e) { e.details = model::Details{}; }},
    {"elements", [](EditParams& e) { e.elements = model::Elements{}; }},
    // The painted masks stay even when no reference to them is left.
    {"portrait", [](EditParams& e) { e.portrait = model::Portrait{}; }},
    {"animals", [](EditParams& e) { e.animals = model::Animals{}; }},
    {"retouch", [](EditParams& e) { e.retouch.clear(); }},
    {"sharpen", [](EditParams& e) { e.sharpen = model::Sharpen{}; }},
    // The chosen method stays.
    {"denoise",
     [](EditParams& e) {
       e.denoise = 0.0f;
       e.denoise_detail = 0.0f;
     }},
    {"vignette", [](EditParams& e) { e.vignette = model::Vignette{}; }},
    {"lens", [](EditParams& e) { e.lens = model::Lens{}; }},
    // The whole geometry: crop with its angle, quarter turns and flips.
    {"crop",
     [](EditParams& e) {
       e.crop.reset();
       e.rotate90 = 0;
       e.flip_h = false;
       e.flip_v = false;
     }},
    {"layers", [](EditParams& e) { e.layers.clear(); }},
}};

const std::array<LayerOperator, 17> LAYER_OPERATORS{{
    {"exposure", [](LayerParams& p) { p.ev = 0.0f; }},
    {"contrast", [](LayerParams& p) { p.contrast = 0.0f; }},
    {"highlights", [](LayerParams& p) { p.highlights = 0.0f; }},
    {"shadows", [](LayerParams& p) { p.shadows = 0.0f; }},
    {"whites", [](LayerParams& p) { p.whites = 0.0f; }},
    {"blacks", [](LayerParams& p) { p.blacks = 0.0f; }},
    {"midtones", [](LayerParams& p) { p.midtones = 0.0f; }},
    {"curve",
     [](LayerParams& p) {
       p.curve.clear();
       p.curve_r.clear();
       p.curve_g.clear();
       p.curve_b.clear();
     }},
    {"wb",
     [](LayerParams& p) {
       p.wb_temp.reset();
       p.wb_tint = 0.0f;
     }},
    {"saturation", [](LayerParams& p) { p.saturation = 0.0f; }},
    {"vibrance", [](LayerParams& p) { p.vibrance = 0.0f; }},
    {"colors", [](LayerParams& p) { p.colors.clear(); }},
    {"clarity", [](LayerParams& p) { p.clarity = 0.0f; }},
    {"dehaze", [](LayerParams& p) { p.dehaze = 0.0f; }},
    {"details", [](LayerParams& p) { p.details = model::Details{}; }},
    {"sharpen", [](LayerParams& p) { p.sharpen = model::Sharpen{}; }},
    // A layer has no denoise detail.
    {"denoise", [](LayerParams& p) { p.denoise = 0.0f; }},
}};

namespace {

// Applies the resets named in `names` to `record`, whose own list has
// already been emptied. The first equal name of the table wins; others are
// passed over without a word.
template <class T, class Table>
void reset_named(T& record, const std::vector<std::string>& names, const Table& table) {
  for (const std::string& name : names) {
    for (const auto& op : table) {
      if (op.name == name) {
        op.reset(record);
        break;
      }
    }
  }
}

template <class T, class Table>
Rendered<T> rendered_copy(const T& record, const Table& table) {
  if (record.disabled.empty()) return Rendered<T>::borrowed(record);
  T copy = record;
  copy.disabled.clear();
  reset_named(copy, record.disabled, table);
  return Rendered<T>::owned(std::move(copy));
}

template <class T, class Table>
Rendered<T> rendered_taken(T&& record, const Table& table) {
  const std::vector<std::string> names = std::move(record.disabled);
  record.disabled.clear();
  reset_named(record, names, table);
  return Rendered<T>::owned(std::move(record));
}

}  // namespace

Rendered<LayerParams> layer_as_rendered(const LayerParams& params) { return rendered_copy(params, LAYER_OPERATORS); }

Rendered<LayerParams> layer_as_rendered(LayerParams&& params) {
  return rendered_taken(std::move(params), LAYER_OPERATORS);
}

}  // namespace lx_core::bypass

namespace lx_core::model {

bypass::Rendered<EditParams> EditParams::as_rendered() const& {
  return bypass::rendered_copy(*this, bypass::OPERATORS);
}

bypass::Rendered<EditParams> EditParams::as_rendered() && {
  return bypass::rendered_taken(std::move(*this), bypass::OPERATORS);
}

}  // namespace lx_core::model
