// Painted masks: selections made by hand on one photograph, built from
// region picks, gradients, luminance bands, lassos and brush strokes, each
// adding to or erasing from the selection. Layers, garment touch-ups and the
// animal dials name a mask by its `id`; the page assigns ids, the back end
// only reads, writes and copies them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_core/model/dials.hpp"

namespace lx_core::model {

// A pick of one connected area of the photograph's segmentation.
struct Region {
  Point seed{0.0f, 0.0f};      // fractions of the photograph's own frame
  std::uint16_t class_id = 0;  // the class found at the seed when picked
  bool erase = false;
  bool operator==(const Region&) const = default;
};

// A linear fade from full strength at `from` to nothing at `to`.
struct Gradient {
  Point from{0.0f, 0.0f};  // fractions of the developed frame
  Point to{0.0f, 0.0f};
  bool erase = false;
  bool operator==(const Gradient&) const = default;
};

// A range of brightness (Rec. 709 luma of 8-bit values / 255).
struct LumaBand {
  float lo = 0.0f;
  float hi = 0.0f;
  float feather = 0.0f;  // width of the fall-off on the 0..1 scale
  bool erase = false;
  bool operator==(const LumaBand&) const = default;
};

// A filled polygon, the last point joined back to the first.
struct Lasso {
  std::vector<Point> points;  // fractions of the developed frame
  float feather = 0.0f;       // fraction of the frame's shorter side
  bool erase = false;
  bool operator==(const Lasso&) const = default;
};

// One brush stroke through its points.
struct Stroke {
  std::vector<Point> points;  // fractions of the developed frame
  float radius = 0.0f;        // fraction of the frame's shorter side
  float feather = 0.0f;       // outer fraction of the radius that fades
  bool erase = false;
  bool operator==(const Stroke&) const = default;
};

struct PaintedMask {
  std::uint32_t id = 0;
  std::string name;
  std::vector<Region> regions;
  std::vector<Gradient> gradients;
  std::vector<LumaBand> luma;
  std::vector<Lasso> lassos;
  std::vector<Stroke> strokes;
  bool operator==(const PaintedMask&) const = default;
};

}  // namespace lx_core::model

namespace lx_core::json {

template <>
struct Describe<model::Region> {
  using R = model::Region;
  static constexpr std::string_view name = "Region";
  static constexpr auto fields = std::tuple{
      field("seed", &R::seed).req(),
      field("class_id", &R::class_id).req(),
      field("erase", &R::erase).req(),
  };
};

template <>
struct Describe<model::Gradient> {
  using R = model::Gradient;
  static constexpr std::string_view name = "Gradient";
  static constexpr auto fields = std::tuple{
      field("from", &R::from).req(),
      field("to", &R::to).req(),
      field("erase", &R::erase),
  };
};

template <>
struct Describe<model::LumaBand> {
  using R = model::LumaBand;
  static constexpr std::string_view name = "LumaBand";
  static constexpr auto fields = std::tuple{
      field("lo", &R::lo).req(),
      field("hi", &R::hi).req(),
      field("feather", &R::feather).req(),
      field("erase", &R::erase),
  };
};

template <>
struct Describe<model::Lasso> {
  using R = model::Lasso;
  static constexpr std::string_view name = "Lasso";
  static constexpr auto fields = std::tuple{
      field("points", &R::points).req(),
      field("feather", &R::feather).req(),
      field("erase", &R::erase),
  };
};

template <>
struct Describe<model::Stroke> {
  using R = model::Stroke;
  static constexpr std::string_view name = "Stroke";
  static constexpr auto fields = std::tuple{
      field("points", &R::points).req(),
      field("radius", &R::radius).req(),
      field("feather", &R::feather).req(),
      field("erase", &R::erase).req(),
  };
};

template <>
struct Describe<model::PaintedMask> {
  using R = model::PaintedMask;
  static constexpr std::string_view name = "PaintedMask";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).req(),
      field("name", &R::name).req(),
      field("regions", &R::regions),
      field("gradients", &R::gradients),
      field("luma", &R::luma),
      field("lassos", &R::lassos),
      field("strokes", &R::strokes).req(),
  };
};

}  // namespace lx_core::json
