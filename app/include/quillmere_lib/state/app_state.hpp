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

#include "lx_core/error.hpp"
#include "quillmere_lib/state/registry.hpp"
#include "quillmere_lib/upscaler_opener.hpp"

// The state's parts by name only: a command includes the headers of the
// parts it uses, so the one state does not make every command compile the
// whole application (what the state is built from: app_state_options.hpp).
namespace lx_core::catalog {
class Catalog;
}
namespace lx_core::jobs {
class BlockingPool;
class JobQueue;
}  // namespace lx_core::jobs
namespace lx_core::pipeline {
class Pipeline;
}
namespace lx_core::settings {
struct AppSettings;
}
namespace lx_core::style_store {
class StyleStore;
}
namespace lx_image::denoise {
struct SharedCache;
}
namespace lx_image::retouch {
struct SharedFills;
}
namespace lx_ml::cloud {
struct Service;
}
namespace lx_ml::models {
class ModelRoots;
}

namespace quillmere_lib::state {

// One open library. Never changed once made; a rename makes a new record
// sharing the same catalogue, cache folder and pipeline.
struct ActiveLibrary {
  LibraryInfo info;
  std::shared_ptr<lx_core::catalog::Catalog> catalog;
  std::filesystem::path cache_dir;
  std::shared_ptr<lx_core::pipeline::Pipeline> pipeline;
};

// The process-wide grade store's lessons of `library` follow the pair keys
// its catalogue noted as changed (lx_core::grade_store::follow_rekeyed_grades);
// without a store they wait, and a failure is logged and tried again later.
void follow_rekeyed_grades(lx_core::catalog::Catalog& catalog, std::string_view library);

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

inline constexpr std::string_view kQuickEditName = "Quick edit";

// Library changes waiting for the one under way, beyond which another is refused.
inline constexpr int kMostChangesWaiting = 2;
inline constexpr std::string_view kBusyChanging =
    "Quillmere is still making the library changes asked for a moment ago; try again in a moment.";

struct AppStateOptions;
struct LearnedModels;
struct SelectionModels;
struct DownloadSources;
struct PipelineParts;
class SwappableAnalyzer;
class ImageCaches;
class LearnedStyle;
class ExportedFiles;
class StyleLessons;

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
  const lx_ml::models::ModelRoots& model_roots() const noexcept { return *model_roots_; }
  const DownloadSources& downloads() const noexcept { return *downloads_; }
  const lx_ml::cloud::Service& cloud_service() const noexcept { return *cloud_service_; }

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
  const LearnedModels& learned() const noexcept { return *learned_; }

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
  const SelectionModels& selection_models() const noexcept { return *selection_models_; }

  // ---- exports ---------------------------------------------------------------
  // What each finished export wrote, by job id.
  const std::shared_ptr<ExportedFiles>& exported() const noexcept { return exported_; }
  // Where exports teach the photographer's style.
  const std::shared_ptr<StyleLessons>& style_lessons() const noexcept { return style_lessons_; }

  // ---- style learning --------------------------------------------------------
  // "style.db" in the data directory, opened by build for the life of the
  // process.
  const std::shared_ptr<lx_core::style_store::StyleStore>& style_store() const noexcept { return style_store_; }
  const addons::OpenUpscaler& open_upscaler() const noexcept { return *open_upscaler_; }

  // Drops every cached picture: new settings may change what they show.
  void empty_render_caches();

 private:
  explicit AppState(AppStateOptions options);
  lx_core::Result<LibraryInfo> switch_locked(std::string_view id);
  // The turn of one library change (change_mutex_ held), or kBusyChanging.
  lx_core::Result<std::unique_lock<std::mutex>> change_turn();
  void install(std::shared_ptr<const ActiveLibrary> library);

  // The parts whose types only app_state.cpp needs whole are held by
  // pointer; each is made by the constructor and lives as long as the state.
  std::filesystem::path data_dir_;
  std::unique_ptr<lx_ml::models::ModelRoots> model_roots_;
  std::unique_ptr<DownloadSources> downloads_;
  std::unique_ptr<lx_ml::cloud::Service> cloud_service_;
  std::shared_ptr<SwappableAnalyzer> analyzer_;
  std::unique_ptr<LearnedModels> learned_;
  std::unique_ptr<PipelineParts> parts_;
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
  std::shared_ptr<lx_image::retouch::SharedFills> retouch_fills_;
  std::unique_ptr<ImageCaches> images_;
  std::shared_ptr<const LearnedStyle> learned_style_;
  std::unique_ptr<SelectionModels> selection_models_;
  std::shared_ptr<ExportedFiles> exported_;
  std::shared_ptr<StyleLessons> style_lessons_;
  std::unique_ptr<addons::OpenUpscaler> open_upscaler_;
  std::shared_ptr<lx_core::style_store::StyleStore> style_store_;
};

}  // namespace quillmere_lib::state
