// The export command and its job: choosing and loading the upscaler,
// loading the watermark, planning, rendering the present photographs in
// batches under the memory plan, copying into label folders, recording
// each export, teaching the style and keeping the result.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "lx_core/files.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_core/parallel.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/system.hpp"
#include "lx_core/text.hpp"
#include "lx_image/export.hpp"
#include "lx_image/watermark.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/addons.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "quillmere_lib/state/adapters.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"
#include "quillmere_lib/state/exported.hpp"
#include "quillmere_lib/state/masks.hpp"
#include "quillmere_lib/state/selection_models.hpp"
#include "quillmere_lib/state/style_lessons.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::Error;
using lx_core::error::fail;
using lx_core::jobs::JobCtx;
using lx_core::settings::AppSettings;
using lx_core::settings::ExportOptions;
using state::AppState;

constexpr std::string_view kTarget = "quillmere_lib::commands";
constexpr std::string_view kNoUpscalerLoaded = "the upscaler would not load, and could not be downloaded - see the log";

std::string shown(const fs::path& p) { return lx_core::paths::display(p); }

bool regular_file(const std::optional<std::string>& p) {
  struct stat st {};
  return p && ::stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- the upscaler ------------------------------------------------------------

// Fetches the fast upscaler into the user's model folder when it is not
// there yet; its path.
lx_core::Result<fs::path> fetch_fast_upscaler(const AppState& app) {
  const lx_ml::models::Manifest manifest = app.downloads().current_manifest();
  const lx_ml::models::ModelEntry* entry = manifest.find("upscaler-fast");
  if (!entry) return fail(Error::message("the manifest has no fast upscaler"));
  lx_core::log::info(kTarget, "fetching the fast upscaler, which this build did not bring");
  const fs::path folder = app.model_roots().user();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::io(folder, ec));
  const fs::path target = folder / entry->file;
  if (fs::exists(target, ec)) return target;
  if (entry->urls.empty())
    return fail(Error::message(fmt::format("{} has no download url; generate it with the tools/ scripts", entry->name)));
  lx_ml::models::DownloadOptions options;
  options.net = app.downloads().net;
  auto fetched = lx_ml::models::download_one(*entry, folder, {}, options);
  if (!fetched) return fail(Error::message(fetched.error().to_string()));
  return *fetched;
}

// The upscaler an export with these options uses, loaded once per process
// and kept in the add-ons' slot; a load that failed is remembered there and
// fails every later export at once, until the add-ons change.
lx_core::Result<std::shared_ptr<const lx_image::upscale::Upscale>> choose_upscaler(const AppState& app,
                                                                                 const ExportOptions& options) {
  const auto choices = addons::upscalers(app.downloads().current_manifest(), app.model_roots(), app.data_dir(),
                                         app.downloads().addons);
  if (choices.empty()) return fail(Error::message(std::string(kNoUpscalerLoaded)));
  auto chosen = std::find_if(choices.begin(), choices.end(),
                             [&](const addons::UpscalerModel& m) { return m.id == options.upscale_model; });
  if (chosen == choices.end()) chosen = choices.begin();

  addons::UpscalerSlot& slot = addons::upscaler_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.id == chosen->id) {
    if (!slot.loaded) return fail(Error::message(std::string(kNoUpscalerLoaded)));
    return slot.loaded;
  }
  auto path = chosen->path ? lx_core::Result<fs::path>(*chosen->path) : fetch_fast_upscaler(app);
  lx_core::Result<std::shared_ptr<const lx_image::upscale::Upscale>> opened =
      path ? app.open_upscaler()(*path) : fail(std::move(path.error()));
  slot.id = chosen->id;
  slot.loaded = opened ? *opened : nullptr;
  if (!opened) {
    lx_core::log::warn(kTarget, "{} would not load ({})", chosen->name, opened.error().to_string());
    return fail(Error::message(std::string(kNoUpscalerLoaded)));
  }
  return *opened;
}

// ---- progress while upscaling ------------------------------------------------

// The remaining time of an upscale: ", about 25 s left" (rounded up to 5 s)
// or ", about 3 min left"; nothing in the first 3 s or the first 2 %.
std::string time_left(float p, double elapsed) {
  if (!(p > 0.02f) || !(elapsed > 3.0)) return {};
  const double remaining = (1.0 - p) * elapsed / p;
  if (remaining < 90.0) return fmt::format(", about {:.0f} s left", std::ceil(remaining / 5.0) * 5.0);
  return fmt::format(", about {:.0f} min left", std::round(remaining / 60.0));
}

// ---- the job -------------------------------------------------------------------

struct ExportJob {
  std::shared_ptr<AppState> app;
  state::LibraryInfo library;
  std::shared_ptr<lx_core::catalog::Catalog> catalog;
  fs::path cache_dir;
  std::shared_ptr<state::StyleLessons> lessons;
  std::shared_ptr<state::ExportedFiles> exported;
  ExportRequest request;

  lx_core::Result<void> run(JobCtx& ctx) const;
};

struct Shared {
  const JobCtx& ctx;
  const ExportJob& job;
  const ExportOptions& options;
  std::shared_ptr<const lx_image::RgbaImage> mark;
  std::shared_ptr<const lx_image::upscale::Upscale> upscaler;
  float factor = 1.0f;
  // The photographs to write: those planned, less each found gone or
  // without its files when its turn came.
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> done{0};
};

lx_core::Result<void> export_one(Shared& s, const Plan& plan) {
  const JobCtx& ctx = s.ctx;
  if (ctx.is_cancelled()) return fail(Error::cancelled());
  const double mp = working_megapixels(plan, s.options, s.factor);
  auto guard = s.job.app->reserve_working_mb(state::develop_cost_mb(mp), [&] { return ctx.is_cancelled(); }, mp);
  if (!guard) return fail(Error::cancelled());
  ctx.progress(s.done.load(), s.total.load(), fmt::format("Developing {}", plan.name));

  std::uint32_t w = std::max<std::uint32_t>(plan.photo.width, 1), h = std::max<std::uint32_t>(plan.photo.height, 1);
  if (lx_image::decode::is_rotated(plan.photo.orientation)) std::swap(w, h);
  lx_image::exports::Photo photo;
  if (plan.photo.raw_path) photo.raw = fs::path(*plan.photo.raw_path);
  if (plan.photo.jpeg_path) photo.jpeg = fs::path(*plan.photo.jpeg_path);
  photo.edit = plan.edit;
  if (plan.photo.exif.wb_temp_asshot)
    photo.asshot_wb = lx_image::decode::WhiteBalance{*plan.photo.exif.wb_temp_asshot, plan.photo.exif.wb_tint_asshot.value_or(0.0f)};
  photo.masks = state::masks_for(s.job.cache_dir, plan.photo.id, plan.edit, w, h, plan.photo.faces,
                                 s.job.app->selection_models());
  photo.output = plan.output;
  if (const fs::path proxy = lx_core::pipeline::proxy_path(s.job.cache_dir, plan.photo.id); fs::exists(proxy))
    photo.look_target = proxy;
  photo.replace_existing = s.job.request.overwrite;

  lx_image::exports::ExportExtras extras;
  extras.tags = plan.keywords;
  extras.watermark = s.mark;
  extras.upscaler = s.upscaler;
  extras.raw_denoiser = s.job.app->learned().yond_net;
  extras.learned_denoiser = s.job.app->learned().ai_denoise.get();
  extras.inpaint_guide = s.job.app->learned().inpainter.get();
  extras.grade = plan.grade;
  std::optional<std::chrono::steady_clock::time_point> started;
  extras.progress = [&](float p) {
    const auto now = std::chrono::steady_clock::now();
    if (!started) started = now;
    const double elapsed = std::chrono::duration<double>(now - *started).count();
    ctx.progress(s.done.load(), s.total.load(),
                 fmt::format("Upscaling {} - {:.0f}%{}", plan.name, p * 100.0f, time_left(p, elapsed)));
    return !ctx.is_cancelled();
  };
  // An upscaler stopped by the cancel fails its photograph: the job was
  // cancelled, it did not fail.
  if (auto written = lx_image::exports::export_photo(photo, s.options, extras); !written)
    return fail(ctx.is_cancelled() ? Error::cancelled() : std::move(written.error()));

  // Copies into the further label folders, each whole or not at all.
  if (plan.folders.size() > 1) {
    auto bytes = lx_core::files::read_file(plan.output);
    if (!bytes) return fail(std::move(bytes.error()));
    for (std::size_t i = 1; i < plan.folders.size(); ++i) {
      const fs::path copy = plan.folders[i] / plan.name;
      auto copied = s.job.request.overwrite ? lx_core::files::replace_file(copy, *bytes)
                                            : lx_core::files::create_file(copy, *bytes);
      if (!copied) return fail(std::move(copied.error()));
    }
  }
  if (auto noted = s.job.catalog->record_export(plan.photo.id, plan.edit_text); !noted)
    lx_core::log::warn(kTarget, "could not note that photo {} was exported: {}", plan.photo.id,
                       noted.error().to_string());
  const std::uint64_t now_done = s.done.fetch_add(1) + 1;
  ctx.progress(now_done, s.total.load(), fmt::format("Wrote {}", plan.name));
  return {};
}

lx_core::Result<void> ExportJob::run(JobCtx& ctx) const {
  // The count shows from the start: naming a whole archive takes a second
  // or two before the first photograph, and once it is named the total
  // becomes the number of photographs planned.
  if (!request.photo_ids.empty()) ctx.progress(0, request.photo_ids.size());
  const AppSettings settings = AppSettings::load();
  const ExportOptions options = request.options ? *request.options : saved_export_options(settings);

  const auto wanted = lx_image::upscale::wanted(options.upscale_on, options.upscale);
  std::shared_ptr<const lx_image::upscale::Upscale> upscaler;
  if (wanted) {
    auto chosen = choose_upscaler(*app, options);
    if (!chosen) return fail(std::move(chosen.error()));
    upscaler = *chosen;
  }

  std::shared_ptr<const lx_image::RgbaImage> mark;
  if (const std::string_view path = lx_core::text::trim(options.watermark.path);
      options.watermark.enabled && !path.empty()) {
    auto file = read_path(path, "file");
    auto loaded = file ? lx_image::watermark::load(*file) : std::unexpected(std::move(file.error()));
    if (loaded) {
      mark = std::make_shared<const lx_image::RgbaImage>(std::move(*loaded));
    } else {
      ctx.progress(0, request.photo_ids.size(), fmt::format("No watermark: {}", loaded.error()));
      lx_core::log::warn(kTarget, "watermark not used: {}", loaded.error());
    }
  }

  std::map<std::int64_t, lx_core::model::Grade> grades;
  if (options.metadata.rating)
    if (auto verdicts = catalog->verdicts())
      for (const auto& v : *verdicts) grades[v.photo_id] = v.grade;

  const PlanInputs in{*catalog, request, options, settings, grades, [&] { return ctx.is_cancelled(); }};
  auto names = plan_names(in);
  if (!names) return fail(std::move(names.error()));
  const std::size_t planned = names->photos.size();
  // Naming a whole archive held a set of every planned path, freed now.
  lx_core::system::release_heap_soon();

  // Booked by the largest catalogued size, which no photograph's working
  // frame exceeds: no file is opened to find it.
  const double largest = std::max(1.0, largest_working_megapixels(*names));
  // The processors this process may run on (its affinity), else 4.
  const unsigned cores = lx_core::system::available_parallelism().value_or(4);
  const std::uint32_t at_once = photos_at_once(largest, cores, settings.memory_budget_mb, upscaler != nullptr);
  lx_core::log::info(kTarget, "exporting {} frames, {} at a time ({} cores, {:.0f} MP, {} MB budget)", planned,
                     at_once, cores, largest, settings.memory_budget_mb);

  Shared shared{ctx, *this, options, mark, upscaler, wanted ? std::min(*wanted, lx_image::upscale::kMaxFactor) : 1.0f};
  shared.total = planned;
  enum : std::uint8_t { kPending, kWritten, kSkipped };
  std::vector<std::uint8_t> fate(planned, kPending);
  std::mutex missing_mutex;
  std::size_t missing = 0;
  std::optional<std::pair<std::size_t, std::string>> first_missing;  // its place and a file of it

  // Each photograph read and looked for as its turn comes. At most "at a
  // time" under way, each begun as soon as one before it ends: batches
  // would leave cores idle while the slowest photograph of each batch
  // finishes. With fewer than 2, one after the other.
  const auto step = [&](std::size_t i) -> lx_core::Result<void> {
    if (ctx.is_cancelled()) return fail(Error::cancelled());
    auto row = catalog->get_photo(names->photos[i].id);
    if (!row) return fail(std::move(row.error()));
    if (!*row) {  // removed from the library since it was planned
      fate[i] = kSkipped;
      shared.total.fetch_sub(1);
      return {};
    }
    const lx_core::model::Photo& photo = **row;
    if (!regular_file(photo.raw_path) && !regular_file(photo.jpeg_path)) {
      fate[i] = kSkipped;
      shared.total.fetch_sub(1);
      std::lock_guard lock(missing_mutex);
      ++missing;
      if (!first_missing || i < first_missing->first)
        first_missing.emplace(i, photo.raw_path ? *photo.raw_path : photo.jpeg_path ? *photo.jpeg_path : "?");
      return {};
    }
    auto plan = plan_of(in, *names, i, std::move(**row));
    if (!plan) return fail(std::move(plan.error()));
    if (auto r = export_one(shared, *plan); !r) return r;
    fate[i] = kWritten;
    return {};
  };
  // A cancelled or failed run teaches nothing: only a finished export is
  // what the photographer delivers.
  if (auto r = lx_core::parallel::for_each_lanes(planned, at_once, step); !r) return r;
  if (first_missing)
    lx_core::log::warn(kTarget, "skipping {} photograph(s) whose files are missing, e.g. {}", missing,
                       first_missing->second);

  std::vector<std::size_t> written;
  for (std::size_t i = 0; i < planned; ++i)
    if (fate[i] == kWritten)
      if (struct stat st {}; ::stat(names->output(i).c_str(), &st) == 0 && S_ISREG(st.st_mode)) written.push_back(i);
  if (!written.empty()) {
    // Each plan read again at its turn: a whole archive's plans are never
    // held at once. A cancel now stops the teaching, not the export: every
    // file is written, so the job still ends done.
    teach_from_exports(
        written.size(),
        [&](std::size_t k) {
          auto plan = plan_of(in, *names, written[k]);
          return plan ? std::move(*plan) : std::nullopt;
        },
        library, *catalog, *lessons, [&] { return ctx.is_cancelled(); });
    state::Exported result;
    result.files.reserve(written.size());
    for (const std::size_t i : written) result.files.push_back(shown(names->output(i)));
    result.folder = written.size() == 1 ? shown(names->output(written.front()).parent_path()) : request.dest_dir;
    exported->put(ctx.id(), std::move(result));
  }
  if (missing > 0) {
    const std::uint64_t present = shared.total.load();
    ctx.progress(present, present,
                 fmt::format("{} skipped - their files have moved. Right-click the refresh button to point the "
                             "library at them.",
                             missing));
  }
  return {};
}

}  // namespace

double working_megapixels(const Plan& plan, const ExportOptions& options, float factor) {
  const auto as_path = [](const std::optional<std::string>& p) -> std::optional<fs::path> {
    if (!p) return std::nullopt;
    return fs::path(*p);
  };
  const auto reduced =
      lx_image::exports::reduced_decode(as_path(plan.photo.raw_path), as_path(plan.photo.jpeg_path), plan.edit, options);
  if (reduced && reduced->streams) return static_cast<double>(reduced->width) * reduced->height / 1e6;
  return static_cast<double>(plan.photo.width) * plan.photo.height / 1e6 * factor * factor;
}

double largest_working_megapixels(const NamePlan& names, float factor) {
  return names.largest_mp * factor * factor;
}

std::uint32_t photos_at_once(double largest_mp, unsigned cores, std::uint64_t budget_mb, bool upscaling) {
  if (upscaling) return 1;
  const auto cost = static_cast<std::uint64_t>(std::ceil(std::max(36.0 * largest_mp, 200.0)));
  const std::uint64_t room = budget_mb > 64 ? budget_mb - 64 : 0;
  const std::uint64_t fit = std::max<std::uint64_t>(1, room / cost);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({8, std::max(2u, cores / 2), fit}));
}

Reply export_photos(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto req = call.arg<ExportRequest>("req");
  if (!req) return refuse(req.error());
  // Read before anything is remembered or started: a wrong folder never
  // becomes the next export's starting point nor a job.
  if (auto read = read_destination(*req); !read) return refuse(err(read.error()));
  std::optional<std::string> remembered;
  if (req->dest_file) {
    if (const fs::path parent = fs::path(*req->dest_file).parent_path(); !parent.empty()) remembered = parent.string();
  } else {
    remembered = req->dest_dir;
  }
  if (remembered) {
    if (auto r = AppSettings::remember_export_dir(*remembered); !r)
      lx_core::log::warn(kTarget, "could not remember the export folder: {}", r.error().to_string());
    // The chosen folder may hold what an export killed mid-write left.
    lx_core::files::sweep_temporaries(*remembered);
  }

  auto library = (*app)->active();
  ExportJob job{*app, library->info, library->catalog, library->cache_dir, (*app)->style_lessons(),
                (*app)->exported(), std::move(*req)};
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kExportKind), [job = std::move(job)](JobCtx& ctx) { return job.run(ctx); });
  return json_reply(id);
}

Reply export_result(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::uint64_t>("jobId");
  if (!id) return refuse(id.error());
  auto found = (*app)->exported()->get(*id);
  if (!found || found->files.empty()) return nothing();
  return json_reply(*found);
}

Reply export_start_dir(Call&) {
  auto dir = AppSettings::load().export_start_dir();
  if (!dir) return nothing();
  return json_reply(*dir);
}

}  // namespace quillmere_lib::commands
