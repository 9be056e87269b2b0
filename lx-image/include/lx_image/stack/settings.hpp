// The records every merge shares: the settings, the projection, the mode and
// the result, with the JSON forms in which the page sends settings and modes
// and in which the merge job stores the settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_image/error.hpp"
#include "lx_image/stack/pyramid.hpp"

namespace lx_image::stack {

enum class Projection : std::uint8_t { Auto, Flat, Cylinder, Sphere };

// Members in declaration order, which is also their order in both JSON forms.
struct Settings {
  bool align = true;           // merger modes: line every frame up with the reference
  bool hold_movement = true;   // hdr and noise: keep moving subjects as the reference shows them
  std::uint32_t transitions = 2;  // focus: sharpness window half-width, used as 1 ... 8
  Projection projection = Projection::Auto;  // panorama and mosaic
  bool crop = true;            // panorama and mosaic: propose a crop to the covered area
  bool even_exposure = true;   // panorama and mosaic: even out exposure between frames
  bool operator==(const Settings&) const = default;
};

namespace merge {
enum class Mode : std::uint8_t { Hdr, Focus, Noise, Mean, Median, Lighten, Darken, Panorama, Mosaic };
}  // namespace merge

struct Crop {
  float x = 0, y = 0, width = 0, height = 0;  // fractions of the picture
  bool operator==(const Crop&) const = default;
};

struct Outcome {
  pyramid::Img image;                                        // 3 channels, display-encoded
  std::vector<std::size_t> used;                             // in the order merged
  std::vector<std::pair<std::size_t, std::string>> left_out;  // ascending, with reasons
  std::optional<Crop> crop;
};

// The callbacks of a merge: frame i at full size, progress by stage, and
// whether the user has cancelled.
using FrameLoader = std::function<Result<pyramid::Img>(std::size_t)>;
using Progress = std::function<void(std::string_view stage, std::size_t done, std::size_t total)>;
using Cancelled = std::function<bool()>;

// The JSON text of the settings: an object, keys in declaration order.
std::string settings_json(const Settings& settings);
// A command argument that carries settings: absent or null gives none; an
// object (unknown keys skipped, missing ones at their defaults) or an array
// of the fields in order. Errors are the reader's texts.
std::expected<std::optional<Settings>, lx_core::json::JsonError> settings_from_arg(const lx_core::json::Value* arg);
// A mode argument: the name, or an object whose single key is the name with
// the value null.
std::expected<merge::Mode, lx_core::json::JsonError> mode_from_arg(const lx_core::json::Value& arg);
std::string_view mode_name(merge::Mode mode);

}  // namespace lx_image::stack

template <>
struct lx_core::json::EnumNames<lx_image::stack::Projection> {
  using P = lx_image::stack::Projection;
  static constexpr std::array<std::pair<P, std::string_view>, 4> values{
      {{P::Auto, "auto"}, {P::Flat, "flat"}, {P::Cylinder, "cylinder"}, {P::Sphere, "sphere"}}};
};

template <>
struct lx_core::json::EnumNames<lx_image::stack::merge::Mode> {
  using M = lx_image::stack::merge::Mode;
  static constexpr std::array<std::pair<M, std::string_view>, 9> values{{{M::Hdr, "hdr"},
                                                                         {M::Focus, "focus"},
                                                                         {M::Noise, "noise"},
                                                                         {M::Mean, "mean"},
                                                                         {M::Median, "median"},
                                                                         {M::Lighten, "lighten"},
                                                                         {M::Darken, "darken"},
                                                                         {M::Panorama, "panorama"},
                                                                         {M::Mosaic, "mosaic"}}};
};

template <>
struct lx_core::json::Describe<lx_image::stack::Settings> {
  using S = lx_image::stack::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      json::field("align", &S::align),           json::field("hold_movement", &S::hold_movement),
      json::field("transitions", &S::transitions), json::field("projection", &S::projection),
      json::field("crop", &S::crop),             json::field("even_exposure", &S::even_exposure),
  };
};
