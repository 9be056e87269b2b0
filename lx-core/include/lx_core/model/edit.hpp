// The edit of one photograph and the stored-edit record.
//
// EditParams is the parametric, non-destructive edit: global dials, four
// tone curves, sub-records, retouch spots, mask layers and the painted
// masks they use, geometry, and the operators switched off. Its JSON text is
// both a stored format and a wire format, and serves as an identity: the
// catalogue compares stored texts to tell whether an export is current and
// the image service keys its render caches on it. So the one writer writes
// every member, always, in declaration order, and equal edits give
// byte-identical text. Every reader (text, parsed value, member of an
// enclosing text) goes through the same description and accepts exactly
// the same forms.
//
// A value that is not finite can have no JSON form: readers refuse one and
// the writer refuses to write one (serialize answers an error), so no text
// that fails to read back is ever stored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/bypass.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/model/crop.hpp"
#include "lx_core/model/dial.hpp"
#include "lx_core/model/dials.hpp"
#include "lx_core/model/layers.hpp"
#include "lx_core/model/painted.hpp"
#include "lx_core/model/spot.hpp"
#include "lx_core/model/stored.hpp"
#include "lx_core/special_members.hpp"

namespace lx_core::model {

// The default value is the neutral edit: every dial 0, every list empty, no
// white balance or crop, sub-records at their defaults. Exposure, white
// balance, the tones and the curves are the dials a layer shares
// (SharedDials).
struct EditParams : SharedDials {
  float camera_look = 0.0f;         // percent of the fitted camera look
  float lens_auto = 0.0f;           // percent of the measured distortion
  float camera_look_smooth = 0.0f;
  float denoise = 0.0f;
  DenoiseMethod denoise_method = DenoiseMethod::Wavelet;
  float denoise_detail = 0.0f;
  Vignette vignette;
  Lens lens;
  std::vector<ColorRange> colors;
  float clarity = 0.0f;
  Details details;
  Portrait portrait;
  Animals animals;
  Elements elements;
  std::vector<Spot> retouch;
  RemoveMode remove_mode = RemoveMode::Auto;
  Sharpen sharpen;
  float dehaze = 0.0f;
  LensBlur lens_blur;
  std::vector<MaskLayer> layers;
  std::vector<PaintedMask> painted;
  float saturation = 0.0f;
  float vibrance = 0.0f;
  std::uint8_t rotate90 = 0;  // quarter turns clockwise, used modulo 4
  bool flip_h = false;
  bool flip_v = false;
  std::optional<Crop> crop;
  std::vector<std::string> disabled;  // operator names switched off

  LX_SPECIAL_MEMBERS_OUT_OF_LINE(EditParams);

  // A deep copy (every list and nested record duplicated).
  EditParams clone() const { return *this; }

  // Compact JSON text, every member in declaration order. Fails only on a
  // number that is not finite.
  std::expected<std::string, json::JsonError> serialize() const;
  // From JSON text holding the record and nothing but white space.
  static std::expected<EditParams, json::JsonError> from_json(std::string_view text);
  // From an already parsed value (command arguments).
  static std::expected<EditParams, json::JsonError> from_json_value(const json::Value& value);
  // From the value of a member of an enclosing record's parsed text (the
  // learned pair's `fitted_edit`): errors keep their position in that text
  // for the enclosing reader to place.
  static std::expected<EditParams, json::JsonError> read_json(const json::Value& member);

  // The edit as it renders: itself (borrowed, not copied) when nothing is
  // switched off, else a copy with `disabled` emptied and every listed
  // operator at rest. From a temporary, the result owns it without a copy.
  bypass::Rendered<EditParams> as_rendered() const&;
  bypass::Rendered<EditParams> as_rendered() &&;

  // This edit with the hand-made local work of `previous` in place of its
  // own: retouch spots, removal mode, painted masks, the layers that use
  // painted masks (after this edit's own look layers), the garment
  // touch-ups and the animal mask. With no previous edit that work is reset.
  EditParams keeping_handwork_of(const EditParams* previous) &&;
  EditParams keeping_handwork_of(const EditParams* previous) const&;
  EditParams keeping_handwork_of(const std::optional<EditParams>& previous) && {
    return std::move(*this).keeping_handwork_of(previous ? &*previous : nullptr);
  }
  EditParams keeping_handwork_of(const std::optional<EditParams>& previous) const& {
    return keeping_handwork_of(previous ? &*previous : nullptr);
  }

  bool operator==(const EditParams&) const;
};

// Where a stored edit came from. The catalogue stores the number.
enum class EditSource : std::uint8_t { User = 0, Propagated = 1 };

// The catalogue's reading of its `source` column: 1 is Propagated, any
// other number User.
inline constexpr EditSource edit_source_from_stored(std::int64_t n) noexcept {
  return n == 1 ? EditSource::Propagated : EditSource::User;
}

// One stored edit.
struct Edit {
  std::int64_t photo_id = 0;
  EditParams params;
  EditSource source = EditSource::User;
  std::optional<std::int64_t> source_key_photo_id;  // propagated: the key photo

  bool operator==(const Edit&) const = default;
};

}  // namespace lx_core::model

namespace lx_core::json {

// The edit's dials, one row each in the stored order (the order is part of
// the stored format): the JSON field, the page's slider, the operator whose
// bypass resets it and how propagation carries it (model/dial.hpp).
template <>
struct Describe<model::EditParams> {
  using R = model::EditParams;
  using C = model::Carry;
  static constexpr std::string_view name = "EditParams";
  static constexpr auto fields = std::tuple{
      model::dial<R>("ev", &R::ev).req().range(-3.0f, 3.0f, 0.05f).feeds("exposure").carried(C::exposure),
      model::dial<R>("wb_temp", &R::wb_temp).range(2500.0f, 12000.0f, 50.0f).feeds("wb").carried(C::mired),
      model::dial<R>("wb_tint", &R::wb_tint).req().range(model::kSigned).feeds("wb"),
      model::dial<R>("contrast", &R::contrast).req().range(model::kSigned).feeds("contrast"),
      model::dial<R>("highlights", &R::highlights).range(model::kSigned).feeds("highlights"),
      model::dial<R>("shadows", &R::shadows).range(model::kSigned).feeds("shadows"),
      model::dial<R>("whites", &R::whites).range(model::kSigned).feeds("whites"),
      model::dial<R>("blacks", &R::blacks).range(model::kSigned).feeds("blacks"),
      model::dial<R>("midtones", &R::midtones).range(model::kSigned).feeds("midtones"),
      model::dial<R>("curve", &R::curve).req().feeds("curve").carried(C::curve),
      model::dial<R>("curve_r", &R::curve_r).feeds("curve").carried(C::curve),
      model::dial<R>("curve_g", &R::curve_g).feeds("curve").carried(C::curve),
      model::dial<R>("curve_b", &R::curve_b).feeds("curve").carried(C::curve),
      model::dial("camera_look", &R::camera_look).range(model::kPercent).feeds("camera_look"),
      model::dial("lens_auto", &R::lens_auto).range(model::kPercent),
      model::dial("camera_look_smooth", &R::camera_look_smooth).range(model::kPercent),
      model::dial("denoise", &R::denoise).range(model::kPercent).feeds("denoise"),
      model::dial("denoise_method", &R::denoise_method).carried(C::most_held),
      model::dial("denoise_detail", &R::denoise_detail).range(model::kPercent).feeds("denoise"),
      model::dial("vignette", &R::vignette).feeds("vignette"),
      model::dial("lens", &R::lens).feeds("lens"),
      model::dial("colors", &R::colors).feeds("colors").carried(C::toward),
      model::dial("clarity", &R::clarity).range(model::kSigned).feeds("clarity"),
      model::dial("details", &R::details).feeds("details"),
      model::dial("portrait", &R::portrait).feeds("portrait"),
      model::dial("animals", &R::animals).feeds("animals"),
      model::dial("elements", &R::elements).feeds("elements"),
      model::dial("retouch", &R::retouch).feeds("retouch").own(),
      model::dial("remove_mode", &R::remove_mode).own(),
      model::dial("sharpen", &R::sharpen).feeds("sharpen"),
      model::dial("dehaze", &R::dehaze).range(model::kSigned).feeds("dehaze").carried(C::strong),
      model::dial("lens_blur", &R::lens_blur).feeds("lens_blur").carried(C::toward),
      model::dial("layers", &R::layers).feeds("layers").carried(C::toward),
      model::dial("painted", &R::painted).own(),
      model::dial("saturation", &R::saturation).req().range(model::kSigned).feeds("saturation"),
      model::dial("vibrance", &R::vibrance).req().range(model::kSigned).feeds("vibrance"),
      model::dial("rotate90", &R::rotate90).feeds("crop").own(),
      model::dial("flip_h", &R::flip_h).feeds("crop").own(),
      model::dial("flip_v", &R::flip_v).feeds("crop").own(),
      model::dial("crop", &R::crop).feeds("crop").own(),
      model::dial("disabled", &R::disabled).own(),
  };
};

template <>
struct EnumNames<model::EditSource> {
  static constexpr std::array values{
      std::pair{model::EditSource::User, std::string_view("user")},
      std::pair{model::EditSource::Propagated, std::string_view("propagated")},
  };
};

template <>
struct Describe<model::Edit> {
  using R = model::Edit;
  static constexpr std::string_view name = "Edit";
  static constexpr auto fields = std::tuple{
      field("photo_id", &R::photo_id).req(),
      field("params", &R::params).req(),
      field("source", &R::source).req(),
      field("source_key_photo_id", &R::source_key_photo_id),
  };
};

}  // namespace lx_core::json
