// The library catalogue: one SQLite file, "catalog.db", per library.
//
// Design note. A Catalog is the one open connection to one catalogue,
// shared by the library, its pipeline and its running jobs through a
// shared_ptr. Its invariants:
// - One mutex per catalogue, taken at the start of every operation and held
//   to its end, including the conversion of rows into records; operations on
//   one catalogue never interleave. SQLite's own connection mutex is off.
//   Nothing calls out to other code, or runs parallel work, under the lock.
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

#include "lx_core/error.hpp"
#include "lx_core/sqlite.hpp"

namespace lx_core::catalog {

// Bits of a photo's `ingest_state`: which pipeline stages are done.
inline constexpr std::uint32_t kStageExif = 1;
inline constexpr std::uint32_t kStagePreview = 2;
inline constexpr std::uint32_t kStageAnalysis = 4;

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

class Catalog {
 public:
  // Opens or creates the catalogue at `path` and brings it up to date.
  static Result<std::shared_ptr<Catalog>> open(const std::filesystem::path& path);

  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // ---- library settings (key/value) -------------------------------------
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Result<void> set_setting(std::string_view key, std::string_view value);

  // ---- photo rows ---------------------------------------------------------
  // Looks the pair key up; fills only the empty halves of an existing row,
  // or inserts a new one.
  Result<Upserted> upsert_photo(std::string_view pair_key, const std::optional<std::filesystem::path>& raw,
                                const std::optional<std::filesystem::path>& jpeg);
  Result<std::int64_t> count_photos() const;
  Result<void> set_eyes_version(std::int64_t id, std::uint32_t version);
  // Analysed photographs whose eyes were not read by `version`, by id.
  Result<std::vector<NeedsEyes>> photos_needing_eyes(std::uint32_t version) const;
  // Takes the stage bit away from every photograph.
  Result<void> clear_stage(std::uint32_t bit);
  Result<std::int64_t> count_stale_embeddings(std::size_t dimension, std::uint32_t version) const;
  Result<std::int64_t> count_missing_structure(std::size_t dimension, std::uint32_t version) const;
  // The largest width x height in megapixels; 0 for an empty catalogue.
  Result<double> largest_megapixels() const;

  // ---- edits and exports --------------------------------------------------
  // The stored edit text verbatim.
  Result<std::optional<std::string>> edit_json(std::int64_t photo_id) const;
  Result<void> delete_edit(std::int64_t photo_id);
  // Records that the photograph was exported with this edit text (none: it
  // had no edit).
  Result<void> record_export(std::int64_t photo_id, const std::optional<std::string>& params_json);
  // Photographs whose last export used exactly their current edit text.
  Result<std::set<std::int64_t>> exported_current() const;

  // ---- keywords ----------------------------------------------------------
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
  Result<void> clear_learned_pairs();

  // ---- removal and relocation --------------------------------------------
  // Deletes the photographs and every row that refers to them, in one
  // transaction; groups left without members go too. Returns photo rows deleted.
  Result<std::int64_t> remove_photos(std::span<const std::int64_t> ids);
  // Every photograph's files, in capture order.
  Result<std::vector<PhotoFiles>> list_photo_files() const;
  // Rewrites every stored path under `from` to lie under `to`, in photos
  // and learned pairs, in one transaction. Refuses an empty, root-only or
  // relative `from` or `to`.
  Result<Relocated> relocate(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  explicit Catalog(sqlite::Connection db) : db_(std::move(db)) {}

  mutable std::mutex mutex_;
  sqlite::Connection db_;
};

}  // namespace lx_core::catalog
