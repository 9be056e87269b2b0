// Retouch spots: one brush stroke of the retouch tool each, applied in list
// order before every other operator of a render.
#pragma once

#include <cstdint>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_core/model/dials.hpp"

namespace lx_core::model {

// How a spot's painted area is filled.
enum class RetouchKind : std::uint8_t {
  Remove = 0,  // closed from the surrounding picture (see RemoveMode)
  Heal = 1,    // texture of the source area, tone of the spot
  Clone = 2,   // the source area exactly
};

struct Spot {
  std::uint32_t id = 0;
  RetouchKind kind = RetouchKind::Remove;
  // The brush path in fractions of the developed frame (after turns, flips,
  // lens correction and crop); one point is a dab.
  std::vector<Point> points;
  float radius = 0.0f;   // fraction of the developed frame's shorter side
  float feather = 0.0f;  // 0 hard .. 1 softest
  float opacity = 0.0f;  // 0..1
  Point source{0.0f, 0.0f};  // offset from the first point to the source area
  bool off = false;          // kept but not applied

  bool operator==(const Spot&) const = default;
};

}  // namespace lx_core::model

namespace lx_core::json {

template <>
struct EnumNames<model::RetouchKind> {
  static constexpr std::array values{
      std::pair{model::RetouchKind::Remove, std::string_view("remove")},
      std::pair{model::RetouchKind::Heal, std::string_view("heal")},
      std::pair{model::RetouchKind::Clone, std::string_view("clone")},
  };
};

template <>
struct Describe<model::Spot> {
  using R = model::Spot;
  static constexpr std::string_view name = "Spot";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).req(),
      field("kind", &R::kind).req(),
      field("points", &R::points).req(),
      field("radius", &R::radius).req(),
      field("feather", &R::feather).req(),
      field("opacity", &R::opacity).req(),
      field("source", &R::source).req(),
      field("off", &R::off),
  };
};

}  // namespace lx_core::json
