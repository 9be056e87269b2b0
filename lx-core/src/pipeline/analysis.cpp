// The "analysing" stage, the analysis jobs and the eye pass.
//
// The analysis reads only the photograph's preview file, never the source,
// so a photo without a preview is counted and skipped. A failing analysis of
// one photo is counted and logged; only a run in which no photo at all could
// be analysed fails the stage. A catalogue failure or a cancel ends it.
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "parallel.hpp"

namespace lx_core::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "lx_core::pipeline";

// The preview's metadata can be read (links followed).
bool preview_exists(const fs::path& preview) {
  struct stat st {};
  return ::stat(preview.c_str(), &st) == 0;
}

}  // namespace

std::string report_unanalyzed(std::uint64_t unanalysed, std::uint64_t total, std::uint64_t no_preview,
                              std::uint64_t failed) {
  log::warn(kTarget, "{} of {} photographs were not analyzed", unanalysed, total);
  if (no_preview == 0) return "the measuring failed on them";
  if (failed == 0) return "no preview could be built for them";
  return fmt::format("{} without a preview, {} the measuring failed on", no_preview, failed);
}

Result<void> Pipeline::analyze_missing(const jobs::JobCtx& ctx) const {
  std::atomic<std::uint64_t> no_preview{0}, failed{0};
  std::mutex first_mutex;
  std::optional<std::string> first_failure;
  auto ran = detail::run_stage(
      ctx, "analysing", *catalog_, catalog::kStageAnalysis, "analyzing", analyzer_->concurrency() == 1,
      [&](const model::Photo& photo) -> Result<bool> {
        const fs::path preview = proxy_path(cache_dir_, photo.id);
        if (!preview_exists(preview)) {
          if (no_preview.fetch_add(1) == 0) {
            log::warn(kTarget, "no preview to measure for {} at {}", photo.pair_key, paths::display(preview));
          }
          return false;  // no progress for this photo
        }
        auto analysis = analyzer_->analyze(preview);
        if (!analysis) {
          failed.fetch_add(1);
          log::warn(kTarget, "analysis failed for {}: {}", photo.pair_key, analysis.error());
          std::lock_guard lock(first_mutex);
          if (!first_failure) first_failure = fmt::format("{}: {}", photo.name(), analysis.error());
        } else if (auto r = catalog_->update_analysis(photo.id, *analysis); !r) {
          return error::fail(r.error());
        }
        return true;
      },
      [&](std::uint64_t total) {
        log::info(kTarget, "analyzing {} photographs, previews from {}", total, paths::display(cache_dir_));
      });
  if (!ran) return error::fail(std::move(ran.error()));
  const std::uint64_t total = *ran;

  const std::uint64_t missing = no_preview.load(), bad = failed.load();
  const std::uint64_t unanalysed = missing + bad;
  log::info(kTarget, "analysed {} of {}: {} with no preview, {} failed", total - unanalysed, total, missing, bad);
  if (unanalysed == 0) return {};
  const std::string reason = report_unanalyzed(unanalysed, total, missing, bad);
  if (unanalysed < total) {
    ctx.progress(total, total, fmt::format("{} of {} could not be analyzed - {}", unanalysed, total, reason));
    return {};
  }
  const std::string first = first_failure ? fmt::format(" First failure - {}", *first_failure) : std::string();
  return error::fail(
      Error::message(fmt::format("None of the {} photographs could be analyzed: {}.{}", total, reason, first)));
}

Result<std::uint64_t> Pipeline::analyze_pending(const jobs::JobCtx& ctx) const {
  auto photos = catalog_->photos_missing_stage(catalog::kStageAnalysis);
  if (!photos) return error::fail(std::move(photos.error()));
  const std::uint64_t count = photos->size();
  if (count == 0) return 0;
  if (auto r = analyze_missing(ctx); !r) return error::fail(std::move(r.error()));
  if (auto r = organising_step(ctx); !r) return error::fail(std::move(r.error()));
  return count;
}

Result<void> Pipeline::reanalyze_all(const jobs::JobCtx& ctx) const {
  if (auto r = catalog_->clear_stage(catalog::kStageAnalysis); !r) return r;
  if (auto r = analyze_missing(ctx); !r) return r;
  return organising_step(ctx);
}

Result<void> Pipeline::rebuild_proxies(const jobs::JobCtx& ctx) const {
  if (auto r = catalog_->clear_stage(catalog::kStagePreview); !r) return r;
  if (auto r = build_missing_proxies(ctx); !r) return r;
  return organising_step(ctx);
}

Result<std::uint64_t> Pipeline::measure_eyes(const jobs::JobCtx& ctx) const {
  const std::uint32_t version = analyzer_->eyes_version();
  if (version == 0) return 0;
  auto due = catalog_->photos_needing_eyes(version);
  if (!due) return error::fail(std::move(due.error()));
  if (due->empty()) return 0;
  const std::uint64_t n = due->size();
  std::uint64_t stored = 0, closed = 0, j = 0;
  for (const auto& photo : *due) {
    ++j;
    if (ctx.is_cancelled()) return error::fail(Error::cancelled());
    if (photo.has_faces == false) {
      // An empty face list needs no reading, only the new version stamp.
      if (auto r = catalog_->set_eyes_version(photo.id, version); !r) return error::fail(std::move(r.error()));
    } else if (const fs::path preview = proxy_path(cache_dir_, photo.id); preview_exists(preview)) {
      auto faces = analyzer_->faces(preview);
      if (!faces) {
        // Left untouched: it keeps its stored version and stays due.
        log::warn(kTarget, "reading the eyes of photo {} failed: {}", photo.id, faces.error());
      } else if (!*faces) {
        return stored;  // no face detector: nothing more can be read
      } else {
        for (const auto& face : **faces) closed += catalog::eyes_closed(face) ? 1 : 0;
        if (auto r = catalog_->set_faces(photo.id, **faces, version); !r) return error::fail(std::move(r.error()));
        ++stored;
      }
    }
    ctx.progress(j, n, "checking eyes");
  }
  if (closed == 0) return stored;
  if (auto r = organising_step(ctx); !r) return error::fail(std::move(r.error()));
  return stored;
}

}  // namespace lx_core::pipeline
