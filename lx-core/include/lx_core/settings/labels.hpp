// The user's labels and named export presets, both kept as lists in the
// application settings. A label's id 0 means "not yet numbered"; numbering
// happens when the label list is tidied before a save, never on reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/json_record.hpp"
#include "lx_core/settings/codec.hpp"
#include "lx_core/settings/export_options.hpp"

namespace lx_core::settings {

struct PhotoLabel {
  std::uint32_t id = 0;
  std::string name;

  bool operator==(const PhotoLabel&) const = default;
};

struct ExportPreset {
  std::string name;
  ExportOptions options;

  bool operator==(const ExportPreset&) const = default;
};

}  // namespace lx_core::settings

// Both keys of a label are required; a preset's are optional.
template <>
struct lx_core::json::Describe<lx_core::settings::PhotoLabel> {
  using R = lx_core::settings::PhotoLabel;
  static constexpr std::string_view name = "PhotoLabel";
  static constexpr auto fields = std::tuple{
      json::field("id", &R::id).req(),
      json::field("name", &R::name).req(),
  };
};
template <>
struct lx_core::json::Codec<lx_core::settings::PhotoLabel>
    : lx_core::settings::codec::RecordOrArray<lx_core::settings::PhotoLabel> {};

template <>
struct lx_core::json::Describe<lx_core::settings::ExportPreset> {
  using R = lx_core::settings::ExportPreset;
  static constexpr std::string_view name = "ExportPreset";
  static constexpr auto fields = std::tuple{
      json::field("name", &R::name),
      json::field("options", &R::options),
  };
};
template <>
struct lx_core::json::Codec<lx_core::settings::ExportPreset>
    : lx_core::settings::codec::RecordOrArray<lx_core::settings::ExportPreset> {};
