// The library catalogue: one SQLite file, "catalog.db", per library.
//
// Design note. A Catalog is the one open connection to one catalogue,
// shared by the library, its pipeline and its running jobs through a
// shared_ptr. Its invariants:
// - One mutex per catalogue, taken at the start of every operation and held
//   to its end, including the conversion of rows into records; operations on
//   one catalogue never interleave. SQLite's own connection mutex is off.
//   Nothing calls out to other code, or runs parallel work, under the lock.
// - Two exceptions read on read-only connections of their own (kept idle
//   for reuse), so that they never queue behind a long write nor hold one
//   up. `shown_size`, the hot point read of the "photo" scheme, reads the
//   last committed state. `list_photos_for_grid` reads a whole library in
//   ranges on several such connections at once, each beginning its read
//   transaction inside one short window under the mutex, so all see one
//   state; it takes the mutex again only to publish what it parsed (the
//   grid cache, catalog/grid_cache.hpp). Inside a write batch it reads on
//   the catalogue's own connection under the mutex instead.
// - `each_naming`, `each_frame` and `each_photo`, handed a whole library's
//   ids by the export view or the merge dialog, take the mutex once per
//   chunk of ids, never for the whole list; and one at a time, in line for
//   it behind `bulk_mutex_`, so that a single call (a grade key) that waits
//   for the mutex waits behind at most one walk's chunk and the one under
//   way, however many walks run at once.
// - Operations that change many rows run in one "BEGIN DEFERRED"
//   transaction and roll back whole on any failure; single-statement
//   operations commit on their own.
// - Foreign keys are enforced; removal deletes children before parents.
// - Whole photo rows are read by column name, never by position, because
//   columns added by migrations sit in different places in old catalogues.
// - A stored JSON column that does not read back is no value (and a logged
//   warning), never an error of the row; a column of the wrong SQL type is.
// - The catalogue never touches files on disk, never retries, and logs only
//   those unreadable JSON columns. Failures are `Error::database` with
//   SQLite's text, or `Error::json` when a record cannot be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/catalog/records.hpp"
#include "lx_core/error.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/sqlite.hpp"
#include "lx_core/traits.hpp"

namespace lx_core::catalog {

// Bits of a photo's `ingest_state`: which pipeline stages are done.
inline constexpr std::uint32_t kStageExif = 1;
inline constexpr std::uint32_t kStagePreview = 2;
inline constexpr std::uint32_t kStageAnalysis = 4;

// The settings key under which the one-time move of pair keys to the files'
// own folders (run by `open`) and every `relocate` leave, as a JSON array
// of [old key, new key] pairs in the order the keys changed, the
// photographs graded by hand, for the grade store (whose lessons are keyed
// by pair key) to follow; "[]" once followed.
inline constexpr std::string_view kRekeyedGradesKey = "rekeyed_grades";

// Result of `upsert_photo`.
struct Upserted {
  std::int64_t id = 0;
  bool inserted = false;
  friend bool operator==(const Upserted&, const Upserted&) = default;
};

// The file facts of one stored photograph.
struct PhotoFiles {
  std::int64_t id = 0;
  std::optional<std::string> raw_path;
  std::optional<std::string> jpeg_path;
  std::string pair_key;
  friend bool operator==(const PhotoFiles&, const PhotoFiles&) = default;
};

// What an exported file's name is made from: a photograph's two paths and
// its capture time, and nothing else of its row.
struct NamingFacts {
  std::int64_t id = 0;
  std::optional<std::string> raw_path;
  std::optional<std::string> jpeg_path;
  std::optional<std::int64_t> captured_at;
  // Its shown size as `shown_size` reads it, which an export plans its
  // memory by.
  std::uint32_t width = 0, height = 0;
  // The photograph's own name, as model::Photo::name gives it.
  std::string name() const { return model::own_name(raw_path, jpeg_path); }
  friend bool operator==(const NamingFacts&, const NamingFacts&) = default;
};

// What the merge dialog reads of a frame: what it orders frames by
// (capture time, then pair key), its stored size with the orientation that
// turns it, and the EXIF facts its exposure is read from (`exif` holds only
// captured_at, iso, shutter, aperture and exposure_bias).
struct FrameFacts {
  std::int64_t id = 0;
  std::string pair_key;
  std::uint32_t width = 0, height = 0;
  std::uint16_t orientation = 1;
  model::ExifMeta exif;
  friend bool operator==(const FrameFacts&, const FrameFacts&) = default;
};

// Path values rewritten by `relocate`, per table; a row whose two paths both
// move counts twice.
struct Relocated {
  std::int64_t photos = 0;
  std::int64_t learned = 0;
  friend bool operator==(const Relocated&, const Relocated&) = default;
};

// An analysed photograph waiting for its eyes to be read, with what its
// stored faces say: none when faces were never looked for, false when none
// were found, true when there is at least one.
struct NeedsEyes {
  std::int64_t id = 0;
  std::optional<bool> has_faces;
  friend bool operator==(const NeedsEyes&, const NeedsEyes&) = default;
};

// One light row of the grid: no exposure facts, white balance, orientation,
// statistics or structure; quality parsed, faces reduced to two facts.
struct GridPhoto {
  std::int64_t id = 0;
  std::optional<std::string> raw_path;
  std::optional<std::string> jpeg_path;
  std::string pair_key;
  std::optional<std::int64_t> captured_at;
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<float> sharpness;
  std::optional<float> aesthetic;
  bool aesthetic_measured = true;
  std::optional<model::QualityMetrics> quality;
  std::uint32_t closed_eyes = 0;  // faces whose eyes read as closed
  bool faces_known = false;       // faces were looked for
  std::uint32_t ingest_state = 0;
  std::optional<std::vector<float>> embedding;  // only when asked for
  std::uint64_t faces = 0;                      // faces in the stored list; 0 when it cannot be read
  bool operator==(const GridPhoto&) const = default;
};

// A span of change numbers: those above `after`, up to `upto`.
struct ChangeWindow {
  std::int64_t after = 0;
  std::int64_t upto = 0;
};

// A verdict with the organiser's grade kept beneath a hand-set one.
struct GridVerdict {
  model::Verdict verdict;
  std::optional<model::Grade> auto_grade;
  std::optional<std::string> auto_reason;
  bool operator==(const GridVerdict&) const = default;
};

// What `grid_changes` answers. Change numbers only grow within one
// catalogue; `epoch` names the catalogue's own numbering (a random text
// made with it), so numbers of another catalogue, or of a copy that went
// its own way, are never taken for this one's.
struct GridChanges {
  std::string epoch;
  std::int64_t upto = 0;   // the last change number answered (or `after` when nothing changed)
  std::int64_t latest = 0; // the last change number there is
  bool more = false;       // changes after `upto` remain
  std::vector<GridPhoto> rows;  // photographs changed that still exist, in no particular order
  std::vector<std::int64_t> removed;  // photographs changed that no longer exist, by id
  std::vector<GridVerdict> verdicts;  // of the rows
  std::vector<std::pair<std::int64_t, model::EditSource>> edits;  // of the rows: edits that read
  std::set<std::int64_t> exported;    // of the rows: exported with their current edit
  std::vector<std::pair<std::int64_t, std::uint32_t>> labels;  // of the rows, by photo, time, label
  // Of the rows, ascending: those whose every change since `whole` (see
  // grid_changes) was of their verdict or labels, so a reader holding them
  // as they were then needs only their verdicts again, and the labels of
  // those in `narrow_labels` (ascending too): the ones whose labels changed.
  std::vector<std::int64_t> narrow;
  std::vector<std::int64_t> narrow_labels;
};

// Whether a face's eyes read as closed: a reading with blink at least 0.45
// and open at most 0.22 (NaN never counts). The grid, the eye pass and the
// organiser all use this one rule.
bool eyes_closed(const model::FaceRect& face) noexcept;

// The BLOB form of a vector: each float's 4 bytes, little-endian, in order;
// nothing else. An empty vector gives an empty byte string.
std::vector<std::byte> embedding_to_blob(std::span<const float> values);
// The reverse: length / 4 values, 1 to 3 trailing bytes ignored.
std::vector<float> embedding_from_blob(std::span<const std::byte> bytes);

// `path` re-rooted from the folder `from` to the folder `to`, or nothing
// when it does not lie under `from`. Textual and case-sensitive; "/" and "\"
// both separate. A stored path equal to `from` becomes `to` unchanged.
std::optional<std::string> under(std::string_view path, const std::filesystem::path& from,
                                 const std::filesystem::path& to);

namespace detail {
struct GridCache;  // private to the library
struct GridRead;
}  // namespace detail

class Catalog {
 public:
  // Opens or creates the catalogue at `path` and brings it up to date.
  static Result<std::shared_ptr<Catalog>> open(const std::filesystem::path& path);
  // An empty catalogue in memory that refuses every write ("attempt to
  // write a readonly database"): what stands in for a library that could
  // not be opened, so that nothing done meanwhile seems kept and is lost.
  static Result<std::shared_ptr<Catalog>> open_stand_in();

  Catalog(const Catalog&) = delete;
  ~Catalog();
  Catalog& operator=(const Catalog&) = delete;

  // ---- library settings (key/value) -------------------------------------
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Result<void> set_setting(std::string_view key, std::string_view value);

  // ---- photo rows ---------------------------------------------------------
  // Looks the pair key up; fills only the empty halves of an existing row,
  // or inserts a new one.
  Result<Upserted> upsert_photo(std::string_view pair_key, const std::optional<std::filesystem::path>& raw,
                                const std::optional<std::filesystem::path>& jpeg);
  Result<std::optional<model::Photo>> get_photo(std::int64_t id) const;
  // The naming facts of every photograph `ids` names, in its order: each id
  // found is passed to `visit` with its place in `ids` (counted from 0; an
  // id given twice is visited twice), an id that names no photograph is
  // skipped. Read in chunks of a few thousand ids, the lock held for one
  // chunk at a time and `visit` called without it, so that a whole
  // library's list never keeps a grade or a listing waiting for long; ids
  // of a chunk see one state, a later chunk may see a later one. Stops at
  // the first failure, which it answers.
  Result<void> each_naming(std::span<const std::int64_t> ids,
                           const std::function<void(std::size_t place, const NamingFacts& facts)>& visit) const;
  // The same walk for the facts a merge reads of its frames.
  Result<void> each_frame(std::span<const std::int64_t> ids,
                          const std::function<void(std::size_t place, const FrameFacts& facts)>& visit) const;
  // The same walk for whole rows, each as `get_photo` reads it.
  Result<void> each_photo(std::span<const std::int64_t> ids,
                          const std::function<void(std::size_t place, const model::Photo& photo)>& visit) const;
  // The photograph's shown width and height as `get_photo` reads them
  // (0 × 0 before a preview was built); nothing when there is no such row.
  // Takes no catalogue lock (see the design note).
  Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> shown_size(std::int64_t id) const;
  // Every photograph in capture order: dated first by time, then undated;
  // ties by id.
  Result<std::vector<model::Photo>> list_photos() const;
  // The first photograph of `list_photos`, whole, read alone; none in an
  // empty catalogue.
  Result<std::optional<model::Photo>> first_photo() const;
  Result<std::int64_t> count_photos() const;
  // Stores all ten facts (an absent one as NULL) and sets the EXIF bit.
  Result<void> update_exif(std::int64_t id, const model::ExifMeta& exif);
  // Stores the preview facts and sets the preview bit; the as-shot white
  // balance only when the outcome has one.
  Result<void> update_proxy(std::int64_t id, const traits::ProxyOutcome& outcome);
  // Stores the whole analysis and sets the analysis bit.
  Result<void> update_analysis(std::int64_t id, const traits::Analysis& analysis);
  Result<void> set_faces(std::int64_t id, const std::vector<model::FaceRect>& faces, std::uint32_t eyes_version);
  Result<void> set_eyes_version(std::int64_t id, std::uint32_t version);
  // Analysed photographs whose eyes were not read by `version`, by id.
  Result<std::vector<NeedsEyes>> photos_needing_eyes(std::uint32_t version) const;
  // Takes the stage bit away from every photograph.
  Result<void> clear_stage(std::uint32_t bit);
  // Photographs whose ingest_state lacks the bit, by id.
  Result<std::vector<model::Photo>> photos_missing_stage(std::uint32_t bit) const;
  Result<std::int64_t> count_stale_embeddings(std::size_t dimension, std::uint32_t version) const;
  Result<std::int64_t> count_missing_structure(std::size_t dimension, std::uint32_t version) const;
  // The largest width x height in megapixels; 0 for an empty catalogue.
  Result<double> largest_megapixels() const;

  // ---- grid ----------------------------------------------------------------
  // Light rows in capture order; embeddings read only when asked for.
  Result<std::vector<GridPhoto>> list_photos_for_grid(bool with_embedding) const;

  // ---- changes -------------------------------------------------------------
  // What changed since change number `after` (0: everything there is), for
  // a reader that keeps its own copy of the list: at most about `limit`
  // changes (every change of the last number taken comes along), the rows
  // of the photographs changed that still exist, with their verdicts, edit
  // sources, exported flags and labels, and the ids of those that left.
  // One call under the lock, so the parts agree with each other. `whole`
  // (at most `after`) is the number up to which the reader holds every
  // photograph whole: the rows changed since then in their verdict or
  // labels alone are named in `narrow` (0: none is, the reader holds
  // nothing).
  Result<GridChanges> grid_changes(std::int64_t after, std::size_t limit, bool with_embedding,
                                   std::int64_t whole = 0) const;

  // ---- edits and exports --------------------------------------------------
  // Stores or replaces the photograph's edit; answers the params text
  // stored.
  Result<std::string> set_edit(const model::Edit& edit);
  // None when there is no edit or its text no longer reads (logged).
  Result<std::optional<model::Edit>> get_edit(std::int64_t photo_id) const;
  // Every stored edit that reads, in no particular order.
  Result<std::vector<model::Edit>> edits() const;
  // The stored edit text verbatim.
  Result<std::optional<std::string>> edit_json(std::int64_t photo_id) const;
  Result<void> delete_edit(std::int64_t photo_id);
  // Records that the photograph was exported with this edit text (none: it
  // had no edit).
  Result<void> record_export(std::int64_t photo_id, const std::optional<std::string>& params_json);
  // Photographs whose last export used exactly their current edit text.
  Result<std::set<std::int64_t>> exported_current() const;

  // ---- verdicts and groups ------------------------------------------------
  // Every photograph with a hand-set grade, whole, in photo order: what
  // the grade store learns from, without reading the rest of the library.
  Result<std::vector<model::Photo>> hand_graded_photos() const;
  // A hand-set grade; the organiser's grade beneath it is kept.
  Result<void> set_grade(std::int64_t photo_id, model::Grade grade, const std::optional<std::string>& reason);
  // Takes the hand-set grade away: brings back the organiser's grade, or
  // stores the fallback as automatic, or deletes the row. True when a row
  // remains.
  Result<bool> clear_grade(std::int64_t photo_id, std::optional<model::Grade> fallback);
  // Every verdict, in no particular order.
  Result<std::vector<model::Verdict>> verdicts() const;
  // The one photograph's verdict; none when it has none.
  Result<std::optional<model::Verdict>> verdict(std::int64_t photo_id) const;
  // Replaces every automatic verdict; hand-set rows only get the new
  // automatic grade beneath them. One transaction.
  Result<void> apply_auto_verdicts(const std::vector<model::Verdict>& verdicts);
  // Replaces every stored group. A burst's or a bracket's index names its
  // scene in `scenes`; an absent or out-of-range index gives no parent. One
  // transaction.
  Result<void> replace_organization(const std::vector<model::Group>& scenes,
                                    const std::vector<std::pair<model::Group, std::optional<std::size_t>>>& bursts,
                                    const std::vector<std::pair<model::Group, std::optional<std::size_t>>>& brackets = {});
  // The groups of one kind by id, each with its members in rank order.
  Result<std::vector<model::Group>> groups(std::uint8_t kind) const;
  // The stored scenes, or one made-up group per photograph (id minus the
  // photo id) when there are none.
  Result<std::vector<model::Group>> scenes_or_singletons() const;

  // ---- keywords ----------------------------------------------------------
  // The photograph's keywords, most confident first.
  Result<std::vector<model::Tag>> tags(std::int64_t photo_id) const;
  // Replaces the photograph's keywords of one source in one transaction; a
  // text the other source had is taken over by the new record.
  Result<void> set_tags(std::int64_t photo_id, const std::vector<model::Tag>& tags, model::TagSource source);
  Result<std::set<std::int64_t>> photos_with_tags(model::TagSource source) const;
  // (keyword, number of photographs), most used first, then by text in byte order.
  Result<std::vector<std::pair<std::string, std::int64_t>>> tag_counts() const;
  // Photographs carrying exactly this keyword (case-sensitive).
  Result<std::vector<std::int64_t>> photos_by_tag(std::string_view tag) const;
  // Each photograph's keywords, most confident first.
  Result<std::map<std::int64_t, std::vector<std::string>>> tags_by_photo() const;

  // ---- labels ------------------------------------------------------------
  // On keeps the first assignment time of a pair already on.
  Result<void> set_photo_label(std::int64_t photo_id, std::uint32_t label_id, bool on);
  // (photo id, label id) by photo, then assignment time, then label id.
  Result<std::vector<std::pair<std::int64_t, std::uint32_t>>> all_photo_labels() const;
  Result<void> remove_label_everywhere(std::uint32_t label_id);

  // ---- bookmark ----------------------------------------------------------
  Result<void> set_bookmark(std::optional<std::int64_t> photo_id);
  // The bookmarked photograph, when its text reads and the photo still exists.
  Result<std::optional<std::int64_t>> bookmark() const;

  // ---- learned pairs -----------------------------------------------------
  // Unreliable first, then worst fit first.
  Result<std::vector<model::LearnedPair>> list_learned_pairs() const;
  Result<void> clear_learned_pairs();

  // ---- removal and relocation --------------------------------------------
  // Deletes the photographs and every row that refers to them, in one
  // transaction; groups left without members go too. Returns photo rows deleted.
  Result<std::int64_t> remove_photos(std::span<const std::int64_t> ids);
  // Every photograph's files, in capture order.
  Result<std::vector<PhotoFiles>> list_photo_files() const;
  // Rewrites every stored path under `from` to lie under `to`, in photos
  // and learned pairs, in one transaction; a photograph whose RAW (else
  // JPEG) moves takes the pair key of its new folder. Refuses an empty,
  // root-only or relative `from` or `to`, and a move after which two
  // photographs would name one file or share one key. The keys of
  // photographs graded by hand are noted under kRekeyedGradesKey.
  Result<Relocated> relocate(const std::filesystem::path& from, const std::filesystem::path& to);

  // ---- bulk writing --------------------------------------------------------
  // One transaction around many operations, for tools that write a whole
  // library at once (a commit per row is most of their time): every write
  // made through this catalogue from `begin_batch` until the batch is
  // committed or dropped joins it, whoever makes it. A batch dropped
  // uncommitted rolls all of it back. Operations that open a transaction of
  // their own fail meanwhile, with SQLite's error. The program itself never
  // batches: its jobs and commands write at the same time and each must
  // commit on its own.
  class Batch {
   public:
    Batch(Batch&& other) noexcept;
    Batch& operator=(Batch&&) = delete;
    ~Batch();
    // Commits everything written since `begin_batch`; on failure all of it
    // is rolled back and the error returned.
    Result<void> commit();

   private:
    friend class Catalog;
    Batch(Catalog* catalog, sqlite::Transaction tx) : catalog_(catalog), tx_(std::move(tx)) {}
    Catalog* catalog_;
    sqlite::Transaction tx_;
  };
  Result<Batch> begin_batch();

 private:
  Catalog(sqlite::Connection db, std::filesystem::path path);
  // The grid's rows read serially on the catalogue's own connection under
  // the lock, the texts parsed after it: inside a write batch, whose writes
  // only that connection sees (the cache neither read nor filled), for a
  // catalogue in memory, and when the file moved under a listing spread
  // over the readers.
  Result<std::vector<GridPhoto>> list_on_own_connection(bool with_embedding) const;
  // The grid's rows of the photographs changed in `window`, in no
  // particular order, their texts left in `read` unless the cache holds
  // them; with the lock held. A large window of a library on file, outside
  // any transaction, is read in ranges of change numbers on several of the
  // read-only connections at once.
  Result<void> read_window_rows(const ChangeWindow& window, bool with_embedding, std::vector<GridPhoto>& out,
                                detail::GridRead& read) const;

  mutable std::mutex mutex_;
  // Taken before `mutex_` by the chunked walks only, and let go once they
  // hold it; never taken under `mutex_`.
  mutable std::mutex bulk_mutex_;
  // What the grid's rows parse from their JSON columns, kept between
  // listings (catalog/grid_cache.hpp); guarded by `mutex_`. Declared before
  // the connection, whose update hook points at it, so it outlives it.
  std::unique_ptr<detail::GridCache> grid_cache_;
  sqlite::Connection db_;

  // Idle read-only connections for `shown_size` and the grid listing's
  // ranges (catalog/readers.hpp); the mutex guards only taking one from the
  // list and giving it back.
  struct Reader;
  Result<std::unique_ptr<Reader>> take_reader() const;
  void give_back(std::unique_ptr<Reader> reader) const;
  // Runs `read` over the committed state as it stood a moment ago, on an
  // idle reader whose read transaction begins under `mutex_`, which is then
  // let go: a whole library's read holds up no write and no other call.
  // Inside a write batch, or for a catalogue in memory, `read` runs on the
  // catalogue's own connection under the mutex, seeing the batch's writes.
  template <class T>
  Result<T> read_snapshot(const std::function<Result<T>(const sqlite::Connection&)>& read) const;
  std::filesystem::path path_;
  mutable std::mutex readers_mutex_;
  mutable std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace lx_core::catalog
