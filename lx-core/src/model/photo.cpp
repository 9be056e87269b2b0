// Photo records: a photograph's own name, the exposure value and the
// exposure of a shot, and the hand-over to the quality score.
#include "lx_core/model/photo.hpp"

#include <cmath>

#include "lx_core/grade.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"

namespace lx_core::model {

std::string own_name(const std::optional<std::string>& raw_path, const std::optional<std::string>& jpeg_path) {
  const std::optional<std::string>& file = raw_path ? raw_path : jpeg_path;
  if (!file) return {};
  // The stem as the pair key takes it (paths::split_name), with its case.
  const auto name = paths::file_name_of(*file);
  if (!name) return {};
  return text::utf8_lossy(paths::split_name(*name).stem);
}

std::optional<float> ExifMeta::ev100() const noexcept {
  if (!aperture || !shutter || !iso) return std::nullopt;
  // All three must be above 0: an aperture of 0 or below would give −∞ or
  // NaN, which has no place in a stored or reported value.
  if (!(*aperture > 0.0f) || !(*shutter > 0.0f) || *iso == 0) return std::nullopt;
  const float a = *aperture;
  const float ev = std::log2(a * a / *shutter) - std::log2(static_cast<float>(*iso) / 100.0f);
  if (!std::isfinite(ev)) return std::nullopt;
  return ev;
}

std::optional<float> ExifMeta::exposure() const noexcept {
  if (aperture && shutter && iso && *aperture > 0.0f && *shutter > 0.0f && *iso != 0) {
    const float e = std::log2(*shutter * static_cast<float>(*iso) / (*aperture * *aperture));
    if (std::isfinite(e)) return e;
  }
  return exposure_bias;
}

grade::QualityScore Photo::quality_score(const grade::ScoreConfig& config) const {
  const std::optional<float> measured = aesthetic_measured ? aesthetic : std::nullopt;
  std::optional<std::uint64_t> pixels;
  if (width > 0 && height > 0) pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  return grade::score(measured, sharpness, pixels, quality ? &*quality : nullptr, config);
}

}  // namespace lx_core::model
