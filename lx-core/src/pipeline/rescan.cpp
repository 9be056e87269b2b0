// Rescans: new files of one folder, or of every source, through the same
// stages as an ingest, then one organiser run. Neither changes the source
// list nor removes photos whose files are gone. A rescan of every source
// goes on past a source that is unreachable or fails.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "lx_core/catalog.hpp"
#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"
#include "lx_core/pipeline/pipeline.hpp"

namespace lx_core::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "lx_core::pipeline";

// One metadata query, links followed: a detached disk costs no walk.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t added(std::int64_t before, std::int64_t after) {
  return after > before ? static_cast<std::uint64_t>(after - before) : 0;
}

}  // namespace

Result<std::uint64_t> Pipeline::rescan_folder(const fs::path& folder, const jobs::JobCtx& ctx) const {
  if (!is_folder(folder)) return error::fail(Error::message(fmt::format("{} is not a folder", text::excerpt(folder.native()))));
  auto before = catalog_->count_photos();
  if (!before) return error::fail(std::move(before.error()));
  ctx.enter("scanning");
  ctx.progress(0, 0, fmt::format("scanning {}", paths::display(folder)));
  auto files = ingest::walk_files(folder, [&ctx] { return ctx.is_cancelled(); });
  if (!files) return error::fail(std::move(files.error()));
  // Keys name their own folders, so files already stored by an ingest of
  // any folder holding this one are recognised.
  const auto pending = ingest::pair_files(*files);
  if (auto stored = store_pending(pending, ctx); !stored) return error::fail(std::move(stored.error()));

  if (auto r = read_exif(ctx); !r) return error::fail(std::move(r.error()));
  if (auto r = build_missing_proxies(ctx); !r) return error::fail(std::move(r.error()));
  if (hooks_.auto_analyze()) {
    if (auto r = analyze_missing(ctx); !r) return error::fail(std::move(r.error()));
  }
  if (auto r = organising_step(ctx); !r) return error::fail(std::move(r.error()));

  auto after = catalog_->count_photos();
  if (!after) return error::fail(std::move(after.error()));
  return added(*before, *after);
}

Result<std::uint64_t> Pipeline::rescan_sources(const jobs::JobCtx& ctx) const {
  auto before = catalog_->count_photos();
  if (!before) return error::fail(std::move(before.error()));
  const bool analyse = hooks_.auto_analyze();  // once, for every source of this run
  auto list = sources();
  if (!list) return error::fail(std::move(list.error()));
  const std::uint64_t n = list->size();
  // One source that fails (a folder deep inside it that cannot be read) must
  // not keep the others from being rescanned: it is reported and passed
  // over, and the job fails at the end naming the first such source.
  std::optional<std::string> first_failure;
  std::uint64_t failures = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (ctx.is_cancelled()) return error::fail(Error::cancelled());
    const fs::path& source = (*list)[i];
    if (!is_folder(source)) {
      log::warn(kTarget, "source {} is not reachable; skipping it", paths::display(source));
      continue;
    }
    ctx.progress(i, n, fmt::format("scanning {}", paths::display(source)));
    if (auto r = ingest_stages(source, ctx, analyse); !r) {
      if (r.error().is_cancelled()) return error::fail(std::move(r.error()));
      const std::string why = r.error().to_string();
      log::warn(kTarget, "source {} could not be rescanned: {}; skipping it", paths::display(source), why);
      if (!first_failure) first_failure = fmt::format("could not rescan {}: {}", paths::display(source), why);
      ++failures;
    }
  }
  if (auto r = organising_step(ctx); !r) return error::fail(std::move(r.error()));
  if (first_failure) {
    if (failures > 1) *first_failure += fmt::format(" (and {} more source{})", failures - 1, failures > 2 ? "s" : "");
    return error::fail(Error::message(std::move(*first_failure)));
  }

  auto after = catalog_->count_photos();
  if (!after) return error::fail(std::move(after.error()));
  return added(*before, *after);
}

}  // namespace lx_core::pipeline
