// The model status and the model reload.
//
// The status is computed afresh at every call from the manifest, the model
// folders, what the last load of each model file came to, the current
// analyser, the add-ons and the active library; each
// fact of the analyser is read under its own short read lock, so a status
// read during a reload may mix facts of the old and the new analyser (the
// page reads it again after every reload).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lx_core/json_record.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// A model file that is there but does not load.
struct BrokenModel {
  std::string name;    // the manifest entry
  std::string file;    // the file found, as a path
  std::string reason;  // why it does not load
};

// One upscaler an export may use.
struct UpscalerChoice {
  std::string id;
  std::string name;
};

struct ModelsStatus {
  std::string models_dir;               // the model folders in search order
  std::vector<std::string> downloaded;  // manifest names found in a folder, in manifest order
  std::vector<std::string> missing;     // and those found in none
  bool using_fallback_embedder = true;
  std::int64_t fallback_embeddings = 0;  // stored embeddings that are not current CLIP ones
  std::uint64_t missing_bytes = 0;       // of the missing entries that can be downloaded
  bool structure_model = false;
  bool aesthetic_head = false;
  bool face_model = false;
  bool denoise_model = false;
  bool yond_model = false;
  bool inpaint_model = false;
  bool clothing_addon = false;
  bool depth_addon = false;
  std::vector<UpscalerChoice> upscalers;
  std::int64_t stale_structure = 0;  // with a structure model: photos lacking a current vector
  std::vector<std::string> bundled;  // manifest names installed with the program
  // Files found that do not load, in manifest order; they are neither
  // downloaded nor missing.
  std::vector<BrokenModel> broken;
  std::vector<std::string> missing_files;  // the file names of `missing`, in the same order
  bool downloadable = false;               // some missing entry has a download address
  std::string user_models_dir;             // the data directory's models folder, where files go by hand
};

// "models_status": the ModelsStatus; a catalogue failure answers its text.
Reply models_status(Call& call);
// "reload_models": loads a new analyser from the model folders, swaps it in,
// queues the eye pass, and answers whether it embeds with CLIP.
Reply reload_models(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::UpscalerChoice> {
  using D = quillmere_lib::commands::UpscalerChoice;
  static constexpr std::string_view name = "UpscalerChoice";
  static constexpr auto fields = std::tuple{
      json::field("id", &D::id),
      json::field("name", &D::name),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::BrokenModel> {
  using D = quillmere_lib::commands::BrokenModel;
  static constexpr std::string_view name = "BrokenModel";
  static constexpr auto fields = std::tuple{
      json::field("name", &D::name),
      json::field("file", &D::file),
      json::field("reason", &D::reason),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::ModelsStatus> {
  using D = quillmere_lib::commands::ModelsStatus;
  static constexpr std::string_view name = "ModelsStatus";
  static constexpr auto fields = std::tuple{
      json::field("models_dir", &D::models_dir),
      json::field("downloaded", &D::downloaded),
      json::field("missing", &D::missing),
      json::field("using_fallback_embedder", &D::using_fallback_embedder),
      json::field("fallback_embeddings", &D::fallback_embeddings),
      json::field("missing_bytes", &D::missing_bytes),
      json::field("structure_model", &D::structure_model),
      json::field("aesthetic_head", &D::aesthetic_head),
      json::field("face_model", &D::face_model),
      json::field("denoise_model", &D::denoise_model),
      json::field("yond_model", &D::yond_model),
      json::field("inpaint_model", &D::inpaint_model),
      json::field("clothing_addon", &D::clothing_addon),
      json::field("depth_addon", &D::depth_addon),
      json::field("upscalers", &D::upscalers),
      json::field("stale_structure", &D::stale_structure),
      json::field("bundled", &D::bundled),
      json::field("broken", &D::broken),
      json::field("missing_files", &D::missing_files),
      json::field("downloadable", &D::downloadable),
      json::field("user_models_dir", &D::user_models_dir),
  };
};
