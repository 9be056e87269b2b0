// The fixed groups of dials an edit carries besides its single numbers:
// colour-range bands, detail by tonal band, sharpening, vignette, lens,
// depth blur, landscape elements, the denoise and removal methods, and the
// portrait, garment and animal dials.
//
// Every record here is a plain value described once for the JSON codec:
// each member is optional on read and takes the default its declaration
// gives; none accepts null except the painted-mask references (`touch_up`,
// `mask_id`). The records store any finite number they are given; the
// ranges their rows declare belong to the page's sliders and to the sums a
// layer's dials are held to (model/dial.hpp), never to the records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_core/model/dial.hpp"

namespace lx_core::model {

// A point on a picture or a curve: x then y, written as a two-number array.
using Point = std::array<float, 2>;

// ------------------------------------------------------------ colour bands

enum class ColorTarget : std::uint8_t { Hue = 0, Neutrals = 1 };

// One targeted colour adjustment. A "hue" band turns, saturates or
// brightens the colours within `range` degrees of `hue`; a "neutrals" band
// tints the near-grey pixels around `tone` towards `hue`.
struct ColorRange {
  ColorTarget target = ColorTarget::Hue;
  float hue = 0.0f;          // degrees on the colour wheel
  float range = 30.0f;       // degrees either side of `hue`
  float hue_shift = 0.0f;    // degrees, -180..180
  float saturation = 0.0f;   // -100..100 (neutrals: tint strength 0..100)
  float brightness = 0.0f;   // -100..100
  float tone = 50.0f;        // neutrals: centre tone, 0 black .. 100 white
  float falloff = 0.0f;      // percent; 0 is a flat-topped band
  float tone_range = 100.0f; // neutrals: width of the tinted tones
  bool enabled = true;
  float opacity = 100.0f;    // percent

  bool operator==(const ColorRange&) const = default;
};

// ------------------------------------------------------------ tone, detail, lens

struct TonalBand {
  float detail = 0.0f;    // -100..100
  float contrast = 0.0f;  // -100..100
  bool operator==(const TonalBand&) const = default;
};

struct Details {
  TonalBand shadows;
  TonalBand midtones;
  TonalBand highlights;
  bool operator==(const Details&) const = default;
};

// Sharpening does nothing when `amount` is 0 or `radius` is 0 or less; the
// default radius is 1, not 0.
struct Sharpen {
  float amount = 0.0f;     // -100..100
  float radius = 1.0f;     // pixels of the full-size picture
  float threshold = 0.0f;  // 0..100
  float masking = 0.0f;    // 0..100
  bool operator==(const Sharpen&) const = default;
};

struct Vignette {
  float amount = 0.0f;    // -100..100; 0 is no vignette
  float size = 15.0f;     // 0..100
  float feather = 60.0f;  // 0..100
  bool operator==(const Vignette&) const = default;
};

// Hand-set lens correction; the measured distortion of the automatic
// correction is added by the renderer to its own copy, never stored here.
struct Lens {
  float distortion = 0.0f;  // -100..100, positive corrects barrel
  float ca_red = 0.0f;
  float ca_blue = 0.0f;
  bool operator==(const Lens&) const = default;
};

struct LensBlur {
  float amount = 0.0f;  // 0..100; 0 is off
  float focus = 0.0f;   // -100..100; 0 is automatic
  bool operator==(const LensBlur&) const = default;
};

struct Elements {
  float water = 0.0f;
  float earth = 0.0f;
  float air = 0.0f;
  bool operator==(const Elements&) const = default;
};

// Which denoiser the edit's denoise amount drives. Read from any string: an
// unknown one falls back to Wavelet with a warning, so an edit saved by a
// build with another method still opens.
enum class DenoiseMethod : std::uint8_t { Wavelet = 0, Ai = 1, Yond = 2 };

// "Wavelet", "Ai", "Yond": the names used in log lines.
std::string_view display_name(DenoiseMethod m) noexcept;

// How the areas painted with the remove tool are filled.
enum class RemoveMode : std::uint8_t { Auto = 0, Patches = 1, Ai = 2 };

// ------------------------------------------------------------ portrait, garments, animals

// The nine garment kinds. The number of a kind is the position of its key
// in Clothes, the value of its pixels in the clothing model's kind map (0 is
// no garment) and the kind number of the image service's garment route.
enum class Garment : std::uint8_t {
  Tops = 1,
  Jackets = 2,
  Bottoms = 3,
  Dresses = 4,
  Scarves = 5,
  Shoes = 6,
  Bags = 7,
  Hats = 8,
  Robes = 9,
};

inline constexpr std::array<Garment, 9> kGarments{Garment::Tops,    Garment::Jackets, Garment::Bottoms,
                                                  Garment::Dresses, Garment::Scarves, Garment::Shoes,
                                                  Garment::Bags,    Garment::Hats,    Garment::Robes};

// The kind numbered `n`; none outside 1..9.
std::optional<Garment> garment_from_number(unsigned n) noexcept;
inline constexpr unsigned garment_number(Garment g) noexcept { return static_cast<unsigned>(g); }
// The member name ("Tops", "Jackets", ...), used where a message names a kind.
std::string_view display_name(Garment g) noexcept;
// The page's label ("Jackets & coats", "Hats & belts", ...).
std::string_view page_label(Garment g) noexcept;

// The edit of one garment kind. `touch_up` names a painted mask of the same
// edit whose strokes correct where the garment was found.
struct GarmentEdit {
  float hue = 0.0f;         // degrees, -180..180
  float brightness = 0.0f;  // -100..100
  float creases = 0.0f;     // 0..100 (no effect on shoes, bags and hats)
  std::optional<std::uint32_t> touch_up;

  // |hue|, |brightness| and |creases| each strictly below 0.01; a NaN dial
  // is not at rest. `touch_up` plays no part.
  bool at_rest() const noexcept;

  bool operator==(const GarmentEdit&) const = default;
};

struct Clothes {
  GarmentEdit tops;
  GarmentEdit jackets;
  GarmentEdit bottoms;
  GarmentEdit dresses;
  GarmentEdit scarves;
  GarmentEdit shoes;
  GarmentEdit bags;
  GarmentEdit hats;
  GarmentEdit robes;

  const GarmentEdit& of(Garment g) const noexcept;
  GarmentEdit& of(Garment g) noexcept;

  // Every garment at rest.
  bool is_identity() const noexcept;
  // The kinds whose edit is not at rest, in kind order, each once.
  std::vector<Garment> active() const;

  bool operator==(const Clothes&) const = default;
};

struct Portrait {
  float skin_smooth = 0.0f;     // 0..100, all skin
  float skin_even = 0.0f;       // 0..100
  float skin_light = 0.0f;      // -100..100 (read also from `face_light`)
  float feature_detail = 0.0f;  // 0..100
  float faces_smooth = 0.0f;    // 0..100, detected faces only
  float faces_even = 0.0f;
  float faces_light = 0.0f;     // -100..100
  float faces_detail = 0.0f;
  float faces_eyes = 0.0f;
  float faces_blemish = 0.0f;
  Clothes clothes;

  bool operator==(const Portrait&) const = default;
};

struct Animals {
  float light = 0.0f;    // -100..100
  float detail = 0.0f;   // 0..100
  float texture = 0.0f;  // 0..100
  // A painted mask of the same edit that takes the place of the detected
  // animal area.
  std::optional<std::uint32_t> mask_id;

  bool operator==(const Animals&) const = default;
};

}  // namespace lx_core::model

// ------------------------------------------------------------ JSON forms

namespace lx_core::json {

template <>
struct EnumNames<model::ColorTarget> {
  static constexpr std::array values{
      std::pair{model::ColorTarget::Hue, std::string_view("hue")},
      std::pair{model::ColorTarget::Neutrals, std::string_view("neutrals")},
  };
};

template <>
struct EnumNames<model::DenoiseMethod> {
  static constexpr std::array values{
      std::pair{model::DenoiseMethod::Wavelet, std::string_view("wavelet")},
      std::pair{model::DenoiseMethod::Ai, std::string_view("ai")},
      std::pair{model::DenoiseMethod::Yond, std::string_view("yond")},
  };
};

// The denoise method alone falls back: any string reads, an unknown one as
// Wavelet with a warning; anything but a string fails.
template <>
struct Codec<model::DenoiseMethod> {
  static void write(Writer& w, model::DenoiseMethod m) { w.string(enum_name(m)); }
  static Status read(const Value& v, model::DenoiseMethod& out);
};

template <>
struct EnumNames<model::RemoveMode> {
  static constexpr std::array values{
      std::pair{model::RemoveMode::Auto, std::string_view("auto")},
      std::pair{model::RemoveMode::Patches, std::string_view("patches")},
      std::pair{model::RemoveMode::Ai, std::string_view("ai")},
  };
};

template <>
struct EnumNames<model::Garment> {
  static constexpr std::array values{
      std::pair{model::Garment::Tops, std::string_view("tops")},
      std::pair{model::Garment::Jackets, std::string_view("jackets")},
      std::pair{model::Garment::Bottoms, std::string_view("bottoms")},
      std::pair{model::Garment::Dresses, std::string_view("dresses")},
      std::pair{model::Garment::Scarves, std::string_view("scarves")},
      std::pair{model::Garment::Shoes, std::string_view("shoes")},
      std::pair{model::Garment::Bags, std::string_view("bags")},
      std::pair{model::Garment::Hats, std::string_view("hats")},
      std::pair{model::Garment::Robes, std::string_view("robes")},
  };
};

template <>
struct Describe<model::ColorRange> {
  using R = model::ColorRange;
  static constexpr std::string_view name = "ColorRange";
  static constexpr auto fields = std::tuple{
      model::dial("target", &R::target),
      model::dial("hue", &R::hue).range(0.0f, 359.0f),
      model::dial("range", &R::range).range(5.0f, 180.0f),
      model::dial("hue_shift", &R::hue_shift).range(-180.0f, 180.0f),
      model::dial("saturation", &R::saturation).range(model::kSigned),
      model::dial("brightness", &R::brightness).range(model::kSigned),
      model::dial("tone", &R::tone).range(model::kPercent),
      model::dial("falloff", &R::falloff).range(model::kPercent),
      model::dial("tone_range", &R::tone_range).range(model::kPercent),
      model::dial("enabled", &R::enabled),
      model::dial("opacity", &R::opacity).range(model::kPercent),
  };
};

template <>
struct Describe<model::TonalBand> {
  using R = model::TonalBand;
  static constexpr std::string_view name = "TonalBand";
  static constexpr auto fields = std::tuple{model::dial("detail", &R::detail).range(model::kSigned),
                                            model::dial("contrast", &R::contrast).range(model::kSigned)};
};

template <>
struct Describe<model::Details> {
  using R = model::Details;
  static constexpr std::string_view name = "Details";
  static constexpr auto fields = std::tuple{
      model::dial("shadows", &R::shadows),
      model::dial("midtones", &R::midtones),
      model::dial("highlights", &R::highlights),
  };
};

template <>
struct Describe<model::Sharpen> {
  using R = model::Sharpen;
  static constexpr std::string_view name = "Sharpen";
  static constexpr auto fields = std::tuple{
      model::dial("amount", &R::amount).range(model::kSigned).strength(),
      model::dial("radius", &R::radius).range(0.3f, 4.0f, 0.1f),
      model::dial("threshold", &R::threshold).range(model::kPercent),
      model::dial("masking", &R::masking).range(model::kPercent),
  };
};

template <>
struct Describe<model::Vignette> {
  using R = model::Vignette;
  static constexpr std::string_view name = "Vignette";
  static constexpr auto fields = std::tuple{
      model::dial("amount", &R::amount).range(model::kSigned).strength(),
      model::dial("size", &R::size).range(model::kPercent),
      model::dial("feather", &R::feather).range(model::kPercent),
  };
};

template <>
struct Describe<model::Lens> {
  using R = model::Lens;
  static constexpr std::string_view name = "Lens";
  static constexpr auto fields = std::tuple{
      model::dial("distortion", &R::distortion).range(model::kSigned),
      model::dial("ca_red", &R::ca_red).range(model::kSigned),
      model::dial("ca_blue", &R::ca_blue).range(model::kSigned),
  };
};

template <>
struct Describe<model::LensBlur> {
  using R = model::LensBlur;
  static constexpr std::string_view name = "LensBlur";
  static constexpr auto fields = std::tuple{model::dial("amount", &R::amount).range(model::kPercent).strength(),
                                            model::dial("focus", &R::focus).range(model::kSigned)};
};

template <>
struct Describe<model::Elements> {
  using R = model::Elements;
  static constexpr std::string_view name = "Elements";
  static constexpr auto fields = std::tuple{
      model::dial("water", &R::water).range(model::kSigned),
      model::dial("earth", &R::earth).range(model::kSigned),
      model::dial("air", &R::air).range(model::kSigned),
  };
};

template <>
struct Describe<model::GarmentEdit> {
  using R = model::GarmentEdit;
  static constexpr std::string_view name = "GarmentEdit";
  static constexpr auto fields = std::tuple{
      model::dial("hue", &R::hue).range(-180.0f, 180.0f),
      model::dial("brightness", &R::brightness).range(model::kSigned),
      model::dial("creases", &R::creases).range(model::kPercent),
      model::dial("touch_up", &R::touch_up),
  };
};

template <>
struct Describe<model::Clothes> {
  using R = model::Clothes;
  static constexpr std::string_view name = "Clothes";
  static constexpr auto fields = std::tuple{
      model::dial("tops", &R::tops),       model::dial("jackets", &R::jackets), model::dial("bottoms", &R::bottoms),
      model::dial("dresses", &R::dresses), model::dial("scarves", &R::scarves), model::dial("shoes", &R::shoes),
      model::dial("bags", &R::bags),       model::dial("hats", &R::hats),       model::dial("robes", &R::robes),
  };
};

template <>
struct Describe<model::Portrait> {
  using R = model::Portrait;
  static constexpr std::string_view name = "Portrait";
  static constexpr auto fields = std::tuple{
      model::dial("skin_smooth", &R::skin_smooth).range(model::kPercent),
      model::dial("skin_even", &R::skin_even).range(model::kPercent),
      model::dial("skin_light", &R::skin_light).also("face_light").range(model::kSigned),
      model::dial("feature_detail", &R::feature_detail).range(model::kPercent),
      model::dial("faces_smooth", &R::faces_smooth).range(model::kPercent),
      model::dial("faces_even", &R::faces_even).range(model::kPercent),
      model::dial("faces_light", &R::faces_light).range(model::kSigned),
      model::dial("faces_detail", &R::faces_detail).range(model::kPercent),
      model::dial("faces_eyes", &R::faces_eyes).range(model::kPercent),
      model::dial("faces_blemish", &R::faces_blemish).range(model::kPercent),
      model::dial("clothes", &R::clothes),
  };
};

template <>
struct Describe<model::Animals> {
  using R = model::Animals;
  static constexpr std::string_view name = "Animals";
  static constexpr auto fields = std::tuple{
      model::dial("light", &R::light).range(model::kSigned),
      model::dial("detail", &R::detail).range(model::kPercent),
      model::dial("texture", &R::texture).range(model::kPercent),
      model::dial("mask_id", &R::mask_id),
  };
};

}  // namespace lx_core::json
