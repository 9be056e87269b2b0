/*
 * Finds the edit to show for a photograph: the stored one if it reads, otherwise a starting edit
 * made from the settings. keyed_edit pairs the parameters with a hash of their text and goes
 * through the image caches to save parsing, while carried_edit does the same for a working edit
 * passed in as text.
 */
#include "quillmere_lib/state/photo_edit.hpp"

#include <fmt/format.h>

#include "lx_core/model/stored.hpp"

namespace quillmere_lib::state {

lx_core::model::EditParams starting_edit(const lx_core::settings::AppSettings& settings) {
  lx_core::model::EditParams edit;
  edit.camera_look = settings.default_camera_look;
  return edit;
}

// A catalog error is passed on; only a photograph with no stored edit gets the starting edit.
lx_core::Result<lx_core::model::EditParams> current_edit(const lx_core::catalog::Catalog& catalog,
                                                         std::int64_t photo_id) {
  auto stored = catalog.get_edit(photo_id);
  if (!stored) return lx_core::error::fail(std::move(stored.error()));
  if (*stored) return std::move((*stored)->params);
  return starting_edit(lx_core::settings::AppSettings::load());
}

lx_core::Result<KeyedEdit> keyed_edit(const lx_core::catalog::Catalog& catalog, ImageCaches& images,
                                      std::int64_t photo_id) {
  auto stored = catalog.edit_json(photo_id);
  if (!stored) return lx_core::error::fail(std::move(stored.error()));
  if (*stored) {
    // The kept edit is used only if its text equals the stored text, so a changed edit is parsed
    // afresh.
    if (auto kept = images.kept_edit(photo_id, **stored)) return std::move(*kept);
    // As the catalogue reads an edit: a text that no longer reads is warned
    // of and the photograph shown with the starting edit.
    auto params = lx_core::model::EditParams::from_json(**stored);
    if (params) {
      auto shared = std::make_shared<const lx_core::model::EditParams>(std::move(*params));
      // The hash is taken and `shared` copied before the next line moves both the text and the
      // pointer away.
      KeyedEdit edit{shared, edit_text_hash(**stored)};
      images.keep_edit(photo_id, std::move(**stored), std::move(shared));
      return edit;
    }
    lx_core::model::warn_unreadable(photo_id, "params_json", params.error());
  }
  // The starting edit is not kept in the caches, so changed settings show at the next call.
  auto start = std::make_shared<const lx_core::model::EditParams>(starting_edit(lx_core::settings::AppSettings::load()));
  auto text = start->serialize();
  if (!text) return lx_core::error::fail(std::move(text.error()));
  // Photographs on the same starting edit get the same text and thus the same hash, so the hash
  // alone does not tell photographs apart.
  return KeyedEdit{std::move(start), edit_text_hash(*text)};
}

std::expected<KeyedEdit, std::string> carried_edit(std::string_view text, const lx_core::model::EditParams& stored) {
  auto params = lx_core::model::EditParams::from_json(text);
  if (!params) return std::unexpected(fmt::format("the working edit does not read: {}", params.error().to_string()));
  // Painted masks come from the stored edit, whatever the text says about them. The hash below is
  // therefore taken from the text written afterwards, not from the text passed in.
  params->painted = stored.painted;
  auto written = params->serialize();
  if (!written) return std::unexpected(written.error().to_string());
  return KeyedEdit{std::make_shared<const lx_core::model::EditParams>(std::move(*params)), edit_text_hash(*written)};
}

}  // namespace quillmere_lib::state
