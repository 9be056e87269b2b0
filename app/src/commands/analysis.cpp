#include "quillmere_lib/commands/analysis.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "lx_core/pipeline/cache.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

using lx_core::jobs::JobCtx;
using state::AppState;

Reply job_reply(std::uint64_t id) { return Answer{lx_core::json::Value(id)}; }

}  // namespace

Reply analyze_pending(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  // The local keyword pass follows a successful analysis once the tagger is
  // part of the program.
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kAnalyzingKind),
      [pipeline = (*app)->pipeline()](JobCtx& ctx) { return pipeline->analyze_pending(ctx); });
  return job_reply(id);
}

Reply reanalyze_photos(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kReanalyzeKind), [pipeline = (*app)->pipeline()](JobCtx& ctx) { return pipeline->reanalyze_all(ctx); });
  return job_reply(id);
}

Reply detect_faces(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  auto library = (*app)->active();
  // One analyser for the detection and the version stamped with it, even
  // when the models are reloaded meanwhile.
  const auto analyzer = (*app)->analyzer()->current();
  auto faces = analyzer->detect_faces(lx_core::pipeline::proxy_path(library->cache_dir, *id));
  if (!faces) return refuse(err(faces.error()));
  if (!*faces) return Answer{lx_core::json::Value()};
  if (auto stored = library->catalog->set_faces(*id, **faces, analyzer->eyes_version()); !stored)
    return refuse(err(stored.error()));
  return Answer{lx_core::json::Value(static_cast<std::uint64_t>((*faces)->size()))};
}

}  // namespace quillmere_lib::commands
