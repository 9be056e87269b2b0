// The "exif" and "previews" stages: one photo per task on the data-parallel
// pool, progress from whichever thread finished a photo.
#include <atomic>

#include "lx_core/log.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "parallel.hpp"

namespace lx_core::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "lx_core::pipeline";

std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

}  // namespace

Result<void> Pipeline::read_exif(const jobs::JobCtx& ctx) const {
  auto ran = detail::run_stage(ctx, "exif", *catalog_, catalog::kStageExif, "reading EXIF", false,
                               [&](const model::Photo& photo) -> Result<bool> {
                                 const ingest::PendingPhoto pending{photo.pair_key, as_path(photo.raw_path),
                                                                    as_path(photo.jpeg_path)};
                                 const model::ExifMeta facts = hooks_.read_exif(pending);
                                 if (auto r = catalog_->update_exif(photo.id, facts); !r) return error::fail(r.error());
                                 return true;
                               });
  if (!ran) return error::fail(std::move(ran.error()));
  return {};
}

Result<void> Pipeline::build_missing_proxies(const jobs::JobCtx& ctx) const {
  auto ran = detail::run_stage(
      ctx, "previews", *catalog_, catalog::kStagePreview, "building previews", false,
      [&](const model::Photo& photo) -> Result<bool> {
        auto outcome =
            proxy_source_->make_proxy(photo.id, as_path(photo.raw_path), as_path(photo.jpeg_path), cache_dir_);
        if (!outcome) {
          // The bit stays clear, so the next run tries this photo again;
          // previews of an earlier build go, so that every reader agrees
          // this photo has none.
          log::warn(kTarget, "proxy failed for {}: {}", photo.pair_key, outcome.error());
          remove_previews(cache_dir_, photo.id);
        } else if (auto r = catalog_->update_proxy(photo.id, *outcome); !r) {
          return error::fail(r.error());
        }
        return true;
      });
  if (!ran) return error::fail(std::move(ran.error()));
  return {};
}

}  // namespace lx_core::pipeline
