#include "quillmere_lib/state/photo_edit.hpp"

namespace quillmere_lib::state {

lx_core::model::EditParams starting_edit(const lx_core::settings::AppSettings& settings) {
  lx_core::model::EditParams edit;
  edit.camera_look = settings.default_camera_look;
  return edit;
}

lx_core::Result<lx_core::model::EditParams> current_edit(const lx_core::catalog::Catalog& catalog,
                                                         std::int64_t photo_id) {
  auto stored = catalog.get_edit(photo_id);
  if (!stored) return lx_core::error::fail(std::move(stored.error()));
  if (*stored) return std::move((*stored)->params);
  return starting_edit(lx_core::settings::AppSettings::load());
}

}  // namespace quillmere_lib::state
