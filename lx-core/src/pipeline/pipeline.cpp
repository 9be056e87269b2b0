// The pipeline's ingest operations and source list.
#include "lx_core/pipeline/pipeline.hpp"

#include <set>
#include <string>
#include <string_view>

#include "lx_core/json_record.hpp"
#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/settings/app_settings.hpp"

#include "exif_default.hpp"

namespace lx_core::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourcesKey = "sources";

// The stored source list, when the value is a JSON array of texts.
std::optional<std::vector<fs::path>> parse_sources(const std::optional<std::string>& stored) {
  // A missing value and an unreadable one both answer nothing, while "[]" answers a list that is
  // present but empty. sources_of depends on that difference: only the first two make it derive
  // the folders from the photos.
  if (!stored) return std::nullopt;
  auto texts = json::from_text<std::vector<std::string>>(*stored);
  if (!texts) return std::nullopt;
  return std::vector<fs::path>(texts->begin(), texts->end());
}

Result<std::string> sources_text(std::span<const fs::path> folders) {
  std::vector<std::string> texts;
  texts.reserve(folders.size());
  for (const auto& f : folders) texts.push_back(paths::display(f));
  auto text = json::to_text(texts);
  if (!text) return error::fail(Error::json(std::move(text.error())));
  return std::move(*text);
}

}  // namespace

bool auto_analyze() { return settings::AppSettings::load().auto_analyze; }

Pipeline::Pipeline(fs::path cache_dir, std::shared_ptr<catalog::Catalog> catalog,
                   std::shared_ptr<const traits::Analyzer> analyzer,
                   std::shared_ptr<const traits::ProxySource> proxy_source, PipelineHooks hooks,
                   organize::OrganizeConfig organize_base)
    : cache_dir_(std::move(cache_dir)),
      catalog_(std::move(catalog)),
      analyzer_(std::move(analyzer)),
      proxy_source_(std::move(proxy_source)),
      hooks_(std::move(hooks)),
      organize_base_(std::move(organize_base)) {
  // Empty hooks are filled here, so later code can call these two without a test. The reorganize
  // hook is left as given, and organising_step tests it at each use.
  if (!hooks_.read_exif) hooks_.read_exif = [](const ingest::PendingPhoto& p) { return default_exif_reader(p); };
  if (!hooks_.auto_analyze) hooks_.auto_analyze = [] { return pipeline::auto_analyze(); };
}

// A reorganize hook replaces the built-in organising entirely. Otherwise the organisation that
// reorganize answers is dropped here, since it has already been written to the catalogue.
Result<void> Pipeline::organising_step(const jobs::JobCtx& ctx) const {
  ctx.enter("organising");
  ctx.progress(0, 0, "organizing");
  if (hooks_.reorganize) return hooks_.reorganize();
  auto organised = reorganize();
  if (!organised) return error::fail(std::move(organised.error()));
  return {};
}

// The ids come back in the order of pending. Photos are stored one by one, so a cancel or failure
// part-way answers an error while the earlier ones have already been stored.
Result<std::vector<std::int64_t>> Pipeline::store_pending(const std::vector<ingest::PendingPhoto>& pending,
                                                          const jobs::JobCtx& ctx) const {
  std::vector<std::int64_t> ids;
  ids.reserve(pending.size());
  for (const auto& p : pending) {
    if (ctx.is_cancelled()) return error::fail(Error::cancelled());
    auto stored = catalog_->upsert_photo(p.pair_key, p.raw_path, p.jpeg_path);
    if (!stored) return error::fail(std::move(stored.error()));
    ids.push_back(stored->id);
  }
  return ids;
}

// Neither records root as a source nor organises afterwards; a caller that wants these does them
// itself, as run_ingest_with does.
Result<void> Pipeline::ingest_stages(const fs::path& root, const jobs::JobCtx& ctx, bool analyse) const {
  auto pending = walk_stage(root, ctx);
  if (!pending) return error::fail(std::move(pending.error()));
  return stages_after_walk(*pending, ctx, analyse);
}

Result<std::vector<ingest::PendingPhoto>> Pipeline::walk_stage(const fs::path& root, const jobs::JobCtx& ctx) const {
  ctx.enter("scanning");
  ctx.progress(0, 0, fmt::format("scanning {}", paths::display(root)));
  return ingest::scan_and_pair(root);
}

// The order matters: the analysis reads the preview files, so a photo whose preview is not yet
// built would be skipped. analyze_missing takes its photos from the catalogue and not from
// pending, so it also picks up photos left over from earlier runs.
Result<void> Pipeline::stages_after_walk(const std::vector<ingest::PendingPhoto>& pending, const jobs::JobCtx& ctx,
                                         bool analyse) const {
  if (auto stored = store_pending(pending, ctx); !stored) return error::fail(std::move(stored.error()));
  if (auto r = read_exif(ctx); !r) return r;
  if (auto r = build_missing_proxies(ctx); !r) return r;
  if (analyse) {
    if (auto r = analyze_missing(ctx); !r) return r;
  }
  return {};
}

Result<void> Pipeline::run_ingest_with(const fs::path& root, const jobs::JobCtx& ctx, bool analyse) const {
  // A folder whose walk fails never becomes a source: kept, it would fail
  // every later rescan of the library without ever having given a photo.
  auto pending = walk_stage(root, ctx);
  if (!pending) return error::fail(std::move(pending.error()));

  auto stored = catalog_->get_setting(kSourcesKey);
  if (!stored) return error::fail(std::move(stored.error()));
  // An unreadable value is replaced, not reported.
  std::vector<fs::path> folders = parse_sources(*stored).value_or(std::vector<fs::path>{});
  folders.push_back(root);
  folders = minimal_roots(folders);
  auto text = sources_text(folders);
  if (!text) return error::fail(std::move(text.error()));
  // Saved after the walk but before the photos are stored, so a cancel or failure in a later stage
  // leaves the folder in the source list.
  if (auto r = catalog_->set_setting(kSourcesKey, *text); !r) return r;

  if (auto r = stages_after_walk(*pending, ctx, analyse); !r) return r;
  return organising_step(ctx);
}

// Takes in the given files without touching the source list. The ids are answered only when the
// later stages succeed too; an error from one of those does not undo the photos already stored.
Result<std::vector<std::int64_t>> Pipeline::ingest_under(std::span<const fs::path> files,
                                                         const jobs::JobCtx& ctx) const {
  ctx.enter("scanning");
  const auto pending = ingest::pair_files(files);
  auto ids = store_pending(pending, ctx);
  if (!ids) return ids;
  if (auto r = read_exif(ctx); !r) return error::fail(std::move(r.error()));
  if (auto r = build_missing_proxies(ctx); !r) return error::fail(std::move(r.error()));
  // The settings are read at this moment, after the previews.
  if (hooks_.auto_analyze()) {
    if (auto r = analyze_missing(ctx); !r) return error::fail(std::move(r.error()));
  }
  // Runs even when the automatic analysis is off. Photos without analysis values are then left out
  // by organize_input.
  if (auto r = organising_step(ctx); !r) return error::fail(std::move(r.error()));
  return ids;
}

Result<void> Pipeline::ingest_files(std::span<const fs::path> files, const jobs::JobCtx& ctx) const {
  auto stored = catalog_->get_setting(kSourcesKey);
  if (!stored) return error::fail(std::move(stored.error()));
  // The loose files' folder never becomes a source; an existing (empty)
  // setting keeps the source list from being derived from the photos.
  if (!*stored) {
    if (auto r = catalog_->set_setting(kSourcesKey, "[]"); !r) return r;
  }
  auto ids = ingest_under(files, ctx);
  if (!ids) return error::fail(std::move(ids.error()));
  return {};
}

// Unlike ingest_files, this leaves the source setting as it is, even when there is none yet.
Result<std::int64_t> Pipeline::add_derived(const fs::path& file, const jobs::JobCtx& ctx) const {
  const auto folder = paths::parent(file);
  // The root has no parent, and a bare name such as "a.jpg" has the empty path as its parent, so
  // both are refused before anything is stored.
  if (!folder || folder->empty()) return error::fail(Error::message("the merged file has no folder"));
  const fs::path files[] = {file};
  auto ids = ingest_under(files, ctx);
  if (!ids) return error::fail(std::move(ids.error()));
  // Pairing may yield no photo for the file, and front() must not be called on an empty list.
  if (ids->empty()) return error::fail(Error::message("the merged file was not taken in"));
  return ids->front();
}

Result<std::vector<fs::path>> Pipeline::sources() const { return sources_of(nullptr); }

Result<std::vector<fs::path>> Pipeline::sources_of(const std::vector<catalog::PhotoFiles>* listed) const {
  auto stored = catalog_->get_setting(kSourcesKey);
  if (!stored) return error::fail(std::move(stored.error()));
  // A stored list wins even when it is empty; listed is not looked at then.
  if (auto list = parse_sources(*stored)) return std::move(*list);

  // No list: the folders that hold the photographs, outermost first. (A
  // catalogue from before keys named their folders had its list worked
  // out from its keys once, when it was opened.)
  std::vector<catalog::PhotoFiles> own;
  if (!listed) {
    auto files = catalog_->list_photo_files();
    if (!files) return error::fail(std::move(files.error()));
    own = std::move(*files);
    // own is declared outside this block because listed, and the views collected below, point into
    // it until the roots are built.
    listed = &own;
  }
  // Photos of one folder come together: each folder's text once, before
  // any path is split into components.
  std::set<std::string_view> folders;
  for (const auto& p : *listed) {
    // With both files present only the raw file's folder counts. A photo with neither is left out.
    const auto& file = p.raw_path ? p.raw_path : p.jpeg_path;
    if (!file) continue;
    const std::string_view text(*file);
    const std::size_t slash = text.rfind('/');
    // "/p/a.jpg" gives "/p". For "/a.jpg" the slash is at 0, so one character is kept and the
    // folder is "/", not empty text. A name without a slash gives the empty folder.
    folders.insert(slash == std::string_view::npos ? std::string_view() : text.substr(0, slash == 0 ? 1 : slash));
  }
  // Copies the views into paths of their own, so the result does not depend on the file list,
  // which may go when this function returns.
  std::vector<fs::path> roots(folders.begin(), folders.end());
  return minimal_roots(roots);
}

}  // namespace lx_core::pipeline
