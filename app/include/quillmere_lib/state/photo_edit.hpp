// The edit a photograph is shown with: its stored edit, or, without one,
// the starting edit every photograph begins from.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

// The working edit the page carries in a picture's request while a dial
// moves (its JSON text), keyed as keyed_edit keys the stored one. Its
// painted masks are the stored edit's: the page changes those only by
// storing the edit, and leaves them out of the request, where they would
// run to megabytes. Equal to the stored edit once the page has saved the
// same dials, so the picture asked for after the save is the one already
// made. Fails with the reader's text on a text that is not an edit.
std::expected<KeyedEdit, std::string> carried_edit(std::string_view text, const lx_core::model::EditParams& stored);

}  // namespace quillmere_lib::state
