/*
 * Holds the application's running state: the open library, the queue of library changes, and the
 * memory shared between develops and caches. Building migrates the old layout, opens a library or
 * a substitute, installs it and then applies the settings. Readers take a shared handle to the
 * active record, while changes to the set of libraries wait for one turn and swap in a new record.
 * Develops book megabytes before they run, and the caches are sized from what the plan and the
 * bookings leave over.
 */
#include "quillmere_lib/state/app_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <unistd.h>

#include <cerrno>

#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/style_store.hpp"
#include "lx_core/system.hpp"
#include "lx_core/text.hpp"
#include "lx_image/denoise.hpp"
#include "lx_image/device.hpp"
#include "lx_image/proxy.hpp"
#include "lx_image/retouch.hpp"
#include "quillmere_lib/addons.hpp"
#include "quillmere_lib/cache_gc.hpp"
#include "quillmere_lib/humane.hpp"
#include "quillmere_lib/state/adapters.hpp"
#include "quillmere_lib/state/analyzer.hpp"
#include "quillmere_lib/state/app_state_options.hpp"
#include "quillmere_lib/state/exported.hpp"
#include "quillmere_lib/state/image_caches.hpp"
#include "quillmere_lib/state/single_library.hpp"

namespace quillmere_lib::state {

namespace fs = std::filesystem;
using lx_core::Error;
using lx_core::Result;
using lx_core::error::fail;

// Owned jointly by AppState and the outstanding guards, so a guard that outlives the state can
// still give its booking back. The mutex covers both the plan and the reserved total.
struct WorkingGuard::Books {
  mutable std::mutex mutex;
  std::condition_variable freed;
  MemoryPlan plan;
  // Megabytes booked by live guards. It can exceed the plan's working share, because a lone
  // booking is admitted at any size.
  std::uint64_t reserved = 0;
};

namespace {

constexpr std::string_view kTarget = "quillmere_lib::state";
// The longest a waiting booking sleeps before it asks again whether it was cancelled; nothing
// signals a cancellation.
constexpr auto kReserveStep = std::chrono::milliseconds(10);
// 36 MB per megapixel: the float frames one develop keeps alive at once.
constexpr double kMbPerMegapixel = 36.0;
// A floor for small pictures: at 36 MB per megapixel, anything below about 5.6 megapixels is
// booked as 200 MB.
constexpr double kLeastDevelopMb = 200.0;

// Limits parallel develops by budget alone, whatever the processor offers: 2048 MB still gives
// one, 2049 MB gives two.
std::uint32_t tier_cap(std::uint64_t budget_mb) {
  if (budget_mb <= 2048) return 1;
  if (budget_mb <= 6144) return 2;
  if (budget_mb <= 16384) return 3;
  return 4;
}

// Takes the larger of planned and booked memory away from the budget. With a budget of 8192, 1800
// planned and 2500 booked, 5692 is left. The comparison before the subtraction keeps the unsigned
// result from wrapping, and the cache minimum holds even when bookings use up everything.
std::uint64_t cache_mb_of(const MemoryPlan& plan, std::uint64_t reserved) {
  const std::uint64_t working = std::max(plan.working_mb, reserved);
  return std::max(plan.budget_mb > working ? plan.budget_mb - working : 0, kMinimumCacheMb);
}

// Fills the place of a preview maker so that the pipeline gets an ordinary error instead of a null
// pointer.
class NoPreviews final : public lx_core::traits::ProxySource {
 public:
  Result<lx_core::traits::ProxyOutcome> make_proxy(std::int64_t, const std::optional<fs::path>&,
                                                   const std::optional<fs::path>&, const fs::path&) const override {
    return fail(Error::message("no preview maker is available"));
  }
};

// Fills only what the caller left null. It works on a copy, so the parts kept by AppState can
// serve the next library too.
PipelineParts completed(PipelineParts parts) {
  if (!parts.analyzer) parts.analyzer = std::make_shared<const lx_ml::analyzer::MlAnalyzer>();
  if (!parts.proxy_source) parts.proxy_source = no_preview_maker();
  return parts;
}

}  // namespace

// Rounds up to whole megabytes: 24 megapixels cost 864, and 2 megapixels cost the floor of 200.
// The negated comparison also sends NaN to zero, which a plain "less than zero" test would let
// through.
std::uint64_t develop_cost_mb(double megapixels) {
  if (!(megapixels >= 0.0)) megapixels = 0.0;
  const double cost = std::ceil(std::max(kMbPerMegapixel * megapixels, kLeastDevelopMb));
  // Converting a double beyond the integer's range is undefined, so infinity and huge costs stop
  // at the largest value instead.
  if (!(cost < static_cast<double>(std::numeric_limits<std::uint64_t>::max())))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(cost);
}

std::shared_ptr<const lx_core::traits::ProxySource> no_preview_maker() {
  static const auto maker = std::make_shared<const NoPreviews>();
  return maker;
}

// The maker has to exist before the AppState whose memory it books, so the two are joined later
// through link. The state is held weakly: a strong handle would form a cycle when the state's own
// parts hold this maker. Before linking, and after the state is gone, a booking comes back null.
BookedPreviews booked_preview_maker() {
  struct Link {
    std::mutex mutex;
    std::weak_ptr<AppState> state;
  };
  const auto link = std::make_shared<Link>();
  BookedPreviews out;
  out.maker = std::make_shared<const lx_image::proxy::ImageProxySource>(
      [link](double megapixels) -> std::shared_ptr<void> {
        std::shared_ptr<AppState> state;
        {
          // The lock covers only the taking of a strong handle. Booking may wait a long time for
          // memory, and holding the link that long would block whoever calls link.
          std::lock_guard lock(link->mutex);
          state = link->state.lock();
        }
        return state ? state->book_develop(megapixels) : nullptr;
      });
  out.link = [link](const std::shared_ptr<AppState>& state) {
    std::lock_guard lock(link->mutex);
    link->state = state;
  };
  return out;
}

// Chooses how many develops may run at once, then splits the budget. With 8192 MB, 24 megapixels
// and 8 threads, the limit is min(4, 3) = 3; a develop costs 864, which fits in 4096 / 3 = 1365,
// so three slots ask for 2592 MB. The caches get what remains after the working share.
MemoryPlan plan_memory(std::uint64_t budget_mb, double largest_mp, std::optional<unsigned> threads) {
  const std::uint64_t budget = std::max(budget_mb, kMinimumBudgetMb);
  const unsigned cores = threads.value_or(2);
  // An unusable size counts as no photograph, which leaves the floor cost of one develop.
  if (!(largest_mp >= 0.0) || !std::isfinite(largest_mp)) largest_mp = 0.0;
  const std::uint64_t cost = develop_cost_mb(largest_mp);
  const std::uint32_t n = std::min<std::uint32_t>(std::max(cores / 2, 1u), tier_cap(budget));
  // One slot is the answer when not even two develops fit in half the budget, so a huge photograph
  // can still be developed.
  std::uint32_t slots = 1;
  for (std::uint32_t m = n; m >= 2; --m) {
    if (cost <= (budget / 2) / m) {  // cost × m ≤ budget / 2 without overflow
      slots = m;
      break;
    }
  }
  MemoryPlan plan;
  plan.budget_mb = budget;
  plan.slots = slots;
  // The product stops at the largest value instead of wrapping to a small one. slots is at least
  // 1, so the division is defined.
  const std::uint64_t develop = cost > std::numeric_limits<std::uint64_t>::max() / slots
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : cost * slots;
  // The budget was raised to the minimum above, so this subtraction cannot wrap. At exactly the
  // minimum the working share is zero.
  plan.working_mb = std::min(budget - kMinimumBudgetMb, develop);
  plan.cache_mb = std::max(budget - plan.working_mb, kMinimumCacheMb);
  plan.largest_mp = largest_mp;
  return plan;
}

std::optional<unsigned> processor_threads() { return lx_core::system::available_parallelism(); }

// ------------------------------------------------------------ open_library

void follow_rekeyed_grades(lx_core::catalog::Catalog& catalog, std::string_view library) {
  lx_core::grade_store::GradeStore* grades = lx_core::grade_store::store();
  if (!grades) return;
  if (auto followed = lx_core::grade_store::follow_rekeyed_grades(*grades, catalog, library); !followed)
    lx_core::log::warn(kTarget, "the grades of {} keep their old keys for now: {}", library, followed.error().to_string());
}

// Creates the folder if needed, opens the catalogue in it and builds a pipeline over both. It
// touches neither the registry nor the active record, so a failure leaves the running library in
// place.
Result<std::shared_ptr<const ActiveLibrary>> open_library(const fs::path& data_dir, const LibraryInfo& library,
                                                          const PipelineParts& parts) {
  auto dir = library_dir(data_dir, library.id);
  if (!dir) return fail(std::move(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(Error::io_errno(*dir, ec.value()));
  auto catalog = lx_core::catalog::Catalog::open(*dir / "catalog.db");
  if (!catalog) return fail(std::move(catalog.error()));
  // Lessons of hand-set grades are keyed by pair key: they follow the keys
  // an older catalogue's opening moved.
  follow_rekeyed_grades(**catalog, library.id);
  const fs::path cache = *dir / "cache";
  PipelineParts whole = completed(parts);
  // The pipeline gets its own handle on the catalogue before the record below takes the original
  // by move; the two share one catalogue.
  auto pipeline = std::make_shared<lx_core::pipeline::Pipeline>(cache, *catalog, std::move(whole.analyzer),
                                                                std::move(whole.proxy_source), std::move(whole.hooks));
  return std::make_shared<const ActiveLibrary>(ActiveLibrary{library, std::move(*catalog), cache, std::move(pipeline)});
}

namespace {

// Why a library's catalogue could not be opened, in one sentence: a folder
// or disk that refuses writing is said so with the folder's name (the
// catalogue's own error names no file: SQLite reports a read-only folder as
// "unable to open database file" or a read-only database), everything else
// as the humaniser words it.
std::string unopened_reason(const Error& error, const fs::path& folder, const fs::path& catalog) {
  const std::string raw = error.to_string();
  // A missing path is not a refusal: a catalogue that was never created should not be reported as
  // a read-only disk.
  auto refuses_writing = [](const fs::path& p) { return ::access(p.c_str(), W_OK) != 0 && errno != ENOENT; };
  bool read_only = refuses_writing(folder) || refuses_writing(catalog);
  for (std::string_view phrase : {"readonly", "read-only", "Read-only"}) read_only = read_only || raw.find(phrase) != std::string::npos;
  if (read_only)
    return fmt::format("Quillmere cannot write in the library's folder {}: the folder, or the disk it is on, is "
                       "read-only.",
                       lx_core::paths::display(folder));
  return humane::humanise(raw);
}

// The stand-in for a library that could not be opened: its registry entry
// over an empty catalogue that refuses writes, and a cache folder of its
// own that nothing is ever written to, so the library's own files, its
// cache included, are never touched.
Result<std::shared_ptr<const ActiveLibrary>> stand_in_for(const LibraryInfo& library, const PipelineParts& parts) {
  auto catalog = lx_core::catalog::Catalog::open_stand_in();
  if (!catalog) return fail(std::move(catalog.error()));
  const fs::path cache = fs::temp_directory_path() / fmt::format("quillmere-stand-in-{}", ::getpid()) / "cache";
  PipelineParts whole = completed(parts);
  auto pipeline = std::make_shared<lx_core::pipeline::Pipeline>(cache, *catalog, std::move(whole.analyzer),
                                                                std::move(whole.proxy_source), std::move(whole.hooks));
  return std::make_shared<const ActiveLibrary>(ActiveLibrary{library, std::move(*catalog), cache, std::move(pipeline)});
}

// The libraries to try when `first` cannot be opened: the others, the most
// recently opened first, a quick-edit library after every kept one.
std::vector<LibraryInfo> fallbacks(const Registry& registry, std::string_view first) {
  std::vector<LibraryInfo> out;
  for (const LibraryInfo& l : registry.libraries)
    if (l.id != first) out.push_back(l);
  // A library with no opening time counts as 0 and so comes last in its group. The stable sort
  // leaves ties in registry order.
  std::stable_sort(out.begin(), out.end(), [](const LibraryInfo& a, const LibraryInfo& b) {
    if (a.temporary != b.temporary) return !a.temporary;
    return a.opened_at.value_or(0) > b.opened_at.value_or(0);
  });
  return out;
}

}  // namespace

// ------------------------------------------------------------ WorkingGuard

WorkingGuard::WorkingGuard(WorkingGuard&& other) noexcept
    : books_(std::move(other.books_)), mb_(std::exchange(other.mb_, 0)) {}

// Gives back its own booking before taking the other's, which would otherwise stay counted for
// good. Without the self check, assigning a guard to itself would drop its booking.
WorkingGuard& WorkingGuard::operator=(WorkingGuard&& other) noexcept {
  if (this != &other) {
    release();
    books_ = std::move(other.books_);
    mb_ = std::exchange(other.mb_, 0);
  }
  return *this;
}

WorkingGuard::~WorkingGuard() { release(); }

// Can be called repeatedly: the books are let go at the end, and a guard without books does
// nothing, which also covers one that was moved from. Waiters are woken after the lock is
// released, so they can take it at once. The caches keep their size until the next booking or
// replan.
void WorkingGuard::release() noexcept {
  if (!books_) return;
  {
    std::lock_guard lock(books_->mutex);
    books_->reserved -= std::min(books_->reserved, mb_);
  }
  books_->freed.notify_all();
  books_.reset();
  mb_ = 0;
}

// ------------------------------------------------------------ AppState

lx_ml::models::ModelRoots make_model_roots(const fs::path& data_dir, std::optional<fs::path> installed) {
  const fs::path user = data_dir / "models";
  std::error_code ec;
  fs::create_directories(user, ec);  // without it the folder is simply absent
  lx_ml::models::ModelRoots roots = lx_ml::models::ModelRoots(std::move(installed), user).with_extra(std::nullopt);
  lx_core::log::info(kTarget, "model search path: {}", roots.describe());
  return roots;
}

// Goes by the manifest's file names and the search path, so a file found in any searched folder
// counts as present. It checks presence only, not whether the model loads.
std::size_t count_missing_models(const lx_ml::models::Manifest& manifest, const lx_ml::models::ModelRoots& roots) {
  std::size_t missing = 0;
  for (const auto& entry : manifest.models) {
    if (!roots.find_file(entry.file)) ++missing;
  }
  return missing;
}

// Members are initialised in the order the class declares them, not the order written here.
// data_dir_ must therefore come before model_roots_, model_roots_ before analyzer_ and learned_,
// downloads_ before anything that reads it, and pool_ before jobs_.
AppState::AppState(AppStateOptions options)
    : data_dir_(std::move(options.data_dir)),
      model_roots_(std::make_unique<lx_ml::models::ModelRoots>(
          make_model_roots(data_dir_, std::move(options.installed_models)))),
      downloads_(std::make_unique<DownloadSources>(std::move(options.downloads))),
      cloud_service_(std::make_unique<lx_ml::cloud::Service>(std::move(options.cloud_service))),
      analyzer_(std::make_shared<SwappableAnalyzer>(
          std::make_shared<const lx_ml::analyzer::MlAnalyzer>(lx_ml::analyzer::MlAnalyzer::load(*model_roots_)))),
      learned_(std::make_unique<LearnedModels>(LearnedModels::load(*model_roots_))),
      parts_(std::make_unique<PipelineParts>(std::move(options.parts))),
      threads_(options.threads ? options.threads : processor_threads()),
      pool_(std::make_shared<lx_core::jobs::BlockingPool>(std::max<std::size_t>(options.blocking_threads, 1))),
      jobs_(std::make_unique<lx_core::jobs::JobQueue>(pool_)),
      books_(std::make_shared<WorkingGuard::Books>()),
      denoise_cache_(std::make_shared<lx_image::denoise::SharedCache>()),
      retouch_fills_(std::make_shared<lx_image::retouch::SharedFills>()),
      images_(std::make_unique<ImageCaches>()),
      learned_style_(std::move(options.learned_style)),
      selection_models_(std::make_unique<SelectionModels>(std::move(options.selection_models))),
      exported_(std::make_shared<ExportedFiles>()),
      style_lessons_(std::move(options.style_lessons)),
      open_upscaler_(std::make_unique<addons::OpenUpscaler>(
          options.open_upscaler ? std::move(options.open_upscaler) : addons::OpenUpscaler(addons::open_upscaler))) {
  // Pipelines then hold the swappable analyser itself, so replacing the analyser inside it reaches
  // libraries that are already open.
  if (!parts_->analyzer) parts_->analyzer = analyzer_;
  // Captures copies of the folder and the table instead of this, so the function stays valid if it
  // is copied out and outlives the state.
  if (!selection_models_->depth_field)
    selection_models_->depth_field = [data_dir = data_dir_, table = downloads_->addons](
                                        const fs::path& cache_dir, std::int64_t photo_id,
                                        const lx_image::RgbImage& frame) {
      return addons::depth_field(data_dir, table, cache_dir, photo_id, frame);
    };
  if (!selection_models_->clothing_map)
    selection_models_->clothing_map = [data_dir = data_dir_, table = downloads_->addons](const fs::path& cache_dir,
                                                                                       std::int64_t photo_id) {
      return addons::clothing_map(data_dir, table, cache_dir, photo_id);
    };
  // A provisional plan with no working share; build replaces it once a catalogue can tell the
  // largest photograph.
  books_->plan = plan_memory(kMinimumBudgetMb, 0.0, threads_);
  resize_caches();
}

AppState::~AppState() = default;

Result<std::shared_ptr<AppState>> AppState::build(AppStateOptions options) {
  // Before anything opens the default library, which would otherwise start
  // empty beside the photographer's old catalogue.
  if (auto moved = migrate_single_library_layout(options.data_dir); !moved) return fail(std::move(moved.error()));
  std::shared_ptr<AppState> state(new AppState(std::move(options)));
  auto style = lx_core::style_store::StyleStore::open(state->data_dir_);
  if (!style) return fail(std::move(style.error()));
  state->style_store_ = std::move(*style);
  // Lessons and learned style passed in the options win; the store supplies only what was left
  // empty.
  if (!state->style_lessons_) state->style_lessons_ = std::make_shared<StoreLessons>(state->style_store_);
  if (!state->learned_style_) state->learned_style_ = learned_in(state->style_store_);
  const Registry registry = read_registry(state->data_dir_);
  const LibraryInfo* chosen = registry.find(registry.active);
  // An active id that matches no entry falls back to the first library, and an empty registry to
  // the default one.
  if (!chosen && !registry.libraries.empty()) chosen = &registry.libraries.front();
  const LibraryInfo info = chosen ? *chosen : default_registry().libraries.front();
  auto library = open_library(state->data_dir_, info, *state->parts_);
  if (!library) {
    auto folder = library_dir(state->data_dir_, info.id);
    // When the id yields no folder, the report names the libraries folder instead of a catalogue.
    const fs::path catalog = folder ? *folder / "catalog.db" : state->data_dir_ / kLibrariesFolder;
    UnopenedLibrary trouble{info, lx_core::paths::display(catalog),
                            unopened_reason(library.error(), folder ? *folder : catalog, catalog), false};
    lx_core::log::error(kTarget, "could not open library '{}' ({}): {}", info.id, trouble.file,
                        library.error().to_string());
    for (const LibraryInfo& other : fallbacks(registry, info.id)) {
      library = open_library(state->data_dir_, other, *state->parts_);
      if (library) {
        lx_core::log::warn(kTarget, "started on library '{}' instead", other.id);
        break;
      }
      lx_core::log::warn(kTarget, "could not open library '{}' either: {}", other.id, library.error().to_string());
    }
    if (!library) {
      library = stand_in_for(info, *state->parts_);
      if (!library) return fail(std::move(library.error()));
      trouble.stand_in = true;
      lx_core::log::warn(kTarget, "no library could be opened; started on an empty stand-in that keeps nothing");
    }
    state->unopened_ = std::move(trouble);
  }
  state->install(std::move(*library));
  state->apply_settings(lx_core::settings::AppSettings::load());
  return state;
}

// The first install finds active_ null and so keeps the trouble that build has just recorded; a
// later one clears it. After the swap the parameter holds the old record, which is why it is
// destroyed only when the function returns.
void AppState::install(std::shared_ptr<const ActiveLibrary> library) {
  std::unique_lock lock(slot_mutex_);
  // A library that opens is the way out the photographer took.
  if (active_) unopened_.reset();
  active_.swap(library);
  lock.unlock();
  // The previous library's record goes here, outside the lock: the last
  // handle on a catalogue closes its connection.
}

std::optional<UnopenedLibrary> AppState::unopened() const {
  std::shared_lock lock(slot_mutex_);
  return unopened_;
}

// The returned handle keeps the record alive across a switch. Code that needs several parts of one
// library should take this once, since separate calls to catalog and cache_dir may fall on either
// side of a switch.
std::shared_ptr<const ActiveLibrary> AppState::active() const {
  std::shared_lock lock(slot_mutex_);
  return active_;
}

LibraryInfo AppState::active_library() const { return active()->info; }
std::shared_ptr<lx_core::catalog::Catalog> AppState::catalog() const { return active()->catalog; }
fs::path AppState::cache_dir() const { return active()->cache_dir; }
std::shared_ptr<lx_core::pipeline::Pipeline> AppState::pipeline() const { return active()->pipeline; }

// Lets one library change run at a time and refuses newcomers once enough are queued. The counter
// covers only those waiting: it drops as soon as the mutex is held. The caller must keep the
// returned lock for the whole change.
Result<std::unique_lock<std::mutex>> AppState::change_turn() {
  if (changes_waiting_.fetch_add(1) >= kMostChangesWaiting) {
    changes_waiting_.fetch_sub(1);
    return fail(Error::message(std::string(kBusyChanging)));
  }
  std::unique_lock turn(change_mutex_);
  changes_waiting_.fetch_sub(1);
  return turn;
}

Result<LibraryInfo> AppState::switch_library(std::string_view id) {
  auto turn = change_turn();
  if (!turn) return fail(std::move(turn.error()));
  return switch_locked(id);
}

// The caller must already hold the change turn. Taking it again here would lock a std::mutex twice
// on one thread.
Result<LibraryInfo> AppState::switch_locked(std::string_view id) {
  const Registry registry = read_registry(data_dir_);
  const LibraryInfo* entry = registry.find(id);
  if (!entry) return fail(Error::message(fmt::format("no library '{}'", lx_core::text::excerpt(id))));
  LibraryInfo chosen = *entry;
  chosen.opened_at = now_seconds();

  // Jobs are cancelled before the new library is opened, so they stay cancelled even if the
  // opening fails and the old library remains active.
  jobs_->cancel_all();
  auto library = open_library(data_dir_, chosen, *parts_);
  if (!library) return fail(std::move(library.error()));
  install(std::move(*library));
  // The in-memory pictures, looks, marks and denoised frames belong to the
  // library that was active (their keys are its photo ids).
  images_->forget_library();
  {
    std::lock_guard lock(denoise_cache_->mutex);
    denoise_cache_->cache.clear();
  }
  {
    std::lock_guard lock(retouch_fills_->mutex);
    retouch_fills_->fills.clear();
  }
  // Plans memory anew, because the largest photograph now comes from the newly installed
  // catalogue.
  apply_settings(lx_core::settings::AppSettings::load());

  // The registry is written only once the library is open, so it never names one that failed to
  // open here. If the write itself fails, the caller gets the error while the new library stays
  // active in memory.
  auto written = change_registry(data_dir_, [&](Registry& r) -> Result<void> {
    if (LibraryInfo* e = r.find(chosen.id)) e->opened_at = chosen.opened_at;
    r.active = chosen.id;
    return {};
  });
  measure_eyes_in_background();
  if (!written) return fail(std::move(written.error()));
  return chosen;
}

Result<LibraryInfo> AppState::add_library(std::string_view name, bool temporary) {
  auto turn = change_turn();
  if (!turn) return fail(std::move(turn.error()));
  auto added = add_to_registry(data_dir_, name, temporary);
  if (!added) return fail(std::move(added.error()));
  // Uses the locked form because this function holds the turn already. If the switch fails, the
  // new entry stays in the registry.
  auto switched = switch_locked(added->id);
  if (!switched) return fail(std::move(switched.error()));
  // The switch stamps the opening time the registry and the active record
  // keep; the registry entry's own stamp may be a second older.
  return *switched;
}

Result<LibraryInfo> AppState::delete_library(std::string_view id) {
  auto turn = change_turn();
  if (!turn) return fail(std::move(turn.error()));
  Registry registry = read_registry(data_dir_);
  if (!registry.find(id)) return fail(Error::message(fmt::format("no library '{}'", lx_core::text::excerpt(id))));
  // This check also guarantees that the search below finds another library, so its result can be
  // used without a test.
  if (registry.libraries.size() == 1)
    return fail(Error::message("this is the only library - make another one first"));
  // The open library is switched away from too when the registry names
  // another as active: its folder is about to be deleted under it.
  if (registry.active == id || active_library().id == id) {
    const auto other = std::find_if(registry.libraries.begin(), registry.libraries.end(),
                                     [&](const LibraryInfo& l) { return l.id != id; });
    auto switched = switch_locked(other->id);
    if (!switched) return fail(std::move(switched.error()));
  }
  // Its lessons would otherwise teach from photographs nobody can see; a
  // failure here does not keep the library.
  if (lx_core::grade_store::GradeStore* grades = lx_core::grade_store::store()) {
    if (auto forgot = grades->forget_library(id); !forgot)
      lx_core::log::warn(kTarget, "could not forget {}'s grades: {}", id, forgot.error().to_string());
    else if (*forgot > 0)
      lx_core::log::info(kTarget, "forgot {} hand-set grade(s) from {}", *forgot, id);
  }
  // The entry goes before the folder: if the registry cannot be changed, the files are still there
  // for the entry that remains.
  auto removed = remove_from_registry(data_dir_, id);
  if (!removed) return fail(std::move(removed.error()));
  remove_library_dir(data_dir_, id);
  if (const LibraryInfo* now = removed->find(removed->active)) return *now;
  return removed->libraries.front();
}

// Must be called without the change turn, since adding and deleting each take it themselves. An
// old quick library that cannot be deleted is only logged and does not undo the new one.
Result<LibraryInfo> AppState::create_quick_library() {
  auto made = add_library(kQuickEditName, true);
  if (!made) return made;
  // The new one is active already, so none of these deletions switches.
  for (const LibraryInfo& l : read_registry(data_dir_).libraries) {
    if (!l.temporary || l.id == made->id) continue;
    if (auto deleted = delete_library(l.id); !deleted)
      lx_core::log::warn(kTarget, "could not clear the previous quick library {}: {}", l.id,
                         deleted.error().to_string());
  }
  return made;
}

Result<LibraryInfo> AppState::rename_library(std::string_view id, std::string_view name) {
  auto turn = change_turn();
  if (!turn) return fail(std::move(turn.error()));
  auto renamed = rename_in_registry(data_dir_, id, name);
  if (!renamed) return fail(std::move(renamed.error()));
  std::unique_lock lock(slot_mutex_);
  if (active_->info.id == id) {
    // Records are shared as const, so a rename publishes an altered copy. Readers with the old
    // handle keep the old name, and both records point to the same catalogue and pipeline.
    ActiveLibrary next = *active_;
    next.info = *renamed;
    active_ = std::make_shared<const ActiveLibrary>(std::move(next));
  }
  return *renamed;
}

// Returns the job's number, or nothing when there is no work or the list cannot be read. Version 0
// means there is nothing to measure with. The job holds its own pipeline handle, so it keeps to
// the library it was started for even after a switch.
std::optional<std::uint64_t> AppState::measure_eyes_in_background() {
  auto pipeline = this->pipeline();
  const std::uint32_t version = pipeline->analyzer()->eyes_version();
  if (version == 0) return std::nullopt;
  auto needing = pipeline->catalog()->photos_needing_eyes(version);
  if (!needing) {
    lx_core::log::warn(kTarget, "could not list the photos whose eyes to measure: {}", needing.error().to_string());
    return std::nullopt;
  }
  if (needing->empty()) return std::nullopt;
  return jobs_->spawn_blocking("eyes", [pipeline](lx_core::jobs::JobCtx& ctx) { return pipeline->measure_eyes(ctx); });
}

// ------------------------------------------------------------ memory

void AppState::apply_settings(const lx_core::settings::AppSettings& settings) {
  // Any setting other than "cpu" or "gpu" maps to 0.
  const std::uint8_t mode = settings.develop_device == "cpu" ? 1 : settings.develop_device == "gpu" ? 2 : 0;
  lx_image::device::MODE.store(mode, std::memory_order_relaxed);
  auto largest = catalog()->largest_megapixels();
  replan(settings.memory_budget_mb, largest ? *largest : 0.0);
}

// Works out what a budget would give for the open library without putting it into force; replan is
// what stores a plan.
MemoryPlan AppState::plan_for(std::uint64_t budget_mb) const {
  auto largest = catalog()->largest_megapixels();
  return plan_memory(budget_mb, largest ? *largest : 0.0, threads_);
}

MemoryPlan AppState::memory_plan() const {
  std::lock_guard lock(books_->mutex);
  return books_->plan;
}

void AppState::replan(std::uint64_t budget_mb, double largest_mp) {
  {
    std::lock_guard lock(books_->mutex);
    books_->plan = plan_memory(budget_mb, largest_mp, threads_);
  }
  // A larger budget may let a waiting booking in.
  books_->freed.notify_all();
  // Runs after the lock is released, because computing the cache budget locks the same mutex
  // again.
  resize_caches();
}

// Shares one byte budget among the picture caches and the denoise cache. Trimming follows at once,
// so a smaller budget frees denoised frames now and not at the next insertion.
void AppState::resize_caches() {
  const std::uint64_t bytes = cache_budget_mb() * (std::uint64_t{1} << 20);
  images_->resize(bytes);
  std::lock_guard lock(denoise_cache_->mutex);
  denoise_cache_->cache.budget = share_of(bytes, CacheShares::kDenoise);
  denoise_cache_->cache.trim();
}

void AppState::empty_render_caches() { images_->empty_renders(); }

// Counts live bookings as well as the plan, so the caches give way when develops book more than
// was planned.
std::uint64_t AppState::cache_budget_mb() const {
  std::lock_guard lock(books_->mutex);
  return cache_mb_of(books_->plan, books_->reserved);
}

std::uint64_t AppState::reserved_working_mb() const {
  std::lock_guard lock(books_->mutex);
  return books_->reserved;
}

// Waits until the booking fits beside the others. With 3000 MB of room and 1728 booked, a request
// for 1200 passes and one for 1300 waits. When nothing is booked any size is admitted, so an
// oversized develop runs alone instead of waiting forever. Returns nothing only when cancelled.
std::optional<WorkingGuard> AppState::reserve_working_mb(std::uint64_t mb, const std::function<bool()>& cancelled,
                                                         double megapixels) {
  {
    const MemoryPlan plan = memory_plan();
    // A photograph larger than the plan knows raises the plan first, so the slots and cache sizes
    // reflect it before the booking is weighed.
    if (megapixels > plan.largest_mp) replan(plan.budget_mb, megapixels);
  }
  std::unique_lock lock(books_->mutex);
  for (;;) {
    const std::uint64_t room =
        books_->plan.budget_mb > kMinimumBudgetMb ? books_->plan.budget_mb - kMinimumBudgetMb : 0;
    // The first comparison protects the subtraction: an oversized lone booking or a lowered budget
    // can leave more reserved than there is room for.
    if (books_->reserved == 0 || (books_->reserved <= room && mb <= room - books_->reserved)) break;
    books_->freed.wait_for(lock, kReserveStep);
    // The check is the caller's code: it runs without the books' lock.
    lock.unlock();
    const bool stop = cancelled && cancelled();
    lock.lock();
    if (stop) return std::nullopt;
  }
  // Still under the lock that covered the check, so two waiters cannot both claim the same free
  // room.
  books_->reserved += mb;
  lock.unlock();
  resize_caches();
  return WorkingGuard(books_, mb);
}

// Waits without a way to cancel. The result is typeless so that image code can hold a booking
// without knowing the guard; dropping the last handle still runs the guard's destructor and frees
// the memory.
std::shared_ptr<void> AppState::book_develop(double megapixels) {
  auto guard = reserve_working_mb(develop_cost_mb(megapixels), nullptr, megapixels);
  if (!guard) return nullptr;
  return std::make_shared<WorkingGuard>(std::move(*guard));
}

// ------------------------------------------------------------ caches

void AppState::prune_disk_cache() {
  const std::uint64_t limit_mb = lx_core::settings::AppSettings::load().disk_cache_mb;
  // One handle supplies both the folder and the catalogue, so a switch in between cannot pair one
  // library's cache with another's photographs.
  const std::shared_ptr<const ActiveLibrary> library = active();
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // A limit too large to express in bytes becomes 0 and is treated as no limit, instead of
  // wrapping to a small number that would empty the cache.
  const std::uint64_t limit_bytes =
      limit_mb > std::numeric_limits<std::uint64_t>::max() / kMiB ? 0 : limit_mb * kMiB;
  if (limit_bytes == 0) return;  // no limit: nothing to prune
  cache_gc::start_pruning(library->cache_dir, library->catalog, limit_bytes);
}

}  // namespace quillmere_lib::state
