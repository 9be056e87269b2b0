// Leaf dials: the denoise method's forgiving reader and the garment tests.
#include "lx_core/model/dials.hpp"

#include <cmath>

#include "lx_core/log.hpp"

namespace lx_core::model {

std::string_view display_name(DenoiseMethod m) noexcept {
  switch (m) {
    case DenoiseMethod::Wavelet: return "Wavelet";
    case DenoiseMethod::Ai: return "Ai";
    case DenoiseMethod::Yond: return "Yond";
  }
  // Reached only by a value outside the three enumerators, such as a number cast to the type; it
  // gets the same fallback as the reader below.
  return "Wavelet";
}

std::optional<Garment> garment_from_number(unsigned n) noexcept {
  // The range check comes before the cast, so 0 and 10 give nullopt and no Garment without a name
  // is made here.
  if (n < 1 || n > 9) return std::nullopt;
  return static_cast<Garment>(n);
}

std::string_view display_name(Garment g) noexcept {
  static constexpr std::array<std::string_view, 9> kNames{"Tops",    "Jackets", "Bottoms", "Dresses", "Scarves",
                                                          "Shoes",   "Bags",    "Hats",    "Robes"};
  // The table is in garment-number order and numbers start at 1: number 1 reads entry 0, number 9
  // entry 8. Reordering the garments means reordering both this table and the page labels.
  return kNames[garment_number(g) - 1];
}

std::string_view page_label(Garment g) noexcept {
  static constexpr std::array<std::string_view, 9> kLabels{
      "Tops",  "Jackets & coats", "Trousers & skirts", "Dresses",       "Scarves & ties",
      "Shoes", "Bags",            "Hats & belts",      "Kimono & robes"};
  return kLabels[garment_number(g) - 1];
}

bool GarmentEdit::at_rest() const noexcept { return all_at_rest(*this); }

const GarmentEdit& Clothes::of(Garment g) const noexcept {
  switch (g) {
    case Garment::Tops: return tops;
    case Garment::Jackets: return jackets;
    case Garment::Bottoms: return bottoms;
    case Garment::Dresses: return dresses;
    case Garment::Scarves: return scarves;
    case Garment::Shoes: return shoes;
    case Garment::Bags: return bags;
    case Garment::Hats: return hats;
    case Garment::Robes: return robes;
  }
  return tops;
}

// Casting const away is allowed because this overload runs on a non-const object; it keeps the
// switch in one place.
GarmentEdit& Clothes::of(Garment g) noexcept { return const_cast<GarmentEdit&>(std::as_const(*this).of(g)); }

bool Clothes::is_identity() const noexcept {
  for (Garment g : kGarments)
    if (!of(g).at_rest()) return false;
  return true;
}

// Kinds come in the order of kGarments, and the list is empty exactly when is_identity() is true.
std::vector<Garment> Clothes::active() const {
  std::vector<Garment> kinds;
  for (Garment g : kGarments)
    if (!of(g).at_rest()) kinds.push_back(g);
  return kinds;
}

}  // namespace lx_core::model

namespace lx_core::json {

Status Codec<model::DenoiseMethod>::read(const Value& v, model::DenoiseMethod& out) {
  const std::string* s = v.if_string();
  // A value that is not a string fails the read, while an unknown name does not.
  if (!s) return fail(invalid_type(v, "variant identifier"));
  if (auto m = enum_from_name<model::DenoiseMethod>(*s)) {
    out = *m;
    return {};
  }
  std::string quoted;
  write_string(*s, quoted);
  log::warn("lx_core::model", "denoise method {} is not one this build knows; using the wavelet pass", quoted);
  // An unknown name still counts as success, so it alone does not make the surrounding record
  // unreadable.
  out = model::DenoiseMethod::Wavelet;
  return {};
}

}  // namespace lx_core::json
