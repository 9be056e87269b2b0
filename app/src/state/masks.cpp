#include "quillmere_lib/state/masks.hpp"

namespace quillmere_lib::state {

lx_image::exports::Masks masks_for(const std::filesystem::path& /*cache_dir*/, std::int64_t /*photo_id*/,
                                   const lx_core::model::EditParams& /*edit*/, std::uint32_t /*width*/,
                                   std::uint32_t /*height*/, const std::vector<lx_core::model::FaceRect>& /*faces*/) {
  return {};
}

}  // namespace quillmere_lib::state
