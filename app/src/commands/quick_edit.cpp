/*
 * Opens a chosen set of files in a quick library and starts a background job that ingests them.
 * The paths are checked first, then the library is switched, and only then is the job created. The
 * reply carries the library and the job's id without waiting for the ingest to end.
 */
#include "quillmere_lib/commands/quick_edit.hpp"

#include <filesystem>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/commands/ingest.hpp"
#include "quillmere_lib/commands/tags.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {

namespace fs = std::filesystem;

Reply open_quick_edit(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto paths = call.arg<std::vector<std::string>>("paths");
  if (!paths) return refuse(paths.error());
  if (paths->empty()) return refuse("no files were chosen");
  // Every path is read before the quick library replaces the open one.
  std::vector<fs::path> files;
  files.reserve(paths->size());
  for (const std::string& text : *paths) {
    auto file = read_path(text, "file");
    if (!file) return refuse(file.error());
    files.push_back(std::move(*file));
  }

  auto library = (*app)->create_quick_library();
  if (!library) return refuse(err(library.error()));
  // Taken after the switch: the job belongs to the new library.
  std::shared_ptr<lx_core::pipeline::Pipeline> pipeline = (*app)->pipeline();
  // The job owns its file list and shares the pipeline, so neither depends on this call, which
  // returns while the job may still run.
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kIngestKind),
      [pipeline = std::move(pipeline), catalog = (*app)->catalog(), roots = (*app)->model_roots(),
       files = std::move(files)](lx_core::jobs::JobCtx& ctx) {
        auto ingested = pipeline->ingest_files(files, ctx);
        // Tagging runs only after a successful ingest, and the job's result stays that of the
        // ingest.
        if (ingested) auto_tag(catalog, roots, ctx, true);
        return ingested;
      });
  return json_reply(QuickEditDto{std::move(*library), id});
}

}  // namespace quillmere_lib::commands
