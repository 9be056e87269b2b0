// How an export opens its upscaler model, named apart from the add-ons
// (addons.hpp) so that the application state can hold an opener without
// compiling the add-ons and the upscaler with it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "lx_core/error.hpp"

namespace lx_image::upscale {
class Upscale;
}

namespace quillmere_lib::addons {

// Opens an upscaler model file as the export's upscaler.
using OpenUpscaler =
    std::function<lx_core::Result<std::shared_ptr<const lx_image::upscale::Upscale>>(const std::filesystem::path&)>;

}  // namespace quillmere_lib::addons
