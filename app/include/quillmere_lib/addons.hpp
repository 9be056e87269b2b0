// The application's side of the add-ons: switching them on and off, the
// loaded add-on models, and the upscalers an export may use.
//
// An add-on is on when its model file is installed and its folder holds no
// marker "off". The loaded models (clothing parser, upscaler, depth model)
// each sit in a process-wide slot under its own lock, loaded on first use;
// every switch, removal and download empties them so the next use opens
// the file again or finds the add-on off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_image/depth.hpp"
#include "lx_image/image.hpp"
#include "lx_image/upscale.hpp"
#include "lx_ml/addons.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/upscale.hpp"
#include "quillmere_lib/upscaler_opener.hpp"

namespace quillmere_lib::addons {

// Installed (lx_ml::addons::installed) and not switched off.
bool enabled(const std::filesystem::path& data_dir, const lx_ml::addons::Addon& addon);

// On: deletes the folder's marker "off" (a missing marker counts as
// success). Off: makes the folder with its parents and writes the marker as
// an empty file. Either way the loaded add-on models are dropped, also when
// the file operation failed. Io with the marker's path on failure.
lx_core::Result<void> set_enabled(const std::filesystem::path& data_dir, const lx_ml::addons::Addon& addon, bool on);

// Empties the slots of loaded add-on models (the clothing parser's, the
// upscaler's, the depth model's) one after the other, each under its own
// lock, so that the next use opens the file again or finds the add-on off.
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

// The application's opener: the upscaler graph at `model` opened (its
// tile and scale measured) as an Upscaler; the model library's refusal as
// a message.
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

// A loaded upscaler as the export sees it: the frame enlarged tile by tile
// at the factor, progress after each tile ("cancelled" when it answers
// false), any other failure as the model library's text.
class Upscaler final : public lx_image::upscale::Upscale {
 public:
  explicit Upscaler(std::shared_ptr<lx_ml::upscale::TileModel> model) : model_(std::move(model)) {}
  std::expected<lx_image::RgbImage, std::string> upscale(const lx_image::RgbImage& frame,
                                                         const lx_image::upscale::Progress& progress,
                                                         float factor) const override;

 private:
  std::shared_ptr<lx_ml::upscale::TileModel> model_;
};

// The photograph's clothing map (garment kinds 1 ... 9, 0 elsewhere) when
// the clothing add-on is on: the cached PNG in "clothing-v6" when it reads,
// else the preview parsed by the parser of the slot CLOTHING (opened once;
// a failed open remembered until the add-ons change) and kept there,
// written whole by rename. None when the add-on is off or missing, the
// preview does not decode or the parsing fails (each logged).
std::optional<lx_image::Mask> clothing_map(const std::filesystem::path& data_dir,
                                           const std::vector<lx_ml::addons::Addon>& table,
                                           const std::filesystem::path& cache_dir, std::int64_t photo_id);

// The photograph's depth field (0 ... 1, larger nearer, at the depth map's
// own size) when the depth add-on is on: the last one asked for from
// memory, else the cached 16-bit PNG in "depth-v1", else `frame` (its
// preview) estimated by the model of the slot DEPTH (opened once; a failed
// open remembered until the add-ons change) and kept there, written whole
// by rename. None when the add-on is off or missing or the estimate fails
// (each logged).
std::optional<lx_image::depth::Field> depth_field(const std::filesystem::path& data_dir,
                                                  const std::vector<lx_ml::addons::Addon>& table,
                                                  const std::filesystem::path& cache_dir, std::int64_t photo_id,
                                                  const lx_image::RgbImage& frame);

}  // namespace quillmere_lib::addons
