// The one application state: the active library, the job queue and its
// blocking pool, and the memory plan.
//
// Design note. The active library is one immutable record (its registry
// entry, catalogue, cache folder and pipeline) behind a shared pointer in a
// read-write-locked slot. Invariants:
// - readers copy the pointer (or one handle of it) under the read lock and
//   use it after the lock is gone, so a handle taken before a switch keeps
//   working on the library it came from until its holder drops it;
// - a switch replaces the record whole under the write lock: nobody sees a
//   catalogue of one library beside the cache folder of another;
// - library changes (switch, add, delete, rename) run one at a time under
//   their own mutex, so the registry's "active" and the slot cannot end up
//   naming two different libraries; that mutex is never taken by a reader.
//   At most kMostChangesWaiting wait for their turn: each holds a command
//   thread, so a change that finds more waiting is refused at once with
//   kBusyChanging, and a flood of changes never holds every command thread
//   nor leaves a call unanswered for long;
// - every registry write goes through change_registry (one process-wide
//   lock around each read-change-write);
// - a switch cancels every running job and waits for none of them: each
//   ends by itself, still holding the previous library's pipeline.
// The memory plan: one mutex guards the plan and the booked working
// memory; bookings wait on it in 10 ms steps and are given back when their
// guard ends, also after the state itself is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/error.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/style_store.hpp"
#include "lx_core/traits/analyzer.hpp"
#include "lx_core/traits/proxy_source.hpp"
#include "lx_image/denoise.hpp"
#include "lx_image/retouch.hpp"
#include "lx_ml/addons.hpp"
#include "lx_ml/cloud.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/net.hpp"
#include "quillmere_lib/state/adapters.hpp"
#include "quillmere_lib/state/analyzer.hpp"
#include "quillmere_lib/state/image_caches.hpp"
#include "quillmere_lib/addons.hpp"
#include "quillmere_lib/state/exported.hpp"
#include "quillmere_lib/state/learned_style.hpp"
#include "quillmere_lib/state/style_lessons.hpp"
#include "quillmere_lib/state/selection_models.hpp"
#include "quillmere_lib/state/registry.hpp"

namespace quillmere_lib::state {

// One open library. Never changed once made; a rename makes a new record
// sharing the same catalogue, cache folder and pipeline.
struct ActiveLibrary {
  LibraryInfo info;
  std::shared_ptr<lx_core::catalog::Catalog> catalog;
  std::filesystem::path cache_dir;
  std::shared_ptr<lx_core::pipeline::Pipeline> pipeline;
};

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

// The process-wide grade store's lessons of `library` follow the pair keys
// its catalogue noted as changed (lx_core::grade_store::follow_rekeyed_grades);
// without a store they wait, and a failure is logged and tried again later.
void follow_rekeyed_grades(lx_core::catalog::Catalog& catalog, std::string_view library);

// Creates "libraries/{id}" with its parents, opens or creates its
// "catalog.db", names its folder "cache" and builds its pipeline. Fails
// with the core's error ("io error on {}: {}" when the folder cannot be
// made, "library id '{}' cannot name a folder" for an unsafe id).
lx_core::Result<std::shared_ptr<const ActiveLibrary>> open_library(const std::filesystem::path& data_dir,
                                                                   const LibraryInfo& library,
                                                                   const PipelineParts& parts);

// How memory is shared between developing and the in-memory caches.
struct MemoryPlan {
  std::uint64_t budget_mb = 0;   // the budget as planned (at least 64)
  std::uint32_t slots = 1;       // photographs developed at once, at least 1
  std::uint64_t working_mb = 0;  // kept free for developing
  std::uint64_t cache_mb = 0;    // left to the caches, at least 64
  double largest_mp = 0.0;       // the largest photograph of the library

  friend bool operator==(const MemoryPlan&, const MemoryPlan&) = default;
};

inline constexpr std::uint64_t kMinimumBudgetMb = 64;
// What the caches keep even when developing wants everything.
inline constexpr std::uint64_t kMinimumCacheMb = 64;

// The plan for a budget (MiB), the library's largest photograph (MP) and
// the processor threads the system reports (nullopt: unknown, taken as 2):
// one develop costs ceil(max(36 x MP, 200)) MB; as many run at once as the
// threads (halved), the budget's tier (1 up to 2 GiB, 2 up to 6 GiB, 3 up
// to 16 GiB, else 4) and half the budget allow. A pure function.
MemoryPlan plan_memory(std::uint64_t budget_mb, double largest_mp, std::optional<unsigned> threads);

// Megabytes one develop of a photograph of `megapixels` needs:
// ceil(max(36 x MP, 200)).
std::uint64_t develop_cost_mb(double megapixels);

// The processor threads this process may use; nullopt when unknown.
std::optional<unsigned> processor_threads();

class AppState;

// A booking of working memory, given back when the guard ends.
class WorkingGuard {
 public:
  WorkingGuard(WorkingGuard&& other) noexcept;
  WorkingGuard& operator=(WorkingGuard&& other) noexcept;
  WorkingGuard(const WorkingGuard&) = delete;
  WorkingGuard& operator=(const WorkingGuard&) = delete;
  ~WorkingGuard();

  std::uint64_t megabytes() const noexcept { return mb_; }

  struct Books;  // the plan and the bookings, shared with the state

 private:
  friend class AppState;
  WorkingGuard(std::shared_ptr<Books> books, std::uint64_t mb) noexcept : books_(std::move(books)), mb_(mb) {}
  void release() noexcept;
  std::shared_ptr<Books> books_;
  std::uint64_t mb_ = 0;
};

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

inline constexpr std::string_view kQuickEditName = "Quick edit";

// Library changes waiting for the one under way, beyond which another is refused.
inline constexpr int kMostChangesWaiting = 2;
inline constexpr std::string_view kBusyChanging =
    "Quillmere is still making the library changes asked for a moment ago; try again in a moment.";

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

class AppState {
 public:
  // Reads the registry and opens its active library (the first one when the
  // active id is none of them), builds the blocking pool and the job queue,
  // and plans memory with the current settings. When the active library
  // cannot be opened, the others are tried, the most recently opened first,
  // and then the stand-in is made active (see UnopenedLibrary); the registry
  // is left as it was.
  static lx_core::Result<std::shared_ptr<AppState>> build(AppStateOptions options);

  // The library the application could not open at start-up; nothing once
  // any library has been switched to since.
  std::optional<UnopenedLibrary> unopened() const;

  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  // Where model files are found; set once at build. Jobs take copies.
  const lx_ml::models::ModelRoots& model_roots() const noexcept { return model_roots_; }
  const DownloadSources& downloads() const noexcept { return downloads_; }
  const lx_ml::cloud::Service& cloud_service() const noexcept { return cloud_service_; }

  // ---- the active library (each taken under the slot's read lock) -------
  std::shared_ptr<const ActiveLibrary> active() const;
  LibraryInfo active_library() const;
  std::shared_ptr<lx_core::catalog::Catalog> catalog() const;
  std::filesystem::path cache_dir() const;
  std::shared_ptr<lx_core::pipeline::Pipeline> pipeline() const;

  // ---- library changes ---------------------------------------------------
  // Sets the entry's opened_at, cancels every job, opens the library, swaps
  // it in, applies the settings, records it as active and queues the eye
  // pass. Fails with "no library '{}'"; an open failure leaves the previous
  // library active and the registry unwritten; a failed registry write is
  // answered although the switch stands. Answers the entry as written.
  lx_core::Result<LibraryInfo> switch_library(std::string_view id);
  // A new library (name trimmed, id derived) made active.
  lx_core::Result<LibraryInfo> add_library(std::string_view name, bool temporary);
  // Removes a library, switching away first when it is active; answers the
  // entry of the library active afterwards.
  lx_core::Result<LibraryInfo> delete_library(std::string_view id);
  // A fresh temporary library named "Quick edit", made active; then every
  // other temporary library is deleted (a failure there is logged and
  // passed over). The only place that makes a temporary library.
  lx_core::Result<LibraryInfo> create_quick_library();
  // Renames in the registry and, when it is the active library, in the
  // slot (same catalogue, cache folder and pipeline).
  lx_core::Result<LibraryInfo> rename_library(std::string_view id, std::string_view name);

  // ---- models --------------------------------------------------------------
  const std::shared_ptr<SwappableAnalyzer>& analyzer() const noexcept { return analyzer_; }
  // The learned denoiser, raw-denoise network and inpainter found in the
  // roots at build, for the life of the process; each absent without its
  // model.
  const LearnedModels& learned() const noexcept { return learned_; }

  // ---- jobs ----------------------------------------------------------------
  lx_core::jobs::JobQueue& jobs() noexcept { return *jobs_; }
  // The pool of job bodies, shared with "photo" requests.
  const std::shared_ptr<lx_core::jobs::BlockingPool>& blocking_pool() const noexcept { return pool_; }
  // When the analyser reads eyes and some photographs of the active library
  // were not read at its version, queues a job of kind "eyes"; its id.
  std::optional<std::uint64_t> measure_eyes_in_background();

  // ---- settings and memory -------------------------------------------------
  // The develop device from the settings, then a new plan from their budget
  // and the library's largest photograph (0 when it cannot be read).
  void apply_settings(const lx_core::settings::AppSettings& settings);
  MemoryPlan memory_plan() const;
  // The plan a budget would give with the active library's largest
  // photograph (0 when it cannot be read), computed and not stored.
  MemoryPlan plan_for(std::uint64_t budget_mb) const;
  void replan(std::uint64_t budget_mb, double largest_mp);
  // Megabytes the in-memory caches may hold now: the budget less the
  // planned or booked working memory, whichever is more, at least 64.
  std::uint64_t cache_budget_mb() const;
  // Books `mb` of working memory, replanning first when `megapixels` is
  // larger than planned; waits in 10 ms steps until nothing is booked or
  // the booking fits in the budget less 64 MB. Nullopt when `cancelled`
  // answers true while waiting.
  std::optional<WorkingGuard> reserve_working_mb(std::uint64_t mb, const std::function<bool()>& cancelled,
                                                 double megapixels);
  std::uint64_t reserved_working_mb() const;
  // reserve_working_mb for one RAW development of `megapixels`, as the
  // preview maker books it (lx_image::decode::DevelopBooking): the booking
  // lasts while the token is held.
  std::shared_ptr<void> book_develop(double megapixels);
  // Shares the plan's cache memory among the in-memory caches and trims
  // each to its share; the denoise cache gets 20 per cent. replan calls it.
  void resize_caches();

  // ---- in-memory caches ----------------------------------------------------
  // The denoised frames of recent renders, for the life of the state;
  // emptied when another library becomes active (keys are photo ids).
  const std::shared_ptr<lx_image::denoise::SharedCache>& denoise_cache() const noexcept { return denoise_cache_; }
  // Finished remove fills of retouch spots (up to 256), for every render.
  const std::shared_ptr<lx_image::retouch::SharedFills>& retouch_fills() const noexcept { return retouch_fills_; }
  // Starts pruning the active library's disk cache to the settings'
  // "disk_cache_mb" on a thread of its own and returns at once (see
  // cache_gc.hpp).
  void prune_disk_cache();

  // ---- the image service's memory --------------------------------------------
  ImageCaches& images() noexcept { return *images_; }
  // What "My style" propagation leans on.
  const std::shared_ptr<const LearnedStyle>& learned_style() const noexcept { return learned_style_; }
  const SelectionModels& selection_models() const noexcept { return selection_models_; }

  // ---- exports ---------------------------------------------------------------
  // What each finished export wrote, by job id.
  const std::shared_ptr<ExportedFiles>& exported() const noexcept { return exported_; }
  // Where exports teach the photographer's style.
  const std::shared_ptr<StyleLessons>& style_lessons() const noexcept { return style_lessons_; }

  // ---- style learning --------------------------------------------------------
  // "style.db" in the data directory, opened by build for the life of the
  // process.
  const std::shared_ptr<lx_core::style_store::StyleStore>& style_store() const noexcept { return style_store_; }
  const addons::OpenUpscaler& open_upscaler() const noexcept { return open_upscaler_; }

  // Drops every cached picture: new settings may change what they show.
  void empty_render_caches();

 private:
  explicit AppState(AppStateOptions options);
  lx_core::Result<LibraryInfo> switch_locked(std::string_view id);
  // The turn of one library change (change_mutex_ held), or kBusyChanging.
  lx_core::Result<std::unique_lock<std::mutex>> change_turn();
  void install(std::shared_ptr<const ActiveLibrary> library);

  std::filesystem::path data_dir_;
  lx_ml::models::ModelRoots model_roots_;
  DownloadSources downloads_;
  lx_ml::cloud::Service cloud_service_;
  std::shared_ptr<SwappableAnalyzer> analyzer_;
  LearnedModels learned_;
  PipelineParts parts_;
  std::optional<unsigned> threads_;

  mutable std::shared_mutex slot_mutex_;
  std::shared_ptr<const ActiveLibrary> active_;
  std::optional<UnopenedLibrary> unopened_;  // guarded by slot_mutex_
  std::mutex change_mutex_;  // one library change at a time; never taken by readers
  std::atomic<int> changes_waiting_{0};

  std::shared_ptr<lx_core::jobs::BlockingPool> pool_;
  std::unique_ptr<lx_core::jobs::JobQueue> jobs_;

  std::shared_ptr<WorkingGuard::Books> books_;
  std::shared_ptr<lx_image::denoise::SharedCache> denoise_cache_;
  std::shared_ptr<lx_image::retouch::SharedFills> retouch_fills_ = std::make_shared<lx_image::retouch::SharedFills>();
  std::unique_ptr<ImageCaches> images_;
  std::shared_ptr<const LearnedStyle> learned_style_;
  SelectionModels selection_models_;
  std::shared_ptr<ExportedFiles> exported_;
  std::shared_ptr<StyleLessons> style_lessons_;
  addons::OpenUpscaler open_upscaler_;
  std::shared_ptr<lx_core::style_store::StyleStore> style_store_;
};

}  // namespace quillmere_lib::state
