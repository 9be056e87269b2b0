#include "quillmere_lib/commands/ingest.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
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

void keyword_pass(const Pipeline&, const JobCtx&) {}

Reply start_ingest(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto dir = call.absolute_path("dir", "folder");
  if (!dir) return refuse(dir.error());
  std::shared_ptr<Pipeline> pipeline = (*app)->pipeline();
  // Tested here so that a wrong folder never becomes a job nor a source.
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return refuse(fmt::format("not a directory: {}", lx_core::text::excerpt(dir->native())));
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kIngestKind), [pipeline = std::move(pipeline), folder = *dir](JobCtx& ctx) {
        // The settings of the moment the job starts, not of the call.
        const bool analyse = lx_core::settings::AppSettings::load().auto_analyze;
        auto ingested = pipeline->run_ingest_with(folder, ctx, analyse);
        if (ingested) keyword_pass(*pipeline, ctx);
        return ingested;
      });
  return job_reply(id);
}

Reply rescan_folder(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto path = call.absolute_path("path", "folder");
  if (!path) return refuse(path.error());
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kRefreshingKind), [pipeline = (*app)->pipeline(), folder = *path](JobCtx& ctx) {
        return pipeline->rescan_folder(folder, ctx);
      });
  return job_reply(id);
}

Reply rescan_sources(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kRefreshingKind),
      [pipeline = (*app)->pipeline()](JobCtx& ctx) { return pipeline->rescan_sources(ctx); });
  return job_reply(id);
}

Reply rebuild_proxies(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kRebuildPreviewsKind),
      [pipeline = (*app)->pipeline()](JobCtx& ctx) { return pipeline->rebuild_proxies(ctx); });
  return job_reply(id);
}

}  // namespace quillmere_lib::commands
