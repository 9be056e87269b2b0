// The application's side of the add-ons: switching them on and off, the
// loaded add-on models, and the upscalers an export may use.
//
// An add-on is on when its model file is installed and its folder holds no
// marker "off". The loaded models (clothing parser, upscaler, depth model)
// each sit in a process-wide slot under its own lock, loaded on first use;
// every switch, removal and download empties them so the next use opens
// the file again or finds the add-on off.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_image/upscale.hpp"
#include "lx_ml/addons.hpp"
#include "lx_ml/models.hpp"

namespace quillmere_lib::addons {

// Installed (lx_ml::addons::installed) and not switched off.
bool enabled(const std::filesystem::path& data_dir, const lx_ml::addons::Addon& addon);

// On: deletes the folder's marker "off" (a missing marker counts as
// success). Off: makes the folder with its parents and writes the marker as
// an empty file. Either way the loaded add-on models are dropped, also when
// the file operation failed. Io with the marker's path on failure.
lx_core::Result<void> set_enabled(const std::filesystem::path& data_dir, const lx_ml::addons::Addon& addon, bool on);

// Empties the slots of loaded add-on models one after the other, each under
// its own lock, in the order clothing, upscaler, depth. The slots arrive
// with the models that fill them; until then there is nothing to drop.
void forget_loaded();

// The upscaler loaded last: the choice's id and the upscaler, or nothing
// after a load that failed (remembered, so the next export with the same
// choice fails at once). Held while a choice is looked up, fetched and
// loaded, so two exports load it one after the other.
struct UpscalerSlot {
  std::mutex mutex;
  std::optional<std::string> id;
  std::shared_ptr<const lx_image::upscale::Upscale> loaded;
};
UpscalerSlot& upscaler_slot();

// Opens an upscaler model file as the export's upscaler.
using OpenUpscaler =
    std::function<lx_core::Result<std::shared_ptr<const lx_image::upscale::Upscale>>(const std::filesystem::path&)>;
// The application's opener. The tiled model runner arrives with the
// enhancement models; until then every model file is refused, with a reason.
lx_core::Result<std::shared_ptr<const lx_image::upscale::Upscale>> open_upscaler(const std::filesystem::path& model);

// One upscaler an export may use.
struct UpscalerModel {
  std::optional<std::filesystem::path> path;  // none: to be fetched first
  std::string id;
  std::string name;
};

// In order: the fast upscaler ("upscaler-fast", "Upscaler - fast") when the
// manifest has it and its file is found or it has an address; the detailed
// one ("upscaler", "Upscaler - detailed") when that add-on is enabled.
std::vector<UpscalerModel> upscalers(const lx_ml::models::Manifest& manifest, const lx_ml::models::ModelRoots& roots,
                                     const std::filesystem::path& data_dir,
                                     const std::vector<lx_ml::addons::Addon>& table);

}  // namespace quillmere_lib::addons
