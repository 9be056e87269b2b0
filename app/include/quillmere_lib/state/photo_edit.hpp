// The edit a photograph is shown with: its stored edit, or, without one,
// the starting edit every photograph begins from.
#pragma once

#include <cstdint>

#include "lx_core/catalog.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "quillmere_lib/state/image_caches.hpp"

namespace quillmere_lib::state {

// Every field at its default, the camera look at the settings'
// default_camera_look.
lx_core::model::EditParams starting_edit(const lx_core::settings::AppSettings& settings);

// The stored edit's params, or the starting edit of the current settings
// when the photograph has none. Fails only when the catalogue read fails.
lx_core::Result<lx_core::model::EditParams> current_edit(const lx_core::catalog::Catalog& catalog,
                                                         std::int64_t photo_id);

// current_edit with the hash of its text, for the pictures' keys. The
// stored text is read and compared with the edit `images` keeps for the
// photograph; it is read into params only when that is another text, and
// then kept there.
lx_core::Result<KeyedEdit> keyed_edit(const lx_core::catalog::Catalog& catalog, ImageCaches& images,
                                      std::int64_t photo_id);

}  // namespace quillmere_lib::state
