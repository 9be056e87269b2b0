/*
 * Reports the state of the machine-learning models and loads them anew on request. The status
 * checks each manifest entry against the model folders, asks the current analyser and the learned
 * adapters what they hold, then counts catalog rows whose vectors need work. A reload builds a new
 * analyser from the same folders and puts it in place of the shared one, which later status calls
 * then read.
 */
#include "quillmere_lib/commands/models.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "lx_core/catalog.hpp"
#include "lx_core/paths.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/addons.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/adapters.hpp"
#include "quillmere_lib/state/analyzer.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"

namespace quillmere_lib::commands {
namespace {

using state::AppState;

// The current CLIP embedding and structure vector: their lengths and
// versions.
constexpr std::size_t kClipValues = 512;
constexpr std::uint32_t kClipVersion = 2;
constexpr std::size_t kStructureValues = 384;
constexpr std::uint32_t kStructureVersion = 1;

// An id not in the table counts as not enabled; the null check comes before the dereference.
bool addon_enabled(const AppState& app, std::string_view id) {
  const auto& table = app.downloads().addons;
  const lx_ml::addons::Addon* addon = lx_ml::addons::find(table, id);
  return addon && addons::enabled(app.data_dir(), *addon);
}

// The folder as the photographer finds it in a file manager: absolute, with
// links resolved as far as it exists.
std::string real_path(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
  // A successful second try clears ec, so the return falls back to the folder as given only when
  // both tries fail.
  if (ec) real = std::filesystem::absolute(folder, ec);
  return lx_core::paths::display(ec ? folder : real);
}

}  // namespace

Reply models_status(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const AppState& state = **app;
  // Held for the whole call, so the file checks, the bundled list and the upscalers work from one
  // manifest.
  const lx_ml::models::Manifest manifest = state.downloads().current_manifest();
  const lx_ml::models::ModelRoots& roots = state.model_roots();
  ModelsStatus s;
  for (const lx_ml::models::ModelEntry& entry : manifest.models) {
    if (const auto file = roots.find_file(entry.file)) {
      // Finding the file is not enough: an entry counts as downloaded only when no load failure is
      // reported for it.
      if (auto why = lx_ml::models::load_failure(*file)) {
        s.broken.push_back({entry.name, lx_core::paths::display(*file), std::move(*why)});
      } else {
        s.downloaded.push_back(entry.name);
      }
    } else {
      s.missing.push_back(entry.name);
      s.missing_files.push_back(entry.file);
      // Only entries with a URL add to the total: with 300 bytes missing that have one and 50 that
      // do not, both names are listed but missing_bytes is 300.
      if (!entry.urls.empty()) {
        s.missing_bytes += entry.size_bytes;
        s.downloadable = true;
      }
    }
  }
  s.user_models_dir = real_path(roots.user());
  // One analyser answers every fact, so a reload meanwhile cannot mix two.
  const auto analyzer = state.analyzer()->current();
  s.structure_model = analyzer->has_structure_model();
  s.aesthetic_head = analyzer->has_aesthetic_head();
  s.face_model = analyzer->has_face_detector();
  s.denoise_model = state.learned().ai_denoise != nullptr;
  s.yond_model = state.learned().yond_net != nullptr;
  s.inpaint_model = state.learned().inpainter != nullptr;
  s.models_dir = roots.describe();
  for (const lx_ml::models::ModelEntry& entry : manifest.models)
    if (roots.is_bundled(entry)) s.bundled.push_back(entry.name);
  s.using_fallback_embedder = analyzer->using_fallback();
  auto catalog = state.catalog();
  auto stale = catalog->count_stale_embeddings(kClipValues, kClipVersion);
  if (!stale) return refuse(err(stale.error()));
  s.fallback_embeddings = *stale;
  s.clothing_addon = addon_enabled(state, "clothing");
  s.depth_addon = addon_enabled(state, "depth");
  for (const addons::UpscalerModel& u : addons::upscalers(manifest, roots, state.data_dir(), state.downloads().addons))
    s.upscalers.push_back({u.id, u.name});
  // Without a structure model the count is skipped and stale_structure keeps its default.
  if (s.structure_model) {
    auto missing = catalog->count_missing_structure(kStructureValues, kStructureVersion);
    if (!missing) return refuse(err(missing.error()));
    s.stale_structure = *missing;
  }
  return json_reply(s);
}

// The new analyser is fully loaded before the swap, so the old one stays in place meanwhile. Eye
// measuring starts only after the swap.
Reply reload_models(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto next = std::make_shared<const lx_ml::analyzer::MlAnalyzer>(
      lx_ml::analyzer::MlAnalyzer::load((*app)->model_roots()));
  // Read before the move below, which leaves next null. The reply is true when the new analyser
  // does not use the fallback embedder.
  const bool clip = !next->using_fallback();
  (*app)->analyzer()->replace(std::move(next));
  (*app)->measure_eyes_in_background();
  return Answer{lx_core::json::Value(clip)};
}

}  // namespace quillmere_lib::commands
