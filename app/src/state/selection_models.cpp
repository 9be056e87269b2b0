#include "quillmere_lib/state/selection_models.hpp"

namespace quillmere_lib::state {

// Stands until the depth add-on can be run: as for an add-on not installed.
std::optional<lx_image::depth::Field> no_depth_field(const std::filesystem::path&, std::int64_t,
                                                     const lx_image::RgbImage&) {
  return std::nullopt;
}

// Stands until the clothing add-on can be run: as for an add-on not installed.
std::optional<lx_image::Mask> no_clothing_map(const std::filesystem::path&, std::int64_t) { return std::nullopt; }

}  // namespace quillmere_lib::state
