// What the one application state is built from: the parts every library's
// pipeline is made with, where model and add-on files are fetched from, and
// the options of AppState::build. Only what builds a state includes it (the
// start-up, tests, benchmarks); commands see the state through
// app_state.hpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "lx_core/error.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/traits/analyzer.hpp"
#include "lx_core/traits/proxy_source.hpp"
#include "lx_ml/addons.hpp"
#include "lx_ml/cloud.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/net.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/learned_style.hpp"
#include "quillmere_lib/state/selection_models.hpp"
#include "quillmere_lib/state/style_lessons.hpp"

namespace quillmere_lib::state {

// What every library's pipeline is built with. An empty analyser is
// replaced by the state's swappable one; an empty preview maker by one that
// fails every photograph with a plain text, so a pipeline never calls
// through a null pointer.
struct PipelineParts {
  std::shared_ptr<const lx_core::traits::Analyzer> analyzer;
  std::shared_ptr<const lx_core::traits::ProxySource> proxy_source;
  lx_core::pipeline::PipelineHooks hooks;
};

// The stand-in for an absent preview maker ("no preview maker is
// available").
std::shared_ptr<const lx_core::traits::ProxySource> no_preview_maker();

class AppState;

// The image library's preview maker, booking every RAW it develops with the
// memory plan of the state it is linked to, so a card of RAWs without usable
// previews develops as many at once as the plan allows, not one per core.
// The maker is one of the state's parts and so is made first; `link` names
// the state once it is built. Until then (and once it is gone) nothing is
// booked.
struct BookedPreviews {
  std::shared_ptr<const lx_core::traits::ProxySource> maker;
  std::function<void(const std::shared_ptr<AppState>&)> link;
};
BookedPreviews booked_preview_maker();

// Creates "libraries/{id}" with its parents, opens or creates its
// "catalog.db", names its folder "cache" and builds its pipeline. Fails
// with the core's error ("io error on {}: {}" when the folder cannot be
// made, "library id '{}' cannot name a folder" for an unsafe id).
lx_core::Result<std::shared_ptr<const ActiveLibrary>> open_library(const std::filesystem::path& data_dir,
                                                                   const LibraryInfo& library,
                                                                   const PipelineParts& parts);

// The model folders of a data directory: creates "models" in it (a failure
// leaves it absent), searched after `installed` (the models installed with
// the program, kept when it is a folder); logs "model search path: {}".
lx_ml::models::ModelRoots make_model_roots(const std::filesystem::path& data_dir,
                                           std::optional<std::filesystem::path> installed);

// How many entries of `manifest` have their file in none of the roots.
std::size_t count_missing_models(const lx_ml::models::Manifest& manifest, const lx_ml::models::ModelRoots& roots);

// Where model and add-on files are fetched from, set in code only: the
// release's manifest and add-on table with the HTTPS client's defaults, or
// a test's own server.
struct DownloadSources {
  lx_ml::net::Options net;
  std::vector<lx_ml::addons::Addon> addons = lx_ml::addons::all();
  // None: the built-in manifest, read afresh at every use.
  std::optional<lx_ml::models::Manifest> manifest;

  lx_ml::models::Manifest current_manifest() const {
    return manifest ? *manifest : lx_ml::models::Manifest::builtin();
  }
};

struct AppStateOptions {
  std::filesystem::path data_dir;
  // The folder of models installed with the program (<resources>/data/models).
  std::optional<std::filesystem::path> installed_models;
  DownloadSources downloads;
  // Where cloud keywords are asked for: the build's service, or a test's own.
  lx_ml::cloud::Service cloud_service = lx_ml::cloud::service();
  PipelineParts parts;
  // Job bodies and "photo" requests share this many threads.
  std::size_t blocking_threads = lx_core::jobs::BlockingPool::kDefaultThreads;
  // Processor threads for the memory plan; nullopt asks the system.
  std::optional<unsigned> threads;
  // The learned style propagation leans on; none: the style store's.
  std::shared_ptr<const LearnedStyle> learned_style;
  // What segmentation jobs and depth selections are made with.
  SelectionModels selection_models;
  // Where exports teach the style; none: the style store.
  std::shared_ptr<StyleLessons> style_lessons;
  // How an export opens its upscaler model; none: addons::open_upscaler.
  addons::OpenUpscaler open_upscaler;
};

}  // namespace quillmere_lib::state
