// A photograph's proxy (its cached working preview) as the editor's
// commands and the preview routes read it.
#pragma once

#include <cstdint>
#include <string>

#include "lx_core/error.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_image/image.hpp"

namespace quillmere_lib::state {

class AppState;
struct ActiveLibrary;

// Builds the photograph's three previews from its own files and records
// them in the catalogue, as the pipeline's previews stage does.
lx_core::Result<void> rebuild_previews(const ActiveLibrary& library, const lx_core::model::Photo& photo);

// The photograph's cached proxy of the active library, decoded to 8-bit
// RGB. When the file is missing or not of the shape the catalogue expects,
// it logs "cached proxy {} is not the photograph the catalog describes;
// rebuilding it" and builds it again from the source. Fails with "no photo
// {}" for an id the catalogue does not hold, or the image or file error.
lx_core::Result<lx_image::RgbImage> open_proxy(AppState& state, std::int64_t photo_id);
// The same on a library taken once, with the photograph already read.
lx_core::Result<lx_image::RgbImage> open_proxy(AppState& state, const ActiveLibrary& library,
                                               const lx_core::model::Photo& photo);

// The proxy at the edit's camera-look strength: unchanged at 100 or more
// or when no look is cached for the photograph; otherwise each sample
// mapped through the cached look's tables undone to `strength`.
lx_image::RgbImage proxy_at_look(AppState& state, std::int64_t photo_id, lx_image::RgbImage proxy, float strength);

}  // namespace quillmere_lib::state
