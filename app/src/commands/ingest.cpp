/*
 * Starts the long-running library work as background jobs: taking in a folder, rescanning one
 * folder or all sources, and rebuilding previews. Each command checks its arguments, hands the job
 * what it needs and replies at once with the job's id, so a failure inside the work shows up in
 * the job and not in the reply. The jobs that bring in or refresh photos go on to tag them once
 * the pipeline has succeeded.
 */
#include "quillmere_lib/commands/ingest.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/commands/tags.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::jobs::JobCtx;
using lx_core::pipeline::Pipeline;
using state::AppState;

// The job's id as the reply.
Reply job_reply(std::uint64_t id) { return Answer{lx_core::json::Value(id)}; }

}  // namespace

Reply start_ingest(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto dir = call.path("dir", "folder");
  if (!dir) return refuse(dir.error());
  // Pipeline and catalogue are taken now and captured by the job, so it keeps working on the
  // library that was active at the call even if another is opened meanwhile.
  std::shared_ptr<Pipeline> pipeline = (*app)->pipeline();
  auto catalog = (*app)->catalog();
  // Tested here so that a wrong folder never becomes a job nor a source.
  std::error_code ec;
  // With the error code passed in, a missing or unreadable path yields false instead of throwing,
  // and so gets the same refusal as a plain file.
  if (!fs::is_directory(*dir, ec)) return refuse(fmt::format("not a directory: {}", lx_core::text::excerpt(dir->native())));
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kIngestKind), [pipeline = std::move(pipeline), catalog = std::move(catalog),
                                 roots = (*app)->model_roots(), folder = *dir](JobCtx& ctx) {
        // The settings of the moment the job starts, not of the call.
        const bool analyse = lx_core::settings::AppSettings::load().auto_analyze;
        auto ingested = pipeline->run_ingest_with(folder, ctx, analyse);
        // Tagging runs only after a successful ingest and inside the same job. The job's result
        // remains that of the ingest.
        if (ingested) auto_tag(catalog, roots, ctx, true);
        return ingested;
      });
  return job_reply(id);
}

Reply rescan_folder(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto path = call.path("path", "folder");
  if (!path) return refuse(path.error());
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kRefreshingKind), [pipeline = (*app)->pipeline(), catalog = (*app)->catalog(),
                                     roots = (*app)->model_roots(), folder = *path](JobCtx& ctx) {
        // The folder is not tested before the job starts, unlike in start_ingest, so whatever the
        // pipeline makes of a vanished folder becomes the job's result.
        auto rescanned = pipeline->rescan_folder(folder, ctx);
        if (rescanned) auto_tag(catalog, roots, ctx, true);
        return rescanned;
      });
  return job_reply(id);
}

Reply rescan_sources(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kRefreshingKind),
      [pipeline = (*app)->pipeline(), catalog = (*app)->catalog(), roots = (*app)->model_roots()](JobCtx& ctx) {
        // Takes no folder argument; which folders are visited is up to the pipeline. Tagging
        // follows the same rule as for a single folder.
        auto rescanned = pipeline->rescan_sources(ctx);
        if (rescanned) auto_tag(catalog, roots, ctx, true);
        return rescanned;
      });
  return job_reply(id);
}

Reply rebuild_proxies(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  // Needs neither catalogue nor model roots, because no tagging follows a rebuild.
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kRebuildPreviewsKind),
      [pipeline = (*app)->pipeline()](JobCtx& ctx) { return pipeline->rebuild_proxies(ctx); });
  return job_reply(id);
}

}  // namespace quillmere_lib::commands
