// Mask layers: local adjustments made of a selection (segmentation
// classes, painted masks and an optional band of depth), an opacity, an
// inversion switch and their own dials, which are relative to the edit's:
// numbers add to the edit's, lists that are not empty replace them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_core/model/dial.hpp"
#include "lx_core/model/dials.hpp"
#include "lx_core/special_members.hpp"

namespace lx_core::model {

// The dials an edit and its mask layers both have, declared once: exposure,
// white balance, the tones and the tone curves. Each record's description
// gives them their rows (an edit's: ranges and carrying; a layer's: how it
// folds into the edit's).
struct SharedDials {
  float ev = 0.0f;               // stops
  std::optional<float> wb_temp;  // kelvin; none: as shot (a layer's replaces the edit's when set)
  float wb_tint = 0.0f;
  float contrast = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float whites = 0.0f;
  float blacks = 0.0f;
  float midtones = 0.0f;
  // Tone curves: only the points the user placed, in the order placed; the
  // ends (0, 0) and (1, 1) always belong to the curve.
  std::vector<Point> curve;
  std::vector<Point> curve_r;
  std::vector<Point> curve_g;
  std::vector<Point> curve_b;

  bool operator==(const SharedDials&) const = default;
};

// The dials of one layer. Every default adds nothing and replaces nothing,
// so the default record does nothing (`is_identity`).
struct LayerParams : SharedDials {
  float clarity = 0.0f;
  Details details;
  Sharpen sharpen;
  float dehaze = 0.0f;
  std::vector<ColorRange> colors;
  float denoise = 0.0f;
  float saturation = 0.0f;
  float vibrance = 0.0f;
  std::vector<std::string> disabled;  // layer operator names switched off

  // Exactly the default record: every number equal to its default (no
  // tolerance; -0 counts as 0, NaN never does), no temperature, every list
  // empty. Reads numbers and lengths only; allocates nothing.
  bool is_identity() const noexcept;

  LayerParams clone() const { return *this; }

  bool operator==(const LayerParams&) const = default;
};

// A band of distance from the camera, in percent of the photo's depth
// range (0 the nearest thing, 100 the farthest). Neither ordered nor
// clamped.
struct DepthSelect {
  float near = 0.0f;
  float far = 100.0f;
  bool operator==(const DepthSelect&) const = default;
};

enum class DepthPart : std::uint8_t { Foreground = 0, Background = 1 };

// The wider form in which a band is read: besides `near` and `far` it
// accepts a `part` split at 50 + shift / 2. The writer never produces it.
struct StoredDepthSelect {
  std::optional<float> near;
  std::optional<float> far;
  std::optional<DepthPart> part;
  float shift = 0.0f;

  DepthSelect band() const noexcept;
};

struct MaskLayer {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::uint16_t> class_ids;  // segmentation classes selected
  std::vector<std::uint32_t> mask_ids;   // painted masks of the same edit
  std::optional<DepthSelect> depth;      // left out of the text when none
  bool enabled = true;
  bool invert = false;
  float opacity = 1.0f;  // 0..1
  LayerParams params;

  LX_SPECIAL_MEMBERS_OUT_OF_LINE(MaskLayer);

  MaskLayer clone() const { return *this; }

  bool operator==(const MaskLayer&) const;
};

}  // namespace lx_core::model

namespace lx_core::json {

// A layer's dials, one row each in the stored order: the JSON field, the
// layer operator whose bypass resets it and how it folds into the edit's
// dial of the same name (whose row holds the range a sum is held to).
template <>
struct Describe<model::LayerParams> {
  using R = model::LayerParams;
  using M = model::Merge;
  static constexpr std::string_view name = "LayerParams";
  static constexpr auto fields = std::tuple{
      model::dial<R>("ev", &R::ev).feeds("exposure").merges(M::add),
      model::dial<R>("wb_temp", &R::wb_temp).feeds("wb").merges(M::replaces),
      model::dial<R>("wb_tint", &R::wb_tint).feeds("wb").merges(M::tint),
      model::dial<R>("contrast", &R::contrast).feeds("contrast").merges(M::held),
      model::dial<R>("highlights", &R::highlights).feeds("highlights").merges(M::held),
      model::dial<R>("shadows", &R::shadows).feeds("shadows").merges(M::held),
      model::dial<R>("whites", &R::whites).feeds("whites").merges(M::held),
      model::dial<R>("blacks", &R::blacks).feeds("blacks").merges(M::held),
      model::dial<R>("midtones", &R::midtones).feeds("midtones").merges(M::held),
      model::dial<R>("curve", &R::curve).feeds("curve").merges(M::not_empty),
      model::dial<R>("curve_r", &R::curve_r).feeds("curve").merges(M::not_empty),
      model::dial<R>("curve_g", &R::curve_g).feeds("curve").merges(M::not_empty),
      model::dial<R>("curve_b", &R::curve_b).feeds("curve").merges(M::not_empty),
      model::dial("clarity", &R::clarity).feeds("clarity").merges(M::held),
      model::dial("details", &R::details).feeds("details").merges(M::each_held),
      model::dial("sharpen", &R::sharpen).feeds("sharpen").merges(M::strength),
      model::dial("dehaze", &R::dehaze).feeds("dehaze").merges(M::held),
      model::dial("colors", &R::colors).feeds("colors").merges(M::not_empty),
      // A layer has no denoise detail: the edit's method and detail apply.
      model::dial("denoise", &R::denoise).feeds("denoise").merges(M::held),
      model::dial("saturation", &R::saturation).feeds("saturation").merges(M::held),
      model::dial("vibrance", &R::vibrance).feeds("vibrance").merges(M::held),
      model::dial("disabled", &R::disabled),
  };
};

template <>
struct Describe<model::DepthSelect> {
  using R = model::DepthSelect;
  static constexpr std::string_view name = "DepthSelect";
  static constexpr auto fields = std::tuple{field("near", &R::near).req(), field("far", &R::far).req()};
};

template <>
struct EnumNames<model::DepthPart> {
  static constexpr std::array values{
      std::pair{model::DepthPart::Foreground, std::string_view("foreground")},
      std::pair{model::DepthPart::Background, std::string_view("background")},
  };
};

template <>
struct Describe<model::StoredDepthSelect> {
  using R = model::StoredDepthSelect;
  static constexpr std::string_view name = "StoredDepthSelect";
  static constexpr auto fields = std::tuple{
      field("near", &R::near),
      field("far", &R::far),
      field("part", &R::part),
      field("shift", &R::shift),
  };
};

// A layer's `depth`: null is no band; an object is read in the stored form
// and converted; a band is written as {near, far}.
struct DepthBandCodec {
  static void write(Writer& w, const std::optional<model::DepthSelect>& d) {
    if (d) {
      Codec<model::DepthSelect>::write(w, *d);
    } else {
      w.null();
    }
  }
  static Status read(const Value& v, std::optional<model::DepthSelect>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    model::StoredDepthSelect stored;
    if (auto st = Codec<model::StoredDepthSelect>::read(v, stored); !st) return st;
    out = stored.band();
    return {};
  }
};

template <>
struct Describe<model::MaskLayer> {
  using R = model::MaskLayer;
  static constexpr std::string_view name = "MaskLayer";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).req(),
      field("name", &R::name).req(),
      field("class_ids", &R::class_ids).req(),
      field("mask_ids", &R::mask_ids),
      field("depth", &R::depth).skip_null().with<DepthBandCodec>(),
      field("enabled", &R::enabled).req(),
      field("invert", &R::invert).req(),
      field("opacity", &R::opacity).req(),
      field("params", &R::params).req(),
  };
};

}  // namespace lx_core::json
