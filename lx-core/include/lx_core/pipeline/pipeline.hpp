// The engine of one library's background work: ingest, EXIF, previews,
// analysis, the eye pass, organising, rescans; and the library-wide
// operations that commands run on their own thread: scene propagation,
// missing files, relocation and the source list.
//
// Design note. One Pipeline per open library, held by shared ownership: the
// library holds one reference and every job on it its own, so a job still
// ending after a library switch keeps a valid pipeline. Its members are set
// when it is built and never change; it has no lock of its own (every
// catalogue call locks the catalogue for its own length), so several jobs
// may run on one pipeline at once, a photo picked by two of them only
// having its stage done twice.
//
// Invariants:
// - Stages run in the order scanning, exif, previews, analysing (when asked
//   for), organising. Each of exif, previews and analysing picks its photos
//   by a missing ingest-state bit (1, 2, 4), never by the folder just
//   scanned, so a run also finishes what a failed or cancelled run left.
// - A stage's bit is set only for a photo whose result was stored.
// - Cancellation is seen before each pending photo is stored and at the
//   start of each photo's work in the per-photo stages; after a cancel or a
//   photo's hard failure no new photo starts.
// - The per-photo stages spread their photos over the data-parallel pool,
//   one photo per task, while the job's thread waits. No catalogue or
//   settings lock is held while that runs.
// - Every job that changes what the organiser sees ends with one organiser
//   run over the whole library, stored as verdicts, then groups.
// - Relocation, missing files and forgetting a source never fail on a file
//   or folder they cannot examine: it counts as gone.
// - Every operation returns its value or the core error; a body's error
//   becomes the job's error text (Error::cancelled: a cancelled job).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/error.hpp"
#include "lx_core/ingest/scan.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/organize.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/outcomes.hpp"
#include "lx_core/pipeline/roots.hpp"
#include "lx_core/traits/analyzer.hpp"
#include "lx_core/traits/proxy_source.hpp"

namespace lx_core::pipeline {

// The `auto_analyze` flag of the current settings, read from a fresh
// settings snapshot at each call.
bool auto_analyze();

// The pieces a pipeline calls that other parts of the core provide. Each
// empty one takes its default: the EXIF reader of the ingest module and the
// settings' auto_analyze. `reorganize`, when set, replaces the organiser
// run of every job's organising step (reorganize() itself always runs the
// real organiser).
struct PipelineHooks {
  std::function<model::ExifMeta(const ingest::PendingPhoto&)> read_exif;
  std::function<bool()> auto_analyze;
  std::function<Result<void>()> reorganize;
};

class Pipeline {
 public:
  Pipeline(std::filesystem::path cache_dir, std::shared_ptr<catalog::Catalog> catalog,
           std::shared_ptr<const traits::Analyzer> analyzer, std::shared_ptr<const traits::ProxySource> proxy_source,
           PipelineHooks hooks = {}, organize::OrganizeConfig organize_base = {});

  const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }
  const std::shared_ptr<catalog::Catalog>& catalog() const noexcept { return catalog_; }
  const std::shared_ptr<const traits::Analyzer>& analyzer() const noexcept { return analyzer_; }
  const std::shared_ptr<const traits::ProxySource>& proxy_source() const noexcept { return proxy_source_; }
  // The organiser configuration used while the settings store is not filled.
  const organize::OrganizeConfig& organize_base() const noexcept { return organize_base_; }

  // ---- ingest ------------------------------------------------------------
  // The ingest of a chosen folder: the walk, then the folder joins the
  // sources (a folder whose walk fails or is cancelled does not; one whose
  // later stages fail or are cancelled stays one), then every other stage,
  // then the organising step.
  Result<void> run_ingest_with(const std::filesystem::path& root, const jobs::JobCtx& ctx, bool analyse) const;
  // Loose files, in the quick-edit library: "sources" is made to exist
  // ("[]"); the folders of the files do not become sources.
  Result<void> ingest_files(std::span<const std::filesystem::path> files, const jobs::JobCtx& ctx) const;
  // A file made from other photos (a merge), taken in as a photograph of
  // its own folder. The id of its photo; "the merged file has no folder"
  // for a bare name, "the merged file was not taken in" for a file of no
  // class.
  Result<std::int64_t> add_derived(const std::filesystem::path& file, const jobs::JobCtx& ctx) const;
  // Scanning, exif, previews and (when `analyse`) analysing; no organising.
  Result<void> ingest_stages(const std::filesystem::path& root, const jobs::JobCtx& ctx, bool analyse) const;
  // Given files, every stage and the organising step; one photo id per
  // pending photo, in pairing order.
  Result<std::vector<std::int64_t>> ingest_under(std::span<const std::filesystem::path> files,
                                                 const jobs::JobCtx& ctx) const;

  // ---- per-photo stages ----------------------------------------------------
  // "exif": reads and stores the facts of every photo without bit 1.
  Result<void> read_exif(const jobs::JobCtx& ctx) const;
  // "previews": builds the previews of every photo without bit 2. A
  // preview that cannot be made is a warning; a catalogue failure ends it.
  Result<void> build_missing_proxies(const jobs::JobCtx& ctx) const;
  // "analysing": analyses every photo without bit 4 from its preview.
  Result<void> analyze_missing(const jobs::JobCtx& ctx) const;

  // ---- analysis jobs ---------------------------------------------------------
  // The photos that lacked an analysis; 0 (and nothing done) when none did.
  Result<std::uint64_t> analyze_pending(const jobs::JobCtx& ctx) const;
  Result<void> reanalyze_all(const jobs::JobCtx& ctx) const;
  Result<void> rebuild_proxies(const jobs::JobCtx& ctx) const;
  // The eye pass: the photos whose faces were read again and stored.
  Result<std::uint64_t> measure_eyes(const jobs::JobCtx& ctx) const;

  // ---- sources and organising ---------------------------------------------
  // The library's source folders: the stored "sources" list as it is, or,
  // when there is none that reads, the photos' folders reduced.
  Result<std::vector<std::filesystem::path>> sources() const;
  // Runs the organiser over every analysed photo and stores its verdicts,
  // then its scenes and bursts (two transactions; a failure of the second
  // leaves the new verdicts with the old groups).
  Result<organize::Organization> reorganize() const;

  // ---- scene propagation -----------------------------------------------------
  // Carries the key photo's edit to the other members of its scene, each
  // keeping its own geometry and hand work; hand-made edits are replaced
  // only with `overwrite`, rejected members never. When `changed` is given
  // it holds what was stored so far, also when the call fails part-way.
  Result<PropagateOutcome> propagate_group_biased(std::int64_t key, bool overwrite, const StyleBias& bias = {},
                                                  PropagateOutcome* changed = nullptr) const;

  // ---- missing files and relocation ----------------------------------------
  // Photos all of whose stored files are gone, and the folders to look for
  // them in: the deepest source holding each, else its file's own folder.
  Result<MissingFiles> missing() const;
  // How many stored files under `from` would be found under `to`. Writes nothing.
  Result<RelocationCheck> check_relocation(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Moves every stored path and every source under `from` to `to`.
  Result<catalog::Relocated> relocate(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Takes `folder` out of the source list (keeping its sibling folders when
  // it lay inside a source). True when it touched a source.
  Result<bool> forget_source(const std::filesystem::path& folder) const;

  // ---- rescans -----------------------------------------------------------------
  // New files under `folder`; every stage, then the organiser. The number
  // of photos added.
  Result<std::uint64_t> rescan_folder(const std::filesystem::path& folder, const jobs::JobCtx& ctx) const;
  // Every reachable source ingested again, then the organiser once. A
  // source whose stages fail is logged and passed over; the rescan then
  // fails with "could not rescan {source}: {why}" for the first of them.
  Result<std::uint64_t> rescan_sources(const jobs::JobCtx& ctx) const;

 private:
  // Stage "organising", the "organizing" progress, then reorganize().
  Result<void> organising_step(const jobs::JobCtx& ctx) const;
  // Stage "scanning" with its "scanning {root}" progress, and the walk.
  Result<std::vector<ingest::PendingPhoto>> walk_stage(const std::filesystem::path& root,
                                                       const jobs::JobCtx& ctx) const;
  // The stages of an ingest after its walk: storing, exif, previews and
  // (when `analyse`) analysing.
  Result<void> stages_after_walk(const std::vector<ingest::PendingPhoto>& pending, const jobs::JobCtx& ctx,
                                 bool analyse) const;
  // sources(), deriving a missing list from `listed` when given (the
  // caller's listing of every photo's files) rather than listing again.
  Result<std::vector<std::filesystem::path>> sources_of(const std::vector<catalog::PhotoFiles>* listed) const;
  // Stores each pending photo (testing cancellation before each); the ids.
  Result<std::vector<std::int64_t>> store_pending(const std::vector<ingest::PendingPhoto>& pending,
                                                  const jobs::JobCtx& ctx) const;

  std::filesystem::path cache_dir_;
  std::shared_ptr<catalog::Catalog> catalog_;
  std::shared_ptr<const traits::Analyzer> analyzer_;
  std::shared_ptr<const traits::ProxySource> proxy_source_;
  PipelineHooks hooks_;
  organize::OrganizeConfig organize_base_;
};

// Whether one of the photo's stored files names a regular file now (links
// followed; a path that cannot be examined does not count), the RAW file
// tried first. What missing files and the disk-cache pruning call present.
bool any_file_present(const catalog::PhotoFiles& photo);

// The organiser's input for one stored photo; nothing unless it was
// analysed (it has an embedding, a sharpness and an aesthetic value).
std::optional<organize::OrganizeInput> organize_input(const model::Photo& photo);

// The close of an analysing run that left `unanalysed` of `total` photos
// without an analysis: logs the warning and gives the reason ("no preview
// could be built for them", "the measuring failed on them", or both counts).
std::string report_unanalyzed(std::uint64_t unanalysed, std::uint64_t total, std::uint64_t no_preview,
                              std::uint64_t failed);

}  // namespace lx_core::pipeline
