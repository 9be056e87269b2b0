// The "exif" and "previews" stages: one photo per task on the data-parallel
// pool, progress from whichever thread finished a photo.
#include <atomic>

#include "lx_core/log.hpp"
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
  ctx.enter("exif");
  auto photos = catalog_->photos_missing_stage(catalog::kStageExif);
  if (!photos) return error::fail(std::move(photos.error()));
  const std::uint64_t total = photos->size();
  std::atomic<std::uint64_t> done{0};
  return detail::for_each_parallel(photos->size(), [&](std::size_t i) -> Result<void> {
    if (ctx.is_cancelled()) return error::fail(Error::cancelled());
    const model::Photo& photo = (*photos)[i];
    const ingest::PendingPhoto pending{photo.pair_key, as_path(photo.raw_path), as_path(photo.jpeg_path)};
    const model::ExifMeta facts = hooks_.read_exif(pending);
    if (auto r = catalog_->update_exif(photo.id, facts); !r) return r;
    ctx.progress(done.fetch_add(1) + 1, total, "reading EXIF");
    return {};
  });
}

Result<void> Pipeline::build_missing_proxies(const jobs::JobCtx& ctx) const {
  ctx.enter("previews");
  auto photos = catalog_->photos_missing_stage(catalog::kStagePreview);
  if (!photos) return error::fail(std::move(photos.error()));
  const std::uint64_t total = photos->size();
  std::atomic<std::uint64_t> done{0};
  return detail::for_each_parallel(photos->size(), [&](std::size_t i) -> Result<void> {
    if (ctx.is_cancelled()) return error::fail(Error::cancelled());
    const model::Photo& photo = (*photos)[i];
    auto outcome = proxy_source_->make_proxy(photo.id, as_path(photo.raw_path), as_path(photo.jpeg_path), cache_dir_);
    if (!outcome) {
      // The bit stays clear, so the next run tries this photo again.
      log::warn(kTarget, "proxy failed for {}: {}", photo.pair_key, outcome.error());
    } else if (auto r = catalog_->update_proxy(photo.id, *outcome); !r) {
      return r;
    }
    ctx.progress(done.fetch_add(1) + 1, total, "building previews");
    return {};
  });
}

}  // namespace lx_core::pipeline
